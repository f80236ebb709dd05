#pragma once

// One webrtcbin connection's state and the handlers of webrtcbin's signals, shared by the connection
// and its factory. Internal to the webrtcbin implementation.
#include "platform/linux/main_thread.h"
#include "rtc/gst_support.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp_text.h"
#include "rtc/transport_feedback.h"
#include "rtc/webrtcbin_close.h"
#include "rtc/webrtcbin_data_channel.h"
#include "rtc/webrtcbin_receive.h"
#include "rtc/webrtcbin_stats.h"
#include "rtc/webrtcbin_transceiver.h"
#include "session/playout_delay_sdp.h"

#include <gst/webrtc/nice/nicetransport.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnex::rtc::webrtcbin {

// The mid of every m-line of the local description, for candidates (webrtcbin gives only the index).
struct MidTable {
  std::mutex mutex;
  std::vector<std::optional<std::string>> mids;

  void set(const std::string& sdp) {
    std::vector<std::optional<std::string>> fresh;
    for (const auto& section : sdpMediaSections(sdp)) fresh.push_back(section.mid);
    std::lock_guard lock(mutex);
    mids = std::move(fresh);
  }
  std::optional<std::string> at(guint index) {
    std::lock_guard lock(mutex);
    return index < mids.size() ? mids[index] : std::nullopt;
  }
};

// Bytes through the ICE transport, counted at libnice's elements (webrtcbin 1.22 reports none).
struct WireCounters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

// One direction's probe on libnice's elements: it holds the counters for as long as the probe exists.
struct WireTap {
  std::shared_ptr<WireCounters> counters;
  bool sent = false;
};

// Counts the bytes of a buffer or list into the direction of the WireTap `tap`.
GstPadProbeReturn countBytes(GstPad* pad, GstPadProbeInfo* info, gpointer tap);

GstWebRTCSDPType toGst(SdpType type);
SdpType fromGst(GstWebRTCSDPType type);
// Takes `description` over.
std::optional<SessionDescription> describe(GstWebRTCSessionDescription* description);
IceConnectionState iceStateFromGst(GstWebRTCICEConnectionState state);
IceGatheringState gatheringFromGst(GstWebRTCICEGatheringState state);

struct ConnectionCore;

// User data of webrtcbin's signals: only what a library thread may touch. GLib does not wait for a handler
// that is running on a streaming thread when it is disconnected, so every handler holds a reference of its
// own, released by GLib once the handler is disconnected and no emission still runs it: a late callback
// finds a live link, and through it a live core or none. The pipeline is held weakly, for the same reason.
class SignalLink {
 public:
  SignalLink(std::weak_ptr<ConnectionCore> owner, std::shared_ptr<MidTable> midTable,
             std::shared_ptr<ReceiveRegistry> registry, GstElement* pipeline)
      : core(std::move(owner)), mids(std::move(midTable)), receive(std::move(registry)) {
    g_weak_ref_init(&pipeline_, pipeline);
  }
  ~SignalLink() { g_weak_ref_clear(&pipeline_); }
  SignalLink(const SignalLink&) = delete;
  SignalLink& operator=(const SignalLink&) = delete;

  // The pipeline with a reference, or nullptr once it is gone.
  [[nodiscard]] GstPtr<GstElement> pipeline() {
    return GstPtr<GstElement>(static_cast<GstElement*>(g_weak_ref_get(&pipeline_)));
  }

  // Connects `callback` to `signal` of `instance` with this link as its data and a reference of its own.
  gulong connect(gpointer instance, const char* signal, GCallback callback) {
    refs_.fetch_add(1, std::memory_order_relaxed);
    return g_signal_connect_data(instance, signal, callback, this, release, GConnectFlags{});
  }
  // The owner's reference; the link goes with the last one.
  static void release(gpointer link, GClosure* = nullptr) {
    auto* self = static_cast<SignalLink*>(link);
    if (self->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete self;
  }

  const std::weak_ptr<ConnectionCore> core;
  const std::shared_ptr<MidTable> mids;
  const std::shared_ptr<ReceiveRegistry> receive;

 private:
  GWeakRef pipeline_;
  std::atomic<int> refs_{1};
};

struct SignalLinkRelease {
  void operator()(SignalLink* link) const { SignalLink::release(link); }
};

// All state of one connection; main thread only.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  PeerConnectionObserver* observer = nullptr;
  PeerConnectionConfiguration configuration;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<MidTable> mids = std::make_shared<MidTable>();
  std::shared_ptr<ReceiveRegistry> receive = std::make_shared<ReceiveRegistry>();
  std::shared_ptr<WireCounters> wire = std::make_shared<WireCounters>();
  std::unique_ptr<SignalLink, SignalLinkRelease> link;
  std::vector<gulong> handlers;
  std::vector<std::shared_ptr<WebrtcbinTransceiver>> transceivers;
  std::vector<std::shared_ptr<WebrtcbinDataChannel>> channels;
  std::vector<SdpMediaSection> remoteSections;
  bool hasRemote = false;
  bool closed = false;
  bool wireProbes = false;
  GstWebRTCICETransport* watchedTransport = nullptr;
  gulong watchedHandler = 0;
  IceConnectionState iceState = IceConnectionState::newState;
  IceGatheringState gatheringState = IceGatheringState::newState;

  ~ConnectionCore() {
    if (watchedTransport != nullptr) {
      g_signal_handler_disconnect(watchedTransport, watchedHandler);
      gst_object_unref(watchedTransport);
    }
    if (pipeline != nullptr) gst_object_unref(pipeline);
  }

  void attachWireProbes() {
    if (wireProbes || webrtc == nullptr) return;
    GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      const gchar* name = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
      const bool sink = g_strcmp0(name, "nicesink") == 0;
      const bool src = g_strcmp0(name, "nicesrc") == 0;
      if (sink || src) {
        GstPad* pad = gst_element_get_static_pad(element, sink ? "sink" : "src");
        gst_pad_add_probe(
            pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            countBytes, new WireTap{wire, sink}, [](gpointer tap) { delete static_cast<WireTap*>(tap); });
        gst_object_unref(pad);
        wireProbes = true;
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
  }

  std::shared_ptr<WebrtcbinTransceiver> wrapTransceiver(GstWebRTCRTPTransceiver* transceiver,
                                                        MediaKind kind) {
    for (const auto& known : transceivers) {
      if (known->gstTransceiver() == transceiver) return known;
    }
    auto wrapped = std::make_shared<WebrtcbinTransceiver>(transceiver, kind, receive->sinksFor(transceiver));
    transceivers.push_back(wrapped);
    return wrapped;
  }

  template <class Visit>
  void forEachGstTransceiver(Visit&& visit) const {
    GArray* array = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &array);
    if (array == nullptr) return;
    for (guint i = 0; i < array->len; ++i) visit(g_array_index(array, GstWebRTCRTPTransceiver*, i));
    g_array_unref(array);
  }

  std::optional<std::string> midOf(GstWebRTCRTPTransceiver* transceiver) const {
    gchar* mid = nullptr;
    g_object_get(transceiver, "mid", &mid, nullptr);
    if (mid == nullptr) return std::nullopt;
    std::string text(mid);
    g_free(mid);
    return text;
  }

  // After a remote description: the receive side reads the playout delay under the id the sender
  // offered, and our sender stops writing it when the answer left it out.
  void applyRemoteExtensions(bool remoteIsAnswer) {
    forEachGstTransceiver([&](GstWebRTCRTPTransceiver* transceiver) {
      const auto mid = midOf(transceiver);
      if (!mid) return;
      for (const auto& section : remoteSections) {
        if (section.mid != mid) continue;
        int id = 0;
        bool transportFeedback = false;
        for (const auto& extmap : section.extmaps) {
          if (extmap.uri == session::kPlayoutDelayURI) id = extmap.id;
          if (extmap.uri == kTransportWideCcURI) transportFeedback = true;
        }
        receive->sinksFor(transceiver)->setPlayoutDelayId(id);
        if (remoteIsAnswer) {
          for (const auto& wrapped : transceivers) {
            if (wrapped->gstTransceiver() != transceiver) continue;
            wrapped->setTransportFeedbackNegotiated(transportFeedback);
            wrapped->setPayloaderPlayoutDelay(id != 0);
          }
        }
      }
    });
  }

  // Before an answer: a video m-line that offers the playout-delay extension is accepted with it under
  // the offer's id. webrtcbin answers only what a transceiver's codec preferences name, and makes the
  // answering transceiver itself during create-answer unless a compatible one waits without a mid; so a
  // receive-only one is added that names the extension.
  void prepareAnswer() {
    std::vector<std::string> known;
    forEachGstTransceiver([&](GstWebRTCRTPTransceiver* transceiver) {
      if (auto mid = midOf(transceiver)) known.push_back(*mid);
    });
    for (const auto& section : remoteSections) {
      if (section.media != "video" || !section.mid) continue;
      int id = 0;
      int transportFeedbackId = 0;
      for (const auto& extmap : section.extmaps) {
        if (extmap.uri == session::kPlayoutDelayURI) id = extmap.id;
        if (extmap.uri == kTransportWideCcURI) transportFeedbackId = extmap.id;
      }
      if (id == 0) continue;
      if (std::find(known.begin(), known.end(), *section.mid) != known.end()) {
        forEachGstTransceiver([&](GstWebRTCRTPTransceiver* transceiver) {
          if (midOf(transceiver) == section.mid)
            (void)wrapTransceiver(transceiver, MediaKind::video)
                ->acceptOfferedExtensions(id, transportFeedbackId);
        });
        continue;
      }
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video");
      g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                            &transceiver);
      gst_caps_unref(caps);
      if (transceiver == nullptr) continue;
      (void)wrapTransceiver(transceiver, MediaKind::video)->acceptOfferedExtensions(id, transportFeedbackId);
      gst_object_unref(transceiver);
    }
  }

  // The ICE transport of the bundle (through the SCTP transport, else the first sender's), with a ref.
  GstWebRTCICETransport* iceTransport() const {
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    GstWebRTCDTLSTransport* dtls = nullptr;
    if (sctp != nullptr) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
    }
    if (dtls == nullptr) {
      // Also the transceivers the remote description made, which we may not have wrapped yet.
      forEachGstTransceiver([&](GstWebRTCRTPTransceiver* transceiver) {
        for (const char* side : {"sender", "receiver"}) {
          if (dtls != nullptr) return;
          GObject* endpoint = nullptr;
          g_object_get(transceiver, side, &endpoint, nullptr);
          if (endpoint == nullptr) continue;
          g_object_get(endpoint, "transport", &dtls, nullptr);
          g_object_unref(endpoint);
        }
      });
    }
    if (dtls == nullptr) return nullptr;
    GstWebRTCICETransport* ice = nullptr;
    g_object_get(dtls, "transport", &ice, nullptr);
    gst_object_unref(dtls);
    return ice;
  }

  // webrtcbin 1.22 never updates its own "ice-connection-state"; the ICE transport's state is libnice's
  // component state, which is what the connection state means. Watched once the transport exists.
  void watchIceTransport();

  // The libnice stream's selected pair.
  void selectedPair(OwnCounters& counters) const {
    GstWebRTCICETransport* ice = iceTransport();
    if (ice == nullptr) return;
    GstWebRTCICE* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    if (agent != nullptr && GST_IS_WEBRTC_NICE_TRANSPORT(ice)) {
      auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(ice)->stream);
      GstWebRTCICECandidateStats* local = nullptr;
      GstWebRTCICECandidateStats* remote = nullptr;
      if (stream != nullptr && gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote)) {
        auto convert = [](const GstWebRTCICECandidateStats* stats) {
          return SelectedCandidate{
              stats->ipaddr != nullptr ? stats->ipaddr : "", static_cast<std::uint16_t>(stats->port),
              stats->type != nullptr ? stats->type : "", stats->proto != nullptr ? stats->proto : ""};
        };
        if (local != nullptr) counters.local = convert(local);
        if (remote != nullptr) counters.remote = convert(remote);
      }
      if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
      if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
    }
    if (agent != nullptr) gst_object_unref(agent);
    gst_object_unref(ice);
  }

  void shutdown() {
    if (closed) return;
    closed = true;
    for (const auto& channel : channels) channel->detach();
    receive->detachAll();
    sendCloseToPeer(webrtc, channels,
                    iceState == IceConnectionState::connected || iceState == IceConnectionState::completed);
    stopInboundData(webrtc);
    if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (watchedTransport != nullptr) {
      g_signal_handler_disconnect(watchedTransport, watchedHandler);
      gst_object_unref(watchedTransport);
      watchedTransport = nullptr;
    }
    iceState = IceConnectionState::closed;
  }
};

// webrtcbin's signal handlers, on library threads; `data` is the connection's SignalLink.
void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer data);
void onIceTransportState(GstWebRTCICETransport* transport, GParamSpec* spec, gpointer data);
void onIceGatheringState(GstElement* webrtc, GParamSpec* spec, gpointer data);
void onDataChannel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer data);
void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
// The pipeline bus's sync handler; its `data` is a heap-held std::weak_ptr<ConnectionCore>.
GstBusSyncReply onBusMessage(GstBus* bus, GstMessage* message, gpointer data);

template <class Result>
void failLater(std::weak_ptr<ConnectionCore> core, std::function<void(std::expected<Result, RtcError>)> done,
               RtcError error) {
  platform::postToMainThread(std::move(core),
                             [done = std::move(done), error = std::move(error)](ConnectionCore&) {
                               if (done) done(std::unexpected(error));
                             });
}

[[nodiscard]] RtcError closedError();

}  // namespace varnex::rtc::webrtcbin

#include "rtc/webrtcbin_peer_connection.h"

#include "rtc/webrtcbin_close.h"

#include "rtc/gst_audio_source.h"
#include "rtc/gst_support.h"
#include "rtc/gst_video_source.h"
#include "rtc/h264_encoder.h"
#include "rtc/ice_server_uri.h"
#include "rtc/main_thread.h"
#include "rtc/sdp_text.h"
#include "rtc/webrtcbin_data_channel.h"
#include "rtc/webrtcbin_receive.h"
#include "rtc/webrtcbin_stats.h"
#include "rtc/webrtcbin_transceiver.h"
#include "session/playout_delay_sdp.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/nice/nicetransport.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace varnex::rtc {
namespace {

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

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer counter) {
  std::uint64_t bytes = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    bytes = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  } else {
    bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  }
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(bytes, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

GstWebRTCSDPType toGst(SdpType type) {
  switch (type) {
    case SdpType::offer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::pranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::answer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::rollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SdpType fromGst(GstWebRTCSDPType type) {
  switch (type) {
    case GST_WEBRTC_SDP_TYPE_OFFER:
      return SdpType::offer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      return SdpType::pranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      return SdpType::answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      return SdpType::rollback;
  }
  return SdpType::offer;
}

std::optional<SessionDescription> describe(GstWebRTCSessionDescription* description) {
  if (description == nullptr) return std::nullopt;
  GCharPtr text(gst_sdp_message_as_text(description->sdp));
  SessionDescription result{fromGst(description->type), text ? text.get() : ""};
  gst_webrtc_session_description_free(description);
  return result;
}

IceConnectionState iceStateFromGst(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::newState;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::closed;
  }
  return IceConnectionState::newState;
}

IceGatheringState gatheringFromGst(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return IceGatheringState::newState;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return IceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return IceGatheringState::complete;
  }
  return IceGatheringState::newState;
}

struct ConnectionCore;

// User data of webrtcbin's signals: only what a library thread may touch.
struct SignalLink {
  std::weak_ptr<ConnectionCore> core;
  std::shared_ptr<MidTable> mids;
  std::shared_ptr<ReceiveRegistry> receive;
  GstElement* pipeline = nullptr;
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
  std::unique_ptr<SignalLink> link;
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
            countBytes, sink ? &wire->sent : &wire->received, nullptr);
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
        for (const auto& extmap : section.extmaps) {
          if (extmap.uri == session::kPlayoutDelayURI) id = extmap.id;
        }
        receive->sinksFor(transceiver)->setPlayoutDelayId(id);
        if (remoteIsAnswer) {
          for (const auto& wrapped : transceivers) {
            if (wrapped->gstTransceiver() == transceiver) wrapped->setPayloaderPlayoutDelay(id != 0);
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
      for (const auto& extmap : section.extmaps) {
        if (extmap.uri == session::kPlayoutDelayURI) id = extmap.id;
      }
      if (id == 0) continue;
      if (std::find(known.begin(), known.end(), *section.mid) != known.end()) {
        forEachGstTransceiver([&](GstWebRTCRTPTransceiver* transceiver) {
          if (midOf(transceiver) == section.mid)
            (void)wrapTransceiver(transceiver, MediaKind::video)->acceptOfferedPlayoutDelay(id);
        });
        continue;
      }
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video");
      g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                            &transceiver);
      gst_caps_unref(caps);
      if (transceiver == nullptr) continue;
      (void)wrapTransceiver(transceiver, MediaKind::video)->acceptOfferedPlayoutDelay(id);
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
    if (pipeline != nullptr) gst_element_set_state(pipeline, GST_STATE_NULL);
    if (watchedTransport != nullptr) {
      g_signal_handler_disconnect(watchedTransport, watchedHandler);
      gst_object_unref(watchedTransport);
      watchedTransport = nullptr;
    }
    iceState = IceConnectionState::closed;
  }
};

// ---- webrtcbin signal handlers (library threads) ----

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  IceCandidate copy{candidate != nullptr ? candidate : "", link->mids->at(mline), static_cast<int>(mline)};
  if (copy.sdp.starts_with("a=")) copy.sdp.erase(0, 2);
  postToMainThread(link->core, [copy = std::move(copy)](ConnectionCore& core) {
    if (!core.closed && core.observer != nullptr) core.observer->onIceCandidate(copy);
  });
}

void onIceTransportState(GstWebRTCICETransport* transport, GParamSpec*, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCICEConnectionState state{};
  g_object_get(transport, "state", &state, nullptr);
  postToMainThread(link->core, [state = iceStateFromGst(state)](ConnectionCore& core) {
    if (core.closed || core.iceState == state) return;
    core.iceState = state;
    if (state == IceConnectionState::connected || state == IceConnectionState::completed)
      core.attachWireProbes();
    if (core.observer != nullptr) core.observer->onIceConnectionChange(state);
  });
}

void ConnectionCore::watchIceTransport() {
  if (watchedTransport != nullptr || closed) return;
  watchedTransport = iceTransport();
  if (watchedTransport == nullptr) return;
  watchedHandler =
      g_signal_connect(watchedTransport, "notify::state", G_CALLBACK(onIceTransportState), link.get());
  // A state reached before we watched.
  onIceTransportState(watchedTransport, nullptr, link.get());
}

void onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCICEGatheringState state{};
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  postToMainThread(link->core, [state = gatheringFromGst(state)](ConnectionCore& core) {
    if (core.closed || core.gatheringState == state) return;
    core.gatheringState = state;
    if (core.observer != nullptr) core.observer->onIceGatheringChange(state);
  });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCDataChannelState ready{};
  g_object_get(channel, "ready-state", &ready, nullptr);
  const auto state = ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN     ? DataChannelState::open
                     : ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED ? DataChannelState::closed
                                                                     : DataChannelState::connecting;
  // Wrapped here, so no message is lost before the main thread sees the channel.
  auto wrapped = WebrtcbinDataChannel::wrap(channel, state);
  postToMainThread(link->core, [wrapped](ConnectionCore& core) {
    if (core.closed) {
      wrapped->detach();
      return;
    }
    core.channels.push_back(wrapped);
    if (core.observer != nullptr) core.observer->onDataChannel(wrapped);
  });
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  buildReceiveChain(link->pipeline, pad, link->receive->sinksFor(transceiver));
  if (transceiver != nullptr) gst_object_unref(transceiver);
}

// `data` is the connection's weak core, owned by the bus (freed when the handler is replaced or the bus
// goes). An error reaches the connection's observer on the main thread, a warning only the log.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    // A caps mismatch between encoder and negotiated codec surfaces only here: say so loudly.
    qCWarning(rtcLog, "%s from %s: %s", GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning",
              GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), error != nullptr ? error->message : "");
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && data != nullptr) {
      std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                         (error != nullptr ? error->message : "unknown error");
      postToMainThread(*static_cast<std::weak_ptr<ConnectionCore>*>(data),
                       [text = std::move(text)](ConnectionCore& core) {
                         if (!core.closed && core.observer != nullptr)
                           core.observer->onPipelineError(RtcError{RtcErrorKind::libraryFailure, text});
                       });
    }
    if (error != nullptr) g_error_free(error);
    g_free(debug);
  }
  return GST_BUS_DROP;
}

template <class Result>
void failLater(std::weak_ptr<ConnectionCore> core, std::function<void(std::expected<Result, RtcError>)> done,
               RtcError error) {
  postToMainThread(std::move(core), [done = std::move(done), error = std::move(error)](ConnectionCore&) {
    if (done) done(std::unexpected(error));
  });
}

RtcError closedError() { return RtcError{RtcErrorKind::invalidState, "the connection is closed"}; }

class WebrtcbinPeerConnection final : public PeerConnection {
 public:
  explicit WebrtcbinPeerConnection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}

  ~WebrtcbinPeerConnection() override {
    core_->shutdown();
    for (const gulong handler : core_->handlers) g_signal_handler_disconnect(core_->webrtc, handler);
    GstBus* bus = gst_element_get_bus(core_->pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    core_->link.reset();
  }

  std::expected<std::shared_ptr<RtpTransceiver>, RtcError> addTransceiver(MediaKind kind,
                                                                          TransceiverInit init) override {
    auto& core = *core_;
    if (core.closed) return std::unexpected(closedError());
    std::shared_ptr<GstVideoSource> video;
    std::shared_ptr<GstAudioSource> audio;
    if (init.videoSource) {
      video = std::dynamic_pointer_cast<GstVideoSource>(init.videoSource);
      if (!video || kind != MediaKind::video || video->attached()) {
        return std::unexpected(
            RtcError{RtcErrorKind::invalidParameter, "the video source cannot be attached"});
      }
    }
    if (init.audioSource) {
      audio = std::dynamic_pointer_cast<GstAudioSource>(init.audioSource);
      if (!audio || kind != MediaKind::audio || audio->attached()) {
        return std::unexpected(
            RtcError{RtcErrorKind::invalidParameter, "the audio source cannot be attached"});
      }
    }

    std::shared_ptr<WebrtcbinTransceiver> wrapped;
    if (video || audio) {
      GstPad* pad = gst_element_request_pad_simple(core.webrtc, "sink_%u");
      if (pad == nullptr) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no sink pad"});
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_object_get(pad, "transceiver", &transceiver, nullptr);
      if (transceiver == nullptr) {
        gst_element_release_request_pad(core.webrtc, pad);
        gst_object_unref(pad);
        return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the sink pad has no transceiver"});
      }
      wrapped = core.wrapTransceiver(transceiver, kind);
      gst_object_unref(transceiver);
      wrapped->setSendingPad(pad);
      wrapped->setVideoSource(video);
      wrapped->setAudioSource(audio);
      (void)wrapped->setDirection(init.direction);
      (void)wrapped->setStreamIds(init.streamIds.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{init.streamIds.front()});
      (void)wrapped->applyDefaults({video ? video->codec() : audio->codec()});
      const bool linked = video ? video->attach(core.pipeline, pad) : audio->attach(core.pipeline, pad);
      gst_object_unref(pad);
      if (!linked) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the source does not link"});
    } else {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      GstCaps* caps = gst_caps_from_string(kind == MediaKind::video ? "application/x-rtp,media=video"
                                                                    : "application/x-rtp,media=audio");
      g_signal_emit_by_name(core.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                            caps, &transceiver);
      gst_caps_unref(caps);
      if (transceiver == nullptr)
        return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no transceiver"});
      wrapped = core.wrapTransceiver(transceiver, kind);
      gst_object_unref(transceiver);
      (void)wrapped->setDirection(init.direction);
      (void)wrapped->setStreamIds(init.streamIds.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{init.streamIds.front()});
      auto defaults = kind == MediaKind::video ? std::vector<RtpCodec>{defaultH264Codec()}
                                               : std::vector<RtpCodec>{opusCodec()};
      (void)wrapped->applyDefaults(std::move(defaults));
    }
    return wrapped;
  }

  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() override {
    auto& core = *core_;
    std::vector<std::shared_ptr<RtpTransceiver>> result;
    if (core.closed) {
      result.assign(core.transceivers.begin(), core.transceivers.end());
      return result;
    }
    GArray* array = nullptr;
    g_signal_emit_by_name(core.webrtc, "get-transceivers", &array);
    if (array == nullptr) return result;
    for (guint i = 0; i < array->len; ++i) {
      auto* transceiver = g_array_index(array, GstWebRTCRTPTransceiver*, i);
      GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(transceiver, "kind", &kind, nullptr);
      result.push_back(core.wrapTransceiver(
          transceiver, kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::audio : MediaKind::video));
    }
    g_array_unref(array);
    return result;
  }

  std::expected<std::shared_ptr<DataChannel>, RtcError> createDataChannel(const std::string& label,
                                                                          DataChannelInit init) override {
    auto& core = *core_;
    if (core.closed) return std::unexpected(closedError());
    if (label.empty() || label.size() > 65535) {
      return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "a label of 1 to 65535 bytes"});
    }
    GstStructure* options =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
    if (init.maxRetransmits) {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.maxRetransmits),
                        nullptr);
    }
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(core.webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "no data channel"});
    auto wrapped = WebrtcbinDataChannel::wrap(channel, DataChannelState::connecting);
    gst_object_unref(channel);
    core.channels.push_back(wrapped);
    return wrapped;
  }

  void createOffer(DescriptionCallback done) override { create("create-offer", "offer", std::move(done)); }
  void createAnswer(DescriptionCallback done) override {
    if (!core_->closed) core_->prepareAnswer();
    create("create-answer", "answer", std::move(done));
  }

  void setLocalDescription(SessionDescription description, DoneCallback done) override {
    if (core_->closed) return failLater<void>(core_, std::move(done), closedError());
    core_->mids->set(description.sdp);
    setDescription("set-local-description", std::move(description), std::move(done), false);
  }

  void setRemoteDescription(SessionDescription description, DoneCallback done) override {
    if (core_->closed) return failLater<void>(core_, std::move(done), closedError());
    setDescription("set-remote-description", std::move(description), std::move(done), true);
  }

  std::optional<SessionDescription> localDescription() const override {
    return readDescription("local-description");
  }
  std::optional<SessionDescription> remoteDescription() const override {
    return readDescription("remote-description");
  }

  void addIceCandidate(IceCandidate candidate, DoneCallback done) override {
    auto& core = *core_;
    auto fail = [&](RtcErrorKind kind, const char* message) {
      failLater<void>(core_, std::move(done), RtcError{kind, message});
    };
    if (core.closed) return fail(RtcErrorKind::invalidState, "the connection is closed");
    if (!core.hasRemote) return fail(RtcErrorKind::invalidState, "no remote description yet");
    if (!parseCandidateLine(candidate.sdp))
      return fail(RtcErrorKind::invalidCandidate, "malformed candidate line");
    if (candidate.mlineIndex < 0 ||
        static_cast<std::size_t>(candidate.mlineIndex) >= core.remoteSections.size()) {
      return fail(RtcErrorKind::invalidCandidate, "no such m-line");
    }
    const auto& section = core.remoteSections[static_cast<std::size_t>(candidate.mlineIndex)];
    if (candidate.mid && section.mid != candidate.mid)
      return fail(RtcErrorKind::invalidCandidate, "mid mismatch");
    std::string line = candidate.sdp.starts_with("a=") ? candidate.sdp.substr(2) : candidate.sdp;
    g_signal_emit_by_name(core.webrtc, "add-ice-candidate", static_cast<guint>(candidate.mlineIndex),
                          line.c_str());
    postToMainThread(std::weak_ptr(core_), [done = std::move(done)](ConnectionCore& self) {
      if (!done) return;
      if (self.closed) return done(std::unexpected(closedError()));
      done({});
    });
  }

  IceConnectionState iceConnectionState() const override { return core_->iceState; }
  IceGatheringState iceGatheringState() const override { return core_->gatheringState; }

  void getStats(StatsCallback done) override {
    auto& core = *core_;
    if (core.closed) {
      postToMainThread(std::weak_ptr(core_), [done = std::move(done)](ConnectionCore&) {
        if (done) done({});
      });
      return;
    }
    OwnCounters counters;
    for (const auto& transceiver : core.transceivers) {
      if (const auto& source = transceiver->videoSource()) {
        counters.video = source->counters();
        counters.videoFramesPerSecond = source->framesPerSecond();
        break;
      }
    }
    core.selectedPair(counters);
    counters.transportBytesSent = core.wire->sent.load();
    counters.transportBytesReceived = core.wire->received.load();
    std::weak_ptr<ConnectionCore> weak = core_;
    GstPromise* promise = promiseWithReply([weak, counters,
                                            done = std::move(done)](GstPromise* reply) mutable {
      StatsReport report;
      if (gst_promise_wait(reply) == GST_PROMISE_RESULT_REPLIED)
        report = normaliseWebrtcbinStats(gst_promise_get_reply(reply));
      mergeOwnCounters(report, counters);
      postToMainThread(weak, [report = std::move(report), done = std::move(done)](ConnectionCore&) mutable {
        if (done) done(std::move(report));
      });
    });
    g_signal_emit_by_name(core.webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  }

  void close() override { core_->shutdown(); }

 private:
  void create(const char* signal, const char* field, DescriptionCallback done) {
    if (core_->closed) return failLater<SessionDescription>(core_, std::move(done), closedError());
    std::weak_ptr<ConnectionCore> weak = core_;
    std::string key = field;
    GstPromise* promise = promiseWithReply([weak, key, done = std::move(done)](GstPromise* reply) mutable {
      std::expected<SessionDescription, RtcError> result = std::unexpected(RtcError{});
      const std::string error = promiseError(reply);
      GstWebRTCSessionDescription* description = nullptr;
      if (error.empty()) {
        const GstStructure* structure = gst_promise_get_reply(reply);
        if (structure != nullptr) {
          gst_structure_get(structure, key.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                            nullptr);
        }
      }
      if (auto described = describe(description)) {
        result = std::move(*described);
      } else {
        result =
            std::unexpected(RtcError{RtcErrorKind::libraryFailure, error.empty() ? "no description" : error});
      }
      postToMainThread(weak,
                       [result = std::move(result), done = std::move(done)](ConnectionCore& core) mutable {
                         if (!done) return;
                         if (core.closed) return done(std::unexpected(closedError()));
                         done(std::move(result));
                       });
    });
    g_signal_emit_by_name(core_->webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void setDescription(const char* signal, SessionDescription description, DoneCallback done, bool remote) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    const auto* bytes = reinterpret_cast<const guint8*>(description.sdp.data());
    if (description.sdp.empty() || !description.sdp.starts_with("v=") ||
        gst_sdp_message_parse_buffer(bytes, static_cast<guint>(description.sdp.size()), message) !=
            GST_SDP_OK) {
      gst_sdp_message_free(message);
      return failLater<void>(core_, std::move(done),
                             RtcError{RtcErrorKind::invalidDescription, "unreadable SDP"});
    }
    GstWebRTCSessionDescription* gstDescription =
        gst_webrtc_session_description_new(toGst(description.type), message);
    std::weak_ptr<ConnectionCore> weak = core_;
    auto sections = remote ? sdpMediaSections(description.sdp) : std::vector<SdpMediaSection>{};
    const bool remoteIsAnswer = remote && description.type == SdpType::answer;
    GstPromise* promise = promiseWithReply([weak, remote, remoteIsAnswer, sections = std::move(sections),
                                            done = std::move(done)](GstPromise* reply) mutable {
      const std::string error = promiseError(reply);
      postToMainThread(weak, [error, remote, remoteIsAnswer, sections = std::move(sections),
                              done = std::move(done)](ConnectionCore& core) mutable {
        if (core.closed) {
          if (done) done(std::unexpected(closedError()));
          return;
        }
        if (!error.empty()) {
          if (done) done(std::unexpected(RtcError{RtcErrorKind::invalidDescription, error}));
          return;
        }
        if (remote) {
          core.remoteSections = std::move(sections);
          core.hasRemote = true;
        }
        // Answering transceivers get their mid only with the local answer: apply after both steps.
        core.applyRemoteExtensions(remoteIsAnswer);
        core.watchIceTransport();
        if (done) done({});
      });
    });
    g_signal_emit_by_name(core_->webrtc, signal, gstDescription, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(gstDescription);
  }

  std::optional<SessionDescription> readDescription(const char* property) const {
    if (core_->closed) return std::nullopt;
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(core_->webrtc, property, &description, nullptr);
    return describe(description);
  }

  std::shared_ptr<ConnectionCore> core_;
};

GstWebRTCBundlePolicy bundleToGst(BundlePolicy policy) {
  switch (policy) {
    case BundlePolicy::balanced:
      return GST_WEBRTC_BUNDLE_POLICY_BALANCED;
    case BundlePolicy::maxCompat:
      return GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
    case BundlePolicy::maxBundle:
      return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  }
  return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
}

}  // namespace

WebrtcbinPeerConnectionFactory::WebrtcbinPeerConnectionFactory() { ensureGstreamer(); }

std::expected<std::unique_ptr<PeerConnection>, RtcError> WebrtcbinPeerConnectionFactory::createPeerConnection(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver* observer) {
  auto core = std::make_shared<ConnectionCore>();
  core->observer = observer;
  core->configuration = configuration;
  core->pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  core->webrtc = makeElement("webrtcbin");
  if (core->webrtc == nullptr)
    return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "webrtcbin is missing"});
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);

  // A short jitter buffer: the receiving side of a remote desktop wants frames as they come.
  g_object_set(core->webrtc, "bundle-policy", bundleToGst(configuration.bundlePolicy), "latency", 40u,
               nullptr);
  g_object_set(core->webrtc, "ice-transport-policy",
               configuration.iceTransportPolicy == IceTransportPolicy::relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  GstWebRTCICE* agent = nullptr;
  g_object_get(core->webrtc, "ice-agent", &agent, nullptr);
  if (agent != nullptr) {
    g_object_set(agent, "ice-tcp", configuration.tcpCandidates ? TRUE : FALSE, nullptr);
    // Without this libnice discovers no address on a machine with only loopback and gathering hangs
    // silently; with it the agent gathers on exactly these addresses.
    for (const auto& address : configuration.localAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", address.c_str(), &added);
      if (!added) qCWarning(rtcLog, "the ICE agent refused a local address");
    }
    gst_object_unref(agent);
  }
  bool haveStun = false;
  for (const auto& uri : webrtcbinIceUris(configuration.iceServers)) {
    if (uri.scheme == IceUriScheme::stun) {
      if (haveStun) continue;  // webrtcbin takes one STUN server
      g_object_set(core->webrtc, "stun-server", uri.uri.c_str(), nullptr);
      haveStun = true;
    } else {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", uri.uri.c_str(), &added);
      if (!added) qCWarning(rtcLog, "webrtcbin refused the TURN server %s", uri.redacted.c_str());
    }
  }

  core->link = std::make_unique<SignalLink>(SignalLink{core, core->mids, core->receive, core->pipeline});
  auto* link = core->link.get();
  auto connect = [&](const char* signal, GCallback callback) {
    core->handlers.push_back(g_signal_connect(core->webrtc, signal, callback, link));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidate));
  connect("notify::ice-gathering-state", G_CALLBACK(onIceGatheringState));
  connect("on-data-channel", G_CALLBACK(onDataChannel));
  connect("pad-added", G_CALLBACK(onPadAdded));
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, new std::weak_ptr<ConnectionCore>(core),
                           [](gpointer data) { delete static_cast<std::weak_ptr<ConnectionCore>*>(data); });
  gst_object_unref(bus);

  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core->shutdown();
    return std::unexpected(RtcError{RtcErrorKind::libraryFailure, "the pipeline does not start"});
  }
  return std::make_unique<WebrtcbinPeerConnection>(std::move(core));
}

std::shared_ptr<VideoSource> WebrtcbinPeerConnectionFactory::createVideoSource() {
  return GstVideoSource::create();
}

std::shared_ptr<AudioSource> WebrtcbinPeerConnectionFactory::createAudioSource() {
  return GstAudioSource::create();
}

std::vector<RtpCodec> WebrtcbinPeerConnectionFactory::senderCodecs(MediaKind kind) const {
  if (kind == MediaKind::audio) return {opusCodec()};
  const EncoderSpec* encoder = chooseEncoder([](std::string_view element) {
    const std::string name(element);
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (factory == nullptr) return false;
    gst_object_unref(factory);
    return true;
  });
  if (encoder == nullptr) return {};
  return {offeredH264Codec(*encoder)};
}

}  // namespace varnex::rtc

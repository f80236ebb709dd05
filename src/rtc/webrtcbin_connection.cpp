/*
 * Translates between webrtcbin's enums and the connection's own types, counts wire bytes from pad
 * probes, and handles webrtcbin's signals and bus messages. The signal handlers run on library
 * threads: they copy what the signal carries, convert it there, and post a closure to the main
 * thread through the link's weak core. Each closure runs only if the core still exists, and
 * returns early once `closed` is set, so nothing reaches the observer after shutdown. The bus sync
 * handler logs every error and warning, forwards errors to the observer, and drops every message.
 */
#include "rtc/webrtcbin_connection.h"

#include <gst/sdp/sdp.h>

namespace varnex::rtc::webrtcbin {

// The probe type tells a buffer from a list. A list is counted as the sum of its buffers' sizes.
// Relaxed ordering suffices, since the counters publish no other memory.
GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer tap) {
  std::uint64_t bytes = 0;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    bytes = gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  } else {
    bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  }
  // The WireTap belongs to the probe; its `sent` flag picks the direction counted.
  const auto* wire = static_cast<const WireTap*>(tap);
  (wire->sent ? wire->counters->sent : wire->counters->received).fetch_add(bytes, std::memory_order_relaxed);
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
  // Reached only for a value outside the enum, which maps to an offer.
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
  // Reached only for a value outside the enum, which maps to an offer.
  return SdpType::offer;
}

std::optional<SessionDescription> describe(GstWebRTCSessionDescription* description) {
  if (description == nullptr) return std::nullopt;
  // The SDP text is copied before the description is freed; a null text becomes an empty string.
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
  // A value outside the enum maps to the new state.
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
  // A value outside the enum maps to the new state.
  return IceGatheringState::newState;
}

// ---- webrtcbin signal handlers (library threads) ----

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  // The candidate string is copied because it lives only for the emission. The mid is absent when
  // `mline` lies past the sections of the local description. A leading "a=" is stripped, so
  // "a=candidate:1 …" becomes "candidate:1 …".
  IceCandidate copy{candidate != nullptr ? candidate : "", link->mids->at(mline), static_cast<int>(mline)};
  if (copy.sdp.starts_with("a=")) copy.sdp.erase(0, 2);
  platform::postToMainThread(link->core, [copy = std::move(copy)](ConnectionCore& core) {
    if (!core.closed && core.observer != nullptr) core.observer->onIceCandidate(copy);
  });
}

void onIceTransportState(GstWebRTCICETransport* transport, GParamSpec*, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCICEConnectionState state{};
  g_object_get(transport, "state", &state, nullptr);
  // The state is read and converted on the library thread; the main thread receives only the
  // value.
  platform::postToMainThread(link->core, [state = iceStateFromGst(state)](ConnectionCore& core) {
    // An unchanged state is dropped, so the replay in `watchIceTransport` never reports the same
    // state twice.
    if (core.closed || core.iceState == state) return;
    core.iceState = state;
    if (state == IceConnectionState::connected || state == IceConnectionState::completed)
      core.attachWireProbes();
    if (core.observer != nullptr) core.observer->onIceConnectionChange(state);
  });
}

void ConnectionCore::watchIceTransport() {
  // The transport is watched at most once. Its reference, from `iceTransport`, is held until
  // shutdown or destruction.
  if (watchedTransport != nullptr || closed) return;
  watchedTransport = iceTransport();
  if (watchedTransport == nullptr) return;
  // Connecting before reading the state means that a change between the read and the connect is
  // not lost.
  watchedHandler = link->connect(watchedTransport, "notify::state", G_CALLBACK(onIceTransportState));
  // A state reached before we watched.
  onIceTransportState(watchedTransport, nullptr, link.get());
}

void onIceGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCICEGatheringState state{};
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  platform::postToMainThread(link->core, [state = gatheringFromGst(state)](ConnectionCore& core) {
    if (core.closed || core.gatheringState == state) return;
    core.gatheringState = state;
    if (core.observer != nullptr) core.observer->onIceGatheringChange(state);
  });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  GstWebRTCDataChannelState ready{};
  g_object_get(channel, "ready-state", &ready, nullptr);
  // Any ready state other than open or closed counts as connecting.
  const auto state = ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN     ? DataChannelState::open
                     : ready == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED ? DataChannelState::closed
                                                                     : DataChannelState::connecting;
  // Wrapped here, so no message is lost before the main thread sees the channel.
  auto wrapped = WebrtcbinDataChannel::wrap(channel, state);
  platform::postToMainThread(link->core, [wrapped](ConnectionCore& core) {
    // A channel that arrives after shutdown is detached rather than kept.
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
  // Only source pads carry what the peer sends.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  // The pipeline is held weakly, so once it is gone no receive chain is built.
  if (auto pipeline = link->pipeline())
    buildReceiveChain(pipeline.get(), pad, link->receive->sinksFor(transceiver));
  // Reading the "transceiver" property returned a reference, which is released here.
  if (transceiver != nullptr) gst_object_unref(transceiver);
}

// `data` is the connection's weak core, owned by the bus (freed when the handler is replaced or the bus
// goes). An error reaches the connection's observer on the main thread, a warning only the log; every
// message is dropped here.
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
    // With null data the error is only logged.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && data != nullptr) {
      std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                         (error != nullptr ? error->message : "unknown error");
      platform::postToMainThread(
          *static_cast<std::weak_ptr<ConnectionCore>*>(data), [text = std::move(text)](ConnectionCore& core) {
            if (!core.closed && core.observer != nullptr)
              core.observer->onPipelineError(RtcError{RtcErrorKind::libraryFailure, text});
          });
    }
    if (error != nullptr) g_error_free(error);
    g_free(debug);
  }
  // A handler that drops a message owns it. A message kept alive holds its source element, and through
  // that the whole pipeline with its ICE agent and sockets.
  gst_message_unref(message);
  // Dropping the message is what makes the unref above correct.
  return GST_BUS_DROP;
}

// This is the error given to calls made on a connection that is already closed.
RtcError closedError() { return RtcError{RtcErrorKind::invalidState, "the connection is closed"}; }

}  // namespace varnex::rtc::webrtcbin

/*
 * Wraps one GStreamer webrtcbin transceiver and keeps, beside it, the codec list, header
 * extensions, stream ids, sending pad and media source that webrtcbin does not hold for us.
 * Direction and mid are read from and written to the transceiver's properties, translated by toGst
 * and fromGst. Each change to codecs or extensions funnels into applyCaps, which rebuilds the
 * "codec-preferences" caps and reconfigures the payloader's SSRC, payload type and header
 * extensions. The offer side starts from applyDefaults, the answer side from
 * acceptOfferedExtensions. setSendParameters forwards rate limits to the video source.
 */
#include "rtc/webrtcbin_transceiver.h"

#include "rtc/gst_support.h"
#include "rtc/h264_encoder.h"
#include "rtc/transport_feedback.h"
#include "session/playout_delay_sdp.h"

#include <gst/rtp/rtp.h>

#include <algorithm>
#include <cmath>

namespace varnex::rtc {
namespace {

// GStreamer's direction enum has no stopped value, so stopped is written as inactive.
GstWebRTCRTPTransceiverDirection toGst(TransceiverDirection direction) {
  switch (direction) {
    case TransceiverDirection::sendRecv:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::sendOnly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::recvOnly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::inactive:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    case TransceiverDirection::stopped:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  // Reached only for a value outside the enum.
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

// NONE means webrtcbin has no direction yet; returning nullopt lets callers tell that apart from
// inactive.
std::optional<TransceiverDirection> fromGst(GstWebRTCRTPTransceiverDirection direction) {
  switch (direction) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
      return TransceiverDirection::sendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
      return TransceiverDirection::sendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
      return TransceiverDirection::recvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
      return TransceiverDirection::inactive;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE:
      return std::nullopt;
  }
  return std::nullopt;
}

// Matches names ignoring ASCII case, plus clock rate; channels and fmtp parameters are ignored.
// For example "h264"/90000 matches "H264"/90000, but not "H264"/48000.
bool sameCodec(const RtpCodec& a, const RtpCodec& b) {
  auto upper = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return text;
  };
  return upper(a.name) == upper(b.name) && a.clockRate == b.clockRate;
}

}  // namespace

// Takes its own reference on the transceiver; the destructor releases it.
WebrtcbinTransceiver::WebrtcbinTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaKind kind,
                                           std::shared_ptr<ReceiveSinks> sinks)
    : transceiver_(static_cast<GstWebRTCRTPTransceiver*>(gst_object_ref(transceiver))),
      kind_(kind),
      sinks_(std::move(sinks)) {}

// Drops the references taken in the constructor and in setSendingPad.
WebrtcbinTransceiver::~WebrtcbinTransceiver() {
  if (sendingPad_ != nullptr) gst_object_unref(sendingPad_);
  gst_object_unref(transceiver_);
}

// Holds one reference to the current pad. The stored stream id is not written to the new pad here;
// setStreamIds must run after this call for "msid" to be set.
void WebrtcbinTransceiver::setSendingPad(GstPad* pad) {
  if (sendingPad_ != nullptr) gst_object_unref(sendingPad_);
  sendingPad_ = static_cast<GstPad*>(gst_object_ref(pad));
}

// The property getter returns a copy that we own and free; before negotiation the mid is null and
// we return nullopt.
std::optional<std::string> WebrtcbinTransceiver::mid() const {
  gchar* mid = nullptr;
  g_object_get(transceiver_, "mid", &mid, nullptr);
  if (mid == nullptr) return std::nullopt;
  std::string text(mid);
  g_free(mid);
  return text;
}

TransceiverDirection WebrtcbinTransceiver::direction() const {
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
  g_object_get(transceiver_, "direction", &direction, nullptr);
  // An unset (NONE) direction is reported as inactive.
  return fromGst(direction).value_or(TransceiverDirection::inactive);
}

std::expected<void, RtcError> WebrtcbinTransceiver::setDirection(TransceiverDirection direction) {
  // Never fails; a stopped direction becomes inactive in webrtcbin.
  g_object_set(transceiver_, "direction", toGst(direction), nullptr);
  return {};
}

std::optional<TransceiverDirection> WebrtcbinTransceiver::currentDirection() const {
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
  g_object_get(transceiver_, "current-direction", &direction, nullptr);
  return fromGst(direction);
}

// At most one id. An empty list clears the stored ids but leaves any "msid" already on the pad
// unchanged.
std::expected<void, RtcError> WebrtcbinTransceiver::setStreamIds(std::vector<std::string> ids) {
  if (ids.size() > 1)
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "one stream id per sender"});
  streamIds_ = std::move(ids);
  // webrtcbin names the stream of a sending pad through its "msid" property.
  if (sendingPad_ != nullptr && !streamIds_.empty())
    g_object_set(sendingPad_, "msid", streamIds_.front().c_str(), nullptr);
  return {};
}

GstElement* WebrtcbinTransceiver::payloader() const {
  // A video source takes precedence over an audio one; null when neither is set.
  if (videoSource_) return videoSource_->payloader();
  if (audioSource_) return audioSource_->payloader();
  return nullptr;
}

// For video, offers playout delay, and transport-wide sequence numbers only when a video source is
// attached. The audio extension list is left as it was. The codec checks of setCodecPreferences
// then apply.
std::expected<void, RtcError> WebrtcbinTransceiver::applyDefaults(std::vector<RtpCodec> codecs) {
  if (kind_ == MediaKind::video) {
    extensions_ = {
        RtpHeaderExtension{std::string(session::kPlayoutDelayURI), TransceiverDirection::sendRecv}};
    // A video sender numbers its packets transport-wide, so that the viewer's feedback drives our
    // bandwidth estimate.
    if (videoSource_) {
      extensions_.push_back(
          RtpHeaderExtension{std::string(kTransportWideCcURI), TransceiverDirection::sendRecv});
    }
  }
  return setCodecPreferences(std::move(codecs));
}

std::expected<void, RtcError> WebrtcbinTransceiver::setCodecPreferences(std::vector<RtpCodec> codecs) {
  // An empty list is rejected before anything is stored.
  if (codecs.empty()) return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "no codec"});
  const RtpCodec* produced = videoSource_   ? &videoSource_->codec()
                             : audioSource_ ? &audioSource_->codec()
                                            : nullptr;
  // Only the first codec must be the one the source produces; the rest are kept as offered
  // alternatives.
  if (produced != nullptr && !sameCodec(codecs.front(), *produced)) {
    return std::unexpected(
        RtcError{RtcErrorKind::invalidParameter, "the source cannot produce " + codecs.front().name});
  }
  codecs_ = std::move(codecs);
  return applyCaps();
}

std::expected<void, RtcError> WebrtcbinTransceiver::setHeaderExtensionsToNegotiate(
    std::vector<RtpHeaderExtension> extensions) {
  // The list may only reorder or narrow the URIs already held: each must match one in extensions_.
  // An empty list is accepted and removes every extension.
  for (const auto& extension : extensions) {
    const bool known = std::any_of(extensions_.begin(), extensions_.end(),
                                   [&](const RtpHeaderExtension& ours) { return ours.uri == extension.uri; });
    if (!known) return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "unknown header extension"});
  }
  extensions_ = std::move(extensions);
  return applyCaps();
}

// The codec preferences as webrtcbin takes them: one RTP caps structure per codec, with the fmtp
// parameters, feedback and the offered header extensions as fields.
std::expected<void, RtcError> WebrtcbinTransceiver::applyCaps() {
  // An extension marked stopped counts as absent.
  const bool playoutDelay =
      std::any_of(extensions_.begin(), extensions_.end(), [](const RtpHeaderExtension& e) {
        return e.uri == session::kPlayoutDelayURI && e.direction != TransceiverDirection::stopped;
      });
  const bool transportFeedback =
      std::any_of(extensions_.begin(), extensions_.end(), [](const RtpHeaderExtension& e) {
        return e.uri == kTransportWideCcURI && e.direction != TransceiverDirection::stopped;
      });
  GstCaps* caps = gst_caps_new_empty();
  // Payload types follow list order: video codecs get 96, 97, ..., audio codecs 111, 112, ....
  int payloadType = kind_ == MediaKind::video ? kFirstVideoPayloadType : kFirstAudioPayloadType;
  for (const auto& codec : codecs_) {
    std::string name = codec.name;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    GstStructure* structure = gst_structure_new(
        "application/x-rtp", "media", G_TYPE_STRING, kind_ == MediaKind::video ? "video" : "audio",
        "encoding-name", G_TYPE_STRING, name.c_str(), "clock-rate", G_TYPE_INT, codec.clockRate, "payload",
        G_TYPE_INT, payloadType, nullptr);
    // Only a positive channel count is written, e.g. 2 becomes encoding-params "2".
    if (codec.channels > 0) {
      gst_structure_set(structure, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(),
                        nullptr);
    }
    // Each fmtp parameter becomes a string field of the same name.
    for (const auto& [key, value] : codec.parameters) {
      gst_structure_set(structure, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    if (GstElement* pay = payloader()) {
      // webrtcbin names the stream ("a=ssrc:... msid:<stream> <track>") only for an SSRC it knows before
      // media flows: fix the payloader's and announce it.
      if (ssrc_ == 0) ssrc_ = static_cast<guint>(g_random_int_range(1, G_MAXINT32));
      g_object_set(pay, "ssrc", ssrc_, nullptr);
      gst_structure_set(structure, "ssrc", G_TYPE_UINT, ssrc_, nullptr);
    }
    if (kind_ == MediaKind::video) {
      // Loss recovery and key-frame requests from the viewer reach our encoder.
      gst_structure_set(structure, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                        TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    if (playoutDelay) {
      // The extension id is carried in the field name, e.g. id 1 gives "extmap-1".
      const std::string field = "extmap-" + std::to_string(playoutDelayId_);
      const std::string uri(session::kPlayoutDelayURI);
      gst_structure_set(structure, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
    }
    if (transportFeedback) {
      const std::string field = "extmap-" + std::to_string(transportFeedbackId_);
      const std::string uri(kTransportWideCcURI);
      gst_structure_set(structure, field.c_str(), G_TYPE_STRING, uri.c_str(), "rtcp-fb-transport-cc",
                        G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    gst_caps_append_structure(caps, structure);
    ++payloadType;
  }
  // webrtcbin takes its own reference to the caps, so ours is released right after.
  g_object_set(transceiver_, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);

  if (GstElement* pay = payloader()) {
    // The payloader always sends the first payload type, which setCodecPreferences tied to the
    // codec the source produces.
    g_object_set(
        pay, "pt",
        static_cast<guint>(kind_ == MediaKind::video ? kFirstVideoPayloadType : kFirstAudioPayloadType),
        nullptr);
    // This overwrites any value from setTransportFeedbackNegotiated with whether the extension is
    // offered now.
    transportFeedbackNegotiated_ = transportFeedback;
    setPayloaderPlayoutDelay(playoutDelay);
  }
  return {};
}

// Clears first, so repeated calls replace the payloader's extensions rather than adding to them.
void WebrtcbinTransceiver::setPayloaderPlayoutDelay(bool negotiated) {
  GstElement* pay = payloader();
  if (pay == nullptr) return;
  g_signal_emit_by_name(pay, "clear-extensions");
  auto add = [pay](std::string_view uri, int id) {
    const std::string text(uri);
    const GstPtr<GstRTPHeaderExtension> extension(gst_rtp_header_extension_create_from_uri(text.c_str()));
    // A URI with no registered GStreamer extension is skipped silently.
    if (extension == nullptr) return;
    gst_rtp_header_extension_set_id(extension.get(), static_cast<guint>(id));
    g_signal_emit_by_name(pay, "add-extension", extension.get());
  };
  if (negotiated) add(session::kPlayoutDelayURI, playoutDelayId_);
  // The payloader leaves room for the sequence number, which the RTP session writes as it sends.
  if (transportFeedbackNegotiated_ && videoSource_) add(kTransportWideCcURI, transportFeedbackId_);
}

std::expected<void, RtcError> WebrtcbinTransceiver::acceptOfferedPlayoutDelay(int id) {
  // An id of 0 means the transport-wide extension was not offered.
  return acceptOfferedExtensions(id, 0);
}

std::expected<void, RtcError> WebrtcbinTransceiver::acceptOfferedExtensions(int playoutDelayId,
                                                                            int transportFeedbackId) {
  // Ids 1 to 14 are the range of the one-byte RTP header extension form. Equal ids are rejected;
  // playoutDelayId is never 0, so this only bites when both are given.
  auto valid = [](int id) { return id >= 1 && id <= 14; };
  if (!valid(playoutDelayId) || (transportFeedbackId != 0 && !valid(transportFeedbackId)) ||
      playoutDelayId == transportFeedbackId) {
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "extension id"});
  }
  // Audio passes validation but stores nothing.
  if (kind_ != MediaKind::video) return {};
  // Without applyDefaults the list is empty; playout delay is seeded so it can be answered.
  if (extensions_.empty()) {
    extensions_ = {
        RtpHeaderExtension{std::string(session::kPlayoutDelayURI), TransceiverDirection::sendRecv}};
  }
  const bool known = std::any_of(extensions_.begin(), extensions_.end(),
                                 [](const RtpHeaderExtension& e) { return e.uri == kTransportWideCcURI; });
  // Adds the transport-wide extension only when offered and not already listed.
  if (transportFeedbackId != 0 && !known) {
    extensions_.push_back(
        RtpHeaderExtension{std::string(kTransportWideCcURI), TransceiverDirection::sendRecv});
  }
  // 0 keeps the id held before.
  if (transportFeedbackId != 0) transportFeedbackId_ = transportFeedbackId;
  playoutDelayId_ = playoutDelayId;
  // An answer with no codecs set yet falls back to the default H264 codec.
  if (codecs_.empty()) {
    // webrtcbin writes level-asymmetry-allowed itself; the profile says what we decode.
    auto codec = defaultH264Codec();
    codec.parameters.erase("level-asymmetry-allowed");
    codecs_ = {std::move(codec)};
  }
  return applyCaps();
}

std::expected<void, RtcError> WebrtcbinTransceiver::setSendParameters(const SendParameters& parameters) {
  // Only a transceiver with a video source can take send parameters.
  if (!videoSource_) return std::unexpected(RtcError{RtcErrorKind::invalidState, "not a video sender"});
  // An absent frame rate leaves the current one; a present one must be finite and above zero.
  if (parameters.maxFramesPerSecond &&
      !(std::isfinite(*parameters.maxFramesPerSecond) && *parameters.maxFramesPerSecond > 0)) {
    return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "frame rate"});
  }
  if (parameters.maxBitrateBitsPerSecond) {
    // A bitrate of 0 is rejected, as is one the encoder refuses.
    if (*parameters.maxBitrateBitsPerSecond == 0 ||
        !videoSource_->setMaximumBitrate(*parameters.maxBitrateBitsPerSecond)) {
      return std::unexpected(RtcError{RtcErrorKind::invalidParameter, "the encoder refused the bitrate"});
    }
  }
  // The frame rate is applied only after the bitrate was accepted, so a failed call changes
  // neither.
  if (parameters.maxFramesPerSecond) videoSource_->setMaximumFrameRate(*parameters.maxFramesPerSecond);
  return {};
}

}  // namespace varnex::rtc

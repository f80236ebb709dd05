#pragma once

#include "rtc/gst_audio_source.h"
#include "rtc/gst_video_source.h"
#include "rtc/rtp_transceiver.h"
#include "rtc/transport_feedback.h"
#include "rtc/webrtcbin_receive.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace varnex::rtc {

inline constexpr int kPlayoutDelayExtensionIdDefault = 1;

// A webrtcbin transceiver with what the library lacks kept beside it: the codec list as we set it, the
// header extensions to negotiate, the sending source and the receive sinks. Main thread.
class WebrtcbinTransceiver final : public RtpTransceiver {
 public:
  WebrtcbinTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaKind kind,
                       std::shared_ptr<ReceiveSinks> sinks);
  ~WebrtcbinTransceiver() override;

  [[nodiscard]] MediaKind kind() const override { return kind_; }
  [[nodiscard]] std::optional<std::string> mid() const override;
  [[nodiscard]] TransceiverDirection direction() const override;
  [[nodiscard]] std::expected<void, RtcError> setDirection(TransceiverDirection direction) override;
  [[nodiscard]] std::optional<TransceiverDirection> currentDirection() const override;
  [[nodiscard]] std::vector<std::string> streamIds() const override { return streamIds_; }
  [[nodiscard]] std::expected<void, RtcError> setStreamIds(std::vector<std::string> ids) override;
  [[nodiscard]] std::vector<RtpCodec> codecPreferences() const override { return codecs_; }
  [[nodiscard]] std::expected<void, RtcError> setCodecPreferences(std::vector<RtpCodec> codecs) override;
  [[nodiscard]] std::vector<RtpHeaderExtension> headerExtensionsToNegotiate() const override {
    return extensions_;
  }
  [[nodiscard]] std::expected<void, RtcError> setHeaderExtensionsToNegotiate(
      std::vector<RtpHeaderExtension> extensions) override;
  [[nodiscard]] std::expected<void, RtcError> setSendParameters(const SendParameters& parameters) override;
  void setVideoSink(VideoFrameSink sink) override { sinks_->setVideo(std::move(sink)); }
  void setAudioSink(AudioSink sink) override { sinks_->setAudio(std::move(sink)); }

  // Wiring done by the connection.
  [[nodiscard]] GstWebRTCRTPTransceiver* gstTransceiver() const { return transceiver_; }
  void setSendingPad(GstPad* pad);  // the webrtcbin sink pad our source feeds
  void setVideoSource(std::shared_ptr<GstVideoSource> source) { videoSource_ = std::move(source); }
  void setAudioSource(std::shared_ptr<GstAudioSource> source) { audioSource_ = std::move(source); }
  [[nodiscard]] const std::shared_ptr<GstVideoSource>& videoSource() const { return videoSource_; }
  // Answer side: accept the offered playout-delay extension under the offer's id (unless stopped here).
  [[nodiscard]] std::expected<void, RtcError> acceptOfferedPlayoutDelay(int id);
  // Answer side: the same, and the transport-wide sequence extension under its offered id (0: not
  // offered), so that the viewer's session sends feedback on it.
  [[nodiscard]] std::expected<void, RtcError> acceptOfferedExtensions(int playoutDelayId,
                                                                      int transportFeedbackId);
  // Sender side, after the answer: write the extension only when the answer kept it.
  void setPayloaderPlayoutDelay(bool negotiated);
  // Sender side, before the call above: whether the answer kept the transport-wide sequence extension.
  void setTransportFeedbackNegotiated(bool negotiated) { transportFeedbackNegotiated_ = negotiated; }
  // Offers the sources' codecs and our default extensions.
  [[nodiscard]] std::expected<void, RtcError> applyDefaults(std::vector<RtpCodec> codecs);

 private:
  [[nodiscard]] std::expected<void, RtcError> applyCaps();
  [[nodiscard]] GstElement* payloader() const;

  GstWebRTCRTPTransceiver* transceiver_;
  MediaKind kind_;
  std::shared_ptr<ReceiveSinks> sinks_;
  GstPad* sendingPad_ = nullptr;
  std::shared_ptr<GstVideoSource> videoSource_;
  std::shared_ptr<GstAudioSource> audioSource_;
  std::vector<std::string> streamIds_;
  std::vector<RtpCodec> codecs_;
  std::vector<RtpHeaderExtension> extensions_;
  int playoutDelayId_ = kPlayoutDelayExtensionIdDefault;
  bool transportFeedbackNegotiated_ = true;
  int transportFeedbackId_ = kTransportWideCcExtensionId;
  guint ssrc_ = 0;
};

// Payload types and the header-extension id we offer.
inline constexpr int kFirstVideoPayloadType = 96;
inline constexpr int kFirstAudioPayloadType = 111;

}  // namespace varnex::rtc

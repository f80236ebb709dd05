#pragma once

#include "rtc/media_source.h"
#include "rtc/rtc_error.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::rtc {

// Numbered as the W3C enumeration.
enum class TransceiverDirection { sendRecv, sendOnly, recvOnly, inactive, stopped };

// One codec as SDP describes it: "H264"/"opus", clock rate, channels and the fmtp parameters.
struct RtpCodec {
  std::string name;
  int clockRate = 0;
  int channels = 0;  // 0 for video
  std::map<std::string, std::string> parameters;
  friend bool operator==(const RtpCodec&, const RtpCodec&) = default;
};

// A header extension to offer. `stopped` keeps it out of the offer; any other direction offers it.
struct RtpHeaderExtension {
  std::string uri;
  TransceiverDirection direction = TransceiverDirection::sendRecv;
  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

// What the session sets on the video sender: applied to the encoder (the library has no per-encoding
// limits).
struct SendParameters {
  std::optional<std::uint32_t> maxBitrateBitsPerSecond;
  std::optional<double> maxFramesPerSecond;
};

struct TransceiverInit {
  TransceiverDirection direction = TransceiverDirection::sendRecv;
  std::vector<std::string> streamIds;  // the library carries one stream identifier per sender
  std::string trackId;
  // What this transceiver sends: a source made by the same factory, or none (receive only).
  std::shared_ptr<VideoSource> videoSource;
  std::shared_ptr<AudioSource> audioSource;
};

// One m-line of the connection. Main thread only, except the sinks' calls, which come on the library's
// threads.
class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;

  [[nodiscard]] virtual MediaKind kind() const = 0;
  // Known once a description naming it was applied.
  [[nodiscard]] virtual std::optional<std::string> mid() const = 0;
  [[nodiscard]] virtual TransceiverDirection direction() const = 0;
  [[nodiscard]] virtual std::expected<void, RtcError> setDirection(TransceiverDirection direction) = 0;
  // The negotiated direction; absent before an answer was applied.
  [[nodiscard]] virtual std::optional<TransceiverDirection> currentDirection() const = 0;

  [[nodiscard]] virtual std::vector<std::string> streamIds() const = 0;
  // Takes effect in the next offer; only one identifier is carried.
  [[nodiscard]] virtual std::expected<void, RtcError> setStreamIds(std::vector<std::string> ids) = 0;

  [[nodiscard]] virtual std::vector<RtpCodec> codecPreferences() const = 0;
  // Refused (invalidParameter) when a sending transceiver's source cannot produce the first codec.
  [[nodiscard]] virtual std::expected<void, RtcError> setCodecPreferences(std::vector<RtpCodec> codecs) = 0;

  [[nodiscard]] virtual std::vector<RtpHeaderExtension> headerExtensionsToNegotiate() const = 0;
  // Only the URIs listed by `headerExtensionsToNegotiate` may appear; others are refused.
  [[nodiscard]] virtual std::expected<void, RtcError> setHeaderExtensionsToNegotiate(
      std::vector<RtpHeaderExtension> extensions) = 0;

  // Refused when the transceiver sends no video (invalidState), or when a limit is not one the encoder
  // takes (invalidParameter: a bitrate of 0 or beyond the encoder's range, a frame rate that is not a
  // positive number). A refused write changes nothing the caller can rely on: write again.
  [[nodiscard]] virtual std::expected<void, RtcError> setSendParameters(const SendParameters& parameters) = 0;

  virtual void setVideoSink(VideoFrameSink sink) = 0;
  virtual void setAudioSink(AudioSink sink) = 0;
};

}  // namespace varnex::rtc

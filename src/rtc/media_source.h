#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace varnex::rtc {

enum class MediaKind { audio, video };

enum class PixelFormat {
  bgrx,  // one plane, 4 bytes a pixel (what X11 capture delivers)
  i420,  // three planes, chroma halved both ways (what the decoder delivers)
};

// The playout delay a sender asks of the receiver (RTP header extension), in milliseconds.
struct PlayoutDelay {
  int minimumMilliseconds = 0;
  int maximumMilliseconds = 0;
  friend bool operator==(const PlayoutDelay&, const PlayoutDelay&) = default;
};

// A picture borrowed for the duration of one call. `timestampNs` is CLOCK_MONOTONIC nanoseconds at capture
// (sending side) or the stream's presentation time (receiving side).
struct VideoFrameView {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::bgrx;
  std::int64_t timestampNs = 0;
  std::array<const std::uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  std::optional<PlayoutDelay> playoutDelay;  // receiving side: the last value the sender put on the wire
};

// Encoder counters kept at our own elements (the library's statistics are unreliable for them).
struct EncoderCounters {
  std::uint64_t framesEncoded = 0;
  double totalEncodeSeconds = 0;
  std::uint64_t rtpBytesSent = 0;
  std::uint64_t rtpPacketsSent = 0;
  int frameWidth = 0;
  int frameHeight = 0;
  std::uint64_t keyFramesEncoded = 0;
};

// The raw pictures a session streams. Capture feeds it from its own thread; every method is thread-safe.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  // Copies one frame into the pipeline. Frames pushed before the source is attached to a connection, or
  // faster than the frame-rate ceiling, are dropped; returns whether the frame was taken.
  virtual bool pushFrame(const VideoFrameView& frame) = 0;
  // The size the encoder streams; frames of any size are scaled to it. Width and height are made even.
  virtual void setOutputSize(int width, int height) = 0;
  // Applied to the running encoder, without renegotiation. False when the encoder did not take it (a
  // rate outside what it accepts, or no encoder).
  [[nodiscard]] virtual bool setMaximumBitrate(std::uint32_t bitsPerSecond) = 0;
  virtual void setMaximumFrameRate(double framesPerSecond) = 0;
  virtual void requestKeyFrame() = 0;
  [[nodiscard]] virtual EncoderCounters counters() const = 0;
};

// 48 kHz, 2 channels, signed 16-bit interleaved PCM going to the peer as Opus.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Copies `interleaved` (2 samples a frame); dropped until the source is attached. Thread-safe.
  virtual bool pushPcm(std::span<const std::int16_t> interleaved) = 0;
};

// Receiving side. Called on a media-library thread; the view is valid only during the call.
using VideoFrameSink = std::function<void(const VideoFrameView& frame)>;
// Decoded audio as 48 kHz, 2 channels, signed 16-bit interleaved PCM. Media-library thread.
using AudioSink = std::function<void(std::span<const std::int16_t> interleaved)>;

}  // namespace varnex::rtc

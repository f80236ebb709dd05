#pragma once

#include "rtc/media_source.h"
#include "runtime/audio_device_delegate.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace varnex::runtime {

// The desktop audio device's delegate on our rtc layer: each recorded chunk goes to the connection's
// Opus source (`rtc::AudioSource::pushPcm`), and the audio the connection decodes (an `rtc::AudioSink`,
// called on a media-library thread in packets of any length) waits in a small ring from which each
// playout step takes its 480 frames.
//
// The playout ring holds 100 ms. It starts handing out audio once 20 ms is there (a common Opus packet,
// so that packets of 20 ms still give whole 10 ms steps), fills a short step with silence and then waits
// for 20 ms again, and on overflow drops the oldest audio. Fixed arrays and one lock held for copies: no
// path here allocates.
class RtcAudioTransport final : public AudioDeviceDelegate,
                                public std::enable_shared_from_this<RtcAudioTransport> {
 public:
  static constexpr std::size_t kPlayoutCapacityFrames = 4'800;  // 100 ms
  static constexpr std::size_t kPlayoutStartFrames = 960;       // 20 ms

  // Where recorded chunks go from now on (nullptr: nowhere).
  void setSource(std::shared_ptr<rtc::AudioSource> source);

  // Decoded audio from the peer, 48 kHz stereo signed 16-bit interleaved. Any thread.
  void receive(std::span<const std::int16_t> interleaved);
  // A sink for a receiving audio transceiver that feeds `receive` while this transport lives.
  [[nodiscard]] rtc::AudioSink sink();

  int deliverRecordedData(std::uint32_t actionFlags, const AudioTimeStamp& timeStamp, int bus,
                          std::uint32_t frames, const RecordedAudioRender& render) override;
  int fillPlayoutData(std::uint32_t actionFlags, const AudioTimeStamp& timeStamp, int bus,
                      std::uint32_t frames, std::span<AudioBufferView> buffers) override;

  [[nodiscard]] std::size_t bufferedPlayoutFrames() const;

 private:
  static constexpr std::size_t kStepFrames = 480;

  mutable std::mutex mutex_;
  std::shared_ptr<rtc::AudioSource> source_;
  std::array<std::int16_t, kStepFrames * 2> recorded_{};  // pump thread only
  std::array<std::int16_t, kPlayoutCapacityFrames * 2> playout_{};
  std::size_t playoutRead_ = 0;
  std::size_t playoutCount_ = 0;
  bool playoutStarted_ = false;
};

}  // namespace varnex::runtime

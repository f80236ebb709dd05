#pragma once

#include "runtime/audio_device_delegate.h"
#include "platform/system_clock.h"
#include "runtime/audio_host_time.h"
#include "runtime/desktop_audio_ring.h"
#include "runtime/pcm_layout.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace varnex::rtc {
class PeerConnectionFactory;
}

namespace varnex::runtime {

class SystemAudioFactory;

// The session's audio device, in both directions at 48 kHz, 2 channels, signed 16-bit interleaved:
// - recording: the desktop's audio, appended by capture into a 160 ms ring, goes to the media stack as if
//   from a microphone, in 10 ms chunks once 30 ms is buffered;
// - playout: every 10 ms the media stack fills 480 frames of the viewer's audio, which go to the remote
//   microphone handler.
// Its pump thread "Varnex desktop audio" paces both directions (system_audio_pump.h). Capture threads
// append, the media stack's threads start and stop, the pump drains: they meet only under one lock,
// held only to copy and to read flags, never while the delegate or the handler runs. Appending and
// pumping never allocate.
//
// Made with `create` (the pump holds the device weakly). `invalidate` is terminal; releasing the last
// reference invalidates too and waits for the pump to end (at most one step).
class VXSystemAudioDevice final : public std::enable_shared_from_this<VXSystemAudioDevice> {
 public:
  // Receives 480 frames of the viewer's audio each step, on the pump thread, without the device's lock
  // (it must do its own locking). `frames` points at frameCount interleaved stereo frames.
  using MicrophoneHandler = std::function<void(const std::int16_t* frames, std::size_t frameCount)>;

  static constexpr const char* kPumpThreadName = "Varnex desktop audio";
  static constexpr double kSampleRate = 48'000.0;
  static constexpr double kIoBufferDuration = 0.01;
  static constexpr double kLatency = 0.01;
  static constexpr std::size_t kChannels = 2;

  [[nodiscard]] static std::shared_ptr<VXSystemAudioDevice> create(
      std::shared_ptr<session::Clock> clock = platform::systemClock());
  ~VXSystemAudioDevice();
  VXSystemAudioDevice(const VXSystemAudioDevice&) = delete;
  VXSystemAudioDevice& operator=(const VXSystemAudioDevice&) = delete;

  // The audio-device interface the media stack drives. Any thread.
  [[nodiscard]] double inputSampleRate() const { return kSampleRate; }
  [[nodiscard]] double outputSampleRate() const { return kSampleRate; }
  [[nodiscard]] double inputIoBufferDuration() const { return kIoBufferDuration; }
  [[nodiscard]] double outputIoBufferDuration() const { return kIoBufferDuration; }
  [[nodiscard]] std::size_t inputChannels() const { return kChannels; }
  [[nodiscard]] std::size_t outputChannels() const { return kChannels; }
  [[nodiscard]] double inputLatency() const { return kLatency; }
  [[nodiscard]] double outputLatency() const { return kLatency; }
  [[nodiscard]] bool isInitialized() const;
  [[nodiscard]] bool isRecording() const;
  [[nodiscard]] bool isPlaying() const;
  [[nodiscard]] bool isPlayoutInitialized() const { return isInitialized(); }
  [[nodiscard]] bool isRecordingInitialized() const { return isInitialized(); }
  [[nodiscard]] bool initializePlayout() const { return isInitialized(); }
  [[nodiscard]] bool initializeRecording() const { return isInitialized(); }
  // Keeps the delegate and starts the pump thread; true only when it initialised the device now (never
  // after `invalidate`, never twice).
  bool initialize(std::shared_ptr<AudioDeviceDelegate> delegate);
  // The media stack is done with the device: `invalidate`.
  bool terminate();
  bool startPlayout();
  bool stopPlayout();
  bool startRecording();
  // Also empties and unprimes the ring.
  bool stopRecording();

  // A factory whose connections use `library`'s video codecs and this device for audio: its audio
  // sources are fed by this device's recording side and its received-audio sink by the playout side
  // (system_audio_factory.h). Initialises the device; nullptr when the device cannot be initialised.
  [[nodiscard]] std::shared_ptr<SystemAudioFactory> makeFactory(
      std::unique_ptr<rtc::PeerConnectionFactory> library);

  // Replaces the handler; the owner sets it before playout starts.
  void setRemoteMicrophoneHandler(MicrophoneHandler handler);

  // Terminal: stops both directions, drops the delegate and the handler, empties and zeroes the ring.
  // The pump ends at its next step. The session calls it when it closes.
  void invalidate();

  // Writes captured frames into the ring (the capture's and the tap's threads). False, with nothing
  // written, when the layout is not one the device reads (pcm_layout.h), the frame count is not 1 to
  // 7,680, or the device is not recording. `hostTime` is when the first frame was captured, 0 when
  // unknown.
  bool appendPCM(std::span<const PcmBuffer> buffers, const PcmStreamDescription* format, std::size_t frames,
                 std::uint64_t hostTime = 0);

  // The pump thread is running (it forgets itself when it leaves its loop).
  [[nodiscard]] bool pumpRunning() const;

 private:
  friend class SystemAudioPump;
  struct Passkey {};

 public:
  VXSystemAudioDevice(Passkey, std::shared_ptr<session::Clock> clock);

 private:
  // What one pump step reads under the lock, with the chunk it took (if any) already copied out.
  struct PumpInput {
    bool invalidated = false;
    bool playing = false;
    bool recording = false;
    std::shared_ptr<AudioDeviceDelegate> delegate;
    std::shared_ptr<const MicrophoneHandler> handler;
    bool chunkTaken = false;
    std::uint64_t chunkHostTime = 0;
  };
  PumpInput takePumpInput(std::span<std::int16_t, DesktopAudioRing::kChunkSamples> chunk);
  void forgetPumpThread();
  static void runPump(std::weak_ptr<VXSystemAudioDevice> device, std::shared_ptr<session::Clock> clock);

  const std::shared_ptr<session::Clock> clock_;
  mutable std::mutex lock_;
  std::shared_ptr<AudioDeviceDelegate> delegate_;
  std::thread thread_;
  bool pumpRunning_ = false;
  bool initialized_ = false;
  bool recording_ = false;
  bool playing_ = false;
  bool invalidated_ = false;
  DesktopAudioRing ring_;
  // Shared so that the pump takes it with a reference count, never a copy of the callable.
  std::shared_ptr<const MicrophoneHandler> microphoneHandler_;
};

}  // namespace varnex::runtime

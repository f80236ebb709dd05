/*
 * Holds the audio device's flags, delegate, handler and capture ring under one mutex, shared by
 * capture threads, the media stack's threads and the pump thread. `initialize` stores the delegate
 * and starts a thread that holds the device only weakly. Each loop of that thread locks the
 * device, runs one pump step, drops the reference and sleeps until the next deadline.
 * `takePumpInput` copies a chunk and the shared callables out under the lock, so they are called
 * without it. `invalidate` clears every flag and the ring for good.
 */
#include "runtime/vx_system_audio_device.h"

#include "rtc/peer_connection.h"
#include "runtime/rtc_audio_transport.h"
#include "runtime/system_audio_factory.h"
#include "runtime/system_audio_pump.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace varnex::runtime {
namespace {

// Linux keeps 15 bytes of a thread's name; tools show the start of ours.
void nameCurrentThread(const char* name) {
  // The buffer has room for 15 characters plus a terminator, so "Varnex desktop audio" becomes
  // "Varnex desktop ".
  char shortName[16] = {};
  std::memcpy(shortName, name, std::min(std::strlen(name), sizeof shortName - 1));
  pthread_setname_np(pthread_self(), shortName);
}

}  // namespace

std::shared_ptr<VXSystemAudioDevice> VXSystemAudioDevice::create(std::shared_ptr<session::Clock> clock) {
  // The passkey means the device is only ever built owned by a shared_ptr, which `weak_from_this`
  // in `initialize` needs.
  return std::make_shared<VXSystemAudioDevice>(Passkey{}, std::move(clock));
}

VXSystemAudioDevice::VXSystemAudioDevice(Passkey, std::shared_ptr<session::Clock> clock)
    : clock_(std::move(clock)) {}

VXSystemAudioDevice::~VXSystemAudioDevice() {
  invalidate();
  // A device that was never initialised has no thread.
  if (!thread_.joinable()) return;
  // The pump holds the device only during a step; when that step dropped the last reference, this runs
  // on the pump thread, which then leaves its loop without touching the device again.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; std::thread::join would throw there.
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool VXSystemAudioDevice::isInitialized() const {
  std::lock_guard guard(lock_);
  return initialized_;
}

bool VXSystemAudioDevice::isRecording() const {
  std::lock_guard guard(lock_);
  return recording_;
}

bool VXSystemAudioDevice::isPlaying() const {
  std::lock_guard guard(lock_);
  return playing_;
}

bool VXSystemAudioDevice::initialize(std::shared_ptr<AudioDeviceDelegate> delegate) {
  std::lock_guard guard(lock_);
  // False on a second call and after `invalidate`, which leaves the delegate unchanged.
  if (invalidated_ || initialized_) return false;
  delegate_ = std::move(delegate);
  initialized_ = true;
  pumpRunning_ = true;
  // The thread gets its own reference to the clock because it sleeps while holding no reference to
  // the device.
  thread_ = std::thread(&VXSystemAudioDevice::runPump, weak_from_this(), clock_);
  return true;
}

bool VXSystemAudioDevice::terminate() {
  invalidate();
  return true;
}

bool VXSystemAudioDevice::startPlayout() {
  std::lock_guard guard(lock_);
  // After `invalidate` this stays false and reports failure.
  playing_ = !invalidated_;
  return playing_;
}

bool VXSystemAudioDevice::stopPlayout() {
  std::lock_guard guard(lock_);
  playing_ = false;
  return true;
}

bool VXSystemAudioDevice::startRecording() {
  std::lock_guard guard(lock_);
  recording_ = !invalidated_;
  return recording_;
}

bool VXSystemAudioDevice::stopRecording() {
  std::lock_guard guard(lock_);
  recording_ = false;
  ring_.reset();
  return true;
}

std::shared_ptr<SystemAudioFactory> VXSystemAudioDevice::makeFactory(
    std::unique_ptr<rtc::PeerConnectionFactory> library) {
  if (!library) return nullptr;
  auto transport = std::make_shared<RtcAudioTransport>();
  // Because `initialize` succeeds only once, a second `makeFactory` returns nullptr.
  if (!initialize(transport)) return nullptr;
  return std::make_shared<SystemAudioFactory>(shared_from_this(), std::move(transport), std::move(library));
}

void VXSystemAudioDevice::setRemoteMicrophoneHandler(MicrophoneHandler handler) {
  // An empty handler is stored as nullptr, so the pump sees no handler; allocation happens before
  // the lock is taken.
  auto stored = handler ? std::make_shared<const MicrophoneHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(lock_);
  microphoneHandler_.swap(stored);
  // The earlier handler (in `stored`) is released outside the lock.
}

void VXSystemAudioDevice::invalidate() {
  std::shared_ptr<AudioDeviceDelegate> delegate;
  std::shared_ptr<const MicrophoneHandler> handler;
  {
    std::lock_guard guard(lock_);
    initialized_ = false;
    recording_ = false;
    playing_ = false;
    invalidated_ = true;
    delegate.swap(delegate_);
    handler.swap(microphoneHandler_);
    // `clear` here, against `reset` in stopRecording, is the difference between zeroing the ring
    // and only unpriming it.
    ring_.clear();
  }
  // Released here, outside the lock: their destructors may take locks of their own.
}

bool VXSystemAudioDevice::appendPCM(std::span<const PcmBuffer> buffers, const PcmStreamDescription* format,
                                    std::size_t frames, std::uint64_t hostTime) {
  // The layout is checked before the lock; a rejected layout returns false with nothing written.
  const auto pcm = StereoPcmView::make(buffers, format, frames);
  if (!pcm) return false;
  const std::uint64_t now = hostTimeNow(*clock_);
  std::lock_guard guard(lock_);
  // Frames that arrive while not recording are dropped.
  if (invalidated_ || !recording_) return false;
  ring_.write(*pcm, hostTime, now);
  return true;
}

bool VXSystemAudioDevice::pumpRunning() const {
  std::lock_guard guard(lock_);
  return pumpRunning_;
}

VXSystemAudioDevice::PumpInput VXSystemAudioDevice::takePumpInput(
    std::span<std::int16_t, DesktopAudioRing::kChunkSamples> chunk) {
  std::lock_guard guard(lock_);
  PumpInput input;
  input.invalidated = invalidated_;
  input.playing = playing_;
  input.recording = recording_;
  input.delegate = delegate_;
  input.handler = microphoneHandler_;
  // A chunk is taken only while recording; the delegate and handler copies keep them alive for the
  // step outside the lock.
  if (recording_) input.chunkTaken = ring_.takeChunk(chunk, input.chunkHostTime);
  return input;
}

void VXSystemAudioDevice::forgetPumpThread() {
  std::lock_guard guard(lock_);
  pumpRunning_ = false;
}

void VXSystemAudioDevice::runPump(std::weak_ptr<VXSystemAudioDevice> weakDevice,
                                  std::shared_ptr<session::Clock> clock) {
  nameCurrentThread(kPumpThreadName);
  SystemAudioPump pump(*clock, hostTimeNow(*clock));
  while (true) {
    {
      // The strong reference lives only inside this block, so the device can be released while the
      // thread sleeps; its destructor then waits at most one sleep.
      const auto device = weakDevice.lock();
      if (!device) return;  // released: its destructor invalidated it and waits for this thread
      if (!pump.step(*device)) {
        // A step that reports false ends the thread for good, and `pumpRunning` turns false.
        device->forgetPumpThread();
        return;
      }
    }
    clock->sleepUntil(static_cast<std::int64_t>(pump.deadline()));
  }
}

}  // namespace varnex::runtime

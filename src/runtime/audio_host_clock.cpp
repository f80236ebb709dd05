/*
 * Provides the production AudioHostClock. now() reads CLOCK_MONOTONIC as a single nanosecond
 * count, and sleepUntil() splits an absolute deadline back into seconds and nanoseconds so that
 * clock_nanosleep can run against that deadline.
 */
#include "runtime/audio_host_clock.h"

#include <cerrno>
#include <ctime>

namespace varnex::runtime {
namespace {

class MonotonicAudioClock final : public AudioHostClock {
 public:
  std::uint64_t now() const override {
    timespec value{};
    clock_gettime(CLOCK_MONOTONIC, &value);
    return static_cast<std::uint64_t>(value.tv_sec) * 1'000'000'000 +
           static_cast<std::uint64_t>(value.tv_nsec);
  }

  void sleepUntil(std::uint64_t deadline) override {
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                         static_cast<long>(deadline % 1'000'000'000)};
    // Absolute sleep: restarting after a signal keeps the same deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

}  // namespace

std::shared_ptr<AudioHostClock> monotonicAudioClock() {
  // A single shared instance is built on the first call, and every later caller gets that same
  // clock.
  static const auto clock = std::make_shared<MonotonicAudioClock>();
  return clock;
}

}  // namespace varnex::runtime

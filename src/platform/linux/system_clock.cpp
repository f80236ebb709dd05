#include "platform/system_clock.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace varnex::platform {
namespace {

using session::ClockKind;

clockid_t clockOf(ClockKind kind) {
  switch (kind) {
    case ClockKind::uptime:
      return CLOCK_MONOTONIC;
    case ClockKind::continuous:
      return CLOCK_BOOTTIME;
    case ClockKind::wall:
      return CLOCK_REALTIME;
  }
  std::abort();
}

class FdTimer final : public session::Clock::Timer {
 public:
  FdTimer(ClockKind kind, double seconds, std::function<void()> fire) : fire_(std::move(fire)) {
    fd_ = ::timerfd_create(clockOf(kind), TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) std::abort();  // no way to keep a deadline without a timer; nothing sensible to go on with
    // A zero expiry would disarm the timer: the shortest wait is one nanosecond.
    const auto total = std::max<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1e9), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(total / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(total % 1'000'000'000);
    if (::timerfd_settime(fd_, 0, &spec, nullptr) != 0) std::abort();  // only with invalid arguments
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { expire(); });
  }
  ~FdTimer() override {
    notifier_.reset();
    ::close(fd_);
  }
  FdTimer(const FdTimer&) = delete;
  FdTimer& operator=(const FdTimer&) = delete;

 private:
  void expire() {
    std::uint64_t expirations = 0;
    // Drains the expiry count; the timer is one-shot, so its value does not matter.
    while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    notifier_->setEnabled(false);
    // Taken out first: the callback may destroy this timer.
    if (auto fire = std::exchange(fire_, nullptr)) fire();
  }

  int fd_ = -1;
  std::function<void()> fire_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

class SystemClock final : public session::Clock {
 public:
  [[nodiscard]] std::int64_t nanoseconds(ClockKind kind) const override {
    timespec now{};
    ::clock_gettime(clockOf(kind), &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }

  [[nodiscard]] std::unique_ptr<Timer> after(ClockKind kind, double seconds,
                                             std::function<void()> fire) override {
    return std::make_unique<FdTimer>(kind, seconds, std::move(fire));
  }

  void sleepUntil(std::int64_t deadline) override {
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000),
                         static_cast<long>(deadline % 1'000'000'000)};
    // Absolute sleep: restarting after a signal keeps the same deadline.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

}  // namespace

std::shared_ptr<session::Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace varnex::platform

/*
 * Puts each one-shot timer on its own timerfd on CLOCK_BOOTTIME, watched by a QSocketNotifier on
 * the event loop. Expiry drains the descriptor, turns the notifier off and runs the callback at
 * most once. Destroying the handle closes the descriptor, which cancels a timer that has not
 * fired. `uptime` reads the same clock, so its readings and the deadlines agree.
 */
#include "runtime/uptime_timers.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace varnex::runtime {
namespace {

class BootTimer final : public UptimeTimers::Handle {
 public:
  BootTimer(double seconds, std::function<void()> fire) : fire_(std::move(fire)) {
    fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) std::abort();  // no way to keep a deadline without a timer; nothing sensible to go on with
    // Negative or zero delays become 1 µs.
    const double clamped = std::max(seconds, 1e-6);  // a zero expiry would disarm the timer
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(std::floor(clamped));
    // Example: 2.5 s gives tv_sec 2 and tv_nsec 500000000.
    spec.it_value.tv_nsec = static_cast<long>((clamped - std::floor(clamped)) * 1e9);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    (void)::timerfd_settime(fd_, 0, &spec, nullptr);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { expire(); });
  }
  ~BootTimer() override {
    // The notifier goes first, so the event loop never watches a descriptor that is already
    // closed.
    notifier_.reset();
    ::close(fd_);
  }

 private:
  void expire() {
    std::uint64_t expirations = 0;
    (void)::read(fd_, &expirations, sizeof expirations);
    // Disabled so that it fires only once.
    notifier_->setEnabled(false);
    // Taken out first: the callback may destroy this handle.
    if (auto fire = std::exchange(fire_, nullptr)) fire();
  }

  int fd_ = -1;
  std::function<void()> fire_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

double SystemUptimeTimers::uptime() const {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // Example: 12 s and 250000000 ns read as 12.25.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::unique_ptr<UptimeTimers::Handle> SystemUptimeTimers::after(double seconds, std::function<void()> fire) {
  return std::make_unique<BootTimer>(seconds, std::move(fire));
}

}  // namespace varnex::runtime

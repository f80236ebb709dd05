/*
 * Watches whether an editable text field has focus on the shared display and reports snapshots
 * through `report_`. A repeating poll and a coalesced refresh after input both lead to `sample`.
 * `sample` spaces reads apart and keeps only one read in flight. `deliver` drops stale answers,
 * needs a focus loss twice before reporting it, and suppresses identical reports for a while.
 * Calls run on the main thread.
 */
#include "runtime/text_focus_monitor.h"
#include "platform/linux/main_thread.h"

#include <QCoreApplication>

#include <utility>

namespace varnex::runtime {

using session::TextFocusSnapshot;

TextFocusMonitor::TextFocusMonitor(platform::PixelRect displayBounds, Emit report, Desktop desktop)
    : displayBounds_(displayBounds),
      report_(std::move(report)),
      desktop_(std::move(desktop)),
      self_(std::make_shared<TextFocusMonitor*>(this)) {}

TextFocusMonitor::~TextFocusMonitor() = default;

void TextFocusMonitor::start() {
  VARNEX_ASSERT_MAIN_THREAD();
  if (running_) return;
  running_ = true;
  // The poll is armed before the first sample so that a `stop` inside that sample also clears the
  // new poll.
  armPoll();
  sample();
}

void TextFocusMonitor::stop() {
  VARNEX_ASSERT_MAIN_THREAD();
  running_ = false;
  poll_.reset();
  inputRefresh_.reset();
  // After this, the reader's next read has no previous one to compare with.
  desktop_.reader.forgetPrevious();
}

void TextFocusMonitor::inputChanged() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Only one refresh is pending at a time; input during the wait adds nothing.
  if (!running_ || inputRefresh_) return;
  inputRefresh_ = desktop_.timers.after(session::ClockKind::uptime, kInputRefreshSeconds, [this] {
    inputRefresh_.reset();
    sample();
  });
}

void TextFocusMonitor::armPoll() {
  poll_ = desktop_.timers.after(session::ClockKind::uptime, kPollSeconds, [this] {
    // Re-armed before sampling, so a `stop` in `sample` cancels the poll it just armed.
    armPoll();
    sample();
  });
}

void TextFocusMonitor::sample() {
  if (!running_ || busy_) return;
  const double now = desktop_.timers.uptime();
  // Timer and input triggers that come too close together are skipped, not deferred.
  if (now - lastSample_ < kMinReadSpacingSeconds) return;
  lastSample_ = now;
  if (!desktop_.displayUsable()) {
    // An unusable display stops the monitor and reports `unavailable` once.
    stop();
    report_(TextFocusSnapshot{TextFocusSnapshot::State::unavailable, 0, std::nullopt, std::nullopt});
    return;
  }
  const std::int64_t processID = desktop_.frontmostProcess();
  // Cleared only in `deliver`; until then every trigger is ignored.
  busy_ = true;
  desktop_.reader.read(processID, displayBounds_,
                       [weak = std::weak_ptr(self_), processID](TextFocusSnapshot snapshot) {
                         if (const auto self = weak.lock()) (*self)->deliver(std::move(snapshot), processID);
                       });
}

void TextFocusMonitor::deliver(TextFocusSnapshot snapshot, std::int64_t processID) {
  // Cleared even after a stop, so a later `start` can read again.
  busy_ = false;
  if (!running_) return;
  // A read that no longer describes what is in front of the viewer is dropped.
  if (desktop_.frontmostProcess() != processID || !desktop_.displayUsable()) return;
  using State = TextFocusSnapshot::State;
  // Example: last report editable, then `none` → stored as pending and dropped; another `none` →
  // reported. A different non-editable state in between replaces the pending one.
  if (snapshot.state != State::editable && last_ && last_->state == State::editable) {
    // A focus loss must be seen twice in a row: a field often loses focus for a moment while it redraws.
    if (pendingEmpty_ != snapshot.state) {
      pendingEmpty_ = snapshot.state;
      return;
    }
  }
  pendingEmpty_.reset();
  const double now = desktop_.timers.uptime();
  // An unchanged snapshot is sent again once `kRepeatSeconds` have passed since the last send.
  if (last_ && *last_ == snapshot && now - lastSent_ < kRepeatSeconds) return;
  last_ = snapshot;
  lastSent_ = now;
  report_(snapshot);
}

}  // namespace varnex::runtime

#pragma once

#include "platform/pixel_geometry.h"
#include "platform/text_focus_reader.h"
#include "session/clock.h"
#include "session/text_focus.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace varnex::runtime {

// Watches the text focus on the shared display and reports changes: a poll every 0.25 s, an early read
// 60 ms after injected input, reads at least 0.12 s apart and one at a time, a focus loss reported only
// when two reads agree, and an unchanged focus repeated every 2 s. Stops itself, after one
// "unavailable" report, when the display is no longer usable.
//
// Main thread only. Created, started and stopped by the input injector.
class TextFocusMonitor {
 public:
  static constexpr double kPollSeconds = 0.25;
  static constexpr double kMinReadSpacingSeconds = 0.12;
  static constexpr double kInputRefreshSeconds = 0.06;
  static constexpr double kRepeatSeconds = 2.0;

  using Emit = std::function<void(const session::TextFocusSnapshot&)>;

  struct Desktop {
    session::Clock& timers;
    platform::TextFocusReader& reader;
    // Whether the display can still be watched: it is active with the bounds the monitor started on,
    // and the desktop takes synthetic input.
    std::function<bool()> displayUsable;
    // The process owning the focused window; 0 when none.
    std::function<std::int64_t()> frontmostProcess;
  };

  TextFocusMonitor(platform::PixelRect displayBounds, Emit report, Desktop desktop);
  ~TextFocusMonitor();
  TextFocusMonitor(const TextFocusMonitor&) = delete;
  TextFocusMonitor& operator=(const TextFocusMonitor&) = delete;

  void start();
  void stop();
  // Injected input may have moved the focus: read again soon.
  void inputChanged();

  [[nodiscard]] bool running() const { return running_; }

 private:
  void armPoll();
  void sample();
  void deliver(session::TextFocusSnapshot snapshot, std::int64_t processID);

  platform::PixelRect displayBounds_;
  Emit report_;
  Desktop desktop_;
  std::unique_ptr<session::Clock::Timer> poll_;
  std::unique_ptr<session::Clock::Timer> inputRefresh_;
  bool running_ = false;
  bool busy_ = false;
  std::optional<session::TextFocusSnapshot> last_;
  std::optional<session::TextFocusSnapshot::State> pendingEmpty_;
  double lastSent_ = -std::numeric_limits<double>::infinity();
  double lastSample_ = -std::numeric_limits<double>::infinity();
  std::shared_ptr<TextFocusMonitor*> self_;  // reads in flight hold it weakly
};

}  // namespace varnex::runtime

#pragma once

#include "platform/display_server.h"
#include "platform/input_events.h"
#include "platform/pixel_geometry.h"
#include "platform/window_list.h"
#include "runtime/application_catalog.h"
#include "runtime/input_sink.h"
#include "runtime/text_focus_monitor.h"
#include "session/clock.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace varnex::runtime {

// Performs the viewer's input on one display of the desktop through synthetic input events, and answers
// the session's questions about the desktop's media keys, applications and text focus.
//
// Created by the application controller for the display being shared, owned by the session from then
// on. Main thread only; the desktop services it is given must outlive it.
//
// Positions arrive as fractions of the display and land on its pixels (0 is the first row or column,
// 1 the last). What it holds down mirrors what the viewer holds, so it can let go of everything when the
// session ends. Modifier state needs no bookkeeping here: the X server applies the held modifier keys to
// every event, as a real keyboard's would be.
class InputInjector final : public InputSink {
 public:
  // Presses closer together in time than this, within 5 pixels and with the same button, count as one
  // double (or triple) click; the common desktop default.
  static constexpr double kDefaultDoubleClickSeconds = 0.4;
  static constexpr double kClickSlopPixels = 5;
  // A burst of wheel input is one scroll gesture, ended this long after its last delta.
  static constexpr double kWheelGestureEndSeconds = 0.16;
  // Opening or activating applications: at most one request per this many seconds.
  static constexpr double kApplicationRequestSpacingSeconds = 0.3;
  // A panel that leaves this many pixels free along the display's bottom edge is showing.
  static constexpr std::int32_t kShownPanelPixels = 16;

  struct Desktop {
    std::unique_ptr<platform::InputEvents> events;  // null when the desktop takes no synthetic input
    platform::DisplayServer& displays;
    platform::WindowList& windows;
    session::Clock& timers;
    platform::TextFocusReader& focusReader;
  };

  InputInjector(std::uint32_t displayNumber, Desktop desktop, ApplicationCatalog catalog,
                double doubleClickSeconds = kDefaultDoubleClickSeconds);
  ~InputInjector() override;

  using InputSink::handle;
  [[nodiscard]] std::expected<void, InputFailure> handle(const session::InputAction& action,
                                                         Completion completion) override;
  void releaseAll() override;
  [[nodiscard]] session::MacControlReply capabilities(const std::string& sessionID) override;
  [[nodiscard]] std::optional<session::MacApplication> frontmostApplication() override;
  void startTextFocus(FocusEmit report) override;
  void stopTextFocus() override;
  bool moveToDisplay(std::uint32_t displayNumber) override;

  // State, for the session's reports and for tests.
  [[nodiscard]] std::uint32_t displayNumber() const { return displayNumber_; }
  [[nodiscard]] const platform::PixelRect& bounds() const { return bounds_; }
  [[nodiscard]] platform::PixelPoint point() const { return point_; }
  [[nodiscard]] const std::set<std::string>& heldKeys() const { return keys_; }
  [[nodiscard]] const std::set<int>& heldButtons() const { return buttons_; }
  // The click count of the last press, 1 to 3; 0 after everything was released. X events carry no
  // click count (applications count clicks from the presses' timing and place), so this is the
  // injector's own account of the viewer's clicks.
  [[nodiscard]] std::int64_t clickCount() const { return clickCount_; }
  [[nodiscard]] bool scrollGestureRunning() const { return scrollTarget_.has_value(); }
  [[nodiscard]] const ApplicationCatalog& catalog() const { return catalog_; }

 private:
  enum class ScrollPhase { began, changed, ended, cancelled };

  [[nodiscard]] bool ready();
  [[nodiscard]] std::optional<platform::DisplayInfo> currentDisplay();
  [[nodiscard]] std::int64_t frontmostProcess();

  void pointer(const session::PointerAction& action);
  void button(const session::ButtonAction& action);
  [[nodiscard]] std::expected<void, InputFailure> key(const session::KeyAction& action);
  [[nodiscard]] std::expected<void, InputFailure> text(const session::TextAction& action);
  [[nodiscard]] std::expected<void, InputFailure> shortcut(const session::AppShortcutAction& action);
  void wheelScroll(const session::ScrollAction& action);
  void trackpadScroll(const session::TrackpadScrollAction& action);
  [[nodiscard]] std::expected<void, InputFailure> media(const session::MediaAction& action);
  [[nodiscard]] std::expected<void, InputFailure> openApplication(const std::string& identifier,
                                                                  const Completion& completion);
  [[nodiscard]] std::expected<void, InputFailure> activateApplication(const std::string& identifier,
                                                                      const Completion& completion);
  void showDock();

  [[nodiscard]] platform::PixelPoint scrollAnchor() const;
  void postScroll(ScrollPhase phase, double deltaX, double deltaY, platform::PixelPoint at);
  void endScrollGesture(ScrollPhase phase);
  void armWheelEnd(double seconds);
  void wheelEndDue();
  void inputChanged();

  std::unique_ptr<platform::InputEvents> events_;
  platform::DisplayServer& displays_;
  platform::WindowList& windows_;
  session::Clock& timers_;
  platform::TextFocusReader& focusReader_;
  ApplicationCatalog catalog_;
  double doubleClickSeconds_;

  std::uint32_t displayNumber_;
  platform::PixelRect bounds_;
  std::set<std::string> keys_;
  std::set<int> buttons_;
  platform::PixelPoint point_;
  std::optional<platform::PixelPoint> scrollTarget_;
  std::optional<double> wheelDeadline_;
  std::unique_ptr<session::Clock::Timer> wheelEnd_;
  double clickTime_ = 0;
  platform::PixelPoint clickPoint_;
  int clickButton_ = -1;
  std::int64_t clickCount_ = 0;
  double lastApplicationRequest_ = -std::numeric_limits<double>::infinity();
  std::unique_ptr<TextFocusMonitor> textFocus_;
};

}  // namespace varnex::runtime

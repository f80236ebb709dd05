#include "runtime/input_injector.h"

#include "session/key_map.h"

#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace varnex::runtime {
namespace {

Q_LOGGING_CATEGORY(injectorLog, "app.orvanta.InputInjector")

using session::MacControlIssue;

// One handler per kind of input and no catch-all: a new kind of input does not compile until the
// injector says what it does with it.
template <class... Handlers>
struct InputVisitor : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
InputVisitor(Handlers...) -> InputVisitor<Handlers...>;

// An event the X server refused: the viewer's action did not happen on the desktop. Nothing waits for
// it (the viewer's next input carries on), so the log keeps it.
void logRefused(std::string_view what, const std::expected<void, platform::PlatformError>& posted) {
  if (posted) return;
  qCWarning(injectorLog, "%.*s was not posted: %s", static_cast<int>(what.size()), what.data(),
            std::string(platform::describe(posted.error())).c_str());
}
using session::MacMediaAction;
using session::ProtocolFailure;

platform::PixelPoint centre(const platform::PixelRect& rect) {
  return {rect.origin.x + rect.size.width / 2, rect.origin.y + rect.size.height / 2};
}

platform::PointerButton pointerButton(int number) {
  switch (number) {
    case 0:
      return platform::PointerButton::primary;
    case 2:
      return platform::PointerButton::secondary;
    default:
      return platform::PointerButton::auxiliary;
  }
}

platform::MediaKey mediaKey(MacMediaAction action) {
  switch (action) {
    case MacMediaAction::brightnessDown:
      return platform::MediaKey::brightnessDown;
    case MacMediaAction::brightnessUp:
      return platform::MediaKey::brightnessUp;
    case MacMediaAction::previous:
      return platform::MediaKey::previous;
    case MacMediaAction::playPause:
      return platform::MediaKey::playPause;
    case MacMediaAction::next:
      return platform::MediaKey::next;
    case MacMediaAction::mute:
      return platform::MediaKey::mute;
    case MacMediaAction::volumeDown:
      return platform::MediaKey::volumeDown;
    case MacMediaAction::volumeUp:
      return platform::MediaKey::volumeUp;
  }
  return platform::MediaKey::playPause;
}

bool isBrightness(MacMediaAction action) {
  return action == MacMediaAction::brightnessDown || action == MacMediaAction::brightnessUp;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Whole pixels, toward zero: what the desktop's pixel scroll takes.
double wholePixels(double delta) { return std::trunc(delta); }

}  // namespace

InputInjector::InputInjector(std::uint32_t displayNumber, Desktop desktop, ApplicationCatalog catalog,
                             double doubleClickSeconds)
    : events_(std::move(desktop.events)),
      displays_(desktop.displays),
      windows_(desktop.windows),
      timers_(desktop.timers),
      focusReader_(desktop.focusReader),
      catalog_(std::move(catalog)),
      doubleClickSeconds_(doubleClickSeconds),
      displayNumber_(displayNumber) {
  if (const auto display = displays_.displayNumbered(displayNumber)) bounds_ = display->bounds;
  point_ = centre(bounds_);
}

InputInjector::~InputInjector() = default;

std::optional<platform::DisplayInfo> InputInjector::currentDisplay() {
  return displays_.displayNumbered(displayNumber_);
}

bool InputInjector::ready() {
  if (!events_) return false;
  // Asked for every input event: from the display server's last reading while it reports no change,
  // instead of a fresh round of queries to the X server before each event.
  const auto display = displays_.watchedDisplayNumbered(displayNumber_);
  // A display whose size or place changed refuses input until the session moves to a display again:
  // the viewer's fractions would otherwise land elsewhere than the viewer sees.
  return display && display->online && display->bounds == bounds_;
}

std::int64_t InputInjector::frontmostProcess() {
  const auto active = windows_.activeWindow();
  if (!active || *active == 0) return 0;
  const auto list = windows_.windows();
  if (!list) return 0;
  const auto window = std::ranges::find(*list, *active, &platform::DesktopWindow::id);
  return window == list->end() ? 0 : window->processID;
}

std::expected<void, InputFailure> InputInjector::handle(const session::InputAction& action,
                                                        Completion completion) {
  if (std::holds_alternative<session::HeartbeatAction>(action)) return {};
  if (std::holds_alternative<session::ReleaseAllAction>(action)) {
    releaseAll();
    return {};
  }
  if (const auto* trackpad = std::get_if<session::TrackpadScrollAction>(&action);
      trackpad != nullptr && trackpad->phase == session::TrackpadScrollPhase::cancelled && !scrollTarget_) {
    return {};
  }
  if (!ready()) return std::unexpected(ProtocolFailure::unavailable);
  if (const auto* b = std::get_if<session::ButtonAction>(&action); b != nullptr && !b->down) inputChanged();
  if (const auto* k = std::get_if<session::KeyAction>(&action); k != nullptr && !k->down) inputChanged();

  using Result = std::expected<void, InputFailure>;
  return std::visit(
      InputVisitor{
          [&](const session::PointerAction& a) -> Result {
            pointer(a);
            return {};
          },
          [&](const session::ButtonAction& a) -> Result {
            button(a);
            return {};
          },
          [&](const session::KeyAction& a) -> Result { return key(a); },
          [&](const session::TextAction& a) -> Result { return text(a); },
          [&](const session::AppShortcutAction& a) -> Result { return shortcut(a); },
          [&](const session::ScrollAction& a) -> Result {
            wheelScroll(a);
            return {};
          },
          [&](const session::TrackpadScrollAction& a) -> Result {
            trackpadScroll(a);
            return {};
          },
          [&](const session::MediaAction& a) -> Result { return media(a); },
          [&](const session::OpenApplicationAction& a) -> Result {
            return openApplication(a.bundleIdentifier, completion);
          },
          [&](const session::ActivateApplicationAction& a) -> Result {
            return activateApplication(a.bundleIdentifier, completion);
          },
          [&](const session::ShowDockAction&) -> Result {
            showDock();
            return {};
          },
          // Both answered above, before the desktop is asked; listed so that every kind has its handler.
          [](const session::HeartbeatAction&) -> Result { return {}; },
          [&](const session::ReleaseAllAction&) -> Result {
            releaseAll();
            return {};
          },
      },
      action);
}

void InputInjector::pointer(const session::PointerAction& action) {
  const auto at = platform::pointOnRect(bounds_, action.x, action.y);
  if (wheelDeadline_ && at != point_) endScrollGesture(ScrollPhase::ended);
  point_ = at;
  // Held buttons make the move a drag by themselves: the server applies their state to the motion.
  logRefused("pointer move", events_->movePointer(point_));
}

void InputInjector::button(const session::ButtonAction& action) {
  point_ = platform::pointOnRect(bounds_, action.x, action.y);
  if (action.down) {
    buttons_.insert(action.button);
    const double now = timers_.uptime();
    const bool continues = action.button == clickButton_ && now - clickTime_ <= doubleClickSeconds_ &&
                           std::hypot(point_.x - clickPoint_.x, point_.y - clickPoint_.y) < kClickSlopPixels;
    clickCount_ = continues ? std::min<std::int64_t>(clickCount_ + 1, 3) : 1;
    clickButton_ = action.button;
    clickTime_ = now;
    clickPoint_ = point_;
  } else {
    buttons_.erase(action.button);
  }
  // The press lands where the viewer pressed: the pointer goes there first, in the same exchange with
  // the server, so the press does not wait for the move's round trip.
  const auto posted = events_->buttonAt(point_, pointerButton(action.button), action.down);
  logRefused("pointer move", posted.moved);
  logRefused("button", posted.button);
}

std::expected<void, InputFailure> InputInjector::key(const session::KeyAction& action) {
  if (!session::KeyMap::contains(action.code)) return std::unexpected(ProtocolFailure::unsupportedInput);
  if (action.down) {
    keys_.insert(action.code);
  } else {
    keys_.erase(action.code);
  }
  const auto posted = events_->key(action.code, action.down);
  if (!posted && posted.error() == platform::PlatformError::unsupportedKey)
    return std::unexpected(ProtocolFailure::unsupportedInput);
  logRefused("key", posted);
  return {};
}

std::expected<void, InputFailure> InputInjector::text(const session::TextAction& action) {
  // Typed as characters even while the viewer holds a modifier: text that turned into shortcuts (a held
  // Control making "c" a copy) would do what the viewer never asked for.
  const auto typed = events_->typeText(action.text);
  if (!typed && typed.error() == platform::PlatformError::invalidText)
    return std::unexpected(ProtocolFailure::unsupportedInput);
  logRefused("typed text", typed);
  return {};
}

std::expected<void, InputFailure> InputInjector::shortcut(const session::AppShortcutAction& action) {
  // The shortcut is meant for one application; X delivers keys to the focused window, so it is posted
  // only while that application is the one in front.
  const auto front = catalog_.frontmostApplication(windows_);
  if (!front || !equalIgnoringAsciiCase(front->id, action.application))
    return std::unexpected(MacControlIssue::activeAppChanged);
  if (!session::KeyMap::contains(action.key)) return std::unexpected(MacControlIssue::activeAppChanged);
  static constexpr std::array<std::string_view, 4> kModifiers{"MetaLeft", "ShiftLeft", "AltLeft",
                                                              "ControlLeft"};
  std::vector<std::string> modifiers;
  for (const auto& m : action.modifiers) {
    if (std::ranges::count(kModifiers, m) > 0 && std::ranges::count(modifiers, m) == 0)
      modifiers.push_back(m);
  }
  logRefused("shortcut", events_->shortcut(action.key, modifiers));
  inputChanged();
  return {};
}

platform::PixelPoint InputInjector::scrollAnchor() const {
  const std::int32_t shorter = std::min(bounds_.size.width, bounds_.size.height);
  const std::int32_t inset = std::clamp(shorter / 8, 1, 40);
  const auto clampAxis = [&](std::int32_t value, std::int32_t origin, std::int32_t length) {
    const std::int32_t low = origin + inset;
    const std::int32_t high = std::max(low, origin + length - 1 - inset);
    return std::clamp(value, low, high);
  };
  return {clampAxis(point_.x, bounds_.origin.x, bounds_.size.width),
          clampAxis(point_.y, bounds_.origin.y, bounds_.size.height)};
}

void InputInjector::postScroll(ScrollPhase phase, double deltaX, double deltaY, platform::PixelPoint at) {
  if (!events_) return;
  switch (phase) {
    case ScrollPhase::began:
      // The wheel events of a gesture go to the window at its location: the pointer goes there once.
      if (at != point_) logRefused("pointer move", events_->movePointer(at));
      if (deltaX != 0 || deltaY != 0)
        logRefused("scroll", events_->scroll(wholePixels(deltaX), wholePixels(deltaY)));
      return;
    case ScrollPhase::changed:
      logRefused("scroll", events_->scroll(wholePixels(deltaX), wholePixels(deltaY)));
      return;
    case ScrollPhase::ended:
    case ScrollPhase::cancelled:
      events_->endScroll();
      return;
  }
}

void InputInjector::endScrollGesture(ScrollPhase phase) {
  wheelEnd_.reset();
  wheelDeadline_.reset();
  if (!scrollTarget_) return;
  const auto target = *scrollTarget_;
  scrollTarget_.reset();
  postScroll(phase, 0, 0, target);
}

void InputInjector::wheelScroll(const session::ScrollAction& action) {
  if (action.deltaX == 0 && action.deltaY == 0) return;
  if (!wheelDeadline_) {
    endScrollGesture(ScrollPhase::cancelled);
    scrollTarget_ = scrollAnchor();
    postScroll(ScrollPhase::began, 0, 0, *scrollTarget_);
    armWheelEnd(kWheelGestureEndSeconds);
  }
  wheelDeadline_ = timers_.uptime() + kWheelGestureEndSeconds;
  if (scrollTarget_) postScroll(ScrollPhase::changed, action.deltaX, action.deltaY, *scrollTarget_);
}

void InputInjector::armWheelEnd(double seconds) {
  wheelEnd_ = timers_.after(session::ClockKind::continuous, seconds, [this] { wheelEndDue(); });
}

void InputInjector::wheelEndDue() {
  if (!wheelDeadline_) return;
  // More wheel input moved the deadline while the timer ran: wait for the rest.
  const double remaining = *wheelDeadline_ - timers_.uptime();
  if (remaining > 0) {
    armWheelEnd(remaining);
    return;
  }
  endScrollGesture(ScrollPhase::ended);
}

void InputInjector::trackpadScroll(const session::TrackpadScrollAction& action) {
  switch (action.phase) {
    case session::TrackpadScrollPhase::began:
      endScrollGesture(ScrollPhase::cancelled);
      scrollTarget_ = scrollAnchor();
      postScroll(ScrollPhase::began, action.deltaX, action.deltaY, *scrollTarget_);
      return;
    case session::TrackpadScrollPhase::changed:
      if (!wheelDeadline_ && scrollTarget_)
        postScroll(ScrollPhase::changed, action.deltaX, action.deltaY, *scrollTarget_);
      return;
    case session::TrackpadScrollPhase::ended:
      endScrollGesture(ScrollPhase::ended);
      return;
    case session::TrackpadScrollPhase::cancelled:
      endScrollGesture(ScrollPhase::cancelled);
      return;
  }
}

std::expected<void, InputFailure> InputInjector::media(const session::MediaAction& action) {
  // The desktop's brightness keys drive a laptop's own panel only; on another display they would dim
  // a screen the viewer is not looking at.
  if (isBrightness(action.action)) {
    const auto display = currentDisplay();
    if (!display || !display->builtIn) return std::unexpected(MacControlIssue::displayBrightnessUnavailable);
  }
  if (!events_->media(mediaKey(action.action))) return std::unexpected(MacControlIssue::actionUnavailable);
  return {};
}

std::expected<void, InputFailure> InputInjector::openApplication(const std::string& identifier,
                                                                 const Completion& completion) {
  const double now = timers_.uptime();
  if (now - lastApplicationRequest_ < kApplicationRequestSpacingSeconds)
    return std::unexpected(MacControlIssue::actionUnavailable);
  lastApplicationRequest_ = now;
  if (auto started = catalog_.launch(identifier, completion); !started)
    return std::unexpected(started.error());
  return {};
}

std::expected<void, InputFailure> InputInjector::activateApplication(const std::string& identifier,
                                                                     const Completion& completion) {
  const double now = timers_.uptime();
  // A repeated activation is harmless and the viewer sends them in bursts: too early is dropped quietly.
  if (now - lastApplicationRequest_ < kApplicationRequestSpacingSeconds) return {};
  lastApplicationRequest_ = now;
  if (auto activated = catalog_.activate(windows_, identifier, completion); !activated)
    return std::unexpected(activated.error());
  return {};
}

void InputInjector::showDock() {
  // Desktops put their dock or panel along the bottom edge. One that already leaves its strip of the
  // display free is showing; an auto-hiding one shows when the pointer touches the edge.
  const auto area = windows_.workArea();
  if (area && *area) {
    const std::int64_t bottom = std::int64_t{bounds_.origin.y} + bounds_.size.height;
    const std::int64_t freeBottom =
        std::min<std::int64_t>(bottom, std::int64_t{(*area)->origin.y} + (*area)->size.height);
    if (bottom - freeBottom >= kShownPanelPixels) return;
  }
  releaseAll();
  point_ = platform::pointOnRect(bounds_, 0.5, 1);
  logRefused("pointer move", events_->movePointer(point_));
}

void InputInjector::releaseAll() {
  endScrollGesture(ScrollPhase::cancelled);
  clickCount_ = 0;
  clickTime_ = 0;
  const auto keys = std::exchange(keys_, {});
  const auto buttons = std::exchange(buttons_, {});
  if (!events_) return;
  for (const auto& code : keys) {
    if (session::KeyMap::contains(code)) logRefused("key release", events_->key(code, false));
  }
  for (const int number : buttons)
    logRefused("button release", events_->button(pointerButton(number), false));
}

session::MacControlReply InputInjector::capabilities(const std::string& sessionID) {
  const auto display = currentDisplay();
  const bool builtIn = display && display->builtIn;
  std::vector<MacMediaAction> media;
  for (const auto action : session::kAllMacMediaActions) {
    if (!isBrightness(action) || builtIn) media.push_back(action);
  }
  return session::MacControlReply::makeCapabilities(sessionID, std::move(media), catalog_.applications(),
                                                    focusReader_.tracksFocus(), frontmostApplication(),
                                                    {true, true, true, true});
}

std::optional<session::MacApplication> InputInjector::frontmostApplication() {
  return catalog_.frontmostApplication(windows_);
}

void InputInjector::startTextFocus(FocusEmit report) {
  if (textFocus_) return;
  const auto bounds = bounds_;
  const auto number = displayNumber_;
  TextFocusMonitor::Desktop desktop{timers_, focusReader_,
                                    [this, bounds, number] {
                                      const auto display = displays_.displayNumbered(number);
                                      return events_ != nullptr && display && display->online &&
                                             display->bounds == bounds;
                                    },
                                    [this] { return frontmostProcess(); }};
  textFocus_ = std::make_unique<TextFocusMonitor>(bounds_, std::move(report), std::move(desktop));
  textFocus_->start();
}

void InputInjector::stopTextFocus() {
  if (textFocus_) textFocus_->stop();
  textFocus_.reset();
}

bool InputInjector::moveToDisplay(std::uint32_t displayNumber) {
  const auto display = displays_.displayNumbered(displayNumber);
  if (!display || !display->online) return false;
  releaseAll();
  stopTextFocus();
  displayNumber_ = displayNumber;
  bounds_ = display->bounds;
  point_ = centre(bounds_);
  clickPoint_ = point_;
  return !bounds_.size.isEmpty();
}

void InputInjector::inputChanged() {
  if (textFocus_) textFocus_->inputChanged();
}

}  // namespace varnex::runtime

#include "platform/input_events.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_key_table.h"
#include "session/text.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace {

// One wheel step per this many pixels of web wheel delta: about what browsers on Linux scroll per step.
constexpr double kPixelsPerWheelStep = 50.0;
// A burst of wheel input never posts more steps than this at once.
constexpr int kMaxWheelStepsPerCall = 40;

constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

unsigned xButton(PointerButton button) {
  switch (button) {
    case PointerButton::primary:
      return 1;
    case PointerButton::auxiliary:
      return 2;
    case PointerButton::secondary:
      return 3;
  }
  return 1;
}

std::vector<char32_t> decodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1Fu
                     : length == 3 ? lead & 0x0Fu
                                   : lead & 0x07u;
    for (std::size_t k = 1; k < length; ++k)
      value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out.push_back(value);
    i += length;
  }
  return out;
}

// The server's keyboard mapping as this client last read it: which keysyms each keycode types at its
// first two levels (unshifted, shifted), and which keycodes are modifiers.
class KeyboardMapping {
 public:
  void load(Display* display) {
    XDisplayKeycodes(display, &minKeycode_, &maxKeycode_);
    int per = 0;
    KeySym* table =
        XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode_), maxKeycode_ - minKeycode_ + 1, &per);
    perKeycode_ = per;
    symbols_.assign(table, table + static_cast<std::ptrdiff_t>(per) * (maxKeycode_ - minKeycode_ + 1));
    XFree(table);
    modifiers_.clear();
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
      for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        if (map->modifiermap[i] != 0) modifiers_.insert(map->modifiermap[i]);
      }
      XFreeModifiermap(map);
    }
  }

  struct Place {
    KeyCode keycode = 0;
    bool shifted = false;
  };

  // Where the keysym is typed, unshifted places first; none when no key types it at those levels.
  [[nodiscard]] std::optional<Place> find(KeySymbol symbol) const {
    for (int level = 0; level < std::min(2, perKeycode_); ++level) {
      for (int code = minKeycode_; code <= maxKeycode_; ++code) {
        if (at(code, level) == symbol) return Place{static_cast<KeyCode>(code), level == 1};
      }
    }
    return std::nullopt;
  }

  // Keycodes that type nothing and are no modifier: free to carry a keysym for a while.
  [[nodiscard]] std::vector<KeyCode> unusedKeycodes() const {
    std::vector<KeyCode> unused;
    for (int code = minKeycode_; code <= maxKeycode_; ++code) {
      bool empty = !modifiers_.contains(static_cast<KeyCode>(code));
      for (int level = 0; empty && level < perKeycode_; ++level) empty = at(code, level) == NoSymbol;
      if (empty) unused.push_back(static_cast<KeyCode>(code));
    }
    return unused;
  }

  [[nodiscard]] bool isModifier(KeyCode keycode) const { return modifiers_.contains(keycode); }
  [[nodiscard]] int perKeycode() const { return perKeycode_; }

 private:
  [[nodiscard]] KeySym at(int code, int level) const {
    return symbols_[static_cast<std::size_t>((code - minKeycode_) * perKeycode_ + level)];
  }

  int minKeycode_ = 8;
  int maxKeycode_ = 8;
  int perKeycode_ = 1;
  std::vector<KeySym> symbols_;
  std::set<KeyCode> modifiers_;
};

class XTestInputEvents final : public InputEvents {
 public:
  explicit XTestInputEvents(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {
    mapping_.load(display());
    spare_ = mapping_.unusedKeycodes();
  }

  ~XTestInputEvents() override {
    releaseAll();
    // Give the borrowed keycodes back their emptiness.
    const std::vector<KeySym> nothing(static_cast<std::size_t>(mapping_.perKeycode()), NoSymbol);
    for (const auto& [symbol, keycode] : borrowed_) {
      XChangeKeyboardMapping(display(), keycode, mapping_.perKeycode(), const_cast<KeySym*>(nothing.data()),
                             1);
    }
    (void)connection_->syncAndTakeError();
  }

  // Queues the button's event and keeps the held set as the server will have it.
  void fakeButton(PointerButton which, bool pressed) {
    const unsigned number = xButton(which);
    XTestFakeButtonEvent(display(), number, pressed ? True : False, CurrentTime);
    if (pressed) {
      heldButtons_.insert(number);
    } else {
      heldButtons_.erase(number);
    }
  }

  std::expected<void, PlatformError> movePointer(PixelPoint point) override {
    XTestFakeMotionEvent(display(), -1, point.x, point.y, CurrentTime);
    return finish();
  }

  std::expected<void, PlatformError> button(PointerButton which, bool pressed) override {
    fakeButton(which, pressed);
    return finish();
  }

  // The move and the button go out together with one round trip after both: the press reaches the
  // server without waiting for the move's reply. The error serials tell which of the two was refused.
  ButtonAtResult buttonAt(PixelPoint point, PointerButton which, bool pressed) override {
    XTestFakeMotionEvent(display(), -1, point.x, point.y, CurrentTime);
    const unsigned long buttonSerial = NextRequest(display());
    fakeButton(which, pressed);
    const auto errors = connection_->syncAndTakeErrors();
    ButtonAtResult result;
    if (errors.firstCode != 0 && errors.firstSerial < buttonSerial)
      result.moved = std::unexpected(PlatformError::eventRefused);
    if (errors.firstCode != 0 && errors.lastSerial >= buttonSerial)
      result.button = std::unexpected(PlatformError::eventRefused);
    return result;
  }

  std::expected<void, PlatformError> key(std::string_view code, bool pressed) override {
    const auto symbol = keySymbolForWebCode(code);
    if (!symbol) return std::unexpected(PlatformError::unsupportedKey);
    const std::string name(code);
    std::optional<KeyCode> keycode;
    if (!pressed) {
      // Release the keycode that was pressed, even if the mapping moved meanwhile.
      if (const auto held = heldKeys_.find(name); held != heldKeys_.end()) keycode = held->second;
    }
    if (!keycode) {
      const auto place = placeOf(*symbol);
      if (!place) return std::unexpected(PlatformError::eventRefused);
      keycode = place->keycode;
    }
    XTestFakeKeyEvent(display(), *keycode, pressed ? True : False, CurrentTime);
    if (pressed) {
      heldKeys_[name] = *keycode;
    } else {
      heldKeys_.erase(name);
    }
    return finish();
  }

  std::expected<void, PlatformError> typeText(std::string_view utf8) override {
    if (!session::isValidUtf8(utf8)) return std::unexpected(PlatformError::invalidText);
    std::vector<KeySymbol> symbols;
    char32_t previous = 0;
    for (const char32_t c : decodeUtf8(utf8)) {
      const bool secondHalfOfBreak = previous == U'\r' && c == U'\n';  // CR LF is one line break
      previous = c;
      if (secondHalfOfBreak) continue;
      const auto symbol = keySymbolForCharacter(c);
      if (!symbol) return std::unexpected(PlatformError::invalidText);
      symbols.push_back(*symbol);
    }
    const auto suspended = suspendModifiers();
    std::expected<void, PlatformError> result;
    for (const KeySymbol symbol : symbols) {
      const auto place = placeOf(symbol);
      if (!place) {
        result = std::unexpected(PlatformError::eventRefused);
        break;
      }
      tap(*place);
    }
    resumeModifiers(suspended);
    if (!result) return result;
    return finish();
  }

  std::expected<void, PlatformError> shortcut(std::string_view code,
                                              std::span<const std::string> modifiers) override {
    const auto symbol = keySymbolForWebCode(code);
    if (!symbol) return std::unexpected(PlatformError::unsupportedKey);
    std::vector<KeyCode> modifierKeys;
    for (const auto& modifier : modifiers) {
      const auto modifierSymbol = keySymbolForWebCode(modifier);
      if (!modifierSymbol) return std::unexpected(PlatformError::unsupportedKey);
      const auto place = placeOf(*modifierSymbol);
      if (!place) return std::unexpected(PlatformError::eventRefused);
      if (std::ranges::find(modifierKeys, place->keycode) == modifierKeys.end())
        modifierKeys.push_back(place->keycode);
    }
    const auto place = placeOf(*symbol);
    if (!place) return std::unexpected(PlatformError::eventRefused);
    const auto suspended = suspendModifiers();
    for (const KeyCode k : modifierKeys) XTestFakeKeyEvent(display(), k, True, CurrentTime);
    XTestFakeKeyEvent(display(), place->keycode, True, CurrentTime);
    XTestFakeKeyEvent(display(), place->keycode, False, CurrentTime);
    for (auto k = modifierKeys.rbegin(); k != modifierKeys.rend(); ++k)
      XTestFakeKeyEvent(display(), *k, False, CurrentTime);
    resumeModifiers(suspended);
    return finish();
  }

  std::expected<void, PlatformError> scroll(double deltaX, double deltaY) override {
    if (!std::isfinite(deltaX) || !std::isfinite(deltaY)) return {};
    const auto steps = [](double& pending, double delta) {
      pending += delta;
      const double whole = std::trunc(pending / kPixelsPerWheelStep);
      pending -= whole * kPixelsPerWheelStep;
      return static_cast<int>(
          std::clamp(whole, double{-kMaxWheelStepsPerCall}, double{kMaxWheelStepsPerCall}));
    };
    const int vertical = steps(pendingY_, deltaY);
    const int horizontal = steps(pendingX_, deltaX);
    for (int i = 0; i < std::abs(vertical); ++i) click(vertical > 0 ? kWheelDown : kWheelUp);
    for (int i = 0; i < std::abs(horizontal); ++i) click(horizontal > 0 ? kWheelRight : kWheelLeft);
    return finish();
  }

  void endScroll() override {
    pendingX_ = 0;
    pendingY_ = 0;
  }

  std::expected<void, PlatformError> media(MediaKey which) override {
    const auto place = placeOf(keySymbolForMedia(which));
    if (!place) return std::unexpected(PlatformError::eventRefused);
    tap(*place);
    return finish();
  }

  void releaseAll() override {
    endScroll();
    for (const auto& [code, keycode] : heldKeys_) XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
    for (const unsigned number : heldButtons_) XTestFakeButtonEvent(display(), number, False, CurrentTime);
    heldKeys_.clear();
    heldButtons_.clear();
    (void)connection_->syncAndTakeError();
  }

 private:
  [[nodiscard]] Display* display() const { return connection_->get(); }

  std::expected<void, PlatformError> finish() {
    if (connection_->syncAndTakeError() != 0) return std::unexpected(PlatformError::eventRefused);
    return {};
  }

  // Reads the mapping again when someone changed it (a layout switch, our own borrowing).
  void followMappingChanges() {
    bool changed = false;
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        changed = true;
      }
    }
    if (changed) mapping_.load(display());
  }

  // Where a keysym is typed; a keysym the layout lacks borrows an unused keycode.
  std::optional<KeyboardMapping::Place> placeOf(KeySymbol symbol) {
    followMappingChanges();
    if (const auto found = borrowed_.find(symbol); found != borrowed_.end()) {
      recent_.remove(symbol);
      recent_.push_back(symbol);
      return KeyboardMapping::Place{found->second, false};
    }
    if (auto place = mapping_.find(symbol)) return place;
    return borrow(symbol);
  }

  // Binds the keysym to an unused keycode at every level (so Shift cannot change it). The binding stays
  // until the keycode is needed for another keysym or this object goes: a client reads the mapping when
  // it handles the key event, which may be after the event was posted.
  std::optional<KeyboardMapping::Place> borrow(KeySymbol symbol) {
    std::optional<KeyCode> keycode;
    for (const KeyCode candidate : spare_) {
      if (std::ranges::none_of(borrowed_, [&](const auto& b) { return b.second == candidate; })) {
        keycode = candidate;
        break;
      }
    }
    if (!keycode) {
      // Take the binding used longest ago that no held key still uses.
      for (auto old = recent_.begin(); old != recent_.end(); ++old) {
        const KeyCode candidate = borrowed_.at(*old);
        if (std::ranges::none_of(heldKeys_, [&](const auto& h) { return h.second == candidate; })) {
          keycode = candidate;
          borrowed_.erase(*old);
          recent_.erase(old);
          break;
        }
      }
    }
    if (!keycode) return std::nullopt;
    std::vector<KeySym> symbols(static_cast<std::size_t>(mapping_.perKeycode()), NoSymbol);
    std::fill_n(symbols.begin(), std::min<std::size_t>(2, symbols.size()), symbol);
    XChangeKeyboardMapping(display(), *keycode, mapping_.perKeycode(), symbols.data(), 1);
    if (connection_->syncAndTakeError() != 0) return std::nullopt;
    borrowed_[symbol] = *keycode;
    recent_.push_back(symbol);
    return KeyboardMapping::Place{*keycode, false};
  }

  void tap(const KeyboardMapping::Place& place) {
    const std::optional<KeyCode> shift = place.shifted ? shiftKeycode() : std::nullopt;
    if (shift) XTestFakeKeyEvent(display(), *shift, True, CurrentTime);
    XTestFakeKeyEvent(display(), place.keycode, True, CurrentTime);
    XTestFakeKeyEvent(display(), place.keycode, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display(), *shift, False, CurrentTime);
  }

  std::optional<KeyCode> shiftKeycode() {
    const auto place = mapping_.find(XK_Shift_L);
    if (place) return place->keycode;
    return std::nullopt;
  }

  struct Suspended {
    std::vector<KeyCode> modifiers;  // released, to press again
    bool capsLock = false;           // unlocked, to lock again
  };

  // Lets go of the modifiers this object holds and unlocks Caps Lock, so keys type what they name.
  Suspended suspendModifiers() {
    Suspended suspended;
    for (const auto& [code, keycode] : heldKeys_) {
      if (mapping_.isModifier(keycode)) {
        XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
        suspended.modifiers.push_back(keycode);
      }
    }
    XkbStateRec state{};
    if (XkbGetState(display(), XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0) {
      XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, 0);
      suspended.capsLock = true;
    }
    return suspended;
  }

  void resumeModifiers(const Suspended& suspended) {
    if (suspended.capsLock) XkbLockModifiers(display(), XkbUseCoreKbd, LockMask, LockMask);
    for (const KeyCode keycode : suspended.modifiers)
      XTestFakeKeyEvent(display(), keycode, True, CurrentTime);
  }

  void click(unsigned number) {
    XTestFakeButtonEvent(display(), number, True, CurrentTime);
    XTestFakeButtonEvent(display(), number, False, CurrentTime);
  }

  std::unique_ptr<X11Connection> connection_;
  KeyboardMapping mapping_;
  std::vector<KeyCode> spare_;               // keycodes we may borrow
  std::map<KeySymbol, KeyCode> borrowed_;    // keysyms bound to borrowed keycodes
  std::list<KeySymbol> recent_;              // borrowed keysyms, least recently used first
  std::map<std::string, KeyCode> heldKeys_;  // web key code → keycode pressed
  std::set<unsigned> heldButtons_;           // X button numbers pressed
  double pendingX_ = 0;
  double pendingY_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<InputEvents>, PlatformError> createXTestInputEvents(std::string_view name) {
  auto connection = X11Connection::open(name);
  if (!connection) return std::unexpected(connection.error());
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension((*connection)->get(), &eventBase, &errorBase, &major, &minor)) {
    return std::unexpected(PlatformError::extensionMissing);
  }
  return std::make_unique<XTestInputEvents>(std::move(*connection));
}

}  // namespace varnex::platform::linux_x11

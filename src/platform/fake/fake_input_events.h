/*
 * Records requested input as a list of tagged events in call order and tracks which keys and
 * pointer buttons are held, so that releaseAll can append matching releases. Posting calls go
 * through post, which refuses while failure is set and otherwise appends. Key and shortcut first
 * check each code against the X11 key table and fail with unsupportedKey, recording nothing. The
 * held sets change only after a successful post.
 */
#pragma once

#include "platform/input_events.h"

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace varnex::platform {

// Records every event it is asked to post, as the desktop would receive it, and keeps what is held.
// Key codes outside the key table fail as on the real desktop.
struct FakeInputEvents final : InputEvents {
  struct Moved {
    PixelPoint point;
    friend bool operator==(const Moved&, const Moved&) = default;
  };
  struct Button {
    PointerButton button;
    bool pressed;
    friend bool operator==(const Button&, const Button&) = default;
  };
  struct Key {
    std::string code;
    bool pressed;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Typed {
    std::string text;
    friend bool operator==(const Typed&, const Typed&) = default;
  };
  struct Shortcut {
    std::string code;
    std::vector<std::string> modifiers;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
  };
  struct Scrolled {
    double deltaX;
    double deltaY;
    friend bool operator==(const Scrolled&, const Scrolled&) = default;
  };
  struct ScrollEnded {
    friend bool operator==(const ScrollEnded&, const ScrollEnded&) = default;
  };
  struct Media {
    MediaKey key;
    friend bool operator==(const Media&, const Media&) = default;
  };
  using Event = std::variant<Moved, Button, Key, Typed, Shortcut, Scrolled, ScrollEnded, Media>;

  // Accepted events in call order. endScroll and releaseAll append here directly, so their entries
  // appear even while failure is set.
  std::vector<Event> events;
  std::set<std::string> heldKeys;
  std::set<PointerButton> heldButtons;
  std::optional<PlatformError> failure;  // every call fails with this, posting nothing

  std::expected<void, PlatformError> movePointer(PixelPoint point) override { return post(Moved{point}); }
  std::expected<void, PlatformError> button(PointerButton which, bool pressed) override {
    auto result = post(Button{which, pressed});
    // The held set changes only when the post succeeded. Pressing a held button again or releasing
    // one that is not held leaves the set unchanged.
    if (result) pressed ? (void)heldButtons.insert(which) : (void)heldButtons.erase(which);
    return result;
  }
  std::expected<void, PlatformError> key(std::string_view code, bool pressed) override {
    // The code is checked before failure is consulted, so an unknown code reports unsupportedKey
    // even when failure is set.
    if (!isKnownKey(code)) return std::unexpected(PlatformError::unsupportedKey);
    auto result = post(Key{std::string(code), pressed});
    // The set's comparator is not transparent, so erase needs a std::string built from the view.
    if (result) pressed ? (void)heldKeys.emplace(code) : (void)heldKeys.erase(std::string(code));
    return result;
  }
  std::expected<void, PlatformError> typeText(std::string_view utf8) override {
    return post(Typed{std::string(utf8)});
  }
  std::expected<void, PlatformError> shortcut(std::string_view code,
                                              std::span<const std::string> modifiers) override {
    if (!isKnownKey(code)) return std::unexpected(PlatformError::unsupportedKey);
    // The main code and every modifier must be known. The first unknown one ends the call with
    // nothing posted, and a shortcut never touches the held sets.
    for (const auto& m : modifiers) {
      if (!isKnownKey(m)) return std::unexpected(PlatformError::unsupportedKey);
    }
    return post(Shortcut{std::string(code), {modifiers.begin(), modifiers.end()}});
  }
  std::expected<void, PlatformError> scroll(double deltaX, double deltaY) override {
    return post(Scrolled{deltaX, deltaY});
  }
  void endScroll() override { events.emplace_back(ScrollEnded{}); }
  std::expected<void, PlatformError> media(MediaKey key) override { return post(Media{key}); }
  // Appends a scroll end, then a release for each held key in the set's sorted order, then one for
  // each held button, and empties both sets. None of these steps consults failure.
  void releaseAll() override {
    endScroll();
    for (const auto& code : heldKeys) events.emplace_back(Key{code, false});
    for (const auto b : heldButtons) events.emplace_back(Button{b, false});
    heldKeys.clear();
    heldButtons.clear();
  }

 private:
  static bool isKnownKey(std::string_view code);
  std::expected<void, PlatformError> post(Event event) {
    if (failure) return std::unexpected(*failure);
    events.push_back(std::move(event));
    return {};
  }
};

}  // namespace varnex::platform

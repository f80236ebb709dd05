#pragma once

#include "session/input_message.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::viewer {

// The on-screen keyboard's modifier state: modifiers held while another key is pressed, or tapped
// alone to latch them for the next key, a caps-lock toggle and an Fn layer. Each key press becomes the
// exact sequence of key actions the host must see.
class TouchKeyboardState {
 public:
  // "Fn" belongs to the keyboard alone and never reaches the host; "ControlRight" is no modifier here.
  [[nodiscard]] static const std::set<std::string>& modifiers();

  // Held and latched together: what the next key press applies.
  [[nodiscard]] std::set<std::string> selected() const;
  // Caps lock, or else a shift, but not both.
  [[nodiscard]] bool uppercase() const;

  [[nodiscard]] std::vector<session::KeyAction> beginModifier(std::string_view name);
  // A modifier released without a key in between toggles its latch; the host always sees it released.
  [[nodiscard]] std::vector<session::KeyAction> endModifier(std::string_view name);
  // A press and release of a non-modifier key, wrapped in the modifier changes it needs.
  [[nodiscard]] std::vector<session::KeyAction> stroke(std::string_view name);
  bool toggleCapsLock();
  // The latched modifiers that are not held, without "Fn", in ascending order, for a pointer action;
  // consumes the latches as a key press does.
  [[nodiscard]] std::vector<std::string> pointerModifiers();
  void reset(bool preserveCaps);

  [[nodiscard]] const std::set<std::string>& held() const { return held_; }
  [[nodiscard]] const std::set<std::string>& latched() const { return latched_; }
  [[nodiscard]] const std::set<std::string>& used() const { return used_; }
  [[nodiscard]] bool capsLock() const { return capsLock_; }

  friend bool operator==(const TouchKeyboardState&, const TouchKeyboardState&) = default;

 private:
  std::set<std::string> held_;     // on-screen modifier keys down now
  std::set<std::string> latched_;  // tapped alone, waiting for the next key
  bool capsLock_ = false;
  std::set<std::string> used_;  // held modifiers that already applied to a key during this hold
};

// The on-screen space bar, which may turn into a trackpad while its press is still pending.
class SpaceTrackpadState {
 public:
  enum class Phase { idle, pending, keyboardOnly, tracking };
  enum class End { space, trackpad, cancelled };

  static constexpr double kHoldDuration = 0.32;  // seconds of holding that the touch layer waits for

  void begin(bool allowsTrackpad) { phase_ = allowsTrackpad ? Phase::pending : Phase::keyboardOnly; }
  void restrictToKeyboard() {
    if (phase_ == Phase::pending) phase_ = Phase::keyboardOnly;
  }
  bool activate() {
    if (phase_ != Phase::pending) return false;
    phase_ = Phase::tracking;
    return true;
  }
  [[nodiscard]] bool tracking() const { return phase_ == Phase::tracking; }
  [[nodiscard]] Phase phase() const { return phase_; }
  // What the press was; back to idle in every case.
  End end(bool cancelled);

 private:
  Phase phase_ = Phase::idle;
};

}  // namespace varnex::viewer

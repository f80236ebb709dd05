/*
 * Gates every input from the viewer. accept checks a message in a fixed order: lease, version,
 * session, geometry revision, sequence, cross-field rules, then the kind's own rules in actionFor.
 * It commits the sequence, lease renewal and held buttons only after all of these pass.
 * acceptPointer takes lossy pointer samples with their own counter and applies them only when tied
 * to the last accepted non-heartbeat message. revoke and expireIfDue end the lease for good.
 */
#include "session/input_authority.h"

#include "session/key_map.h"
#include "session/protocol_rules.h"
#include "session/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace varnex::session {
namespace {

// A shortcut's key may be none of these: pressing a modifier alone is not a shortcut.
constexpr std::array<std::string_view, 8> kModifierKeyNames{"MetaLeft", "MetaRight", "ControlLeft", "AltLeft",
                                                            "AltRight", "ShiftLeft", "ShiftRight",  "Fn"};
// The modifiers a shortcut may hold: the left-hand ones only.
constexpr std::array<std::string_view, 4> kShortcutModifierNames{"MetaLeft", "ShiftLeft", "AltLeft",
                                                                 "ControlLeft"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isUnitPoint(const std::optional<double>& x, const std::optional<double>& y) {
  return x && y && isUnitCoordinate(*x) && isUnitCoordinate(*y);
}

// Example: -1000 and 1000 pass, 1000.5 fails, and NaN or an infinity fails the isfinite test.
bool isScrollDelta(const std::optional<double>& delta) {
  return delta && std::isfinite(*delta) && std::fabs(*delta) <= InputAuthority::kMaxScrollDelta;
}

// Sequences at or above kSequenceBound are refused by both accept and acceptPointer.
bool isBelowSequenceBound(std::uint64_t sequence) {
  return sequence < static_cast<std::uint64_t>(kSequenceBound);
}

std::unexpected<ProtocolFailure> refuse(ProtocolFailure failure) { return std::unexpected(failure); }

}  // namespace

// The lease runs from construction, and with the counters at 0 the first accepted message needs
// sequence 1 or more.
InputAuthority::InputAuthority(std::string sessionID, std::int64_t geometryRevision, bool allowsControl,
                               double now)
    : sessionID_(std::move(sessionID)),
      geometryRevision_(geometryRevision),
      allowsControl_(allowsControl),
      deadline_(now + kLeaseSeconds) {}

bool InputAuthority::leaseRunning(double now) const {
  // The lease ends exactly at the deadline: with deadline 15, now 14.9 runs and 15 does not; a
  // non-finite now never runs.
  return std::isfinite(now) && !revoked_ && now < deadline_;
}

// Control permission counts here but not in leaseRunning, which alone lets heartbeats and
// releaseAll through accept.
bool InputAuthority::isLive(double now) const { return allowsControl_ && leaseRunning(now); }

bool InputAuthority::expireIfDue(double now) {
  // A NaN `now` compares false and so changes nothing.
  if (revoked_ || !(now >= deadline_)) return false;
  // Later calls find revoked_ set and return false, so the ending is reported once.
  revoked_ = true;
  return true;
}

std::expected<InputAction, ProtocolFailure> InputAuthority::accept(const InputMessage& message, double now) {
  // The order fixes which failure is reported: an expired lease hides every other fault in the
  // message.
  if (!leaseRunning(now)) return refuse(ProtocolFailure::expired);
  // A wrong version is reported as wrongSession, the same failure as a wrong session or geometry
  // revision.
  if (message.version != 1) return refuse(ProtocolFailure::wrongSession);
  // The expected identifier is the host's own lowercase UUID; for such text, exact bytes are the
  // platform's string equality.
  if (message.sessionID != sessionID_) return refuse(ProtocolFailure::wrongSession);
  if (message.geometryRevision != geometryRevision_) return refuse(ProtocolFailure::wrongSession);
  // Example: after 7 is accepted, 7 and 5 are refused as stale and 9 is accepted; gaps are
  // allowed.
  if (!isBelowSequenceBound(message.sequence) || message.sequence <= lastSequence_)
    return refuse(ProtocolFailure::staleSequence);

  // These rules tie fields to kinds before the kind's own checks: modifiers only on appShortcut, a
  // phase only on scroll, an interval only with a phase.
  if (message.shortcutModifiers && message.kind != "appShortcut")
    return refuse(ProtocolFailure::unsupportedInput);
  if (message.scrollIntervalMilliseconds && !message.scrollPhase)
    return refuse(ProtocolFailure::unsupportedInput);
  if (message.scrollPhase && message.kind != "scroll") return refuse(ProtocolFailure::unsupportedInput);
  // An interval is valid only on a changed step and only from 1 to 50 ms; 0.5 or 60 is refused.
  if (const auto& interval = message.scrollIntervalMilliseconds) {
    if (message.scrollPhase != TrackpadScrollPhase::changed || !std::isfinite(*interval) ||
        *interval < kMinScrollIntervalMilliseconds || *interval > kMaxScrollIntervalMilliseconds)
      return refuse(ProtocolFailure::unsupportedInput);
  }

  // Changes go to a copy so that a refusal leaves heldButtons_ untouched.
  auto held = heldButtons_;
  std::expected<InputAction, ProtocolFailure> action;
  // Heartbeat and releaseAll pass even without control permission, so such a session still keeps
  // its lease alive.
  if (message.kind == "heartbeat") {
    action = HeartbeatAction{};
  } else if (message.kind == "releaseAll") {
    // Clearing all held buttons also lets pointer samples through acceptPointer again.
    held.clear();
    action = ReleaseAllAction{};
  } else if (!allowsControl_) {
    return refuse(ProtocolFailure::unavailable);
  } else {
    action = actionFor(message, held);
    if (!action) return action;
  }

  // Everything is checked: commit. A heartbeat keeps the lease but is not an interaction that pointer
  // samples must follow.
  if (message.kind != "heartbeat") lastReliableInteraction_ = message.sequence;
  lastSequence_ = message.sequence;
  // Renewal counts from this message's time: accepted at now 12, the deadline becomes 17.
  deadline_ = now + kLeaseSeconds;
  heldButtons_ = std::move(held);
  return action;
}

std::expected<InputAction, ProtocolFailure> InputAuthority::actionFor(const InputMessage& m,
                                                                      std::set<int>& held) const {
  const auto unsupported = refuse(ProtocolFailure::unsupportedInput);
  const std::string& kind = m.kind;

  if (kind == "pointer") {
    if (!isUnitPoint(m.x, m.y)) return unsupported;
    return PointerAction{*m.x, *m.y};
  }
  if (kind == "button") {
    // The button must be 0, 1 or 2 and carry both a position and a down flag.
    if (!isUnitPoint(m.x, m.y) || !m.button || *m.button < 0 || *m.button > 2 || !m.down) return unsupported;
    const int button = static_cast<int>(*m.button);
    // Pressing a button already held or releasing one not held is accepted; the set keeps one
    // entry per button.
    if (*m.down) {
      held.insert(button);
    } else {
      held.erase(button);
    }
    return ButtonAction{button, *m.down, *m.x, *m.y};
  }
  if (kind == "key") {
    if (!m.code || !KeyMap::contains(*m.code) || !m.down) return unsupported;
    return KeyAction{*m.code, *m.down};
  }
  if (kind == "appShortcut") {
    if (!m.text || !MacApplication::isValidBundleIdentifier(*m.text)) return unsupported;
    // The key must be a KeyMap key and not a modifier alone, such as "ShiftLeft".
    if (!m.code || !KeyMap::contains(*m.code) || isOneOf(*m.code, kModifierKeyNames)) return unsupported;
    // The list must be present but may be empty; four entries are refused.
    if (!m.shortcutModifiers || m.shortcutModifiers->size() > kMaxShortcutModifiers) return unsupported;
    const auto& modifiers = *m.shortcutModifiers;
    // Each entry must be a left-hand modifier and appear once: ["MetaLeft", "MetaLeft"] and
    // ["MetaRight"] are both refused.
    for (std::size_t i = 0; i < modifiers.size(); ++i) {
      if (!isOneOf(modifiers[i], kShortcutModifierNames)) return unsupported;
      if (std::find(modifiers.begin() + static_cast<std::ptrdiff_t>(i) + 1, modifiers.end(), modifiers[i]) !=
          modifiers.end())
        return unsupported;
    }
    return AppShortcutAction{*m.text, *m.code, modifiers};
  }
  if (kind == "media") {
    // A missing code, or one macMediaAction does not map, is refused.
    const auto media = m.code ? macMediaAction(*m.code) : std::nullopt;
    if (!media) return unsupported;
    return MediaAction{*media};
  }
  if (kind == "openApplication") {
    if (!m.code || !MacApplication::isValidBundleIdentifier(*m.code)) return unsupported;
    return OpenApplicationAction{*m.code};
  }
  if (kind == "activateApplication") {
    if (!m.code || !MacApplication::isValidBundleIdentifier(*m.code)) return unsupported;
    return ActivateApplicationAction{*m.code};
  }
  if (kind == "showDock") {
    // showDock takes no payload; a code or text is refused.
    if (m.code || m.text) return unsupported;
    return ShowDockAction{};
  }
  if (kind == "scroll") {
    if (!isScrollDelta(m.deltaX) || !isScrollDelta(m.deltaY)) return unsupported;
    // Without a phase the deltas become a plain scroll.
    if (!m.scrollPhase) return ScrollAction{*m.deltaX, *m.deltaY};
    switch (*m.scrollPhase) {
      case TrackpadScrollPhase::began:
      case TrackpadScrollPhase::changed:
        break;
      case TrackpadScrollPhase::ended:
      case TrackpadScrollPhase::cancelled:
        // An ending carries no movement of its own.
        if (*m.deltaX != 0 || *m.deltaY != 0) return unsupported;
        break;
    }
    return TrackpadScrollAction{*m.scrollPhase, *m.deltaX, *m.deltaY};
  }
  if (kind == "text") {
    // Empty text, control characters, or text utf16Length cannot measure is refused; the limit is
    // 256 UTF-16 units, and a character outside the basic plane uses two.
    if (!m.text || m.text->empty() || containsControlCharacters(*m.text)) return unsupported;
    const auto units = utf16Length(*m.text);
    if (!units || *units > kMaxTypedTextUnits) return unsupported;
    return TextAction{*m.text};
  }
  // Any other kind, including a misspelled one, is refused.
  return unsupported;
}

std::optional<InputAction> InputAuthority::acceptPointer(const PointerSample& sample, double now) {
  // Samples need control, a running lease and no held button; they never move the deadline.
  if (!allowsControl_ || !leaseRunning(now) || !heldButtons_.empty()) return std::nullopt;
  if (sample.sessionID != sessionID_ || sample.geometryRevision != geometryRevision_) return std::nullopt;
  // Exact match: a sample whose reliableSequence predates the latest accepted click, key or other
  // interaction is dropped, so a late sample cannot move the pointer after it.
  if (sample.reliableSequence != lastReliableInteraction_) return std::nullopt;
  // Samples have their own counter, separate from lastSequence_; a reordered older sample is
  // dropped.
  if (!isBelowSequenceBound(sample.sequence) || sample.sequence <= lastPointerSequence_) return std::nullopt;
  if (!isUnitCoordinate(sample.x) || !isUnitCoordinate(sample.y)) return std::nullopt;
  lastPointerSequence_ = sample.sequence;
  return PointerAction{sample.x, sample.y};
}

}  // namespace varnex::session

#pragma once

#include "session/json.h"
#include "session/mac_control.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The viewer's input records: the reliable, ordered input message of the control channel and the light
// pointer sample of the performance channel, and the actions the input authority turns them into.
namespace varnex::session {

// The phase of a trackpad scroll gesture; the raw value is the case name.
enum class TrackpadScrollPhase { began, changed, ended, cancelled };

[[nodiscard]] std::string_view rawValue(TrackpadScrollPhase phase);
[[nodiscard]] std::optional<TrackpadScrollPhase> trackpadScrollPhase(std::string_view raw);

// One control-channel input message. Which fields a kind uses, and the limits, are the input
// authority's rules; decoding only checks keys and types.
struct InputMessage {
  std::int64_t version = 1;
  std::string sessionID;
  std::int64_t geometryRevision = 0;  // the display geometry the coordinates refer to
  std::uint64_t sequence = 0;         // the viewer's message counter, strictly increasing
  // "pointer", "button", "key", "scroll", "text", "appShortcut", "media", "openApplication",
  // "activateApplication", "heartbeat", "releaseAll", "showDock"
  std::string kind;
  std::optional<double> x;             // 0 (left) to 1 (right) of the shared display
  std::optional<double> y;             // 0 (top) to 1 (bottom)
  std::optional<std::int64_t> button;  // web numbering: 0 primary, 1 auxiliary, 2 secondary
  std::optional<std::string> code;     // key code name, media action or bundle identifier, by kind
  std::optional<bool> down;
  std::optional<double> deltaX;
  std::optional<double> deltaY;
  std::optional<TrackpadScrollPhase> scrollPhase;    // trackpad gestures only
  std::optional<double> scrollIntervalMilliseconds;  // since the gesture's previous step, viewer-measured
  std::optional<std::vector<std::string>> shortcutModifiers;
  std::optional<std::string> text;  // typed text, a shortcut's bundle identifier, or a heartbeat's request
  std::optional<bool> requestReceipt;

  friend bool operator==(const InputMessage&, const InputMessage&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<InputMessage> fromJson(const Json& value);
  // Parses JSON text; unknown keys are ignored, missing required keys or wrong types fail. The channel
  // limits the text's size before it gets here.
  [[nodiscard]] static std::optional<InputMessage> decode(std::string_view text);
};

// A pointer position from the performance channel, where messages may be lost or reordered.
struct PointerSample {
  std::string sessionID;
  std::int64_t geometryRevision = 0;
  std::uint64_t sequence = 0;  // the sample counter, strictly increasing
  // The `sequence` of the last non-heartbeat input message the viewer had sent when it took the sample.
  std::uint64_t reliableSequence = 0;
  double x = 0;
  double y = 0;

  friend bool operator==(const PointerSample&, const PointerSample&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<PointerSample> fromJson(const Json& value);
  [[nodiscard]] static std::optional<PointerSample> decode(std::string_view text);
};

// The closed set of things the input injector performs.
struct PointerAction {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerAction&, const PointerAction&) = default;
};
struct ButtonAction {
  int button = 0;  // 0 to 2
  bool down = false;
  double x = 0;
  double y = 0;
  friend bool operator==(const ButtonAction&, const ButtonAction&) = default;
};
struct KeyAction {
  std::string code;  // a key of KeyMap
  bool down = false;
  friend bool operator==(const KeyAction&, const KeyAction&) = default;
};
struct ScrollAction {
  double deltaX = 0;
  double deltaY = 0;
  friend bool operator==(const ScrollAction&, const ScrollAction&) = default;
};
struct TrackpadScrollAction {
  TrackpadScrollPhase phase = TrackpadScrollPhase::began;
  double deltaX = 0;
  double deltaY = 0;
  friend bool operator==(const TrackpadScrollAction&, const TrackpadScrollAction&) = default;
};
struct TextAction {
  std::string text;
  friend bool operator==(const TextAction&, const TextAction&) = default;
};
struct AppShortcutAction {
  std::string application;             // bundle identifier
  std::string key;                     // a key of KeyMap
  std::vector<std::string> modifiers;  // left-hand modifier key names, in the order sent
  friend bool operator==(const AppShortcutAction&, const AppShortcutAction&) = default;
};
struct MediaAction {
  MacMediaAction action = MacMediaAction::playPause;
  friend bool operator==(const MediaAction&, const MediaAction&) = default;
};
struct OpenApplicationAction {
  std::string bundleIdentifier;
  friend bool operator==(const OpenApplicationAction&, const OpenApplicationAction&) = default;
};
struct ActivateApplicationAction {
  std::string bundleIdentifier;
  friend bool operator==(const ActivateApplicationAction&, const ActivateApplicationAction&) = default;
};
struct HeartbeatAction {
  friend bool operator==(const HeartbeatAction&, const HeartbeatAction&) = default;
};
struct ReleaseAllAction {
  friend bool operator==(const ReleaseAllAction&, const ReleaseAllAction&) = default;
};
struct ShowDockAction {
  friend bool operator==(const ShowDockAction&, const ShowDockAction&) = default;
};

// Equal when the same case with equal payloads (doubles numerically, lists element by element).
using InputAction =
    std::variant<PointerAction, ButtonAction, KeyAction, ScrollAction, TrackpadScrollAction, TextAction,
                 AppShortcutAction, MediaAction, OpenApplicationAction, ActivateApplicationAction,
                 HeartbeatAction, ReleaseAllAction, ShowDockAction>;

// The case name and payload, for logs and test output (typed text is not shown: it may be a secret).
[[nodiscard]] std::string describe(const InputAction& action);

// Paces the replay of trackpad scroll steps: later steps keep the viewer's spacing, a step that fell
// behind is due at once, and a burst is spread out but never held more than 8 ms past its arrival.
struct TrackpadScrollClock {
  static constexpr double kMaxLeadSeconds = 0.008;

  std::optional<double> last;  // uptime seconds at which the previous step was scheduled

  // `intervalMilliseconds` is the message's scrollIntervalMilliseconds, `now` the uptime in seconds.
  // Returns the replay time and records it as `last`.
  double schedule(std::optional<double> intervalMilliseconds, double now);
};

}  // namespace varnex::session

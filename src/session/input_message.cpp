/*
 * Converts input messages and pointer samples to and from JSON, names the trackpad scroll phases,
 * renders actions as log text and paces trackpad scroll replay. Decoding reads every key through a
 * JsonReader and tests r.ok() once at the end, using the required values only after that test.
 * Encoding writes optional keys only when set, so absent fields stay absent. TrackpadScrollClock
 * keeps one time across calls, the previous step's replay time.
 */
#include "session/input_message.h"

#include "session/unsigned_json.h"

#include <algorithm>
#include <sstream>

namespace varnex::session {
namespace {

// A non-string value or a name outside the four phases gives nullopt.
std::optional<TrackpadScrollPhase> readPhase(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return trackpadScrollPhase(value.get<std::string>());
}

std::optional<std::string> readString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

std::string_view rawValue(TrackpadScrollPhase phase) {
  switch (phase) {
    case TrackpadScrollPhase::began:
      return "began";
    case TrackpadScrollPhase::changed:
      return "changed";
    case TrackpadScrollPhase::ended:
      return "ended";
    case TrackpadScrollPhase::cancelled:
      return "cancelled";
  }
  return "";
}

// Names match exactly and case-sensitively, the same texts rawValue gives, so a phase round-trips
// through encoding and decoding.
std::optional<TrackpadScrollPhase> trackpadScrollPhase(std::string_view raw) {
  if (raw == "began") return TrackpadScrollPhase::began;
  if (raw == "changed") return TrackpadScrollPhase::changed;
  if (raw == "ended") return TrackpadScrollPhase::ended;
  if (raw == "cancelled") return TrackpadScrollPhase::cancelled;
  return std::nullopt;
}

// The five required keys are always written, and each optional one only when it holds a value.
Json InputMessage::toJson() const {
  Json out{{"version", version},
           {"sessionID", sessionID},
           {"geometryRevision", geometryRevision},
           {"sequence", sequence},
           {"kind", kind}};
  if (x) out["x"] = *x;
  if (y) out["y"] = *y;
  if (button) out["button"] = *button;
  if (code) out["code"] = *code;
  if (down) out["down"] = *down;
  if (deltaX) out["deltaX"] = *deltaX;
  if (deltaY) out["deltaY"] = *deltaY;
  if (scrollPhase) out["scrollPhase"] = rawValue(*scrollPhase);
  if (scrollIntervalMilliseconds) out["scrollIntervalMilliseconds"] = *scrollIntervalMilliseconds;
  if (shortcutModifiers) out["shortcutModifiers"] = *shortcutModifiers;
  if (text) out["text"] = *text;
  if (requestReceipt) out["requestReceipt"] = *requestReceipt;
  return out;
}

// All keys are read before r.ok() is tested, so one check covers every key; the required values
// are moved into message only after it passes.
std::optional<InputMessage> InputMessage::fromJson(const Json& value) {
  JsonReader r(value);
  InputMessage message;
  auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  auto geometryRevision = r.requiredInt("geometryRevision");
  // Read with readUnsigned64 into the 64-bit unsigned sequence field.
  auto sequence = r.required("sequence", readUnsigned64);
  auto kind = r.requiredString("kind");
  message.x = r.optionalDouble("x");
  message.y = r.optionalDouble("y");
  message.button = r.optionalInt("button");
  message.code = r.optionalString("code");
  message.down = r.optionalBool("down");
  message.deltaX = r.optionalDouble("deltaX");
  message.deltaY = r.optionalDouble("deltaY");
  message.scrollPhase = r.optional("scrollPhase", readPhase);
  message.scrollIntervalMilliseconds = r.optionalDouble("scrollIntervalMilliseconds");
  message.shortcutModifiers = r.optionalList("shortcutModifiers", readString);
  message.text = r.optionalString("text");
  message.requestReceipt = r.optionalBool("requestReceipt");
  if (!r.ok()) return std::nullopt;
  message.version = *version;
  message.sessionID = std::move(*sessionID);
  message.geometryRevision = *geometryRevision;
  message.sequence = *sequence;
  message.kind = std::move(*kind);
  return message;
}

// Text that does not parse as JSON gives nullopt before any key is read.
std::optional<InputMessage> InputMessage::decode(std::string_view text) {
  const auto json = parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

Json PointerSample::toJson() const {
  return Json{{"sessionID", sessionID},
              {"geometryRevision", geometryRevision},
              {"sequence", sequence},
              {"reliableSequence", reliableSequence},
              {"x", x},
              {"y", y}};
}

std::optional<PointerSample> PointerSample::fromJson(const Json& value) {
  JsonReader r(value);
  auto sessionID = r.requiredString("sessionID");
  auto geometryRevision = r.requiredInt("geometryRevision");
  auto sequence = r.required("sequence", readUnsigned64);
  auto reliableSequence = r.required("reliableSequence", readUnsigned64);
  auto x = r.requiredDouble("x");
  auto y = r.requiredDouble("y");
  if (!r.ok()) return std::nullopt;
  // All six keys are required; a sample has no optional fields.
  return PointerSample{std::move(*sessionID), *geometryRevision, *sequence, *reliableSequence, *x, *y};
}

std::optional<PointerSample> PointerSample::decode(std::string_view text) {
  const auto json = parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

std::string describe(const InputAction& action) {
  std::ostringstream out;
  struct Describer {
    std::ostringstream& out;
    void operator()(const PointerAction& a) const { out << "pointer(" << a.x << ", " << a.y << ")"; }
    void operator()(const ButtonAction& a) const {
      out << "button(" << a.button << ", " << (a.down ? "down" : "up") << ", " << a.x << ", " << a.y << ")";
    }
    void operator()(const KeyAction& a) const {
      out << "key(" << a.code << ", " << (a.down ? "down" : "up") << ")";
    }
    void operator()(const ScrollAction& a) const { out << "scroll(" << a.deltaX << ", " << a.deltaY << ")"; }
    void operator()(const TrackpadScrollAction& a) const {
      out << "trackpadScroll(" << rawValue(a.phase) << ", " << a.deltaX << ", " << a.deltaY << ")";
    }
    // The count is the std::string size in bytes, not characters.
    void operator()(const TextAction& a) const { out << "text(" << a.text.size() << " bytes)"; }
    void operator()(const AppShortcutAction& a) const {
      out << "appShortcut(" << a.application << ", " << a.key;
      for (const auto& modifier : a.modifiers) out << ", " << modifier;
      out << ")";
    }
    void operator()(const MediaAction& a) const { out << "media(" << rawValue(a.action) << ")"; }
    void operator()(const OpenApplicationAction& a) const {
      out << "openApplication(" << a.bundleIdentifier << ")";
    }
    void operator()(const ActivateApplicationAction& a) const {
      out << "activateApplication(" << a.bundleIdentifier << ")";
    }
    void operator()(const HeartbeatAction&) const { out << "heartbeat"; }
    void operator()(const ReleaseAllAction&) const { out << "releaseAll"; }
    void operator()(const ShowDockAction&) const { out << "showDock"; }
  };
  // std::visit needs an overload for each alternative, so adding a case to InputAction without one
  // here fails to compile.
  std::visit(Describer{out}, action);
  return out.str();
}

// A missing interval counts as 0; on the first call base is now minus the interval, so the first
// step is due at once.
double TrackpadScrollClock::schedule(std::optional<double> intervalMilliseconds, double now) {
  const double interval = intervalMilliseconds ? *intervalMilliseconds / 1000 : 0;
  const double base = last ? *last : now - interval;
  // Example: with last at 10.000 s and a 5 ms interval, a step arriving at 10.002 is due at
  // 10.005; one arriving at 10.010 is behind and due now, so due is never before now.
  double due = now <= base + interval ? base + interval : now;
  // Cap example: with last at 10.005 and 5 ms steps arriving at 10.002, the next is due at 10.010,
  // and the one after would be 10.015 but is held to 10.010, now plus 8 ms.
  due = std::min(due, now + kMaxLeadSeconds);
  last = due;
  return due;
}

}  // namespace varnex::session

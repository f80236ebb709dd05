/*
 * Converts the viewer's stream report between its JSON form and StreamFeedback, then judges and
 * reshapes it. decode parses the text and hands the JSON to fromJson, which reads every key
 * through one JsonReader and moves the required values into the result only after the reader
 * reports success. toJson writes each optional field only when it holds a value, so a round trip
 * keeps absent fields absent. isValid applies the session match and numeric ranges that parsing
 * leaves out, and normalized rewrites the data-saver preference into its equivalent settings.
 */
#include "session/stream_feedback.h"

#include "session/protocol_rules.h"

#include <cmath>

namespace varnex::session {
namespace {

// Both bounds are inclusive and a non-finite value never passes; e.g. inRange(1, 0, 1) is true,
// and NaN is false.
bool inRange(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// An absent optional passes; only a present value is range-checked.
bool optionalInRange(const std::optional<double>& value, double low, double high) {
  return !value || inRange(*value, low, high);
}

// Builds a decoder for a string-backed enum: a non-string value and text that parse does not
// recognise both give nullopt. The is_string check comes first because get_ref on a non-string
// value would throw.
template <class Enum>
auto rawDecoder(std::optional<Enum> (*parse)(std::string_view)) {
  return [parse](const Json& value) -> std::optional<Enum> {
    if (!value.is_string()) return std::nullopt;
    return parse(value.get_ref<const std::string&>());
  };
}

}  // namespace

// Only zoom, resolution and jitter are given values; the other optional fields stay absent and the
// required measurements keep their zero defaults.
StreamFeedback StreamFeedback::makeDefault(std::string sessionID) {
  StreamFeedback feedback;
  feedback.sessionID = std::move(sessionID);
  feedback.zoom = 1.0;
  feedback.resolution = StreamingResolution::automatic;
  feedback.jitterMilliseconds = 0;
  return feedback;
}

Json StreamFeedback::toJson() const {
  Json out = Json::object();
  out["version"] = version;
  out["sessionID"] = sessionID;
  out["preference"] = rawValue(preference);
  out["rtt"] = rtt;
  out["loss"] = loss;
  out["decodeMilliseconds"] = decodeMilliseconds;
  out["constrained"] = constrained;
  if (zoom) out["zoom"] = *zoom;
  if (resolution) out["resolution"] = rawValue(*resolution);
  if (jitterMilliseconds) out["jitterMilliseconds"] = *jitterMilliseconds;
  if (packetJitterMilliseconds) out["packetJitterMilliseconds"] = *packetJitterMilliseconds;
  if (conserveData) out["conserveData"] = *conserveData;
  if (hideCapturedCursor) out["hideCapturedCursor"] = *hideCapturedCursor;
  if (maximumFrameRate) out["maximumFrameRate"] = *maximumFrameRate;
  if (cellular) out["cellular"] = *cellular;
  if (frameDropFraction) out["frameDropFraction"] = *frameDropFraction;
  if (highRefreshRequiresNativeSize) out["highRefreshRequiresNativeSize"] = *highRefreshRequiresNativeSize;
  if (monitorPixels) out["monitorPixels"] = monitorPixels->toJson();
  return out;
}

std::optional<StreamFeedback> StreamFeedback::fromJson(const Json& value) {
  JsonReader r(value);
  StreamFeedback f;
  // Required values are held in local optionals rather than written to f, and are dereferenced
  // only after r.ok() passes.
  const auto version = r.requiredInt("version");
  auto sessionID = r.requiredString("sessionID");
  const auto preference = r.required("preference", rawDecoder(&streamingPreferenceFromRawValue));
  const auto rtt = r.requiredDouble("rtt");
  const auto loss = r.requiredDouble("loss");
  const auto decode = r.requiredDouble("decodeMilliseconds");
  const auto constrained = r.requiredBool("constrained");
  f.zoom = r.optionalDouble("zoom");
  f.resolution = r.optional("resolution", rawDecoder(&streamingResolutionFromRawValue));
  f.jitterMilliseconds = r.optionalDouble("jitterMilliseconds");
  f.packetJitterMilliseconds = r.optionalDouble("packetJitterMilliseconds");
  f.conserveData = r.optionalBool("conserveData");
  f.hideCapturedCursor = r.optionalBool("hideCapturedCursor");
  f.maximumFrameRate = r.optionalInt("maximumFrameRate");
  f.cellular = r.optionalBool("cellular");
  f.frameDropFraction = r.optionalDouble("frameDropFraction");
  f.highRefreshRequiresNativeSize = r.optionalBool("highRefreshRequiresNativeSize");
  f.monitorPixels = r.optional("monitorPixels", &StreamResolution::fromJson);
  if (!r.ok()) return std::nullopt;
  f.version = *version;
  f.sessionID = std::move(*sessionID);
  f.preference = *preference;
  f.rtt = *rtt;
  f.loss = *loss;
  f.decodeMilliseconds = *decode;
  f.constrained = *constrained;
  return f;
}

std::optional<StreamFeedback> StreamFeedback::decode(std::string_view text) {
  const auto json = parseJson(text);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

// The session must match exactly and the version must be exactly 1; every bound below is
// inclusive.
bool StreamFeedback::isValid(std::string_view expectedSessionID) const {
  if (version != 1 || sessionID != expectedSessionID) return false;
  // Because inRange rejects NaN, a report with a non-finite rtt, loss or decode time is refused,
  // not clamped.
  if (!inRange(rtt, 0, 60) || !inRange(loss, 0, 1) || !inRange(decodeMilliseconds, 0, 10'000)) return false;
  if (!optionalInRange(frameDropFraction, 0, 1) || !optionalInRange(zoom, 1, 4)) return false;
  if (!optionalInRange(jitterMilliseconds, 0, 10'000) ||
      !optionalInRange(packetJitterMilliseconds, 0, 10'000))
    return false;
  // maximumFrameRate is an integer, so it is compared directly instead of through inRange.
  if (maximumFrameRate && (*maximumFrameRate < 30 || *maximumFrameRate > 120)) return false;
  if (monitorPixels) {
    const auto [width, height] = *monitorPixels;
    const auto validSide = [](std::int64_t side) {
      return side % 2 == 0 && side >= 2 && side <= kMaxStreamLongSide;
    };
    // Each side must be even and lie between 2 and kMaxStreamLongSide, and the area must be at
    // most kMaxStreamArea; e.g. a 1921-pixel width fails for being odd, however small the area.
    if (!validSide(width) || !validSide(height) || width * height > kMaxStreamArea) return false;
  }
  return true;
}

StreamFeedback StreamFeedback::normalized() const {
  // Any preference other than dataSaver comes back as an unchanged copy; dataSaver overwrites
  // resolution and conserveData whatever the viewer sent for them.
  if (preference != StreamingPreference::dataSaver) return *this;
  StreamFeedback copy = *this;
  copy.preference = StreamingPreference::responsiveness;
  copy.resolution = StreamingResolution::hd;
  copy.conserveData = true;
  return copy;
}

}  // namespace varnex::session

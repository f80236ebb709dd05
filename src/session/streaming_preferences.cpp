/*
 * Maps the three viewer-choice enums to their wire texts and user labels and back, and turns a
 * resolution class into an encoder bitrate ceiling and into a pixel box that fittedSize hands to
 * StreamResolution::fittedIntoBox. All three raw-value parsers share one template that scans the
 * k...Cases arrays. A case added to an enum is therefore parsed only once it is also in its array
 * and has a text in rawValue. clampFrameRate stands apart from the resolution functions.
 */
#include "session/streaming_preferences.h"

#include <algorithm>

namespace varnex::session {
namespace {

// Scans the array in its order and compares each case's rawValue with the text. The first exact,
// case-sensitive match wins, so "Auto" or " auto" give nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> fromRawValue(const std::array<Enum, N>& cases, std::string_view text) {
  for (const auto value : cases)
    if (rawValue(value) == text) return value;
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(StreamingPreference preference) {
  switch (preference) {
    case StreamingPreference::automatic:
      // This is the only automatic case written "auto". The resolution and frame-rate enums write
      // "automatic", so one parser's texts do not parse in another.
      return "auto";
    case StreamingPreference::responsiveness:
      return "responsiveness";
    case StreamingPreference::detail:
      return "detail";
    case StreamingPreference::maximum:
      return "maximum";
    case StreamingPreference::dataSaver:
      return "dataSaver";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. The empty text
  // matches no case when parsed back.
  return "";
}

std::string_view rawValue(StreamingResolution resolution) {
  switch (resolution) {
    case StreamingResolution::automatic:
      return "automatic";
    case StreamingResolution::hd:
      return "hd";
    case StreamingResolution::fullHD:
      return "fullHD";
    case StreamingResolution::qhd:
      return "qhd";
    case StreamingResolution::native:
      return "native";
  }
  return "";
}

std::string_view rawValue(StreamingFrameRate rate) {
  switch (rate) {
    case StreamingFrameRate::automatic:
      return "automatic";
    case StreamingFrameRate::standard:
      return "standard";
    case StreamingFrameRate::high:
      return "high";
  }
  return "";
}

std::string_view label(StreamingPreference preference) {
  switch (preference) {
    case StreamingPreference::automatic:
      return "Automatic";
    case StreamingPreference::responsiveness:
      return "Prefer Responsiveness";
    case StreamingPreference::detail:
      return "Balanced";
    case StreamingPreference::maximum:
      return "High Quality";
    case StreamingPreference::dataSaver:
      return "Data Saver";
  }
  return "";
}

std::string_view label(StreamingResolution resolution) {
  switch (resolution) {
    case StreamingResolution::automatic:
      return "Automatic";
    case StreamingResolution::hd:
      return "720p \u00B7 Lower data use";
    case StreamingResolution::fullHD:
      return "1080p \u00B7 Balanced";
    case StreamingResolution::qhd:
      return "1440p \u00B7 More detail";
    case StreamingResolution::native:
      return "Native \u00B7 Up to 4K";
  }
  return "";
}

std::string_view label(StreamingFrameRate rate) {
  switch (rate) {
    case StreamingFrameRate::automatic:
      return "Automatic";
    case StreamingFrameRate::standard:
      return "Up to 60 fps";
    case StreamingFrameRate::high:
      return "Up to 120 fps \u00B7 Preview";
  }
  return "";
}

std::optional<StreamingPreference> streamingPreferenceFromRawValue(std::string_view text) {
  return fromRawValue(kStreamingPreferenceCases, text);
}
std::optional<StreamingResolution> streamingResolutionFromRawValue(std::string_view text) {
  return fromRawValue(kStreamingResolutionCases, text);
}
std::optional<StreamingFrameRate> streamingFrameRateFromRawValue(std::string_view text) {
  return fromRawValue(kStreamingFrameRateCases, text);
}

std::int64_t maximumBitrate(StreamingResolution resolution) {
  switch (resolution) {
    case StreamingResolution::hd:
      return 6'000'000;
    case StreamingResolution::fullHD:
      return 12'000'000;
    case StreamingResolution::qhd:
      return 20'000'000;
    // Automatic shares native's 40 Mbit/s ceiling, and the fallback after the switch returns the
    // same value.
    case StreamingResolution::automatic:
    case StreamingResolution::native:
      return 40'000'000;
  }
  return 40'000'000;
}

// The box's width field carries the long side and its height the short side, so 1280 × 720 also
// bounds a portrait 720 × 1280 size.
std::optional<StreamResolution> box(StreamingResolution resolution) {
  switch (resolution) {
    case StreamingResolution::hd:
      return StreamResolution{1280, 720};
    case StreamingResolution::fullHD:
      return StreamResolution{1920, 1080};
    case StreamingResolution::qhd:
      return StreamResolution{2560, 1440};
    case StreamingResolution::automatic:
    case StreamingResolution::native:
      return std::nullopt;
  }
  return std::nullopt;
}

StreamResolution fittedSize(StreamingResolution resolution, std::int64_t width, std::int64_t height) {
  const auto limits = box(resolution);
  // With no box, the size comes back exactly as given, without the even rounding that
  // fittedIntoBox applies.
  if (!limits) return {width, height};
  return StreamResolution::fittedIntoBox(width, height, limits->width, limits->height);
}

std::int64_t clampFrameRate(StreamingFrameRate rate, std::int64_t requested, bool allowHighRate) {
  // An explicit high choice always allows 120. Automatic allows it only when the caller passes
  // allowHighRate, and standard never does.
  const bool high =
      rate == StreamingFrameRate::high || (rate == StreamingFrameRate::automatic && allowHighRate);
  // Example: standard with 90 gives 60, and automatic with allowHighRate and 90 gives 90. Any
  // request below 30, including 0 or a negative one, gives 30.
  return std::clamp<std::int64_t>(requested, 30, high ? 120 : 60);
}

}  // namespace varnex::session

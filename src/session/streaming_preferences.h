#pragma once

#include "session/stream_resolution.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// What the viewer asks of the stream: how to trade quality against responsiveness, which resolution
// class to aim for and how high a frame rate to allow. Raw values are the wire texts; labels are the
// user texts; the k...Cases arrays list the cases in their declared order.
namespace varnex::session {

enum class StreamingPreference { automatic, responsiveness, detail, maximum, dataSaver };
enum class StreamingResolution { automatic, hd, fullHD, qhd, native };
enum class StreamingFrameRate { automatic, standard, high };

inline constexpr std::array kStreamingPreferenceCases{
    StreamingPreference::automatic, StreamingPreference::responsiveness, StreamingPreference::detail,
    StreamingPreference::maximum, StreamingPreference::dataSaver};
inline constexpr std::array kStreamingResolutionCases{StreamingResolution::automatic, StreamingResolution::hd,
                                                      StreamingResolution::fullHD, StreamingResolution::qhd,
                                                      StreamingResolution::native};
inline constexpr std::array kStreamingFrameRateCases{StreamingFrameRate::automatic,
                                                     StreamingFrameRate::standard, StreamingFrameRate::high};

[[nodiscard]] std::string_view rawValue(StreamingPreference preference);  // "auto", "responsiveness", ...
[[nodiscard]] std::string_view rawValue(StreamingResolution resolution);
[[nodiscard]] std::string_view rawValue(StreamingFrameRate rate);
[[nodiscard]] std::string_view label(StreamingPreference preference);
[[nodiscard]] std::string_view label(StreamingResolution resolution);
[[nodiscard]] std::string_view label(StreamingFrameRate rate);
// Exact raw value (letter case included); nullopt for anything else.
[[nodiscard]] std::optional<StreamingPreference> streamingPreferenceFromRawValue(std::string_view text);
[[nodiscard]] std::optional<StreamingResolution> streamingResolutionFromRawValue(std::string_view text);
[[nodiscard]] std::optional<StreamingFrameRate> streamingFrameRateFromRawValue(std::string_view text);

// The encoder's bitrate ceiling for a resolution class, bits per second.
[[nodiscard]] std::int64_t maximumBitrate(StreamingResolution resolution);
// The class's pixel box (long × short side); nullopt for automatic and native, which keep the size.
[[nodiscard]] std::optional<StreamResolution> box(StreamingResolution resolution);
// The size fitted into the class's box in the size's own orientation, made even; never enlarged.
[[nodiscard]] StreamResolution fittedSize(StreamingResolution resolution, std::int64_t width,
                                          std::int64_t height);
// The request held between 30 and 60, or 120 for `high` and for `automatic` when high rates are allowed.
[[nodiscard]] std::int64_t clampFrameRate(StreamingFrameRate rate, std::int64_t requested,
                                          bool allowHighRate);

}  // namespace varnex::session

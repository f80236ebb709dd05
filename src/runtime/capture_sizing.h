#pragma once

#include "session/stream_resolution.h"

#include <optional>

// The sizing and pacing rules of display capture, apart from the capture itself so that they can be
// read and tested as plain functions.
namespace varnex::runtime {

// Frame rates the capture accepts from its owner, in frames per second.
inline constexpr int kMinCaptureFrameRate = 5;
inline constexpr int kMaxCaptureFrameRate = 120;
// Above this rate the capture is held within full HD, so that the encoder keeps up.
inline constexpr int kFullHDCaptureAbove = 60;

// The rate the owner asked for, held to 5..120.
[[nodiscard]] int heldCaptureFrameRate(int framesPerSecond);

// The frame rate to capture a display at by default: its refresh rate rounded (halves away from zero)
// and held to 30..120; 60 when the display reports none (0, negative or not a number).
[[nodiscard]] int preferredFrameRate(double refreshRateHertz);

// The size the desktop is captured at. `native` is the display's even-sized pixel size; none gives none
// (the capture keeps whatever size it has). The size is fitted within `monitorPixels` (turned to the
// size's orientation), held within full HD above 60 fps, and a short side below 720 is raised to 720.
[[nodiscard]] std::optional<session::StreamResolution> captureSizeFor(
    const std::optional<session::StreamResolution>& native,
    const std::optional<session::StreamResolution>& monitorPixels, int desiredFrameRate);

// The size a frame of `frameWidth` x `frameHeight` is streamed at: the session's video resolution when it
// set one, else the frame's own size made even; a short side below 720 is raised to 720.
[[nodiscard]] session::StreamResolution outputSizeFor(
    const std::optional<session::StreamResolution>& videoResolution, std::int64_t frameWidth,
    std::int64_t frameHeight);

}  // namespace varnex::runtime

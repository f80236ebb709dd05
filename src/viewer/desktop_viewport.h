#pragma once

#include "viewer/geometry.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

// How the remote desktop is shown inside the viewer's area: scaling, panning, zooming, following and
// revealing, and the mapping of viewer points back to normalised desktop positions (0 to 1 from the top
// left). Every operation is a pure function of a value.
namespace varnex::viewer {

enum class DesktopScaleMode { fit, fitWidth, fill };

inline constexpr std::array kDesktopScaleModes{DesktopScaleMode::fit, DesktopScaleMode::fitWidth,
                                               DesktopScaleMode::fill};

// The stored and encoded name ("fit", "fitWidth", "fill"), which is also the mode's identifier.
[[nodiscard]] std::string_view rawValue(DesktopScaleMode mode);
[[nodiscard]] std::optional<DesktopScaleMode> desktopScaleMode(std::string_view raw);
[[nodiscard]] std::string_view title(DesktopScaleMode mode);

// Who draws the pointer: the viewer's own pointer or the host's.
enum class DesktopCursorSource { automatic, device, mac };

inline constexpr std::array kDesktopCursorSources{DesktopCursorSource::automatic, DesktopCursorSource::device,
                                                  DesktopCursorSource::mac};

[[nodiscard]] std::string_view rawValue(DesktopCursorSource source);
// Exact raw value only; nullopt otherwise.
[[nodiscard]] std::optional<DesktopCursorSource> desktopCursorSource(std::string_view raw);
// A stored setting: "device" and "mac" as such, anything else (or nothing) automatic.
[[nodiscard]] DesktopCursorSource desktopCursorSourceFromSaved(std::optional<std::string_view> saved);
// Whether the viewer shows and moves its own pointer.
[[nodiscard]] bool usesDevicePointer(DesktopCursorSource source, bool allowsControl, bool extendedDisplay,
                                     bool indirectPointerDetected);

class DesktopViewport {
 public:
  static constexpr double kMinZoom = 1;
  static constexpr double kMaxZoom = 4;
  static constexpr double kMaxScrollUnits = 1000;  // per call, per axis
  static constexpr double kFollowMargin = 0.15;    // of the viewport, per axis
  static constexpr std::size_t kMaxObstructions = 4;
  static constexpr double kRevealInset = 10;
  static constexpr double kMinFreeSide = 32;

  // `center` is the requested normalised position at the middle of the viewport; the desktop never
  // leaves a gap at an edge when it is larger than the viewport, so the centre shown may differ.
  DesktopViewport(Size remote, Size viewport, DesktopScaleMode mode, double zoom, Point center);

  [[nodiscard]] Size viewport() const { return viewport_; }
  [[nodiscard]] Size content() const { return content_; }
  [[nodiscard]] Rect frame() const { return frame_; }
  [[nodiscard]] Point center() const { return center_; }
  [[nodiscard]] double zoom() const { return zoom_; }
  [[nodiscard]] DesktopScaleMode mode() const { return mode_; }
  [[nodiscard]] Size remote() const { return remote_; }

  // The desktop position under a viewer point; nullopt outside the viewport or the drawn desktop.
  [[nodiscard]] std::optional<Point> remotePoint(Point point) const;
  // The same after pulling the point onto the visible desktop, so a drag past its edge keeps
  // reporting the nearest edge position.
  [[nodiscard]] std::optional<Point> remoteDragPoint(Point point) const;
  // A wheel delta as vertical-only: dy, or dx when dy is exactly 0.
  [[nodiscard]] static Point verticalMouseWheelDelta(Point delta);
  // A viewer scroll delta in whole remote units (each axis within +-1000), carrying the fractional
  // rest in `remainder` between calls.
  [[nodiscard]] Point remoteScrollDelta(Point delta, Point& remainder) const;

  // Dragging the content by `delta` viewer points.
  [[nodiscard]] DesktopViewport panned(Point delta) const;
  // A new zoom that keeps the desktop position under `point` under it, as far as clamping allows.
  [[nodiscard]] DesktopViewport zoomed(double zoom, Point point) const;
  // Moves just enough to keep the normalised position at least 15 % of the viewport from each edge.
  [[nodiscard]] DesktopViewport following(Point position) const;
  // Shifts the drawn frame so the normalised rectangle shows in the best free area left by the first
  // four obstructions (viewer rectangles). The centre is kept: the next pan, zoom or follow drops it.
  [[nodiscard]] DesktopViewport revealing(Rect target, std::span<const Rect> obstructions) const;

 private:
  [[nodiscard]] bool hasContent() const { return content_.width > 0 && content_.height > 0; }
  [[nodiscard]] DesktopViewport recentred(Point center) const {
    return {remote_, viewport_, mode_, zoom_, center};
  }

  Size viewport_;
  Size content_;
  Rect frame_;
  Point center_{0.5, 0.5};
  double zoom_ = 1;
  DesktopScaleMode mode_ = DesktopScaleMode::fit;
  Size remote_;
};

}  // namespace varnex::viewer

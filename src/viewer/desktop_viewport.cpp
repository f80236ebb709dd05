/*
 * Maps between a remote desktop in normalised coordinates (0 to 1 per axis) and viewer points for
 * a scale mode, zoom and requested centre, and derives viewports for panning, zooming, following a
 * position and revealing a target past obstructions. The constructor computes the content size,
 * frame origin and the centre actually shown; zoomed goes back through it and revealing offsets
 * the frame. Free helpers convert scale modes and cursor sources to and from raw text and decide
 * when the device pointer is used.
 */
#include "viewer/desktop_viewport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace varnex::viewer {
namespace {

bool positiveFinite(double value) { return std::isfinite(value) && value > 0; }

// A non-finite centre falls back to the middle; other values are clamped to 0 to 1.
double clampCentre(double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5; }

// The frame's origin on one axis: centred when the content fits, else the requested position in the
// middle without a gap at either edge.
double frameOrigin(double view, double content, double centre) {
  // Example: view 1000, content 2000, centre 0.1 gives 500 − 200 = 300, capped at 0 so the left
  // edges meet; centre 0.5 gives −500.
  if (view >= content) return (view - content) / 2;
  return std::min(0.0, std::max(view - content, view / 2 - centre * content));
}

// The pieces of `free` around `obstruction`: up to four maximal strips (they overlap at the corners),
// each kept only when at least kMinFreeSide in both directions.
void subtract(const Rect& free, const Rect& obstruction, std::vector<Rect>& out) {
  // An empty or zero-area overlap leaves the area whole. Example: free 0–100 square with an
  // obstruction covering y 80 to 100: the strip at lower y is 100 by 80, and the other three have
  // a zero side and are dropped.
  const Rect common = free.intersection(obstruction);
  if (common.isNull() || common.width() == 0 || common.height() == 0) {
    out.push_back(free);
    return;
  }
  const std::array<Rect, 4> pieces{{
      {{free.minX(), free.minY()}, {free.width(), common.minY() - free.minY()}},
      {{free.minX(), common.maxY()}, {free.width(), free.maxY() - common.maxY()}},
      {{free.minX(), free.minY()}, {common.minX() - free.minX(), free.height()}},
      {{common.maxX(), free.minY()}, {free.maxX() - common.maxX(), free.height()}},
  }};
  for (const Rect& piece : pieces) {
    if (piece.size.width >= DesktopViewport::kMinFreeSide &&
        piece.size.height >= DesktopViewport::kMinFreeSide)
      out.push_back(piece);
  }
}

// The shift that centres the target in the area when it is too big, else the least one that brings it
// inside.
double shiftInto(double areaMin, double areaMax, double targetMin, double targetMax) {
  // Example: area 0 to 100 and target 90 to 120 give −20; a target 0 to 200 is wider than the area
  // and is centred with −50.
  if (areaMax - areaMin < targetMax - targetMin) return (areaMin + areaMax) / 2 - (targetMin + targetMax) / 2;
  return std::max(std::min(areaMax - targetMax, 0.0), areaMin - targetMin);
}

}  // namespace

std::string_view rawValue(DesktopScaleMode mode) {
  switch (mode) {
    case DesktopScaleMode::fit:
      return "fit";
    case DesktopScaleMode::fitWidth:
      return "fitWidth";
    case DesktopScaleMode::fill:
      return "fill";
  }
  return "fit";
}

std::optional<DesktopScaleMode> desktopScaleMode(std::string_view raw) {
  for (const auto mode : kDesktopScaleModes)
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

std::string_view title(DesktopScaleMode mode) {
  switch (mode) {
    case DesktopScaleMode::fit:
      return "Fit entire screen";
    case DesktopScaleMode::fitWidth:
      return "Fit width";
    case DesktopScaleMode::fill:
      return "Fill & pan";
  }
  return "";
}

std::string_view rawValue(DesktopCursorSource source) {
  switch (source) {
    case DesktopCursorSource::automatic:
      return "automatic";
    case DesktopCursorSource::device:
      return "device";
    case DesktopCursorSource::mac:
      return "mac";
  }
  return "automatic";
}

std::optional<DesktopCursorSource> desktopCursorSource(std::string_view raw) {
  for (const auto source : kDesktopCursorSources)
    if (rawValue(source) == raw) return source;
  return std::nullopt;
}

DesktopCursorSource desktopCursorSourceFromSaved(std::optional<std::string_view> saved) {
  if (saved == "device") return DesktopCursorSource::device;
  if (saved == "mac") return DesktopCursorSource::mac;
  return DesktopCursorSource::automatic;
}

bool usesDevicePointer(DesktopCursorSource source, bool allowsControl, bool extendedDisplay,
                       bool indirectPointerDetected) {
  // Without control, or on an extended display, the device pointer is never used, whatever the
  // source.
  if (!allowsControl || extendedDisplay) return false;
  switch (source) {
    case DesktopCursorSource::automatic:
      return indirectPointerDetected;
    case DesktopCursorSource::device:
      return true;
    case DesktopCursorSource::mac:
      return false;
  }
  return false;
}

// A non-finite zoom becomes 1, other values are clamped to kMinZoom to kMaxZoom; with any
// non-positive or non-finite size the constructor returns before content, frame and centre are
// computed.
DesktopViewport::DesktopViewport(Size remote, Size viewport, DesktopScaleMode mode, double zoom, Point center)
    : viewport_(viewport),
      zoom_(std::isfinite(zoom) ? std::clamp(zoom, kMinZoom, kMaxZoom) : 1.0),
      mode_(mode),
      remote_(remote) {
  if (!positiveFinite(remote.width) || !positiveFinite(remote.height) || !positiveFinite(viewport.width) ||
      !positiveFinite(viewport.height))
    return;
  // Example: remote 2000 by 1000 and viewport 1000 by 1000 give sx 0.5 and sy 1; fit and fitWidth
  // scale by 0.5 (content 1000 by 500), fill by 1 (content 2000 by 1000).
  const double sx = viewport.width / remote.width;
  const double sy = viewport.height / remote.height;
  double base = std::min(sx, sy);
  switch (mode) {
    case DesktopScaleMode::fit:
      break;
    case DesktopScaleMode::fitWidth:
      base = sx;
      break;
    case DesktopScaleMode::fill:
      base = std::max(sx, sy);
      break;
  }
  const double scale = base * zoom_;
  content_ = {remote.width * scale, remote.height * scale};
  const double x0 = frameOrigin(viewport.width, content_.width, clampCentre(center.x));
  const double y0 = frameOrigin(viewport.height, content_.height, clampCentre(center.y));
  frame_ = {{x0, y0}, content_};
  // The stored centre is the one actually shown: in the frameOrigin example, a requested 0.1 gives
  // origin 0 and centre (500 − 0) / 2000 = 0.25.
  center_ = {(viewport.width / 2 - x0) / content_.width, (viewport.height / 2 - y0) / content_.height};
}

std::optional<Point> DesktopViewport::remotePoint(Point p) const {
  if (!hasContent() || !p.isFinite()) return std::nullopt;
  if (p.x < 0 || p.x > viewport_.width || p.y < 0 || p.y > viewport_.height) return std::nullopt;
  if (p.x < frame_.minX() || p.x > frame_.maxX() || p.y < frame_.minY() || p.y > frame_.maxY())
    return std::nullopt;
  return Point{(p.x - frame_.minX()) / content_.width, (p.y - frame_.minY()) / content_.height};
}

std::optional<Point> DesktopViewport::remoteDragPoint(Point p) const {
  const Rect visible = frame_.intersection({{0, 0}, viewport_});
  if (visible.isEmpty() || !p.isFinite()) return std::nullopt;
  // Clamping to the visible part of the frame lets a drag past its edge map to the nearest edge
  // point instead of nothing.
  return remotePoint({std::min(std::max(p.x, visible.minX()), visible.maxX()),
                      std::min(std::max(p.y, visible.minY()), visible.maxY())});
}

Point DesktopViewport::verticalMouseWheelDelta(Point delta) {
  if (!delta.isFinite()) return {0, 0};
  // A purely horizontal delta becomes vertical; any non-zero vertical part wins and the horizontal
  // part is dropped.
  return {0, delta.y == 0 ? delta.x : delta.y};
}

Point DesktopViewport::remoteScrollDelta(Point delta, Point& remainder) const {
  if (!hasContent() || !delta.isFinite()) {
    remainder = {0, 0};
    return {0, 0};
  }
  // Viewer points become remote pixels through remote over content size, plus the carried
  // remainder, clamped to ±kMaxScrollUnits; the whole part toward zero is sent and the fraction
  // carried. Example: factor 2 turns 0.3 into 0 with 0.6 kept, then 1 with about 0.2 kept.
  const double vx =
      std::clamp(remainder.x + delta.x * remote_.width / content_.width, -kMaxScrollUnits, kMaxScrollUnits);
  const double vy =
      std::clamp(remainder.y + delta.y * remote_.height / content_.height, -kMaxScrollUnits, kMaxScrollUnits);
  const Point whole{std::trunc(vx), std::trunc(vy)};
  remainder = {vx - whole.x, vy - whole.y};
  return whole;
}

DesktopViewport DesktopViewport::panned(Point delta) const {
  if (!hasContent() || !delta.isFinite()) return *this;
  return recentred({center_.x - delta.x / content_.width, center_.y - delta.y / content_.height});
}

DesktopViewport DesktopViewport::zoomed(double zoom, Point point) const {
  const DesktopViewport target(remote_, viewport_, mode_, zoom, center_);
  const auto anchor = remotePoint(point);
  if (!anchor || !target.hasContent()) return target;
  // The remote point under `point` stays under it at the new zoom; a point off the frame zooms
  // around the current centre.
  return {remote_,
          viewport_,
          mode_,
          zoom,
          {anchor->x + (viewport_.width * 0.5 - point.x) / target.content_.width,
           anchor->y + (viewport_.height * 0.5 - point.y) / target.content_.height}};
}

DesktopViewport DesktopViewport::following(Point position) const {
  if (!hasContent() || !position.isFinite()) return *this;
  const Point shown{frame_.origin.x + position.x * content_.width,
                    frame_.origin.y + position.y * content_.height};
  // The position is kept at least kFollowMargin of the viewport from each edge; there is no shift
  // when it already is.
  const Point margin{kFollowMargin * viewport_.width, kFollowMargin * viewport_.height};
  const Point target{std::min(std::max(shown.x, margin.x), viewport_.width - margin.x),
                     std::min(std::max(shown.y, margin.y), viewport_.height - margin.y)};
  const Point shift = target - shown;
  if (!shift.isFinite()) return *this;
  return recentred({center_.x - shift.x / content_.width, center_.y - shift.y / content_.height});
}

DesktopViewport DesktopViewport::revealing(Rect target, std::span<const Rect> obstructions) const {
  if (!hasContent() || !(target.size.width > 0 && target.size.height > 0) || !target.origin.isFinite() ||
      !std::isfinite(target.size.width) || !std::isfinite(target.size.height))
    return *this;
  std::vector<Rect> free{{{0, 0}, viewport_}};
  // Obstructions beyond kMaxObstructions are ignored; each one can split every free area into up
  // to four strips.
  for (const Rect& obstruction : obstructions.first(std::min(obstructions.size(), kMaxObstructions))) {
    std::vector<Rect> pieces;
    for (const Rect& area : free) subtract(area, obstruction, pieces);
    free = std::move(pieces);
  }

  const Rect shown{
      {frame_.minX() + target.minX() * content_.width, frame_.minY() + target.minY() * content_.height},
      {target.width() * content_.width, target.height() * content_.height}};
  std::optional<Point> best;
  double bestScore = std::numeric_limits<double>::infinity();
  for (const Rect& area : free) {
    const Rect inner = area.insetBy(kRevealInset, kRevealInset);
    // An area too small to inset (only the whole viewport of a tiny viewer can be) has no room.
    if (inner.isNull()) continue;
    double dx = shiftInto(inner.minX(), inner.maxX(), shown.minX(), shown.maxX());
    const double dy = shiftInto(inner.minY(), inner.maxY(), shown.minY(), shown.maxY());
    // When the content fits horizontally, the shift is bounded so the frame stays inside the
    // viewport; vertically there is no such bound.
    if (content_.width <= viewport_.width)
      dx = std::min(std::max(dx, -frame_.minX()), viewport_.width - frame_.maxX());
    const Rect moved = shown.offsetBy(dx, dy);
    const double overflow =
        std::max(inner.minX() - moved.minX(), 0.0) + std::max(moved.maxX() - inner.maxX(), 0.0) +
        std::max(inner.minY() - moved.minY(), 0.0) + std::max(moved.maxY() - inner.maxY(), 0.0);
    // Overflow is squared and weighted by 100, so overflow dominates shift length in the choice;
    // ties keep the earlier area.
    const double score = overflow * overflow * 100 + dx * dx + dy * dy;
    if (!best || score < bestScore) {
      best = Point{dx, dy};
      bestScore = score;
    }
  }
  if (!best) return *this;
  DesktopViewport revealed = *this;
  revealed.frame_ = frame_.offsetBy(best->x, best->y);
  return revealed;
}

}  // namespace varnex::viewer

#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

// Plane geometry of the viewer models, in the viewer's points (or normalised desktop units where a
// model says so). Rectangles follow the usual screen-geometry conventions: a negative size is read as
// the same rectangle measured from its other corner, and the null rectangle stands for "no rectangle"
// (what two disjoint rectangles have in common), which differs from an empty one of zero width.
namespace varnex::viewer {

struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  [[nodiscard]] bool isFinite() const { return std::isfinite(x) && std::isfinite(y); }
  [[nodiscard]] double length() const { return std::hypot(x, y); }
};

struct Size {
  double width = 0;
  double height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  // The rectangle that is no rectangle: origin at +infinity, zero size.
  [[nodiscard]] static Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf}, {0, 0}};
  }
  [[nodiscard]] bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  // Null, or without area.
  [[nodiscard]] bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  [[nodiscard]] double minX() const { return std::min(origin.x, origin.x + size.width); }
  [[nodiscard]] double maxX() const { return std::max(origin.x, origin.x + size.width); }
  [[nodiscard]] double minY() const { return std::min(origin.y, origin.y + size.height); }
  [[nodiscard]] double maxY() const { return std::max(origin.y, origin.y + size.height); }
  [[nodiscard]] double midX() const { return (minX() + maxX()) / 2; }
  [[nodiscard]] double midY() const { return (minY() + maxY()) / 2; }
  [[nodiscard]] double width() const { return std::abs(size.width); }
  [[nodiscard]] double height() const { return std::abs(size.height); }

  // What both cover. Null when either is null or they are apart; rectangles that only touch share a
  // zero-width (or zero-height) rectangle, which is empty but not null.
  [[nodiscard]] Rect intersection(const Rect& other) const {
    if (isNull() || other.isNull()) return null();
    const double x0 = std::max(minX(), other.minX());
    const double x1 = std::min(maxX(), other.maxX());
    const double y0 = std::max(minY(), other.minY());
    const double y1 = std::min(maxY(), other.maxY());
    if (x1 < x0 || y1 < y0) return null();
    return {{x0, y0}, {x1 - x0, y1 - y0}};
  }

  // Grown (negative) or shrunk (positive) by `dx` and `dy` on each side; null when that leaves a
  // negative width or height, or when this is null.
  [[nodiscard]] Rect insetBy(double dx, double dy) const {
    if (isNull()) return null();
    const double w = width() - 2 * dx;
    const double h = height() - 2 * dy;
    if (w < 0 || h < 0) return null();
    return {{minX() + dx, minY() + dy}, {w, h}};
  }

  [[nodiscard]] Rect offsetBy(double dx, double dy) const {
    if (isNull()) return null();
    return {{origin.x + dx, origin.y + dy}, size};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace varnex::viewer

/*
 * Turns touch points into trackpad input: one contact ignores travel inside a slop, then reports
 * deltas; two fingers measure midpoint travel, smoothed velocity, scale and rotation against their
 * first sample and latch one gesture kind; four fingers compare their mean radius with a starting
 * span; and scroll deltas gather in a clamped sum until a send is possible. The caller feeds
 * points in time order, and each type keeps its own state.
 */
#include "viewer/trackpad_gestures.h"

#include <algorithm>
#include <cmath>

namespace varnex::viewer {
namespace {

Point midpoint(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
double angle(Point a, Point b) { return std::atan2(b.y - a.y, b.x - a.x); }

}  // namespace

bool TrackpadPrimaryContact::recognizeHold() {
  if (phase_ != Phase::pending) return false;
  phase_ = Phase::dragging;
  return true;
}

std::optional<Point> TrackpadPrimaryContact::move(Point to) {
  if (!to.isFinite()) return std::nullopt;
  // lastPoint_ stays at the touch-down point while pending, so the first report covers the whole
  // way: down at (0,0), a move to (5,0) is under 8 and is dropped, then a move to (9,0) reports
  // (9,0).
  const Point delta = to - lastPoint_;
  if (phase_ == Phase::pending) {
    if (delta.length() < kSlop) return std::nullopt;
    phase_ = Phase::moving;
  }
  lastPoint_ = to;
  if (delta.x == 0 && delta.y == 0) return std::nullopt;
  return delta;
}

TwoFingerMotion::TwoFingerMotion(Point first, Point second, double now) {
  // Non-finite fingers leave initialDistance_ at 0, so update ignores every later call.
  if (!first.isFinite() || !second.isFinite()) return;
  origin_ = location_ = lastLocation_ = midpoint(first, second);
  initialDistance_ = (second - first).length();
  initialAngle_ = angle(first, second);
  lastUpdateTime_ = now;
}

void TwoFingerMotion::update(Point first, Point second, double now) {
  if (initialDistance_ < kMinDistance || !first.isFinite() || !second.isFinite()) return;
  const Point middle = midpoint(first, second);
  location_ = middle;
  const double dt = now - lastUpdateTime_;
  if (dt >= kMinVelocityInterval && dt <= kMaxVelocityInterval) {
    const Point step = middle - lastLocation_;
    // Weighted average of the newest sample and the old velocity: 10 points in 0.01 s, starting
    // from a velocity of 0, gives 0.65 × 1000 = 650 points per second.
    velocity_ = {kVelocityWeight * step.x / dt + (1 - kVelocityWeight) * velocity_.x,
                 kVelocityWeight * step.y / dt + (1 - kVelocityWeight) * velocity_.y};
  }
  lastLocation_ = middle;
  lastUpdateTime_ = now;
  translation_ = middle - origin_;
  scale_ = std::clamp((second - first).length() / initialDistance_, kMinScale, kMaxScale);
  const double turned = angle(first, second) - initialAngle_;
  // Wraps the difference into -pi..pi, so crossing the atan2 seam does not read as a full turn.
  rotation_ = std::atan2(std::sin(turned), std::cos(turned));
  if (kind_ != Kind::undecided) return;
  // Pinch is tested first and wins; once a kind is set it never changes, though the measurements
  // keep updating.
  if (std::abs(scale_ - 1) >= kPinchScale) {
    kind_ = Kind::pinch;
  } else if (std::abs(rotation_) >= kRotationAngle && translation_.length() < kPanDistance) {
    kind_ = Kind::rotation;
  } else if (translation_.length() >= kPanDistance) {
    kind_ = Kind::pan;
  }
}

std::optional<FourFingerSpan> FourFingerSpan::make(std::span<const Point> points) {
  if (points.size() != 4 || !std::ranges::all_of(points, &Point::isFinite)) return std::nullopt;
  Point centre;
  for (const Point& p : points) centre = centre + p;
  centre = {centre.x / 4, centre.y / 4};
  double radius = 0;
  for (const Point& p : points) radius += (p - centre).length();
  radius /= 4;
  if (radius < kMinRadius) return std::nullopt;
  return FourFingerSpan{centre, radius};
}

std::optional<FourFingerSpan::Direction> FourFingerSpan::direction(std::span<const Point> points) const {
  const auto now = make(points);
  if (!now || (now->center - center).length() > kMaxCentreDrift) return std::nullopt;
  const double change = now->radius - radius;
  // Both thresholds must be met: a starting radius of 60 needs a change of 13.8, and one of 40
  // needs 12.
  if (std::abs(change) < kMinChange || std::abs(change) < kMinRelativeChange * radius) return std::nullopt;
  return change > 0 ? Direction::spread : Direction::pinch;
}

void ScrollAccumulator::append(Point add) {
  if (!add.isFinite()) return;
  delta = {std::clamp(delta.x + add.x, -kLimit, kLimit), std::clamp(delta.y + add.y, -kLimit, kLimit)};
}

Point ScrollAccumulator::drain(bool canSend) {
  if (!canSend) return {};
  const Point sum = delta;
  delta = {};
  return sum;
}

}  // namespace varnex::viewer

#pragma once

#include "viewer/geometry.h"

#include <numbers>
#include <optional>
#include <span>

// The arithmetic of a touch screen used as the host's trackpad: one finger with a slop and a drag
// state, two fingers deciding once between pan, pinch and rotation, four fingers spreading or pinching,
// and scroll deltas gathered between sends. Points are the viewer's screen points; times are uptime
// seconds given by the caller.
namespace varnex::viewer {

class TrackpadPrimaryContact {
 public:
  enum class Phase { pending, moving, dragging };

  static constexpr double kSlop = 8;  // points a pending finger must travel before it moves the pointer

  explicit TrackpadPrimaryContact(Point touchDown) : lastPoint_(touchDown) {}

  // A pending contact becomes a drag (true); any other phase stays (false).
  bool recognizeHold();
  // The movement since the last reported point, or nullopt (inside the slop, no movement, or a point
  // that is not finite). Leaving the slop reports the whole way from the touch-down point.
  [[nodiscard]] std::optional<Point> move(Point to);

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] Point lastPoint() const { return lastPoint_; }

 private:
  Phase phase_ = Phase::pending;
  Point lastPoint_;
};

class TwoFingerMotion {
 public:
  enum class Kind { undecided, pan, pinch, rotation };

  static constexpr double kMinDistance = 8;                        // fingers closer at the start never update
  static constexpr double kPinchScale = 0.045;                     // |scale - 1| that decides a pinch
  static constexpr double kRotationAngle = std::numbers::pi / 12;  // 15 degrees
  static constexpr double kPanDistance = 10;                       // midpoint travel that decides a pan
  static constexpr double kMinScale = 0.0625;
  static constexpr double kMaxScale = 16;
  static constexpr double kMinVelocityInterval = 0.004;  // seconds between samples that update velocity
  static constexpr double kMaxVelocityInterval = 0.2;
  static constexpr double kVelocityWeight = 0.65;  // of the newest sample

  TwoFingerMotion(Point first, Point second, double now);

  void update(Point first, Point second, double now);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] Point origin() const { return origin_; }
  [[nodiscard]] Point location() const { return location_; }
  [[nodiscard]] Point translation() const { return translation_; }
  [[nodiscard]] Point velocity() const { return velocity_; }  // points per second
  [[nodiscard]] double scale() const { return scale_; }
  [[nodiscard]] double rotation() const { return rotation_; }  // radians, -pi to pi
  [[nodiscard]] double initialDistance() const { return initialDistance_; }
  [[nodiscard]] double initialAngle() const { return initialAngle_; }
  [[nodiscard]] Point lastLocation() const { return lastLocation_; }
  [[nodiscard]] double lastUpdateTime() const { return lastUpdateTime_; }

 private:
  Kind kind_ = Kind::undecided;
  Point origin_;
  Point location_;
  Point translation_;
  Point velocity_;
  double scale_ = 1;
  double rotation_ = 0;
  double initialDistance_ = 0;
  double initialAngle_ = 0;
  Point lastLocation_;
  double lastUpdateTime_ = 0;
};

struct FourFingerSpan {
  enum class Direction { spread, pinch };

  static constexpr double kMinRadius = 16;
  static constexpr double kMaxCentreDrift = 14;
  static constexpr double kMinChange = 12;
  static constexpr double kMinRelativeChange = 0.23;  // of the starting radius

  Point center;   // mean of the four points
  double radius;  // mean distance of the four points from the centre

  // Exactly four finite points whose mean radius is at least 16.
  [[nodiscard]] static std::optional<FourFingerSpan> make(std::span<const Point> points);
  // Compared with this starting span: nothing while the fingers drift or change too little.
  [[nodiscard]] std::optional<Direction> direction(std::span<const Point> points) const;
};

struct ScrollAccumulator {
  static constexpr double kLimit = 1000;  // per axis, on the sum

  Point delta;

  void append(Point add);
  // The sum when sending is possible (and zero from then on); zero, keeping the sum, otherwise.
  [[nodiscard]] Point drain(bool canSend);
};

}  // namespace varnex::viewer

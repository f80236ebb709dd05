#pragma once

#include <memory>
#include <utility>

// Whether an object that is neither a QObject nor held by a shared owner still exists, for the calls it
// hands out (timers, completions, replies) and for its own re-entrant callbacks. Objects held by a
// shared owner use std::weak_ptr instead, and QObjects QPointer.
namespace varnex::session {

class Liveness {
 public:
  // A copyable observer: true while the object that owns the Liveness exists.
  class Watch {
   public:
    [[nodiscard]] explicit operator bool() const { return *alive_; }

   private:
    friend class Liveness;
    explicit Watch(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}
    std::shared_ptr<const bool> alive_;
  };

  Liveness() = default;
  // A copy or a move of the owner is a different object: it gets its own liveness.
  Liveness(const Liveness&) : Liveness() {}
  Liveness& operator=(const Liveness&) { return *this; }
  ~Liveness() { end(); }

  // Marks the owner gone before this member is destroyed: at the start of the owner's destructor, when
  // destroying its other members may resume work that checks a watch.
  void end() { *alive_ = false; }

  [[nodiscard]] Watch watch() const { return Watch(alive_); }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::session

#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace varnex::runtime {

// A callback property that hears the owner's current value at once when it is installed, and every new
// value afterwards. The owner uses it where a late listener must not miss what was decided before it
// came (the capture installs its resolution listener only when sharing begins). Assigning a callable
// installs it; assigning nullptr removes it. Main thread only.
template <class T>
class LatestValueCallback {
 public:
  using Callback = std::function<void(const T&)>;

  // `current` is the owner's value; it must outlive this object.
  explicit LatestValueCallback(const std::optional<T>& current) : current_(current) {}
  LatestValueCallback(const LatestValueCallback&) = delete;

  LatestValueCallback& operator=(Callback callback) {
    callback_ = std::move(callback);
    if (callback_ && current_) callback_(*current_);
    return *this;
  }
  LatestValueCallback& operator=(const LatestValueCallback&) = delete;

  explicit operator bool() const { return static_cast<bool>(callback_); }
  void operator()(const T& value) const {
    if (callback_) callback_(value);
  }

 private:
  const std::optional<T>& current_;
  Callback callback_;
};

}  // namespace varnex::runtime

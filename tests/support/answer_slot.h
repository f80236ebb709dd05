#pragma once

#include <memory>
#include <optional>
#include <utility>

// A completion handed to a callback API (a peer connection's, the host delegate's) is kept by the callee
// until it answers, which may be after a wait for it gave up or after the test body returned. So the
// answer lands in a slot the completion shares, never in the waiting frame's locals.
namespace varnex::testing_support {

// Empty until the answer comes.
template <class T>
[[nodiscard]] std::shared_ptr<std::optional<T>> answerSlot() {
  return std::make_shared<std::optional<T>>();
}

// The completion that puts its answer into `slot`.
template <class T>
[[nodiscard]] auto answerInto(std::shared_ptr<std::optional<T>> slot) {
  return [slot = std::move(slot)](T value) { *slot = std::move(value); };
}

}  // namespace varnex::testing_support

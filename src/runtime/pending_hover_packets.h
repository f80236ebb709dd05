#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace varnex::runtime {

// The binary pointer packets of the performance channel waiting for the main thread. Shared between the
// media library's thread (which appends) and the main thread (which drains); `lock` guards `packets`
// and is held only for the append or the move-out, never while a packet is handled.
struct PendingHoverPackets {
  static constexpr std::size_t kCapacity = 4;

  std::mutex lock;
  std::vector<std::vector<std::uint8_t>> packets;  // arrival order, at most kCapacity

  // Call with `lock` held. Drops the oldest packet of a full queue, then appends. True when the queue
  // was empty before the call, which means the caller must start a drain; a full queue gives false.
  bool append(std::vector<std::uint8_t> packet);
  // Call with `lock` held. Moves every packet out and leaves the queue empty.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> takeAll();
};

}  // namespace varnex::runtime

#include "runtime/pending_hover_packets.h"

#include <utility>

namespace varnex::runtime {

bool PendingHoverPackets::append(std::vector<std::uint8_t> packet) {
  const bool wasEmpty = packets.empty();
  // Only the newest positions matter to the pointer: the oldest waiting sample gives way.
  if (packets.size() >= kCapacity) packets.erase(packets.begin());
  packets.push_back(std::move(packet));
  return wasEmpty;
}

std::vector<std::vector<std::uint8_t>> PendingHoverPackets::takeAll() {
  std::vector<std::vector<std::uint8_t>> taken;
  taken.swap(packets);
  return taken;
}

}  // namespace varnex::runtime

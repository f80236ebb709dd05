// Reads arbitrary bytes as a monitor's EDID, which reaches us from the display hardware through the X
// server: the name reader must not read past the data, and a name it finds is printable ASCII without
// surrounding spaces.
#include "platform/display_identity.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> edid(data, size);
  if (const auto name = varnex::platform::edidProductName(edid)) {
    if (name->empty() || name->front() == ' ' || name->back() == ' ') std::abort();
    for (const char c : *name) {
      if (c < 0x20 || c > 0x7E) std::abort();
    }
  }
  if (varnex::platform::nameBasedDisplayUuid(edid).size() != 36) std::abort();
  return 0;
}

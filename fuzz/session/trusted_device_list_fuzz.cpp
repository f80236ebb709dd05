// Decodes arbitrary bytes as the stored trust lists (account grants and cable devices): refuse or accept
// without crashing; an accepted list keeps every limit and decodes again from its own encoding.
#include "session/account_records.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

template <class Records>
void checkLimits(const Records& records) {
  if (records.size() > varnex::session::kMaxTrustedDevices) std::abort();
  std::set<std::string> ids;
  for (const auto& record : records) {
    std::string id = record.id;
    for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ids.insert(id).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto grants = decodeTrustedDeviceList(bytes)) {
    if (size > kMaxTrustedDeviceListBytes) std::abort();
    checkLimits(*grants);
    if (const auto text = encodeTrustedDeviceList(*grants)) {
      const auto again = decodeTrustedDeviceList(*text);
      if (text->size() <= kMaxTrustedDeviceListBytes && (!again || again->size() != grants->size()))
        std::abort();
    }
  }
  if (const auto devices = decodeUSBTrustedDeviceList(bytes)) {
    if (size > kMaxUSBTrustedDeviceListBytes) std::abort();
    checkLimits(*devices);
    if (const auto text = encodeUSBTrustedDeviceList(*devices)) {
      const auto again = decodeUSBTrustedDeviceList(*text);
      if (text->size() <= kMaxUSBTrustedDeviceListBytes && again != devices) std::abort();
    }
  }
  return 0;
}

#include "platform/display_identity.h"

#include "session/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

namespace varnex::platform {
namespace {

// Our namespace for display identifiers (a random UUID chosen once; changing it changes every id).
constexpr std::array<std::uint8_t, 16> kDisplayNamespace{0xc5, 0x56, 0x24, 0x06, 0xfd, 0x7f, 0x43, 0x81,
                                                         0x83, 0x03, 0x48, 0x58, 0xba, 0x40, 0x37, 0xf8};

constexpr std::size_t kEdidBaseBlock = 128;
constexpr std::array<std::size_t, 4> kDescriptorOffsets{54, 72, 90, 108};
constexpr std::size_t kDescriptorLength = 18;
constexpr std::uint8_t kDisplayNameTag = 0xFC;

}  // namespace

std::string nameBasedDisplayUuid(std::span<const std::uint8_t> name) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // SHA-1 over namespace and name is what a version-5 UUID is; it identifies, it does not protect.
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context, kDisplayNamespace.data(), kDisplayNamespace.size()) != 1 ||
      EVP_DigestUpdate(context, name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length < 16) {
    std::abort();  // OpenSSL without SHA-1 cannot run this program at all
  }
  EVP_MD_CTX_free(context);
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = session::hexLowercase(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

std::string nameBasedDisplayUuid(std::string_view name) {
  return nameBasedDisplayUuid(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::vector<std::string> displayIdentifiers(std::span<const DisplayIdentitySource> sources) {
  std::map<std::vector<std::uint8_t>, int> edidUses;
  for (const auto& s : sources) {
    if (!s.edid.empty()) ++edidUses[s.edid];
  }
  std::vector<std::string> ids;
  for (const auto& s : sources) {
    if (s.edid.empty()) {
      ids.push_back(nameBasedDisplayUuid(s.outputName));
    } else if (edidUses[s.edid] > 1) {
      auto named = s.edid;
      named.insert(named.end(), s.outputName.begin(), s.outputName.end());
      ids.push_back(nameBasedDisplayUuid(named));
    } else {
      ids.push_back(nameBasedDisplayUuid(s.edid));
    }
  }
  return ids;
}

std::optional<std::string> edidProductName(std::span<const std::uint8_t> edid) {
  if (edid.size() < kEdidBaseBlock) return std::nullopt;
  for (const std::size_t offset : kDescriptorOffsets) {
    const auto d = edid.subspan(offset, kDescriptorLength);
    // A display descriptor starts with a zero pixel clock; the tag says which kind it is.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kDisplayNameTag) continue;
    std::string name;
    for (std::size_t i = 5; i < kDescriptorLength; ++i) {
      const auto c = d[i];
      if (c == 0x0A || c == 0) break;      // the name ends at a line feed
      if (c < 0x20 || c > 0x7E) continue;  // the field is printable ASCII; drop anything else
      name.push_back(static_cast<char>(c));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

bool isBuiltInPanelOutput(std::string_view outputName) {
  for (const std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
    if (outputName.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace varnex::platform

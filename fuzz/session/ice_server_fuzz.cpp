// Reads arbitrary JSON as one ICE server or a list of them, the way a control-plane reply carries them,
// and sanitises the list: whatever comes in, the list the peer connection gets must hold only valid
// servers, the direct-only list only credential-free STUN servers, and neither may be empty.
#include "session/ice_records.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  std::vector<IceServer> servers;
  if (json->is_array()) {
    for (const auto& element : *json)
      if (auto server = IceServer::fromJson(element)) servers.push_back(std::move(*server));
  } else if (auto server = IceServer::fromJson(*json)) {
    check(IceServer::fromJson(server->toJson()) == server);
    servers.push_back(std::move(*server));
  }

  const auto stunOnly = IceServer::sanitizedList(servers);
  check(!stunOnly.empty() && stunOnly.size() <= kMaxSanitizedIceServers);
  for (std::size_t i = 0; i < stunOnly.size(); ++i) {
    const auto& server = stunOnly[i];
    check(server.isValid() && server.urls.size() == 1 && server.urls[0].starts_with("stun:"));
    check(!server.username && !server.credential);
    for (std::size_t j = 0; j < i; ++j) check(stunOnly[j].urls[0] != server.urls[0]);
  }
  check(IceServer::sanitized(servers, /*directOnly=*/true) == stunOnly);

  const auto all = IceServer::sanitized(servers, /*directOnly=*/false);
  check(!all.empty());
  for (const auto& server : all) check(server.isValid());
  return 0;
}

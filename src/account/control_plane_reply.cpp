/*
 * Turns control-plane reply bodies into checked values. Both decoders parse JSON first and map any
 * parse or shape failure to malformedReply. decodeLinkReply also refuses too many ICE servers, too
 * many requests, or any invalid server as rejected.
 */
#include "account/control_plane_reply.h"

#include "session/json.h"

#include <algorithm>

namespace varnex::account {

std::expected<session::SignalResponse, AccountError> decodeLinkReply(std::string_view body) {
  const auto json = session::parseJson(body);
  if (!json) return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  auto reply = session::SignalResponse::fromJson(*json);
  if (!reply) return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  if (reply->iceServers) {
    const auto& servers = *reply->iceServers;
    // One invalid server refuses the whole reply; servers are never filtered one by one.
    if (servers.size() > kMaxLinkIceServers ||
        !std::ranges::all_of(servers, [](const session::IceServer& server) { return server.isValid(); }))
      return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  }
  if (reply->requests && reply->requests->size() > kMaxLinkRequests)
    return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  return std::move(*reply);
}

std::expected<std::vector<session::RegisteredHost>, AccountError> decodeHostList(std::string_view body) {
  const auto json = session::parseJson(body);
  if (!json) return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  session::JsonReader r(*json);
  auto hosts = r.requiredList("hosts", session::RegisteredHost::fromJson);
  // Both the reader's state and the returned list must be good; either failing gives
  // malformedReply.
  if (!r.ok() || !hosts) return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  return std::move(*hosts);
}

}  // namespace varnex::account

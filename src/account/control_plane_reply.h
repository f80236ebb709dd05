#pragma once

#include "account/account_error.h"
#include "session/signal_connection.h"

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

// The checks every reply of the control plane's "api/link" passes before the request loop sees it.
// Plain code with no event loop, so the fuzz target reaches it directly.
namespace varnex::account {

inline constexpr std::size_t kMaxLinkIceServers = 8;
inline constexpr std::size_t kMaxLinkRequests = 32;

// Decodes a reply body: a JSON decoding failure is malformedReply; more than 8 ICE servers, an invalid
// server or more than 32 pending requests refuse the whole reply as rejected. The connection and the
// requests' envelopes are not opened here: the link checks each before it uses it.
[[nodiscard]] std::expected<session::SignalResponse, AccountError> decodeLinkReply(std::string_view body);

// Decodes the reply of "api/hosts", the owner's registered computers: {"hosts": [...]}, the list required
// and every entry whole; anything else is malformedReply.
[[nodiscard]] std::expected<std::vector<session::RegisteredHost>, AccountError> decodeHostList(
    std::string_view body);

}  // namespace varnex::account

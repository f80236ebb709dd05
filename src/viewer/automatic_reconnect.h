#pragma once

#include "session/signal_connection.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The viewer's one automatic reconnect: the remembered host and the rule that lets it be claimed once
// per foreground period.
namespace varnex::viewer {

// A host the viewer was connected to, kept as compact JSON text. A target only ever matches a host of
// the same account with the same identifier and the same public key; it is checked whenever it is made,
// read back or used.
struct AutomaticReconnectTarget {
  static constexpr std::size_t kMaxHostNameBytes = 128;
  static constexpr std::size_t kMaxPublicKeyBytes = 1024;
  static constexpr std::size_t kMaxJsonBytes = 4096;  // written and read

  std::string accountID;  // UUID text
  std::string hostID;     // UUID text
  std::string hostName;   // as shown to the user
  std::string publicKey;  // standard base64 of the host's P-256 SubjectPublicKeyInfo DER

  // The target for `host` of the account, identifiers lowercased; nullopt when it would not be valid.
  [[nodiscard]] static std::optional<AutomaticReconnectTarget> make(std::string_view accountID,
                                                                    const session::RegisteredHost& host);
  // Strict reading of `encoded()` text: at most kMaxJsonBytes, four string keys, a valid target.
  // Identifiers come back exactly as stored, in whatever case.
  [[nodiscard]] static std::optional<AutomaticReconnectTarget> decode(std::string_view text);

  [[nodiscard]] bool isValid() const;
  // Whether this valid target names `host` of `accountID` (the given identifiers lowercased, the key
  // compared exactly; the name and online flag play no part).
  [[nodiscard]] bool matches(const session::RegisteredHost& host, std::string_view accountID) const;
  // Keys sorted, "/" escaped as "\/"; the empty text for an invalid target or one too long to keep.
  [[nodiscard]] std::string encoded() const;

  friend bool operator==(const AutomaticReconnectTarget&, const AutomaticReconnectTarget&) = default;
};

// What the viewer knows when it considers reconnecting; it reconnects only while enabled and active,
// not blocked and without a connection.
struct ReconnectConditions {
  bool enabled = false;
  bool active = false;
  bool blocked = false;
  bool hasConnection = false;
};

// Whether the automatic reconnect of this foreground period has been used.
struct AutomaticReconnectState {
  bool attempted = false;

  void beginForeground() { attempted = false; }
  void stop() { attempted = true; }

  // The first online host in `hosts` that `target` names for `accountID`, which consumes the attempt;
  // nullopt (the attempt kept) when the conditions do not allow it or no listed host matches.
  [[nodiscard]] std::optional<session::RegisteredHost> claim(
      const std::optional<AutomaticReconnectTarget>& target, std::span<const session::RegisteredHost> hosts,
      const std::optional<std::string>& accountID, const ReconnectConditions& conditions);

  friend bool operator==(const AutomaticReconnectState&, const AutomaticReconnectState&) = default;
};

}  // namespace varnex::viewer

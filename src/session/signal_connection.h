#pragma once

#include "session/ice_records.h"
#include "session/json.h"
#include "session/signed_signal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The control plane's reply records: one connection request with the signed envelopes gathered for
// it, the reply to a signed host message, and one host registered to the account. The host reads them;
// every envelope in them is still opened and checked before its message is used.
namespace varnex::session {

struct SignalConnection {
  std::string requestID;
  std::string hostID;      // the host the request is for
  std::string clientID;    // the requesting viewer device
  std::string clientName;  // the viewer's display name as the control plane reports it
  std::string state;       // "requested", "offered", "answered", "approved" or "closed"; compared exactly
  SignedSignal request;    // the viewer's signed "request"
  std::optional<SignedSignal> offer;                          // the host's signed "offer", once posted
  std::optional<SignedSignal> answer;                         // the viewer's signed "answer", once posted
  std::optional<SignedSignal> approval;                       // the host's signed "approve", once posted
  std::optional<std::vector<SignedSignal>> hostCandidates;    // the host's signed "candidate" envelopes
  std::optional<std::vector<SignedSignal>> clientCandidates;  // the viewer's signed "candidate" envelopes

  friend bool operator==(const SignalConnection&, const SignalConnection&) = default;

  // True when this pending connection is a newer request of the same viewer device, signed with the
  // same key, that replaces `current`. Both requests are opened (against `accountID` and `expectedHostID`, at
  // wall-clock time `now`) before their expiries are compared; any failure gives false.
  [[nodiscard]] bool pendingRequest(const SignalConnection& current, std::string_view accountID,
                                    std::string_view expectedHostID, double now) const;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignalConnection> fromJson(const Json& value);
};

struct SignalResponse {
  std::optional<std::vector<SignalConnection>> requests;  // the account's pending requests for this host
  std::optional<SignalConnection> connection;             // the connection the signed message concerned
  std::optional<std::vector<IceServer>> iceServers;       // in the reply to an "ice" message

  friend bool operator==(const SignalResponse&, const SignalResponse&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<SignalResponse> fromJson(const Json& value);
};

// One host registered to the account.
struct RegisteredHost {
  std::string id;
  std::string name;
  std::string public_key;  // base64 DER, as SignedSignal::publicKey; the wire key has an underscore
  bool online = false;

  friend bool operator==(const RegisteredHost&, const RegisteredHost&) = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static std::optional<RegisteredHost> fromJson(const Json& value);
};

}  // namespace varnex::session

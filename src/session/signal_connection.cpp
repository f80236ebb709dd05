/*
 * Converts the control plane's connection, response and host records to JSON and back, and decides
 * whether a pending request replaces the current one. pendingRequest compares plain fields first,
 * then opens both signed requests with one shared expectation and compares their expiries. Each
 * reader gathers every field before checking ok, so one missing key rejects the whole record.
 */
#include "session/signal_connection.h"

#include "session/text.h"

namespace varnex::session {
namespace {

// Keeps the envelopes in order; an empty vector still gives an empty array.
Json listToJson(const std::vector<SignedSignal>& envelopes) {
  Json list = Json::array();
  for (const auto& envelope : envelopes) list.push_back(envelope.toJson());
  return list;
}

}  // namespace

bool SignalConnection::pendingRequest(const SignalConnection& current, std::string_view accountID,
                                      std::string_view expectedHostID, double now) const {
  if (state != "requested") return false;
  // A current connection past "offered" can no longer be replaced.
  if (current.state != "requested" && current.state != "offered") return false;
  // The same request id would be the connection itself, not a newer one.
  if (requestID == current.requestID) return false;
  if (clientID != current.clientID) return false;
  // Both stored host ids are compared with the lower-cased expected id, so they must already be
  // lower case to match.
  const std::string host = lowercased(expectedHostID);
  if (hostID != host || current.hostID != host) return false;
  if (request.publicKey != current.request.publicKey) return false;

  // Pinning trustedPublicKey to the current request's key means the pending request opens only if
  // it is signed by that same key.
  SignalExpectation expected{.accountID = accountID,
                             .hostID = expectedHostID,
                             .actor = "client",
                             .action = "request",
                             .clientID = clientID,
                             .requestID = current.requestID,
                             .trustedPublicKey = current.request.publicKey};
  const auto currentMessage = current.request.open(expected, now);
  if (!currentMessage) return false;
  // Only the request id changes between the two opens; every other expectation stays the same.
  expected.requestID = requestID;
  const auto pendingMessage = request.open(expected, now);
  if (!pendingMessage) return false;
  // The newer expiry must be strictly later. A pending request expiring at 1300 replaces a current
  // one at 1250, but 1250 against 1250 gives false.
  return pendingMessage->expiresAt > currentMessage->expiresAt;
}

Json SignalConnection::toJson() const {
  Json out = Json::object();
  out["requestID"] = requestID;
  out["hostID"] = hostID;
  out["clientID"] = clientID;
  out["clientName"] = clientName;
  out["state"] = state;
  out["request"] = request.toJson();
  // Absent optionals are left out rather than written as null, so fromJson reads them back as
  // absent.
  if (offer) out["offer"] = offer->toJson();
  if (answer) out["answer"] = answer->toJson();
  if (approval) out["approval"] = approval->toJson();
  if (hostCandidates) out["hostCandidates"] = listToJson(*hostCandidates);
  if (clientCandidates) out["clientCandidates"] = listToJson(*clientCandidates);
  return out;
}

std::optional<SignalConnection> SignalConnection::fromJson(const Json& value) {
  JsonReader r(value);
  auto requestID = r.requiredString("requestID");
  auto hostID = r.requiredString("hostID");
  auto clientID = r.requiredString("clientID");
  auto clientName = r.requiredString("clientName");
  auto state = r.requiredString("state");
  auto request = r.required("request", SignedSignal::fromJson);
  auto offer = r.optional("offer", SignedSignal::fromJson);
  auto answer = r.optional("answer", SignedSignal::fromJson);
  auto approval = r.optional("approval", SignedSignal::fromJson);
  auto hostCandidates = r.optionalList("hostCandidates", SignedSignal::fromJson);
  auto clientCandidates = r.optionalList("clientCandidates", SignedSignal::fromJson);
  // A missing required key, or a value the reader rejects, discards the whole record.
  if (!r.ok()) return std::nullopt;
  return SignalConnection{std::move(*requestID),     std::move(*hostID),         std::move(*clientID),
                          std::move(*clientName),    std::move(*state),          std::move(*request),
                          std::move(offer),          std::move(answer),          std::move(approval),
                          std::move(hostCandidates), std::move(clientCandidates)};
}

Json SignalResponse::toJson() const {
  Json out = Json::object();
  // A present but empty list is written as an empty array, which differs from a missing key.
  if (requests) {
    Json list = Json::array();
    for (const auto& connectionRecord : *requests) list.push_back(connectionRecord.toJson());
    out["requests"] = std::move(list);
  }
  if (connection) out["connection"] = connection->toJson();
  if (iceServers) {
    Json list = Json::array();
    for (const auto& server : *iceServers) list.push_back(server.toJson());
    out["iceServers"] = std::move(list);
  }
  return out;
}

std::optional<SignalResponse> SignalResponse::fromJson(const Json& value) {
  JsonReader r(value);
  SignalResponse response;
  // All three fields are optional, so an empty object decodes to a response with nothing set.
  response.requests = r.optionalList("requests", SignalConnection::fromJson);
  response.connection = r.optional("connection", SignalConnection::fromJson);
  response.iceServers = r.optionalList("iceServers", IceServer::fromJson);
  if (!r.ok()) return std::nullopt;
  return response;
}

Json RegisteredHost::toJson() const {
  return Json{{"id", id}, {"name", name}, {"public_key", public_key}, {"online", online}};
}

std::optional<RegisteredHost> RegisteredHost::fromJson(const Json& value) {
  JsonReader r(value);
  auto hostID = r.requiredString("id");
  auto hostName = r.requiredString("name");
  auto key = r.requiredString("public_key");
  auto isOnline = r.requiredBool("online");
  if (!r.ok()) return std::nullopt;
  return RegisteredHost{std::move(*hostID), std::move(*hostName), std::move(*key), *isOnline};
}

}  // namespace varnex::session

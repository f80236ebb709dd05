/*
 * Tests SignalConnection::pendingRequest, which decides whether a pending "requested" record
 * replaces a device's current connection. Each table case edits a scenario where replacement holds
 * and states whether it still does. The last two tests cover JSON decoding and encoding of
 * RegisteredHost and SignalResponse.
 */
#include "session/signal_connection.h"
#include "session/text.h"

#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnex::session {
namespace {

using testing_support::fixedKey;
using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::signOrFail;

constexpr std::string_view kCurrentRequestID = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kPendingRequestID = "22222222-2222-4222-8222-222222222222";

// Builds a signed "request" message from the client, with client name Viewer, signed by
// fixedKey(keySeed). builtAt sets the request's time, which the expiry cases below depend on.
SignedSignal requestEnvelope(std::string_view requestID, double builtAt, std::uint8_t keySeed = 1,
                             std::string_view clientID = kClientID) {
  SignalBody body;
  body.clientName = "Viewer";
  return signOrFail(
      SignalMessage::make("request", "client", kAccountID, kHostID, clientID, requestID, body, builtAt),
      fixedKey(keySeed));
}

// The record copies the host and client IDs separately from the signed request, so the cases can
// make the two disagree.
SignalConnection connection(std::string_view requestID, std::string state, SignedSignal request) {
  SignalConnection record;
  record.requestID = requestID;
  record.hostID = kHostID;
  record.clientID = kClientID;
  record.clientName = "Viewer";
  record.state = std::move(state);
  record.request = std::move(request);
  return record;
}

// Left unchanged, this scenario expects replacement: same device and key, current request 10 s
// old, pending one newer.
struct Scenario {
  // The viewer's current request was made 10 s ago and answered with an offer; it retries now.
  SignalConnection current =
      connection(kCurrentRequestID, "offered", requestEnvelope(kCurrentRequestID, kNow - 10));
  SignalConnection pending =
      connection(kPendingRequestID, "requested", requestEnvelope(kPendingRequestID, kNow));
  std::string accountID{kAccountID};
  std::string hostID{kHostID};
};

struct PendingCase {
  const char* name;
  std::function<void(Scenario&)> edit;
  // Expected result of pendingRequest after the edit.
  bool replaces;
  friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

const PendingCase kPendingCases[] = {
    {"RetryReplacesOfferedConnection", [](Scenario&) {}, true},
    {"RetryReplacesRequestedConnection", [](Scenario& s) { s.current.state = "requested"; }, true},
    {"AnsweredConnectionStays", [](Scenario& s) { s.current.state = "answered"; }, false},
    {"ApprovedConnectionStays", [](Scenario& s) { s.current.state = "approved"; }, false},
    {"StateTextIsExact", [](Scenario& s) { s.current.state = "Offered"; }, false},
    {"PendingNotInRequestedState", [](Scenario& s) { s.pending.state = "offered"; }, false},
    {"SameRequestID",
     [](Scenario& s) {
       // The pending record takes the current request ID and a request signed for it, so it is the
       // same request, not a newer one.
       s.pending.requestID = s.current.requestID;
       s.pending.request = requestEnvelope(kCurrentRequestID, kNow);
     },
     false},
    {"OtherDevice", [](Scenario& s) { s.pending.clientID = "16fd2706-8baf-433b-82eb-8c7fada847db"; }, false},
    {"CallerPassesHostInUpperCase", [](Scenario& s) { s.hostID = asciiUppercased(kHostID); }, true},
    {"PendingRecordForAnotherHost",
     [](Scenario& s) { s.pending.hostID = "7c9e6679-7425-40de-944b-e07fc1f90ae8"; }, false},
    {"CurrentRecordHostInUpperCase", [](Scenario& s) { s.current.hostID = asciiUppercased(kHostID); }, false},
    {"NewRequestSignedWithAnotherKey",
     [](Scenario& s) { s.pending.request = requestEnvelope(kPendingRequestID, kNow, /*keySeed=*/2); }, false},
    {"PendingSignatureByAnotherKey",  // the same key text, but another key signed
     [](Scenario& s) {
       // The envelope keeps key 1's key text but carries key 2's signature, so the signature check
       // must fail.
       s.pending.request.signature = requestEnvelope(kPendingRequestID, kNow, /*keySeed=*/2).signature;
     },
     false},
    {"CurrentRequestExpired",
     [](Scenario& s) { s.current.request = requestEnvelope(kCurrentRequestID, kNow - 302); }, false},
    {"CurrentRequestNamesAnotherRequest",
     [](Scenario& s) { s.current.request = requestEnvelope(kPendingRequestID, kNow - 10); }, false},
    {"PendingRequestSignedForAnotherDevice",
     [](Scenario& s) {
       s.pending.request =
           requestEnvelope(kPendingRequestID, kNow, 1, "16fd2706-8baf-433b-82eb-8c7fada847db");
     },
     false},
    {"OtherAccount", [](Scenario& s) { s.accountID = "00000000-0000-4000-8000-000000000000"; }, false},
    {"EqualExpiry", [](Scenario& s) { s.pending.request = requestEnvelope(kPendingRequestID, kNow - 10); },
     false},
    {"OlderPendingRequest",
     [](Scenario& s) { s.pending.request = requestEnvelope(kPendingRequestID, kNow - 20); }, false},
};

class PendingRequest : public testing::TestWithParam<PendingCase> {};

TEST_P(PendingRequest, ReplacesOnlyANewerRequestOfTheSameDeviceAndKey) {
  Scenario s;
  GetParam().edit(s);
  // The call runs on the pending record, with the current record, account, host and time passed
  // in.
  EXPECT_EQ(s.pending.pendingRequest(s.current, s.accountID, s.hostID, kNow), GetParam().replaces);
}

INSTANTIATE_TEST_SUITE_P(Table, PendingRequest, testing::ValuesIn(kPendingCases),
                         testing_support::NamedCase{});

TEST(RegisteredHost, ReadsThePublicKeyUnderItsUnderscoredName) {
  // The unknown key x is accepted on input and left out of toJson.
  const auto host = RegisteredHost::fromJson(
      *parseJson(R"({"id":"h","name":"Desk","public_key":"MFkw","online":true,"x":1})"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, (RegisteredHost{"h", "Desk", "MFkw", true}));
  EXPECT_EQ(encodeJson(host->toJson()), R"({"id":"h","name":"Desk","online":true,"public_key":"MFkw"})");
  // Decoding needs public_key under its underscored name and online present as a JSON boolean;
  // camelCase, a missing flag or a number each give no host.
  EXPECT_FALSE(
      RegisteredHost::fromJson(*parseJson(R"({"id":"h","name":"Desk","publicKey":"MFkw","online":true})")));
  EXPECT_FALSE(RegisteredHost::fromJson(*parseJson(R"({"id":"h","name":"Desk","public_key":"MFkw"})")));
  EXPECT_FALSE(
      RegisteredHost::fromJson(*parseJson(R"({"id":"h","name":"Desk","public_key":"MFkw","online":1})")));
}

TEST(SignalResponse, DecodesNestedConnectionsAndRefusesTheWholeReplyOnOneFault) {
  Scenario s;
  s.current.offer = requestEnvelope(kCurrentRequestID, kNow);
  s.current.hostCandidates = std::vector<SignedSignal>{requestEnvelope(kCurrentRequestID, kNow)};
  s.current.clientCandidates = std::vector<SignedSignal>{};
  // Fields in order: pending requests, the current connection and the ICE servers.
  const SignalResponse response{std::vector<SignalConnection>{s.pending}, s.current,
                                std::vector<IceServer>{{{"turn:192.0.2.1:3478"}, "u", "p"}}};
  const auto json = response.toJson();
  EXPECT_EQ(SignalResponse::fromJson(json), response);
  EXPECT_FALSE(json["connection"].contains("answer"));  // absent optionals have no key
  // An empty object decodes to a default response, so every top-level field is optional.
  EXPECT_EQ(SignalResponse::fromJson(Json::object()), SignalResponse{});

  // A fault anywhere in a nested record (a missing state, an unsigned candidate, or urls given as
  // a string) rejects the whole reply.
  auto missingState = json;
  missingState["requests"][0].erase("state");
  EXPECT_FALSE(SignalResponse::fromJson(missingState));
  auto badCandidate = json;
  badCandidate["connection"]["hostCandidates"][0].erase("signature");
  EXPECT_FALSE(SignalResponse::fromJson(badCandidate));
  auto badServer = json;
  badServer["iceServers"][0]["urls"] = "turn:x";
  EXPECT_FALSE(SignalResponse::fromJson(badServer));
  auto unknownKey = json;
  // Unknown keys are ignored, even inside nested records.
  unknownKey["connection"]["createdAt"] = 5;
  EXPECT_EQ(SignalResponse::fromJson(unknownKey), response);
}

}  // namespace
}  // namespace varnex::session

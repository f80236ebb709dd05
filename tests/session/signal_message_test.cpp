/*
 * Tests how SignalMessage is built, encoded to JSON and decoded. make() is checked for the expiry
 * window each action gets, for lowercasing of identifiers, for a fresh nonce on every call and for
 * its wall-clock overload. fixedMessage and fullBody pin every variable part, so the encoded text
 * can be compared byte for byte. Decoding runs as a value-parameterised table whose rows carry an
 * expected failure or none. PrintTo makes gtest show each row by its name.
 */
#include "session/signal_message.h"
#include "session/identifier.h"

#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

using testing_support::kNow;

// One row of the expiry table: the action passed to make() and the seconds expected between kNow
// and expiresAt.
struct LifetimeCase {
  const char* name;
  const char* action;
  double lifetime;
  friend void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }
};

// Only lowercase "request" and "candidate" get 300 seconds. The capitalised "Request", other known
// actions, an unknown word and an empty action all get 60, so the action match is case-sensitive
// and 60 is the default.
const LifetimeCase kLifetimes[] = {
    {"Request", "request", 300}, {"Candidate", "candidate", 300}, {"CapitalisedRequest", "Request", 60},
    {"Offer", "offer", 60},      {"Inbox", "inbox", 60},          {"Unknown", "shout", 60},
    {"Empty", "", 60},
};

class MessageLifetime : public testing::TestWithParam<LifetimeCase> {};

TEST_P(MessageLifetime, ExpiresAfterTheActionsWindow) {
  // Only the action changes between rows; the time is kNow, so for "offer" expiresAt must be kNow
  // + 60.
  const auto message =
      SignalMessage::make(GetParam().action, "host", "a", "h", std::nullopt, std::nullopt, {}, kNow);
  EXPECT_EQ(message.expiresAt, kNow + GetParam().lifetime);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageLifetime, testing::ValuesIn(kLifetimes), testing_support::NamedCase{});

TEST(SignalMessage, MakeLowercasesIdentifiersButNotActionOrActor) {
  // Identifiers are lowercased, non-ASCII letters included, while action and actor keep their
  // case. Version and purpose are set by make() itself rather than passed in.
  const auto message = SignalMessage::make("Offer", "Host", "0F8FAD5B-D9CB-469F-A165-70867728950E", "ÄHOST",
                                           "CLIENT-Σ", "REQUEST", {}, kNow);
  EXPECT_EQ(message.version, 1);
  EXPECT_EQ(message.purpose, "varnex.signal");
  EXPECT_EQ(message.action, "Offer");
  EXPECT_EQ(message.actor, "Host");
  EXPECT_EQ(message.accountID, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(message.hostID, "ähost");  // Unicode lower-casing, not ASCII only
  EXPECT_EQ(message.clientID, "client-σ");
  EXPECT_EQ(message.requestID, "request");
}

TEST(SignalMessage, EachMessageGetsAFreshLowercaseNonce) {
  // Both calls get identical arguments and the same instant, so differing nonces show the nonce
  // does not derive from the inputs.
  const auto first = SignalMessage::make("inbox", "host", "a", "h", std::nullopt, std::nullopt, {}, kNow);
  const auto second = SignalMessage::make("inbox", "host", "a", "h", std::nullopt, std::nullopt, {}, kNow);
  EXPECT_NE(first.nonce, second.nonce);
  for (const auto& nonce : {first.nonce, second.nonce}) {
    EXPECT_TRUE(isIdentifierText(nonce)) << nonce;
    // Checks the nonce has no uppercase hex letter, so the nonce is produced in lowercase form.
    EXPECT_EQ(nonce.find_first_of("ABCDEF"), std::string::npos) << nonce;
  }
}

TEST(SignalMessage, WallClockMakeUsesTheCurrentTime) {
  // The overload without a time reads the clock itself. Bracketing the call between two clock
  // readings allows for the time that passes during it, so a request's 300-second expiry must land
  // between before + 300 and after + 300.
  const double before = wallClockNow();
  const auto message = SignalMessage::make("request", "client", "a", "h", "c", "r", {});
  const double after = wallClockNow();
  EXPECT_GE(message.expiresAt, before + 300);
  EXPECT_LE(message.expiresAt, after + 300);
}

SignalMessage fixedMessage(SignalBody body) {
  // An offer made at 1000.5 gets expiresAt 1000.5 + 60 = 1060.5, as the encoded text below
  // expects.
  auto message =
      SignalMessage::make("offer", "host", "acc", "host-1", std::nullopt, "req", std::move(body), 1000.5);
  // Overwrites the random nonce so the encoding is the same on every run.
  message.nonce = "9b2c5f10-7c2e-4f0a-9d51-2f6e3f2a8c11";
  return message;
}

TEST(SignalMessage, EncodesSortedAndCompactWithEmptyBodyAsObject) {
  // Keys come out in sorted order with no whitespace. clientID, which is nullopt here, is left
  // out, and a default body still encodes as {} rather than being dropped or written as null.
  EXPECT_EQ(
      encodeJson(fixedMessage({}).toJson()),
      R"({"accountID":"acc","action":"offer","actor":"host","body":{},"expiresAt":1060.5,"hostID":"host-1",)"
      R"("nonce":"9b2c5f10-7c2e-4f0a-9d51-2f6e3f2a8c11","purpose":"varnex.signal","requestID":"req",)"
      R"("version":1})");
}

SignalBody fullBody() {
  // Sets the fields checked below to non-default values, some to false, so false is shown to be
  // written rather than omitted.
  SignalBody body;
  body.trickle = true;
  body.directOnly = false;
  body.trustedReconnect = true;
  body.preferTailscale = false;
  body.usbDisplay = USBDisplayAvailability::ready;
  body.usbMediaDatagrams = true;
  body.usbTrust = USBDisplayTrustClaim{"MFkw", "acc"};
  body.extendedDisplayAvailable = true;
  body.extendedDisplaySize = AdaptiveDesktopSize{1280, 800};
  // The empty fourth member of the candidate does not appear in the encoding; only sdp, mid and
  // line do.
  body.candidates = std::vector<SignalCandidate>{{"candidate:1 1 udp 1 192.0.2.1 9 typ host", "0", 0, {}}};
  body.descriptionHash = "d";
  // The encoder escapes the quotes but writes the slash and the non-ASCII letter unescaped.
  body.clientName = "Pad / \"Ö\"";
  body.description = R"({"kind":"offer"})";
  body.offerHash = "o";
  body.answerHash = "a";
  body.persistentIdentity = true;
  return body;
}

TEST(SignalBody, EveryFieldEncodesUnderItsNameAndDecodesBack) {
  const auto json = fullBody().toJson();
  // Nested objects are sorted too, such as height before width and accountID before
  // expectedHostKey. description, itself JSON text, travels as an escaped string.
  EXPECT_EQ(
      encodeJson(json),
      R"({"answerHash":"a","candidates":[{"line":0,"mid":"0","sdp":"candidate:1 1 udp 1 192.0.2.1 9 typ host"}],)"
      R"("clientName":"Pad / \"Ö\"","description":"{\"kind\":\"offer\"}","descriptionHash":"d",)"
      R"("directOnly":false,"extendedDisplayAvailable":true,"extendedDisplaySize":{"height":800,"width":1280},)"
      R"("offerHash":"o","persistentIdentity":true,"preferTailscale":false,"trickle":true,)"
      R"("trustedReconnect":true,"usbDisplay":"ready","usbMediaDatagrams":true,)"
      R"("usbTrust":{"accountID":"acc","expectedHostKey":"MFkw"}})");
  // The round trip is checked on the body alone and, below, on a whole message through encode and
  // then decode.
  EXPECT_EQ(SignalBody::fromJson(json), fullBody());
  const auto message = fixedMessage(fullBody());
  EXPECT_EQ(SignalMessage::decode(*encodeJson(message.toJson())), message);
}

struct SignalMessageDecodeCase {
  const char* name;
  std::string json;
  // A row with no failure must decode successfully.
  std::optional<SignalDecodingFailure> failure;  // nullopt: decodes
  friend void PrintTo(const SignalMessageDecodeCase& c, std::ostream* os) { *os << c.name; }
};

// A valid message with `replace` spliced in place of the "nonce" member.
std::string messageWith(std::string_view replace) {
  // The splice lands right after hostID, so `replace` must carry its own trailing comma; an empty
  // `replace` yields a message without a nonce.
  return R"({"version":1,"purpose":"varnex.signal","action":"offer","actor":"host","accountID":"a","hostID":"h",)" +
         std::string(replace) + R"("expiresAt":1.5,"body":{}})";
}

// Decoding judges only shape and types. Unknown keys at either level are skipped, and a wrong
// version, a wrong purpose, empty strings or a past expiry still decode, since open() checks
// those. A missing required member, a null body, a mistyped value, an unknown usbDisplay word, one
// bad candidate in a list or a trust claim without its key gives invalidStructure. Text that does
// not parse gives malformedJson. A null optional reads as absent.
const SignalMessageDecodeCase kSignalMessageDecodeCases[] = {
    {"Complete", messageWith(R"("nonce":"n",)"), std::nullopt},
    {"UnknownKeyIgnored", messageWith(R"("nonce":"n","future":[1,{}],)"), std::nullopt},
    {"UnknownBodyKeyIgnored",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1,)"
     R"("body":{"later":{"x":1}}})",
     std::nullopt},
    {"ChecksAreLeftToOpening",  // wrong version and purpose, a nonce that is no UUID, an expiry long past
     R"({"version":7,"purpose":"x","action":"","actor":"","accountID":"","hostID":"","nonce":"","expiresAt":-1,)"
     R"("body":{}})",
     std::nullopt},
    {"NullOptionalReadsAbsent", messageWith(R"("nonce":"n","clientID":null,)"), std::nullopt},
    {"MissingNonce", messageWith(""), SignalDecodingFailure::invalidStructure},
    {"MissingBody",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1})",
     SignalDecodingFailure::invalidStructure},
    {"NullBody",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1,"body":null})",
     SignalDecodingFailure::invalidStructure},
    {"VersionAsText",
     R"({"version":"1","purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h",)"
     R"("nonce":"n","expiresAt":1,"body":{}})",
     SignalDecodingFailure::invalidStructure},
    {"ExpiryAsText",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h",)"
     R"("nonce":"n","expiresAt":"1","body":{}})",
     SignalDecodingFailure::invalidStructure},
    {"ClientIDAsNumber", messageWith(R"("nonce":"n","clientID":7,)"),
     SignalDecodingFailure::invalidStructure},
    {"UnknownUsbDisplayText",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1,)"
     R"("body":{"usbDisplay":"plugged"}})",
     SignalDecodingFailure::invalidStructure},
    {"BadCandidateInList",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1,)"
     R"("body":{"candidates":[{"sdp":"c","line":0},{"sdp":"c"}]}})",
     SignalDecodingFailure::invalidStructure},
    {"TrustClaimWithoutKey",
     R"({"version":1,"purpose":"p","action":"a","actor":"b","accountID":"a","hostID":"h","nonce":"n","expiresAt":1,)"
     R"("body":{"usbTrust":{"accountID":"a"}}})",
     SignalDecodingFailure::invalidStructure},
    {"NotAnObject", "[1,2]", SignalDecodingFailure::invalidStructure},
    {"NotJson", "{\"version\":1,", SignalDecodingFailure::malformedJson},
};

class MessageDecoding : public testing::TestWithParam<SignalMessageDecodeCase> {};

TEST_P(MessageDecoding, RefusesOnlyStructuralFaults) {
  const auto result = SignalMessage::decode(GetParam().json);
  if (GetParam().failure) {
    // ASSERT stops the test before error() would be read from a value that decoded.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *GetParam().failure);
  } else {
    EXPECT_TRUE(result.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MessageDecoding, testing::ValuesIn(kSignalMessageDecodeCases),
                         testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::session

/*
 * Exercises USBDisplayInvitation across a wired session: accepting a viewer's signed request,
 * signing the host's own messages, verifying the viewer's answer, and reading or rewriting
 * loopback candidates in SDP text. The acceptance tests pin the order of checks by which error
 * alternative comes back. ProtocolFailure::invalidInvitation means a size or format rule failed.
 * SignalDecodingFailure means the payload reached the JSON decoder. SignalOpenError names the
 * envelope check that failed. The helpers build a request with a chosen size, reseal hand-edited
 * JSON, and sort an error by that alternative.
 */
#include "session/usb_display_invitation.h"

#include "session/base64.h"
#include "session/json.h"
#include "session/text.h"
#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace varnex::session {
namespace {

using testing_support::fixedKey;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::kRequestID;
using testing_support::sealBytes;
using testing_support::signOrFail;

// The size defaults to 1280x800, which lies inside the accepted range. A nullopt argument leaves
// the body without a size, which the size table's "Missing" case expects to be refused.
SignalMessage requestMessage(std::optional<AdaptiveDesktopSize> size = AdaptiveDesktopSize{1280, 800}) {
  SignalBody body;
  body.extendedDisplaySize = size;
  body.clientName = "Anna's iPhone";
  // The request is made under USBDisplayInvitation::kLocalScope, so envelope checks that expect
  // the local scope pass. The expiry case in EnvelopeChecksRunAgainstTheLocalScope expects this
  // message to be expired by kNow + 301.
  return SignalMessage::make("request", "client", USBDisplayInvitation::kLocalScope, kHostID, kClientID,
                             kRequestID, body, kNow);
}

// The message's JSON with `edit` applied, sealed by the viewer's key as bytes (so fields can take forms
// our own builder never writes).
SignedSignal sealedRequest(const std::function<void(Json&)>& edit) {
  // Starts from a valid request, so each test changes just one field and any refusal comes from
  // that field.
  Json json = requestMessage().toJson();
  edit(json);
  return sealBytes(*encodeJson(json), fixedKey(1));
}

// This is true only for a ProtocolFailure equal to invalidInvitation. A success, a decoding
// failure or an envelope (SignalOpenError) failure all give false, so a test can tell the size or
// format refusal apart from the later stages.
bool refusedAsInvalid(const std::expected<USBDisplayInvitation::Accepted, USBInvitationError>& result) {
  return !result && std::holds_alternative<ProtocolFailure>(result.error()) &&
         std::get<ProtocolFailure>(result.error()) == ProtocolFailure::invalidInvitation;
}

std::optional<SignalCheck> failedCheck(
    const std::expected<USBDisplayInvitation::Accepted, USBInvitationError>& r) {
  // This returns nullopt both on success and on any error other than SignalOpenError, so comparing
  // its result with a SignalCheck also fails when the request was refused at an earlier stage.
  if (r || !std::holds_alternative<SignalOpenError>(r.error())) return std::nullopt;
  return std::get<SignalOpenError>(r.error()).check;
}

TEST(USBDisplayInvitationAccepting, AcceptsSignedRequestWithFreshKeyAndRequestedSize) {
  const auto request = signOrFail(requestMessage(), fixedKey(1));
  const auto accepted =
      USBDisplayInvitation::accepting(request, "7C9E6679-7425-40DE-944B-E07FC1F90AE7", kNow);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->invitation.hostID(), kHostID);
  EXPECT_EQ(accepted->invitation.requestID(), kRequestID);
  EXPECT_EQ(accepted->invitation.clientID(), kClientID);
  // No saved key was passed to accepting, so the invitation runs on a generated identity.
  EXPECT_FALSE(accepted->invitation.usesSavedIdentity());
  EXPECT_EQ(accepted->size, (AdaptiveDesktopSize{1280, 800}));
  EXPECT_EQ(accepted->body.clientName, "Anna's iPhone");
  // A fresh key per session, never the viewer's.
  EXPECT_NE(accepted->invitation.publicKey(), request.publicKey);
  // Accepting the same signed request again still yields a new key, so each call to accepting
  // makes its own key pair rather than caching one per request.
  const auto again = USBDisplayInvitation::accepting(request, kHostID, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->invitation.publicKey(), accepted->invitation.publicKey());
}

TEST(USBDisplayInvitationAccepting, PayloadLimitIsCheckedBeforeDecoding) {
  // 1536 bytes of JSON are 2048 base64 characters; the JSON lacks clientID, so a payload that reaches
  // the decoder fails there, with the decoder's own error.
  std::string json = R"({"requestID":")" + std::string(kRequestID) + R"(","pad":")";
  // The pad length makes the total exactly 1536: the prefix, then x's, then the closing quote and
  // brace, which are the 2 characters subtracted. 1536 is divisible by 3, so the base64 form has
  // 1536 / 3 * 4 = 2048 characters and no padding.
  json += std::string(1536 - json.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), 1536u);
  // The signature and public key are empty because neither is looked at before decoding fails.
  SignedSignal atLimit{base64Encode(json), "", ""};
  ASSERT_EQ(atLimit.payload.size(), 2048u);
  const auto decoded = USBDisplayInvitation::accepting(atLimit, kHostID, kNow);
  ASSERT_FALSE(decoded.has_value());
  ASSERT_TRUE(std::holds_alternative<SignalDecodingFailure>(decoded.error()));
  EXPECT_EQ(std::get<SignalDecodingFailure>(decoded.error()), SignalDecodingFailure::invalidStructure);

  // At 2049 characters the payload is also not whole base64, but the expected error is
  // invalidInvitation rather than a decoding failure, and that error shows the length limit is
  // applied first.
  SignedSignal over{atLimit.payload + "A", "", ""};
  EXPECT_TRUE(refusedAsInvalid(USBDisplayInvitation::accepting(over, kHostID, kNow)));
}

TEST(USBDisplayInvitationAccepting, RefusesWhatIsNotAnAddress) {
  // Text that is not base64 is folded into invalidInvitation. Valid base64 of broken JSON instead
  // surfaces the decoder's malformedJson error.
  EXPECT_TRUE(refusedAsInvalid(USBDisplayInvitation::accepting({"not base64!", "", ""}, kHostID, kNow)));
  const auto notJson = USBDisplayInvitation::accepting({base64Encode("{nope"), "", ""}, kHostID, kNow);
  ASSERT_FALSE(notJson.has_value());
  ASSERT_TRUE(std::holds_alternative<SignalDecodingFailure>(notJson.error()));
  EXPECT_EQ(std::get<SignalDecodingFailure>(notJson.error()), SignalDecodingFailure::malformedJson);
}

TEST(USBDisplayInvitationAccepting, RequestIdentifierMustBeUUIDEvenWithValidSignature) {
  // The edited JSON is sealed with a valid signature, so the refusal can only come from the
  // identifier format and not from the envelope.
  const auto request = sealedRequest([](Json& j) { j["requestID"] = "req-1"; });
  EXPECT_TRUE(refusedAsInvalid(USBDisplayInvitation::accepting(request, kHostID, kNow)));
  const auto client = sealedRequest([](Json& j) { j["clientID"] = "client"; });
  EXPECT_TRUE(refusedAsInvalid(USBDisplayInvitation::accepting(client, kHostID, kNow)));
}

TEST(USBDisplayInvitationAccepting, UpperCaseIdentifiersPassThePeekButNotTheEnvelope) {
  // The uppercased client ID still passes the early identifier check (no invalidInvitation). The
  // request is then rejected when the envelope is opened, with SignalCheck::clientID.
  const auto request = sealedRequest([](Json& j) { j["clientID"] = session::asciiUppercased(kClientID); });
  const auto result = USBDisplayInvitation::accepting(request, kHostID, kNow);
  EXPECT_EQ(failedCheck(result), SignalCheck::clientID);
}

TEST(USBDisplayInvitationAccepting, EnvelopeChecksRunAgainstTheLocalScope) {
  // This is a well-formed UUID that differs from the host ID the request names, so opening the
  // envelope fails on hostID.
  const auto otherHost = USBDisplayInvitation::accepting(signOrFail(requestMessage(), fixedKey(1)),
                                                         "00000000-0000-4000-8000-000000000000", kNow);
  EXPECT_EQ(failedCheck(otherHost), SignalCheck::hostID);
  // The message is signed under kAccountID instead of the local scope, so the envelope open
  // reports accountID even though the signature is valid.
  const auto accountSigned =
      signOrFail(SignalMessage::make("request", "client", testing_support::kAccountID, kHostID, kClientID,
                                     kRequestID, requestMessage().body, kNow),
                 fixedKey(1));
  EXPECT_EQ(failedCheck(USBDisplayInvitation::accepting(accountSigned, kHostID, kNow)),
            SignalCheck::accountID);
  const auto expired =
      USBDisplayInvitation::accepting(signOrFail(requestMessage(), fixedKey(1)), kHostID, kNow + 301);
  EXPECT_EQ(failedCheck(expired), SignalCheck::expiry);
}

struct UsbDisplayInvitationSizeCase {
  const char* name;
  std::optional<AdaptiveDesktopSize> size;
  bool accepted;
};
// The side and area bounds shown here are 320 minimum per side (319 is refused) and an area limit
// between 1920 * 1041 = 1,998,720 (accepted) and 1920 * 1042 = 2,000,640 (refused).
const UsbDisplayInvitationSizeCase kUsbDisplayInvitationSizes[] = {
    {"Smallest", AdaptiveDesktopSize{320, 320}, true},
    {"LargestArea", AdaptiveDesktopSize{1920, 1041}, true},
    {"AreaOneRowOver", AdaptiveDesktopSize{1920, 1042}, false},
    {"NarrowSide", AdaptiveDesktopSize{319, 800}, false},
    {"Missing", std::nullopt, false},
};
class RequestedSize : public testing::TestWithParam<UsbDisplayInvitationSizeCase> {};
// Each case is validly signed, so a refused size comes back as invalidInvitation, not as an
// envelope error.
TEST_P(RequestedSize, IsCheckedAfterTheSignature) {
  const auto result = USBDisplayInvitation::accepting(
      signOrFail(requestMessage(GetParam().size), fixedKey(1)), kHostID, kNow);
  if (GetParam().accepted) {
    ASSERT_TRUE(result.has_value());
    // An accepted size is returned exactly as requested, not clamped or rounded.
    EXPECT_EQ(result->size, *GetParam().size);
  } else {
    EXPECT_TRUE(refusedAsInvalid(result));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, RequestedSize, testing::ValuesIn(kUsbDisplayInvitationSizes),
                         testing_support::NamedCase{});

TEST(USBDisplayInvitationSigning, SignsWiredMessagesWithTheActionLifetime) {
  // No key is given, so the invitation generates its own key, and signals signed with it open
  // against invitation->publicKey().
  auto invitation = USBDisplayInvitation::make("7C9E6679-7425-40DE-944B-E07FC1F90AE7", kRequestID, kClientID);
  ASSERT_TRUE(invitation.has_value());
  for (const auto& [action, lifetime] :
       {std::pair{"request", 300.0}, {"candidate", 300.0}, {"offer", 60.0}, {"approve", 60.0}}) {
    SignalBody body;
    body.offerHash = std::string(64, 'a');
    const auto signal = invitation->sign("host", action, body, kNow);
    ASSERT_TRUE(signal.has_value()) << action;
    EXPECT_EQ(signal->publicKey, invitation->publicKey());
    // Opening with the invitation's own public key as the trusted key proves the signal was signed
    // by that key, and every field the host wrote round-trips.
    const auto message = signal->open({.accountID = "local-usb-display",
                                       .hostID = kHostID,
                                       .actor = "host",
                                       .action = action,
                                       .clientID = kClientID,
                                       .requestID = kRequestID,
                                       .trustedPublicKey = invitation->publicKey()},
                                      kNow);
    ASSERT_TRUE(message.has_value()) << action;
    // For example, an "offer" signed at kNow must carry expiresAt == kNow + 60.
    EXPECT_EQ(message->expiresAt, kNow + lifetime) << action;
    EXPECT_EQ(message->body, body);
  }
}

TEST(USBDisplayInvitationSigning, SavedIdentityKeepsTheGivenKey) {
  const auto key = fixedKey(9);
  // Passing a key makes the invitation use it instead of generating one, and publicKey() is the
  // base64 of that key's DER public key.
  const auto invitation = USBDisplayInvitation::make(kHostID, kRequestID, kClientID, key);
  ASSERT_TRUE(invitation.has_value());
  EXPECT_TRUE(invitation->usesSavedIdentity());
  EXPECT_EQ(invitation->publicKey(), base64Encode(key.publicKeyDer()));
}

TEST(USBDisplayInvitationVerify, AnswerMustComeFromTheRequestKey) {
  const auto request = signOrFail(requestMessage(), fixedKey(1));
  const auto accepted = USBDisplayInvitation::accepting(request, kHostID, kNow);
  ASSERT_TRUE(accepted.has_value());
  SignalBody answerBody;
  answerBody.description = "{}";
  const auto answerMessage = SignalMessage::make("answer", "client", "local-usb-display", kHostID, kClientID,
                                                 kRequestID, answerBody, kNow);
  const auto& invitation = accepted->invitation;
  // The answer is signed with fixedKey(1), the same key that signed the request, and
  // request.publicKey is passed as the trusted key, so verify succeeds and returns the message
  // body.
  const auto good =
      invitation.verify(signOrFail(answerMessage, fixedKey(1)), "client", "answer", request.publicKey, kNow);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->description, "{}");
  const auto otherKey =
      invitation.verify(signOrFail(answerMessage, fixedKey(2)), "client", "answer", request.publicKey, kNow);
  ASSERT_FALSE(otherKey.has_value());
  EXPECT_EQ(otherKey.error().check, SignalCheck::trustedKey);
  const auto wrongAction =
      invitation.verify(signOrFail(answerMessage, fixedKey(1)), "client", "request", std::nullopt, kNow);
  ASSERT_FALSE(wrongAction.has_value());
  EXPECT_EQ(wrongAction.error().check, SignalCheck::action);
}

struct PortsCase {
  const char* name;
  std::string sdp;
  std::set<std::uint16_t> ports;
};
// Lines split on LF, CRLF and the Unicode line and paragraph separators, and "UDP" counts as udp.
// The NoLoopbackCandidates lines are each excluded. They use a non-loopback address, component 2,
// tcp, srflx, port 70000, or a line starting with a space, so the whole case yields no ports.
const PortsCase kPorts[] = {
    {"LineFeeds", "v=0\na=candidate:1 1 udp 2122260223 127.0.0.1 50001 typ host\n", {50001}},
    {"CarriageReturnLineFeeds",
     "v=0\r\na=candidate:1 1 UDP 2122260223 127.0.0.1 50002 typ host generation 0\r\n"
     "a=candidate:2 1 udp 2122260223 127.0.0.1 50003 typ host\r\n",
     {50002, 50003}},
    {"UnicodeLineSeparator", "v=0\u2028a=candidate:1 1 udp 1 127.0.0.1 50004 typ host\u2029", {50004}},
    {"NoLoopbackCandidates",
     "v=0\na=candidate:1 1 udp 1 192.168.1.4 50005 typ host\na=candidate:1 2 udp 1 127.0.0.1 50006 typ host\n"
     "a=candidate:1 1 tcp 1 127.0.0.1 50007 typ host\na=candidate:1 1 udp 1 127.0.0.1 50008 typ srflx\n"
     "a=candidate:1 1 udp 1 127.0.0.1 70000 typ host\n a=candidate:1 1 udp 1 127.0.0.1 50009 typ host\n",
     {}},
    {"Empty", "", {}},
};
class LocalMediaPorts : public testing::TestWithParam<PortsCase> {};
TEST_P(LocalMediaPorts, ReadsLoopbackHostCandidates) {
  // The result is a std::set, so repeated ports collapse and the order is ascending.
  EXPECT_EQ(USBDisplayInvitation::localMediaPorts(GetParam().sdp), GetParam().ports);
}
INSTANTIATE_TEST_SUITE_P(Table, LocalMediaPorts, testing::ValuesIn(kPorts), testing_support::NamedCase{});

TEST(USBDisplayInvitationBridge, RewritesLoopbackCandidatesToTheBridgePort) {
  // The loopback candidate's port is replaced with 61000, and the double space before it collapses
  // to one. The non-loopback candidate line is dropped, not kept unchanged.
  const auto bridged = USBDisplayInvitation::bridgedSDP(
      "v=0\r\na=candidate:1 1 UDP 2122260223 127.0.0.1  50001 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1 192.168.1.4 50005 typ host\r\n",
      61000);
  ASSERT_TRUE(bridged.has_value());
  EXPECT_EQ(*bridged, "v=0\r\na=candidate:1 1 UDP 2122260223 127.0.0.1 61000 typ host generation 0\r\n");
  // When no loopback host candidate remains to point at the bridge, bridgedSDP reports
  // networkSetupTimedOut.
  EXPECT_EQ(USBDisplayInvitation::bridgedSDP("v=0\na=candidate:2 1 udp 1 10.0.0.1 5 typ host\n", 1).error(),
            ProtocolFailure::networkSetupTimedOut);
}

}  // namespace
}  // namespace varnex::session

/*
 * Tests the trusted-device records. TrustedAccess holds a viewer's granted rights: control, audio,
 * clipboard, file transfer into a receiving folder, one display or all, and a remote microphone
 * destination and device. permits decides whether a requested access stays within those rights.
 * TrustedDeviceGrant::make builds a grant from a viewer's signed request on a SignalConnection,
 * refusing bad signatures, accounts, expiry, hosts, host keys or identity claims. authorizes
 * re-checks a later request against the stored keys, identifiers and rights, and USBTrustedDevice
 * matches by exact keys plus an audio flag.
 */
#include "session/trust_records.h"
#include "session/base64.h"
#include "session/identifier.h"
#include "session/text.h"
#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnex::session {
namespace {

using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::kRequestID;
using testing_support::NamedCase;

// Keys come from fixed seeds and are built once as function-local statics. Every call returns the
// same key, so separately made grants agree on their key fields.
const P256SigningKey& clientKey() {
  static const P256SigningKey key = testing_support::fixedKey(11);
  return key;
}
const P256SigningKey& hostKey() {
  static const P256SigningKey key = testing_support::fixedKey(23);
  return key;
}
// The host key is passed as Base64 of its DER public key, the form make and authorizes take.
std::string hostKeyText() { return base64Encode(hostKey().publicKeyDer()); }

// The minimal body make accepts: persistentIdentity set to true and a non-empty clientName. Each
// failure row changes one of these.
SignalBody requestBody() {
  SignalBody body;
  body.persistentIdentity = true;
  body.clientName = "Ada's phone";
  return body;
}

// A viewer's connection whose request is signed by `key` with `body`.
SignalConnection connection(const SignalBody& body = requestBody(), const P256SigningKey& key = clientKey(),
                            std::string state = "requested") {
  // The request is signed as of kNow. Checks at kNow, kNow+1 and kNow+10 accept it, while kNow+301
  // fails on expiry.
  const auto message =
      SignalMessage::make("request", "client", kAccountID, kHostID, kClientID, kRequestID, body, kNow);
  // The connection's own identifiers are set apart from the signed message, so a row can change
  // one, such as hostID or clientID, to make the two disagree.
  SignalConnection c;
  c.requestID = std::string(kRequestID);
  c.hostID = std::string(kHostID);
  c.clientID = std::string(kClientID);
  c.clientName = "Ada's phone";
  c.state = std::move(state);
  c.request = testing_support::signOrFail(message, key);
  return c;
}

// Grants control, clipboard and file transfer into one folder on display 1, no audio, and a
// talkback microphone on one device. Most widening rows start from it.
const TrustedAccess kOneDisplay =
    TrustedAccess::make(/*control=*/true, /*audio=*/false, /*clipboard=*/true,
                        /*fileTransfer=*/true, /*displayID=*/1, /*allDisplays=*/false, "/home/ada/Incoming",
                        RemoteMicrophoneDestination::talkback, "alsa_output.usb-1");

// On refusal this records a failure and returns an empty grant rather than aborting, so the
// calling test still runs its own checks.
TrustedDeviceGrant makeGrant(const TrustedAccess& access) {
  auto grant = TrustedDeviceGrant::make(connection(), kAccountID, kHostID, hostKeyText(), kNow, access);
  if (!grant) ADD_FAILURE() << "grant refused";
  return grant.value_or(TrustedDeviceGrant{});
}

// make drops the microphone destination and device when control is false, and drops the device
// when no destination is given. The encoded noControl shows that absent optionals and a false
// allDisplays are left out. allDisplays stays true even without control. fromJson keeps a stored
// microphone without control, and displayID must fit in 32 bits: 4294967295 decodes and 4294967296
// is refused.
TEST(TrustedAccess, MakeKeepsTheMicrophoneOnlyWithControlAndAllDisplaysOnlyWhenTrue) {
  const auto noControl = TrustedAccess::make(false, true, true, false, 7, false, std::nullopt,
                                             RemoteMicrophoneDestination::macApps, "device");
  EXPECT_EQ(noControl.microphone, std::nullopt);
  EXPECT_EQ(noControl.microphoneDeviceUID, std::nullopt);
  const auto noDestination =
      TrustedAccess::make(true, false, false, false, 7, false, std::nullopt, std::nullopt, "device");
  EXPECT_EQ(noDestination.microphoneDeviceUID, std::nullopt);
  EXPECT_EQ(*encodeJson(noControl.toJson()),
            R"({"audio":true,"clipboard":true,"control":false,"displayID":7,"fileTransfer":false})");
  EXPECT_EQ(TrustedAccess::make(false, false, false, false, 7, true).allDisplays, true);
  EXPECT_EQ(TrustedAccess::fromJson(kOneDisplay.toJson()), kOneDisplay);
  // Decoding takes stored values as they are, even ones `make` would not build.
  const auto stored = TrustedAccess::fromJson(*parseJson(
      R"({"audio":false,"clipboard":false,"control":false,"displayID":4294967295,"fileTransfer":false,)"
      R"("allDisplays":false,"microphone":"macApps"})"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->allDisplays, false);
  EXPECT_EQ(stored->microphone, RemoteMicrophoneDestination::macApps);
  EXPECT_FALSE(TrustedAccess::fromJson(*parseJson(
      R"({"audio":false,"clipboard":false,"control":false,"displayID":4294967296,"fileTransfer":false})")));
}

// A viewer's request, and whether a stored grant lets it in without a code comparison.
struct WideningCase {
  const char* name;
  TrustedAccess grant;
  std::function<void(TrustedAccess&)> request;  // changes applied to a copy of the grant
  bool permitted;
  friend void PrintTo(const WideningCase& c, std::ostream* os) { *os << c.name; }
};

// kAllDisplays grants everything but file transfer on all displays, which is why the last widening
// row fails. kViewOnly grants no rights on display 1.
const TrustedAccess kAllDisplays = TrustedAccess::make(true, true, true, false, 1, true);
const TrustedAccess kViewOnly = TrustedAccess::make(false, false, false, false, 1, false);

// Traced permits rule: each requested right must also be granted. The display must match unless
// the grant covers all displays, and a one-display grant refuses allDisplays even on its own
// display. File transfer must name the same receiving folder. A requested microphone must match
// the destination and device exactly, while a request without one passes that part whatever the
// grant holds.
const WideningCase kWidening[] = {
    {"ExactlyTheGrant", kOneDisplay, [](TrustedAccess&) {}, true},
    {"LessThanTheGrant", kOneDisplay, [](TrustedAccess& r) { r = kViewOnly; }, true},
    {"NoMicrophoneWhateverTheGrantHolds", kOneDisplay,
     [](TrustedAccess& r) { r.microphone.reset(), r.microphoneDeviceUID.reset(); }, true},
    {"AnotherDisplay", kOneDisplay, [](TrustedAccess& r) { r.displayID = 2; }, false},
    {"AllDisplaysOnTheGrantedDisplay", kOneDisplay, [](TrustedAccess& r) { r.allDisplays = true; }, false},
    {"AllDisplaysOnAnotherDisplay", kOneDisplay,
     [](TrustedAccess& r) { r.allDisplays = true, r.displayID = 2; }, false},
    {"AudioNotGranted", kOneDisplay, [](TrustedAccess& r) { r.audio = true; }, false},
    {"ControlNotGranted", kViewOnly, [](TrustedAccess& r) { r.control = true; }, false},
    {"ClipboardNotGranted", kViewOnly, [](TrustedAccess& r) { r.clipboard = true; }, false},
    {"FileTransferNotGranted", kViewOnly,
     [](TrustedAccess& r) { r.fileTransfer = true, r.receivingFolder = "/home/ada/Incoming"; }, false},
    {"FileTransferToAnotherFolder", kOneDisplay, [](TrustedAccess& r) { r.receivingFolder = "/home/ada"; },
     false},
    {"FileTransferWithoutAFolder", kOneDisplay, [](TrustedAccess& r) { r.receivingFolder.reset(); }, false},
    {"MicrophoneToAnotherDestination", kOneDisplay,
     [](TrustedAccess& r) { r.microphone = RemoteMicrophoneDestination::macApps; }, false},
    {"MicrophoneOnAnotherDevice", kOneDisplay, [](TrustedAccess& r) { r.microphoneDeviceUID = "other"; },
     false},
    {"MicrophoneWithoutTheDevice", kOneDisplay, [](TrustedAccess& r) { r.microphoneDeviceUID.reset(); },
     false},
    {"MicrophoneNotGranted", kViewOnly,
     [](TrustedAccess& r) { r.control = false, r.microphone = RemoteMicrophoneDestination::talkback; },
     false},
    {"AllDisplaysGrantCoversAnotherDisplay", kAllDisplays, [](TrustedAccess& r) { r.displayID = 9; }, true},
    {"AllDisplaysGrantCoversAllDisplays", kAllDisplays,
     [](TrustedAccess& r) { r.allDisplays = true, r.displayID = 9; }, true},
    {"AllDisplaysGrantStillLimitsRights", kAllDisplays, [](TrustedAccess& r) { r.fileTransfer = true; },
     false},
};

class TrustedGrantWidening : public testing::TestWithParam<WideningCase> {};
// Each row is checked twice: directly through permits, and through authorizes on a grant built by
// make with a fresh request one second later. Both paths must give the same answer.
TEST_P(TrustedGrantWidening, NoRequestGetsMoreThanWasGranted) {
  TrustedAccess requested = GetParam().grant;
  GetParam().request(requested);
  EXPECT_EQ(GetParam().grant.permits(requested), GetParam().permitted);
  // The same through the stored grant and a newly signed request of the same device.
  const auto grant = makeGrant(GetParam().grant);
  EXPECT_EQ(grant.authorizes(connection(), kAccountID, kHostID, hostKeyText(), kNow + 1, requested),
            GetParam().permitted);
}
INSTANTIATE_TEST_SUITE_P(Table, TrustedGrantWidening, testing::ValuesIn(kWidening), NamedCase{});

// A grant records version 1 and a fresh upper-case identifier on each make. It takes the client's
// key from the signed request, the name from the connection, and the creation time given.
TEST(TrustedDeviceGrant, MakeTakesTheSignedIdentity) {
  const auto grant = makeGrant(kOneDisplay);
  EXPECT_EQ(grant.version, 1);
  EXPECT_TRUE(isIdentifierText(grant.id));
  EXPECT_EQ(grant.id, asciiUppercased(grant.id));
  EXPECT_NE(makeGrant(kOneDisplay).id, grant.id);
  EXPECT_EQ(grant.accountID, kAccountID);
  EXPECT_EQ(grant.hostID, kHostID);
  EXPECT_EQ(grant.hostPublicKey, hostKeyText());
  EXPECT_EQ(grant.clientID, kClientID);
  EXPECT_EQ(grant.clientPublicKey, base64Encode(clientKey().publicKeyDer()));
  EXPECT_EQ(grant.name, "Ada's phone");
  EXPECT_EQ(grant.access, kOneDisplay);
  EXPECT_EQ(grant.createdAt, kNow);
  EXPECT_EQ(TrustedDeviceGrant::fromJson(grant.toJson()), grant);

  // Identifiers given in upper case are stored lower-cased.
  const auto upper = TrustedDeviceGrant::make(connection(), asciiUppercased(kAccountID),
                                              asciiUppercased(kHostID), hostKeyText(), kNow, kOneDisplay);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->accountID, kAccountID);
  EXPECT_EQ(upper->hostID, kHostID);
}

// openFailure names the SignalCheck expected inside a SignalOpenError.
struct MakeCase {
  const char* name;
  std::function<std::expected<TrustedDeviceGrant, TrustGrantError>()> make;
  std::optional<SignalCheck> openFailure;  // else invalidInvitation
  friend void PrintTo(const MakeCase& c, std::ostream* os) { *os << c.name; }
};

// Builds a grant from a body that differs from requestBody() by one change, so each row isolates
// one body rule.
std::expected<TrustedDeviceGrant, TrustGrantError> makeWithBody(std::function<void(SignalBody&)> change) {
  SignalBody body = requestBody();
  change(body);
  return TrustedDeviceGrant::make(connection(body), kAccountID, kHostID, hostKeyText(), kNow, kOneDisplay);
}

// persistentIdentity must be present and true, and clientName present, non-empty and at most 128
// bytes (129 fails here, 128 passes below). A connection for another host, or a host key that is
// not Base64 or not a key, fails as invalidInvitation. Another account, a check at kNow+301, and a
// request whose public key is swapped for the host's fail inside the signed-message checks.
const MakeCase kMakeFailures[] = {
    {"NoPersistentIdentity",
     [] { return makeWithBody([](SignalBody& b) { b.persistentIdentity.reset(); }); },
     {}},
    {"PersistentIdentityFalse",
     [] { return makeWithBody([](SignalBody& b) { b.persistentIdentity = false; }); },
     {}},
    {"NoClientName", [] { return makeWithBody([](SignalBody& b) { b.clientName.reset(); }); }, {}},
    {"EmptyClientName", [] { return makeWithBody([](SignalBody& b) { b.clientName = ""; }); }, {}},
    {"ClientName129Bytes",
     [] { return makeWithBody([](SignalBody& b) { b.clientName = std::string(129, 'n'); }); },
     {}},
    {"ConnectionForAnotherHost",
     [] {
       auto c = connection();
       c.hostID = "9c9e6679-7425-40de-944b-e07fc1f90ae7";
       return TrustedDeviceGrant::make(c, kAccountID, kHostID, hostKeyText(), kNow, kOneDisplay);
     },
     {}},
    {"HostKeyNotBase64",
     [] {
       return TrustedDeviceGrant::make(connection(), kAccountID, kHostID, "not base64!", kNow, kOneDisplay);
     },
     {}},
    {"HostKeyNotAKey",
     [] {
       return TrustedDeviceGrant::make(connection(), kAccountID, kHostID, base64Encode("0123456789"), kNow,
                                       kOneDisplay);
     },
     {}},
    {"RequestForAnotherAccount",
     [] {
       return TrustedDeviceGrant::make(connection(), "1f8fad5b-d9cb-469f-a165-70867728950e", kHostID,
                                       hostKeyText(), kNow, kOneDisplay);
     },
     SignalCheck::accountID},
    {"RequestExpired",
     [] {
       return TrustedDeviceGrant::make(connection(), kAccountID, kHostID, hostKeyText(), kNow + 301,
                                       kOneDisplay);
     },
     SignalCheck::expiry},
    {"RequestSignatureBroken",
     [] {
       auto c = connection();
       // The signature was made with the client's key, so it cannot verify against the host's key
       // and fails at signatureValid.
       c.request.publicKey = base64Encode(hostKey().publicKeyDer());
       return TrustedDeviceGrant::make(c, kAccountID, kHostID, hostKeyText(), kNow, kOneDisplay);
     },
     SignalCheck::signatureValid},
};

class TrustedDeviceGrantMake : public testing::TestWithParam<MakeCase> {};
// The error is a variant: either a SignalOpenError carrying the failed check, or a TrustGrantError
// built from a protocol failure. Asserting holds_alternative first keeps std::get from throwing on
// the other alternative.
TEST_P(TrustedDeviceGrantMake, Refuses) {
  const auto result = GetParam().make();
  ASSERT_FALSE(result);
  if (GetParam().openFailure) {
    ASSERT_TRUE(std::holds_alternative<SignalOpenError>(result.error()));
    EXPECT_EQ(std::get<SignalOpenError>(result.error()).check, *GetParam().openFailure);
  } else {
    EXPECT_EQ(result.error(), TrustGrantError{ProtocolFailure::invalidInvitation});
  }
}
INSTANTIATE_TEST_SUITE_P(Table, TrustedDeviceGrantMake, testing::ValuesIn(kMakeFailures), NamedCase{});

TEST(TrustedDeviceGrant, AcceptsANameOfExactly128Bytes) {
  EXPECT_TRUE(makeWithBody([](SignalBody& b) { b.clientName = std::string(128, 'n'); }));
}

// authorizes accepts a pending connection in state requested, offered or answered, and refuses
// approved and closed. Account and host IDs given in upper case still pass. It refuses a changed
// host key, the same client ID with another signing key, a request dropping persistent identity,
// another client ID, a grant of version 2, another account and an expired request.
TEST(TrustedDeviceGrant, AuthorizesOnlyTheSameDeviceKeyAndHostKeyOnAPendingConnection) {
  const auto grant = makeGrant(kOneDisplay);
  // An empty hostKey selects the real host key text, so most calls pass only the connection.
  // kViewOnly asks for no rights, so these checks concern identity, not rights.
  const auto authorizes = [&](const SignalConnection& c, std::string_view hostKey = {}) {
    const std::string key = hostKey.empty() ? hostKeyText() : std::string(hostKey);
    return grant.authorizes(c, kAccountID, kHostID, key, kNow + 10, kViewOnly);
  };
  EXPECT_TRUE(authorizes(connection()));
  EXPECT_TRUE(authorizes(connection(requestBody(), clientKey(), "offered")));
  EXPECT_TRUE(authorizes(connection(requestBody(), clientKey(), "answered")));
  EXPECT_TRUE(grant.authorizes(connection(), asciiUppercased(kAccountID), asciiUppercased(kHostID),
                               hostKeyText(), kNow + 10, kViewOnly));

  EXPECT_FALSE(authorizes(connection(requestBody(), clientKey(), "approved")));
  EXPECT_FALSE(authorizes(connection(requestBody(), clientKey(), "closed")));
  // The host's key changed since the grant.
  EXPECT_FALSE(authorizes(connection(), base64Encode(testing_support::fixedKey(99).publicKeyDer())));
  // Same device identifier, another signing key.
  EXPECT_FALSE(authorizes(connection(requestBody(), testing_support::fixedKey(42))));
  // A request that no longer claims a persistent identity.
  SignalBody ephemeral = requestBody();
  ephemeral.persistentIdentity = false;
  EXPECT_FALSE(authorizes(connection(ephemeral)));
  // Another device, and the grant's own record changed.
  SignalConnection other = connection();
  other.clientID = "26fd2706-8baf-433b-82eb-8c7fada847da";
  EXPECT_FALSE(authorizes(other));
  TrustedDeviceGrant future = grant;
  future.version = 2;
  EXPECT_FALSE(future.authorizes(connection(), kAccountID, kHostID, hostKeyText(), kNow + 10, kViewOnly));
  EXPECT_FALSE(grant.authorizes(connection(), "1f8fad5b-d9cb-469f-a165-70867728950e", kHostID, hostKeyText(),
                                kNow + 10, kViewOnly));
  // The request has expired.
  EXPECT_FALSE(grant.authorizes(connection(), kAccountID, kHostID, hostKeyText(), kNow + 301, kViewOnly));
}

// fromJson accepts lower-case identifier text for id even though make produces upper case. It
// refuses text that is not an identifier, and a record missing createdAt.
TEST(TrustedDeviceGrant, DecodesAnyLetterCaseOfItsIdentityAndRefusesOtherText) {
  auto json = makeGrant(kOneDisplay).toJson();
  json["id"] = "5f0c9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";
  EXPECT_TRUE(TrustedDeviceGrant::fromJson(json));
  json["id"] = "not-a-uuid";
  EXPECT_FALSE(TrustedDeviceGrant::fromJson(json));
  json = makeGrant(kOneDisplay).toJson();
  json.erase("createdAt");
  EXPECT_FALSE(TrustedDeviceGrant::fromJson(json));
}

// matches compares client ID, client key and host key exactly, with letter case counting ("Client"
// fails). A record made without audio refuses a request for audio. Each make gets its own id, and
// fromJson refuses allowsAudio given as a string.
TEST(USBTrustedDevice, MatchesExactKeysAndAudioOnlyWhenAllowed) {
  const auto device = USBTrustedDevice::make("client", "client-key", "host-key", "Ada's phone", false);
  EXPECT_TRUE(isIdentifierText(device.id));
  EXPECT_TRUE(device.matches("client", "client-key", "host-key", false));
  EXPECT_FALSE(device.matches("client", "client-key", "host-key", true));
  EXPECT_FALSE(device.matches("client", "client-key2", "host-key", false));
  EXPECT_FALSE(device.matches("Client", "client-key", "host-key", false));
  EXPECT_FALSE(device.matches("client", "client-key", "other-host-key", false));
  const auto withAudio = USBTrustedDevice::make("client", "client-key", "host-key", "Ada's phone", true);
  EXPECT_TRUE(withAudio.matches("client", "client-key", "host-key", true));
  EXPECT_NE(withAudio.id, device.id);
  EXPECT_EQ(USBTrustedDevice::fromJson(withAudio.toJson()), withAudio);
  auto json = withAudio.toJson();
  json["allowsAudio"] = "yes";
  EXPECT_FALSE(USBTrustedDevice::fromJson(json));
}

}  // namespace
}  // namespace varnex::session

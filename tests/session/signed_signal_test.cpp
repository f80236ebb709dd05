/*
 * Tests SignedSignal, the envelope of a base64 payload, a base64 raw signature and a base64 public
 * key. A table of cases each breaks one thing in an otherwise valid request: the message before
 * signing, the envelope after it, or what the receiver expects. open() must report the first
 * failing check in its fixed order, with a reason that is a ProtocolFailure, a CryptoFailure from
 * the key parser or a SignalDecodingFailure from the decoder. Further tests cover the size limits
 * for signing and opening, encoder errors, the envelope's own JSON form and payloadDigest().
 */
#include "session/signed_signal.h"
#include "session/base64.h"
#include "session/digest.h"
#include "session/text.h"

#include "support/named_case.h"
#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

namespace varnex::session {
namespace {

using testing_support::expectRequest;
using testing_support::fixedKey;
using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::kRequestID;
using testing_support::sealBytes;
using testing_support::signOrFail;

// The viewer's request as the host expects it: the baseline every table row breaks in one place.
SignalMessage viewerRequest() {
  SignalBody body;
  body.clientName = "Viewer";
  return SignalMessage::make("request", "client", kAccountID, kHostID, kClientID, kRequestID, body, kNow);
}

std::string base64OfBytes(std::size_t count, std::uint8_t fill) {
  // count copies of fill, base64-encoded; used to forge signatures and keys of a chosen decoded
  // length.
  return base64Encode(std::vector<std::uint8_t>(count, fill));
}

// A public key on another curve, which parses as DER but is not a P-256 key.
std::string p384PublicKeyBase64() {
  // i2d_PUBKEY allocates the DER buffer itself, so it is released with OPENSSL_free along with the
  // key.
  EVP_PKEY* key = EVP_EC_gen("secp384r1");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::string text = base64Encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return text;
}

// Which variant alternative a failing row's reason must hold. protocol demands exactly
// ProtocolFailure::invalidInvitation; crypto and decoding check only the alternative.
enum class Reason { protocol, crypto, decoding };

struct OpenCase {
  const char* name;
  std::function<void(SignalMessage&)> editMessage;     // before signing
  std::function<void(SignedSignal&)> editEnvelope;     // after signing
  std::function<void(SignalExpectation&)> editExpect;  // what the receiver asks for
  std::optional<SignalCheck> failsAt;                  // nullopt: the envelope opens
  // Most rows fail on a protocol check, so that is the default.
  Reason reason = Reason::protocol;
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

// No-op editors for rows that leave that stage unchanged.
const auto kSameMessage = [](SignalMessage&) {};
const auto kSameEnvelope = [](SignedSignal&) {};
const auto kSameExpectation = [](SignalExpectation&) {};

std::function<void(SignalMessage&)> expiringAt(double offset) {
  // Keeps the request action and its 300-second window and moves only the expiry relative to kNow.
  return [offset](SignalMessage& m) { m.expiresAt = kNow + offset; };
}

std::function<void(SignalMessage&)> offerExpiringAt(double offset) {
  // Switches to offer and its 60-second window; the row must also switch the expectation with
  // kExpectOffer.
  return [offset](SignalMessage& m) {
    m.action = "offer";
    m.expiresAt = kNow + offset;
  };
}

const auto kExpectOffer = [](SignalExpectation& e) { e.action = "offer"; };

// Replaces the whole envelope with `bytes` signed by the baseline's key: content our encoder never writes.
std::function<void(SignedSignal&)> resealedAs(std::string bytes) {
  // fixedKey(1) is the key every row is signed with, so the resealed bytes pass the key and
  // signature steps and reach the decoder.
  return [bytes](SignedSignal& s) { s = sealBytes(bytes, fixedKey(1)); };
}

// Rows are grouped by the check they target, in the order open() runs its checks.
const OpenCase kOpenCases[] = {
    {"Baseline", kSameMessage, kSameEnvelope, kSameExpectation, std::nullopt},
    {"ExpectedIdentifiersAreLowercased", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) {
       // Uppercased expected IDs still open, because the receiver lowercases what it expects. The
       // message's own IDs get no such treatment, as AccountIDInUpperCaseEvenWhenExpectedSo shows.
       static const std::string account = asciiUppercased(kAccountID), host = asciiUppercased(kHostID),
                                client = asciiUppercased(kClientID), request = asciiUppercased(kRequestID);
       e.accountID = account;
       e.hostID = host;
       e.clientID = client;
       e.requestID = request;
     },
     std::nullopt},
    // Step 1: lengths.
    {"PayloadOverLimit", kSameMessage, [](SignedSignal& s) { s.payload = std::string(200'001, 'A'); },
     kSameExpectation, SignalCheck::sizes},
    {"SignatureOverLimit", kSameMessage, [](SignedSignal& s) { s.signature += "A"; }, kSameExpectation,
     SignalCheck::sizes},
    {"PublicKeyOverLimit", kSameMessage, [](SignedSignal& s) { s.publicKey = std::string(1'025, 'A'); },
     kSameExpectation, SignalCheck::sizes},
    // Step 2: the trusted key is compared as text, before anything is decoded.
    {"TrustedKeyMatches", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) {
       static const std::string key = base64Encode(fixedKey(1).publicKeyDer());
       e.trustedPublicKey = key;
     },
     std::nullopt},
    {"TrustedKeyDiffersInLetterCase", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) {
       // Uppercasing the base64 text makes a different string, and the trusted key is compared as
       // exact text, so this is refused before any decoding.
       static const std::string key = [] {
         std::string k = base64Encode(fixedKey(1).publicKeyDer());
         for (auto& c : k)
           c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : c);
         return k;
       }();
       e.trustedPublicKey = key;
     },
     SignalCheck::trustedKey},
    {"TrustedKeyOfAnotherSigner", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) {
       static const std::string key = base64Encode(fixedKey(2).publicKeyDer());
       e.trustedPublicKey = key;
     },
     SignalCheck::trustedKey},
    // Steps 3 to 5: base64.
    {"PayloadNotBase64", kSameMessage, [](SignedSignal& s) { s.payload[4] = '*'; }, kSameExpectation,
     SignalCheck::payloadEncoding},
    {"SignatureOf63Bytes", kSameMessage, [](SignedSignal& s) { s.signature = base64OfBytes(63, 1); },
     kSameExpectation, SignalCheck::signatureEncoding},
    {"SignatureOf65BytesIn88Characters", kSameMessage,
     [](SignedSignal& s) { s.signature = base64OfBytes(65, 1); }, kSameExpectation,
     SignalCheck::signatureEncoding},
    {"SignatureOf66BytesIn88Characters", kSameMessage,
     [](SignedSignal& s) { s.signature = base64OfBytes(66, 1); }, kSameExpectation,
     SignalCheck::signatureEncoding},
    {"SignatureNotBase64", kSameMessage, [](SignedSignal& s) { s.signature[0] = '-'; }, kSameExpectation,
     SignalCheck::signatureEncoding},
    {"PublicKeyNotBase64", kSameMessage, [](SignedSignal& s) { s.publicKey += "="; }, kSameExpectation,
     SignalCheck::publicKeyEncoding},
    // Step 6: the platform's key parser.
    {"PublicKeyNotDer", kSameMessage, [](SignedSignal& s) { s.publicKey = base64OfBytes(91, 0x30); },
     kSameExpectation, SignalCheck::publicKeyParse, Reason::crypto},
    {"PublicKeyWithTrailingByte", kSameMessage,
     [](SignedSignal& s) {
       auto der = *base64Decode(s.publicKey);
       // The parser must refuse bytes left over after the key structure.
       der.push_back(0);
       s.publicKey = base64Encode(der);
     },
     kSameExpectation, SignalCheck::publicKeyParse, Reason::crypto},
    {"PublicKeyOnAnotherCurve", kSameMessage, [](SignedSignal& s) { s.publicKey = p384PublicKeyBase64(); },
     kSameExpectation, SignalCheck::publicKeyParse, Reason::crypto},
    {"PublicKeyPointOffTheCurve", kSameMessage,
     [](SignedSignal& s) {
       auto der = *base64Decode(s.publicKey);
       // The DER stays well formed, but the point no longer satisfies the curve equation.
       der.back() ^= 1;  // the last byte of y
       s.publicKey = base64Encode(der);
     },
     kSameExpectation, SignalCheck::publicKeyParse, Reason::crypto},
    // Step 8: the signature.
    {"SignatureOfAnotherKey", kSameMessage,
     [](SignedSignal& s) { s.signature = signOrFail(viewerRequest(), fixedKey(2)).signature; },
     kSameExpectation, SignalCheck::signatureValid},
    {"SignatureOfAnotherMessage", kSameMessage,
     [](SignedSignal& s) { s.signature = signOrFail(viewerRequest(), fixedKey(1)).signature; },
     kSameExpectation, SignalCheck::signatureValid},
    {"SignatureAllZero", kSameMessage, [](SignedSignal& s) { s.signature = base64OfBytes(64, 0); },
     kSameExpectation, SignalCheck::signatureValid},
    {"SignatureAllOnes", kSameMessage, [](SignedSignal& s) { s.signature = base64OfBytes(64, 0xFF); },
     kSameExpectation, SignalCheck::signatureValid},
    // Step 9: the message decoder.
    {"PayloadNotJson", kSameMessage, resealedAs("not json"), kSameExpectation, SignalCheck::messageDecoding,
     Reason::decoding},
    {"PayloadWithoutNonce", kSameMessage,
     resealedAs(
         R"({"version":1,"purpose":"varnex.signal","action":"request","actor":"client","accountID":")" +
         std::string(kAccountID) + R"(","hostID":")" + std::string(kHostID) +
         R"(","expiresAt":1700000100,"body":{}})"),
     kSameExpectation, SignalCheck::messageDecoding, Reason::decoding},
    // Steps 10 to 18: the message's fields.
    {"VersionTwo", [](SignalMessage& m) { m.version = 2; }, kSameEnvelope, kSameExpectation,
     SignalCheck::version},
    {"ForeignPurpose", [](SignalMessage& m) { m.purpose = "varnex.signal.v2"; }, kSameEnvelope,
     kSameExpectation, SignalCheck::purpose},
    {"AccountIDInUpperCaseEvenWhenExpectedSo",
     [](SignalMessage& m) { m.accountID = asciiUppercased(kAccountID); }, kSameEnvelope,
     [](SignalExpectation& e) {
       static const std::string account = asciiUppercased(kAccountID);
       e.accountID = account;
     },
     SignalCheck::accountID},
    {"OtherHost", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) { e.hostID = "00000000-0000-4000-8000-000000000000"; }, SignalCheck::hostID},
    {"ActorDiffersInLetterCase", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) { e.actor = "Client"; }, SignalCheck::actor},
    {"HostActor", [](SignalMessage& m) { m.actor = "host"; }, kSameEnvelope, kSameExpectation,
     SignalCheck::actor},
    {"OtherAction", kSameMessage, kSameEnvelope, [](SignalExpectation& e) { e.action = "answer"; },
     SignalCheck::action},
    {"ClientIDWhenNoneExpected", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) { e.clientID.reset(); }, SignalCheck::clientID},
    {"NoClientIDWhenOneExpected", [](SignalMessage& m) { m.clientID.reset(); }, kSameEnvelope,
     kSameExpectation, SignalCheck::clientID},
    {"OtherClientID", [](SignalMessage& m) { m.clientID = "16fd2706-8baf-433b-82eb-8c7fada847db"; },
     kSameEnvelope, kSameExpectation, SignalCheck::clientID},
    {"RequestIDWhenNoneExpected", kSameMessage, kSameEnvelope,
     [](SignalExpectation& e) { e.requestID.reset(); }, SignalCheck::requestID},
    {"NoRequestIDWhenOneExpected", [](SignalMessage& m) { m.requestID.reset(); }, kSameEnvelope,
     kSameExpectation, SignalCheck::requestID},
    {"NonceNotAUUID", [](SignalMessage& m) { m.nonce = "once"; }, kSameEnvelope, kSameExpectation,
     SignalCheck::nonce},
    {"NonceInUpperCaseIsAUUID", [](SignalMessage& m) { m.nonce = asciiUppercased(m.nonce); }, kSameEnvelope,
     kSameExpectation, std::nullopt},
    // Step 19: expiry windows.
    {"OfferExpiringNow", offerExpiringAt(0), kSameEnvelope, kExpectOffer, SignalCheck::expiry},
    {"OfferExpiredBefore", offerExpiringAt(-5), kSameEnvelope, kExpectOffer, SignalCheck::expiry},
    {"OfferExpiringJustAfterNow", offerExpiringAt(0.001), kSameEnvelope, kExpectOffer, std::nullopt},
    {"OfferAtNowPlus61", offerExpiringAt(61), kSameEnvelope, kExpectOffer, std::nullopt},
    {"OfferAtNowPlus61AndAHalf", offerExpiringAt(61.5), kSameEnvelope, kExpectOffer, SignalCheck::expiry},
    {"OfferAtNowPlus301", offerExpiringAt(301), kSameEnvelope, kExpectOffer, SignalCheck::expiry},
    {"RequestAtNowPlus301", expiringAt(301), kSameEnvelope, kSameExpectation, std::nullopt},
    {"RequestAtNowPlus301AndAHalf", expiringAt(301.5), kSameEnvelope, kSameExpectation, SignalCheck::expiry},
    {"CandidateAtNowPlus301",
     [](SignalMessage& m) {
       m.action = "candidate";
       m.expiresAt = kNow + 301;
     },
     kSameEnvelope, [](SignalExpectation& e) { e.action = "candidate"; }, std::nullopt},
    {"CapitalisedRequestGetsTheShortWindow",
     [](SignalMessage& m) {
       // The capitalised action gets the 60-second window, so +300 is too far ahead.
       m.action = "Request";
       m.expiresAt = kNow + 300;
     },
     kSameEnvelope, [](SignalExpectation& e) { e.action = "Request"; }, SignalCheck::expiry},
};

class OpenEnvelope : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenEnvelope, FailsAtTheFirstBrokenCheck) {
  const auto& c = GetParam();
  // Each row edits the message, signs it with fixedKey(1), edits the envelope and the expectation,
  // then opens at kNow.
  auto message = viewerRequest();
  c.editMessage(message);
  auto envelope = signOrFail(message, fixedKey(1));
  c.editEnvelope(envelope);
  auto expected = expectRequest();
  c.editExpect(expected);

  const auto opened = envelope.open(expected, kNow);
  if (!c.failsAt) {
    ASSERT_TRUE(opened.has_value()) << caseName(opened.error().check);
    // A successful open must return the message exactly as it was signed.
    EXPECT_EQ(*opened, message);
    return;
  }
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().check, *c.failsAt) << caseName(opened.error().check);
  switch (c.reason) {
    case Reason::protocol:
      EXPECT_EQ(opened.error().reason, (std::variant<ProtocolFailure, CryptoFailure, SignalDecodingFailure>{
                                           ProtocolFailure::invalidInvitation}));
      break;
    case Reason::crypto:
      EXPECT_TRUE(std::holds_alternative<CryptoFailure>(opened.error().reason));
      break;
    case Reason::decoding:
      EXPECT_TRUE(std::holds_alternative<SignalDecodingFailure>(opened.error().reason));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenEnvelope, testing::ValuesIn(kOpenCases), testing_support::NamedCase{});

TEST(OpenEnvelope, DecodingErrorsArePassedOnUnchanged) {
  const auto key = fixedKey(1);
  // The decoder's own error values reach the caller as the reason: "[" gives malformedJson and
  // "{}" gives invalidStructure.
  EXPECT_EQ(sealBytes("[", key).open(expectRequest(), kNow).error().reason,
            (std::variant<ProtocolFailure, CryptoFailure, SignalDecodingFailure>{
                SignalDecodingFailure::malformedJson}));
  EXPECT_EQ(sealBytes("{}", key).open(expectRequest(), kNow).error().reason,
            (std::variant<ProtocolFailure, CryptoFailure, SignalDecodingFailure>{
                SignalDecodingFailure::invalidStructure}));
  // The platform's own code comes through for a key that is not DER at all.
  auto envelope = signOrFail(viewerRequest(), key);
  // Ten bytes of 0x04 are not DER at all; the CryptoFailure must keep the parser's nonzero code.
  envelope.publicKey = base64OfBytes(10, 0x04);
  const auto failure = std::get<CryptoFailure>(envelope.open(expectRequest(), kNow).error().reason);
  EXPECT_NE(failure.code, 0u);
}

// A message whose JSON is exactly `bytes` long, padded through the client name.
SignalMessage messageOfJsonSize(std::size_t bytes) {
  auto message = viewerRequest();
  const std::size_t base = encodeJson(message.toJson())->size();
  // Each 'x' adds one encoded byte because it needs no escaping, so the JSON grows by exactly
  // bytes - base; bytes must not be below base.
  message.body.clientName = std::string("Viewer") + std::string(bytes - base, 'x');
  EXPECT_EQ(encodeJson(message.toJson())->size(), bytes);
  return message;
}

TEST(SignedSignalLimits, LargestSignableMessageFillsThePayloadLimitAndOpens) {
  const auto key = fixedKey(1);
  // kMaxSignedMessageBytes of JSON encode to kMaxPayloadBytes of base64, so the largest signable
  // message still passes the size check on opening.
  const auto envelope = signOrFail(messageOfJsonSize(SignedSignal::kMaxSignedMessageBytes), key);
  EXPECT_EQ(envelope.payload.size(),
            SignedSignal::kMaxPayloadBytes);  // 150,000 bytes are 200,000 base64 characters
  EXPECT_TRUE(envelope.open(expectRequest(), kNow).has_value());

  // One byte more is refused at the size step, before any decoding.
  auto oversized = envelope;
  // The appended 'A' also breaks the base64, but sizes runs first, so that is the check reported.
  oversized.payload += "A";
  EXPECT_EQ(oversized.open(expectRequest(), kNow).error().check, SignalCheck::sizes);
}

TEST(SignedSignalLimits, MessageOneByteOverTheSigningLimitIsUnavailable) {
  // Signing refuses by the size of the encoded JSON: one byte over the limit gives
  // ProtocolFailure::unavailable.
  const auto result =
      SignedSignal::signing(messageOfJsonSize(SignedSignal::kMaxSignedMessageBytes + 1), fixedKey(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignalSigningError{ProtocolFailure::unavailable});
}

TEST(SignedSignalLimits, UnencodableMessageFailsWithTheEncodersError) {
  auto message = viewerRequest();
  // encodeJson's invalidValue is passed on unchanged as the signing error.
  message.body.clientName = "\xff";  // not UTF-8
  const auto result = SignedSignal::signing(message, fixedKey(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SignalSigningError{JsonEncodingFailure::invalidValue});
}

TEST(SignedSignal, CarriesTheExactEncodedBytesTheSignatureAndTheKey) {
  const auto key = fixedKey(1);
  const auto message = viewerRequest();
  const auto envelope = signOrFail(message, key);
  const auto payload = base64Decode(envelope.payload);
  ASSERT_TRUE(payload.has_value());
  // The payload decodes to exactly the bytes encodeJson produces, so signer and encoder agree on
  // the canonical form.
  EXPECT_EQ(std::string(payload->begin(), payload->end()), *encodeJson(message.toJson()));
  EXPECT_EQ(envelope.signature.size(), 88u);
  EXPECT_EQ(base64Decode(envelope.publicKey), key.publicKeyDer());
  EXPECT_EQ(SignedSignal::fromJson(envelope.toJson()), envelope);
  // An object without a publicKey member does not parse as an envelope.
  EXPECT_EQ(SignedSignal::fromJson(*parseJson(R"({"payload":"","signature":""})")), std::nullopt);
}

TEST(PayloadDigest, NamesThePayloadTextNotItsBytes) {
  const auto key = fixedKey(1);
  const auto message = viewerRequest();
  // payloadDigest() hashes the base64 payload text, not the JSON inside it. Two signatures of one
  // message differ, since ECDSA draws a fresh nonce, yet they share a digest. Two fresh
  // viewerRequests differ in their message nonce, so their digests differ.
  const auto first = signOrFail(message, key);
  const auto again = signOrFail(message, key);
  EXPECT_NE(first.signature, again.signature);  // a fresh ECDSA nonce each time
  EXPECT_EQ(first.payloadDigest(), again.payloadDigest());
  EXPECT_EQ(first.payloadDigest(), sha256Hex(first.payload));
  EXPECT_NE(first.payloadDigest(), sha256Hex(*encodeJson(message.toJson())));
  EXPECT_NE(signOrFail(viewerRequest(), key).payloadDigest(),
            signOrFail(viewerRequest(), key).payloadDigest());
  EXPECT_EQ(SignedSignal{}.payloadDigest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace varnex::session

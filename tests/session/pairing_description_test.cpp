/*
 * Tests PairingDescription, the offer/answer record holding host and session identifiers, expiry,
 * display geometry, feature flags and SDP text. A host offer and a matching viewer answer are
 * built from fixed values. The tests check the JSON encoding (keys in sorted order, absent
 * optionals left out), the decoder's rules on size, structure, kind, identifiers, name bytes,
 * geometry, expiry and SDP, and validateAnswer's comparison of an answer against the host's offer.
 * Every decode failure is reported as invalidInvitation, while answer validation distinguishes
 * expired from wrongSession.
 */
#include "session/pairing_description.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace varnex::session {
namespace {

// A fixed clock in seconds. The expected encoding shows the offer expiring at 1700000300.0, which
// is 300 seconds of kOfferLifetime later.
constexpr double kDescriptionNow = 1'700'000'000.0;
const std::string kDescriptionHostID = "6f1c2b9e-8d4a-4c3b-9e21-0a7f5d3c2b1a";
const std::string kSessionID = "0b8e6a52-3c1d-4f7e-a9b0-5d2c4e6f8a10";

// A minimal description the decoder accepts, padded with an attribute line to `size` bytes if asked.
std::string sdpText(std::size_t size = 0) {
  // The decoder's minimum: text starting with "v=0", lines ending in CRLF, and a sha-256
  // fingerprint line.
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 "
      "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n";
  if (size > sdp.size()) {
    const std::string line = "a=x:";
    // The filler is "a=x:", then p's, then CRLF, so the p count is the target minus the current
    // size minus 4 minus 2. The target must exceed the base text by at least 6 bytes.
    sdp += line + std::string(size - sdp.size() - line.size() - 2, 'p') + "\r\n";
  }
  return sdp;
}

PairingDescription hostOffer() {
  return PairingDescription({.kind = "offer",
                             .hostID = kDescriptionHostID,
                             .hostName = "Studio",
                             .sessionID = kSessionID,
                             .expiresAt = kDescriptionNow + PairingDescription::kOfferLifetime,
                             .geometry = {.revision = 3, .width = 2560, .height = 1440},
                             .control = true,
                             .fileTransfer = true,
                             .sdp = sdpText()});
}

PairingDescription viewerAnswer() {
  // The answer copies the offer so every compared field matches. Only the name and the SDP differ,
  // and validateAnswer does not compare those.
  PairingDescription answer = hostOffer();
  answer.kind = "answer";
  answer.hostName = "Viewer's idea of the name";
  answer.sdp = sdpText() + "a=setup:active\r\n";
  return answer;
}

// The JSON text of `base` after `change`; `change` works on the JSON so that it can break types and keys.
std::string textOf(const PairingDescription& base, const std::function<void(Json&)>& change = {}) {
  // change edits the Json tree, so it can remove keys or set types that the struct itself could
  // never hold.
  Json json = base.toJson();
  if (change) change(json);
  return json.dump();
}
std::string offerWith(const std::function<void(Json&)>& change) { return textOf(hostOffer(), change); }
std::string answerWith(const std::function<void(Json&)>& change) { return textOf(viewerAnswer(), change); }

std::string paddedTo(std::string text, std::size_t size) {
  // Callers always pass a larger size, so this only appends spaces and never cuts the text.
  text.resize(size, ' ');  // JSON allows white space after the value
  return text;
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  // Only the first match is replaced, and the text is returned unchanged when the pattern is
  // missing.
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

std::set<std::string> encodedKeysOf(std::string_view text) {
  std::set<std::string> keys;
  // Text that does not parse, or is not an object, gives an empty set.
  const auto json = parseJson(text);
  if (json && json->is_object())
    for (const auto& item : json->items()) keys.insert(item.key());
  return keys;
}

TEST(PairingDescriptionEncoding, HostOfferLeavesOutFalseAndAbsentOptionals) {
  auto offer = hostOffer();
  // A short SDP keeps the expected string readable, and the encoder does not validate the SDP.
  offer.sdp = "v=0\r\na=fingerprint:sha-256 AB\r\n";
  // Keys come out in sorted order, the expiry double keeps its ".0", and no unset optional
  // appears.
  EXPECT_EQ(offer.encoded(),
            R"({"control":true,"expiresAt":1700000300.0,"fileTransfer":true,)"
            R"("geometry":{"height":1440,"revision":3,"width":2560},)"
            R"("hostID":"6f1c2b9e-8d4a-4c3b-9e21-0a7f5d3c2b1a","hostName":"Studio","kind":"offer",)"
            R"("sdp":"v=0\r\na=fingerprint:sha-256 AB\r\n",)"
            R"("sessionID":"0b8e6a52-3c1d-4f7e-a9b0-5d2c4e6f8a10","version":1})");
}

TEST(PairingDescriptionEncoding, KeySetsFollowTheFlags) {
  auto fields = PairingDescription::Fields{.kind = "answer",
                                           .hostID = kDescriptionHostID,
                                           .hostName = "Studio",
                                           .sessionID = kSessionID,
                                           .expiresAt = kDescriptionNow + 300,
                                           .geometry = {.revision = 1, .width = 8, .height = 8},
                                           .control = false,
                                           .fileTransfer = false,
                                           .sdp = sdpText()};
  const std::set<std::string> required = {"version",   "kind",     "hostID",  "hostName",     "sessionID",
                                          "expiresAt", "geometry", "control", "fileTransfer", "sdp"};
  // With every optional unset, exactly these ten keys are written. control and fileTransfer appear
  // even when false.
  EXPECT_EQ(encodedKeysOf(*PairingDescription(fields).encoded()), required);

  fields.audio = true;
  fields.clipboard = true;
  fields.trickle = true;
  fields.microphone = RemoteMicrophoneDestination::macApps;
  fields.hideCapturedCursor = false;  // stored as given, so a false choice still travels
  const PairingDescription all(fields);
  auto everything = required;
  everything.insert({"audio", "clipboard", "trickle", "microphone", "hideCapturedCursor"});
  // Setting each optional adds exactly its own key to the required set.
  EXPECT_EQ(encodedKeysOf(*all.encoded()), everything);
  const auto json = *parseJson(*all.encoded());
  EXPECT_EQ(json["microphone"], "macApps");
  EXPECT_EQ(json["hideCapturedCursor"], false);
  EXPECT_EQ(json["audio"], true);
}

TEST(PairingDescriptionEncoding, EncoderFailuresArePassedOn) {
  auto bad = hostOffer();
  // Infinity cannot be written as JSON, and neither can the invalid UTF-8 byte in the name.
  // encoded passes the encoder's failure on instead of returning text.
  bad.expiresAt = std::numeric_limits<double>::infinity();
  EXPECT_EQ(bad.encoded(), std::unexpected(JsonEncodingFailure::invalidValue));
  bad = hostOffer();
  bad.hostName = "Stu\xff";
  EXPECT_EQ(bad.encoded(), std::unexpected(JsonEncodingFailure::invalidValue));
}

TEST(PairingDescriptionEncoding, DecodeRestoresWhatWasEncoded) {
  const auto offer = hostOffer();
  // decode takes the text, the kind the caller expects, and the current time.
  EXPECT_EQ(PairingDescription::decode(*offer.encoded(), "offer", kDescriptionNow), offer);

  auto answer = viewerAnswer();
  answer.microphone = RemoteMicrophoneDestination::talkback;
  answer.hideCapturedCursor = true;
  answer.audio = false;  // a peer's explicit false survives decoding as false, not as absent
  const auto decoded = PairingDescription::decode(*answer.encoded(), "answer", kDescriptionNow);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, answer);
  EXPECT_EQ(decoded->audio, std::optional<bool>(false));
  // A flag that was never set stays nullopt, which is distinct from an explicit false.
  EXPECT_EQ(decoded->clipboard, std::nullopt);
}

struct PairingDescriptionDecodeCase {
  const char* name;
  std::string text;
  std::string_view kind;
  double now;
  bool accepted;
  friend void PrintTo(const PairingDescriptionDecodeCase& c, std::ostream* os) { *os << c.name; }
};

// Built once at static initialisation. It is defined after kDescriptionHostID and kSessionID
// because building it reads both.
const std::string kOfferText = textOf(hostOffer());

// One broken condition per row, in the order the decoder checks them.
const PairingDescriptionDecodeCase kPairingDescriptionDecodeCases[] = {
    {"ValidOffer", kOfferText, "offer", kDescriptionNow, true},
    {"ValidAnswer", textOf(viewerAnswer()), "answer", kDescriptionNow, true},
    // 1. whole text size, before parsing
    {"TextAtLimit", paddedTo(kOfferText, 131'072), "offer", kDescriptionNow, true},
    {"TextOneOverLimit", paddedTo(kOfferText, 131'073), "offer", kDescriptionNow, false},
    // 2. JSON and record structure
    {"NotJson", "not json", "offer", kDescriptionNow, false},
    {"TrailingGarbage", kOfferText + "x", "offer", kDescriptionNow, false},
    {"NotAnObject", "[" + kOfferText + "]", "offer", kDescriptionNow, false},
    {"MissingSdp", offerWith([](Json& j) { j.erase("sdp"); }), "offer", kDescriptionNow, false},
    {"MissingControl", offerWith([](Json& j) { j.erase("control"); }), "offer", kDescriptionNow, false},
    {"NullFileTransfer", offerWith([](Json& j) { j["fileTransfer"] = nullptr; }), "offer", kDescriptionNow,
     false},
    {"ControlAsText", offerWith([](Json& j) { j["control"] = "true"; }), "offer", kDescriptionNow, false},
    {"ExpiryAsText", offerWith([](Json& j) { j["expiresAt"] = "1700000300"; }), "offer", kDescriptionNow,
     false},
    {"VersionAsFraction", offerWith([](Json& j) { j["version"] = 1.5; }), "offer", kDescriptionNow, false},
    {"AudioAsNumber", offerWith([](Json& j) { j["audio"] = 1; }), "offer", kDescriptionNow, false},
    {"GeometryMissingWidth", offerWith([](Json& j) { j["geometry"].erase("width"); }), "offer",
     kDescriptionNow, false},
    {"GeometryFractionalSide", offerWith([](Json& j) { j["geometry"]["width"] = 1920.5; }), "offer",
     kDescriptionNow, false},
    {"UnknownMicrophone", offerWith([](Json& j) { j["microphone"] = "speakers"; }), "offer", kDescriptionNow,
     false},
    {"MicrophoneOtherCase", offerWith([](Json& j) { j["microphone"] = "Talkback"; }), "offer",
     kDescriptionNow, false},
    {"InvalidUtf8InName", R"({"hostName":")" + std::string("\xc3") + R"("})", "offer", kDescriptionNow,
     false},
    {"UnknownKeysIgnored", offerWith([](Json& j) {
       // An unknown key holding a nested object is skipped as readily as a scalar.
       j["future"] = {{"x", 1}};
     }),
     "offer", kDescriptionNow, true},
    {"NullOptionalReadsAbsent", offerWith([](Json& j) { j["audio"] = nullptr; }), "offer", kDescriptionNow,
     true},
    // 3. version and kind
    {"VersionTwo", offerWith([](Json& j) { j["version"] = 2; }), "offer", kDescriptionNow, false},
    {"VersionZero", offerWith([](Json& j) { j["version"] = 0; }), "offer", kDescriptionNow, false},
    {"OfferWhereAnswerExpected", kOfferText, "answer", kDescriptionNow, false},
    {"AnswerWhereOfferExpected", textOf(viewerAnswer()), "offer", kDescriptionNow, false},
    {"KindOtherCase", offerWith([](Json& j) { j["kind"] = "Offer"; }), "offer", kDescriptionNow, false},
    // 4. identifiers
    {"HostIDNotUUID", offerWith([](Json& j) { j["hostID"] = "host-1"; }), "offer", kDescriptionNow, false},
    {"SessionIDNotUUID", offerWith([](Json& j) { j["sessionID"] = kSessionID + "0"; }), "offer",
     kDescriptionNow, false},
    {"SessionIDBraced", offerWith([](Json& j) { j["sessionID"] = "{" + kSessionID + "}"; }), "offer",
     kDescriptionNow, false},
    {"UpperCaseIDsAreIdentifiers",
     offerWith([](Json& j) { j["hostID"] = "6F1C2B9E-8D4A-4C3B-9E21-0A7F5D3C2B1A"; }), "offer",
     kDescriptionNow, true},
    // 5. host name bytes
    {"HostNameEmpty", offerWith([](Json& j) { j["hostName"] = ""; }), "offer", kDescriptionNow, false},
    {"HostNameOneByte", offerWith([](Json& j) { j["hostName"] = "h"; }), "offer", kDescriptionNow, true},
    {"HostName128Bytes", offerWith([](Json& j) { j["hostName"] = std::string(128, 'h'); }), "offer",
     kDescriptionNow, true},
    {"HostName129Bytes", offerWith([](Json& j) { j["hostName"] = std::string(129, 'h'); }), "offer",
     kDescriptionNow, false},
    {"HostName43EuroSignsIs129Bytes", offerWith([](Json& j) {
       // "€" takes 3 bytes in UTF-8, so 43 of them make 129 bytes. The 128 limit counts bytes, not
       // characters.
       std::string name;
       for (int i = 0; i < 43; ++i) name += "\u20ac";
       j["hostName"] = name;
     }),
     "offer", kDescriptionNow, false},
    {"HostNameControlCharactersNotChecked", offerWith([](Json& j) { j["hostName"] = "a\tb\u200b"; }), "offer",
     kDescriptionNow, true},
    // 6. geometry
    {"GeometryRevisionZero", offerWith([](Json& j) { j["geometry"]["revision"] = 0; }), "offer",
     kDescriptionNow, false},
    {"GeometryRevisionOne", offerWith([](Json& j) { j["geometry"]["revision"] = 1; }), "offer",
     kDescriptionNow, true},
    {"GeometryWidthZero", offerWith([](Json& j) { j["geometry"]["width"] = 0; }), "offer", kDescriptionNow,
     false},
    {"GeometryHeightZero", offerWith([](Json& j) { j["geometry"]["height"] = 0; }), "offer", kDescriptionNow,
     false},
    {"GeometryWidth8193", offerWith([](Json& j) { j["geometry"]["width"] = 8193; }), "offer", kDescriptionNow,
     false},
    {"GeometryHeight8193", offerWith([](Json& j) { j["geometry"]["height"] = 8193; }), "offer",
     kDescriptionNow, false},
    {"GeometrySides1And8192", offerWith([](Json& j) {
       // Sides of 1 and 8192 are the accepted extremes, since 0 and 8193 are refused above.
       j["geometry"] = {{"revision", 9}, {"width", 1}, {"height", 8192}};
     }),
     "offer", kDescriptionNow, true},
    // 7. microphone needs control
    {"MicrophoneWithoutControlInOffer", offerWith([](Json& j) {
       // A microphone destination requires control, in an offer as in an answer.
       j["microphone"] = "talkback";
       j["control"] = false;
     }),
     "offer", kDescriptionNow, false},
    {"MicrophoneWithoutControlInAnswer", answerWith([](Json& j) {
       j["microphone"] = "macApps";
       j["control"] = false;
     }),
     "answer", kDescriptionNow, false},
    {"MicrophoneWithControl", offerWith([](Json& j) { j["microphone"] = "macApps"; }), "offer",
     kDescriptionNow, true},
    // 8. captured-cursor choice only in an answer that accepts control
    {"HideCursorInOffer", offerWith([](Json& j) { j["hideCapturedCursor"] = true; }), "offer",
     kDescriptionNow, false},
    {"HideCursorFalseInOffer", offerWith([](Json& j) { j["hideCapturedCursor"] = false; }), "offer",
     kDescriptionNow, false},
    {"HideCursorInAnswerWithoutControl", answerWith([](Json& j) {
       // Any hideCapturedCursor is refused in an offer, and in an answer it is allowed only while
       // control is on.
       j["hideCapturedCursor"] = true;
       j["control"] = false;
     }),
     "answer", kDescriptionNow, false},
    {"HideCursorInAnswerWithControl", answerWith([](Json& j) { j["hideCapturedCursor"] = true; }), "answer",
     kDescriptionNow, true},
    // 9. expiry window (now, now + 301]
    {"ExpiryAtNow", offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow; }), "offer", kDescriptionNow,
     false},
    {"ExpiryInThePast", offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow - 10; }), "offer",
     kDescriptionNow, false},
    {"ExpiryJustAfterNow", offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow + 0.001; }), "offer",
     kDescriptionNow, true},
    {"ExpiryAtNowPlus301", offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow + 301; }), "offer",
     kDescriptionNow, true},
    {"ExpiryAtNowPlus301_001", offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow + 301.001; }),
     "offer", kDescriptionNow, false},
    {"ExpiryAsInteger", offerWith([](Json& j) { j["expiresAt"] = 1'700'000'300; }), "offer", kDescriptionNow,
     true},
    // JSON has no infinity or not-a-number: a number that overflows a double and a NaN token are refused.
    {"ExpiryOverflowsToInfinity", replaced(kOfferText, "1700000300.0", "1e400"), "offer", kDescriptionNow,
     false},
    {"ExpiryNaNToken", R"({"expiresAt":NaN})", "offer", kDescriptionNow, false},
    {"NowNotANumber", kOfferText, "offer", std::numeric_limits<double>::quiet_NaN(), false},
    {"NowMinusInfinity", kOfferText, "offer", -std::numeric_limits<double>::infinity(), false},
    // 10. session description
    {"SdpAtLimit", offerWith([](Json& j) { j["sdp"] = sdpText(100'000); }), "offer", kDescriptionNow, true},
    {"SdpOneOverLimit", offerWith([](Json& j) { j["sdp"] = sdpText(100'001); }), "offer", kDescriptionNow,
     false},
    {"SdpBareLineFeed",
     offerWith([](Json& j) { j["sdp"] = "v=0\no=- 1 2 IN IP4 127.0.0.1\na=fingerprint:sha-256 AB:CD\n"; }),
     "offer", kDescriptionNow, false},
    {"SdpNotStartingWithVersion", offerWith([](Json& j) { j["sdp"] = "\r\n" + sdpText(); }), "offer",
     kDescriptionNow, false},
    {"SdpFingerprintOfAnotherHash",
     offerWith([](Json& j) { j["sdp"] = "v=0\r\ns=-\r\na=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B\r\n"; }),
     "offer", kDescriptionNow, false},
    {"SdpFingerprintWithoutSpace",
     offerWith([](Json& j) { j["sdp"] = "v=0\r\ns=-\r\na=fingerprint:sha-256\r\n"; }), "offer",
     kDescriptionNow, false},
};

class PairingDescriptionDecode : public testing::TestWithParam<PairingDescriptionDecodeCase> {};

TEST_P(PairingDescriptionDecode, AcceptsOrRefusesAsInvalidInvitation) {
  const auto& c = GetParam();
  // Only the decoder's outcome matters here, since no answer validation follows.
  const auto result = PairingDescription::decode(c.text, c.kind, c.now);
  if (c.accepted) {
    // On an unexpected refusal, caseName turns the error into a readable name.
    ASSERT_TRUE(result) << caseName(result.error());
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_EQ(result->version, 1);
  } else {
    ASSERT_FALSE(result);
    // Every refusal, whichever rule it broke, is reported as invalidInvitation.
    EXPECT_EQ(result.error(), ProtocolFailure::invalidInvitation);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PairingDescriptionDecode, testing::ValuesIn(kPairingDescriptionDecodeCases),
                         testing_support::NamedCase{});

TEST(PairingDescriptionDecode, BoundaryTextsHaveTheirIntendedSizes) {
  // Guards the table above: its limit rows only mean something at these exact sizes.
  EXPECT_EQ(paddedTo(kOfferText, 131'072).size(), 131'072u);
  EXPECT_EQ(sdpText(100'000).size(), 100'000u);
  EXPECT_EQ(sdpText(100'001).size(), 100'001u);
  // After a round trip through JSON text, 301.001 must still be larger than now + 301, or its row
  // would not test the edge.
  const auto json = *parseJson(offerWith([](Json& j) { j["expiresAt"] = kDescriptionNow + 301.001; }));
  EXPECT_GT(json["expiresAt"].get<double>(), kDescriptionNow + 301);
  // replaced leaves the text unchanged when the pattern is missing, so this proves 1e400 really
  // took the place of the expiry.
  EXPECT_NE(replaced(kOfferText, "1700000300.0", "1e400").find(R"("expiresAt":1e400,)"), std::string::npos);
}

// change edits both the answer and the offer before validation. A nullopt failure means the answer
// must be accepted.
struct AnswerCase {
  const char* name;
  std::function<void(PairingDescription& answer, PairingDescription& offer)> change;
  double now;
  std::optional<ProtocolFailure> failure;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

using PD = PairingDescription;
constexpr auto kExpired = ProtocolFailure::expired;
constexpr auto kWrong = ProtocolFailure::wrongSession;
// This equals the expiresAt that hostOffer sets, because the lifetime is 300.
const double kOfferExpiry = kDescriptionNow + 300;

// Expiry is checked first: a time at or past the offer's expiry, or a NaN time, gives expired.
// Otherwise every compared field must match exactly, down to ID letter case and one millisecond of
// expiry. An absent flag equals false, and an answer may leave out a microphone the offer
// proposed.
const AnswerCase kAnswerCases[] = {
    {"Matching", [](PD&, PD&) {}, kDescriptionNow, std::nullopt},
    {"JustBeforeExpiry", [](PD&, PD&) {}, kOfferExpiry - 0.001, std::nullopt},
    {"AtExpiry", [](PD&, PD&) {}, kOfferExpiry, kExpired},
    {"AfterExpiry", [](PD&, PD&) {}, kOfferExpiry + 60, kExpired},
    {"NowNotANumber", [](PD&, PD&) {}, std::numeric_limits<double>::quiet_NaN(), kExpired},
    {"ExpiredWinsOverWrongSession",
     [](PD& a, PD&) {
       // This answer has both the wrong session and declined control, yet at expiry the result is
       // expired, so time is checked before content.
       a.sessionID = kDescriptionHostID;
       a.control = false;
     },
     kOfferExpiry, kExpired},
    {"KindOffer", [](PD& a, PD&) { a.kind = "offer"; }, kDescriptionNow, kWrong},
    {"OtherHost", [](PD& a, PD&) { a.hostID = kSessionID; }, kDescriptionNow, kWrong},
    {"HostIDInUpperCase", [](PD& a, PD&) { a.hostID = "6F1C2B9E-8D4A-4C3B-9E21-0A7F5D3C2B1A"; },
     kDescriptionNow, kWrong},
    {"OtherSession", [](PD& a, PD&) { a.sessionID = kDescriptionHostID; }, kDescriptionNow, kWrong},
    {"OtherExpiry", [](PD& a, PD&) { a.expiresAt += 0.001; }, kDescriptionNow, kWrong},
    {"OtherGeometryRevision", [](PD& a, PD&) { a.geometry.revision = 4; }, kDescriptionNow, kWrong},
    {"OtherGeometryWidth", [](PD& a, PD&) { a.geometry.width = 1920; }, kDescriptionNow, kWrong},
    {"OtherGeometryHeight", [](PD& a, PD&) { a.geometry.height = 1080; }, kDescriptionNow, kWrong},
    {"ControlDeclined", [](PD& a, PD&) { a.control = false; }, kDescriptionNow, kWrong},
    {"FileTransferMismatch", [](PD& a, PD&) { a.fileTransfer = false; }, kDescriptionNow, kWrong},
    {"AbsentAudioEqualsFalse", [](PD& a, PD&) { a.audio = false; }, kDescriptionNow, std::nullopt},
    {"AudioTrueAgainstNone", [](PD& a, PD&) { a.audio = true; }, kDescriptionNow, kWrong},
    {"AudioAbsentAgainstTrue", [](PD&, PD& o) { o.audio = true; }, kDescriptionNow, kWrong},
    {"ClipboardFalseAgainstNone", [](PD& a, PD&) { a.clipboard = false; }, kDescriptionNow, std::nullopt},
    {"ClipboardMismatch", [](PD&, PD& o) { o.clipboard = true; }, kDescriptionNow, kWrong},
    {"TrickleMismatch", [](PD& a, PD&) { a.trickle = true; }, kDescriptionNow, kWrong},
    {"SameMicrophone",
     [](PD& a, PD& o) { a.microphone = o.microphone = RemoteMicrophoneDestination::talkback; },
     kDescriptionNow, std::nullopt},
    {"MicrophoneNotOffered", [](PD& a, PD&) { a.microphone = RemoteMicrophoneDestination::talkback; },
     kDescriptionNow, kWrong},
    {"OtherMicrophone",
     [](PD& a, PD& o) {
       // Answer and offer microphones must name the same destination.
       a.microphone = RemoteMicrophoneDestination::macApps;
       o.microphone = RemoteMicrophoneDestination::talkback;
     },
     kDescriptionNow, kWrong},
    {"MicrophoneDeclined", [](PD&, PD& o) { o.microphone = RemoteMicrophoneDestination::macApps; },
     kDescriptionNow, std::nullopt},
    {"MicrophoneWithoutControl",
     [](PD& a, PD& o) {
       // Matching microphones still fail once control is off, because the microphone needs
       // control.
       a.microphone = o.microphone = RemoteMicrophoneDestination::talkback;
       a.control = o.control = false;
     },
     kDescriptionNow, kWrong},
    {"HideCursorWithControl", [](PD& a, PD&) { a.hideCapturedCursor = true; }, kDescriptionNow, std::nullopt},
    {"HideCursorWithoutControl",
     [](PD& a, PD& o) {
       // Even a false hideCapturedCursor fails without control, so the key's presence breaks it
       // and not its value.
       a.hideCapturedCursor = false;
       a.control = o.control = false;
     },
     kDescriptionNow, kWrong},
    {"NameAndSdpNotCompared",
     [](PD& a, PD&) {
       // validateAnswer ignores the host name and the SDP text entirely.
       a.hostName = "x";
       a.sdp = "anything";
     },
     kDescriptionNow, std::nullopt},
};

class PairingDescriptionValidateAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(PairingDescriptionValidateAnswer, ChecksTheAnswerAgainstItsOffer) {
  const auto& c = GetParam();
  auto offer = hostOffer();
  auto answer = viewerAnswer();
  c.change(answer, offer);
  // validateAnswer is called on the answer and given the offer together with the time.
  const auto result = answer.validateAnswer(offer, c.now);
  if (!c.failure) {
    EXPECT_TRUE(result) << caseName(result.error());
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.failure) << caseName(result.error());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PairingDescriptionValidateAnswer, testing::ValuesIn(kAnswerCases),
                         testing_support::NamedCase{});

TEST(PairingDescriptionValidateAnswer, DecodedAnswerToEncodedOffer) {
  // The road a session takes: its own offer as text, the viewer's answer as text, both decoded.
  const auto offer = hostOffer();
  auto viewer = viewerAnswer();
  viewer.hideCapturedCursor = true;
  // The answer is decoded one second after the offer was made and validated two seconds after,
  // both inside the 300-second window.
  const auto answer = PairingDescription::decode(*viewer.encoded(), "answer", kDescriptionNow + 1);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->validateAnswer(*PairingDescription::decode(*offer.encoded(), "offer", kDescriptionNow),
                                     kDescriptionNow + 2));
}

TEST(RemoteMicrophoneDestination, RawValuesRoundTrip) {
  // Each destination must match its raw string as a string, as JSON, and when parsed back.
  for (const auto& [destination, raw] : {std::pair{RemoteMicrophoneDestination::talkback, "talkback"},
                                         std::pair{RemoteMicrophoneDestination::macApps, "macApps"}}) {
    EXPECT_EQ(rawValue(destination), raw);
    EXPECT_EQ(toJson(destination), Json(raw));
    EXPECT_EQ(remoteMicrophoneDestinationFromJson(Json(raw)), destination);
  }
  // Raw parsing is case-sensitive and refuses an empty string. The JSON reader refuses a
  // non-string value.
  EXPECT_EQ(remoteMicrophoneDestinationFromRaw("macapps"), std::nullopt);
  EXPECT_EQ(remoteMicrophoneDestinationFromRaw(""), std::nullopt);
  EXPECT_EQ(remoteMicrophoneDestinationFromJson(Json(1)), std::nullopt);
}

}  // namespace
}  // namespace varnex::session

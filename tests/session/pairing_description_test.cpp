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

constexpr double kNow = 1'700'000'000.0;
const std::string kHostID = "6f1c2b9e-8d4a-4c3b-9e21-0a7f5d3c2b1a";
const std::string kSessionID = "0b8e6a52-3c1d-4f7e-a9b0-5d2c4e6f8a10";

// A minimal description the decoder accepts, padded with an attribute line to `size` bytes if asked.
std::string sdpText(std::size_t size = 0) {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 "
      "D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F\r\n";
  if (size > sdp.size()) {
    const std::string line = "a=x:";
    sdp += line + std::string(size - sdp.size() - line.size() - 2, 'p') + "\r\n";
  }
  return sdp;
}

PairingDescription hostOffer() {
  return PairingDescription({.kind = "offer",
                             .hostID = kHostID,
                             .hostName = "Studio",
                             .sessionID = kSessionID,
                             .expiresAt = kNow + PairingDescription::kOfferLifetime,
                             .geometry = {.revision = 3, .width = 2560, .height = 1440},
                             .control = true,
                             .fileTransfer = true,
                             .sdp = sdpText()});
}

PairingDescription viewerAnswer() {
  PairingDescription answer = hostOffer();
  answer.kind = "answer";
  answer.hostName = "Viewer's idea of the name";
  answer.sdp = sdpText() + "a=setup:active\r\n";
  return answer;
}

// The JSON text of `base` after `change`; `change` works on the JSON so that it can break types and keys.
std::string textOf(const PairingDescription& base, const std::function<void(Json&)>& change = {}) {
  Json json = base.toJson();
  if (change) change(json);
  return json.dump();
}
std::string offerWith(const std::function<void(Json&)>& change) { return textOf(hostOffer(), change); }
std::string answerWith(const std::function<void(Json&)>& change) { return textOf(viewerAnswer(), change); }

std::string paddedTo(std::string text, std::size_t size) {
  text.resize(size, ' ');  // JSON allows white space after the value
  return text;
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

std::set<std::string> keysOf(std::string_view text) {
  std::set<std::string> keys;
  const auto json = parseJson(text);
  if (json && json->is_object())
    for (const auto& item : json->items()) keys.insert(item.key());
  return keys;
}

TEST(PairingDescriptionEncoding, HostOfferLeavesOutFalseAndAbsentOptionals) {
  auto offer = hostOffer();
  offer.sdp = "v=0\r\na=fingerprint:sha-256 AB\r\n";
  EXPECT_EQ(offer.encoded(),
            R"({"control":true,"expiresAt":1700000300.0,"fileTransfer":true,)"
            R"("geometry":{"height":1440,"revision":3,"width":2560},)"
            R"("hostID":"6f1c2b9e-8d4a-4c3b-9e21-0a7f5d3c2b1a","hostName":"Studio","kind":"offer",)"
            R"("sdp":"v=0\r\na=fingerprint:sha-256 AB\r\n",)"
            R"("sessionID":"0b8e6a52-3c1d-4f7e-a9b0-5d2c4e6f8a10","version":1})");
}

TEST(PairingDescriptionEncoding, KeySetsFollowTheFlags) {
  auto fields = PairingDescription::Fields{.kind = "answer",
                                           .hostID = kHostID,
                                           .hostName = "Studio",
                                           .sessionID = kSessionID,
                                           .expiresAt = kNow + 300,
                                           .geometry = {.revision = 1, .width = 8, .height = 8},
                                           .control = false,
                                           .fileTransfer = false,
                                           .sdp = sdpText()};
  const std::set<std::string> required = {"version",   "kind",     "hostID",  "hostName",     "sessionID",
                                          "expiresAt", "geometry", "control", "fileTransfer", "sdp"};
  EXPECT_EQ(keysOf(*PairingDescription(fields).encoded()), required);

  fields.audio = true;
  fields.clipboard = true;
  fields.trickle = true;
  fields.microphone = RemoteMicrophoneDestination::macApps;
  fields.hideCapturedCursor = false;  // stored as given, so a false choice still travels
  const PairingDescription all(fields);
  auto everything = required;
  everything.insert({"audio", "clipboard", "trickle", "microphone", "hideCapturedCursor"});
  EXPECT_EQ(keysOf(*all.encoded()), everything);
  const auto json = *parseJson(*all.encoded());
  EXPECT_EQ(json["microphone"], "macApps");
  EXPECT_EQ(json["hideCapturedCursor"], false);
  EXPECT_EQ(json["audio"], true);
}

TEST(PairingDescriptionEncoding, EncoderFailuresArePassedOn) {
  auto bad = hostOffer();
  bad.expiresAt = std::numeric_limits<double>::infinity();
  EXPECT_EQ(bad.encoded(), std::unexpected(JsonEncodingFailure::invalidValue));
  bad = hostOffer();
  bad.hostName = "Stu\xff";
  EXPECT_EQ(bad.encoded(), std::unexpected(JsonEncodingFailure::invalidValue));
}

TEST(PairingDescriptionEncoding, DecodeRestoresWhatWasEncoded) {
  const auto offer = hostOffer();
  EXPECT_EQ(PairingDescription::decode(*offer.encoded(), "offer", kNow), offer);

  auto answer = viewerAnswer();
  answer.microphone = RemoteMicrophoneDestination::talkback;
  answer.hideCapturedCursor = true;
  answer.audio = false;  // a peer's explicit false survives decoding as false, not as absent
  const auto decoded = PairingDescription::decode(*answer.encoded(), "answer", kNow);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, answer);
  EXPECT_EQ(decoded->audio, std::optional<bool>(false));
  EXPECT_EQ(decoded->clipboard, std::nullopt);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string_view kind;
  double now;
  bool accepted;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kOfferText = textOf(hostOffer());

// One broken condition per row, in the order the decoder checks them.
const DecodeCase kDecodeCases[] = {
    {"ValidOffer", kOfferText, "offer", kNow, true},
    {"ValidAnswer", textOf(viewerAnswer()), "answer", kNow, true},
    // 1. whole text size, before parsing
    {"TextAtLimit", paddedTo(kOfferText, 131'072), "offer", kNow, true},
    {"TextOneOverLimit", paddedTo(kOfferText, 131'073), "offer", kNow, false},
    // 2. JSON and record structure
    {"NotJson", "not json", "offer", kNow, false},
    {"TrailingGarbage", kOfferText + "x", "offer", kNow, false},
    {"NotAnObject", "[" + kOfferText + "]", "offer", kNow, false},
    {"MissingSdp", offerWith([](Json& j) { j.erase("sdp"); }), "offer", kNow, false},
    {"MissingControl", offerWith([](Json& j) { j.erase("control"); }), "offer", kNow, false},
    {"NullFileTransfer", offerWith([](Json& j) { j["fileTransfer"] = nullptr; }), "offer", kNow, false},
    {"ControlAsText", offerWith([](Json& j) { j["control"] = "true"; }), "offer", kNow, false},
    {"ExpiryAsText", offerWith([](Json& j) { j["expiresAt"] = "1700000300"; }), "offer", kNow, false},
    {"VersionAsFraction", offerWith([](Json& j) { j["version"] = 1.5; }), "offer", kNow, false},
    {"AudioAsNumber", offerWith([](Json& j) { j["audio"] = 1; }), "offer", kNow, false},
    {"GeometryMissingWidth", offerWith([](Json& j) { j["geometry"].erase("width"); }), "offer", kNow, false},
    {"GeometryFractionalSide", offerWith([](Json& j) { j["geometry"]["width"] = 1920.5; }), "offer", kNow,
     false},
    {"UnknownMicrophone", offerWith([](Json& j) { j["microphone"] = "speakers"; }), "offer", kNow, false},
    {"MicrophoneOtherCase", offerWith([](Json& j) { j["microphone"] = "Talkback"; }), "offer", kNow, false},
    {"InvalidUtf8InName", R"({"hostName":")" + std::string("\xc3") + R"("})", "offer", kNow, false},
    {"UnknownKeysIgnored", offerWith([](Json& j) {
       j["future"] = {{"x", 1}};
     }),
     "offer", kNow, true},
    {"NullOptionalReadsAbsent", offerWith([](Json& j) { j["audio"] = nullptr; }), "offer", kNow, true},
    // 3. version and kind
    {"VersionTwo", offerWith([](Json& j) { j["version"] = 2; }), "offer", kNow, false},
    {"VersionZero", offerWith([](Json& j) { j["version"] = 0; }), "offer", kNow, false},
    {"OfferWhereAnswerExpected", kOfferText, "answer", kNow, false},
    {"AnswerWhereOfferExpected", textOf(viewerAnswer()), "offer", kNow, false},
    {"KindOtherCase", offerWith([](Json& j) { j["kind"] = "Offer"; }), "offer", kNow, false},
    // 4. identifiers
    {"HostIDNotUUID", offerWith([](Json& j) { j["hostID"] = "host-1"; }), "offer", kNow, false},
    {"SessionIDNotUUID", offerWith([](Json& j) { j["sessionID"] = kSessionID + "0"; }), "offer", kNow, false},
    {"SessionIDBraced", offerWith([](Json& j) { j["sessionID"] = "{" + kSessionID + "}"; }), "offer", kNow,
     false},
    {"UpperCaseIDsAreIdentifiers",
     offerWith([](Json& j) { j["hostID"] = "6F1C2B9E-8D4A-4C3B-9E21-0A7F5D3C2B1A"; }), "offer", kNow, true},
    // 5. host name bytes
    {"HostNameEmpty", offerWith([](Json& j) { j["hostName"] = ""; }), "offer", kNow, false},
    {"HostNameOneByte", offerWith([](Json& j) { j["hostName"] = "h"; }), "offer", kNow, true},
    {"HostName128Bytes", offerWith([](Json& j) { j["hostName"] = std::string(128, 'h'); }), "offer", kNow,
     true},
    {"HostName129Bytes", offerWith([](Json& j) { j["hostName"] = std::string(129, 'h'); }), "offer", kNow,
     false},
    {"HostName43EuroSignsIs129Bytes", offerWith([](Json& j) {
       std::string name;
       for (int i = 0; i < 43; ++i) name += "\u20ac";
       j["hostName"] = name;
     }),
     "offer", kNow, false},
    {"HostNameControlCharactersNotChecked", offerWith([](Json& j) { j["hostName"] = "a\tb\u200b"; }), "offer",
     kNow, true},
    // 6. geometry
    {"GeometryRevisionZero", offerWith([](Json& j) { j["geometry"]["revision"] = 0; }), "offer", kNow, false},
    {"GeometryRevisionOne", offerWith([](Json& j) { j["geometry"]["revision"] = 1; }), "offer", kNow, true},
    {"GeometryWidthZero", offerWith([](Json& j) { j["geometry"]["width"] = 0; }), "offer", kNow, false},
    {"GeometryHeightZero", offerWith([](Json& j) { j["geometry"]["height"] = 0; }), "offer", kNow, false},
    {"GeometryWidth8193", offerWith([](Json& j) { j["geometry"]["width"] = 8193; }), "offer", kNow, false},
    {"GeometryHeight8193", offerWith([](Json& j) { j["geometry"]["height"] = 8193; }), "offer", kNow, false},
    {"GeometrySides1And8192", offerWith([](Json& j) {
       j["geometry"] = {{"revision", 9}, {"width", 1}, {"height", 8192}};
     }),
     "offer", kNow, true},
    // 7. microphone needs control
    {"MicrophoneWithoutControlInOffer", offerWith([](Json& j) {
       j["microphone"] = "talkback";
       j["control"] = false;
     }),
     "offer", kNow, false},
    {"MicrophoneWithoutControlInAnswer", answerWith([](Json& j) {
       j["microphone"] = "macApps";
       j["control"] = false;
     }),
     "answer", kNow, false},
    {"MicrophoneWithControl", offerWith([](Json& j) { j["microphone"] = "macApps"; }), "offer", kNow, true},
    // 8. captured-cursor choice only in an answer that accepts control
    {"HideCursorInOffer", offerWith([](Json& j) { j["hideCapturedCursor"] = true; }), "offer", kNow, false},
    {"HideCursorFalseInOffer", offerWith([](Json& j) { j["hideCapturedCursor"] = false; }), "offer", kNow,
     false},
    {"HideCursorInAnswerWithoutControl", answerWith([](Json& j) {
       j["hideCapturedCursor"] = true;
       j["control"] = false;
     }),
     "answer", kNow, false},
    {"HideCursorInAnswerWithControl", answerWith([](Json& j) { j["hideCapturedCursor"] = true; }), "answer",
     kNow, true},
    // 9. expiry window (now, now + 301]
    {"ExpiryAtNow", offerWith([](Json& j) { j["expiresAt"] = kNow; }), "offer", kNow, false},
    {"ExpiryInThePast", offerWith([](Json& j) { j["expiresAt"] = kNow - 10; }), "offer", kNow, false},
    {"ExpiryJustAfterNow", offerWith([](Json& j) { j["expiresAt"] = kNow + 0.001; }), "offer", kNow, true},
    {"ExpiryAtNowPlus301", offerWith([](Json& j) { j["expiresAt"] = kNow + 301; }), "offer", kNow, true},
    {"ExpiryAtNowPlus301_001", offerWith([](Json& j) { j["expiresAt"] = kNow + 301.001; }), "offer", kNow,
     false},
    {"ExpiryAsInteger", offerWith([](Json& j) { j["expiresAt"] = 1'700'000'300; }), "offer", kNow, true},
    // JSON has no infinity or not-a-number: a number that overflows a double and a NaN token are refused.
    {"ExpiryOverflowsToInfinity", replaced(kOfferText, "1700000300.0", "1e400"), "offer", kNow, false},
    {"ExpiryNaNToken", R"({"expiresAt":NaN})", "offer", kNow, false},
    {"NowNotANumber", kOfferText, "offer", std::numeric_limits<double>::quiet_NaN(), false},
    {"NowMinusInfinity", kOfferText, "offer", -std::numeric_limits<double>::infinity(), false},
    // 10. session description
    {"SdpAtLimit", offerWith([](Json& j) { j["sdp"] = sdpText(100'000); }), "offer", kNow, true},
    {"SdpOneOverLimit", offerWith([](Json& j) { j["sdp"] = sdpText(100'001); }), "offer", kNow, false},
    {"SdpBareLineFeed",
     offerWith([](Json& j) { j["sdp"] = "v=0\no=- 1 2 IN IP4 127.0.0.1\na=fingerprint:sha-256 AB:CD\n"; }),
     "offer", kNow, false},
    {"SdpNotStartingWithVersion", offerWith([](Json& j) { j["sdp"] = "\r\n" + sdpText(); }), "offer", kNow,
     false},
    {"SdpFingerprintOfAnotherHash",
     offerWith([](Json& j) { j["sdp"] = "v=0\r\ns=-\r\na=fingerprint:sha-1 4A:AD:B9:B1:3F:82:18:3B\r\n"; }),
     "offer", kNow, false},
    {"SdpFingerprintWithoutSpace",
     offerWith([](Json& j) { j["sdp"] = "v=0\r\ns=-\r\na=fingerprint:sha-256\r\n"; }), "offer", kNow, false},
};

class PairingDescriptionDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(PairingDescriptionDecode, AcceptsOrRefusesAsInvalidInvitation) {
  const auto& c = GetParam();
  const auto result = PairingDescription::decode(c.text, c.kind, c.now);
  if (c.accepted) {
    ASSERT_TRUE(result) << caseName(result.error());
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_EQ(result->version, 1);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ProtocolFailure::invalidInvitation);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PairingDescriptionDecode, testing::ValuesIn(kDecodeCases),
                         testing_support::NamedCase{});

TEST(PairingDescriptionDecode, BoundaryTextsHaveTheirIntendedSizes) {
  // Guards the table above: its limit rows only mean something at these exact sizes.
  EXPECT_EQ(paddedTo(kOfferText, 131'072).size(), 131'072u);
  EXPECT_EQ(sdpText(100'000).size(), 100'000u);
  EXPECT_EQ(sdpText(100'001).size(), 100'001u);
  const auto json = *parseJson(offerWith([](Json& j) { j["expiresAt"] = kNow + 301.001; }));
  EXPECT_GT(json["expiresAt"].get<double>(), kNow + 301);
  EXPECT_NE(replaced(kOfferText, "1700000300.0", "1e400").find(R"("expiresAt":1e400,)"), std::string::npos);
}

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
const double kOfferExpiry = kNow + 300;

const AnswerCase kAnswerCases[] = {
    {"Matching", [](PD&, PD&) {}, kNow, std::nullopt},
    {"JustBeforeExpiry", [](PD&, PD&) {}, kOfferExpiry - 0.001, std::nullopt},
    {"AtExpiry", [](PD&, PD&) {}, kOfferExpiry, kExpired},
    {"AfterExpiry", [](PD&, PD&) {}, kOfferExpiry + 60, kExpired},
    {"NowNotANumber", [](PD&, PD&) {}, std::numeric_limits<double>::quiet_NaN(), kExpired},
    {"ExpiredWinsOverWrongSession",
     [](PD& a, PD&) {
       a.sessionID = kHostID;
       a.control = false;
     },
     kOfferExpiry, kExpired},
    {"KindOffer", [](PD& a, PD&) { a.kind = "offer"; }, kNow, kWrong},
    {"OtherHost", [](PD& a, PD&) { a.hostID = kSessionID; }, kNow, kWrong},
    {"HostIDInUpperCase", [](PD& a, PD&) { a.hostID = "6F1C2B9E-8D4A-4C3B-9E21-0A7F5D3C2B1A"; }, kNow,
     kWrong},
    {"OtherSession", [](PD& a, PD&) { a.sessionID = kHostID; }, kNow, kWrong},
    {"OtherExpiry", [](PD& a, PD&) { a.expiresAt += 0.001; }, kNow, kWrong},
    {"OtherGeometryRevision", [](PD& a, PD&) { a.geometry.revision = 4; }, kNow, kWrong},
    {"OtherGeometryWidth", [](PD& a, PD&) { a.geometry.width = 1920; }, kNow, kWrong},
    {"OtherGeometryHeight", [](PD& a, PD&) { a.geometry.height = 1080; }, kNow, kWrong},
    {"ControlDeclined", [](PD& a, PD&) { a.control = false; }, kNow, kWrong},
    {"FileTransferMismatch", [](PD& a, PD&) { a.fileTransfer = false; }, kNow, kWrong},
    {"AbsentAudioEqualsFalse", [](PD& a, PD&) { a.audio = false; }, kNow, std::nullopt},
    {"AudioTrueAgainstNone", [](PD& a, PD&) { a.audio = true; }, kNow, kWrong},
    {"AudioAbsentAgainstTrue", [](PD&, PD& o) { o.audio = true; }, kNow, kWrong},
    {"ClipboardFalseAgainstNone", [](PD& a, PD&) { a.clipboard = false; }, kNow, std::nullopt},
    {"ClipboardMismatch", [](PD&, PD& o) { o.clipboard = true; }, kNow, kWrong},
    {"TrickleMismatch", [](PD& a, PD&) { a.trickle = true; }, kNow, kWrong},
    {"SameMicrophone",
     [](PD& a, PD& o) { a.microphone = o.microphone = RemoteMicrophoneDestination::talkback; }, kNow,
     std::nullopt},
    {"MicrophoneNotOffered", [](PD& a, PD&) { a.microphone = RemoteMicrophoneDestination::talkback; }, kNow,
     kWrong},
    {"OtherMicrophone",
     [](PD& a, PD& o) {
       a.microphone = RemoteMicrophoneDestination::macApps;
       o.microphone = RemoteMicrophoneDestination::talkback;
     },
     kNow, kWrong},
    {"MicrophoneDeclined", [](PD&, PD& o) { o.microphone = RemoteMicrophoneDestination::macApps; }, kNow,
     std::nullopt},
    {"MicrophoneWithoutControl",
     [](PD& a, PD& o) {
       a.microphone = o.microphone = RemoteMicrophoneDestination::talkback;
       a.control = o.control = false;
     },
     kNow, kWrong},
    {"HideCursorWithControl", [](PD& a, PD&) { a.hideCapturedCursor = true; }, kNow, std::nullopt},
    {"HideCursorWithoutControl",
     [](PD& a, PD& o) {
       a.hideCapturedCursor = false;
       a.control = o.control = false;
     },
     kNow, kWrong},
    {"NameAndSdpNotCompared",
     [](PD& a, PD&) {
       a.hostName = "x";
       a.sdp = "anything";
     },
     kNow, std::nullopt},
};

class PairingDescriptionValidateAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(PairingDescriptionValidateAnswer, ChecksTheAnswerAgainstItsOffer) {
  const auto& c = GetParam();
  auto offer = hostOffer();
  auto answer = viewerAnswer();
  c.change(answer, offer);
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
  const auto answer = PairingDescription::decode(*viewer.encoded(), "answer", kNow + 1);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->validateAnswer(*PairingDescription::decode(*offer.encoded(), "offer", kNow), kNow + 2));
}

TEST(RemoteMicrophoneDestination, RawValuesRoundTrip) {
  for (const auto& [destination, raw] : {std::pair{RemoteMicrophoneDestination::talkback, "talkback"},
                                         std::pair{RemoteMicrophoneDestination::macApps, "macApps"}}) {
    EXPECT_EQ(rawValue(destination), raw);
    EXPECT_EQ(toJson(destination), Json(raw));
    EXPECT_EQ(remoteMicrophoneDestinationFromJson(Json(raw)), destination);
  }
  EXPECT_EQ(remoteMicrophoneDestinationFromRaw("macapps"), std::nullopt);
  EXPECT_EQ(remoteMicrophoneDestinationFromRaw(""), std::nullopt);
  EXPECT_EQ(remoteMicrophoneDestinationFromJson(Json(1)), std::nullopt);
}

}  // namespace
}  // namespace varnex::session

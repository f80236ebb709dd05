/*
 * Checks the Mac-control vocabulary and the reply messages built from it. Media actions, issues
 * and trackpad hold actions must keep a fixed order and map to and from exact raw strings. Bundle
 * identifiers and running applications are judged row by row against byte and character rules. For
 * each reply case the test calls isValid, then encodes the reply and decodes it against the same
 * session, so the validator and the decoder must agree on every row. Further tests pin the
 * per-kind byte ceilings and show that broken structure is refused while unknown keys and null
 * optionals are tolerated.
 */
#include "session/mac_control.h"
#include "session/mac_control_reply.h"

#include "support/json_keys.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

using testing_support::keysOf;
using Keys = std::set<std::string>;

// Every reply here is bound to this lower-case session identifier, and decode is always given it
// as the expected session.
constexpr const char* kMacControlSession = "9f3a0d2e-51b4-4c77-8a09-2b6c1e4d7f10";

// Each row checks one action four ways: its position in kAllMacMediaActions, its raw name in both
// directions, and its key type.
TEST(MacMediaActions, RawValuesKeyTypesAndEventData) {
  struct Expected {
    MacMediaAction action;
    const char* raw;
    int keyType;
  };
  const Expected expected[] = {
      {MacMediaAction::brightnessDown, "brightnessDown", 3},
      {MacMediaAction::brightnessUp, "brightnessUp", 2},
      {MacMediaAction::previous, "previous", 18},
      {MacMediaAction::playPause, "playPause", 16},
      {MacMediaAction::next, "next", 17},
      {MacMediaAction::mute, "mute", 7},
      {MacMediaAction::volumeDown, "volumeDown", 1},
      {MacMediaAction::volumeUp, "volumeUp", 0},
  };
  // The sizes are compared first so that the indexed loop below cannot read past either array.
  ASSERT_EQ(std::size(expected), kAllMacMediaActions.size());
  for (std::size_t i = 0; i < kAllMacMediaActions.size(); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(kAllMacMediaActions[i], e.action);  // declaration order
    EXPECT_EQ(rawValue(e.action), e.raw);
    EXPECT_EQ(macMediaAction(e.raw), e.action);
    EXPECT_EQ(keyType(e.action), e.keyType);
  }
  // Each expected value is the key type times 65,536 plus a low part that differs between press
  // and release. playPause (16) pressed gives 0x100000 + 0xA00 = 0x100A00 and released gives
  // 0x100B00. volumeUp (0) pressed leaves only 0xA00.
  EXPECT_EQ(eventData(MacMediaAction::playPause, true), 16 * 65'536 + 0xA00);
  EXPECT_EQ(eventData(MacMediaAction::playPause, false), 0x100B00);
  EXPECT_EQ(eventData(MacMediaAction::volumeUp, true), 0xA00);
  // Parsing is exact and has no fallback, so a wrong letter case or an unknown word yields
  // nullopt.
  EXPECT_EQ(macMediaAction("PlayPause"), std::nullopt);
  EXPECT_EQ(macMediaAction("stop"), std::nullopt);
}

// The texts are compared word for word, so any change to their wording must be made here too.
TEST(MacControlIssues, RawValuesAndTexts) {
  EXPECT_EQ(message(MacControlIssue::displayBrightnessUnavailable),
            "Brightness keys are available for a built-in Mac display. This display needs its own brightness "
            "controls.");
  EXPECT_EQ(message(MacControlIssue::applicationUnavailable),
            "This app is no longer available on this Mac. Choose another app in Customize.");
  EXPECT_EQ(message(MacControlIssue::applicationActivationFailed),
            "macOS could not bring this app forward. Try opening it from the Mac Dock.");
  EXPECT_EQ(
      message(MacControlIssue::dockDisplayUnavailable),
      "The display that shows the Mac Dock is unavailable to this session. Check display access in Varnex "
      "Host.");
  EXPECT_EQ(message(MacControlIssue::actionUnavailable), "This Mac could not perform that action.");
  EXPECT_EQ(message(MacControlIssue::activeAppChanged),
            "The active Mac app changed. Try the updated toolbar.");
  // Each listed raw name must parse and then print back unchanged.
  for (const char* raw :
       {"displayBrightnessUnavailable", "applicationUnavailable", "applicationActivationFailed",
        "dockDisplayUnavailable", "actionUnavailable", "activeAppChanged"}) {
    const auto issue = macControlIssue(raw);
    ASSERT_TRUE(issue) << raw;
    EXPECT_EQ(rawValue(*issue), raw);
  }
  EXPECT_EQ(macControlIssue("unknownIssue"), std::nullopt);
}

// Row i must match index i of kAllTrackpadHoldActions. Titles are display text, separate from raw
// values, so parsing the title "Off" fails even though "none" parses.
TEST(TrackpadHoldActions, OrderRawValuesAndTitles) {
  const std::pair<const char*, const char*> expected[] = {{"lookUp", "Look Up"},
                                                          {"quickLook", "Quick Look"},
                                                          {"rightClick", "Right click"},
                                                          {"drag", "Click and drag"},
                                                          {"none", "Off"}};
  ASSERT_EQ(std::size(expected), kAllTrackpadHoldActions.size());
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(rawValue(kAllTrackpadHoldActions[i]), expected[i].first);
    EXPECT_EQ(title(kAllTrackpadHoldActions[i]), expected[i].second);
    EXPECT_EQ(trackpadHoldAction(expected[i].first), kAllTrackpadHoldActions[i]);
  }
  EXPECT_EQ(trackpadHoldAction("Off"), std::nullopt);
}

// gtest calls PrintTo to show a failing parameter, so output shows only the row name and not the
// whole struct.
struct BundleCase {
  const char* name;
  std::string identifier;
  bool valid;
  friend void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }
};

// Identifiers up to 255 bytes pass and 256 bytes fail ("a." plus 253 or 254 b's). At least one dot
// is needed, no component may be empty, and characters are limited to ASCII letters, digits,
// hyphens and dots. The shortest accepted identifier is "a.b".
const BundleCase kBundleCases[] = {
    {"Dock", "com.apple.dock", true},
    {"ShortestWithDot", "a.b", true},
    {"HyphenDigitsUpperCase", "com.Example-2.App9", true},
    {"Exactly255Bytes", "a." + std::string(253, 'b'), true},
    {"TooShort", "a.", false},
    {"TwoBytes", "ab", false},
    {"Over255Bytes", "a." + std::string(254, 'b'), false},
    {"DoubledDot", "com..apple", false},
    {"LeadingDot", ".com.apple", false},
    {"TrailingDot", "com.apple.", false},
    {"NoDot", "comappledock", false},
    {"Underscore", "com.apple_dock", false},
    {"Space", "com.apple dock", false},
    {"NonAscii", "com.\u00e9xample", false},
    {"Slash", "com/apple.dock", false},
};

class BundleIdentifiers : public testing::TestWithParam<BundleCase> {};

TEST_P(BundleIdentifiers, Rules) {
  // isValidBundleIdentifier is called as a static member, so the check needs no application
  // object.
  EXPECT_EQ(MacApplication::isValidBundleIdentifier(GetParam().identifier), GetParam().valid);
}

// NamedCase is passed as the test-name generator for the instantiated rows.
INSTANTIATE_TEST_SUITE_P(Table, BundleIdentifiers, testing::ValuesIn(kBundleCases),
                         testing_support::NamedCase{});

struct ApplicationCase {
  const char* name;
  RunningMacApplication running;
  bool valid;
  friend void PrintTo(const ApplicationCase& c, std::ostream* os) { *os << c.name; }
};

// A name may be 1 to 128 bytes. A tab or a zero-width joiner makes it invalid, but an emoji is
// accepted, so non-ASCII text is not refused as such. A display identifier, when given, must be a
// UUID written in either letter case.
const ApplicationCase kApplicationCases[] = {
    {"Plain", {{"com.apple.Safari", "Safari"}, std::nullopt}, true},
    {"Name128Bytes", {{"com.apple.Safari", std::string(128, 's')}, std::nullopt}, true},
    {"Name129Bytes", {{"com.apple.Safari", std::string(129, 's')}, std::nullopt}, false},
    {"EmptyName", {{"com.apple.Safari", ""}, std::nullopt}, false},
    {"NameWithTab", {{"com.apple.Safari", "Saf\tari"}, std::nullopt}, false},
    {"NameWithZeroWidthJoiner", {{"com.apple.Safari", "Saf\u200Dari"}, std::nullopt}, false},
    {"NameWithEmoji", {{"com.apple.Safari", "Safari \U0001F30D"}, std::nullopt}, true},
    {"BadBundle", {{"Safari", "Safari"}, std::nullopt}, false},
    {"DisplayLowerUUID", {{"com.apple.Safari", "Safari"}, "a3bb189e-8bf9-3888-9912-ace4e6543002"}, true},
    {"DisplayUpperUUID", {{"com.apple.Safari", "Safari"}, "A3BB189E-8BF9-3888-9912-ACE4E6543002"}, true},
    {"DisplayNotUUID", {{"com.apple.Safari", "Safari"}, "main-display"}, false},
};

class ApplicationValidity : public testing::TestWithParam<ApplicationCase> {};

TEST_P(ApplicationValidity, RunningApplication) {
  EXPECT_EQ(GetParam().running.isValid(), GetParam().valid);
  // Invalid rows must also survive the JSON round trip, so fromJson reads content back without
  // applying isValid's rules.
  EXPECT_EQ(RunningMacApplication::fromJson(GetParam().running.toJson()), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(Table, ApplicationValidity, testing::ValuesIn(kApplicationCases),
                         testing_support::NamedCase{});

// --- Replies -----------------------------------------------------------------------------------------------

const MacApplication kSafari{"com.apple.Safari", "Safari"};
const MacApplication kFinder{"com.apple.finder", "Finder"};
// This is the one well-formed focus snapshot reused by the reply tests below.
const TextFocusSnapshot kFocus{TextFocusSnapshot::State::editable, 4, TextFocusRect{0.1, 0.2, 0.3, 0.05},
                               std::nullopt};

// Each builder writes only the keys of its own kind. frontmostApplication appears only when one is
// passed. nativeDock and appShortcuts appear once the options argument is given, even when a flag
// is false.
TEST(MacControlReplyBuilders, EachNamesOnlyItsFields) {
  const auto capabilities =
      MacControlReply::makeCapabilities(kMacControlSession, {MacMediaAction::mute}, {kSafari}, true, kFinder,
                                        {.nativeDock = true, .appShortcuts = false});
  EXPECT_EQ(keysOf(capabilities.toJson()),
            (Keys{"version", "sessionID", "kind", "media", "applications", "focusTracking",
                  "frontmostApplication", "nativeDock", "appShortcuts"}));
  // Media actions are written as their raw strings.
  EXPECT_EQ(capabilities.toJson()["media"], Json::array({"mute"}));
  // Each application entry carries exactly an id and a name.
  EXPECT_EQ(keysOf(capabilities.toJson()["applications"][0]), (Keys{"id", "name"}));

  // Without the frontmost application and the options, six keys remain. focusTracking is still
  // written even though it is false.
  const auto minimalCapabilities =
      MacControlReply::makeCapabilities(kMacControlSession, {}, {}, false, std::nullopt);
  EXPECT_EQ(keysOf(minimalCapabilities.toJson()),
            (Keys{"version", "sessionID", "kind", "media", "applications", "focusTracking"}));

  EXPECT_EQ(
      keysOf(MacControlReply::makeIssue(kMacControlSession, 12, MacControlIssue::actionUnavailable).toJson()),
      (Keys{"version", "sessionID", "kind", "sequence", "issue"}));
  EXPECT_EQ(MacControlReply::makeIssue(kMacControlSession, 12, MacControlIssue::actionUnavailable)
                .toJson()["issue"],
            "actionUnavailable");
  // The two numbers are the sequence (1) and the geometry revision (2), which become the sequence
  // and geometryRevision keys.
  EXPECT_EQ(keysOf(MacControlReply::makeTextFocus(kMacControlSession, 1, 2, kFocus).toJson()),
            (Keys{"version", "sessionID", "kind", "sequence", "geometryRevision", "focus"}));
  // An absent frontmost application drops the key entirely instead of writing null.
  EXPECT_EQ(keysOf(MacControlReply::makeFrontmostApplication(kMacControlSession, std::nullopt).toJson()),
            (Keys{"version", "sessionID", "kind"}));
  EXPECT_EQ(keysOf(MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari).toJson()),
            (Keys{"version", "sessionID", "kind", "frontmostApplication"}));
  const auto running =
      MacControlReply::makeRunningApplications(kMacControlSession, {{kSafari, std::nullopt}});
  EXPECT_EQ(keysOf(running.toJson()), (Keys{"version", "sessionID", "kind", "runningApplications"}));
  // A running entry without a display writes only its application, with no displayID key.
  EXPECT_EQ(keysOf(running.toJson()["runningApplications"][0]), (Keys{"application"}));

  // Every builder's reply passes the viewer's decoder.
  for (const auto& reply :
       {capabilities, minimalCapabilities,
        MacControlReply::makeIssue(kMacControlSession, 12, MacControlIssue::actionUnavailable),
        MacControlReply::makeTextFocus(kMacControlSession, 1, 2, kFocus),
        MacControlReply::makeFrontmostApplication(kMacControlSession, std::nullopt), running}) {
    // The reply is encoded to text and decoded against the expected session, and the result must
    // equal the original. Streaming kind names the failing reply.
    EXPECT_EQ(MacControlReply::decode(encodeJson(reply.toJson()).value(), kMacControlSession), reply)
        << reply.kind;
  }
}

// build is a plain function pointer, so every row's lambda must be captureless and rebuild its
// reply on each call.
struct ReplyCase {
  const char* name;
  MacControlReply (*build)();
  bool accepted;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

// Each application gets a distinct bundle identifier, com.example.app0, app1 and so on, with the
// same name. A list built here can only fail on its count, never on duplicates.
std::vector<MacApplication> applications(int count) {
  std::vector<MacApplication> list;
  for (int i = 0; i < count; ++i) list.push_back({"com.example.app" + std::to_string(i), "App"});
  return list;
}

// Wraps each application with no display identifier.
std::vector<RunningMacApplication> runningApplications(int count) {
  std::vector<RunningMacApplication> list;
  for (auto& application : applications(count)) list.push_back({application, std::nullopt});
  return list;
}

// For each row, accepted must equal both isValid's answer and whether decode succeeds after
// encoding.
const ReplyCase kReplyCases[] = {
    {"CapabilitiesAllMedia",
     [] {
       // Every media action together with 256 applications is still accepted, while the
       // 257-application row below is refused.
       return MacControlReply::makeCapabilities(
           kMacControlSession,
           std::vector<MacMediaAction>(kAllMacMediaActions.begin(), kAllMacMediaActions.end()),
           applications(256), true, kSafari);
     },
     true},
    {"CapabilitiesMediaTwice",
     [] {
       // The same media action listed twice is refused.
       return MacControlReply::makeCapabilities(
           kMacControlSession, {MacMediaAction::mute, MacMediaAction::mute}, {}, true, std::nullopt);
     },
     false},
    {"CapabilitiesTooManyApplications",
     [] {
       return MacControlReply::makeCapabilities(kMacControlSession, {}, applications(257), true,
                                                std::nullopt);
     },
     false},
    {"CapabilitiesSameApplicationTwice",
     [] {
       // Duplicates are judged by bundle identifier alone, so the same id under another name is
       // still refused.
       return MacControlReply::makeCapabilities(kMacControlSession, {},
                                                {kSafari, {"com.apple.Safari", "Other"}}, true, std::nullopt);
     },
     false},
    {"CapabilitiesInvalidApplication",
     [] {
       // One invalid application, here one with an empty name, invalidates the whole reply.
       return MacControlReply::makeCapabilities(kMacControlSession, {}, {{"com.apple.Safari", ""}}, true,
                                                std::nullopt);
     },
     false},
    {"CapabilitiesInvalidFrontmost",
     [] {
       return MacControlReply::makeCapabilities(kMacControlSession, {}, {}, true,
                                                MacApplication{"bad", "Bad"});
     },
     false},
    {"CapabilitiesWithoutMedia",
     [] {
       auto reply = MacControlReply::makeCapabilities(kMacControlSession, {}, {}, true, std::nullopt);
       // A capabilities reply must carry its media list, even an empty one. Removing it makes the
       // reply invalid.
       reply.media.reset();
       return reply;
     },
     false},
    {"CapabilitiesWithoutApplications",
     [] {
       auto reply = MacControlReply::makeCapabilities(kMacControlSession, {}, {}, true, std::nullopt);
       reply.applications.reset();
       return reply;
     },
     false},
    {"CapabilitiesWithRunningApplications",
     [] {
       auto reply = MacControlReply::makeCapabilities(kMacControlSession, {}, {}, true, std::nullopt);
       // A running list is foreign to the capabilities kind and is refused on it.
       reply.runningApplications = runningApplications(1);
       return reply;
     },
     false},
    {"OtherSession",
     [] {
       // This is the same identifier as kMacControlSession in upper case. Refusing it shows that
       // session identifiers are compared exactly, without ignoring case.
       return MacControlReply::makeFrontmostApplication("9F3A0D2E-51B4-4C77-8A09-2B6C1E4D7F10", kSafari);
     },
     false},
    {"VersionTwo",
     [] {
       auto reply = MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari);
       // Only version 1 is accepted.
       reply.version = 2;
       return reply;
     },
     false},
    {"UnknownKind",
     [] {
       auto reply = MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari);
       // A kind the decoder does not know fails the whole reply.
       reply.kind = "dock";
       return reply;
     },
     false},
    {"IssueCarryingApplications",
     [] {
       auto reply =
           MacControlReply::makeIssue(kMacControlSession, 3, MacControlIssue::applicationUnavailable);
       // An issue reply may still carry an application list and is accepted.
       reply.applications = applications(1);
       return reply;
     },
     true},
    {"IssueWithNativeDock",
     [] {
       auto reply =
           MacControlReply::makeIssue(kMacControlSession, 3, MacControlIssue::applicationUnavailable);
       // nativeDock, however, is refused on an issue.
       reply.nativeDock = true;
       return reply;
     },
     false},
    {"IssueWithoutSequence",
     [] {
       auto reply =
           MacControlReply::makeIssue(kMacControlSession, 3, MacControlIssue::applicationUnavailable);
       // An issue must carry its sequence.
       reply.sequence.reset();
       return reply;
     },
     false},
    {"FrontmostAbsent",
     [] { return MacControlReply::makeFrontmostApplication(kMacControlSession, std::nullopt); }, true},
    {"FrontmostCarryingApplications",
     [] {
       auto reply = MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari);
       // Unlike an issue, a frontmost reply may not carry applications.
       reply.applications = applications(1);
       return reply;
     },
     false},
    {"FrontmostCarryingSequence",
     [] {
       auto reply = MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari);
       // A frontmost reply may not carry a sequence.
       reply.sequence = 1;
       return reply;
     },
     false},
    {"FrontmostInvalidName",
     [] {
       // A line feed in the name makes the application, and so the reply, invalid.
       return MacControlReply::makeFrontmostApplication(kMacControlSession,
                                                        MacApplication{"com.apple.Safari", "a\nb"});
     },
     false},
    {"RunningNinetySix",
     [] { return MacControlReply::makeRunningApplications(kMacControlSession, runningApplications(96)); },
     true},
    {"RunningNinetySeven",
     [] { return MacControlReply::makeRunningApplications(kMacControlSession, runningApplications(97)); },
     false},
    {"RunningSameApplicationOnTwoDisplays",
     [] {
       // A running list may hold up to 96 entries (the rows above). The same application on two
       // different displays counts as a duplicate, so uniqueness is by application and not by the
       // pair.
       return MacControlReply::makeRunningApplications(kMacControlSession,
                                                       {{kSafari, "a3bb189e-8bf9-3888-9912-ace4e6543002"},
                                                        {kSafari, "00000000-0000-4000-8000-000000000001"}});
     },
     false},
    {"RunningBadDisplayID",
     [] {
       // A display identifier that is not a UUID is refused.
       return MacControlReply::makeRunningApplications(kMacControlSession, {{kSafari, "display-2"}});
     },
     false},
    {"RunningWithFrontmost",
     [] {
       auto reply = MacControlReply::makeRunningApplications(kMacControlSession, runningApplications(1));
       // A running reply may not also name a frontmost application.
       reply.frontmostApplication = kSafari;
       return reply;
     },
     false},
    {"RunningWithoutList",
     [] {
       auto reply = MacControlReply::makeRunningApplications(kMacControlSession, {});
       // The running list must be present, even when it is empty.
       reply.runningApplications.reset();
       return reply;
     },
     false},
    {"TextFocusSequenceZero", [] { return MacControlReply::makeTextFocus(kMacControlSession, 0, 2, kFocus); },
     false},
    {"TextFocusRevisionZero", [] { return MacControlReply::makeTextFocus(kMacControlSession, 1, 0, kFocus); },
     false},
    {"TextFocusInvalidSnapshot",
     [] {
       // Zero sequences and zero revisions are refused (the rows above). This snapshot, with state
       // none but a rectangle, is rejected as well.
       return MacControlReply::makeTextFocus(
           kMacControlSession, 1, 2,
           {TextFocusSnapshot::State::none, 0, TextFocusRect{0, 0, 1, 1}, std::nullopt});
     },
     false},
    {"TextFocusWithoutFocus",
     [] {
       auto reply = MacControlReply::makeTextFocus(kMacControlSession, 1, 2, kFocus);
       // A text-focus reply without its focus is refused.
       reply.focus.reset();
       return reply;
     },
     false},
};

class MacControlReplyDecoding : public testing::TestWithParam<ReplyCase> {};

TEST_P(MacControlReplyDecoding, ContentRules) {
  const auto reply = GetParam().build();
  // isValid is checked against the same session that decode is given below.
  EXPECT_EQ(reply.isValid(kMacControlSession), GetParam().accepted);
  // Refused replies must also fail to decode. This means toJson writes invalid content as it is
  // instead of cleaning it up.
  const auto decoded = MacControlReply::decode(encodeJson(reply.toJson()).value(), kMacControlSession);
  EXPECT_EQ(decoded.has_value(), GetParam().accepted);
  if (decoded) {
    // An accepted reply must come back equal, field by field.
    EXPECT_EQ(*decoded, reply);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MacControlReplyDecoding, testing::ValuesIn(kReplyCases),
                         testing_support::NamedCase{});

// Pads an encoded reply with white space before its closing brace to exactly `total` bytes.
std::string padded(const MacControlReply& reply, std::size_t total) {
  // The encoded object ends in '}', so spaces go in just before it and the JSON stays valid. For
  // example, a 300-byte text padded to 2,048 bytes gets 1,748 spaces.
  const auto text = encodeJson(reply.toJson()).value();
  // Padding can only grow a text, so a target below the current length is rejected before the
  // size_t subtraction.
  if (total < text.size()) throw std::logic_error("reply already longer than the padding target");
  return text.substr(0, text.size() - 1) + std::string(total - text.size(), ' ') + "}";
}

// textFocus and frontmostApplication replies are capped at 2,048 bytes of text. One extra space is
// refused even though the parsed content is unchanged, so the limit applies to the raw text.
TEST(MacControlReplyDecoding, ByteLimits) {
  const auto focus = MacControlReply::makeTextFocus(kMacControlSession, 1, 2, kFocus);
  EXPECT_TRUE(MacControlReply::decode(padded(focus, 2'048), kMacControlSession));
  EXPECT_FALSE(MacControlReply::decode(padded(focus, 2'049), kMacControlSession));
  const auto frontmost = MacControlReply::makeFrontmostApplication(kMacControlSession, kSafari);
  EXPECT_TRUE(MacControlReply::decode(padded(frontmost, 2'048), kMacControlSession));
  EXPECT_FALSE(MacControlReply::decode(padded(frontmost, 2'049), kMacControlSession));
  // Other kinds may use the whole 64 KiB, and no more.
  const auto issue = MacControlReply::makeIssue(kMacControlSession, 1, MacControlIssue::actionUnavailable);
  EXPECT_TRUE(MacControlReply::decode(padded(issue, 65'536), kMacControlSession));
  EXPECT_FALSE(MacControlReply::decode(padded(issue, 65'537), kMacControlSession));
}

TEST(MacControlReplyDecoding, StructureFailures) {
  // head already holds the version and the session and ends in a comma, so each case below only
  // has to complete the object.
  const std::string head = R"({"version":1,"sessionID":"9f3a0d2e-51b4-4c77-8a09-2b6c1e4d7f10",)";
  // Each text breaks one rule. The cases are: an unknown media name, an unknown issue, a negative
  // sequence, an application without a name, a running entry without an application, a text
  // missing version, and an unterminated object.
  for (const std::string& bad : std::initializer_list<std::string>{
           head + R"("kind":"capabilities","media":["mute","eject"],"applications":[]})",
           head + R"("kind":"issue","sequence":1,"issue":"somethingElse"})",
           head + R"("kind":"issue","sequence":-1,"issue":"actionUnavailable"})",
           head + R"("kind":"capabilities","media":[],"applications":[{"id":"a.b"}]})",
           head + R"("kind":"runningApplications","runningApplications":[{"displayID":null}]})",
           std::string(R"({"sessionID":"9f3a0d2e-51b4-4c77-8a09-2b6c1e4d7f10","kind":"issue"})"),
           head + R"("kind":"issue","sequence":1,"issue":"actionUnavailable")",
       })
    EXPECT_EQ(MacControlReply::decode(bad, kMacControlSession), std::nullopt) << bad;
  // Unknown keys are ignored; a null optional reads as absent.
  EXPECT_TRUE(MacControlReply::decode(
      head + R"("kind":"frontmostApplication","frontmostApplication":null,"z":1})", kMacControlSession));
}

}  // namespace
}  // namespace varnex::session

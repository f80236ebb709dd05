/*
 * Tests DisplayControlMessage through a table of builders, each making one message and stating
 * whether it must pass. Each row is checked twice: by isValid against the expected session id, and
 * by a trip through toJson, encodeJson and decode, which must accept exactly the valid messages
 * and give back an equal value. Further tests cover the byte cap on decoding, structural decode
 * failures, which keys toJson writes, and how make and ShareableDisplay::make lower-case display
 * ids.
 */
#include "session/display_control_message.h"

#include "support/json_keys.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace varnex::session {
namespace {

using testing_support::keysOf;
using Keys = std::set<std::string>;

// Session id that every built message carries and every check expects; the same id spelled in
// upper case counts as another session (OtherSession).
constexpr const char* kDisplayControlMessageSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A well-formed display id that no generated list contains, used where a message names a display
// that is not listed.
constexpr const char* kDisplay = "a3bb189e-8bf9-3888-9912-ace4e6543002";
// 2^53 = 9,007,199,254,740,992; a sequence must lie in 1 through 2^53 - 1, as SequenceZero,
// SequenceBelowBound and SequenceAtBound pin down.
constexpr std::uint64_t kBound = std::uint64_t{1} << 53;

// Builds a lower-case id in UUID form whose last group is index zero-padded to 12 digits, e.g. 7
// gives a last group of 000000000007; the 36 characters and the terminator fit in 40 bytes.
std::string displayID(int index) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", index);
  return id;
}

// Every generated display is 1920 by 1080 with the same name, so only the ids tell them apart.
ShareableDisplay display(int index) { return ShareableDisplay{displayID(index), "Display", 1920, 1080}; }

// Smallest message of a kind: the test session, sequence 1, every optional field absent; version
// keeps its default, which base("refresh") shows to be accepted.
DisplayControlMessage base(std::string kind) {
  DisplayControlMessage m;
  m.sessionID = kDisplayControlMessageSession;
  m.kind = std::move(kind);
  m.sequence = 1;
  return m;
}

// A list with count generated displays and geometry revision 1 at 1920 by 1080; displays is set
// even for count 0, so ListEmpty carries an empty array rather than no displays at all.
DisplayControlMessage list(int count) {
  auto m = base("list");
  m.displays = std::vector<ShareableDisplay>{};
  for (int i = 0; i < count; ++i) m.displays->push_back(display(i));
  m.geometry = DisplayGeometry{1, 1920, 1080};
  return m;
}

// Replaces the one generated display while keeping the list envelope and geometry, so a row can
// vary a single display field.
DisplayControlMessage listWithDisplay(ShareableDisplay shown) {
  auto m = list(1);
  m.displays->front() = std::move(shown);
  return m;
}

// One table row: build is a captureless lambda converted to a function pointer and valid is the
// expected answer; PrintTo makes failure output show the row name.
struct ValidityCase {
  const char* name;
  DisplayControlMessage (*build)();
  bool valid;
  friend void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }
};

const ValidityCase kValidityCases[] = {
    // Envelope.
    {"RefreshPlain", [] { return base("refresh"); }, true},
    {"SequenceZero",
     [] {
       auto m = base("refresh");
       m.sequence = 0;
       return m;
     },
     false},
    {"SequenceBelowBound",
     [] {
       auto m = base("refresh");
       m.sequence = kBound - 1;
       return m;
     },
     true},
    {"SequenceAtBound",
     [] {
       auto m = base("refresh");
       m.sequence = kBound;
       return m;
     },
     false},
    {"VersionTwo",
     [] {
       auto m = base("refresh");
       m.version = 2;
       return m;
     },
     false},
    {"OtherSession",
     [] {
       auto m = base("refresh");
       m.sessionID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
       return m;
     },
     false},
    {"UnknownKind", [] { return base("hello"); }, false},
    // Fields that belong to one kind.
    {"RefreshHidesCursor",
     [] {
       auto m = base("refresh");
       m.hideCapturedCursor = true;
       // automaticPointerHandoff false beside hideCapturedCursor passes, while handoff true with
       // no hideCapturedCursor is refused in the next row.
       m.automaticPointerHandoff = false;
       return m;
     },
     true},
    {"RefreshHandoffWithoutHide",
     [] {
       auto m = base("refresh");
       m.automaticPointerHandoff = true;
       return m;
     },
     false},
    {"RefreshWithListFlag",
     [] {
       auto m = base("refresh");
       // extendedDisplayAvailable is accepted on a list (ListFittedDisplay) but makes a refresh
       // invalid.
       m.extendedDisplayAvailable = true;
       return m;
     },
     false},
    {"RefreshWithDisplayID",
     [] {
       auto m = base("refresh");
       m.displayID = kDisplay;
       return m;
     },
     false},
    {"RequestDisplay",
     [] {
       auto m = base("request");
       m.displayID = kDisplay;
       return m;
     },
     true},
    {"RequestNotUUID",
     [] {
       auto m = base("request");
       // A request must name its display by an id in UUID form; a plain word fails, as does
       // leaving the id out.
       m.displayID = "main";
       return m;
     },
     false},
    {"RequestWithoutDisplay", [] { return base("request"); }, false},
    {"RequestWithMacPointerActive",
     [] {
       auto m = base("request");
       m.displayID = kDisplay;
       // Presence alone decides here: macPointerActive is refused on a request even with the value
       // false.
       m.macPointerActive = false;
       return m;
     },
     false},
    {"RequestWithHideCursor",
     [] {
       auto m = base("request");
       m.displayID = kDisplay;
       m.hideCapturedCursor = true;
       return m;
     },
     false},
    // Fitted display sizes.
    {"AdaptiveJustUnderArea",
     [] {
       auto m = base("adaptive");
       // 1920 * 1041 = 1,998,720 points passes and 1920 * 1080 = 2,073,600 fails, so the area cap
       // lies between them; a width of 319 fails the lower bound on a side.
       m.adaptiveSize = AdaptiveDesktopSize{1920, 1041};
       return m;
     },
     true},
    {"AdaptiveOverArea",
     [] {
       auto m = base("adaptive");
       m.adaptiveSize = AdaptiveDesktopSize{1920, 1080};
       return m;
     },
     false},
    {"AdaptiveTooNarrow",
     [] {
       auto m = base("adaptive");
       m.adaptiveSize = AdaptiveDesktopSize{319, 1000};
       return m;
     },
     false},
    {"AdaptiveWithDisplayID",
     [] {
       auto m = base("adaptive");
       m.adaptiveSize = AdaptiveDesktopSize{1280, 800};
       // An adaptive message carries only its size: a displayID beside it is refused, and so is a
       // missing size.
       m.displayID = kDisplay;
       return m;
     },
     false},
    {"AdaptiveWithoutSize", [] { return base("adaptive"); }, false},
    {"SizeOnRequest",
     [] {
       auto m = base("request");
       m.displayID = kDisplay;
       // adaptiveSize is tied to the adaptive kind and is refused on a request even when the
       // request itself is well formed.
       m.adaptiveSize = AdaptiveDesktopSize{1280, 800};
       return m;
     },
     false},
    // Display lists.
    {"ListSixteen", [] { return list(16); }, true},
    {"ListSeventeen", [] { return list(17); }, false},
    {"ListEmpty", [] { return list(0); }, true},
    {"ListEmptyCannotNameDisplay",
     [] {
       // An empty list passes, but a streamed displayID then cannot be in the list, so naming one
       // fails.
       auto m = list(0);
       m.displayID = kDisplay;
       return m;
     },
     false},
    {"ListName128Bytes",
     [] {
       // Name length is counted in bytes: 128 passes and 129 fails; empty names and names with a
       // tab or a zero-width space fail, while accented letters pass.
       return listWithDisplay({displayID(0), std::string(128, 'n'), 800, 600});
     },
     true},
    {"ListName129Bytes",
     [] {
       return listWithDisplay({displayID(0), std::string(129, 'n'), 800, 600});
     },
     false},
    {"ListEmptyName",
     [] {
       return listWithDisplay({displayID(0), "", 800, 600});
     },
     false},
    {"ListNameWithTab",
     [] {
       return listWithDisplay({displayID(0), "Built-in\tDisplay", 800, 600});
     },
     false},
    {"ListNameWithZeroWidthSpace",
     [] {
       return listWithDisplay({displayID(0), "Built-in\u200BDisplay", 800, 600});
     },
     false},
    {"ListNameWithAccents",
     [] {
       return listWithDisplay({displayID(0), "\u00c9cran int\u00e9gr\u00e9", 800, 600});
     },
     true},
    {"ListTooWide",
     [] {
       // Each side of a listed display may be up to 8192: 8192 by 8192 passes and a width of 8193
       // fails.
       return listWithDisplay({displayID(0), "Wide", 8193, 600});
     },
     false},
    {"ListMaximumSize",
     [] {
       return listWithDisplay({displayID(0), "Big", 8192, 8192});
     },
     true},
    {"ListIdNotUUID",
     [] {
       return listWithDisplay({"display-1", "Display", 800, 600});
     },
     false},
    {"ListDuplicateIDs",
     [] {
       auto m = list(2);
       // Copying the first id onto the second makes a duplicate, which fails although both ids are
       // well formed.
       m.displays->at(1).id = m.displays->at(0).id;
       return m;
     },
     false},
    {"ListStreamedDisplayListed",
     [] {
       auto m = list(3);
       // displayID(2) is the third generated id, so the streamed display is in the list and the
       // message passes.
       m.displayID = displayID(2);
       return m;
     },
     true},
    {"ListStreamedDisplayOtherCase",
     [] {
       auto m = listWithDisplay({"abcdef00-0000-4000-8000-000000000000", "Display", 800, 600});
       // The listed id is lower case; naming it in upper case is refused although it matches the
       // listed id when case is ignored.
       m.displayID = "ABCDEF00-0000-4000-8000-000000000000";
       return m;
     },
     false},
    {"ListStreamedDisplayNotListed",
     [] {
       auto m = list(2);
       // kDisplay is not among the generated ids, so a streamed display outside the list fails.
       m.displayID = kDisplay;
       return m;
     },
     false},
    {"ListFittedDisplay",
     [] {
       auto m = list(2);
       m.adaptiveAvailable = true;
       // A fitted display must be in the list and needs adaptiveAvailable true: with it false or
       // absent, or with an unlisted id, the following rows fail.
       m.adaptiveDisplayID = displayID(1);
       m.extendedDisplayAvailable = false;
       m.supportsCapturedCursorPreference = true;
       m.macPointerActive = false;
       return m;
     },
     true},
    {"ListFittedDisplayNotAvailable",
     [] {
       auto m = list(2);
       m.adaptiveAvailable = false;
       m.adaptiveDisplayID = displayID(1);
       return m;
     },
     false},
    {"ListFittedDisplayAvailabilityAbsent",
     [] {
       auto m = list(2);
       m.adaptiveDisplayID = displayID(1);
       return m;
     },
     false},
    {"ListFittedDisplayNotListed",
     [] {
       auto m = list(2);
       m.adaptiveAvailable = true;
       m.adaptiveDisplayID = kDisplay;
       return m;
     },
     false},
    {"ListWithoutGeometry",
     [] {
       auto m = list(1);
       // A list needs geometry with a non-zero revision and sides within 8192; dropping it,
       // revision 0 or a height of 8193 each fail.
       m.geometry.reset();
       return m;
     },
     false},
    {"ListGeometryRevisionZero",
     [] {
       auto m = list(1);
       m.geometry->revision = 0;
       return m;
     },
     false},
    {"ListGeometryTooTall",
     [] {
       auto m = list(1);
       m.geometry->height = 8193;
       return m;
     },
     false},
    {"ListWithNote",
     [] {
       auto m = list(1);
       // note and hideCapturedCursor are refused on a list, while a note is accepted on rejected.
       m.note = "hello";
       return m;
     },
     false},
    {"ListWithHideCursor",
     [] {
       auto m = list(1);
       m.hideCapturedCursor = true;
       return m;
     },
     false},
    // Host announcements.
    {"Switching",
     [] {
       auto m = base("switching");
       m.displayID = kDisplay;
       return m;
     },
     true},
    {"SwitchingWithGeometry",
     [] {
       auto m = base("switching");
       m.displayID = kDisplay;
       // switching takes a displayID but refuses geometry, while changed requires geometry with a
       // non-zero width and refuses the cursor-support flag.
       m.geometry = DisplayGeometry{2, 800, 600};
       return m;
     },
     false},
    {"Changed",
     [] {
       auto m = base("changed");
       m.displayID = kDisplay;
       m.geometry = DisplayGeometry{2, 800, 600};
       return m;
     },
     true},
    {"ChangedWithoutGeometry",
     [] {
       auto m = base("changed");
       m.displayID = kDisplay;
       return m;
     },
     false},
    {"ChangedZeroWidth",
     [] {
       auto m = base("changed");
       m.displayID = kDisplay;
       m.geometry = DisplayGeometry{2, 0, 600};
       return m;
     },
     false},
    {"ChangedWithCursorSupportFlag",
     [] {
       auto m = base("changed");
       m.displayID = kDisplay;
       m.geometry = DisplayGeometry{2, 800, 600};
       m.supportsCapturedCursorPreference = true;
       return m;
     },
     false},
    {"RejectedWithoutNote", [] { return base("rejected"); }, true},
    {"RejectedNote160Bytes",
     [] {
       auto m = base("rejected");
       m.note = std::string(158, 'x') + "\u00e9";  // 160 bytes, 159 characters
       return m;
     },
     true},
    {"RejectedNote161Bytes",
     [] {
       auto m = base("rejected");
       // One more x makes 161 bytes in 160 characters, so the note cap counts bytes, not
       // characters.
       m.note = std::string(159, 'x') + "\u00e9";
       return m;
     },
     false},
    {"RejectedDisplayIDUnchecked",
     [] {
       auto m = base("rejected");
       // A rejected message leaves the form of displayID unchecked, yet refuses a displays array
       // even when it is empty.
       m.displayID = "whatever";
       return m;
     },
     true},
    {"RejectedWithDisplays",
     [] {
       auto m = base("rejected");
       m.displays = std::vector<ShareableDisplay>{};
       return m;
     },
     false},
};

class DisplayControlValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(DisplayControlValidity, KindRules) {
  const auto message = GetParam().build();
  EXPECT_EQ(message.isValid(kDisplayControlMessageSession), GetParam().valid);
  // The wire road gives the same answer.
  const auto text = encodeJson(message.toJson());
  // Every built message must encode, invalid ones included, so decode alone decides the second
  // answer; a failed encode stops the row here.
  ASSERT_TRUE(text);
  const auto decoded = DisplayControlMessage::decode(*text, kDisplayControlMessageSession);
  EXPECT_EQ(decoded.has_value(), GetParam().valid);
  if (decoded) {
    // Decoding a valid message must lose nothing: present fields, false flags and empty arrays all
    // come back equal.
    EXPECT_EQ(*decoded, message);
  }
}

// testing_support::NamedCase is passed as the name generator, so each instance is reported under
// its row name.
INSTANTIATE_TEST_SUITE_P(Table, DisplayControlValidity, testing::ValuesIn(kValidityCases),
                         testing_support::NamedCase{});

TEST(DisplayControlDecoding, ByteCapIsCheckedBeforeParsing) {
  const std::string head = encodeJson(base("refresh").toJson()).value();
  ASSERT_EQ(head.back(), '}');
  // Rebuilds the same JSON at exactly total bytes by putting spaces before the closing brace;
  // whitespace leaves the content unchanged, so only the length can decide, and total must be at
  // least head.size().
  auto padded = [&](std::size_t total) {
    return head.substr(0, head.size() - 1) + std::string(total - head.size(), ' ') + "}";
  };
  // 65,536 bytes is accepted and 65,537 refused, though both texts hold the same valid refresh.
  EXPECT_TRUE(DisplayControlMessage::decode(padded(65'536), kDisplayControlMessageSession));
  EXPECT_FALSE(DisplayControlMessage::decode(padded(65'537), kDisplayControlMessageSession));
  // The unpadded text checked against another session is refused, since decode compares sessionID
  // with its second argument.
  EXPECT_FALSE(DisplayControlMessage::decode(head, "b7c9e667-7425-40de-944b-e07fc1f90ae7"));
}

TEST(DisplayControlDecoding, StructureFailuresRefuseWhole) {
  // Each text fails on structure alone: no sequence, a negative sequence, a string where a flag
  // belongs, an adaptiveSize without height, a listed display without height and with an id not in
  // UUID form, and text that is not JSON.
  for (
      const char* bad : {
          R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"refresh"})",
          R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"refresh","sequence":-1})",
          R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"refresh","sequence":1,)"
          R"("hideCapturedCursor":"yes"})",
          R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"adaptive","sequence":1,)"
          R"("adaptiveSize":{"width":1280}})",
          R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"list","sequence":1,)"
          R"("geometry":{"revision":1,"width":10,"height":10},"displays":[{"id":"x","name":"y","width":1}]})",
          "not json",
      })
    EXPECT_EQ(DisplayControlMessage::decode(bad, kDisplayControlMessageSession), std::nullopt) << bad;
  // Unknown keys are ignored.
  EXPECT_TRUE(DisplayControlMessage::decode(
      R"({"version":1,"sessionID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","kind":"refresh","sequence":1,"x":[]})",
      kDisplayControlMessageSession));
}

TEST(DisplayControlEncoding, KeySetFollowsPresentFields) {
  // A bare message writes only version, sessionID, kind and sequence; each optional field adds its
  // key only when it is set.
  EXPECT_EQ(keysOf(base("refresh").toJson()), (Keys{"version", "sessionID", "kind", "sequence"}));
  auto full = list(2);
  full.displayID = displayID(0);
  full.note = "n";
  full.adaptiveSize = AdaptiveDesktopSize{1280, 800};
  full.adaptiveAvailable = true;
  full.adaptiveDisplayID = displayID(1);
  full.extendedDisplayAvailable = false;
  full.supportsCapturedCursorPreference = true;
  full.hideCapturedCursor = false;
  full.automaticPointerHandoff = true;
  full.macPointerActive = false;
  EXPECT_EQ(keysOf(full.toJson()),
            (Keys{"version", "sessionID", "kind", "sequence", "displayID", "displays", "geometry", "note",
                  "adaptiveSize", "adaptiveAvailable", "adaptiveDisplayID", "extendedDisplayAvailable",
                  "supportsCapturedCursorPreference", "hideCapturedCursor", "automaticPointerHandoff",
                  "macPointerActive"}));
  // Nested records write all of their fields.
  EXPECT_EQ(keysOf(full.toJson()["displays"][0]), (Keys{"id", "name", "width", "height"}));
  EXPECT_EQ(keysOf(full.toJson()["geometry"]), (Keys{"revision", "width", "height"}));
  // False flags are present keys, not absent ones.
  EXPECT_EQ(full.toJson()["macPointerActive"], false);
}

TEST(DisplayControlConstruction, DisplayIdentifiersAreLowerCased) {
  const auto display =
      ShareableDisplay::make("ABCDEF00-0000-4000-8000-00000000000A", "Studio Display", 5120, 2880);
  EXPECT_EQ(display.id, "abcdef00-0000-4000-8000-00000000000a");
  EXPECT_TRUE(display.isValid());

  auto fields = list(0);
  fields.displays->push_back(
      ShareableDisplay::make("ABCDEF00-0000-4000-8000-00000000000A", "Main", 1920, 1080));
  fields.displayID = "ABCDEF00-0000-4000-8000-00000000000A";
  fields.adaptiveAvailable = true;
  fields.adaptiveDisplayID = "ABCDEF00-0000-4000-8000-00000000000A";
  fields.version = 7;
  // make replaces the given version 7 with 1 and lower-cases displayID and the listed ids, but
  // leaves adaptiveDisplayID as given.
  const auto message = DisplayControlMessage::make(fields);
  EXPECT_EQ(message.version, 1);
  EXPECT_EQ(message.displayID, "abcdef00-0000-4000-8000-00000000000a");
  EXPECT_EQ(message.adaptiveDisplayID, "ABCDEF00-0000-4000-8000-00000000000A");  // kept as given
  // So the streamed display matches its listed id, while the fitted-display id as given does not.
  EXPECT_FALSE(message.isValid(kDisplayControlMessageSession));
  // Copying the lower-cased displayID into adaptiveDisplayID removes the only mismatch, so the
  // message passes.
  auto fixed = message;
  fixed.adaptiveDisplayID = message.displayID;
  EXPECT_TRUE(fixed.isValid(kDisplayControlMessageSession));
}

}  // namespace
}  // namespace varnex::session

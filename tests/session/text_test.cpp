/*
 * Tests the UTF-8 text helpers: two control-character checks of different scope, the single rule
 * for received and shared item names, UTF-16 and byte lengths, case mapping, canonical equality
 * and UTF-8 validity. Ill-formed UTF-8 fails throughout. Both control checks report true for it,
 * isPlainItemName refuses it, and utf16Length returns nullopt.
 */
#include "session/text.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

struct ControlCase {
  const char* name;
  std::string text;
  bool narrow;  // C0 or DEL
  bool wide;    // Unicode Cc or Cf
  friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
};

// The narrow check, containsControlCharacters, covers only C0 and DEL. So C1, the zero-width space
// and the byte-order mark trip only the wide containsControlCharacter. The NUL row needs the
// explicit-length constructor to keep the NUL inside the string. The invalid, encoded-surrogate
// and overlong rows count as control for both checks, and empty text counts for neither.
const ControlCase kControlCases[] = {
    {"Tab", "a\tb", true, true},
    {"LineFeed", "a\n", true, true},
    {"CarriageReturn", "\r", true, true},
    {"UnitSeparator", "\x1f", true, true},
    {"Delete", "x\x7f", true, true},
    {"Nul", std::string("a\0b", 3), true, true},
    {"C1Control", "a\u0080b", false, true},
    {"ZeroWidthSpace", "a\u200Bb", false, true},
    {"ByteOrderMark", "\uFEFF", false, true},
    {"LettersDigitsSpaces", "Hello World 42", false, false},
    {"Emoji", "\U0001F600 ok", false, false},
    {"Accents", "Caf\u00e9 \u00fcber", false, false},
    {"Empty", "", false, false},
    {"InvalidUtf8", "a\xff", true, true},
    {"EncodedSurrogate", "\xed\xa0\x80", true, true},
    {"Overlong", "\xc0\x80", true, true},
};

struct NameCase {
  const char* name;
  std::string text;
  bool plain;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

// The one rule for received files and shared-folder items and names.
const NameCase kNameCases[] = {
    {"Plain", "report.pdf", true},
    {"Accents", "Caf\u00e9 \u00fcber", true},
    {"FamilyEmojiWithJoiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467", true},
    {"VariationSelector", "\u2764\uFE0F Love", true},
    {"SoftHyphen", "Schiff\u00ADfahrt", true},
    {"NonJoiner", "\u0645\u200C\u0631", true},
    {"EnglandFlagTags", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", true},
    {"DotFirst", ".profile", true},
    {"Empty", "", false},
    {"Dot", ".", false},
    {"DotDot", "..", false},
    {"Slash", "a/b", false},
    {"Backslash", "a\\b", false},
    {"Tab", "a\tb", false},
    {"Delete", "a\x7F", false},
    {"C1NextLine", "a\u0085b", false},
    {"LineSeparator", "a\u2028b", false},
    {"ParagraphSeparator", "a\u2029b", false},
    {"RightToLeftOverride", "invoice\u202Efdp.exe", false},
    {"LeftToRightIsolate", "a\u2066b", false},
    {"PopDirectionalIsolate", "a\u2069", false},
    {"RightToLeftMark", "a\u200Fb", false},
    {"ArabicLetterMark", "a\u061Cb", false},
    {"ZeroWidthSpace", "a\u200Bb", false},
    {"WordJoiner", "a\u2060b", false},
    {"ByteOrderMark", "\uFEFFa", false},
    {"NoncharacterFFFE", "a\xEF\xBF\xBE", false},
    {"NoncharacterFDD0", "a\uFDD0", false},
    {"AstralNoncharacter", "a\xF0\x9F\xBF\xBF", false},
    {"InvalidUtf8", "a\xff", false},
};

class PlainItemNames : public testing::TestWithParam<NameCase> {};
// Accepted names include emoji joined by zero-width joiners, variation selectors, the soft hyphen,
// the zero-width non-joiner, tag characters and a leading dot. Refused are empty text, "." and
// "..", either slash, C0 and C1 controls and DEL, line and paragraph separators, bidirectional
// overrides, isolates and marks, the zero-width space, the word joiner, the byte-order mark,
// noncharacters and invalid UTF-8. So the rule admits some format characters and refuses others.
TEST_P(PlainItemNames, FollowTheOneNameRule) {
  EXPECT_EQ(isPlainItemName(GetParam().text), GetParam().plain);
}
INSTANTIATE_TEST_SUITE_P(Table, PlainItemNames, testing::ValuesIn(kNameCases), testing_support::NamedCase{});

class ControlCharacters : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlCharacters, NarrowAndWideTestsDiffer) {
  EXPECT_EQ(containsControlCharacters(GetParam().text), GetParam().narrow);
  EXPECT_EQ(containsControlCharacter(GetParam().text), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlCharacters, testing::ValuesIn(kControlCases),
                         testing_support::NamedCase{});

// A scalar below U+10000 is one UTF-16 unit whatever its UTF-8 byte count, and one above it takes
// two.
TEST(TextLengths, Utf16CountsAstralScalarsTwice) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("abc"), 3u);
  EXPECT_EQ(utf16Length("\u00e9"), 1u);      // two UTF-8 bytes, one unit
  EXPECT_EQ(utf16Length("\u20ac"), 1u);      // three UTF-8 bytes, one unit
  EXPECT_EQ(utf16Length("\U0001F600"), 2u);  // four UTF-8 bytes, a surrogate pair
  EXPECT_EQ(utf8ByteLength("\U0001F600"), 4u);
  EXPECT_EQ(utf16Length("a\xff"), std::nullopt);  // not UTF-8
}

// lowercased maps non-ASCII letters too (É to é). asciiUppercased changes only a to z and leaves é
// as it is.
TEST(TextCase, LowercasesUnicodeAndUppercasesAsciiOnly) {
  EXPECT_EQ(lowercased("ABCDEF-0123"), "abcdef-0123");
  EXPECT_EQ(lowercased("\u00c9COLE"), "\u00e9cole");
  EXPECT_EQ(asciiUppercased("abc\u00e9f0"), "ABC\u00e9F0");
}

// Strings compare after canonical normalisation, so precomposed é equals e plus a combining acute,
// but a difference in case still makes them unequal.
TEST(TextEquality, CanonicalEquivalenceWithoutCaseFolding) {
  EXPECT_TRUE(canonicallyEqual("caf\u00e9", "cafe\u0301"));
  EXPECT_FALSE(canonicallyEqual("Cafe", "cafe"));
  EXPECT_TRUE(canonicallyEqual("", ""));
}

// Both a truncated sequence and a code point above U+10FFFF are refused.
TEST(TextValidity, RefusesIllFormedUtf8) {
  EXPECT_TRUE(isValidUtf8("plain \U0001F600"));
  EXPECT_FALSE(isValidUtf8("\xe2\x82"));          // truncated sequence
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace varnex::session

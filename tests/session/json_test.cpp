/*
 * Tests the JSON layer. parseJson accepts exactly one well-formed value, JsonReader pulls typed
 * keys out of an object and records any failed read so that ok() reports false, and encodeJson
 * writes sorted compact text or nothing. Long plain strings take a separate path inside parseJson.
 * A table of texts built around such strings is therefore parsed by both parseJson and nlohmann's
 * own parser, and the two must agree on acceptance and value.
 */
#include "session/json.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace varnex::session {
namespace {

// Empty input, text after the value, an escape naming a lone surrogate, a raw 0xFF byte and a
// trailing comma are all refused, not partly read.
TEST(JsonParse, RefusesAnythingButOneWellFormedValue) {
  EXPECT_TRUE(parseJson(R"({"a":1})"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson(R"({"a":1} x)"));
  EXPECT_FALSE(parseJson(R"({"a":"\ud800"})"));  // unpaired surrogate escape
  EXPECT_FALSE(parseJson("{\"a\":\"\xff\"}"));   // ill-formed UTF-8
  EXPECT_FALSE(parseJson(R"({"a":1,})"));
}

// Long plain strings are parsed past nlohmann's lexer (the fast path for chunk data); nlohmann's own
// parser is the judge of what parseJson must accept and what value it must give.
struct LongStringCase {
  const char* name;
  std::string text;
  friend void PrintTo(const LongStringCase& c, std::ostream* os) { *os << c.name; }
};

// A run of one repeated character, with no quote, backslash or control byte in it.
std::string plain(std::size_t length, char fill = 'Q') { return std::string(length, fill); }

const std::string kLong = plain(200) + "+/=";  // base64-like, well past the fast path's threshold

// Long strings appear as values, keys, the whole document and inside nested arrays. The
// short-and-long case mixes lengths from 1 to 128 in one text, and repeated keys must keep the
// last value as nlohmann does. Refusing cases put each fault just before, inside or after a long
// string.
const LongStringCase kLongStringCases[] = {
    {"ValueAmongShortOnes", R"({"kind":"chunk","data":")" + kLong + R"(","offset":9216,"x":[1,2.5,null]})"},
    {"KeyAndValue", R"({")" + kLong + R"(":")" + kLong + R"(z"})"},
    {"WholeDocument", R"(")" + kLong + R"(")"},
    {"InNestedArrays", R"([[")" + kLong + R"(",{"a":")" + kLong + R"(b"}],")" + kLong + R"(c"])"},
    {"DuplicateKeysLastWins", R"({"d":")" + kLong + R"(a","d":")" + kLong + R"(b"})"},
    {"ShortAndLongPlainStrings", R"({"a":")" + plain(1) + R"(","b":")" + plain(31) + R"(","c":")" +
                                     plain(32) + R"(","d":")" + plain(33) + R"(","e":")" + plain(128) +
                                     R"(",")" + plain(40) + R"(":""})"},
    {"EscapesKeepItOnTheSlowPath", R"({"a":")" + kLong + R"(\n\u00e9\"\\)" + kLong + R"("})"},
    {"EscapedQuoteBeforeLongString", R"({"a":"\"","b":")" + kLong + R"("})"},
    // Between literals white space is plain too: losing track of an escaped quote would cut the comma.
    {"EscapedQuoteThenLongWhiteSpace", R"({"a":"\"",)" + plain(200, ' ') + R"("b":")" + kLong + R"("})"},
    {"NonAsciiInLongString", "{\"a\":\"" + kLong + "\u00e9\u20ac" + kLong + "\"}"},
    {"TrailingWhiteSpace", R"({"a":")" + kLong + "\"} \t\r\n"},
    // Refused texts: the long string must not hide the fault.
    {"TrailingComma", R"({"a":")" + kLong + R"(",})"},
    {"MissingColonAfterLongKey", R"({")" + kLong + R"(" 1})"},
    {"LongStringWhereKeyExpected", R"({"a" ")" + kLong + R"("})"},
    {"Unterminated", R"({"a":")" + kLong},
    {"UnterminatedAfterEscape", R"({"a":")" + kLong + "\\"},
    {"RawControlCharacter", "{\"a\":\"" + kLong + "\t" + kLong + "\"}"},
    {"RawDelete", "{\"a\":\"" + kLong + "\x7f\"}"},
    {"IllFormedUtf8", "{\"a\":\"" + kLong + "\xc3\"}"},
    {"InvalidEscape", R"({"a":")" + kLong + R"(\x"})"},
    {"ShortUnicodeEscapeThenLongString", R"({"a":"\u00","b":")" + kLong + R"("})"},
    {"UnpairedSurrogateAfterLongString", R"({"a":")" + kLong + R"(","b":"\ud800"})"},
    {"SecondValue", R"({"a":")" + kLong + R"("} ")" + kLong + R"(")"},
    {"TextAfterValue", R"({"a":")" + kLong + R"("} x)"},
    {"NumberOverflowNearLongString", R"({"a":")" + kLong + R"(","n":1e999})"},
    {"CommentIsNotJson", R"({"a":")" + kLong + R"("} // no)"},
    {"BareLongWord", "{\"a\":" + kLong + "}"},
};

class LongStrings : public testing::TestWithParam<LongStringCase> {};

TEST_P(LongStrings, ParseAsNlohmannDoes) {
  const auto& text = GetParam().text;
  // With allow_exceptions false, nlohmann returns a discarded value instead of throwing, and that
  // stands for refusal.
  const auto expected = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const auto parsed = parseJson(text);
  // ASSERT keeps the value comparison from running when the two parsers disagree on acceptance.
  ASSERT_EQ(parsed.has_value(), !expected.is_discarded());
  if (parsed) {
    EXPECT_EQ(*parsed, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LongStrings, testing::ValuesIn(kLongStringCases),
                         testing_support::NamedCase{});

TEST(JsonReader, RequiredKeysNeedTheirExactType) {
  // "f" is 2.0 written with a fraction part, and "big" is 2^64-1, above the int64 range.
  const auto json =
      *parseJson(R"({"s":"t","b":true,"i":7,"d":1.5,"n":null,"f":2.0,"big":18446744073709551615})");
  {
    JsonReader r(json);
    EXPECT_EQ(r.requiredString("s"), "t");
    EXPECT_EQ(r.requiredBool("b"), true);
    EXPECT_EQ(r.requiredInt("i"), 7);
    EXPECT_EQ(r.requiredDouble("d"), 1.5);
    EXPECT_EQ(r.requiredDouble("i"), 7.0);  // any number reads as a double
    EXPECT_TRUE(r.ok());
  }
  // Each lambda gets a fresh reader, so only its own read decides ok(). requiredInt refuses 2.0
  // though it is integral, and it fails with bounds 8 and 9 because 7 is outside them.
  // optionalBool fails on a string though the key is optional.
  const std::pair<const char*, std::function<void(JsonReader&)>> failing[] = {
      {"missing", [](JsonReader& r) { (void)r.requiredString("absent"); }},
      {"null for required", [](JsonReader& r) { (void)r.requiredString("n"); }},
      {"bool as string", [](JsonReader& r) { (void)r.requiredString("b"); }},
      {"number as bool", [](JsonReader& r) { (void)r.requiredBool("i"); }},
      {"fraction as int", [](JsonReader& r) { (void)r.requiredInt("d"); }},
      {"float as int", [](JsonReader& r) { (void)r.requiredInt("f"); }},
      {"beyond int64", [](JsonReader& r) { (void)r.requiredInt("big"); }},
      {"below range", [](JsonReader& r) { (void)r.requiredInt("i", 8, 9); }},
      {"string as double", [](JsonReader& r) { (void)r.requiredDouble("s"); }},
      {"optional wrong type", [](JsonReader& r) { (void)r.optionalBool("s"); }},
      {"object expected", [](JsonReader& r) { (void)r.requiredObject("s"); }},
  };
  for (const auto& [name, read] : failing) {
    JsonReader r(json);
    read(r);
    EXPECT_FALSE(r.ok()) << name;
  }
}

// Absent and null optional keys both give nullopt, or nullptr for an object, without failing the
// reader.
TEST(JsonReader, OptionalKeysMayBeAbsentOrNull) {
  const auto json = *parseJson(R"({"n":null,"unknown":{"deep":[1]}})");
  JsonReader r(json);
  EXPECT_EQ(r.optionalString("absent"), std::nullopt);
  EXPECT_EQ(r.optionalString("n"), std::nullopt);
  EXPECT_EQ(r.optionalObject("n"), nullptr);
  EXPECT_TRUE(r.ok());
}

TEST(JsonReader, NonObjectFailsAndListLimitIsCheckedFirst) {
  // A reader built on a non-object is already not ok before any read.
  EXPECT_FALSE(JsonReader(*parseJson("[1]")).ok());
  const auto json = *parseJson(R"({"list":[{"v":1},{"v":2},{"v":3}]})");
  // Counts decoder calls, to show that the length limit is checked before any item is decoded.
  int decoded = 0;
  auto decode = [&](const Json& item) -> std::optional<int> {
    ++decoded;
    JsonReader r(item);
    auto v = r.requiredInt("v");
    return r.ok() ? v : std::nullopt;
  };
  JsonReader limited(json);
  // Three items against a limit of 2 fail the whole list before decode runs once; a limit of 3
  // admits them all.
  EXPECT_EQ(limited.requiredList("list", decode, 2), std::nullopt);
  EXPECT_FALSE(limited.ok());
  EXPECT_EQ(decoded, 0);
  JsonReader whole(json);
  EXPECT_EQ(whole.requiredList("list", decode, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(whole.ok());
}

TEST(JsonEncode, SortedCompactUnescapedSlash) {
  Json value = {{"zeta", 1}, {"alpha", {{"y", "a/b"}, {"b", true}}}, {"mid", "caf\u00e9"}};
  EXPECT_EQ(encodeJson(value), R"({"alpha":{"b":true,"y":"a/b"},"mid":"caf)"
                               "\u00e9"
                               R"(","zeta":1})");
}

TEST(JsonEncode, RefusesWhatCannotBeWrittenFaithfully) {
  // Infinity, NaN and a string of ill-formed UTF-8 have no faithful JSON text, so encodeJson
  // returns nothing.
  EXPECT_FALSE(encodeJson(Json{{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(encodeJson(Json{{"x", std::nan("")}}));
  EXPECT_FALSE(encodeJson(Json{{"x", "\xff"}}));
}

}  // namespace
}  // namespace varnex::session

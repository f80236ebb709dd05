#include "session/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnex::session {
namespace {

TEST(JsonParse, RefusesAnythingButOneWellFormedValue) {
  EXPECT_TRUE(parseJson(R"({"a":1})"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson(R"({"a":1} x)"));
  EXPECT_FALSE(parseJson(R"({"a":"\ud800"})"));  // unpaired surrogate escape
  EXPECT_FALSE(parseJson("{\"a\":\"\xff\"}"));   // ill-formed UTF-8
  EXPECT_FALSE(parseJson(R"({"a":1,})"));
}

TEST(JsonReader, RequiredKeysNeedTheirExactType) {
  const auto json = *parseJson(R"({"s":"t","b":true,"i":7,"d":1.5,"n":null,"f":2.0,"big":18446744073709551615})");
  {
    JsonReader r(json);
    EXPECT_EQ(r.requiredString("s"), "t");
    EXPECT_EQ(r.requiredBool("b"), true);
    EXPECT_EQ(r.requiredInt("i"), 7);
    EXPECT_EQ(r.requiredDouble("d"), 1.5);
    EXPECT_EQ(r.requiredDouble("i"), 7.0);  // any number reads as a double
    EXPECT_TRUE(r.ok());
  }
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

TEST(JsonReader, OptionalKeysMayBeAbsentOrNull) {
  const auto json = *parseJson(R"({"n":null,"unknown":{"deep":[1]}})");
  JsonReader r(json);
  EXPECT_EQ(r.optionalString("absent"), std::nullopt);
  EXPECT_EQ(r.optionalString("n"), std::nullopt);
  EXPECT_EQ(r.optionalObject("n"), nullptr);
  EXPECT_TRUE(r.ok());
}

TEST(JsonReader, NonObjectFailsAndListLimitIsCheckedFirst) {
  EXPECT_FALSE(JsonReader(*parseJson("[1]")).ok());
  const auto json = *parseJson(R"({"list":[{"v":1},{"v":2},{"v":3}]})");
  int decoded = 0;
  auto decode = [&](const Json& item) -> std::optional<int> {
    ++decoded;
    JsonReader r(item);
    auto v = r.requiredInt("v");
    return r.ok() ? v : std::nullopt;
  };
  JsonReader limited(json);
  EXPECT_EQ(limited.requiredList("list", decode, 2), std::nullopt);
  EXPECT_FALSE(limited.ok());
  EXPECT_EQ(decoded, 0);
  JsonReader whole(json);
  EXPECT_EQ(whole.requiredList("list", decode, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(whole.ok());
}

TEST(JsonEncode, SortedCompactUnescapedSlash) {
  Json value = {{"zeta", 1}, {"alpha", {{"y", "a/b"}, {"b", true}}}, {"mid", "caf\u00e9"}};
  EXPECT_EQ(encodeJson(value), R"({"alpha":{"b":true,"y":"a/b"},"mid":"caf)" "\u00e9" R"(","zeta":1})");
}

TEST(JsonEncode, RefusesWhatCannotBeWrittenFaithfully) {
  EXPECT_FALSE(encodeJson(Json{{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(encodeJson(Json{{"x", std::nan("")}}));
  EXPECT_FALSE(encodeJson(Json{{"x", "\xff"}}));
}

}  // namespace
}  // namespace varnex::session

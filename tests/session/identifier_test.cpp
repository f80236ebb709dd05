#include "session/identifier.h"
#include "session/protocol_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace varnex::session {
namespace {

TEST(IdentifierText, AcceptsCanonicalFormInAnyCase) {
  EXPECT_TRUE(isIdentifierText("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(isIdentifierText("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(isIdentifierText(""));
  EXPECT_FALSE(isIdentifierText("123e4567e89b12d3a456426614174000"));       // no dashes
  EXPECT_FALSE(isIdentifierText("{123e4567-e89b-12d3-a456-426614174000}"));  // braces
  EXPECT_FALSE(isIdentifierText("123e4567-e89b-12d3-a456-42661417400g"));   // not hex
  EXPECT_FALSE(isIdentifierText("123e4567-e89b-12d3-a456-4266141740000"));  // too long
  EXPECT_FALSE(isIdentifierText("123e4567-e89b-12d3a-456-426614174000"));   // dash misplaced
}

TEST(IdentifierText, NewIdentifiersAreLowercaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = makeLowercaseUUID();
    ASSERT_TRUE(isIdentifierText(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (const char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ProtocolRules, Boundaries) {
  EXPECT_TRUE(isUsableSequence(kSequenceBound - 1));
  EXPECT_FALSE(isUsableSequence(kSequenceBound));
  EXPECT_TRUE(isUsableSequence(0));
  EXPECT_FALSE(isValidPixelSide(0));
  EXPECT_TRUE(isValidPixelSide(1));
  EXPECT_TRUE(isValidPixelSide(8192));
  EXPECT_FALSE(isValidPixelSide(8193));
  EXPECT_TRUE(isUnitCoordinate(0.0));
  EXPECT_TRUE(isUnitCoordinate(1.0));
  EXPECT_FALSE(isUnitCoordinate(-0.000001));
  EXPECT_FALSE(isUnitCoordinate(1.000001));
  EXPECT_FALSE(isUnitCoordinate(std::nan("")));
  EXPECT_FALSE(isFiniteNumber(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(isFiniteNumber(std::nan("")));
  EXPECT_TRUE(isFiniteNumber(-1e300));
}

}  // namespace
}  // namespace varnex::session

/*
 * Tests how displays are identified: version 5 UUIDs of a name or of EDID bytes, identifiers for a
 * list of outputs, the product name read from an EDID, and which connectors count as built-in
 * panels. Identifiers come from the EDID where one is given and is unique, and from the output
 * name otherwise. The EDID name cases form a table, and one parameterized test places each case's
 * 18-byte descriptor into a filler EDID of the length that case sets.
 */
#include "platform/display_identity.h"
#include "session/identifier.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace varnex::platform {
namespace {

// A 128-byte EDID whose byte i holds i. It has no name descriptor, so the name comes from
// elsewhere.
std::vector<std::uint8_t> bytes0To127() {
  std::vector<std::uint8_t> edid(128);
  for (std::size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<std::uint8_t>(i);
  return edid;
}

// Expected values computed independently with Python's uuid.uuid5 in our display namespace.
TEST(DisplayUuid, IsTheVersion5UuidOfTheNameInLowerCase) {
  EXPECT_EQ(nameBasedDisplayUuid("screen"), "00323f7c-18c8-51bf-8fe6-8871398a7c57");
  EXPECT_EQ(nameBasedDisplayUuid("RIGHT"), "7ba2bbff-ed6a-538a-a0d8-3bebc4864c92");
  EXPECT_EQ(nameBasedDisplayUuid(bytes0To127()), "f2f91daf-2b26-56e2-b687-9b37f7c97171");
  // An empty name still yields well-formed identifier text.
  EXPECT_TRUE(session::isIdentifierText(nameBasedDisplayUuid("")));
}

TEST(DisplayIdentifiers, EdidFirstOutputNameOtherwiseAndSharedEdidsKeptApart) {
  const auto edid = bytes0To127();
  auto other = edid;
  // Changing one byte makes `other` an EDID that no other source shares.
  other[20] = 0xEE;
  const std::vector<DisplayIdentitySource> sources{
      {edid, "DP-1"}, {{}, "HDMI-1"}, {other, "DP-2"}, {edid, "DP-3"}};
  const auto ids = displayIdentifiers(sources);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], nameBasedDisplayUuid("HDMI-1"));
  EXPECT_EQ(ids[2], nameBasedDisplayUuid(other));  // a unique EDID names its display alone
  EXPECT_NE(ids[0], ids[3]);                       // the same EDID twice: told apart by the outputs
  EXPECT_NE(ids[0], nameBasedDisplayUuid(edid));
  auto sameAgain = displayIdentifiers(sources);
  EXPECT_EQ(sameAgain, ids);  // stable from one listing to the next
}

struct EdidCase {
  const char* name;
  std::size_t offset;  // where the descriptor goes
  std::array<std::uint8_t, 18> descriptor;
  std::size_t length;  // EDID length
  std::optional<std::string> expected;
  friend void PrintTo(const EdidCase& c, std::ostream* os) { *os << c.name; }
};

const EdidCase kEdids[] = {
    {"NameEndedByLineFeed",
     54,
     {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', 0x0A, ' ', ' ', ' ', ' ', ' '},
     128,
     "DELL U2"},
    {"ThirteenCharactersWithoutLineFeed",
     108,
     {0, 0, 0, 0xFC, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'},
     128,
     "ABCDEFGHIJKLM"},
    {"NonPrintableBytesDropped",
     90,
     {0, 0, 0, 0xFC, 0, 'A', 0x07, 'B', 0xC3, 'C', 0x0A, 0, 0, 0, 0, 0, 0, 0},
     128,
     "ABC"},
    {"SerialDescriptorIsNotAName",
     54,
     {0, 0, 0, 0xFF, 0, '1', '2', '3', 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     128,
     std::nullopt},
    {"TimingDescriptorIsNotAName",
     54,
     {0x01, 0x1D, 0, 0xFC, 0, 'X', 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     128,
     std::nullopt},
    {"BlankName", 72, {0, 0, 0, 0xFC, 0, ' ', ' ', 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 128, std::nullopt},
    {"ShorterThanTheBaseBlock",
     54,
     {0, 0, 0, 0xFC, 0, 'A', 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     127,
     std::nullopt},
};

class EdidName : public testing::TestWithParam<EdidCase> {};

TEST_P(EdidName, ReadsTheDisplayNameDescriptor) {
  const auto& c = GetParam();
  // The buffer is sized to at least 128 and filled with 0x11, so even offset 108 plus 18 bytes
  // (126) fits before resizing. Resizing to 127 then cuts the base block short, which must give no
  // name.
  std::vector<std::uint8_t> edid(std::max<std::size_t>(c.length, 128), 0x11);
  std::copy(c.descriptor.begin(), c.descriptor.end(), edid.begin() + static_cast<std::ptrdiff_t>(c.offset));
  edid.resize(c.length);
  EXPECT_EQ(edidProductName(edid), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, EdidName, testing::ValuesIn(kEdids), testing_support::NamedCase{});

// Matching is case-sensitive: "eDP-1" is a built-in panel but "edp-1" is not, and plain "DP-1" is
// not.
TEST(BuiltInPanel, IsTheLaptopConnectorsOnly) {
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "LVDS1", "DSI-1"})
    EXPECT_TRUE(isBuiltInPanelOutput(name)) << name;
  for (const char* name : {"HDMI-1", "DP-1", "DP-1-1", "VGA-1", "screen", "edp-1", ""})
    EXPECT_FALSE(isBuiltInPanelOutput(name)) << name;
}

}  // namespace
}  // namespace varnex::platform

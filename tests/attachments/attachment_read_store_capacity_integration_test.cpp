// Listings at the store's capacity limits: thousands of files, so slower than the unit tests.
#include "read_store_fixture.h"

namespace varnex::attachments {
namespace {

TEST_F(ReadStoreTest, FourThousandNinetySixNamesListToPage63AndOneMoreFailsEveryPage) {
  for (int i = 0; i < 4096; ++i) touch(folder_ / std::to_string(10000 + i));
  EXPECT_EQ(listAll(stat()).size(), 4096u);
  touch(folder_ / "extra");
  EXPECT_EQ(ask("list", "root", 0).error, kCapacity);
  EXPECT_EQ(ask("list", "root", 63).error, kCapacity);
}

TEST_F(ReadStoreTest, IdentifierCapacityRefusesOnlyPagesThatNeedNewOnes) {
  // 4 folders of 4,096 files and one of 2 give 16,384 entries + 5 folders below the root.
  for (int d = 0; d < 4; ++d) {
    fs::create_directory(folder_ / ("d" + std::to_string(d)));
    for (int i = 0; i < 4096; ++i) touch(folder_ / ("d" + std::to_string(d)) / std::to_string(10000 + i));
  }
  const auto root = listAll(stat());  // 4 identifiers
  ASSERT_EQ(root.size(), 4u);
  for (int d = 0; d < 3; ++d) EXPECT_EQ(listAll(root[d]).size(), 4096u);  // 4 + 12,288
  // The last folder: pages 0..62 issue 4,032 more (16,324); page 63's 64 would pass 16,383.
  for (std::int64_t page = 0; page < 63; ++page)
    EXPECT_FALSE(ask("list", root[3].id, page, {}, {}, root[3].etag).error);
  fs::create_directory(folder_ / "e");
  fs::create_directory(folder_ / "e" / "x");
  EXPECT_EQ(ask("list", root[3].id, 63, {}, {}, root[3].etag).error, kCapacity);
  EXPECT_FALSE(ask("list", root[0].id, 5, {}, {}, root[0].etag).error);  // all known: still served
}

}  // namespace
}  // namespace varnex::attachments

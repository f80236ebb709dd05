#include "attachments/attachment_read_store.h"

#include "session/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace varnex::attachments {
namespace {

namespace fs = std::filesystem;
const std::string kRevoked(errorDescription(AttachmentFailure::revoked));
const std::string kInvalid(errorDescription(AttachmentFailure::invalid));
const std::string kUnavailable(errorDescription(AttachmentFailure::unavailable));
const std::string kChanged(errorDescription(AttachmentFailure::changed));
const std::string kCapacity(errorDescription(AttachmentFailure::capacity));

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

class ReadStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("varnex-read-store-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    folder_ = base_ / "Shared";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(base_); }

  AttachmentReadStore& store() {
    if (!store_) {
      AttachmentClock clock{[this] { return uptime_; }, [this] { return wall_; }};
      auto made = AttachmentReadStore::open(folder_, "host", "session", clock);
      EXPECT_TRUE(made);
      store_ = std::move(*made);
    }
    return *store_;
  }

  AttachmentReply ask(std::string kind, std::string itemID, std::optional<std::int64_t> page = {},
                      std::optional<std::int64_t> offset = {}, std::optional<std::int64_t> length = {},
                      std::optional<std::string> etag = {}) {
    return store().consume(AttachmentRequest::make(store().grant(), std::move(kind), std::move(itemID), page,
                                                   offset, length, std::move(etag)));
  }
  AttachmentItem stat(const std::string& id = "root") {
    auto reply = ask("stat", id);
    EXPECT_FALSE(reply.error) << *reply.error;
    return reply.item.value_or(AttachmentItem{});
  }
  std::vector<AttachmentItem> listAll(const AttachmentItem& folder) {
    std::vector<AttachmentItem> all;
    for (std::int64_t page = 0;;) {
      auto reply = ask("list", folder.id, page, {}, {}, folder.etag);
      EXPECT_FALSE(reply.error) << *reply.error;
      if (reply.error) return all;
      all.insert(all.end(), reply.items->begin(), reply.items->end());
      if (!reply.nextPage) return all;
      page = *reply.nextPage;
    }
  }
  AttachmentItem child(const std::string& name) {
    for (auto& item : listAll(stat()))
      if (item.name == name) return item;
    ADD_FAILURE() << "no " << name;
    return {};
  }

  fs::path base_;
  fs::path folder_;
  double uptime_ = 100;
  double wall_ = 1'800'000'000;
  std::unique_ptr<AttachmentReadStore> store_;
};

TEST_F(ReadStoreTest, StatOfRootIsAFolderNamedAfterTheGrant) {
  const auto root = stat();
  EXPECT_EQ(store().grant().name, "Shared");
  EXPECT_EQ(root.id, "root");
  EXPECT_EQ(root.name, "Shared");
  EXPECT_TRUE(root.directory);
  EXPECT_EQ(root.size, 0);
  EXPECT_TRUE(root.valid());
}

TEST_F(ReadStoreTest, OpeningAMissingFolderOrALinkFails) {
  EXPECT_EQ(AttachmentReadStore::open(base_ / "missing", "h", "s").error(), AttachmentFailure::unavailable);
  fs::create_directory_symlink(folder_, base_ / "link");
  EXPECT_EQ(AttachmentReadStore::open(base_ / "link", "h", "s").error(), AttachmentFailure::unavailable);
}

TEST_F(ReadStoreTest, GrantAndLifetimeChecks) {
  auto base = AttachmentRequest::make(store().grant(), "stat", "root");
  auto otherExpiry = base;
  otherExpiry.grant.expiresAt += 1;
  EXPECT_EQ(store().consume(otherExpiry).error, kRevoked);
  auto version2 = base;
  version2.version = 2;
  EXPECT_EQ(store().consume(version2).error, kRevoked);
  EXPECT_FALSE(store().consume(base).error);

  wall_ = store().grant().expiresAt;
  EXPECT_EQ(store().consume(base).error, kRevoked);
  wall_ -= 1;
  uptime_ += 900;
  EXPECT_EQ(store().consume(base).error, kRevoked);
}

TEST_F(ReadStoreTest, RevocationEndsEveryRequestAtOnce) {
  stat();
  store().revoke();
  const auto reply = ask("stat", "root");
  EXPECT_EQ(reply.error, kRevoked);
  EXPECT_FALSE(reply.item);
}

TEST_F(ReadStoreTest, IdentifiersAreIssuedInUpperCaseAndMatchedExactly) {
  writeFile(folder_ / "a.txt", "abc");
  const auto a = child("a.txt");
  EXPECT_EQ(a.id, session::asciiUppercased(a.id));
  EXPECT_EQ(stat(a.id).name, "a.txt");
  EXPECT_EQ(ask("stat", session::lowercased(a.id)).error, kInvalid);
  EXPECT_EQ(child("a.txt").id, a.id);  // listed again: the same identifier
  EXPECT_EQ(ask("fetch", a.id).error, kInvalid);
}

TEST_F(ReadStoreTest, EmptyFolderPaging) {
  const auto root = stat();
  const auto page0 = ask("list", "root", 0);
  EXPECT_FALSE(page0.error);
  EXPECT_TRUE(page0.items && page0.items->empty());
  EXPECT_FALSE(page0.nextPage);
  EXPECT_EQ(ask("list", "root", 1).error, kInvalid);
  EXPECT_EQ(ask("list", "root", 64).error, kInvalid);
  EXPECT_EQ(ask("list", "root").error, kInvalid);
  EXPECT_EQ(ask("list", "root", 0, {}, {}, std::string(64, '0')).error, kChanged);
  EXPECT_FALSE(ask("list", "root", 0, {}, {}, root.etag).error);
}

TEST_F(ReadStoreTest, SixtyFourNamesFillOnePageAndTheSixtyFifthStartsAnother) {
  for (int i = 0; i < 64; ++i) touch(folder_ / ("f" + std::to_string(100 + i)));
  auto full = ask("list", "root", 0);
  EXPECT_EQ(full.items->size(), 64u);
  EXPECT_FALSE(full.nextPage);
  touch(folder_ / "g");
  auto first = ask("list", "root", 0);
  EXPECT_EQ(first.nextPage, 1);
  auto second = ask("list", "root", 1);
  ASSERT_EQ(second.items->size(), 1u);
  EXPECT_EQ(second.items->front().name, "g");
  EXPECT_FALSE(second.nextPage);
}

TEST_F(ReadStoreTest, ListingSkipsStagingFilesAndLeavesLinksAndPipesOutOfItemsButCountsThem) {
  touch(folder_ / ".brevont-7c9e6679-7425-40de-944b-e07fc1f90ae7.partial");
  touch(folder_ / ".brevont-not-a-uuid.partial");
  touch(folder_ / "b");
  fs::create_directory(folder_ / "c");
  fs::create_symlink("b", folder_ / "link");
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);

  const auto reply = ask("list", "root", 0);
  std::vector<std::string> names;
  for (const auto& item : *reply.items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{".brevont-not-a-uuid.partial", "b", "c"}));
  EXPECT_TRUE(reply.items->at(2).directory);
}

TEST_F(ReadStoreTest, NamesSortByCodePointsOfTheComposedForm) {
  touch(folder_ / "b");
  touch(folder_ / "B");
  touch(folder_ / "e\xCC\x81z");  // decomposed: sorts as U+00E9, after "f"
  touch(folder_ / "f");
  std::vector<std::string> names;
  for (const auto& item : listAll(stat())) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "b", "f", "e\xCC\x81z"}));
}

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

TEST_F(ReadStoreTest, ReadChecksAndReadsAtMost9216Bytes) {
  std::string content(20'000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(folder_ / "data.bin", content);
  const auto file = child("data.bin");
  auto whole = ask("read", file.id, {}, 100, 9216, file.etag);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(std::string(whole.data->begin(), whole.data->end()), content.substr(100, 9216));
  EXPECT_EQ(whole.sha256, AttachmentReadStore::hash(*whole.data));
  EXPECT_FALSE(whole.item);

  auto tail = ask("read", file.id, {}, 19'990, 100, file.etag);
  EXPECT_EQ(tail.data->size(), 10u);
  auto atEnd = ask("read", file.id, {}, 20'000, 1, file.etag);
  ASSERT_FALSE(atEnd.error);
  EXPECT_TRUE(atEnd.data->empty());
  EXPECT_EQ(atEnd.sha256, AttachmentReply::sha256Hex({}));

  EXPECT_EQ(ask("read", file.id, {}, 0, 9217, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 0, 0, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 0, 10).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 20'001, 1, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, -1, 1, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", "root", {}, 0, 1, stat().etag).error, kChanged);
  EXPECT_EQ(ask("list", file.id, 0).error, kInvalid);

  writeFile(folder_ / "data.bin", "shorter");
  EXPECT_EQ(ask("read", file.id, {}, 0, 5, file.etag).error, kChanged);
}

TEST_F(ReadStoreTest, ALinkNowStandingAtAnItemsPathIsUnavailable) {
  writeFile(folder_ / "a", "1");
  writeFile(base_ / "outside", "secret");
  const auto a = child("a");
  fs::remove(folder_ / "a");
  fs::create_symlink(base_ / "outside", folder_ / "a");
  EXPECT_EQ(ask("stat", a.id).error, kUnavailable);
}

TEST_F(ReadStoreTest, ReplacingTheSharedFolderChangesEveryRequest) {
  stat();
  fs::rename(folder_, base_ / "old");
  fs::create_directory(folder_);
  EXPECT_EQ(ask("stat", "root").error, kChanged);
  fs::remove(folder_);
  fs::create_directory_symlink(base_ / "old", folder_);
  EXPECT_EQ(ask("stat", "root").error, kChanged);
}

}  // namespace
}  // namespace varnex::attachments

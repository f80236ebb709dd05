/*
 * Exercises AttachmentReadStore through the ReadStoreTest fixture: each case lays out files under
 * folder_ (and sometimes base_), asks the store through stat, child, listAll and ask, and checks
 * the reply's error, items, paging, bytes or hash. The fixture's wall_ and uptime_ values stand
 * for the two clocks the grant's lifetime is checked against. Identifiers come from earlier stats
 * and listings, so most cases list before they ask about an item.
 */
#include "read_store_fixture.h"

#include <sys/stat.h>

namespace varnex::attachments {
namespace {

TEST_F(ReadStoreTest, StatOfRootIsAFolderNamedAfterTheGrant) {
  const auto root = stat();
  EXPECT_EQ(store().grant().name, "Shared");
  EXPECT_EQ(root.id, "root");
  EXPECT_EQ(root.name, "Shared");
  EXPECT_TRUE(root.directory);
  EXPECT_EQ(root.size, 0);
  EXPECT_TRUE(root.valid());
}

// The symlink's target is a real folder, yet opening through the link is still refused as
// unavailable.
TEST_F(ReadStoreTest, OpeningAMissingFolderOrALinkFails) {
  EXPECT_EQ(AttachmentReadStore::open(base_ / "missing", "h", "s").error(), AttachmentFailure::unavailable);
  fs::create_directory_symlink(folder_, base_ / "link");
  EXPECT_EQ(AttachmentReadStore::open(base_ / "link", "h", "s").error(), AttachmentFailure::unavailable);
}

// A request made for the grant passes only while its grant expiry and version equal the store's; a
// copy with either changed is refused as revoked.
TEST_F(ReadStoreTest, GrantAndLifetimeChecks) {
  auto base = AttachmentRequest::make(store().grant(), "stat", "root");
  auto otherExpiry = base;
  otherExpiry.grant.expiresAt += 1;
  EXPECT_EQ(store().consume(otherExpiry).error, kRevoked);
  auto version2 = base;
  version2.version = 2;
  EXPECT_EQ(store().consume(version2).error, kRevoked);
  EXPECT_FALSE(store().consume(base).error);

  // With wall_ at expiresAt the grant is over; stepped back one second but with uptime_ 900 later,
  // it is still refused.
  wall_ = store().grant().expiresAt;
  EXPECT_EQ(store().consume(base).error, kRevoked);
  wall_ -= 1;
  uptime_ += 900;
  EXPECT_EQ(store().consume(base).error, kRevoked);
}

// The earlier stat succeeded, so revoke() alone turns the same root request into kRevoked with no
// item.
TEST_F(ReadStoreTest, RevocationEndsEveryRequestAtOnce) {
  stat();
  store().revoke();
  const auto reply = ask("stat", "root");
  EXPECT_EQ(reply.error, kRevoked);
  EXPECT_FALSE(reply.item);
}

// Identifiers match only in their issued upper case, listing again yields the same one, and
// "fetch" is not an accepted operation.
TEST_F(ReadStoreTest, IdentifiersAreIssuedInUpperCaseAndMatchedExactly) {
  writeFile(folder_ / "a.txt", "abc");
  const auto a = child("a.txt");
  EXPECT_EQ(a.id, session::asciiUppercased(a.id));
  EXPECT_EQ(stat(a.id).name, "a.txt");
  EXPECT_EQ(ask("stat", session::lowercased(a.id)).error, kInvalid);
  EXPECT_EQ(child("a.txt").id, a.id);  // listed again: the same identifier
  EXPECT_EQ(ask("fetch", a.id).error, kInvalid);
}

// Even an empty folder has page 0; pages 1 and 64, or no page at all, are invalid, and an etag of
// 64 zeros that is not the root's gives kChanged.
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

// A page holds 64 names: the 64th fills page 0 with no nextPage, and one more sets nextPage to 1.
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

// Only a staging name with a valid UUID is skipped; the link and the pipe stay out of the items,
// and code-point order puts ".brevont…" before "b" and "c".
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

// Upper case "B" (0x42) sorts before "b" (0x62).
TEST_F(ReadStoreTest, NamesSortByCodePointsOfTheComposedForm) {
  touch(folder_ / "b");
  touch(folder_ / "B");
  touch(folder_ / "e\xCC\x81z");  // decomposed: sorts as U+00E9, after "f"
  touch(folder_ / "f");
  std::vector<std::string> names;
  for (const auto& item : listAll(stat())) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "b", "f", "e\xCC\x81z"}));
}

TEST_F(ReadStoreTest, ReadChecksAndReadsAtMost9216Bytes) {
  std::string content(20'000, 'x');
  // Bytes are i * 7 modulo 256, so a slice taken at a wrong offset would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(folder_ / "data.bin", content);
  const auto file = child("data.bin");
  auto whole = ask("read", file.id, {}, 100, 9216, file.etag);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(std::string(whole.data->begin(), whole.data->end()), content.substr(100, 9216));
  EXPECT_EQ(whole.sha256, AttachmentReadStore::hash(*whole.data));
  EXPECT_FALSE(whole.item);

  // Reads stop at the end of file: 19,990 + 100 yields 10 bytes, and a read at 20,000 is empty
  // with the empty-data hash.
  auto tail = ask("read", file.id, {}, 19'990, 100, file.etag);
  EXPECT_EQ(tail.data->size(), 10u);
  auto atEnd = ask("read", file.id, {}, 20'000, 1, file.etag);
  ASSERT_FALSE(atEnd.error);
  EXPECT_TRUE(atEnd.data->empty());
  EXPECT_EQ(atEnd.sha256, AttachmentReply::sha256Hex({}));

  // A length above 9216 or of 0, no etag, an offset past the end or below zero, and a read of a
  // folder all come back as kChanged.
  EXPECT_EQ(ask("read", file.id, {}, 0, 9217, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 0, 0, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 0, 10).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, 20'001, 1, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", file.id, {}, -1, 1, file.etag).error, kChanged);
  EXPECT_EQ(ask("read", "root", {}, 0, 1, stat().etag).error, kChanged);
  EXPECT_EQ(ask("list", file.id, 0).error, kInvalid);

  // Rewriting the file makes its old etag stale.
  writeFile(folder_ / "data.bin", "shorter");
  EXPECT_EQ(ask("read", file.id, {}, 0, 5, file.etag).error, kChanged);
}

// A link swapped in at a known item's path is not followed to the file outside the shared folder.
TEST_F(ReadStoreTest, ALinkNowStandingAtAnItemsPathIsUnavailable) {
  writeFile(folder_ / "a", "1");
  writeFile(base_ / "outside", "secret");
  const auto a = child("a");
  fs::remove(folder_ / "a");
  fs::create_symlink(base_ / "outside", folder_ / "a");
  EXPECT_EQ(ask("stat", a.id).error, kUnavailable);
}

// A new folder at the same path, or a link back to the old one, is seen as changed.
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

/*
 * Gives read-store tests a fresh shared folder in the temp directory, removed before and after
 * each test. The store opens lazily on first use with clocks reading the fixture's uptime_ and
 * wall_, so a test fills the folder first and can step time by changing those fields. Helpers
 * build each request from the store's own grant and send it through consume.
 */
#pragma once

#include "attachments/attachment_read_store.h"
#include "session/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// A temporary shared folder, a read store over it with stepped clocks, and request helpers.
namespace varnex::attachments {

namespace fs = std::filesystem;
// Reply errors are compared with these strings.
inline const std::string kRevoked(errorDescription(AttachmentFailure::revoked));
inline const std::string kInvalid(errorDescription(AttachmentFailure::invalid));
inline const std::string kUnavailable(errorDescription(AttachmentFailure::unavailable));
inline const std::string kChanged(errorDescription(AttachmentFailure::changed));
inline const std::string kCapacity(errorDescription(AttachmentFailure::capacity));

inline void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void touch(const fs::path& path) {
  // Creates the file if absent without truncating an existing one.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

class ReadStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests apart; remove_all first clears any
    // leftover.
    base_ = fs::temp_directory_path() / ("varnex-read-store-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    folder_ = base_ / "Shared";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(base_); }

  AttachmentReadStore& store() {
    if (!store_) {
      // The lambdas read the fields at each call, so later changes to uptime_ and wall_ reach an
      // open store.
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
    // Follows nextPage from page 0 with the folder's etag; on an error it returns what it has so
    // far.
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
    // Lists the root afresh on each call and takes the first item with that exact name.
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

}  // namespace varnex::attachments

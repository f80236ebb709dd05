// The network-usage record and the stream-quality file: contents, hashing, folders and file modes.
#include "runtime/session_records.h"

#include "session/digest.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnex::runtime {
namespace {

namespace fs = std::filesystem;

// Masks st_mode with 07777, so only the permission bits (with setuid, setgid and sticky) are
// compared and the file-type bits never affect a 0600 or 0700 check. A failed stat is reported as
// a test failure.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Copies the whole file into a string so that tests can compare the exact serialized bytes, not a
// parsed form.
std::string contents(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own fresh directory under /tmp, which TearDown removes recursively, so no
// written record carries over between tests.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnex-records-XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer itself, so root_ is read from the pattern only
    // after it succeeds.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Direct bytes are the total minus a fixed 100 relayed. For example, usage(500, 300) gives direct
// 700, relay 100 and egress 40, which are the numbers the JSON test expects.
session::IceRouteUsage usage(double sent, double received) {
  session::IceRouteUsage value;
  value.sentBytes = sent;
  value.receivedBytes = received;
  value.directBytes = sent + received - 100;
  value.relayBytes = 100;
  value.egressBytes = 40;
  return value;
}

// The hash lowercases the identifier before digesting it behind a fixed prefix. Differently cased
// identifiers therefore give the same hash, while a one-character change gives a different one,
// and the result is checked to be lowercase SHA-256 hex.
TEST(UsageAccount, IsTheDigestOfThePrefixAndTheLowerCasedIdentifier) {
  EXPECT_EQ(usageAccountHash("User-ABC"), session::sha256Hex("Kestrel tally marker q9:user-abc"));
  EXPECT_EQ(usageAccountHash("USER-abc"), usageAccountHash("user-ABC"));
  EXPECT_NE(usageAccountHash("user-abd"), usageAccountHash("user-abc"));
  EXPECT_TRUE(session::isLowercaseSha256Hex(usageAccountHash("x")));
}

// One input set for which makeNetworkUsageSample must give nothing. Each case breaks exactly one
// condition of an otherwise recordable sample.
struct NoRecordCase {
  const char* name;
  std::optional<std::string> account;
  std::optional<double> started;
  double sent;
  double received;
};

const NoRecordCase kNoRecord[] = {
    {"NotOptedIn", std::nullopt, 100.0, 10, 10},
    {"NoPairEverSelected", "a", std::nullopt, 10, 10},
    {"NoBytesCounted", "a", 100.0, 0, 0},
};

class NoRecord : public ::testing::TestWithParam<NoRecordCase> {};

// Every case otherwise starts at 100 and ends at 200, so only the named field decides that no
// sample is made.
TEST_P(NoRecord, NothingToRecord) {
  EXPECT_FALSE(makeNetworkUsageSample("s", GetParam().account, GetParam().started,
                                      usage(GetParam().sent, GetParam().received), 200)
                   .has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, NoRecord, ::testing::ValuesIn(kNoRecord), testing_support::NamedCase{});

// An end earlier than the start gives 0 seconds rather than a negative duration: a start of 1,000
// and an end of 900 give 0. The second sample gives 1,765,000,090.5 − 1,765,000,000 = 90.5.
TEST(UsageSample, SecondsNeverBelowZeroAndTheTenKeys) {
  const auto backwards = makeNetworkUsageSample("s", "Account", 1'000.0, usage(500, 300), 900);
  ASSERT_TRUE(backwards);
  EXPECT_EQ(backwards->seconds, 0);
  const auto sample =
      makeNetworkUsageSample("s", "Account", 1'765'000'000.0, usage(500, 300), 1'765'000'090.5);
  ASSERT_TRUE(sample);
  const auto json = sample->toJson();
  EXPECT_EQ(json.size(), 10u);
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["sessionID"], "s");
  // The account is stored only as its hash, and because hashing lowercases, "Account" matches the
  // hash of "account".
  EXPECT_EQ(json["account"], usageAccountHash("account"));
  EXPECT_EQ(json["endedAt"], "2025-12-06T05:48:10Z");
  EXPECT_EQ(json["seconds"].get<double>(), 90.5);
  EXPECT_EQ(json["sent"].get<double>(), 500);
  EXPECT_EQ(json["received"].get<double>(), 300);
  EXPECT_EQ(json["direct"].get<double>(), 700);
  EXPECT_EQ(json["relay"].get<double>(), 100);
  EXPECT_EQ(json["egress"].get<double>(), 40);
}

// The record goes into a fixed application folder under the given data home and is named after the
// session ID. The file is 0600, and each folder the write creates is 0700.
TEST_F(TempHome, UsageRecordIsPrivateAndReplacesTheSameSession) {
  const auto sample = makeNetworkUsageSample("session-7", "acct", 10.0, usage(1, 2), 20);
  ASSERT_TRUE(sample);
  const auto written = writeNetworkUsage(*sample, root_ / "share");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, root_ / "share" / "app.orvanta.host" / "Network Usage" / "session-7.json");
  EXPECT_EQ(modeOf(*written), 0600);
  EXPECT_EQ(modeOf(root_ / "share" / "app.orvanta.host" / "Network Usage"), 0700);
  EXPECT_EQ(modeOf(root_ / "share"), 0700);
  EXPECT_EQ(session::parseJson(contents(*written)), sample->toJson());

  // An existing folder keeps its mode; the file of the same session is replaced.
  fs::permissions(root_ / "share" / "app.orvanta.host" / "Network Usage", fs::perms(0750));
  // The copy keeps the session ID, so it is written to the same path and replaces the first
  // record.
  auto later = *sample;
  later.seconds = 99;
  ASSERT_TRUE(writeNetworkUsage(later, root_ / "share"));
  // A folder that already exists keeps its 0750 mode; the write does not reset it.
  EXPECT_EQ(modeOf(root_ / "share" / "app.orvanta.host" / "Network Usage"), 0750);
  EXPECT_EQ((*session::parseJson(contents(*written)))["seconds"].get<double>(), 99);
  // Exactly one entry remains, so replacing a record leaves no second or temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(written->parent_path()), fs::directory_iterator{}), 1);
}

// A regular file where the data home should be makes folder creation fail, and the error is
// RecordError::folder.
TEST_F(TempHome, UsageRecordFailsWhereNoFolderCanBeMade) {
  std::ofstream(root_ / "blocker") << "a file where a folder should be";
  const auto sample = makeNetworkUsageSample("s", "a", 1.0, usage(1, 1), 2);
  const auto result = writeNetworkUsage(*sample, root_ / "blocker");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RecordError::folder);
  auto escaping = *sample;
  // A session ID with a parent-directory step is refused, and no file appears outside the record
  // folder.
  escaping.sessionID = "../escape";
  EXPECT_FALSE(writeNetworkUsage(escaping, root_));
  EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

// The samples become one JSON array with no whitespace, kept in deque order, with keys sorted
// inside each object. A second write replaces the file rather than appending to it.
TEST_F(TempHome, QualityFileIsOneCompactSortedArray) {
  std::deque<session::Json> samples{session::Json{{"zoom", 1.0}, {"codec", "video/H264"}},
                                    session::Json{{"b", 2}, {"a", 1}}};
  ASSERT_TRUE(writeQualitySamples(samples, root_ / "cache"));
  EXPECT_EQ(contents(root_ / "cache" / "varnex-host-stream-quality.json"),
            R"([{"codec":"video/H264","zoom":1.0},{"a":1,"b":2}])");
  samples.pop_front();
  ASSERT_TRUE(writeQualitySamples(samples, root_ / "cache"));
  EXPECT_EQ(contents(root_ / "cache" / "varnex-host-stream-quality.json"), R"([{"a":1,"b":2}])");
  std::ofstream(root_ / "file") << "x";
  // A regular file as the cache home makes the write fail.
  EXPECT_FALSE(writeQualitySamples(samples, root_ / "file"));
}

TEST(XdgHomes, ComeFromTheEnvironmentOrHome) {
  // HOME is saved because the test changes the process-wide environment.
  const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  // A relative XDG_CACHE_HOME is ignored and the HOME-based default is used instead.
  EXPECT_EQ(xdgDataHome(), fs::path("/home/someone/.local/share"));
  EXPECT_EQ(xdgCacheHome(), fs::path("/home/someone/.cache"));
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_CACHE_HOME", "/cache", 1);
  EXPECT_EQ(xdgDataHome(), fs::path("/data"));
  EXPECT_EQ(xdgCacheHome(), fs::path("/cache"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  // With neither HOME nor XDG_DATA_HOME set, no data home can be derived.
  EXPECT_FALSE(xdgDataHome());
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace varnex::runtime

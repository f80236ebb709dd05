/*
 * Tests FileSnapshot::prepare, which copies a chosen file into a fresh private folder under a
 * temporary directory, or zips a chosen folder through writeFolderArchive into one, and reports a
 * manifest of name, size and digest. Each test builds its input in a TemporaryFolder `source` and
 * passes another, `temp`, as the snapshot location, so snapshotFolders can show that failures and
 * discard leave nothing behind. archiveEntries reads archives back with libzip so they can be
 * compared entry by entry, showing that links, pipes, backslash names and unusual path forms never
 * reach the archive. The last tests call writeFolderArchive directly with a hook that runs between
 * the walk and the reading of bytes.
 */
#include "transfer/file_snapshot.h"

#include "transfer/folder_archive.h"

#include "session/identifier.h"
#include "support/named_case.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

namespace varnex::transfer {
namespace {

using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::TemporaryFolder;

// Uppercase, like the identifier the snapshot folder is named with, which the first test checks.
constexpr const char* kFileSnapshotId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// The stream closes when the function returns, so the bytes are on disk before prepare reads them.
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Entry name to content (directories map to "<dir>"), read back with libzip.
std::map<std::string, std::string> archiveEntries(const std::filesystem::path& archivePath) {
  std::map<std::string, std::string> entries;
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open; a rejected archive yields
  // an empty map, so the comparison in the test fails.
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string name = st.name;
    // Names ending in '/' are directory entries and have no content to read.
    if (name.ends_with("/")) {
      entries[name] = "<dir>";
      continue;
    }
    // Sized from the stat's uncompressed size, so the whole entry is read in one zip_fread.
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    entries[name] = content;
  }
  zip_close(archive);
  return entries;
}

// Each test gets fresh folders; snapshotFolders lists what prepare created in temp, and an empty
// set means nothing was left behind.
class FileSnapshotTest : public testing::Test {
 protected:
  TemporaryFolder source;
  TemporaryFolder temp;
  std::set<std::string> snapshotFolders() const { return folderEntries(temp.path); }
};

TEST_F(FileSnapshotTest, FileSnapshotIsAPrivateHashedCopy) {
  const auto bytes = patternBytes(2'500'000);  // more than two reads
  writeFile(source.path / "Photos", bytes);
  const auto snapshot = FileSnapshot::prepare(source.path / "Photos", kFileSnapshotId, temp.path);
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  // The manifest name is the source's last path component, here "Photos" with no extension.
  EXPECT_EQ(snapshot->manifest(), (FileManifest{kFileSnapshotId, "Photos", 2'500'000, hashHex(bytes)}));
  EXPECT_EQ(fileBytes(snapshot->url()), bytes);

  const auto folder = snapshot->url().parent_path();
  EXPECT_EQ(folder.parent_path(), temp.path);
  const auto folderName = folder.filename().string();
  ASSERT_TRUE(folderName.starts_with("varnex-transfer-"));
  // "varnex-transfer-" is 16 bytes, so substr(16) leaves just the identifier.
  const auto uuid = folderName.substr(16);
  EXPECT_TRUE(session::isIdentifierText(uuid));
  EXPECT_EQ(uuid, session::asciiUppercased(uuid));
  // The copy is the only entry, stored under the fixed name "original".
  EXPECT_EQ(folderEntries(folder), std::set<std::string>{"original"});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder is open only to its owner, and the copy below is owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(snapshot->url().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  snapshot->discard();
  EXPECT_EQ(snapshotFolders(), std::set<std::string>{});
  snapshot->discard();  // harmless a second time
}

TEST_F(FileSnapshotTest, EmptyFile) {
  writeFile(source.path / "empty", {});
  const auto snapshot = FileSnapshot::prepare(source.path / "empty", kFileSnapshotId, temp.path);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->manifest().size, 0);
  // Lowercase hex digest of zero bytes, so an empty file still gets a full manifest.
  EXPECT_EQ(snapshot->manifest().sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FileSnapshotTest, FolderBecomesAZipThatNeverLeavesTheFolder) {
  const auto photos = source.path / "Photos";
  std::filesystem::create_directories(photos / "2024" / "empty");
  writeFile(photos / "a.jpg", patternBytes(70'000, 1));
  writeFile(photos / "2024" / "b.jpg", patternBytes(10, 2));
  writeFile(source.path / "secret.txt", patternBytes(50, 3));
  // One link points at a file outside Photos and one at Photos' parent; following either would
  // pull in secret.txt or loop back through Photos.
  std::filesystem::create_symlink(source.path / "secret.txt", photos / "link-to-secret");
  std::filesystem::create_directory_symlink(source.path, photos / "link-to-parent");
  ::mkfifo((photos / "pipe").c_str(), 0600);  // would block a reader forever

  const auto snapshot = FileSnapshot::prepare(photos, kFileSnapshotId, temp.path);
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  EXPECT_EQ(snapshot->manifest().name, "Photos.zip");
  EXPECT_EQ(snapshot->manifest().sha256, hashHex(fileBytes(snapshot->url())));
  // The zip is written in place as "original", with no temporary files left beside it.
  EXPECT_EQ(folderEntries(snapshot->url().parent_path()), std::set<std::string>{"original"});
  const auto a = patternBytes(70'000, 1), b = patternBytes(10, 2);
  // The empty directory still appears as its own entry, and every name is rooted at "Photos/".
  const std::map<std::string, std::string> expected = {
      {"Photos/", "<dir>"},
      {"Photos/2024/", "<dir>"},
      {"Photos/2024/b.jpg", std::string(b.begin(), b.end())},
      {"Photos/2024/empty/", "<dir>"},
      {"Photos/a.jpg", std::string(a.begin(), a.end())},
  };
  EXPECT_EQ(archiveEntries(snapshot->url()), expected);
  EXPECT_EQ(snapshot->leftOut(), 3u);  // two links and the pipe
  // An independent reader agrees that the archive is sound.
  EXPECT_EQ(std::system(("unzip -tq " + snapshot->url().string() + " >/dev/null").c_str()), 0);
  snapshot->discard();
}

TEST_F(FileSnapshotTest, RefusedItemsLeaveNoFolder) {
  writeFile(source.path / "real", patternBytes(10));
  std::filesystem::create_symlink(source.path / "real", source.path / "link");
  // A link chosen as the item is refused even though its target is a regular file.
  EXPECT_EQ(FileSnapshot::prepare(source.path / "link", kFileSnapshotId, temp.path).error().kind,
            SnapshotError::Kind::invalidFile);

  // 237 bytes fits under the 240-byte name limit, so this file is accepted.
  const std::string name237 = std::string(237, 'n');
  writeFile(source.path / name237, patternBytes(10));
  EXPECT_TRUE(FileSnapshot::prepare(source.path / name237, kFileSnapshotId, temp.path));
  // Temp is emptied so that the final check sees only what the refused items below left.
  std::filesystem::remove_all(temp.path);
  std::filesystem::create_directory(temp.path);
  // 237 bytes plus ".zip" makes 241, one over the limit, so only the folder form is refused.
  const std::string folder237 = std::string(236, 'f') + "x";
  std::filesystem::create_directory(source.path / folder237);
  const auto zipped = FileSnapshot::prepare(source.path / folder237, kFileSnapshotId, temp.path);
  ASSERT_FALSE(zipped);  // "….zip" makes 241 bytes
  EXPECT_EQ(zipped.error().description(),
            "Varnex could not prepare this item. Check available storage and choose a file or folder without "
            "links.");

  // An id that is not UUID text is refused.
  EXPECT_FALSE(FileSnapshot::prepare(source.path / "real", "not-a-uuid", temp.path));
  const auto missing = FileSnapshot::prepare(source.path / "missing", kFileSnapshotId, temp.path);
  // A missing source is reported as a system error carrying ENOENT.
  EXPECT_EQ(missing.error(), (SnapshotError{SnapshotError::Kind::system, ENOENT}));
  EXPECT_EQ(snapshotFolders(), std::set<std::string>{});
}

TEST_F(FileSnapshotTest, SizeAboveTheLimitIsRefusedWithoutReading) {
  const auto huge = source.path / "huge";
  { std::ofstream create(huge); }
  ASSERT_EQ(::truncate(huge.c_str(), FileManifest::maximumSize + 1), 0);  // sparse: nothing is written
  // Refused from the size alone; the sparse file has no data to read.
  EXPECT_EQ(FileSnapshot::prepare(huge, kFileSnapshotId, temp.path).error().kind, SnapshotError::Kind::invalidFile);
  EXPECT_EQ(snapshotFolders(), std::set<std::string>{});
}

TEST_F(FileSnapshotTest, CancelledCopyStopsAndRemovesItsFolder) {
  // Eight read blocks; the token is stopped before prepare starts, so both the file copy and the
  // folder archive report cancelled.
  writeFile(source.path / "big", patternBytes(8 * FileSnapshot::readSize));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(FileSnapshot::prepare(source.path / "big", kFileSnapshotId, temp.path, stop.get_token()).error().kind,
            SnapshotError::Kind::cancelled);
  std::filesystem::create_directory(source.path / "folder2");
  writeFile(source.path / "folder2" / "x", patternBytes(10));
  EXPECT_EQ(FileSnapshot::prepare(source.path / "folder2", kFileSnapshotId, temp.path, stop.get_token()).error().kind,
            SnapshotError::Kind::cancelled);
  EXPECT_EQ(snapshotFolders(), std::set<std::string>{});
}


// However the chosen folder's path is written, the archive's entries are relative and rooted at the
// folder's own name: never "/", "/sub/f.txt" or "./sub/f.txt", which an extractor could write outside
// its folder.
struct PathForm {
  const char* name;
  std::string suffix;  // appended to ".../Photos"
  friend void PrintTo(const PathForm& c, std::ostream* os) { *os << c.name; }
};
// Each suffix names the same folder in a different spelling.
const PathForm kPathForms[] = {
    {"Plain", ""}, {"TrailingSlash", "/"}, {"TrailingDot", "/."}, {"TrailingSlashDot", "/./"},
    {"UpAndBack", "/../Photos"},
};

class FolderPathForm : public testing::TestWithParam<PathForm> {};

TEST_P(FolderPathForm, EntriesAreRootedAtTheFolderName) {
  TemporaryFolder source, temp;
  std::filesystem::create_directories(source.path / "Photos" / "sub");
  writeFile(source.path / "Photos" / "sub" / "f.txt", patternBytes(5, 4));
  const auto snapshot =
      FileSnapshot::prepare(source.path.string() + "/Photos" + GetParam().suffix, kFileSnapshotId, temp.path);
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  // No spelling changes the name, so a trailing slash or dot never becomes part of it.
  EXPECT_EQ(snapshot->manifest().name, "Photos.zip");
  const auto f = patternBytes(5, 4);
  const std::map<std::string, std::string> expected = {
      {"Photos/", "<dir>"}, {"Photos/sub/", "<dir>"}, {"Photos/sub/f.txt", std::string(f.begin(), f.end())}};
  EXPECT_EQ(archiveEntries(snapshot->url()), expected);
  snapshot->discard();
}

INSTANTIATE_TEST_SUITE_P(Table, FolderPathForm, testing::ValuesIn(kPathForms), testing_support::NamedCase{});

TEST_F(FileSnapshotTest, NamesHoldingABackslashAreLeftOutAndCounted) {
  const auto dir = source.path / "dir";
  std::filesystem::create_directories(dir / "inner");
  // On POSIX the backslash is an ordinary character, so this is a single file in dir; an extractor
  // that treats backslash as a separator could write it outside its folder.
  writeFile(dir / "..\\..\\evil.txt", patternBytes(7, 5));
  writeFile(dir / "inner" / "a\\b", patternBytes(7, 6));
  std::filesystem::create_directory(dir / "x\\y");
  // Left out with its parent and not counted, so leftOut is three: two files and the "x\y"
  // directory.
  writeFile(dir / "x\\y" / "hidden-by-parent.txt", patternBytes(7, 7));
  writeFile(dir / "kept.txt", patternBytes(7, 8));

  const auto snapshot = FileSnapshot::prepare(dir, kFileSnapshotId, temp.path);
  ASSERT_TRUE(snapshot) << snapshot.error().description();
  const auto kept = patternBytes(7, 8);
  const std::map<std::string, std::string> expected = {
      {"dir/", "<dir>"}, {"dir/inner/", "<dir>"}, {"dir/kept.txt", std::string(kept.begin(), kept.end())}};
  EXPECT_EQ(archiveEntries(snapshot->url()), expected);
  EXPECT_EQ(snapshot->leftOut(), 3u);
  snapshot->discard();
}

// A file swapped for a pipe between the walk and the reading of its bytes must not block the snapshot
// thread in open(): the archive fails at once as an unusable item, and a cancel in that window is seen.
TEST_F(FileSnapshotTest, PipeSwappedInAfterTheWalkNeitherBlocksNorIsArchived) {
  const auto dir = source.path / "swap";
  std::filesystem::create_directory(dir);
  writeFile(dir / "a.txt", patternBytes(10, 1));
  writeFile(dir / "b.txt", patternBytes(10, 2));
  // Replaces b.txt with a FIFO of the same name; writeFolderArchive runs this hook after its walk
  // has already seen a regular file.
  const auto swapForPipe = [&] {
    std::filesystem::remove(dir / "b.txt");
    ASSERT_EQ(::mkfifo((dir / "b.txt").c_str(), 0600), 0);
  };
  const auto started = std::chrono::steady_clock::now();
  // The empty braces pass a stop token that is never stopped.
  const auto written = writeFolderArchive(dir, temp.path / "swap.zip", {}, swapForPipe);
  // A blocked open never returns at all; the bound only has to tell "returned" from "hung".
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SnapshotError::Kind::invalidFile);
  // The failed write leaves no partial archive behind.
  EXPECT_FALSE(std::filesystem::exists(temp.path / "swap.zip"));

  // b.txt is restored as a regular file so that the second run can fail only through the cancel.
  std::filesystem::remove(dir / "b.txt");
  writeFile(dir / "b.txt", patternBytes(10, 2));
  std::stop_source stop;
  const auto cancelled =
      writeFolderArchive(dir, temp.path / "cancel.zip", stop.get_token(), [&] { stop.request_stop(); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, SnapshotError::Kind::cancelled);
  EXPECT_FALSE(std::filesystem::exists(temp.path / "cancel.zip"));
}

TEST_F(FileSnapshotTest, AChosenPipeIsRefusedWithoutOpeningIt) {
  // Opening a FIFO for reading with no writer would block, so prepare has to refuse it from its
  // type alone.
  ASSERT_EQ(::mkfifo((source.path / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(FileSnapshot::prepare(source.path / "pipe", kFileSnapshotId, temp.path).error().kind,
            SnapshotError::Kind::invalidFile);
  EXPECT_EQ(snapshotFolders(), std::set<std::string>{});
}

}  // namespace
}  // namespace varnex::transfer

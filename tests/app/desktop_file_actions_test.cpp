#include "app/desktop_file_actions.h"

#include "support/named_case.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::app {
namespace {

namespace fs = std::filesystem;
using testing_support::TemporaryFolder;

struct UrlCase {
  const char* name;
  QString url;
  std::optional<std::string> path;  // none: left out
};

class LocalFileUrls : public testing::TestWithParam<UrlCase> {};

TEST_P(LocalFileUrls, KeepsOnlyFilesOfThisComputer) {
  const auto kept = localFilePaths({QUrl(GetParam().url)});
  if (GetParam().path) {
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0], fs::path(*GetParam().path));
  } else {
    EXPECT_TRUE(kept.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalFileUrls,
    testing::Values(UrlCase{"NoHost", "file:///home/me/a.txt", "/home/me/a.txt"},
                    UrlCase{"Localhost", "file://localhost/home/me/a.txt", "/home/me/a.txt"},
                    UrlCase{"EscapedName", "file:///home/me/caf%C3%A9%20menu.pdf", "/home/me/café menu.pdf"},
                    UrlCase{"OtherHost", "file://fileserver/share/a.txt", std::nullopt},
                    UrlCase{"WebAddress", "https://example.org/a.txt", std::nullopt},
                    UrlCase{"NoPath", "file://", std::nullopt}),
    testing_support::NamedCase{});

TEST(LocalFileUrls, KeepsTheClipboardsOrder) {
  const auto kept = localFilePaths({QUrl("file:///b"), QUrl("https://x/y"), QUrl("file://localhost/a")});
  EXPECT_EQ(kept, (std::vector<fs::path>{"/b", "/a"}));
}

struct FolderCase {
  const char* name;
  std::function<void(const fs::path& home)> prepare;
  bool works;
};

class ExportsFolderRules : public testing::TestWithParam<FolderCase> {};

TEST_P(ExportsFolderRules, MakesTheFolderOrRefusesWhatIsNotARealDirectory) {
  TemporaryFolder home;
  GetParam().prepare(home.path);
  const auto folder = exportsFolder(home.path);
  if (GetParam().works) {
    ASSERT_TRUE(folder.has_value()) << folder.error().message();
    EXPECT_EQ(*folder, home.path / "Brevont" / "Exports");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
  } else {
    EXPECT_FALSE(folder.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExportsFolderRules,
    testing::Values(FolderCase{"Missing", [](const fs::path&) {}, true},
                    FolderCase{"DataHomeMissing", [](const fs::path& home) { fs::remove(home); }, true},
                    FolderCase{"AlreadyThere",
                               [](const fs::path& home) { fs::create_directories(home / "Brevont/Exports"); },
                               true},
                    FolderCase{"ParentIsALink",
                               [](const fs::path& home) {
                                 fs::create_directories(home / "elsewhere/Exports");
                                 fs::create_directory_symlink(home / "elsewhere", home / "Brevont");
                               },
                               false},
                    FolderCase{"ExportsIsALink",
                               [](const fs::path& home) {
                                 fs::create_directories(home / "Brevont");
                                 fs::create_directories(home / "target");
                                 fs::create_directory_symlink(home / "target", home / "Brevont/Exports");
                               },
                               false},
                    FolderCase{"ExportsIsAFile",
                               [](const fs::path& home) {
                                 fs::create_directories(home / "Brevont");
                                 std::ofstream(home / "Brevont/Exports") << "x";
                               },
                               false}),
    testing_support::NamedCase{});

TEST(PreparedExports, OffersRegularVisibleFilesInFileManagerOrder) {
  TemporaryFolder folder;
  for (const char* name : {"img10.png", "img2.png", "Beta.jpg", "alpha.jpg", ".hidden.png"})
    std::ofstream(folder.path / name) << name;
  fs::create_directory(folder.path / "a folder");
  fs::create_symlink(folder.path / "alpha.jpg", folder.path / "a link.jpg");
  const auto files = preparedExports(folder.path);
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> names;
  for (const auto& file : *files) names.push_back(file.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.jpg", "Beta.jpg", "img2.png", "img10.png"}));

  EXPECT_FALSE(preparedExports(folder.path / "missing").has_value());
}

struct ControlsCase {
  const char* name;
  bool canSend;
  std::optional<std::string> exportFolder;
  std::optional<runtime::HostFileTransferState> state;
  SendControlsView want;
};

class SendControlTexts : public testing::TestWithParam<ControlsCase> {};

TEST_P(SendControlTexts, FollowTheSessionAndTheTransfer) {
  const ControlsCase& c = GetParam();
  EXPECT_EQ(sendControls(c.canSend, c.exportFolder, c.state), c.want);
}

runtime::HostFileTransferState transferState(bool busy, std::string name, std::string status, bool canPause,
                                             bool paused) {
  runtime::HostFileTransferState s;
  s.busy = busy;
  s.name = std::move(name);
  s.status = std::move(status);
  s.canPause = canPause;
  s.paused = paused;
  return s;
}

const std::string kNotReady =
    "To receive files on your iPhone or iPad, open Attached Devices in its active session.";

INSTANTIATE_TEST_SUITE_P(
    Table, SendControlTexts,
    testing::Values(
        ControlsCase{"NoSession",
                     false,
                     std::nullopt,
                     std::nullopt,
                     {false, false, false, false, "Pause transfer", kNotReady}},
        ControlsCase{"ReadyWithoutExportFolder",
                     true,
                     std::nullopt,
                     std::nullopt,
                     {true, false, false, false, "Pause transfer", "Your device is ready to receive files."}},
        ControlsCase{
            "ReadyWithExportFolder",
            true,
            "Edits",
            std::nullopt,
            {true, true, false, false, "Pause transfer", "Your device is ready to save exports to Edits."}},
        ControlsCase{"FinishedSendShowsTheIdleText",
                     true,
                     std::nullopt,
                     runtime::HostFileTransferState{},
                     {true, false, false, false, "Pause transfer", "Your device is ready to receive files."}},
        ControlsCase{"Sending",
                     false,
                     std::nullopt,
                     transferState(true, "a.bin", "Sending a.bin · 40%", true, false),
                     {false, false, true, true, "Pause transfer", "Sending a.bin · 40%"}},
        ControlsCase{"Paused",
                     false,
                     std::nullopt,
                     transferState(true, "a.bin", "Paused · a.bin", true, true),
                     {false, false, true, true, "Resume transfer", "Paused · a.bin"}},
        ControlsCase{"FailedSendKeepsItsSentence",
                     true,
                     std::nullopt,
                     transferState(false, "a.bin", "The device refused the file.", false, false),
                     {true, false, false, false, "Pause transfer", "The device refused the file."}}),
    testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::app

/*
 * Tests the desktop file actions in two layers. First, the free helpers that filter copied URLs,
 * make the exports folder, list prepared exports and pick the send-control texts are checked
 * through named parameter tables. Then a `DesktopFileActions` is attached to buttons on its own
 * window over a fake live session. Each action opens one sheet, which the test fetches through
 * `actions.sheet()` and closes by accepting, rejecting or pressing a button. A fake mounter lets
 * the attached-folder tests finish mounts, reveals and unmounts by hand, so the whole mount cycle
 * runs in order without a real file system mount.
 */
#include "app/desktop_file_actions.h"

#include "fakes.h"
#include "platform/fake/fake_folder_mounter.h"
#include "support/named_case.h"
#include "support/qt_application.h"
#include "support/transfer_peer.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>

#include <fstream>
#include <set>

namespace varnex::app {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeLiveSession;
using testing_support::TemporaryFolder;

// `path` is the expected local path after decoding; when it is empty, the URL must be dropped.
struct UrlCase {
  const char* name;
  QString url;
  std::optional<std::string> path;  // none: left out
};

class LocalFileUrls : public ::testing::TestWithParam<UrlCase> {};

// Each case feeds a single URL, so the result holds either one path or none.
TEST_P(LocalFileUrls, KeepsOnlyFilesOfThisComputer) {
  const auto kept = localFilePaths({QUrl(GetParam().url)});
  if (GetParam().path) {
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0], fs::path(*GetParam().path));
  } else {
    EXPECT_TRUE(kept.empty());
  }
}

// An empty host and "localhost" both count as this computer, and percent escapes are decoded into
// the path. A URL with another host, another scheme, or no path at all is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalFileUrls,
    ::testing::Values(UrlCase{"NoHost", "file:///home/me/a.txt", "/home/me/a.txt"},
                    UrlCase{"Localhost", "file://localhost/home/me/a.txt", "/home/me/a.txt"},
                    UrlCase{"EscapedName", "file:///home/me/caf%C3%A9%20menu.pdf", "/home/me/café menu.pdf"},
                    UrlCase{"OtherHost", "file://fileserver/share/a.txt", std::nullopt},
                    UrlCase{"WebAddress", "https://example.org/a.txt", std::nullopt},
                    UrlCase{"NoPath", "file://", std::nullopt}),
    testing_support::NamedCase{});

// The dropped web address sits between two kept files, and the kept paths keep their input order:
// /b stays before /a, with no sorting.
TEST(LocalFileUrlOrder, KeepsTheClipboardsOrder) {
  const auto kept = localFilePaths({QUrl("file:///b"), QUrl("https://x/y"), QUrl("file://localhost/a")});
  EXPECT_EQ(kept, (std::vector<fs::path>{"/b", "/a"}));
}

// `prepare` shapes the home folder before `exportsFolder` runs, and `works` says whether a folder
// must come back.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& home)> prepare;
  bool works;
};

class ExportsFolderRules : public ::testing::TestWithParam<FolderCase> {};

// On success the folder must be a real directory by `symlink_status`, so a link to a directory
// would fail this check.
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

// In the second case, `fs::remove(home)` deletes the empty temporary folder itself, so the whole
// chain of folders has to be created.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportsFolderRules,
    ::testing::Values(FolderCase{"Missing", [](const fs::path&) {}, true},
                    FolderCase{"DataHomeMissing", [](const fs::path& home) { fs::remove(home); }, true},
                    FolderCase{"AlreadyThere",
                               [](const fs::path& home) { fs::create_directories(home / "Brevont/Exports"); },
                               true},
                    FolderCase{"ParentIsALink",
                               [](const fs::path& home) {
                                 // The link's target really holds an Exports directory, yet the
                                 // case is refused because the parent on the path is a link.
                                 fs::create_directories(home / "elsewhere/Exports");
                                 fs::create_directory_symlink(home / "elsewhere", home / "Brevont");
                               },
                               false},
                    FolderCase{"ExportsIsALink",
                               [](const fs::path& home) {
                                 // Here only the last part of the path is a link, and it points to
                                 // a real directory.
                                 fs::create_directories(home / "Brevont");
                                 fs::create_directories(home / "target");
                                 fs::create_directory_symlink(home / "target", home / "Brevont/Exports");
                               },
                               false},
                    FolderCase{"ExportsIsAFile",
                               [](const fs::path& home) {
                                 // A regular file already sits where the directory should be.
                                 fs::create_directories(home / "Brevont");
                                 std::ofstream(home / "Brevont/Exports") << "x";
                               },
                               false}),
    testing_support::NamedCase{});

// The expected order ignores case and compares numbers by value: "img2" comes before "img10", and
// "alpha" before "Beta". Hidden files, directories and links are left out, even a link to a
// regular file.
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

  // A folder that does not exist gives an error, not an empty list.
  EXPECT_FALSE(preparedExports(folder.path / "missing").has_value());
}

// `want` is the whole expected view. In every row its first flag equals `canSend`, and its last
// two fields are the pause button's label and the status sentence.
struct ControlsCase {
  const char* name;
  bool canSend;
  std::optional<std::string> exportFolder;
  std::optional<runtime::HostFileTransferState> state;
  SendControlsView want;
};

class SendControlTexts : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(SendControlTexts, FollowTheSessionAndTheTransfer) {
  const ControlsCase& c = GetParam();
  EXPECT_EQ(sendControls(c.canSend, c.exportFolder, c.state), c.want);
}

// Builds a transfer state with these five fields set and every other field left at its default.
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

// The status line shown when the session cannot send. The flow tests below expect the same
// sentence.
const std::string kNotReady =
    "To receive files on your iPhone or iPad, open Attached Devices in its active session.";

// A default-built state shows the idle text, like having no state at all. A failed state that is
// no longer busy keeps its own sentence, and a paused one relabels the button "Resume transfer".
INSTANTIATE_TEST_SUITE_P(
    Table, SendControlTexts,
    ::testing::Values(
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

// The actions on a window of their own, over a fake session.
class FileActionFlows : public ::testing::Test {
 protected:
  // The buttons are children of `window`, which deletes them. `currentSession` returns whatever
  // `current` holds, and each request to end the session only bumps a counter.
  FileActionFlows() {
    for (QPushButton** b : {&disable, &sendFiles, &pasteFiles, &sendExports, &cancel, &pause})
      *b = new QPushButton(&window);
    actions.attachCard({.window = &window,
                        .folderStatus = folderStatus,
                        .fileDeliveryStatus = deliveryStatus,
                        .disableFilesButton = disable,
                        .sendFilesButton = sendFiles,
                        .pasteFilesButton = pasteFiles,
                        .sendExportsButton = sendExports,
                        .cancelFileSendButton = cancel,
                        .pauseFileSendButton = pause,
                        .currentSession = [this] { return current; },
                        .endSessionForChangedOptions = [this] { ++sessionsEnded; },
                        .fitContent = [] {}});
    session->canSend = true;
    session->grant = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  }
  // Deletes a sheet left open by a test, before the actions and the window are destroyed.
  ~FileActionFlows() override {
    if (QWidget* open = actions.sheet()) delete open;
  }

  // Returns null when no sheet is open, or when the open sheet is not of type `Dialog`.
  template <class Dialog>
  Dialog* openDialog() {
    return qobject_cast<Dialog*>(actions.sheet());
  }
  // Clicks every button whose text matches, so a label shared by two buttons would click both.
  void press(QMessageBox* alert, const QString& text) {
    for (QAbstractButton* b : alert->buttons())
      if (b->text() == text) b->click();
  }

  // Members are initialized in declaration order, so this must stay above `window` and the labels.
  QApplication& application = testing_support::qtApplication();  // before any widget
  TemporaryFolder home;
  QMainWindow window;
  QLabel* folderStatus = new QLabel(&window);
  QLabel* deliveryStatus = new QLabel(&window);
  QPushButton *disable = nullptr, *sendFiles = nullptr, *pasteFiles = nullptr, *sendExports = nullptr,
              *cancel = nullptr, *pause = nullptr;
  // The actions take their home folder from `home`, so the exports and mount folders land inside
  // this test's temporary folder.
  DesktopFileActions actions{[this] { return home.path; }};
  std::shared_ptr<FakeLiveSession> session = std::make_shared<FakeLiveSession>();
  // The card reads this base-typed pointer, while `session` keeps the fake type for the checks.
  std::shared_ptr<LiveSession> current = session;
  int sessionsEnded = 0;
};

// Rejecting the sheet ends the selection begun when it opened, and sends nothing. Accepting a
// second sheet sends the one chosen file as a single batch and ends the second selection.
TEST_F(FileActionFlows, ChosenFilesAreSentOnlyWhenConfirmedAndTheChoiceIsAlwaysEnded) {
  actions.chooseFilesToSend();
  auto* dialog = openDialog<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(session->selectionsBegun, 1);
  actions.chooseFilesToSend();  // one sheet at a time
  EXPECT_EQ(session->selectionsBegun, 1);
  static_cast<QDialog*>(dialog)->reject();
  EXPECT_EQ(session->selectionsEnded, 1);
  EXPECT_TRUE(session->sentFiles.empty());

  std::ofstream(home.path / "a.txt") << "a";
  // The test deletes the closed sheet itself before asking for another.
  delete dialog;
  actions.chooseFilesToSend();
  dialog = openDialog<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(QString::fromStdString(home.path.string()));
  dialog->selectFile(QStringLiteral("a.txt"));
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_EQ(session->selectionsEnded, 2);
  ASSERT_EQ(session->sentFiles.size(), 1U);
  EXPECT_EQ(session->sentFiles[0], std::vector<fs::path>{home.path / "a.txt"});
}

// One panel takes folders as well as files: a chosen folder is sent (as a ZIP), not opened.
struct PanelChoiceCase {
  // `sent` is the set of names expected in the single batch.
  const char* name;
  QString typed;  // what the panel's name field holds when the user confirms
  std::set<std::string> sent;
};
// Several names in quotes select several entries at once. A folder name alone is sent as it is,
// rather than opened.
const PanelChoiceCase kPanelChoices[] = {
    {"AFolder", QStringLiteral("album"), {"album"}},
    {"AFolderAndAFile", QStringLiteral("\"album\" \"a.txt\""), {"album", "a.txt"}},
    {"TwoFiles", QStringLiteral("\"a.txt\" \"b.txt\""), {"a.txt", "b.txt"}},
};
class PanelChoices : public FileActionFlows, public ::testing::WithParamInterface<PanelChoiceCase> {};

// Every sent path must sit directly in the home folder. Names are compared as a set, so their
// order is not checked.
TEST_P(PanelChoices, AreSentAsChosen) {
  fs::create_directories(home.path / "album");
  std::ofstream(home.path / "album" / "one.txt") << "1";
  std::ofstream(home.path / "a.txt") << "a";
  std::ofstream(home.path / "b.txt") << "b";
  actions.chooseFilesToSend();
  auto* dialog = openDialog<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(QString::fromStdString(home.path.string()));
  // Found by its object name. If the dialog has no such child, the test stops here.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(GetParam().typed);
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_EQ(session->selectionsEnded, 1);
  ASSERT_EQ(session->sentFiles.size(), 1U);
  std::set<std::string> sent;
  for (const fs::path& path : session->sentFiles[0]) {
    EXPECT_EQ(path.parent_path(), home.path);
    sent.insert(path.filename().string());
  }
  EXPECT_EQ(sent, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Table, PanelChoices, ::testing::ValuesIn(kPanelChoices),
                         testing_support::NamedCase{});

// The selection ends with `false`, and sending is turned off before the sheet is accepted. Nothing
// goes out, and the status and the send button fall back to the not-ready state.
TEST_F(FileActionFlows, AChoiceThatLostItsGrantRefreshesTheControlsInsteadOfSending) {
  session->endSelectionResult = false;
  std::ofstream(home.path / "a.txt") << "a";
  actions.chooseFilesToSend();
  auto* dialog = openDialog<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(QString::fromStdString(home.path.string()));
  dialog->selectFile(QStringLiteral("a.txt"));
  session->canSend = false;
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_TRUE(session->sentFiles.empty());
  EXPECT_EQ(deliveryStatus->text().toStdString(), kNotReady);
  EXPECT_FALSE(sendFiles->isEnabled());
}

// Of the three copied URLs, the one naming another host is dropped, and the rest go out in
// clipboard order.
TEST_F(FileActionFlows, CopiedFilesOfThisComputerAreSentInOrder) {
  auto* copied = new QMimeData;
  copied->setUrls(
      {QUrl("file:///tmp/one"), QUrl("file://elsewhere/two"), QUrl("file://localhost/tmp/three")});
  // The clipboard takes ownership of the mime data, so the test does not delete it.
  QGuiApplication::clipboard()->setMimeData(copied);
  actions.pasteFilesToSend();
  auto* alert = openDialog<QMessageBox>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text(), QStringLiteral("Send copied files to the connected device?"));
  press(alert, QStringLiteral("Send"));
  ASSERT_EQ(session->sentFiles.size(), 1U);
  EXPECT_EQ(session->sentFiles[0], (std::vector<fs::path>{"/tmp/one", "/tmp/three"}));
  delete alert;

  // Text with no file URLs still opens the confirmation. Pressing Send then sends nothing and
  // shows how to copy a file, and both attempts end their selection.
  QGuiApplication::clipboard()->setText(QStringLiteral("no files"));
  actions.pasteFilesToSend();
  alert = openDialog<QMessageBox>();
  ASSERT_NE(alert, nullptr);
  press(alert, QStringLiteral("Send"));
  EXPECT_EQ(session->sentFiles.size(), 1U);
  EXPECT_EQ(deliveryStatus->text(),
            QStringLiteral("Copy a file or folder in the file manager, then choose Send copied files."));
  EXPECT_EQ(session->selectionsEnded, 2);
}

// The first call finds no exports and asks for some. By the time the files are written below, that
// call must have created the Exports folder, since the writes need it to exist.
TEST_F(FileActionFlows, ExportsAreOfferedAllOrOneAndNothingGoesOutUnderAnotherGrant) {
  session->exportFolder = "Edits";
  actions.sendPreparedExports();
  EXPECT_EQ(deliveryStatus->text(),
            QStringLiteral("Export finished images into the Exports folder, then try again."));
  for (const char* name : {"c.png", "a.png", "b.png"})
    std::ofstream(home.path / "Brevont/Exports" / name) << name;

  actions.sendPreparedExports();
  auto* alert = openDialog<QDialog>();
  ASSERT_NE(alert, nullptr);
  auto* choice = alert->findChild<QComboBox*>();
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(choice->accessibleName(), QStringLiteral("Files to send"));
  // One "All" entry plus the three files in sorted order, so index 2 is b.png (a.png is at index
  // 1).
  ASSERT_EQ(choice->count(), 4);
  EXPECT_EQ(choice->itemText(0), QStringLiteral("All 3 files"));
  EXPECT_EQ(choice->itemText(2), QStringLiteral("b.png"));
  choice->setCurrentIndex(2);
  alert->accept();
  ASSERT_EQ(session->sentFiles.size(), 1U);
  EXPECT_EQ(session->sentFiles[0], std::vector<fs::path>{home.path / "Brevont/Exports/b.png"});
  delete alert;

  actions.sendPreparedExports();
  alert = openDialog<QDialog>();
  ASSERT_NE(alert, nullptr);
  // The grant changes while the dialog is open, so accepting sends nothing: the count stays at the
  // single earlier batch.
  session->grant = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";  // the device moved on meanwhile
  alert->accept();
  EXPECT_EQ(session->sentFiles.size(), 1U);
}

// Choosing a folder ends the session once, stores the path, shows the folder's name and enables
// the disable button. Each `disableFiles` call ends the session again, which brings the count to
// 3.
TEST_F(FileActionFlows, EveryReceiveFolderChangeEndsTheConnection) {
  actions.chooseReceiveFolder();
  auto* dialog = openDialog<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(QString::fromStdString(home.path.string()));
  dialog->selectFile(QString::fromStdString(home.path.string()));
  static_cast<QDialog*>(dialog)->accept();
  EXPECT_EQ(sessionsEnded, 1);
  EXPECT_EQ(actions.receiveFolder(), home.path.string());
  EXPECT_EQ(folderStatus->text().toStdString(), "Receive files in: " + home.path.filename().string());
  EXPECT_TRUE(disable->isEnabled());

  actions.disableFiles();
  actions.disableFiles();  // with no folder it still ends the connection
  EXPECT_EQ(sessionsEnded, 3);
  EXPECT_FALSE(actions.receiveFolder().has_value());
  EXPECT_EQ(folderStatus->text(), QStringLiteral("File receiving is off"));
  EXPECT_FALSE(disable->isEnabled());
}

// The attached folder through the Files card: the program's file actions own the mount. Launch removes
// what an abrupt end left, the card's open button follows the workspace and the child processes, open
// and eject report in the status line, a workspace change takes the mount away, and the actions' end
// (the program's quit) unmounts what is still mounted.
TEST(AttachedFolderActions, LaunchOpenEjectWorkspaceChangeAndQuit) {
  // A folder under Mounts that the fake reports as mounted plays the part of a mount left by an
  // abrupt end.
  testing_support::qtApplication();
  TemporaryFolder home;
  const auto mounts = home.path / "Brevont" / "Mounts";
  const auto stale = mounts / "5A1F3C2E-0000-4000-8000-000000000001";
  std::filesystem::create_directories(stale);
  auto mounter = std::make_shared<platform::FakeFolderMounter>();
  mounter->mounted.insert(stale);

  // The constructor unmounts the leftover at once, recorded in `unmountedNow`, and removes its
  // folder.
  auto actions = std::make_unique<DesktopFileActions>([&] { return home.path; }, mounter);
  // Launch: the leftover mount is unmounted and its folder removed.
  EXPECT_EQ(mounter->unmountedNow, std::vector<std::filesystem::path>{stale});
  EXPECT_FALSE(std::filesystem::exists(stale));

  std::vector<std::string> statuses;
  // Records every status line, so `statuses.back()` is the latest one.
  actions->onStatus = [&](const std::string& text) { statuses.push_back(text); };
  QPushButton open;
  open.setEnabled(false);
  FileCard card;
  card.openFolderButton = &open;
  actions->attachCard(card);

  // With no workspace shared yet, opening only asks the user to share first.
  actions->openAttachedFolder();
  EXPECT_EQ(statuses.back(), attached_folder_text::kShareFirst);

  const std::string url = "http://127.0.0.1:4711/SECRET/";
  actions->setAttachedWorkspace(url, "Photos");
  EXPECT_TRUE(open.isEnabled());
  // Opening asks the mounter for a mount of the workspace URL under the Mounts folder. The open
  // button stays disabled until `finishMount`, and the reveal that follows reports "opened" once
  // it finishes.
  actions->openAttachedFolder();
  ASSERT_EQ(mounter->mounts.size(), 1u);
  EXPECT_EQ(mounter->mounts[0].url, url);
  EXPECT_EQ(mounter->mounts[0].volumeName, "Varnex \xC2\xB7 Photos");
  EXPECT_EQ(mounter->mounts[0].path.parent_path(), mounts);
  EXPECT_FALSE(open.isEnabled());  // while the mount runs
  mounter->finishMount(true);
  EXPECT_TRUE(open.isEnabled());
  ASSERT_EQ(mounter->reveals.size(), 1u);
  mounter->finishReveal(true);
  EXPECT_EQ(statuses.back(), attached_folder_text::kOpened);
  const auto point = mounter->mounts[0].path;
  EXPECT_EQ(actions->attachedFolder().mountPoint(), point);

  // While the unmount runs, `unmountingFolder()` is true. Finishing it removes the mount point
  // folder, and a second eject reports that nothing is mounted.
  actions->ejectAttachment();
  ASSERT_EQ(mounter->unmounts.size(), 1u);
  EXPECT_TRUE(actions->unmountingFolder());
  mounter->finishUnmount(true);
  EXPECT_EQ(statuses.back(), attached_folder_text::kEjected);
  EXPECT_FALSE(std::filesystem::exists(point));
  actions->ejectAttachment();
  EXPECT_EQ(statuses.back(), attached_folder_text::kNothingMounted);

  // Mounted again, then the device stops sharing: the workspace change unmounts at once.
  actions->openAttachedFolder();
  mounter->finishMount(true);
  // Losing the workspace starts an unmount at once. The button stays disabled after it finishes,
  // because nothing is shared any more.
  actions->setAttachedWorkspace(std::nullopt, "Attached folder");
  ASSERT_EQ(mounter->unmounts.size(), 2u);
  EXPECT_FALSE(open.isEnabled());
  mounter->finishUnmount(true);
  EXPECT_FALSE(open.isEnabled());  // nothing shared any more
  EXPECT_FALSE(actions->attachedFolder().mountPoint());

  // A mount still there when the program quits is unmounted with the actions.
  actions->setAttachedWorkspace(url, "Photos");
  actions->openAttachedFolder();
  mounter->finishMount(true);
  const auto last = mounter->mounts.back().path;
  ASSERT_TRUE(std::filesystem::exists(last));
  // Destroying the actions unmounts right away, through `unmountedNow`, and removes the mount
  // folder.
  actions.reset();
  EXPECT_EQ(mounter->unmountedNow.back(), last);
  EXPECT_FALSE(std::filesystem::exists(last));
}

// Built without a mounter, the actions report that the workspace cannot be made and never start
// attaching.
TEST(AttachedFolderActions, WithoutAMounterOpeningSaysTheWorkspaceCannotBeMade) {
  testing_support::qtApplication();
  TemporaryFolder home;
  DesktopFileActions actions([&] { return home.path; });
  std::vector<std::string> statuses;
  actions.onStatus = [&](const std::string& text) { statuses.push_back(text); };
  actions.setAttachedWorkspace("http://127.0.0.1:4711/SECRET/", "Photos");
  actions.openAttachedFolder();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), attached_folder_text::kCannotCreate);
  EXPECT_FALSE(actions.attachedFolder().attachingFolder());
}

}  // namespace
}  // namespace varnex::app

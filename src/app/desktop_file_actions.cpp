/*
 * Backs the desktop's file card: it sends files, folders, clipboard files and prepared exports to
 * the connected device, picks the folder that receives files, and reports transfer state on the
 * card's buttons and text. The free helpers turn URLs into local paths, find or create the
 * Brevont/Exports folder, list its files in file-manager order, and compute the send controls'
 * view. DesktopFileActions owns an AttachedFolderMount kept under the data home's Brevont/Mounts
 * and forwards its status and button state to the card. Each dialog is kept as the single open
 * sheet, and its callback checks the shared alive flag. It also checks through a weak pointer that
 * the same session is still current before acting.
 */
#include "app/desktop_file_actions.h"

#include "app/unavailable_services.h"

#include <QClipboard>
#include <QCollator>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>

namespace varnex::app {
namespace {

namespace fs = std::filesystem;

// The delivery status shown when no transfer state applies and the current session cannot send
// files.
constexpr auto kIdleUnavailable =
    "To receive files on your iPhone or iPad, open Attached Devices in its active session.";

// encodeName gives the local 8-bit file-name bytes, so the path matches what the file system
// holds; textOf below makes the reverse conversion.
fs::path pathOf(const QString& local) { return fs::path(QFile::encodeName(local).toStdString()); }

QString textOf(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }

constexpr auto kSendOriginals = "Send originals";

// One panel that chooses files and folders together. Qt's own panel in ExistingFiles mode opens a folder
// that is chosen rather than taking it; here a choice that holds a folder is taken as it is, and only
// double-clicking a folder goes into it.
class FilesAndFoldersDialog final : public QFileDialog {
 public:
  // The panel is forced to Qt's own widgets, not the platform's, so that the accept override below
  // decides what is taken.
  FilesAndFoldersDialog(QWidget* parent, const QString& caption) : QFileDialog(parent, caption) {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
    setLabelText(QFileDialog::Accept, QLatin1String(kSendOriginals));
    // Qt names the button "Open" while a folder is selected; here it still sends.
    QObject::connect(this, &QFileDialog::currentChanged, this, [this] {
      // Queued so this relabel runs after the relabel Qt makes for the same change; otherwise Qt's
      // own "Open" label would stay.
      QMetaObject::invokeMethod(
          this, [this] { setLabelText(QFileDialog::Accept, QLatin1String(kSendOriginals)); },
          Qt::QueuedConnection);
    });
  }

  void accept() override {
    const QStringList chosen = selectedFiles();
    const auto exists = [](const QString& path) { return QFileInfo::exists(path); };
    const auto isFolder = [](const QString& path) { return QFileInfo(path).isDir(); };
    // Taken as is only when every chosen path exists and at least one is a folder; for example, a
    // folder "Photos" plus "a.txt" are both sent. Only files, or a typed name that does not exist,
    // go to QFileDialog::accept, which validates the choice or enters a folder.
    if (!chosen.isEmpty() && std::ranges::all_of(chosen, exists) && std::ranges::any_of(chosen, isFolder)) {
      QDialog::accept();  // taken, not entered
      return;
    }
    QFileDialog::accept();
  }
};

// A real directory: there, a directory, and not reached through a symbolic link at its own name.
bool realDirectory(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a directory is refused, and a missing path
  // sets error and is refused too.
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

// The order a file manager shows names in: runs of digits by their value, other text by the collator
// (without regard to case), run by run.
int naturalCompare(const QString& a, const QString& b, const QCollator& text) {
  // For example, "file2" against "file10": the "file" runs tie, then the digit runs "2" and "10"
  // differ in length, so the result is -1. Leading zeros are stripped down to one digit, so "007"
  // and "7" tie and the comparison moves on.
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digits = a[i].isDigit();
    // At a position where only one name has a digit, the rest of both names is compared by the
    // collator as plain text.
    if (digits != b[j].isDigit()) return text.compare(QStringView(a).mid(i), QStringView(b).mid(j));
    qsizetype endA = i, endB = j;
    while (endA < a.size() && a[endA].isDigit() == digits) ++endA;
    while (endB < b.size() && b[endB].isDigit() == digits) ++endB;
    QStringView runA = QStringView(a).mid(i, endA - i), runB = QStringView(b).mid(j, endB - j);
    if (digits) {
      while (runA.size() > 1 && runA.front() == u'0') runA = runA.mid(1);
      while (runB.size() > 1 && runB.front() == u'0') runB = runB.mid(1);
      // With zeros stripped, a longer digit run is the larger number; runs of equal length are
      // compared digit by digit.
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int c = runA.compare(runB); c != 0) return c;
    } else if (const int c = text.compare(runA, runB); c != 0) {
      return c;
    }
    i = endA;
    j = endB;
  }
  // One name ran out: equal leftovers mean a tie (0), otherwise the shorter leftover sorts first,
  // so "a" comes before "a1".
  return (a.size() - i) == (b.size() - j) ? 0 : ((a.size() - i) < (b.size() - j) ? -1 : 1);
}

fs::path userDataHome() {
  // Qt's writable generic data location, used as the base for Brevont/Exports and Brevont/Mounts
  // when no dataHome function is given.
  return pathOf(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

}  // namespace

// Keeps only file: URLs whose host is empty or localhost, in their given order. The path is fully
// decoded, so "%20" becomes a space, and a URL with an empty path is skipped.
std::vector<fs::path> localFilePaths(const QList<QUrl>& urls) {
  std::vector<fs::path> out;
  for (const QUrl& url : urls) {
    if (url.scheme() != QLatin1String("file")) continue;
    const QString host = url.host();
    if (!host.isEmpty() && host != QLatin1String("localhost")) continue;
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty()) continue;
    out.push_back(pathOf(path));
  }
  return out;
}

// create_directories also succeeds when the folders already exist and can pass through existing
// symbolic links. The check that follows therefore refuses Brevont or Exports when either is a
// link, reporting permission_denied.
std::expected<fs::path, std::error_code> exportsFolder(const fs::path& dataHome) {
  const fs::path brevont = dataHome / "Brevont";
  const fs::path exports = brevont / "Exports";
  std::error_code error;
  fs::create_directories(exports, error);
  if (error) return std::unexpected(error);
  if (!realDirectory(brevont) || !realDirectory(exports))
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return exports;
}

// Lists the regular files directly in the folder, skipping dot-names, links, subfolders and
// entries whose status cannot be read. A folder that cannot be opened yields its error.
std::expected<std::vector<fs::path>, std::error_code> preparedExports(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code unreadable;
    const fs::file_status status = entry.symlink_status(unreadable);
    if (unreadable || !fs::is_regular_file(status)) continue;
    files.push_back(entry.path());
  }
  QCollator order;
  order.setCaseSensitivity(Qt::CaseInsensitive);
  // The sort is stable, so names the natural comparison ties, like "007" and "7", keep their
  // directory order.
  std::ranges::stable_sort(files, [&order](const fs::path& a, const fs::path& b) {
    return naturalCompare(textOf(a.filename()), textOf(b.filename()), order) < 0;
  });
  return files;
}

// The status text is chosen in priority order: a busy or named transfer shows its own status, then
// the ready-for-exports text, then the ready text, then the idle text. For example, canSend with
// export folder "Exports" and no state gives "...save exports to Exports.".
SendControlsView sendControls(bool canSend, const std::optional<std::string>& exportFolder,
                              const std::optional<runtime::HostFileTransferState>& state) {
  SendControlsView view;
  view.sendEnabled = canSend;
  view.exportsEnabled = canSend && exportFolder.has_value();
  // Cancel shows only while busy; without a state the pause fields keep the view's defaults.
  view.cancelVisible = state && state->busy;
  if (state) {
    view.pauseVisible = state->canPause;
    view.pauseTitle = state->paused ? "Resume transfer" : "Pause transfer";
  }
  if (state && (state->busy || !state->name.empty())) {
    view.status = state->status;
  } else if (canSend && exportFolder) {
    view.status = "Your device is ready to save exports to " + *exportFolder + ".";
  } else if (canSend) {
    view.status = "Your device is ready to receive files.";
  } else {
    view.status = kIdleUnavailable;
  }
  return view;
}

// mount_'s initializer calls dataHome_, so dataHome_ must already be set when mount_ is built.
DesktopFileActions::DesktopFileActions(std::function<fs::path()> dataHome,
                                       std::shared_ptr<platform::FolderMounter> mounter)
    : dataHome_(dataHome ? std::move(dataHome) : userDataHome),
      mount_(std::move(mounter), dataHome_() / "Brevont" / "Mounts") {
  mount_.onStatus = [this](const std::string& text) {
    if (onStatus) onStatus(text);
  };
  mount_.onOpenButton = [this](bool enabled) {
    if (card_.openFolderButton) card_.openFolderButton->setEnabled(enabled);
  };
  // Leftover mount points are cleared before any open can make a new one.
  mount_.removeStaleMounts();
}

// The flag is cleared first so that dialog callbacks arriving later do nothing; the mount is then
// removed before members go away.
DesktopFileActions::~DesktopFileActions() {
  *alive_ = false;
  mount_.unmountForQuit();
}

void DesktopFileActions::attachCard(FileCard card) { card_ = std::move(card); }

std::shared_ptr<LiveSession> DesktopFileActions::session() const {
  return card_.currentSession ? card_.currentSession() : nullptr;
}

void DesktopFileActions::showDeliveryText(const QString& text) {
  if (card_.fileDeliveryStatus) card_.fileDeliveryStatus->setText(text);
  if (card_.fitContent) card_.fitContent();
}

void DesktopFileActions::chooseReceiveFolder() {
  // Nothing happens without a window or while another sheet is open.
  if (card_.window == nullptr || sheetOpen()) return;
  auto* dialog = new QFileDialog(
      card_.window, QStringLiteral("Approved viewers can add files here. Existing files are never "
                                   "overwritten. A new receiving folder requires another "
                                   "approval."));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Allow receiving here"));
  dialog->setWindowModality(Qt::ApplicationModal);
  sheet_ = dialog;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [this, alive = alive_, dialog](int result) {
    // alive is a copied shared pointer, so this check stays valid after destruction and guards
    // every later use of this.
    if (!*alive) return;
    const QStringList chosen = dialog->selectedFiles();
    if (result != QDialog::Accepted || chosen.isEmpty()) return;
    // The session ends before the folder changes, since a new receiving folder needs another
    // approval.
    if (card_.endSessionForChangedOptions) card_.endSessionForChangedOptions();
    const fs::path folder = pathOf(chosen.front());
    receiveFolder_ = folder.string();
    // A chosen path with a trailing separator has no file name, so its parent's name is shown:
    // "/home/u/Pics/" shows "Pics".
    const fs::path name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
    if (card_.folderStatus) card_.folderStatus->setText(QStringLiteral("Receive files in: ") + textOf(name));
    if (card_.disableFilesButton) card_.disableFilesButton->setEnabled(true);
  });
  dialog->open();
}

void DesktopFileActions::disableFiles() {
  if (card_.endSessionForChangedOptions) card_.endSessionForChangedOptions();
  receiveFolder_.reset();
  if (card_.folderStatus) card_.folderStatus->setText(QStringLiteral("File receiving is off"));
  if (card_.disableFilesButton) card_.disableFilesButton->setEnabled(false);
}

void DesktopFileActions::chooseFilesToSend() {
  if (card_.window == nullptr || sheetOpen()) return;
  const std::shared_ptr<LiveSession> current = session();
  // A refused begin opens no dialog; each begin that succeeds is paired with an end in the
  // callback.
  if (!current || !current->beginLocalFileSelection()) return;
  auto* dialog =
      new FilesAndFoldersDialog(card_.window, QStringLiteral("Send files or folders to the connected "
                                                             "iPhone or iPad. Folders arrive as ZIP "
                                                             "files."));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  sheet_ = dialog;
  const std::weak_ptr<LiveSession> weak = current;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [this, alive = alive_, dialog, weak](int result) {
    const std::shared_ptr<LiveSession> chosenFor = weak.lock();
    if (!chosenFor) return;
    // The end runs before the other checks, so the selection is closed even when the dialog was
    // cancelled or the card is gone. Its result says whether sending is still allowed.
    const bool sendable = chosenFor->endLocalFileSelection();
    if (!*alive || session() != chosenFor || result != QDialog::Accepted) return;
    // Refreshes the controls with no transfer state, since the session can no longer send.
    if (!sendable) return updateFileDeliveryStatus(std::nullopt);
    std::vector<fs::path> urls;
    for (const QString& file : dialog->selectedFiles()) urls.push_back(pathOf(file));
    chosenFor->sendFiles(std::move(urls));
  });
  dialog->open();
}

void DesktopFileActions::pasteFilesToSend() {
  if (card_.window == nullptr || sheetOpen()) return;
  const std::shared_ptr<LiveSession> current = session();
  if (!current || !current->beginLocalFileSelection()) return;
  auto* alert = new QMessageBox(card_.window);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setText(QStringLiteral("Send copied files to the connected device?"));
  alert->setInformativeText(QStringLiteral(
      "Send the files or folders currently on your file manager clipboard. Folders arrive as ZIP files."));
  QPushButton* send = alert->addButton(QStringLiteral("Send"), QMessageBox::AcceptRole);
  alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  alert->setDefaultButton(send);
  alert->setWindowModality(Qt::WindowModal);
  sheet_ = alert;
  const std::weak_ptr<LiveSession> weak = current;
  QObject::connect(alert, &QMessageBox::finished, alert, [this, alive = alive_, alert, send, weak] {
    const std::shared_ptr<LiveSession> chosenFor = weak.lock();
    if (!chosenFor) return;
    const bool sendable = chosenFor->endLocalFileSelection();
    if (!*alive || session() != chosenFor || !sendable || alert->clickedButton() != send) return;
    // The clipboard is read when Send is confirmed, not when the alert opened.
    const QMimeData* copied = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    std::vector<fs::path> urls = copied ? localFilePaths(copied->urls()) : std::vector<fs::path>{};
    if (urls.empty()) {
      return showDeliveryText(
          QStringLiteral("Copy a file or folder in the file manager, then choose Send copied files."));
    }
    chosenFor->sendFiles(std::move(urls));
  });
  alert->open();
}

void DesktopFileActions::sendPreparedExports() {
  if (card_.window == nullptr || sheetOpen()) return;
  const std::shared_ptr<LiveSession> current = session();
  if (!current || !current->canSendFiles()) return;
  // The grant seen now is compared again at finish; if the grant has become different or absent,
  // nothing is sent.
  const std::optional<std::string> grant = current->deliveryGrant();
  const std::optional<std::string> folderName = current->deliveryExportFolder();
  if (!grant || !folderName) return;
  const auto folder = exportsFolder(dataHome_());
  // A failure to make the folder is carried on as a listing failure, so both show the same text.
  const auto files = folder ? preparedExports(*folder) : std::unexpected(folder.error());
  if (!files) return showDeliveryText(QStringLiteral("Could not list the Exports folder."));
  if (files->empty()) {
    return showDeliveryText(
        QStringLiteral("Export finished images into the Exports folder, then try again."));
  }

  auto* alert = new QDialog(card_.window);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(alert);
  auto* question = new QLabel(QStringLiteral("Send exports to %1?").arg(QString::fromStdString(*folderName)));
  question->setObjectName(QStringLiteral("exportsQuestion"));
  question->setTextFormat(Qt::PlainText);  // the folder's name is the device's own text
  layout->addWidget(question);
  auto* informative = new QLabel(QStringLiteral(
      "Choose finished files from the Exports folder. Files with the same name on the device are kept "
      "intact."));
  informative->setWordWrap(true);
  layout->addWidget(informative);
  auto* choice = new QComboBox;
  choice->setAccessibleName(QStringLiteral("Files to send"));
  choice->setFixedSize(300, 28);
  // Item 0 sends every listed file, and item i sends listed[i-1]. For example, with 3 files the
  // items are "All 3 files", a, b, c, and item 2 sends b.
  choice->addItem(QStringLiteral("All %1 files").arg(files->size()));
  for (const fs::path& file : *files) choice->addItem(textOf(file.filename()));
  layout->addWidget(choice);
  auto* buttons = new QDialogButtonBox;
  QPushButton* send = buttons->addButton(QStringLiteral("Send"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  send->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, alert, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);
  layout->addWidget(buttons);
  sheet_ = alert;
  const std::weak_ptr<LiveSession> weak = current;
  QObject::connect(alert, &QDialog::finished, alert,
                   [this, alive = alive_, choice, weak, grant, listed = *files](int result) {
                     const std::shared_ptr<LiveSession> chosenFor = weak.lock();
                     if (!*alive || !chosenFor || session() != chosenFor ||
                         chosenFor->deliveryGrant() != grant || result != QDialog::Accepted)
                       return;
                     const int index = choice->currentIndex();
                     if (index == 0) return chosenFor->sendFiles(listed);
                     // Guards the index against the captured list's size before it is used.
                     if (index >= 1 && static_cast<std::size_t>(index) <= listed.size())
                       chosenFor->sendFiles({listed[static_cast<std::size_t>(index) - 1]});
                   });
  alert->open();
}

void DesktopFileActions::openExportsFolder() {
  const auto folder = exportsFolder(dataHome_());
  // A folder that cannot be made and a file manager that fails to open it both show the same text.
  if (!folder || !QDesktopServices::openUrl(QUrl::fromLocalFile(textOf(*folder))))
    showDeliveryText(QStringLiteral("Could not open the Exports folder."));
}

void DesktopFileActions::cancelFileSend() {
  if (const auto current = session()) current->cancelFileSend();
}

void DesktopFileActions::toggleFileSendPause() {
  if (const auto current = session()) current->toggleFileSendPause();
}

void DesktopFileActions::openAttachedFolder() { mount_.openAttachedFolder(); }

void DesktopFileActions::ejectAttachment() { mount_.ejectAttachment(); }

void DesktopFileActions::updateFileDeliveryStatus(
    const std::optional<runtime::HostFileTransferState>& state) {
  const std::shared_ptr<LiveSession> current = session();
  // Sending is enabled only with a current session that can send files now. The view's status text
  // goes to the delivery line, which also refits the card.
  const bool canSend = current && current->canSendFiles();
  const SendControlsView view =
      sendControls(canSend, current ? current->deliveryExportFolder() : std::nullopt, state);
  if (card_.sendFilesButton) card_.sendFilesButton->setEnabled(view.sendEnabled);
  if (card_.pasteFilesButton) card_.pasteFilesButton->setEnabled(view.sendEnabled);
  if (card_.sendExportsButton) card_.sendExportsButton->setEnabled(view.exportsEnabled);
  if (card_.cancelFileSendButton) card_.cancelFileSendButton->setVisible(view.cancelVisible);
  if (card_.pauseFileSendButton) {
    card_.pauseFileSendButton->setVisible(view.pauseVisible);
    card_.pauseFileSendButton->setText(QString::fromStdString(view.pauseTitle));
  }
  showDeliveryText(QString::fromStdString(view.status));
}

}  // namespace varnex::app

#pragma once

#include "app/attached_folder_mount.h"
#include "app/file_actions.h"
#include "platform/folder_mounter.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace varnex::app {

// The local files among clipboard URLs, in order: the file scheme with no host, an empty one or
// "localhost". Anything else (another machine's file, a web address) is left out.
[[nodiscard]] std::vector<std::filesystem::path> localFilePaths(const QList<QUrl>& urls);

// The Exports folder, "Brevont/Exports" under `dataHome`, made when missing. Both folders must be real
// directories: a symbolic link or a file in either place fails with permission_denied.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> exportsFolder(
    const std::filesystem::path& dataHome);

// The files of the Exports folder that may be offered: regular files, not hidden, not symbolic links,
// sorted by name as a file manager sorts them (numbers by value, letters without regard to case).
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> preparedExports(
    const std::filesystem::path& folder);

// What the send controls show.
struct SendControlsView {
  bool sendEnabled = false;     // "Send files or folders…" and "Send copied files…"
  bool exportsEnabled = false;  // "Send finished exports…"
  bool cancelVisible = false;
  bool pauseVisible = false;
  std::string pauseTitle = "Pause transfer";
  std::string status;

  friend bool operator==(const SendControlsView&, const SendControlsView&) = default;
};

// The send controls for whether a send may start, the device's export folder and the running transfer.
[[nodiscard]] SendControlsView sendControls(bool canSend, const std::optional<std::string>& exportFolder,
                                            const std::optional<runtime::HostFileTransferState>& state);

// The Files card's actions over the current session: the receive folder, sending chosen, copied and
// exported files, pause and cancel, and the viewer's attached folder, mounted through `mounter` under
// "Brevont/Mounts" in the data folder. Made once at launch, when it removes mount points an abrupt end
// left behind; its end (the program's quit) unmounts the folder it mounted. Main thread only.
class DesktopFileActions final : public HostFileActions {
 public:
  // `dataHome` gives the user's data folder (XDG_DATA_HOME, else ~/.local/share) when asked; without
  // `mounter` the attached folder cannot be opened.
  explicit DesktopFileActions(std::function<std::filesystem::path()> dataHome = {},
                              std::shared_ptr<platform::FolderMounter> mounter = nullptr);
  ~DesktopFileActions() override;
  DesktopFileActions(const DesktopFileActions&) = delete;
  DesktopFileActions& operator=(const DesktopFileActions&) = delete;

  void attachCard(FileCard card) override;

  void chooseReceiveFolder() override;
  void disableFiles() override;
  void chooseFilesToSend() override;
  void pasteFilesToSend() override;
  void sendPreparedExports() override;
  void openExportsFolder() override;
  void cancelFileSend() override;
  void toggleFileSendPause() override;
  void openAttachedFolder() override;
  void ejectAttachment() override;
  [[nodiscard]] std::optional<std::string> receiveFolder() const override { return receiveFolder_; }
  void clearReceiveFolder() override { receiveFolder_.reset(); }
  void updateFileDeliveryStatus(const std::optional<runtime::HostFileTransferState>& state) override;
  void setAttachedWorkspace(const std::optional<std::string>& url, const std::string& name) override {
    mount_.setWorkspace(url, name);
  }
  void unmountAttachment() override { mount_.unmountAttachment(); }
  [[nodiscard]] bool unmountingFolder() const override { return mount_.unmountingFolder(); }
  [[nodiscard]] const AttachedFolderMount& attachedFolder() const { return mount_; }

  // The dialog on the window while one is open (tests answer it).
  [[nodiscard]] QWidget* sheet() const { return sheet_; }

 private:
  [[nodiscard]] std::shared_ptr<LiveSession> session() const;
  [[nodiscard]] bool sheetOpen() const { return sheet_ != nullptr; }
  void showDeliveryText(const QString& text);

  std::function<std::filesystem::path()> dataHome_;
  FileCard card_;
  std::optional<std::string> receiveFolder_;
  AttachedFolderMount mount_;
  QPointer<QWidget> sheet_;
  // Read by the dialogs' completions, which may outlive the actions with the window.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::app

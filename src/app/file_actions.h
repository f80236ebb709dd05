#pragma once

#include "app/live_session.h"
#include "runtime/host_file_sender.h"

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QWidget;

namespace varnex::app {

// The window's Files card and what its actions need of the controller.
struct FileCard {
  QWidget* window = nullptr;
  QLabel* folderStatus = nullptr;
  QLabel* fileDeliveryStatus = nullptr;
  QPushButton* disableFilesButton = nullptr;
  QPushButton* sendFilesButton = nullptr;
  QPushButton* pasteFilesButton = nullptr;
  QPushButton* sendExportsButton = nullptr;
  QPushButton* cancelFileSendButton = nullptr;
  QPushButton* pauseFileSendButton = nullptr;
  QPushButton* openFolderButton = nullptr;
  std::function<std::shared_ptr<LiveSession>()> currentSession;  // the open current session, if any
  std::function<void()> endSessionForChangedOptions;
  std::function<void()> fitContent;
};

// The Files card's actions: the receive folder, sending files, prepared exports and the attached
// folder. Main thread only. Results are reported through `onStatus` (the main status line).
class HostFileActions {
 public:
  virtual ~HostFileActions() = default;
  virtual void chooseReceiveFolder() = 0;
  virtual void disableFiles() = 0;
  virtual void chooseFilesToSend() = 0;
  virtual void pasteFilesToSend() = 0;
  virtual void sendPreparedExports() = 0;
  virtual void openExportsFolder() = 0;
  virtual void cancelFileSend() = 0;
  virtual void toggleFileSendPause() = 0;
  virtual void openAttachedFolder() = 0;
  virtual void ejectAttachment() = 0;
  // The folder received files go to; none while file receiving is off.
  [[nodiscard]] virtual std::optional<std::string> receiveFolder() const = 0;
  // Turns file receiving off without a word to the user (the caller says what happened).
  virtual void clearReceiveFolder() = 0;
  // The session's outgoing transfer changed; none when the session ended.
  virtual void updateFileDeliveryStatus(const std::optional<runtime::HostFileTransferState>& state) = 0;
  // The session's attached-folder workspace changed: its URL (none when no folder is shared) and the
  // folder's display name. Every change first takes the old mount away.
  virtual void setAttachedWorkspace(const std::optional<std::string>& /*url*/, const std::string& /*name*/) {
    unmountAttachment();
  }
  // Unmounts the viewer's attached folder, if one is mounted; without a report.
  virtual void unmountAttachment() = 0;
  [[nodiscard]] virtual bool unmountingFolder() const = 0;
  // The controller hands over its Files card once the window is built; actions without it do nothing.
  virtual void attachCard(FileCard /*card*/) {}

  std::function<void(const std::string& text)> onStatus;
};

}  // namespace varnex::app

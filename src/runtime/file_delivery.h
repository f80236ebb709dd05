#pragma once

#include "runtime/host_file_sender.h"
#include "runtime/text_channel.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::runtime {

// What the delivery of files to the viewer reads of its session before it acts.
struct DeliveryConditions {
  bool closed = false;
  bool approved = false;
  bool transportInterrupted = false;
  bool authority = false;  // an input lease exists
  bool leaseLive = false;  // it exists, is not revoked and has not run out
  // The grant pinned while the desktop's user chooses files to send, kept by the session: its input
  // rules hold the viewer's input off while it is present.
  std::optional<std::string> localSelectionGrant;
};

// The session's side of the viewer-opened "varnex.file-delivery.v1": the viewer announces where it can
// receive (a grant, an export folder, pause support), and the owner sends files there one after the
// other through the file sender, which also takes the viewer's replies on the same channel.
//
// Owned by the live session once the viewer opened the channel; main thread only. A send running when
// it goes away ends at its next file without touching it.
class FileDelivery {
 public:
  // `channel` is the delivery channel's sending side; `sender` speaks the file protocol on it.
  FileDelivery(std::string sessionID, std::shared_ptr<TextChannel> channel,
               std::shared_ptr<HostFileSender> sender);
  ~FileDelivery();
  FileDelivery(const FileDelivery&) = delete;
  FileDelivery& operator=(const FileDelivery&) = delete;

  // Required: the session's state now.
  std::function<DeliveryConditions()> conditions;
  // Stores the local-selection grant in the session (none ends the choice).
  std::function<void(std::optional<std::string> grant)> storeLocalSelection;
  // Stops the scroll replay and releases the viewer's held input (around a choice on this computer).
  std::function<void()> releaseInput;
  // The sender's state, after an announcement and when a send ends.
  std::function<void(const HostFileTransferState&)> onFileTransfer;

  [[nodiscard]] bool canSendFiles() const;
  // Pins the current grant while the desktop's user picks files; false when no send could start or a
  // choice is already under way.
  [[nodiscard]] bool beginLocalFileSelection();
  // Ends the choice; true when the same grant is still current and a send may start. Always releases
  // the viewer's input again.
  [[nodiscard]] bool endLocalFileSelection();
  [[nodiscard]] bool choosingLocalFile() const { return state().localSelectionGrant.has_value(); }
  // Sends the files and folders in order, each after the previous one was delivered.
  void sendFiles(std::vector<std::filesystem::path> urls);
  void cancelFileSend();
  void toggleFileSendPause();
  // One message of the delivery channel: an announcement, or a reply for the sender.
  void handleMessage(std::string_view payload);
  // Asks the viewer where it can receive.
  void requestAvailability();
  // The session closed or the channel went away: stops the send and forgets the announcement.
  void close();

  [[nodiscard]] const std::optional<std::string>& grant() const { return grant_; }
  [[nodiscard]] const std::optional<std::string>& exportFolder() const { return exportFolder_; }
  [[nodiscard]] bool supportsPause() const { return supportsPause_; }
  [[nodiscard]] bool sending() const { return sendTask_.has_value(); }
  [[nodiscard]] const std::shared_ptr<HostFileSender>& sender() const { return sender_; }

 private:
  struct Alive {
    FileDelivery* delivery;
  };
  [[nodiscard]] DeliveryConditions state() const { return conditions ? conditions() : DeliveryConditions{}; }
  void finishSend();
  void report();

  const std::string sessionID_;
  std::shared_ptr<TextChannel> channel_;
  std::shared_ptr<HostFileSender> sender_;
  std::optional<std::string> grant_;
  std::optional<std::string> exportFolder_;
  bool supportsPause_ = false;
  std::optional<std::stop_source> sendTask_;
  std::shared_ptr<Alive> alive_;
};

}  // namespace varnex::runtime

#pragma once

#include "runtime/text_channel.h"
#include "transfer/file_receiver.h"

#include <functional>
#include <memory>
#include <string_view>

namespace varnex::runtime {

// The sentences with which the files and clipboard channels end a session or report a saved file.
namespace transfer_status {
inline constexpr std::string_view kFileQueueExceeded = "File channel exceeded its allowed queue.";
inline constexpr std::string_view kFileSaved = "File verified and saved. Screen sharing remains active.";
inline constexpr std::string_view kClipboardBehind = "Clipboard connection could not keep up.";
inline constexpr std::string_view kClipboardEnded = "Clipboard connection ended.";
}  // namespace transfer_status

// What the files and clipboard channels read of their session before they act on a message.
struct TransferConditions {
  bool closed = false;
  bool approved = false;
  bool authority = false;  // the viewer's input lease exists (the control channel opened)
};

// The session's side of "brevont.files.v1": the viewer sends one file message at a time and waits for
// its reply. The receiver works off the main thread, one message at a time; a message that arrives while
// the previous one is still with it breaks that rule and ends the session.
//
// Owned by the live session; main thread only. A reply that comes back after the channel is gone is
// dropped.
class FileChannel {
 public:
  FileChannel(std::shared_ptr<transfer::FileReceiver> receiver, std::shared_ptr<TextChannel> channel);
  ~FileChannel();
  FileChannel(const FileChannel&) = delete;
  FileChannel& operator=(const FileChannel&) = delete;

  // Required: the session's state now, and its close.
  std::function<TransferConditions()> conditions;
  std::function<void(std::string_view reason)> closeSession;
  // Optional: the status line, told when a received file was verified and published.
  std::function<void(std::string_view text)> onStatus;

  // One message as received (JSON text).
  void handleMessage(std::string_view payload);
  // A message is with the receiver.
  [[nodiscard]] bool busy() const { return busy_; }
  // Stops the receiver writing anything more, at once.
  void revoke() {
    if (receiver_) receiver_->revoke();
  }
  // The session closed: revokes the receiver at once, then has it drop a staged file in its own turn.
  // Nothing waits for that.
  void close();

 private:
  std::shared_ptr<transfer::FileReceiver> receiver_;
  std::shared_ptr<TextChannel> channel_;
  bool busy_ = false;
  std::shared_ptr<FileChannel*> self_;  // what a late reply finds of this channel (null once gone)
};

}  // namespace varnex::runtime

#pragma once

#include "runtime/rendezvous.h"
#include "runtime/text_channel.h"
#include "session/clock.h"
#include "session/liveness.h"
#include "transfer/file_records.h"
#include "transfer/file_snapshot.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Delivers files from this host to the viewer's device on the delivery channel, one file at a time:
// snapshot, "begin" with the manifest, chunks of 9,216 bytes each confirmed before the next goes
// (stop-and-wait), "commit", and the device's "complete" once it has verified and saved the file. On
// devices that support it the user may pause after the current chunk and resume later.
//
// Owned by the live session, one per session; main thread only. Only the snapshot runs off the main
// thread. The sender may be destroyed while a send waits: the send then ends at once without touching
// the sender again.
namespace varnex::runtime {

struct HostFileTransferState {
  bool busy = false;
  std::string name{};
  std::uint64_t transferredBytes = 0;  // confirmed by the device; published once per whole percent
  std::uint64_t totalBytes = 0;        // the manifest's size; 0 until the snapshot is ready
  std::string status = "Choose a file to send to your device.";
  bool canPause = false;
  bool paused = false;

  friend bool operator==(const HostFileTransferState&, const HostFileTransferState&) = default;
};

enum class HostFileSendError { rejected, unavailable, invalidReply, cancelled, preparation };

// The user text of an error; `deviceText` is the device's own sentence of a rejection, if it gave one.
[[nodiscard]] std::string userText(HostFileSendError error,
                                   const std::optional<std::string>& deviceText = {});

class HostFileSender {
 public:
  static constexpr std::size_t chunkSize = 9'216;
  static constexpr std::size_t maximumMessageBytes = 16'384;
  static constexpr std::uint64_t maximumBuffered = 65'536;
  static constexpr std::size_t maximumReplyBytes = 4'096;
  static constexpr double replyTimeout = 15;
  static constexpr double commitTimeout = 120;

  HostFileSender(std::shared_ptr<TextChannel> channel, std::string sessionID, session::Clock& timers,
                 std::filesystem::path temporaryDirectory = transfer::FileSnapshot::userTemporaryDirectory());
  ~HostFileSender();
  HostFileSender(const HostFileSender&) = delete;
  HostFileSender& operator=(const HostFileSender&) = delete;

  std::function<void(const HostFileTransferState&)> onState;
  std::function<QCoro::Task<>()> pace;  // awaited before each chunk

  [[nodiscard]] const HostFileTransferState& state() const { return state_; }

  // Sends the file or folder at `url` under the device's delivery grant. True only when the device
  // confirmed the file complete; false at once, changing nothing, while another send runs. Never fails
  // otherwise: every outcome ends in the state's status. `stop` is the surrounding task's cancellation.
  [[nodiscard]] QCoro::Task<bool> send(std::filesystem::path url, std::optional<std::string> grantID,
                                       bool supportsPause, std::stop_token stop = {});
  void cancel();
  void togglePause();
  // The channel is gone or the session ends: fails whatever waits. The running send ends as cancelled.
  void close();
  // One message of the delivery channel, as received.
  void receive(std::string_view text);

 private:
  struct Failure {
    std::string text;
    bool cancellation = false;
  };
  template <class T>
  using Outcome = std::expected<T, Failure>;
  using ReplyWaiter = Rendezvous<Outcome<transfer::FileReply>>;
  struct Pending {
    std::string transferID;
    std::uint64_t token = 0;
    std::shared_ptr<ReplyWaiter> waiter;
  };
  struct SnapshotJob;
  struct Transfer;

  QCoro::Task<Outcome<void>> deliver(Transfer& transfer, bool supportsPause, std::stop_token stop,
                                     session::Liveness::Watch alive);
  // One chunk's message as sent, and how many of the file's bytes it carries (none at the end).
  struct ChunkText {
    std::string text;
    std::int64_t bytes = 0;
  };

  QCoro::Task<Outcome<transfer::FileReply>> request(transfer::FileMessage message);
  // The same for a message already encoded; `kind` is its kind.
  QCoro::Task<Outcome<transfer::FileReply>> request(std::string transferID, std::string kind,
                                                    std::string text);
  [[nodiscard]] Outcome<ChunkText> readChunk(const Transfer& transfer, std::int64_t offset,
                                             std::vector<std::uint8_t>& buffer) const;
  QCoro::Task<Outcome<void>> pauseAtCheckpoint(const std::string& transferID, std::int64_t offset,
                                               session::Liveness::Watch alive);
  [[nodiscard]] transfer::FileMessage message(const std::string& transferID, std::string kind) const;
  void recordProgress(std::int64_t confirmed);
  void finish(Transfer& transfer);
  void setState(HostFileTransferState state);

  std::shared_ptr<TextChannel> channel_;
  const std::string sessionID_;
  session::Clock& timers_;
  const std::filesystem::path temporaryDirectory_;
  HostFileTransferState state_;
  bool cancelled_ = false;
  std::shared_ptr<SnapshotJob> preparation_;
  std::optional<Pending> pending_;
  std::unique_ptr<session::Clock::Timer> replyTimeout_;
  std::shared_ptr<Rendezvous<std::monostate>> resumeWaiter_;
  std::uint64_t nextToken_ = 1;
  // Cleared when the sender goes away; a send that wakes up afterwards only cleans up after itself.
  session::Liveness liveness_;
};

}  // namespace varnex::runtime

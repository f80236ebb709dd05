#pragma once

#include "attachments/attachment_records.h"
#include "runtime/workspace/webdav_head.h"
#include "session/clock.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

// The loopback WebDAV server through which the desktop's file manager reads, read-only, a folder the
// viewer's device shares. It holds no files: every path, listing and byte comes from the device through
// `request` (the attachment bridge carries it over the data channel). It listens on 127.0.0.1 only, on a
// port the system picks, and every URL must begin with a random 72-character capability path that lives
// only in memory. Each TCP connection carries one request and is closed after the answer.
//
// Created and stopped by the attachment bridge, one per shared folder. Main thread only; the listener and
// sockets are Qt objects on the main thread's event loop. Running handlers keep the workspace alive until
// they end; `stop` cuts every connection.
namespace varnex::runtime {

class AttachmentWorkspace : public std::enable_shared_from_this<AttachmentWorkspace> {
 public:
  using Outcome = std::expected<attachments::AttachmentReply, attachments::AttachmentFailure>;
  using Request = std::function<QCoro::Task<Outcome>(attachments::AttachmentRequest)>;

  // Connections that are answering a request with the secret's path: at most this many ask the device
  // at once; a further complete request waits for a slot.
  static constexpr std::size_t kMaxConnections = 4;
  // Connections still sending their request heads are counted apart, so that a local process without
  // the secret, holding connections open with a byte now and then, cannot take the serving slots from
  // the file manager. Each is still cut at `kHeadSeconds`, and when all are taken a new connection
  // cuts the oldest of them.
  static constexpr std::size_t kMaxHeadConnections = 64;
  // Every open connection: heads, complete requests waiting for a slot, and the serving ones.
  static constexpr std::size_t kMaxOpenConnections = 128;
  static constexpr std::size_t kReceiveBytes = 4'096;
  static constexpr double kHeadSeconds = 5;
  static constexpr double kConnectionSeconds = 300;
  static constexpr std::int64_t kMaxListing = 4'096;
  // A request body (PROPFIND's XML) is read and dropped before the connection closes, so that the
  // client's unread bytes do not turn the close into a reset that destroys the answer; at most this much
  // and for at most this long.
  static constexpr std::int64_t kMaxDrainedBodyBytes = 65'536;
  static constexpr double kDrainSeconds = 2;
  // A PROPFIND answer is written in pieces of about this many bytes (one entry more at most).
  static constexpr std::size_t kListingPieceBytes = 65'536;

  // Binds the listener; nullptr when that fails. `wallClock` gives seconds since 1970. Nothing is served
  // before `start`.
  [[nodiscard]] static std::shared_ptr<AttachmentWorkspace> create(attachments::AttachmentGrant grant,
                                                                   Request request, session::Clock& timers,
                                                                   std::function<double()> wallClock);
  ~AttachmentWorkspace();
  AttachmentWorkspace(const AttachmentWorkspace&) = delete;
  AttachmentWorkspace& operator=(const AttachmentWorkspace&) = delete;

  // Called once with the workspace URL when the listener is ready (after `start`, from the event loop).
  std::function<void(const std::string& url)> onReady;

  // Starts accepting, reports the URL, and stops the server when the grant expires. Called once.
  void start();
  // Ends the server: no new connection, every open one cut. Idempotent.
  void stop();

  [[nodiscard]] const std::string& secret() const { return secret_; }
  [[nodiscard]] const attachments::AttachmentGrant& grant() const { return grant_; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::size_t openConnections() const { return connections_.size(); }
  // Items of the device's listings that were not served: names that break the name rule, or a later
  // name canonically equal to an earlier one of the same folder.
  [[nodiscard]] std::size_t leftOutItems() const { return leftOutItems_; }
  // The most bytes of a listing handed to the socket at once.
  [[nodiscard]] std::size_t largestListingPiece() const { return largestSend_; }
  [[nodiscard]] std::size_t servingConnections() const { return serving_; }
  [[nodiscard]] std::size_t headConnections() const { return receivingHeads_; }

 private:
  struct Connection;
  using Failure = attachments::AttachmentFailure;
  template <class T>
  using Result = std::expected<T, Failure>;

  AttachmentWorkspace(attachments::AttachmentGrant grant, Request request, session::Clock& timers,
                      std::function<double()> wallClock);
  void accept(QTcpSocket* socket);
  void cancel(Connection& connection);
  static QCoro::Task<> handle(std::shared_ptr<AttachmentWorkspace> self,
                              std::shared_ptr<Connection> connection);
  QCoro::Task<> answer(std::shared_ptr<Connection> connection, WebDavRequest request);
  // Waits for one of the serving slots (first come, first served); false when the connection ended.
  QCoro::Task<bool> takeSlot(std::shared_ptr<Connection> connection);
  void releaseSlot(Connection& connection);
  void endHead(Connection& connection);
  QCoro::Task<> drainAndClose(std::shared_ptr<Connection> connection, std::int64_t bodyBytes);

  // Socket steps. `receive` gives up to 4096 bytes, or empty at the end of the stream.
  QCoro::Task<Result<std::string>> receive(std::shared_ptr<Connection> connection);
  QCoro::Task<bool> send(std::shared_ptr<Connection> connection, std::string bytes);

  // Folder access through the device.
  QCoro::Task<Result<attachments::AttachmentReply>> ask(const Connection& connection, std::string kind,
                                                        std::string itemID,
                                                        std::optional<std::int64_t> page = {},
                                                        std::optional<std::int64_t> offset = {},
                                                        std::optional<std::int64_t> length = {},
                                                        std::optional<std::string> etag = {});
  QCoro::Task<Result<attachments::AttachmentItem>> resolvePath(std::shared_ptr<Connection> connection,
                                                               std::vector<std::string> names);
  QCoro::Task<Result<std::vector<attachments::AttachmentItem>>> listDirectory(
      std::shared_ptr<Connection> connection, attachments::AttachmentItem folder);
  QCoro::Task<Result<std::vector<std::uint8_t>>> readChunk(std::shared_ptr<Connection> connection,
                                                           attachments::AttachmentItem file,
                                                           std::int64_t offset, std::int64_t length);

  const attachments::AttachmentGrant grant_;
  const Request request_;
  session::Clock& timers_;
  const std::function<double()> wallClock_;
  const std::string secret_;
  std::unique_ptr<QTcpServer> listener_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t nextConnection_ = 1;
  std::size_t receivingHeads_ = 0;
  std::size_t serving_ = 0;
  std::size_t leftOutItems_ = 0;
  std::size_t largestSend_ = 0;
  std::deque<std::weak_ptr<Connection>> slotQueue_;
  std::unique_ptr<session::Clock::Timer> expiry_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace varnex::runtime

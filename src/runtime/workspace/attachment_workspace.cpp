#include "runtime/workspace/attachment_workspace.h"

#include "runtime/workspace/webdav_response.h"
#include "session/identifier.h"
#include "session/text.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <coroutine>
#include <set>
#include <utility>
#include <variant>

namespace varnex::runtime {

using attachments::AttachmentFailure;
using attachments::AttachmentItem;
using attachments::AttachmentReply;
using attachments::AttachmentRequest;

// One accepted connection and its handler's view of it. The handler is the only coroutine that waits on
// it, so one waiter slot suffices; socket signals, watchdogs and `stop` wake it.
struct AttachmentWorkspace::Connection {
  QTcpSocket* socket = nullptr;
  std::unique_ptr<session::Clock::Timer> lifetime;
  std::unique_ptr<session::Clock::Timer> headWatchdog;
  std::unique_ptr<session::Clock::Timer> drainDeadline;
  std::vector<QMetaObject::Connection> signalLinks;
  std::coroutine_handle<> waiter;
  bool headReceived = false;
  bool receivingHead = true;  // counted in `receivingHeads_`
  bool hasSlot = false;       // holds one of the serving slots
  bool cancelled = false;
  bool drainOver = false;

  void wake() {
    if (auto handle = std::exchange(waiter, nullptr)) handle.resume();
  }
  void cancel() {
    if (cancelled) return;
    cancelled = true;
    if (socket) socket->abort();
    wake();
  }
  // Drops the socket once the handler is done with it.
  void release() {
    for (auto& link : signalLinks) QObject::disconnect(link);
    signalLinks.clear();
    lifetime.reset();
    headWatchdog.reset();
    drainDeadline.reset();
    if (socket) std::exchange(socket, nullptr)->deleteLater();
  }

  struct Wait {
    Connection& connection;
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { connection.waiter = handle; }
    void await_resume() const noexcept {}
  };
  [[nodiscard]] Wait next() { return Wait{*this}; }
};

namespace {

std::string makeSecret() {
  return session::asciiUppercased(session::makeLowercaseUUID()) +
         session::asciiUppercased(session::makeLowercaseUUID());
}

}  // namespace

std::shared_ptr<AttachmentWorkspace> AttachmentWorkspace::create(attachments::AttachmentGrant grant,
                                                                 Request request, session::Clock& timers,
                                                                 std::function<double()> wallClock) {
  std::shared_ptr<AttachmentWorkspace> workspace(
      new AttachmentWorkspace(std::move(grant), std::move(request), timers, std::move(wallClock)));
  if (!workspace->listener_->listen(QHostAddress(QHostAddress::LocalHost), 0)) return nullptr;
  // Connections wait in the backlog until `start`.
  workspace->listener_->pauseAccepting();
  return workspace;
}

AttachmentWorkspace::AttachmentWorkspace(attachments::AttachmentGrant grant, Request request,
                                         session::Clock& timers, std::function<double()> wallClock)
    : grant_(std::move(grant)),
      request_(std::move(request)),
      timers_(timers),
      wallClock_(std::move(wallClock)),
      secret_(makeSecret()),
      listener_(std::make_unique<QTcpServer>()) {}

AttachmentWorkspace::~AttachmentWorkspace() {
  for (auto& [key, connection] : connections_) connection->release();
}

std::uint16_t AttachmentWorkspace::port() const { return listener_->serverPort(); }

std::string AttachmentWorkspace::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/" + secret_ + "/";
}

void AttachmentWorkspace::start() {
  if (started_ || stopped_) return;
  started_ = true;
  std::weak_ptr<AttachmentWorkspace> weak = weak_from_this();
  QObject::connect(listener_.get(), &QTcpServer::newConnection, listener_.get(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    while (QTcpSocket* socket = self->listener_->nextPendingConnection()) self->accept(socket);
  });
  listener_->resumeAccepting();
  QMetaObject::invokeMethod(
      listener_.get(),
      [weak] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !self->listener_->isListening() || self->port() == 0) return;
        if (self->onReady) self->onReady(self->url());
      },
      Qt::QueuedConnection);
  // The grant's end stops the server. Held weakly: the bridge stops a workspace it drops, and a strong
  // hold would keep a dropped one alive for up to fifteen minutes.
  const double remaining = std::max(0.0, grant_.expiresAt - wallClock_());
  expiry_ = timers_.after(session::ClockKind::wall, remaining, [weak] {
    if (auto self = weak.lock()) self->stop();
  });
}

void AttachmentWorkspace::stop() {
  if (stopped_) return;
  stopped_ = true;
  listener_->close();
  auto open = std::exchange(connections_, {});
  for (auto& [key, connection] : open) connection->cancel();
}

void AttachmentWorkspace::accept(QTcpSocket* socket) {
  if (!stopped_ && receivingHeads_ >= kMaxHeadConnections) {
    // The oldest head still arriving gives way: a client that knows the secret sends its head at once,
    // so only a trickling sender can be old, and a new connection is never starved by held ones.
    const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                     [](const auto& entry) { return entry.second->receivingHead; });
    if (oldest != connections_.end()) {
      const auto evicted = oldest->second;
      endHead(*evicted);
      evicted->cancel();
    }
  }
  if (stopped_ || receivingHeads_ >= kMaxHeadConnections || connections_.size() >= kMaxOpenConnections) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  const std::uint64_t key = nextConnection_++;
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  Connection* raw = connection.get();
  const auto wake = [raw] { raw->wake(); };
  connection->signalLinks.push_back(QObject::connect(socket, &QTcpSocket::readyRead, socket, wake));
  connection->signalLinks.push_back(QObject::connect(socket, &QTcpSocket::bytesWritten, socket, wake));
  connection->signalLinks.push_back(QObject::connect(socket, &QTcpSocket::disconnected, socket, wake));
  connection->signalLinks.push_back(QObject::connect(socket, &QTcpSocket::errorOccurred, socket, wake));
  connections_[key] = connection;
  ++receivingHeads_;
  std::weak_ptr<Connection> weakConnection = connection;
  connection->lifetime = timers_.after(session::ClockKind::uptime, kConnectionSeconds, [weakConnection] {
    if (auto held = weakConnection.lock()) held->cancel();
  });
  [](std::shared_ptr<AttachmentWorkspace> self, std::shared_ptr<Connection> held,
     std::uint64_t id) -> QCoro::Task<> {
    co_await handle(self, held);
    self->endHead(*held);
    self->releaseSlot(*held);
    held->release();
    self->connections_.erase(id);
  }(shared_from_this(), connection, key);
}

void AttachmentWorkspace::endHead(Connection& connection) {
  if (std::exchange(connection.receivingHead, false)) --receivingHeads_;
}

QCoro::Task<bool> AttachmentWorkspace::takeSlot(std::shared_ptr<Connection> connection) {
  std::erase_if(slotQueue_, [](const std::weak_ptr<Connection>& queued) {
    const auto held = queued.lock();
    return !held || held->cancelled;
  });
  if (serving_ < kMaxConnections && slotQueue_.empty()) {
    ++serving_;
    connection->hasSlot = true;
    co_return true;
  }
  slotQueue_.push_back(connection);
  // Socket signals wake the connection too; only a handed-over slot or the connection's end stops the wait.
  while (!connection->hasSlot) {
    if (connection->cancelled || !connection->socket ||
        connection->socket->state() != QAbstractSocket::ConnectedState)
      co_return false;
    co_await connection->next();
  }
  co_return !connection->cancelled;
}

void AttachmentWorkspace::releaseSlot(Connection& connection) {
  if (!std::exchange(connection.hasSlot, false)) return;
  // The slot passes straight to the longest waiting request, so a newcomer cannot overtake it.
  while (!slotQueue_.empty()) {
    const auto next = slotQueue_.front().lock();
    slotQueue_.pop_front();
    if (!next || next->cancelled || next->hasSlot) continue;
    next->hasSlot = true;
    next->wake();
    return;
  }
  --serving_;
}

QCoro::Task<AttachmentWorkspace::Result<std::string>> AttachmentWorkspace::receive(
    std::shared_ptr<Connection> connection) {
  for (;;) {
    if (connection->cancelled || !connection->socket) co_return std::unexpected(Failure::unavailable);
    if (connection->drainOver) co_return std::string();
    if (connection->socket->bytesAvailable() > 0) {
      const QByteArray bytes = connection->socket->read(static_cast<qint64>(kReceiveBytes));
      co_return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    if (connection->socket->state() != QAbstractSocket::ConnectedState) co_return std::string();
    co_await connection->next();
  }
}

QCoro::Task<bool> AttachmentWorkspace::send(std::shared_ptr<Connection> connection, std::string bytes) {
  if (connection->cancelled || !connection->socket ||
      connection->socket->state() != QAbstractSocket::ConnectedState)
    co_return false;
  if (connection->socket->write(bytes.data(), static_cast<qint64>(bytes.size())) !=
      static_cast<qint64>(bytes.size()))
    co_return false;
  // Handed to the system at once where it takes it, instead of on a later turn of the event loop.
  connection->socket->flush();
  // Waits until the socket has handed everything to the system, so a GET holds one piece at a time.
  while (connection->socket && connection->socket->bytesToWrite() > 0) {
    if (connection->cancelled || connection->socket->state() != QAbstractSocket::ConnectedState)
      co_return false;
    co_await connection->next();
  }
  co_return !connection->cancelled && connection->socket != nullptr;
}

QCoro::Task<> AttachmentWorkspace::handle(std::shared_ptr<AttachmentWorkspace> self,
                                          std::shared_ptr<Connection> connection) {
  std::weak_ptr<Connection> weak = connection;
  connection->headWatchdog = self->timers_.after(session::ClockKind::uptime, kHeadSeconds, [weak] {
    if (auto held = weak.lock(); held && !held->headReceived) held->cancel();
  });

  const auto refuse = [self, connection]() -> QCoro::Task<> {
    const auto answer = serviceUnavailable();
    if (co_await self->send(connection, responseHead(answer.status, 0, answer.extraHeaders)))
      connection->socket->disconnectFromHost();
  };

  std::string buffer;
  std::size_t headEnd = 0;
  for (;;) {
    if (const auto end = findHeadEnd(buffer)) {
      headEnd = *end;
      break;
    }
    if (buffer.size() >= kMaxHeadBytes) {
      co_await refuse();
      co_return;
    }
    auto received = co_await self->receive(connection);
    if (!received) {
      co_await refuse();
      co_return;
    }
    if (received->empty()) co_return;
    buffer += *received;
  }
  connection->headReceived = true;
  connection->headWatchdog.reset();
  self->endHead(*connection);
  const std::string_view head(buffer.data(), headEnd);
  const std::int64_t bodyBuffered = static_cast<std::int64_t>(buffer.size() - headEnd - 4);

  auto parsed = parseRequestHead(head, self->secret_);
  std::int64_t declaredBody = 0;
  if (auto* request = std::get_if<WebDavRequest>(&parsed)) {
    if (const auto length = request->headers.find("content-length"); length != request->headers.end())
      declaredBody = parseDecimal(length->second).value_or(0);
    // Only a complete request under the secret's path takes a serving slot.
    if (!co_await self->takeSlot(connection)) co_return;
    co_await self->answer(connection, std::move(*request));
    self->releaseSlot(*connection);
  } else {
    const auto& answer = std::get<WebDavAnswer>(parsed);
    if (!co_await self->send(connection, responseHead(answer.status, 0, answer.extraHeaders))) co_return;
  }
  if (connection->cancelled || !connection->socket) co_return;
  co_await self->drainAndClose(connection, std::min(declaredBody, kMaxDrainedBodyBytes) - bodyBuffered);
}

QCoro::Task<> AttachmentWorkspace::drainAndClose(std::shared_ptr<Connection> connection,
                                                 std::int64_t bodyBytes) {
  if (bodyBytes > 0) {
    std::weak_ptr<Connection> weak = connection;
    connection->drainDeadline = timers_.after(session::ClockKind::uptime, kDrainSeconds, [weak] {
      if (auto held = weak.lock()) {
        held->drainOver = true;
        held->wake();
      }
    });
    while (bodyBytes > 0) {
      auto received = co_await receive(connection);
      if (!received || received->empty()) break;
      bodyBytes -= static_cast<std::int64_t>(received->size());
    }
  }
  if (connection->socket && !connection->cancelled) connection->socket->disconnectFromHost();
}

QCoro::Task<> AttachmentWorkspace::answer(std::shared_ptr<Connection> connection, WebDavRequest request) {
  auto self = shared_from_this();
  const auto refuse = [self, connection]() -> QCoro::Task<> {
    const auto answer = serviceUnavailable();
    // When even the refusal cannot be written, the connection just ends.
    if (!co_await self->send(connection, responseHead(answer.status, 0, answer.extraHeaders)))
      connection->cancel();
  };
  const auto sendHead = [&](std::string_view status, std::uint64_t length, std::string_view extra) {
    return send(connection, responseHead(status, length, extra));
  };

  auto item = co_await resolvePath(connection, request.names);
  if (!item) {
    co_await refuse();
    co_return;
  }
  const auto decision = decideAnswer(request.method, *item, request.headers);
  if (const auto* plain = std::get_if<WebDavPlainAnswer>(&decision)) {
    if (!co_await sendHead(plain->status, 0, plain->extraHeaders)) co_await refuse();
    co_return;
  }
  if (const auto* propfind = std::get_if<WebDavPropfind>(&decision)) {
    std::vector<AttachmentItem> children;
    if (propfind->depthOne && item->directory) {
      auto listed = co_await listDirectory(connection, *item);
      if (!listed) {
        co_await refuse();
        co_return;
      }
      children = std::move(*listed);
    }
    // The answer is written in pieces of about `kListingPieceBytes`, never held whole: a listing of
    // long names deep in the folder can take tens of megabytes. The entries are made twice, once to
    // measure the length the head announces.
    auto childNames = request.names;
    childNames.emplace_back();
    const auto childEntry = [&](const AttachmentItem& child) {
      childNames.back() = child.name;
      return propfindEntry(child, childNames, secret_);
    };
    std::uint64_t length = kMultistatusOpening.size() + kMultistatusClosing.size() +
                           propfindEntry(*item, request.names, secret_).size();
    for (const auto& child : children) length += childEntry(child).size();
    if (!co_await sendHead("207 Multi-Status", length, kMultistatusHeaders)) {
      co_await refuse();
      co_return;
    }
    std::string piece(kMultistatusOpening);
    piece += propfindEntry(*item, request.names, secret_);
    for (std::size_t next = 0;; ++next) {
      if (next == children.size()) piece += kMultistatusClosing;
      if (piece.size() >= kListingPieceBytes || next == children.size()) {
        largestSend_ = std::max(largestSend_, piece.size());
        if (!co_await send(connection, std::exchange(piece, {}))) {
          connection->cancel();
          co_return;
        }
      }
      if (next == children.size()) co_return;
      piece += childEntry(children[next]);
    }
  }
  const auto& file = std::get<WebDavFileAnswer>(decision);
  if (!co_await sendHead(file.status, static_cast<std::uint64_t>(file.end - file.start), file.extraHeaders)) {
    co_await refuse();
    co_return;
  }
  if (request.method != "GET" || file.start >= file.end) co_return;
  const auto pieceAt = [&](std::int64_t at) {
    return readChunk(connection, *item, at,
                     std::min<std::int64_t>(file.end - at, attachments::kMaxReadBytes));
  };
  // One piece is asked for ahead: while the socket takes a piece, the device's answer for the next is
  // already on its way, so the channel's round trip and the client's read overlap instead of adding up.
  // At most two pieces are held.
  std::optional<QCoro::Task<Result<std::vector<std::uint8_t>>>> next;
  next.emplace(pieceAt(file.start));
  for (std::int64_t offset = file.start; offset < file.end;) {
    auto piece = co_await std::move(*next);
    next.reset();
    if (piece) {
      offset += static_cast<std::int64_t>(piece->size());
      if (offset < file.end) next.emplace(pieceAt(offset));
    }
    // After the head, a failure can only end the connection: the client sees a short body.
    if (!piece || !co_await send(connection,
                                 std::string(reinterpret_cast<const char*>(piece->data()), piece->size()))) {
      connection->cancel();
      co_return;
    }
  }
}

QCoro::Task<AttachmentWorkspace::Result<AttachmentReply>> AttachmentWorkspace::ask(
    const Connection& connection, std::string kind, std::string itemID, std::optional<std::int64_t> page,
    std::optional<std::int64_t> offset, std::optional<std::int64_t> length, std::optional<std::string> etag) {
  if (stopped_ || connection.cancelled || !(wallClock_() < grant_.expiresAt))
    co_return std::unexpected(Failure::revoked);
  auto self = shared_from_this();
  auto reply = co_await request_(AttachmentRequest::make(grant_, std::move(kind), std::move(itemID), page,
                                                         offset, length, std::move(etag)));
  if (!reply) co_return std::unexpected(reply.error());
  if (stopped_ || reply->error) co_return std::unexpected(Failure::unavailable);
  co_return std::move(*reply);
}

QCoro::Task<AttachmentWorkspace::Result<AttachmentItem>> AttachmentWorkspace::resolvePath(
    std::shared_ptr<Connection> connection, std::vector<std::string> names) {
  auto root = co_await ask(*connection, "stat", std::string(attachments::kRootID));
  if (!root) co_return std::unexpected(root.error());
  if (!root->item) co_return std::unexpected(Failure::unavailable);
  // The root's name goes into every listing of the folder as its children's names do, and follows their
  // rule (the bridge also ends a workspace whose device names its root so).
  if (!session::isPlainItemName(root->item->name)) co_return std::unexpected(Failure::invalid);
  AttachmentItem current = std::move(*root->item);
  for (const auto& name : names) {
    if (!current.directory) co_return std::unexpected(Failure::unavailable);
    auto children = co_await listDirectory(connection, current);
    if (!children) co_return std::unexpected(children.error());
    // The exact name first; a client that composes names differently still finds its item, and the
    // listing holds no two canonically equal names, so the fallback can never pick another item.
    auto found = std::find_if(children->begin(), children->end(),
                              [&](const AttachmentItem& child) { return child.name == name; });
    if (found == children->end())
      found = std::find_if(children->begin(), children->end(), [&](const AttachmentItem& child) {
        return session::canonicallyEqual(child.name, name);
      });
    if (found == children->end()) co_return std::unexpected(Failure::unavailable);
    current = *found;
  }
  co_return current;
}

QCoro::Task<AttachmentWorkspace::Result<std::vector<AttachmentItem>>> AttachmentWorkspace::listDirectory(
    std::shared_ptr<Connection> connection, AttachmentItem folder) {
  std::vector<AttachmentItem> result;
  for (std::int64_t page = 0;;) {
    auto reply = co_await ask(*connection, "list", folder.id, page, {}, {}, folder.etag);
    if (!reply) co_return std::unexpected(reply.error());
    if (!reply->items || reply->items->size() > attachments::kItemsPerPage ||
        static_cast<std::int64_t>(result.size() + reply->items->size()) > kMaxListing)
      co_return std::unexpected(Failure::capacity);
    result.insert(result.end(), reply->items->begin(), reply->items->end());
    if (!reply->nextPage) break;
    if (*reply->nextPage > attachments::kMaxPage || *reply->nextPage != page + 1)
      co_return std::unexpected(Failure::invalid);
    page = *reply->nextPage;
  }
  // Items the file manager must not see: a name that breaks the name rule (it could disguise itself or
  // make the XML listing invalid), and a later name canonically equal to an earlier one, which a
  // client composing names differently could not tell apart.
  std::set<std::string> seen;
  std::vector<AttachmentItem> kept;
  kept.reserve(result.size());
  for (auto& item : result) {
    if (!session::isPlainItemName(item.name) || !seen.insert(attachments::composed(item.name)).second) {
      ++leftOutItems_;
      continue;
    }
    kept.push_back(std::move(item));
  }
  co_return kept;
}

QCoro::Task<AttachmentWorkspace::Result<std::vector<std::uint8_t>>> AttachmentWorkspace::readChunk(
    std::shared_ptr<Connection> connection, AttachmentItem file, std::int64_t offset, std::int64_t length) {
  auto reply = co_await ask(*connection, "read", file.id, {}, offset, length, file.etag);
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->data || static_cast<std::int64_t>(reply->data->size()) != length || !reply->sha256 ||
      *reply->sha256 != AttachmentReply::sha256Hex(*reply->data))
    co_return std::unexpected(Failure::invalid);
  co_return std::move(*reply->data);
}

}  // namespace varnex::runtime

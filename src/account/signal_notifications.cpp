#include "account/signal_notifications.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QWebSocket>

#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcNotifications, "app.orvanta.Notifications")

namespace varnex::account {

// Suspends the one caller of `wait` until `wake` resumes it.
class SignalNotifications::WaitAwaiter {
 public:
  WaitAwaiter(SignalNotifications& owner, double seconds) : owner_(owner), seconds_(seconds) {}
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    owner_.waiter_ = handle;
    QPointer<SignalNotifications> weak(&owner_);
    owner_.timeout_ = owner_.clock_.after(session::ClockKind::uptime, seconds_, [weak] {
      if (weak) weak->wake();
    });
  }
  void await_resume() const noexcept {}

 private:
  SignalNotifications& owner_;
  double seconds_;
};

SignalNotifications::SignalNotifications(session::Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock) {}

SignalNotifications::~SignalNotifications() {
  stopped_ = true;
  closeSocket();
}

QUrl SignalNotifications::socketURL(const QUrl& baseURL, std::string_view publishableKey) {
  QUrl url;
  url.setScheme(baseURL.scheme() == QStringLiteral("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setHost(baseURL.host());
  url.setPort(baseURL.port());
  url.setPath(QString::fromUtf8(kEndpointPath.data(), static_cast<qsizetype>(kEndpointPath.size())));
  // Every reserved character of the key is escaped: a "+" left as it is would reach the service as a space.
  const QByteArray key = QUrl::toPercentEncoding(
      QString::fromUtf8(publishableKey.data(), static_cast<qsizetype>(publishableKey.size())));
  url.setQuery(
      "apikey=" + QString::fromLatin1(key) + "&vsn=" +
          QString::fromLatin1(kProtocolVersion.data(), static_cast<qsizetype>(kProtocolVersion.size())),
      QUrl::StrictMode);
  return url;
}

void SignalNotifications::connectTo(const QUrl& baseURL, std::string publishableKey, std::string userID,
                                    TokenSource tokens) {
  if (connecting_ || stopped_) return;
  connecting_ = true;
  baseURL_ = baseURL;
  publishableKey_ = std::move(publishableKey);
  topic_ = realtimeTopic(userID);
  tokens_ = std::move(tokens);
  delay_ = kFirstReconnectDelay;
  attempt();
}

QCoro::Task<> SignalNotifications::wait(double seconds) {
  if (stopped_) co_return;
  if (pending_) {
    pending_ = false;
    co_return;
  }
  co_await WaitAwaiter(*this, seconds);
}

void SignalNotifications::wake() {
  if (waiter_) {
    // The waiter resumes on a later turn of the event loop, never inside this call: wake-ups come from
    // the socket's own signals and from timers, and the resumed request loop may stop and release this
    // component (and with it the socket) in the pass it runs next.
    resuming_ = std::exchange(waiter_, nullptr);
    timeout_.reset();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = QPointer<SignalNotifications>(this)] {
          if (!self) return;
          if (auto handle = std::exchange(self->resuming_, nullptr)) handle.resume();
        },
        Qt::QueuedConnection);
    return;
  }
  // A waiter about to resume runs its pass after this wake-up anyway.
  if (resuming_) return;
  pending_ = true;
}

void SignalNotifications::stop() {
  stopped_ = true;
  subscribed_ = false;
  connecting_ = false;
  ++attemptGeneration_;
  reconnectTimer_.reset();
  closeSocket();
  wake();
}

void SignalNotifications::attempt() {
  if (stopped_ || !connecting_) return;
  auto fetch = fetchTokenAndOpen(++attemptGeneration_);
}

QCoro::Task<> SignalNotifications::fetchTokenAndOpen(std::uint64_t attemptGeneration) {
  QPointer<SignalNotifications> self(this);
  auto token = co_await tokens_();
  if (!self || self->stopped_ || self->attemptGeneration_ != attemptGeneration) co_return;
  if (!token) {
    qCDebug(lcNotifications) << "no token for the realtime channel";
    reconnectWait();
    co_return;
  }
  openSocket(*token);
}

void SignalNotifications::openSocket(const std::string& token) {
  closeSocket();
  const std::uint64_t generation = ++socketGeneration_;
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  socket_ = socket;
  socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
  socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
  QPointer<SignalNotifications> guard(this);
  const auto failAfter = [this, guard, generation](double seconds) {
    attemptDeadline_ = clock_.after(session::ClockKind::uptime, seconds, [guard, generation] {
      if (guard) guard->closeAndReconnect(generation);
    });
  };
  connect(socket, &QWebSocket::connected, this, [this, guard, generation, token, failAfter] {
    if (generation != socketGeneration_) return;
    socketConnected_ = true;
    controlBytes_ = 0;
    controlWindowStart_ = clock_.uptime();
    dataFrames_ = 0;
    dataWindowStart_ = controlWindowStart_;
    fragments_ = 0;
    if (!send(realtimeJoin(topic_, token))) {
      closeAndReconnect(generation);
      return;
    }
    failAfter(kJoinTimeoutSeconds);
    heartbeat_ = clock_.after(session::ClockKind::uptime, kHeartbeatSeconds, [guard, generation] {
      if (guard) guard->beat(generation, 0);
    });
  });
  connect(socket, &QWebSocket::bytesWritten, this,
          [this, generation](qint64 bytes) { countWritten(generation, static_cast<std::uint64_t>(bytes)); });
  connect(socket, &QWebSocket::pong, this, [this, generation](quint64, const QByteArray& payload) {
    countControl(generation, static_cast<std::uint64_t>(payload.size()) + 2);
  });
  connect(socket, &QWebSocket::textFrameReceived, this,
          [this, generation](const QString&, bool last) { countDataFrame(generation, last); });
  connect(socket, &QWebSocket::binaryFrameReceived, this,
          [this, generation](const QByteArray&, bool last) { countDataFrame(generation, last); });
  connect(socket, &QWebSocket::textMessageReceived, this, [this, generation](const QString& text) {
    const std::string frame = text.toStdString();
    onFrame(generation, frame);
  });
  connect(socket, &QWebSocket::binaryMessageReceived, this, [this, generation](const QByteArray& data) {
    onFrame(generation, std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
  });
  connect(socket, &QWebSocket::disconnected, this, [this, generation] { closeAndReconnect(generation); });
  connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
          [this, generation](QAbstractSocket::SocketError) { closeAndReconnect(generation); });
  failAfter(kUpgradeTimeoutSeconds);
  socket->open(socketURL(baseURL_, publishableKey_));
}

void SignalNotifications::onFrame(std::uint64_t socketGeneration, std::string_view frame) {
  if (socketGeneration != socketGeneration_ || stopped_ || flooded_) return;
  switch (realtimeFrameEffect(frame, topic_)) {
    case FrameEffect::ignore:
      return;
    case FrameEffect::subscribed:
      subscribed_ = true;
      subscribedAt_ = clock_.uptime();
      attemptDeadline_.reset();
      wake();
      return;
    case FrameEffect::wake:
      wake();
      return;
    case FrameEffect::reconnect:
      closeAndReconnect(socketGeneration);
      return;
  }
}

void SignalNotifications::beat(std::uint64_t socketGeneration, int number) {
  if (socketGeneration != socketGeneration_ || stopped_) return;
  if (!send(realtimeHeartbeat(number)) || number + 1 >= kBeatsPerSocket) {
    // The 120th beat renews the socket: closing it makes the loop reconnect with a fresh token.
    closeAndReconnect(socketGeneration);
    return;
  }
  QPointer<SignalNotifications> guard(this);
  heartbeat_ = clock_.after(session::ClockKind::uptime, kHeartbeatSeconds, [guard, socketGeneration, number] {
    if (guard) guard->beat(socketGeneration, number + 1);
  });
}

bool SignalNotifications::send(const session::Json& message) {
  if (!socket_) return false;
  const QString text =
      QString::fromUtf8(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const qint64 sent = socket_->sendTextMessage(text);
  if (sent <= 0) return false;
  // One masked frame: two header bytes, the extended length for payloads past 125 bytes, the mask.
  const auto payload = static_cast<std::uint64_t>(sent);
  ownBytesUnwritten_ += payload + 2 + (payload <= 125 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4;
  return true;
}

// What the socket wrote beyond our own frames is the network library's answers to the service's control
// frames. Over TLS the socket reports encrypted bytes: the few dozen bytes of record overhead on each
// frame of ours count as control too, far within the bound.
void SignalNotifications::countWritten(std::uint64_t socketGeneration, std::uint64_t bytes) {
  if (socketGeneration != socketGeneration_ || !socketConnected_)
    return;  // the upgrade request is not counted
  const std::uint64_t own = std::min(bytes, ownBytesUnwritten_);
  ownBytesUnwritten_ -= own;
  if (bytes > own) countControl(socketGeneration, bytes - own);
}

void SignalNotifications::countControl(std::uint64_t socketGeneration, std::uint64_t bytes) {
  if (socketGeneration != socketGeneration_) return;
  const double now = clock_.uptime();
  if (now - controlWindowStart_ >= kControlWindowSeconds) {
    controlWindowStart_ = now;
    controlBytes_ = 0;
  }
  const bool within = controlBytes_ <= kMaxControlBytes;
  controlBytes_ += bytes;
  if (!within || controlBytes_ <= kMaxControlBytes) return;  // closes once, when it passes the bound
  qCInfo(lcNotifications) << "the realtime service sends more control frames than it may; reconnecting";
  // Closed on a later turn: this runs inside the socket's own signals.
  QMetaObject::invokeMethod(
      this, [this, socketGeneration] { closeAndReconnect(socketGeneration); }, Qt::QueuedConnection);
}

// Every data frame, continuation frames included, before the message it ends is handed over.
void SignalNotifications::countDataFrame(std::uint64_t socketGeneration, bool lastOfMessage) {
  if (socketGeneration != socketGeneration_ || flooded_) return;
  const double now = clock_.uptime();
  if (now - dataWindowStart_ >= 1) {
    dataWindowStart_ = now;
    dataFrames_ = 0;
  }
  ++dataFrames_;
  fragments_ = lastOfMessage ? 0 : fragments_ + 1;
  if (dataFrames_ > kMaxDataFramesPerSecond) {
    failFlooded(socketGeneration, "data frames");
  } else if (fragments_ >= kMaxFragmentsPerMessage) {
    // This many frames have not ended the message: even its next would make one frame too many.
    failFlooded(socketGeneration, "fragments of one message");
  }
}

void SignalNotifications::failFlooded(std::uint64_t socketGeneration, const char* what) {
  flooded_ = true;
  qCInfo(lcNotifications) << "the realtime service sends more" << what << "than it may; reconnecting";
  // The connection is cut at once, so that nothing more of the flood already received is read; the
  // socket is closed and the back-off begins on a later turn, as this runs inside the socket's signals.
  if (QWebSocket* socket = socket_.data()) socket->abort();
  QMetaObject::invokeMethod(
      this, [this, socketGeneration] { closeAndReconnect(socketGeneration); }, Qt::QueuedConnection);
}

void SignalNotifications::closeAndReconnect(std::uint64_t socketGeneration) {
  if (socketGeneration != socketGeneration_) return;
  ++socketGeneration_;  // the closing socket's own signals no longer count
  const bool lived = subscribedAt_ && clock_.uptime() - *subscribedAt_ >= kLivedJoinSeconds;
  closeSocket();
  if (lived) delay_ = kFirstReconnectDelay;
  reconnectWait();
}

void SignalNotifications::closeSocket() {
  heartbeat_.reset();
  attemptDeadline_.reset();
  subscribed_ = false;
  subscribedAt_.reset();
  socketConnected_ = false;
  ownBytesUnwritten_ = 0;
  controlBytes_ = 0;
  dataFrames_ = 0;
  fragments_ = 0;
  flooded_ = false;
  if (QWebSocket* socket = socket_.data()) {
    socket_ = nullptr;
    socket->disconnect(this);
    // One cut for a flood has no connection left to say goodbye on.
    if (socket->state() != QAbstractSocket::UnconnectedState)
      socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    socket->deleteLater();
  }
}

void SignalNotifications::reconnectWait() {
  subscribed_ = false;
  if (stopped_ || !connecting_) return;
  const double slept = delay_;
  QPointer<SignalNotifications> guard(this);
  reconnectTimer_ = clock_.after(session::ClockKind::uptime, slept, [guard, slept] {
    if (!guard) return;
    guard->delay_ = std::min(slept * 2, kMaxReconnectDelay);
    guard->attempt();
  });
}

}  // namespace varnex::account

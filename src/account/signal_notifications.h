#pragma once

#include "account/account_error.h"
#include "account/realtime_frames.h"
#include "session/clock.h"
#include "session/json.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <coroutine>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QWebSocket;

// The request loop's wake-up channel. While connection requests are on, one WebSocket to the account
// service's realtime endpoint joins the signed-in user's private channel (Phoenix channel protocol,
// version "1.0.0", JSON text frames); a broadcast there, or a local `wake`, ends the loop's current
// `wait` at once. Failures are never reported: the socket reconnects after 1, 2, 4 ... at most 30 s until
// `stop`, and only a join that lived 30 s starts that sequence again. An upgrade or a join left unanswered,
// and a service that floods control or data frames, fail the attempt the same way. A working socket sends a
// heartbeat every 20 s and is renewed (with a fresh token) after 120.
//
// Main thread only. The owner calls `stop` before it lets the object go; at most one caller waits at a time.
namespace varnex::account {

class SignalNotifications final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::string_view kEndpointPath = "/realtime/v1/websocket";
  static constexpr std::string_view kProtocolVersion = "1.0.0";
  static constexpr std::uint64_t kMaxIncomingBytes = 8'192;
  static constexpr double kHeartbeatSeconds = 20;
  static constexpr int kBeatsPerSocket = 120;
  static constexpr double kFirstReconnectDelay = 1;
  static constexpr double kMaxReconnectDelay = 30;
  // The network library puts no time limit on the WebSocket upgrade, and the service may never answer
  // the join: each gets this long, then the attempt has failed and waits its turn of the back-off.
  static constexpr double kUpgradeTimeoutSeconds = 10;
  static constexpr double kJoinTimeoutSeconds = 10;
  // A join resets the back-off only once it has lived as long as the longest pause: a service that
  // accepts joins and drops them at once is then retried no faster than one that refuses them, while a
  // socket that worked for a while (the renewal after 120 heartbeats above all) comes back after 1 s.
  static constexpr double kLivedJoinSeconds = kMaxReconnectDelay;
  // Control frames are the network library's to answer: each ping gets a pong as large, queued for the
  // service whether it reads them or not. What the service makes us write beyond our own frames (and the
  // unasked pongs it sends) may reach this many bytes in a window; past it the socket has failed.
  static constexpr std::uint64_t kMaxControlBytes = 4'096;
  static constexpr double kControlWindowSeconds = 10;
  // Data frames are bounded by count as well as size: tiny frames, or a message continued with empty
  // frames forever, pass every size limit while keeping the main thread busy. The service's own traffic
  // is a join reply, a heartbeat reply every 20 s and one broadcast per change of the user's
  // connections, each one unfragmented frame; a few changes at once make a handful of frames in a
  // second. This many frames in a one-second window (of uptime), and a message in more frames than this
  // (an 8 KiB message cut into pieces of 512 bytes would just fit), are far beyond that: past either
  // bound the socket has failed.
  static constexpr std::uint64_t kMaxDataFramesPerSecond = 50;
  static constexpr std::uint64_t kMaxFragmentsPerMessage = 16;

  // A current access token of the user the component was made for; fails once that user is gone.
  using TokenSource = std::function<QCoro::Task<std::expected<std::string, AccountError>>()>;

  // An idle component: it never connects, and `wait` is a plain timer that `wake` ends early.
  explicit SignalNotifications(session::Clock& clock, QObject* parent = nullptr);
  ~SignalNotifications() override;

  // Starts the connection loop for `userID`'s channel on the service at `baseURL`.
  void connectTo(const QUrl& baseURL, std::string publishableKey, std::string userID, TokenSource tokens);

  // Returns after a wake-up, `seconds` of uptime, or `stop`; at once when a wake-up is pending (which it
  // consumes) or after `stop`. A waiter woken up resumes on a later turn of the event loop.
  [[nodiscard]] QCoro::Task<> wait(double seconds);
  void wake();
  void stop();

  [[nodiscard]] bool subscribed() const { return subscribed_; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] bool waiting() const { return static_cast<bool>(waiter_); }

  // The socket URL for a service base: "wss" for "https" (else "ws"), the same host and port, the
  // endpoint path and exactly the two query items.
  [[nodiscard]] static QUrl socketURL(const QUrl& baseURL, std::string_view publishableKey);

 private:
  class WaitAwaiter;

  void attempt();
  void openSocket(const std::string& token);
  void onFrame(std::uint64_t socketGeneration, std::string_view frame);
  void beat(std::uint64_t socketGeneration, int number);
  void closeAndReconnect(std::uint64_t socketGeneration);
  void countWritten(std::uint64_t socketGeneration, std::uint64_t bytes);
  void countControl(std::uint64_t socketGeneration, std::uint64_t bytes);
  void countDataFrame(std::uint64_t socketGeneration, bool lastOfMessage);
  void failFlooded(std::uint64_t socketGeneration, const char* what);
  void closeSocket();
  void reconnectWait();
  [[nodiscard]] bool send(const session::Json& message);
  QCoro::Task<> fetchTokenAndOpen(std::uint64_t attemptGeneration);

  session::Clock& clock_;
  QUrl baseURL_;
  std::string publishableKey_;
  std::string topic_;
  TokenSource tokens_;
  bool connecting_ = false;  // the connection loop runs

  bool pending_ = false;
  std::coroutine_handle<> waiter_;
  std::coroutine_handle<> resuming_;  // a woken waiter, until the event loop resumes it
  std::unique_ptr<session::Clock::Timer> timeout_;
  std::unique_ptr<session::Clock::Timer> reconnectTimer_;
  std::unique_ptr<session::Clock::Timer> heartbeat_;
  QPointer<QWebSocket> socket_;
  bool socketConnected_ = false;                            // the current socket's upgrade succeeded
  std::unique_ptr<session::Clock::Timer> attemptDeadline_;  // the upgrade's, then the join's time-out
  std::optional<double> subscribedAt_;                      // uptime of the current socket's join
  std::uint64_t ownBytesUnwritten_ = 0;  // bytes of our own frames the socket has not reported written
  std::uint64_t controlBytes_ = 0;       // control traffic of the current window
  double controlWindowStart_ = 0;        // uptime
  std::uint64_t dataFrames_ = 0;         // data frames of the current one-second window
  double dataWindowStart_ = 0;           // uptime
  std::uint64_t fragments_ = 0;          // frames so far of the message being received
  bool flooded_ = false;                 // the current socket passed a bound and is being closed
  std::uint64_t socketGeneration_ = 0;   // which socket's signals still count
  std::uint64_t attemptGeneration_ = 0;  // which token fetch still counts
  double delay_ = kFirstReconnectDelay;
  bool stopped_ = false;
  bool subscribed_ = false;
};

}  // namespace varnex::account

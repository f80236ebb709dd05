#pragma once

#include "account/host_account_link.h"
#include "account/service_account_store.h"
#include "account/signal_candidate_exchange.h"
#include "account/signal_notifications.h"
#include "session/clock.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The account link over the account store and the control plane. While requests are on, one loop keeps
// this computer registered, reads its inbox, takes one request at a time through review, the signed
// offer, answer verification and approval (or the trusted fast path), relays candidates both ways and
// ends the connection when either side goes away. Every asynchronous step remembers the connection's
// `generation` and does nothing more once it has changed.
//
// Main thread only. The link must outlive nothing: its coroutines check that it still exists after
// every suspension. The store must outlive the link.
namespace varnex::account {

// Every text the link reports.
namespace link_text {
inline constexpr std::string_view kReady =
    "Ready for connection requests. Select this computer on your other device.";
inline constexpr std::string_view kPreviousEnded = "Previous connection ended. Ready for a new request.";
inline constexpr std::string_view kEndedOrUnverified =
    "Previous connection ended or could not be verified. Checking for a new request\u2026";
inline constexpr std::string_view kServiceUnavailable =
    "Connection service unavailable. Requests will resume when it returns; reconnect from your device "
    "afterward.";
inline constexpr std::string_view kCouldNotVerify =
    "Account connection could not be verified. Sign in again, then allow connection requests.";
inline constexpr std::string_view kStopCurrent =
    "Stop the current connection before reviewing another request.";
inline constexpr std::string_view kPreparing = "Preparing internet access\u2026";
inline constexpr std::string_view kWaitingForCode = "Waiting for the viewer\u2019s verification code\u2026";
inline constexpr std::string_view kRequestUnverified =
    "The viewer\u2019s request could not be verified. Ask them to reconnect.";
inline constexpr std::string_view kExtendedUnavailable =
    "Extended Display is unavailable. Enable the preview in Varnex Host and try again.";
inline constexpr std::string_view kIceFailed =
    "The connection service could not prepare internet access. Check your connection and ask the viewer "
    "to reconnect.";
inline constexpr std::string_view kPrepareFailed =
    "This computer could not prepare the connection. Check the displayed permissions, then ask the viewer to "
    "reconnect.";
inline constexpr std::string_view kOfferFailed =
    "The connection offer could not reach the viewer. Ask them to reconnect.";
inline constexpr std::string_view kNoRoute =
    "No network route was found. Check this computer\u2019s internet access, then ask the viewer to "
    "reconnect.";
inline constexpr std::string_view kApproved = "Approved account connection";
inline constexpr std::string_view kTrustedPrefix = "Connected to trusted device \u00b7 ";
inline constexpr std::string_view kTrustNotSaved =
    "Connected for this session. This device could not be saved as trusted; it will need approval next "
    "time.";
inline constexpr std::string_view kEnded = "Account connection ended.";
}  // namespace link_text

class ServiceAccountLink final : public HostAccountLink {
 public:
  static constexpr double kFirstRetryDelay = 2;
  static constexpr double kMaxRetryDelay = 30;
  static constexpr double kConnectionWait = 1;
  static constexpr double kSubscribedWait = 10;
  static constexpr double kUnsubscribedWait = 3;

  using NotificationsFactory = std::function<std::shared_ptr<SignalNotifications>()>;

  // `makeNotifications` defaults to the store's realtime channel for the signed-in user.
  ServiceAccountLink(ServiceAccountStore& account, std::string hostID, std::string name,
                     session::Clock& clock, NotificationsFactory makeNotifications = {});
  ~ServiceAccountLink() override;

  ServiceAccountLink(const ServiceAccountLink&) = delete;
  ServiceAccountLink& operator=(const ServiceAccountLink&) = delete;

  // --- HostAccountLink
  [[nodiscard]] bool enabled() const override { return enabled_; }
  void setEnabled(bool on) override;
  void review(session::SignalConnection connection) override;
  void approve(std::string requestID, bool trust) override;
  void finish(std::optional<std::string> requestID = std::nullopt) override;
  void decline(const session::SignalConnection& connection) override;
  [[nodiscard]] std::expected<void, AccountError> revokeTrust(
      const session::TrustedDeviceGrant& grant) override;

  // The same operations as awaitable jobs.
  QCoro::Task<> reviewRequest(session::SignalConnection connection,
                              std::optional<session::TrustedDeviceGrant> trustedGrant);
  QCoro::Task<> approveRequest(std::string requestID, bool trust);
  // Throws (fails) unless the trusted match of the current review still holds.
  [[nodiscard]] std::expected<void, AccountError> confirmTrustedGrant(
      const session::SignalConnection& connection);

  // --- state, for the controller's tests and the link's own
  [[nodiscard]] const std::optional<session::SignalConnection>& current() const { return current_; }
  [[nodiscard]] bool verifying() const { return verifying_; }
  [[nodiscard]] bool offerSent() const { return offerSent_; }
  [[nodiscard]] const std::string& generation() const { return generation_; }
  [[nodiscard]] const std::shared_ptr<SignalNotifications>& notifications() const { return notifications_; }
  [[nodiscard]] const std::optional<session::AdaptiveDesktopSize>& extendedDisplaySize() const {
    return extendedDisplaySize_;
  }

  // Jobs still running: the loop (also a cancelled one until its network call returns), reviews,
  // approvals and signed "end" messages on their way, which outlive the operation that sent them.
  [[nodiscard]] int runningJobs() const { return *jobs_; }
  // The same count, readable after the link is gone: its jobs end on their own once they resume.
  [[nodiscard]] std::shared_ptr<const int> jobCount() const { return jobs_; }

 private:
  struct LoopRun;
  struct PassOutcome;
  class RetrySleep;

  QCoro::Task<> runLoop(std::shared_ptr<LoopRun> run);
  QCoro::Task<PassOutcome> runPass(std::shared_ptr<LoopRun> run);
  QCoro::Task<PassOutcome> pollReply(std::shared_ptr<LoopRun> run, session::SignalConnection polled);
  QCoro::Task<LinkResult<void>> verifyAnswer();
  QCoro::Task<LinkResult<void>> sendCandidates(session::SignalBody body, std::string polledRequestID);
  QCoro::Task<> waitBetweenPasses();

  // A host message for this account (rejected when nobody is signed in).
  [[nodiscard]] std::expected<session::SignalMessage, AccountError> hostSignal(
      std::string action, std::optional<std::string> clientID, std::optional<std::string> requestID,
      session::SignalBody body) const;
  QCoro::Task<std::expected<session::SignalResponse, AccountError>> post(
      std::expected<session::SignalMessage, AccountError> message);
  void postEnd(const session::SignalConnection& connection);
  void localCandidate(const std::string& generation, bool trickle, const session::SignalCandidate& candidate);
  void status(std::string_view text);
  [[nodiscard]] double now() const { return clock_.wallTime(); }
  [[nodiscard]] std::string accountID() const;
  // What a message of the viewer about `connection` must carry: `account` and this computer, the viewer as
  // actor, `action` and the connection's identifiers. It views `account` and `connection`.
  [[nodiscard]] session::SignalExpectation clientExpectation(
      std::string_view action, std::string_view account, const session::SignalConnection& connection) const;
  [[nodiscard]] std::optional<session::SignalMessage> openRequest(
      const session::SignalConnection& connection) const;

  ServiceAccountStore& account_;
  std::string hostID_;
  std::string name_;
  session::Clock& clock_;
  NotificationsFactory makeNotifications_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<int> jobs_ = std::make_shared<int>(0);

  std::shared_ptr<SignalNotifications> notifications_;
  std::shared_ptr<SignalCandidateExchange> candidates_ = std::make_shared<SignalCandidateExchange>();
  bool offerSent_ = false;
  std::shared_ptr<LoopRun> loop_;
  std::optional<session::SignalConnection> current_;
  std::optional<session::SignedSignal> signedOffer_;
  std::optional<std::string> verifiedAnswer_;
  bool verifying_ = false;
  std::string generation_;
  std::optional<std::string> trustedGrantID_;
  std::optional<session::TrustedAccess> preparedAccess_;
  bool preparedFollowHostSettings_ = false;
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize_;
  bool enabled_ = false;
};

}  // namespace varnex::account

#pragma once

#include "account/account_config.h"
#include "account/account_error.h"
#include "account/account_requests.h"
#include "account/account_store.h"
#include "account/account_time.h"
#include "account/signal_notifications.h"
#include "platform/secret_store.h"
#include "session/account_records.h"
#include "session/clock.h"
#include "session/p256.h"
#include "session/signal_connection.h"
#include "session/signal_message.h"
#include "session/signed_signal.h"
#include "session/trust_records.h"

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QObject>

#include <coroutine>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QNetworkAccessManager;

// The host's client of the account service: configuration, the signed-in session kept in the secret
// store, e-mail code and id-token sign-in, one shared token refresh, sign-out, host registration, the
// identity keys that sign signalling messages and the stored trust lists. The program creates one at
// launch and keeps it; the account link, the account screen and the trusted-devices list share it.
//
// Main thread only. Two kinds of operation: screen entries (requestCode, verifyCode, signInWithApple,
// registerThisMac, signOut) never fail, do nothing while `busy` and report through `status`; inner
// operations return an AccountError and leave `busy` and `status` alone. Coroutines started here keep
// running when their Task is dropped; the store must outlive them (it lives as long as the program).
namespace varnex::account {

class ServiceAccountStore final : public QObject, public AccountStore {
  Q_OBJECT

 public:
  // Names of the items in the secret store.
  static constexpr std::string_view kSessionItem = "session";
  static constexpr std::string_view kClientIDItem = "client-id";
  static constexpr double kRefreshMargin = 60;      // a token this close to its expiry is refreshed first
  static constexpr double kMaxExpiresIn = 86'400;   // longest token lifetime accepted
  static constexpr double kCodeResendWait = 60;     // after a code was sent
  static constexpr double kEmailLimitWait = 3'600;  // after the service's e-mail limit
  static constexpr std::size_t kMaxHostNameCharacters = 128;
  static constexpr std::size_t kMaxUSBHostKeyBytes = 1'024;

  // Restores the stored session (the last step of construction). `applicationID` starts the secret
  // store's service name; tests give each store its own.
  ServiceAccountStore(AccountConfig config, platform::SecretStore& secrets, QNetworkAccessManager& network,
                      AccountTime time, std::string applicationID = std::string(kApplicationIdentifier),
                      QObject* parent = nullptr);
  ~ServiceAccountStore() override;

  // The program's store: the environment and the built-in configuration file, the desktop's Secret
  // Service, its own network access, and `timers` for the wall clock and request time-outs.
  [[nodiscard]] static std::unique_ptr<ServiceAccountStore> createForProgram(
      std::shared_ptr<session::Clock> timers);

  // --- AccountStore
  [[nodiscard]] std::optional<AccountUser> user() const override;
  void observeUser(std::function<void(const std::optional<AccountUser>&)> observer) override;

  // --- published state
  [[nodiscard]] const std::string& status() const { return status_; }
  void setStatus(std::string text);  // views set it when a failure happens on their side
  [[nodiscard]] bool busy() const { return busy_; }
  // Wall-clock seconds before which no new e-mail code is asked for; starts in the distant past.
  [[nodiscard]] double codeResendAvailableAt() const { return codeResendAvailableAt_; }
  // Whole seconds, rounded up and at least 0, from `at` to codeResendAvailableAt.
  [[nodiscard]] std::int64_t codeResendRemaining(double at) const;

  [[nodiscard]] const AccountConfig& config() const { return config_; }
  [[nodiscard]] bool isConfigured() const { return config_.isConfigured(); }
  [[nodiscard]] bool usesControlPlane() const { return config_.usesControlPlane(); }
  [[nodiscard]] bool appleSignInAvailable() const { return config_.appleSignInAvailable(); }
  [[nodiscard]] const std::string& secretService() const { return secretService_; }
  [[nodiscard]] bool signedIn() const { return session_.has_value(); }
  [[nodiscard]] const std::optional<session::StoredSession>& storedSession() const { return session_; }

  // --- screen entries
  QCoro::Task<> requestCode(std::string email);
  QCoro::Task<> verifyCode(std::string email, std::string code);
  QCoro::Task<> signInWithApple(std::string idToken, std::string nonce);
  QCoro::Task<> registerThisMac(std::string hostID, std::string name);
  QCoro::Task<> signOut();

  // --- inner operations
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> sendCode(std::string email);
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> verify(std::string email, std::string code);
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> exchangeAppleToken(std::string idToken,
                                                                                  std::string nonce);
  // A valid access token, refreshing first when it expires within 60 s; concurrent callers share one
  // refresh and its outcome.
  [[nodiscard]] QCoro::Task<std::expected<std::string, AccountError>> accessToken();
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> registerHost(std::string hostID,
                                                                            std::string name);
  // A request to the account service (unconfigured when this build has none); `use` says whether the
  // caller reads its answer.
  [[nodiscard]] QCoro::Task<std::expected<std::string, AccountError>> request(
      std::string path, session::Json body, std::optional<std::string> token, HttpMethod method,
      ReplyUse use);
  // The request helper itself, for calls to other bases of the same service family (the control plane).
  [[nodiscard]] AccountRequests& requests() { return requests_; }
  // --- control plane
  // Its requests carry the bearer token and no client key, get 10 s and may answer with at most 2 MiB.
  static constexpr RequestRules kControlPlaneRules{10, 2'097'152, false};
  // A request below the control plane's base: POST with `body`, GET without; every answer of the control
  // plane is read. unconfigured when this build has no control plane (before any token refresh or traffic).
  [[nodiscard]] QCoro::Task<std::expected<std::string, AccountError>> controlPlane(
      std::string path, std::optional<session::Json> body);
  // Posts one signed message to "api/link" and returns the checked reply (decodeLinkReply).
  [[nodiscard]] QCoro::Task<std::expected<session::SignalResponse, AccountError>> link(
      session::SignedSignal signal);
  [[nodiscard]] QCoro::Task<std::expected<session::SignalResponse, AccountError>> signAndLink(
      session::SignalMessage message);
  // The owner's registered computers as the control plane lists them ("api/hosts", a GET).
  [[nodiscard]] QCoro::Task<std::expected<std::vector<session::RegisteredHost>, AccountError>> listHosts();
  // Deletes `host` (as the caller last saw it) from the service's host table, for the signed-in owner:
  // only when the caller saw it offline and the control plane still lists it offline (else hostOnline)
  // with the same public key, and only while the same user stays signed in across the listing and the
  // token (else rejected). A host the control plane no longer lists is already gone: nothing is sent.
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> removeHost(session::RegisteredHost host);

  // The realtime wake-up channel of the signed-in user, connecting at once; an idle one (a plain timer)
  // when this build has no service or nobody is signed in. Its token source fails once the signed-in
  // user is no longer the one it was made for.
  [[nodiscard]] std::shared_ptr<SignalNotifications> makeNotifications(session::Clock& clock);

  // Validates a token reply and makes it the session; on any failure nothing changes.
  [[nodiscard]] std::expected<void, AccountError> storeSession(std::span<const std::uint8_t> reply);

  // 32 secure random bytes in base64 (44 characters); the raw nonce of an id-token sign-in.
  [[nodiscard]] static std::expected<std::string, AccountError> makeNonce();
  [[nodiscard]] static std::string sha256Hex(std::string_view text);

  // --- secret store items of this service (every failure is `storage`)
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, AccountError> readItem(
      std::string_view item);
  [[nodiscard]] std::expected<void, AccountError> writeItem(std::span<const std::uint8_t> data,
                                                            std::string_view item);

  // --- identity keys and signing
  // The role's ("host" or "client") signing key, created and stored on first use. A stored item that is
  // not a key gives damagedIdentity and is left as it is; resetIdentity removes it.
  [[nodiscard]] std::expected<session::P256SigningKey, AccountError> identityKey(std::string_view role);
  [[nodiscard]] std::expected<std::string, AccountError> identityPublicKey(std::string_view role);
  [[nodiscard]] std::expected<void, AccountError> resetIdentity(std::string_view role);
  [[nodiscard]] std::expected<std::string, AccountError> clientID();
  // Signs with the identity of the message's actor, only for the signed-in account (lower case).
  [[nodiscard]] std::expected<session::SignedSignal, AccountError> sign(
      const session::SignalMessage& message);

  // --- trust lists
  [[nodiscard]] std::expected<std::string, AccountError> trustedDevicesAccount(std::string_view hostID) const;
  [[nodiscard]] std::expected<std::vector<session::TrustedDeviceGrant>, AccountError> trustedDevices(
      std::string_view hostID);
  [[nodiscard]] std::expected<std::optional<session::TrustedDeviceGrant>, AccountError> trustedGrant(
      const session::SignalConnection& connection, std::string_view hostID,
      const session::TrustedAccess& access, bool followsHostSettings);
  [[nodiscard]] std::expected<void, AccountError> trustDevice(const session::SignalConnection& connection,
                                                              std::string_view hostID,
                                                              const session::TrustedAccess& access);
  [[nodiscard]] std::expected<void, AccountError> removeTrustedDevice(std::string_view grantID,
                                                                      std::string_view hostID);
  [[nodiscard]] std::expected<std::optional<session::TrustedDeviceGrant>, AccountError> findTrustedGrant(
      std::string_view accountID, std::string_view hostID, std::string_view hostPublicKey,
      std::string_view clientID, std::string_view clientPublicKey, bool audioWanted);
  // Removes a damaged account list (or any list) of the signed-in user for this host.
  [[nodiscard]] std::expected<void, AccountError> resetTrustedDevices(std::string_view hostID);

  [[nodiscard]] std::expected<std::vector<session::USBTrustedDevice>, AccountError> usbTrustedDevices(
      std::string_view hostID);
  [[nodiscard]] std::expected<void, AccountError> trustUSBDevice(const session::USBTrustedDevice& device,
                                                                 std::string_view hostID);
  [[nodiscard]] std::expected<void, AccountError> saveUSBTrustedDevices(
      const std::vector<session::USBTrustedDevice>& devices, std::string_view hostID);
  [[nodiscard]] std::expected<void, AccountError> removeUSBTrustedDevice(std::string_view deviceID,
                                                                         std::string_view hostID);
  [[nodiscard]] std::expected<void, AccountError> resetUSBTrustedDevices(std::string_view hostID);
  [[nodiscard]] std::expected<std::optional<std::string>, AccountError> usbHostKey(std::string_view hostID);
  [[nodiscard]] std::expected<void, AccountError> setUSBHostKey(std::string_view key,
                                                                std::string_view hostID);

 signals:
  void userChanged();
  void statusChanged();
  void busyChanged();
  void codeResendAvailableAtChanged();

 private:
  struct RefreshJob;

  void restore();
  void publishUser();
  void setBusy(bool busy);
  void setCodeResendAvailableAt(double at);
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> refresh(std::shared_ptr<RefreshJob> job,
                                                                       std::string refreshToken);
  [[nodiscard]] std::expected<void, AccountError> removeItem(std::string_view item);
  // A step the user started from a screen: ignored while another runs, the busy flag held around it; its
  // failure, or `doneText` when it succeeds and one is given, becomes the status.
  using BusyStep = std::function<QCoro::Task<std::expected<void, AccountError>>()>;
  QCoro::Task<> runBusy(BusyStep step, std::optional<std::string_view> doneText = std::nullopt);
  // Posts a sign-in whose reply is a session, keeps that session and says so.
  [[nodiscard]] QCoro::Task<std::expected<void, AccountError>> signIn(std::string path, session::Json body);

  // What createForProgram hands over; declared first so that it outlives every member that refers to it.
  std::unique_ptr<platform::SecretStore> ownedSecrets_;
  std::unique_ptr<QNetworkAccessManager> ownedNetwork_;
  std::shared_ptr<session::Clock> ownedTimers_;

  AccountConfig config_;
  platform::SecretStore& secrets_;
  AccountTime time_;
  AccountRequests requests_;
  std::string secretService_;

  std::optional<session::StoredSession> session_;
  std::optional<AccountUser> user_;
  std::string status_;
  bool busy_ = false;
  double codeResendAvailableAt_ = -std::numeric_limits<double>::infinity();
  std::shared_ptr<RefreshJob> refreshing_;
  std::function<void(const std::optional<AccountUser>&)> userObserver_;
};

}  // namespace varnex::account

/*
 * Keeps the signed-in account session: it is restored from a keyring item at construction,
 * rewritten on every sign-in or token refresh, and published as `AccountUser` through
 * `userChanged` and one optional observer. `accessToken` hands out the stored token until it nears
 * expiry, then runs a single shared `RefreshJob` that all concurrent callers await. Sign-out
 * cancels that job, clears the session, overwrites and removes the keyring item, then tells the
 * service. Screen-started steps (e-mail code, Apple id token, host registration) go through
 * `runBusy`, which runs one at a time and turns the outcome into status text. Every coroutine
 * holds a `QPointer` and stops once the store is gone after a suspension.
 */
#include "account/service_account_store.h"

#include "runtime/first_characters.h"
#include "session/base64.h"
#include "session/digest.h"
#include "session/identifier.h"
#include "session/text.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>

#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcAccountStore, "app.orvanta.AccountStore")

namespace varnex::account {
namespace {

using session::bytesOf;

constexpr std::string_view kSignedInText = "Signed in to Varnex.";
constexpr std::string_view kRecentCodeText =
    "A code was recently requested. Enter that code below, or wait for the resend timer.";
constexpr std::string_view kCheckEmailText = "Check your email for the sign-in code. Enter it below.";
constexpr std::string_view kSignedOutText = "Signed out.";
constexpr std::string_view kAppleUnavailableText =
    "Sign in with Apple is awaiting this app\u2019s Apple configuration.";
constexpr std::string_view kRegisteredText =
    "This computer is registered. New viewers still require approval on this computer.";
// Shown after sign-out only when neither the marker overwrite nor the removal succeeded.
constexpr std::string_view kSessionNotRemovedText =
    "Signed out on this computer, but the saved session could not be removed from the keyring. Sign out "
    "again "
    "once the keyring is available, or the next launch may sign in again.";
// Shown from `restore` when the marker left by an earlier sign-out is found and removing it fails
// again.
constexpr std::string_view kLeftoverSessionText =
    "The saved session of an earlier sign-out could not be removed from the keyring. Check that the keyring "
    "is "
    "unlocked and sign out again.";

// What sign-out writes over the session item before removing it: not a stored session, so a launch that
// finds it stays signed out even when the removal failed; the launch then removes it.
constexpr std::string_view kSignedOutMarker = R"({"signedOut":true})";

// White space and line breaks removed from both ends, as for any typed address.
std::string trimmedAddress(const std::string& email) {
  return QString::fromStdString(email).trimmed().toStdString();
}

}  // namespace

// The one token refresh in flight. Callers that arrive while it runs wait here for its outcome.
struct ServiceAccountStore::RefreshJob {
  // Set by `signOut` or the destructor; `refresh` then reports `cancelled` instead of storing the
  // reply, so a late token cannot sign the user back in.
  bool cancelled = false;
  // Empty until `finish`; once set, later awaiters do not suspend and get the same result.
  std::optional<std::expected<void, AccountError>> outcome;
  std::vector<std::coroutine_handle<>> waiters;

  void finish(std::expected<void, AccountError> result) {
    outcome = std::move(result);
    // The list is swapped out before resuming, so a resumed caller that starts a new wait cannot
    // change the vector being iterated, and each waiter is resumed once.
    auto resumed = std::exchange(waiters, {});
    for (auto waiter : resumed) waiter.resume();
  }

  struct Awaiter {
    RefreshJob* job;  // kept alive by the waiting caller
    [[nodiscard]] bool await_ready() const noexcept { return job->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { job->waiters.push_back(waiter); }
    // Returns a copy, so every waiter receives the same outcome, error included.
    std::expected<void, AccountError> await_resume() const { return *job->outcome; }
  };
};

ServiceAccountStore::ServiceAccountStore(AccountConfig config, platform::SecretStore& secrets,
                                         QNetworkAccessManager& network, AccountTime time,
                                         std::string applicationID, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      secrets_(secrets),
      time_(std::move(time)),
      requests_(network, config_.publishableKey, time_),
      secretService_(config_.secretService(applicationID)) {
  // Runs before any observer can be set, so a restored user is announced only through
  // `userChanged`; later `observeUser` calls receive it at once.
  restore();
}

// The store is built with references to `secrets`, `network` and the clock, then takes ownership
// of them; moving the `unique_ptr`s leaves the objects in place, so those references and the clock
// pointer captured in `AccountTime` stay valid for the store's life.
std::unique_ptr<ServiceAccountStore> ServiceAccountStore::createForProgram(
    std::shared_ptr<session::Clock> timers) {
  auto secrets = platform::createSecretStore();
  auto network = std::make_unique<QNetworkAccessManager>();
  auto config = readAccountConfig(processEnvironment, builtInAccountConfig());
  auto store = std::make_unique<ServiceAccountStore>(
      std::move(config), *secrets, *network,
      AccountTime{[clock = timers.get()] { return clock->wallTime(); }, timers.get()});
  store->ownedSecrets_ = std::move(secrets);
  store->ownedNetwork_ = std::move(network);
  store->ownedTimers_ = std::move(timers);
  return store;
}

ServiceAccountStore::~ServiceAccountStore() {
  // The refresh coroutine holds its own `shared_ptr` to the job, so it can still read this flag
  // when its request returns after the store is gone.
  if (refreshing_) refreshing_->cancelled = true;
}

std::optional<AccountUser> ServiceAccountStore::user() const { return user_; }

void ServiceAccountStore::observeUser(std::function<void(const std::optional<AccountUser>&)> observer) {
  userObserver_ = std::move(observer);
  // Only one observer is kept; setting a new one replaces the old and reports the current user
  // straight away.
  if (userObserver_) userObserver_(user_);
}

void ServiceAccountStore::setStatus(std::string text) {
  if (status_ == text) return;
  status_ = std::move(text);
  emit statusChanged();
}

void ServiceAccountStore::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  emit busyChanged();
}

void ServiceAccountStore::setCodeResendAvailableAt(double at) {
  // Emits even when the value is unchanged, unlike `setStatus` and `setBusy`.
  codeResendAvailableAt_ = at;
  emit codeResendAvailableAtChanged();
}

void ServiceAccountStore::publishUser() {
  std::optional<AccountUser> next;
  // A user without an e-mail is published with an empty address.
  if (session_) next = AccountUser{session_->session.user.id, session_->session.user.email.value_or("")};
  // Observers hear only real changes; for example, same id with email "" before and "a@b" after
  // counts as changed, while a token refresh for the same user does not.
  const bool changed = next.has_value() != user_.has_value() ||
                       (next && (next->id != user_->id || next->email != user_->email));
  user_ = std::move(next);
  if (!changed) return;
  emit userChanged();
  if (userObserver_) userObserver_(user_);
}

std::int64_t ServiceAccountStore::codeResendRemaining(double at) const {
  const double remaining = codeResendAvailableAt_ - at;
  // Written as a negation so zero, negative and NaN remaining times all give 0.
  if (!(remaining > 0)) return 0;
  // Rounded up so the shown wait never reaches zero early: available at 100.2 and asked at 98.5
  // gives 1.7, reported as 2.
  return static_cast<std::int64_t>(std::ceil(remaining));
}

// ---- secret store items

std::expected<std::optional<std::vector<std::uint8_t>>, AccountError> ServiceAccountStore::readItem(
    std::string_view item) {
  auto data = secrets_.read(secretService_, item);
  // A read failure becomes a storage error; a missing item comes back as an empty inner value,
  // which `restore` treats as no saved session.
  if (!data) return std::unexpected(AccountError::of(AccountErrorKind::storage));
  return std::move(*data);
}

std::expected<void, AccountError> ServiceAccountStore::writeItem(std::span<const std::uint8_t> data,
                                                                 std::string_view item) {
  if (!secrets_.write(data, secretService_, item))
    return std::unexpected(AccountError::of(AccountErrorKind::storage));
  return {};
}

std::expected<void, AccountError> ServiceAccountStore::removeItem(std::string_view item) {
  if (!secrets_.remove(secretService_, item))
    return std::unexpected(AccountError::of(AccountErrorKind::storage));
  return {};
}

// ---- stored session

void ServiceAccountStore::restore() {
  auto data = readItem(kSessionItem);
  // A failed read or a missing item leaves the store signed out without any status text.
  if (!data || !*data) return;
  // A view over the read bytes, valid only while `data` lives; `decode` is called before it goes
  // away.
  const std::string_view text(reinterpret_cast<const char*>((*data)->data()), (*data)->size());
  if (text == kSignedOutMarker) {
    // An earlier sign-out could not remove the item; try again, and say so when it still fails.
    if (!removeItem(kSessionItem)) {
      qCWarning(lcAccountStore) << "the saved session of an earlier sign-out could not be removed";
      setStatus(std::string(kLeftoverSessionText));
    }
    return;
  }
  auto stored = session::StoredSession::decode(text);
  // An item that does not decode is left in place and the store stays signed out.
  if (!stored) return;
  session_ = std::move(*stored);
  publishUser();
}

std::expected<void, AccountError> ServiceAccountStore::storeSession(std::span<const std::uint8_t> reply) {
  auto decoded = session::AccountSession::decode(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!decoded) return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  if (!session::isIdentifierText(decoded->user.id))
    return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The lifetime must be positive and at most `kMaxExpiresIn`; anything else rejects the whole
  // reply.
  if (!(decoded->expiresIn > 0 && decoded->expiresIn <= kMaxExpiresIn))
    return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The absolute expiry is wall time plus lifetime: at 1000 with `expiresIn` 3600 it is 4600.
  session::StoredSession stored{std::move(*decoded), time_.wallTime() + decoded->expiresIn};
  const auto encoded = stored.encode();
  if (!encoded) return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The item is written before `session_` changes, so a keyring failure leaves the in-memory
  // session and the published user as they were.
  if (auto written = writeItem(bytesOf(*encoded), kSessionItem); !written) return written;
  session_ = std::move(stored);
  publishUser();
  return {};
}

QCoro::Task<std::expected<std::string, AccountError>> ServiceAccountStore::request(
    std::string path, session::Json body, std::optional<std::string> token, HttpMethod method, ReplyUse use) {
  // Without configuration no request is sent and callers get `unconfigured`.
  if (!config_.isConfigured()) co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));
  co_return co_await requests_.send(*config_.baseURL, std::move(path), std::move(body), std::move(token),
                                    method, use);
}

QCoro::Task<std::expected<std::string, AccountError>> ServiceAccountStore::accessToken() {
  QPointer<ServiceAccountStore> self(this);
  if (!session_) co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // Copied first: g++ 12 moves from the operand of co_return even when it names a member.
  if (session_->expiresAt - time_.wallTime() > kRefreshMargin) {
    std::string token = session_->session.accessToken;
    co_return token;
  }

  // Declared outside any condition: g++ 12 mishandles the lifetime of condition variables across co_await.
  std::shared_ptr<RefreshJob> job = refreshing_;
  std::optional<std::expected<void, AccountError>> outcome;
  // A refresh already in flight is awaited rather than started twice with the same refresh token.
  if (job) {
    outcome = co_await RefreshJob::Awaiter{job.get()};
  } else {
    // This caller owns the refresh: it publishes the job before suspending, so callers arriving
    // meanwhile join it.
    job = std::make_shared<RefreshJob>();
    refreshing_ = job;
    std::string refreshToken = session_->session.refreshToken;
    outcome = co_await refresh(job, std::move(refreshToken));
    // Cleared only if it still names this job, since `signOut` may have dropped it while the
    // request ran.
    if (self && refreshing_ == job) refreshing_.reset();
    // Waiters are resumed even when the store is gone, so none stays suspended; they then see the
    // dead `QPointer` and return `cancelled`.
    job->finish(*outcome);
  }
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!*outcome) co_return std::unexpected(outcome->error());
  // The session may have been cleared while waiting, so it is checked again before reading the
  // token.
  if (!session_) co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  std::string token = session_->session.accessToken;
  co_return token;
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::refresh(std::shared_ptr<RefreshJob> job,
                                                                            std::string refreshToken) {
  QPointer<ServiceAccountStore> self(this);
  // Built before the co_await: g++ 12 miscompiles braced initialisers with literals inside one.
  std::string path = "auth/v1/token?grant_type=refresh_token";
  session::Json body = session::Json::object();
  body["refresh_token"] = refreshToken;
  auto reply =
      co_await request(std::move(path), std::move(body), std::nullopt, HttpMethod::post, ReplyUse::read);
  // A reply arriving after the store died or the job was cancelled is discarded.
  if (!self || job->cancelled) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!reply) co_return std::unexpected(reply.error());
  co_return storeSession(bytesOf(*reply));
}

QCoro::Task<> ServiceAccountStore::signOut() {
  QPointer<ServiceAccountStore> self(this);
  std::optional<std::string> token;
  // The token is kept before the session is cleared so the service logout can still authenticate.
  if (session_) token = session_->session.accessToken;
  if (auto job = std::exchange(refreshing_, nullptr)) job->cancelled = true;
  session_.reset();
  // The user is published as signed out before any keyring or network work.
  publishUser();

  // Overwrite first: should the removal fail, what is left no longer signs anyone in at the next launch.
  const bool overwritten = writeItem(bytesOf(kSignedOutMarker), kSessionItem).has_value();
  const bool removed = removeItem(kSessionItem).has_value();
  if (!removed)
    qCWarning(lcAccountStore) << "the saved session could not be removed; overwritten:" << overwritten;

  // The service is told only when a session existed; its failure is logged but never changes the
  // status.
  if (token) {
    std::string path = "auth/v1/logout?scope=local";
    auto logout = co_await request(std::move(path), session::Json::object(), *token, HttpMethod::post,
                                   ReplyUse::ignored);
    if (!self) co_return;
    if (!logout) qCInfo(lcAccountStore) << "the service was not told of the sign-out";
  }
  // The status depends only on the local keyring result: either the marker write or the removal
  // keeps the next launch signed out.
  setStatus(std::string(overwritten || removed ? kSignedOutText : kSessionNotRemovedText));
}

// ---- steps started from a screen

// Every step names its work and the text it ends with before the co_await: g++ 12 mishandles temporaries
// made inside one.
QCoro::Task<> ServiceAccountStore::runBusy(BusyStep step, std::optional<std::string_view> doneText) {
  // A step started while another runs is dropped with no status change.
  if (busy_) co_return;
  QPointer<ServiceAccountStore> self(this);
  setBusy(true);
  auto outcome = co_await step();
  if (!self) co_return;
  setBusy(false);
  // A failure shows the error's own text; a success without `doneText` keeps whatever status the
  // step set itself.
  if (!outcome)
    setStatus(outcome.error().userText());
  else if (doneText)
    setStatus(std::string(*doneText));
}

// ---- e-mail code sign-in

QCoro::Task<> ServiceAccountStore::requestCode(std::string email) {
  if (busy_) co_return;
  // The resend timer is checked before `busy_` is set, so a blocked request costs no network call.
  if (codeResendRemaining(time_.wallTime()) > 0) {
    setStatus(std::string(kRecentCodeText));
    co_return;
  }
  // The lambda keeps `this` and a copy of the address; `runBusy` calls it once.
  BusyStep step = [this, email = std::move(email)] { return sendCode(email); };
  co_await runBusy(std::move(step));
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::sendCode(std::string email) {
  QPointer<ServiceAccountStore> self(this);
  std::string path = "auth/v1/otp";
  session::Json body = session::Json::object();
  body["email"] = trimmedAddress(email);
  body["create_user"] = true;
  auto sent =
      co_await request(std::move(path), std::move(body), std::nullopt, HttpMethod::post, ReplyUse::ignored);
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (sent) {
    // A sent code starts the resend timer at `kCodeResendWait` seconds from now.
    setCodeResendAvailableAt(time_.wallTime() + kCodeResendWait);
    setStatus(std::string(kCheckEmailText));
    co_return {};
  }
  switch (sent.error().kind) {
    // A rate limit adopts the service's wait and is reported as success, so `runBusy` leaves the
    // "recent code" text instead of an error.
    case AccountErrorKind::rateLimited:
      setCodeResendAvailableAt(time_.wallTime() + static_cast<double>(sent.error().seconds));
      setStatus(std::string(kRecentCodeText));
      co_return {};
    case AccountErrorKind::emailSendingLimit:
      // An e-mail sending limit starts the longer `kEmailLimitWait` timer but is still returned as
      // an error.
      setCodeResendAvailableAt(time_.wallTime() + kEmailLimitWait);
      break;
    default:
      break;
  }
  co_return std::unexpected(sent.error());
}

QCoro::Task<> ServiceAccountStore::verifyCode(std::string email, std::string code) {
  BusyStep step = [this, email = std::move(email), code = std::move(code)] { return verify(email, code); };
  co_await runBusy(std::move(step));
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::verify(std::string email,
                                                                           std::string code) {
  // The address is trimmed exactly as when the code was requested, so a stray space typed after it
  // cannot make the service look for another address.
  std::string path = "auth/v1/verify";
  session::Json body = session::Json::object();
  body["email"] = trimmedAddress(email);
  body["token"] = code;
  body["type"] = "email";
  co_return co_await signIn(std::move(path), std::move(body));
}

// ---- id-token sign-in

std::expected<std::string, AccountError> ServiceAccountStore::makeNonce() {
  std::array<std::uint8_t, 32> bytes{};
  // 32 random bytes, base64-encoded to 44 characters; this path always returns a value.
  session::fillRandomBytes(bytes);
  return session::base64Encode(bytes);
}

std::string ServiceAccountStore::sha256Hex(std::string_view text) { return session::sha256Hex(text); }

QCoro::Task<> ServiceAccountStore::signInWithApple(std::string idToken, std::string nonce) {
  // Checked before `runBusy`, so an unavailable provider never marks the store busy.
  if (!config_.appleSignInAvailable()) {
    setStatus(std::string(kAppleUnavailableText));
    co_return;
  }
  BusyStep step = [this, idToken = std::move(idToken), nonce = std::move(nonce)] {
    return exchangeAppleToken(idToken, nonce);
  };
  co_await runBusy(std::move(step));
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::exchangeAppleToken(std::string idToken,
                                                                                       std::string nonce) {
  std::string path = "auth/v1/token?grant_type=id_token";
  session::Json body = session::Json::object();
  body["provider"] = "apple";
  body["id_token"] = idToken;
  body["nonce"] = nonce;
  co_return co_await signIn(std::move(path), std::move(body));
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::signIn(std::string path,
                                                                           session::Json body) {
  QPointer<ServiceAccountStore> self(this);
  auto reply =
      co_await request(std::move(path), std::move(body), std::nullopt, HttpMethod::post, ReplyUse::read);
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!reply) co_return std::unexpected(reply.error());
  // The "signed in" text appears only after the session was both accepted and written to the
  // keyring.
  if (auto stored = storeSession(bytesOf(*reply)); !stored) co_return stored;
  setStatus(std::string(kSignedInText));
  co_return {};
}

// ---- host registration

QCoro::Task<> ServiceAccountStore::registerThisMac(std::string hostID, std::string name) {
  BusyStep step = [this, hostID = std::move(hostID), name = std::move(name)] {
    return registerHost(hostID, name);
  };
  // Shown by `runBusy` only when registration succeeds.
  std::optional<std::string_view> doneText = kRegisteredText;
  co_await runBusy(std::move(step), doneText);
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::registerHost(std::string hostID,
                                                                                 std::string name) {
  QPointer<ServiceAccountStore> self(this);
  const auto rejected = std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // Requires a published user, and the id must pass the identifier check before any request is
  // made.
  if (!session::isIdentifierText(hostID) || !user_) co_return rejected;
  const std::string ownerID = user_->id;
  // Lowercased so lookup and creation use one form of the id whatever case the caller passed.
  const std::string id = QString::fromStdString(hostID).toLower().toStdString();

  auto token = co_await accessToken();
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!token) co_return std::unexpected(token.error());
  auto publicKey = identityPublicKey("host");
  if (!publicKey) co_return std::unexpected(publicKey.error());

  std::string lookUp = "rest/v1/hosts?id=eq." + id + "&select=owner_id,public_key";
  auto found = co_await request(std::move(lookUp), session::Json(), *token, HttpMethod::get, ReplyUse::read);
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!found) co_return std::unexpected(found.error());
  const auto rows = session::parseJson(*found);
  // A reply that is not a JSON array is malformed, as is any row missing `owner_id` or
  // `public_key`.
  if (!rows || !rows->is_array())
    co_return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
  struct Row {
    std::string ownerID;
    std::string publicKey;
  };
  std::vector<Row> records;
  for (const auto& element : *rows) {
    session::JsonReader r(element);
    auto owner = r.requiredString("owner_id");
    auto key = r.requiredString("public_key");
    if (!r.ok()) co_return std::unexpected(AccountError::of(AccountErrorKind::malformedReply));
    records.push_back(Row{std::move(*owner), std::move(*key)});
  }
  if (!records.empty()) {
    // Only the first row is compared: the same owner and the same key mean already registered, a
    // success with no write; any other row rejects.
    if (records.front().ownerID == ownerID && records.front().publicKey == *publicKey) co_return {};
    co_return rejected;
  }
  std::string create = "rest/v1/hosts";
  session::Json row = session::Json::object();
  row["id"] = id;
  row["owner_id"] = ownerID;
  // The name is cut to `kMaxHostNameCharacters` characters before it is sent.
  row["name"] = runtime::firstCharacters(name, kMaxHostNameCharacters);
  row["public_key"] = *publicKey;
  auto created =
      co_await request(std::move(create), std::move(row), *token, HttpMethod::post, ReplyUse::ignored);
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!created) co_return std::unexpected(created.error());
  co_return {};
}

}  // namespace varnex::account

/*
 * Sends the account store's control plane requests and the host clean-up that sits on them.
 * `controlPlane` checks the configuration and the joined URL before asking for an access token,
 * then sends a GET, or a POST when a body is given, with the control plane's rules, and reads the
 * reply. `link`, `signAndLink` and `listHosts` wrap it and decode its body. `removeHost` lists the
 * hosts again before deleting, so it acts only on a fresh view of the same user's host. Each
 * coroutine checks a `QPointer` to the store after every wait, since the store can be destroyed
 * while suspended.
 */
#include "account/control_plane_reply.h"
#include "account/service_account_store.h"

#include "session/identifier.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <utility>

// The account store's requests to the control plane: the bearer token without the client key, 10 s,
// at most 2 MiB of reply.
namespace varnex::account {

QCoro::Task<std::expected<std::string, AccountError>> ServiceAccountStore::controlPlane(
    std::string path, std::optional<session::Json> body) {
  // Checked after the token wait: if the store was destroyed meanwhile, no member is touched and
  // the call ends as cancelled.
  QPointer<ServiceAccountStore> self(this);
  if (!usesControlPlane() || !config_.controlPlaneURL)
    co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));
  const QUrl base = *config_.controlPlaneURL;
  // The same join that `send` validates. A bad path fails here, before any token is fetched.
  if (!AccountRequests::join(base, path).isValid())
    co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));
  auto token = co_await accessToken();
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!token) co_return std::unexpected(token.error());
  // A given body makes a POST; none makes a GET with a null JSON value, and `send` sends no body
  // for a GET.
  const HttpMethod method = body ? HttpMethod::post : HttpMethod::get;
  session::Json payload = body ? std::move(*body) : session::Json();
  // A read reply: a body with no announced length that does not parse as JSON comes back from
  // `send` as a transient network error.
  co_return co_await requests_.send(base, std::move(path), std::move(payload), std::move(*token), method,
                                    ReplyUse::read, kControlPlaneRules);
}

QCoro::Task<std::expected<session::SignalResponse, AccountError>> ServiceAccountStore::link(
    session::SignedSignal signal) {
  std::string path = "api/link";
  // `toJson` yields a value here, so a link request is always a POST.
  std::optional<session::Json> json = signal.toJson();
  auto body = co_await controlPlane(std::move(path), std::move(json));
  if (!body) co_return std::unexpected(body.error());
  // Only a body from a successful request reaches the decoder, and its result is returned as it
  // is.
  co_return decodeLinkReply(*body);
}

QCoro::Task<std::expected<session::SignalResponse, AccountError>> ServiceAccountStore::signAndLink(
    session::SignalMessage message) {
  // Signing fails before any request is made when no user is signed in, the message names another
  // account or the actor's identity key cannot be read.
  auto signedSignal = sign(message);
  if (!signedSignal) co_return std::unexpected(signedSignal.error());
  co_return co_await link(std::move(*signedSignal));
}

QCoro::Task<std::expected<std::vector<session::RegisteredHost>, AccountError>>
ServiceAccountStore::listHosts() {
  std::string path = "api/hosts";
  // No body, so the host list is fetched with a GET.
  auto body = co_await controlPlane(std::move(path), std::nullopt);
  if (!body) co_return std::unexpected(body.error());
  co_return decodeHostList(*body);
}

QCoro::Task<std::expected<void, AccountError>> ServiceAccountStore::removeHost(session::RegisteredHost host) {
  QPointer<ServiceAccountStore> self(this);
  const auto rejected = std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // The caller's own copy already says the host is online: nothing is asked of the service.
  if (host.online) co_return rejected;
  // Both identifiers go into the delete filter below, so each must be identifier text.
  if (!session::isIdentifierText(host.id) || !user_ || !session::isIdentifierText(user_->id))
    co_return rejected;
  // Copied now, so the checks after each wait compare against the user who started the removal.
  const std::string userID = user_->id;
  // Each wait below may see a sign-out, or another account signed in: nothing of this one is removed then.
  const auto sameUser = [this, &userID] { return user_ && user_->id == userID; };

  auto listed = co_await listHosts();
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!listed) co_return std::unexpected(listed.error());
  if (!sameUser()) co_return rejected;
  const auto found =
      std::ranges::find_if(*listed, [&](const session::RegisteredHost& h) { return h.id == host.id; });
  // A host that is no longer listed counts as removed, and nothing is sent.
  if (found == listed->end()) co_return {};  // already gone
  // Same identifier but another key: a different host now holds that id, so nothing is removed.
  if (found->public_key != host.public_key) co_return rejected;
  // Only letters and digits stay as they are: "+" would reach the service as a space.
  const QByteArray key = QUrl::toPercentEncoding(QString::fromStdString(host.public_key), {}, "-._~");
  // The freshly listed state decides this, not the caller's copy.
  if (found->online) co_return std::unexpected(AccountError::of(AccountErrorKind::hostOnline));

  auto token = co_await accessToken();
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!token) co_return std::unexpected(token.error());
  if (!sameUser()) co_return rejected;
  // The three `eq.` filters limit the delete to rows with this id, this owner and this key, the
  // ids sent in lower case.
  std::string path = "rest/v1/hosts?id=eq." + QString::fromStdString(host.id).toLower().toStdString() +
                     "&owner_id=eq." + QString::fromStdString(userID).toLower().toStdString() +
                     "&public_key=eq." + key.toStdString();
  // Only whether the delete succeeded matters; its reply body is ignored.
  auto deleted = co_await request(std::move(path), session::Json::object(), std::move(*token),
                                  HttpMethod::del, ReplyUse::ignored);
  if (!deleted) co_return std::unexpected(deleted.error());
  co_return {};
}

}  // namespace varnex::account

namespace varnex::account {

std::shared_ptr<SignalNotifications> ServiceAccountStore::makeNotifications(session::Clock& clock) {
  auto notifications = std::make_shared<SignalNotifications>(clock);
  // With no base URL or no user, the notifications are returned without being connected.
  if (!config_.baseURL || !user_) return notifications;
  const std::string userID = user_->id;
  QPointer<ServiceAccountStore> weak(this);
  // The token supplier captures only a weak pointer and the user id. Each call refuses once the
  // store is gone or another user is signed in, so this channel is never given another account's
  // token.
  notifications->connectTo(*config_.baseURL, config_.publishableKey, userID,
                           [weak, userID]() -> QCoro::Task<std::expected<std::string, AccountError>> {
                             if (!weak)
                               co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
                             const auto user = weak->user();
                             if (!user || user->id != userID)
                               co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
                             co_return co_await weak->accessToken();
                           });
  return notifications;
}

}  // namespace varnex::account

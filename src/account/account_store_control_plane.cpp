#include "account/control_plane_reply.h"
#include "account/service_account_store.h"

#include <QPointer>

#include <utility>

// The account store's requests to the control plane: the bearer token without the client key, 10 s,
// at most 2 MiB of reply.
namespace varnex::account {

QCoro::Task<std::expected<std::string, AccountError>> ServiceAccountStore::controlPlane(
    std::string path, std::optional<session::Json> body) {
  QPointer<ServiceAccountStore> self(this);
  if (!usesControlPlane() || !config_.controlPlaneURL)
    co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));
  const QUrl base = *config_.controlPlaneURL;
  if (!AccountRequests::join(base, path).isValid())
    co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));
  auto token = co_await accessToken();
  if (!self) co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  if (!token) co_return std::unexpected(token.error());
  const HttpMethod method = body ? HttpMethod::post : HttpMethod::get;
  session::Json payload = body ? std::move(*body) : session::Json();
  co_return co_await requests_.send(base, std::move(path), std::move(payload), std::move(*token), method,
                                    kControlPlaneRules);
}

QCoro::Task<std::expected<session::SignalResponse, AccountError>> ServiceAccountStore::link(
    session::SignedSignal signal) {
  std::string path = "api/link";
  std::optional<session::Json> json = signal.toJson();
  auto body = co_await controlPlane(std::move(path), std::move(json));
  if (!body) co_return std::unexpected(body.error());
  co_return decodeLinkReply(*body);
}

QCoro::Task<std::expected<session::SignalResponse, AccountError>> ServiceAccountStore::signAndLink(
    session::SignalMessage message) {
  auto signedSignal = sign(message);
  if (!signedSignal) co_return std::unexpected(signedSignal.error());
  co_return co_await link(std::move(*signedSignal));
}

}  // namespace varnex::account

namespace varnex::account {

std::shared_ptr<SignalNotifications> ServiceAccountStore::makeNotifications(session::Clock& clock) {
  auto notifications = std::make_shared<SignalNotifications>(clock);
  if (!config_.baseURL || !user_) return notifications;
  const std::string userID = user_->id;
  QPointer<ServiceAccountStore> weak(this);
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

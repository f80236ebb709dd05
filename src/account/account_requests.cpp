#include "account/account_requests.h"

#include <qcoro/qcoronetworkreply.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <memory>

namespace varnex::account {
namespace {

bool isTransientNetworkError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return true;
    default:
      return false;
  }
}

QByteArray verb(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "GET";
    case HttpMethod::post:
      return "POST";
    case HttpMethod::del:
      return "DELETE";
  }
  return "GET";
}

struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    if (reply != nullptr) reply->deleteLater();
  }
};

}  // namespace

AccountRequests::AccountRequests(QNetworkAccessManager& network, std::string publishableKey, AccountTime time)
    : network_(network), publishableKey_(std::move(publishableKey)), time_(std::move(time)) {}

QUrl AccountRequests::join(const QUrl& base, const std::string& path) {
  QUrl directory = base;
  QString basePath = directory.path();
  if (!basePath.endsWith('/')) basePath += '/';
  directory.setPath(basePath);
  directory.setQuery(QString());
  directory.setFragment(QString());
  return directory.resolved(QUrl(QString::fromStdString(path)));
}

QCoro::Task<std::expected<std::string, AccountError>> AccountRequests::send(QUrl base, std::string path,
                                                                            session::Json body,
                                                                            std::optional<std::string> token,
                                                                            HttpMethod method, ReplyUse use,
                                                                            RequestRules rules) {
  const QUrl url = join(base, path);
  if (!url.isValid()) co_return std::unexpected(AccountError::of(AccountErrorKind::unconfigured));

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
  if (rules.sendsClientKey) request.setRawHeader("apikey", QByteArray::fromStdString(publishableKey_));
  if (token) request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(*token));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // Replies come unencoded. Left to itself the network library asks for gzip, deflate, zstd and brotli,
  // decodes the reply and drops its Content-Length, and then takes a body cut short by the connection,
  // or a stream cut inside whole framing, for a whole one. Unencoded, the length it announces is checked.
  request.setRawHeader("Accept-Encoding", "identity");

  QByteArray payload;
  if (method == HttpMethod::post) {
    const auto text = session::encodeJson(body.is_null() ? session::Json::object() : body);
    if (!text) co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
    payload = QByteArray::fromStdString(*text);
  }
  std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
      method == HttpMethod::get ? network_.get(request)
                                : network_.sendCustomRequest(request, verb(method), payload));

  // A body past the limit is refused as soon as it passes it, whether the length is announced or not.
  const std::size_t maxBodyBytes = rules.maxBodyBytes;
  auto oversized = std::make_shared<bool>(false);
  QNetworkReply* raw = reply.get();
  QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, oversized, maxBodyBytes] {
    const auto length = raw->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > static_cast<qint64>(maxBodyBytes)) {
      *oversized = true;
      raw->abort();
    }
  });
  QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                   [raw, oversized, maxBodyBytes](qint64 received, qint64) {
                     if (!*oversized && received > static_cast<qint64>(maxBodyBytes)) {
                       *oversized = true;
                       raw->abort();
                     }
                   });
  // The limit holds on what the reply holds for us to read as well as on what it announces and counts.
  QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, oversized, maxBodyBytes] {
    if (!*oversized && raw->bytesAvailable() > static_cast<qint64>(maxBodyBytes)) {
      *oversized = true;
      raw->abort();
    }
  });
  auto timedOut = std::make_shared<bool>(false);
  QPointer<QNetworkReply> guard(raw);
  auto deadline = time_.timers->after(session::ClockKind::uptime, rules.timeoutSeconds, [guard, timedOut] {
    if (guard && guard->isRunning()) {
      *timedOut = true;
      guard->abort();
    }
  });

  if (raw->isRunning()) {
    const bool finished = co_await qCoro(raw).waitForFinished();
    if (!finished && raw->isRunning())
      co_return std::unexpected(AccountError::of(AccountErrorKind::cancelled));
  }
  deadline.reset();

  const QVariant statusAttribute = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (*timedOut) {
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = "The request timed out.";
    error.transientNetwork = true;
    co_return std::unexpected(error);
  }
  if (*oversized) {
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    if (status >= 200 && status <= 299)
      co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
    if (status == 0) co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
    // Only the status and headers are read: a 429 body this large holds no readable provider error.
    const std::string retryAfter = raw->rawHeader("Retry-After").toStdString();
    co_return std::unexpected(failureFor(
        status, {},
        raw->hasRawHeader("Retry-After") ? std::optional<std::string_view>(retryAfter) : std::nullopt,
        time_.wallTime()));
  }
  if (!statusAttribute.isValid()) {
    if (raw->error() == QNetworkReply::NoError)
      co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = raw->errorString().toStdString();
    error.transientNetwork = isTransientNetworkError(raw->error());
    co_return std::unexpected(error);
  }
  const int status = statusAttribute.toInt();
  const QByteArray data = raw->readAll();
  if (status < 200 || status > 299) {
    const std::string retryAfter = raw->rawHeader("Retry-After").toStdString();
    co_return std::unexpected(failureFor(
        status, std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
        raw->hasRawHeader("Retry-After") ? std::optional<std::string_view>(retryAfter) : std::nullopt,
        time_.wallTime()));
  }
  // A success status says nothing of the body: one cut short by the connection, or one the decoder
  // refused, did not arrive whole.
  if (raw->error() != QNetworkReply::NoError) {
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = raw->errorString().toStdString();
    error.transientNetwork = isTransientNetworkError(raw->error());
    co_return std::unexpected(error);
  }
  if (static_cast<std::size_t>(data.size()) > maxBodyBytes)
    co_return std::unexpected(AccountError::of(AccountErrorKind::rejected));
  // A body in a coding that was not asked for is left as it came, unread: whether it arrived whole cannot
  // be told without decoding it, so it fails as a cut body does, to be tried again.
  const QByteArray coding = raw->rawHeader("Content-Encoding").trimmed().toLower();
  if (!coding.isEmpty() && coding != "identity") {
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = "The account service sent a reply in an encoding that was not asked for.";
    error.transientNetwork = true;
    co_return std::unexpected(error);
  }
  // The network library ends a body short of its announced length with an error; checked here as well, so
  // that no path can hand over part of a body as the whole.
  const QVariant announced = raw->header(QNetworkRequest::ContentLengthHeader);
  if (announced.isValid() && announced.toLongLong() != data.size()) {
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = "The reply ended before its announced length.";
    error.transientNetwork = true;
    co_return std::unexpected(error);
  }
  // Without an announced length the body ends with its last chunk or with the connection, and the network
  // library now and then takes a chunked body cut by the connection for a whole one (when the close
  // meets the reply before its head is read), empty when the cut came before the first chunk; a head
  // without length or chunking ended by the connection always comes as whole. Every body this program
  // reads is one JSON document, and a document cut short, or never begun, does not parse: such a body
  // fails as a cut one does, to be tried again. A 204 has no body by its status: nothing of it was cut.
  // An answer the program ignores may be text or HTML: nothing tells whether it is whole, and nothing
  // of it is used.
  if (use == ReplyUse::read && !announced.isValid() && status != 204 &&
      !session::parseJson(std::string_view(data.constData(), static_cast<std::size_t>(data.size())))) {
    AccountError error = AccountError::of(AccountErrorKind::network);
    error.detail = "The reply ended before it was whole.";
    error.transientNetwork = true;
    co_return std::unexpected(error);
  }
  co_return data.toStdString();
}

}  // namespace varnex::account

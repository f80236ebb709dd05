#pragma once

#include "account/account_error.h"
#include "account/account_time.h"
#include "session/json.h"

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

class QNetworkAccessManager;

// Requests to the account service (and, with another base URL, to the control plane): every request
// carries the client key and, when given, the bearer token, and asks for an unencoded reply; it gets 20 s
// and may answer with at most 1 MiB; an HTTP failure becomes an AccountError by one mapping, and a body
// cut short, or sent in a coding that was not asked for, is a transient network failure. Never retries,
// never logs. Main thread.
namespace varnex::account {

enum class HttpMethod { get, post, del };

// Whether the program reads the body of a request's answer. A read answer is one JSON document, so a body
// that ends with the connection or its last chunk and is not one (an empty one too) was cut; an answer
// that is ignored is whole whatever it holds, as long as no announced length says otherwise.
enum class ReplyUse { read, ignored };

// What differs between the services a request goes to: its time-out, its largest reply and whether it
// carries the client key.
struct RequestRules {
  double timeoutSeconds = 20;
  std::size_t maxBodyBytes = 1'048'576;
  bool sendsClientKey = true;
};

class AccountRequests {
 public:
  static constexpr double kTimeoutSeconds = 20;
  static constexpr std::size_t kMaxBodyBytes = 1'048'576;

  AccountRequests(QNetworkAccessManager& network, std::string publishableKey, AccountTime time);

  // Sends `method` to `path` below `base` (a base with a path keeps it as a prefix; `path` may carry a
  // query). POST bodies are `body` as compact JSON; GET and DELETE send no body but still say
  // "Content-Type: application/json". Returns the response body: for a read answer, one whole JSON
  // document unless a length was announced and met (then possibly empty); for an ignored one, whatever
  // came, possibly empty.
  [[nodiscard]] QCoro::Task<std::expected<std::string, AccountError>> send(QUrl base, std::string path,
                                                                           session::Json body,
                                                                           std::optional<std::string> token,
                                                                           HttpMethod method, ReplyUse use,
                                                                           RequestRules rules = {});

  // `path` resolved directly below `base`'s path.
  [[nodiscard]] static QUrl join(const QUrl& base, const std::string& path);

 private:
  QNetworkAccessManager& network_;
  std::string publishableKey_;
  AccountTime time_;
};

}  // namespace varnex::account

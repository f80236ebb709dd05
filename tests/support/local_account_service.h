#pragma once

#include "child_lifetime.h"
#include "session/json.h"
#include "support/event_loop.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace varnex::testing_support {

// The local account service (tests/support/account_service/, Python with aiohttp) in its own process on
// 127.0.0.1, and the test's side door to it: issued codes, the requests it saw, the header rules they
// broke, and switches for faults. The process ends with the object.
class LocalAccountService {
 public:
  // With `clockFile`, the service reads its wall clock (seconds since 1970, as text) from that file, so
  // that a test on the stepped clock keeps the service's expiry checks in step with it.
  explicit LocalAccountService(std::string publishableKey = "test-publishable-key",
                               std::optional<std::string> clockFile = std::nullopt)
      : key_(std::move(publishableKey)) {
    application();
    endsWithTest(process_);
    process_.setProgram("/usr/bin/python3");
    QStringList arguments{
        QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/account_service/account_service.py"), "--key",
        QString::fromStdString(key_)};
    if (clockFile) arguments << "--clock-file" << QString::fromStdString(*clockFile);
    process_.setArguments(arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    QByteArray output;
    const bool listening = waitUntil(
        [&] {
          output += process_.readAllStandardOutput();
          return output.contains('\n') || process_.state() == QProcess::NotRunning;
        },
        std::chrono::seconds(90));
    const auto line = output.trimmed();
    if (!listening || !line.startsWith("PORT ")) {
      ADD_FAILURE() << "the local account service did not start: " << line.toStdString();
      return;
    }
    port_ = line.mid(5).toInt();
  }

  ~LocalAccountService() {
    process_.kill();
    process_.waitForFinished(10'000);
  }

  LocalAccountService(const LocalAccountService&) = delete;
  LocalAccountService& operator=(const LocalAccountService&) = delete;

  [[nodiscard]] bool running() const { return port_ != 0; }
  [[nodiscard]] const std::string& publishableKey() const { return key_; }
  [[nodiscard]] std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The code the service "mailed" to `email` last, if any.
  [[nodiscard]] std::optional<std::string> codeFor(const std::string& email) {
    const auto reply = call(
        "GET", "test/code?email=" + QUrl::toPercentEncoding(QString::fromStdString(email)).toStdString());
    if (!reply.contains("code") || !reply["code"].is_string()) return std::nullopt;
    return reply["code"].get<std::string>();
  }

  // {"requests" (each with "method", "path", "query", "rawQuery", the headers and the body), "violations",
  // "logouts", "hosts", "deletedHosts", "usedRefreshTokens", "users", the control plane's and the realtime
  // socket's records}.
  [[nodiscard]] session::Json state() { return call("GET", "test/state"); }

  // {"expiresIn", "uppercaseUserIDs", "linkFaults": [{"action", "actor", "status", "times", "hold", "cut"
  // (the host's inbox only: {"encoding": "gzip", "deflate", "zstd" or "identity", "then": "close" or
  // "reset"}, the real answer in that coding whatever was asked for, cut after half its announced length;
  // or {"headOnly": true, "then": "close"}, the head without a length or chunking, then the end)}],
  // "release" (answers every held signal), "iceServers", "joinStatus", "realtimeMode" (a hostile
  // realtime service: "silentUpgrade", "silentJoin", "pingFlood", "textFlood", "fragmentFlood",
  // "closeAfterJoin"), "faults": [{"path", "method" (any when absent),
  // "status", "headers", "body", "bodyBytes", "streamed", "delay", "times", "announce" and "then" ("close" or
  // "reset": the body is cut short of the announced length), "gzipBytes" (a gzip body of that decoded
  // size), "gzipBody", "hold" (until "release"), "holdReply" (the answer
  // held until "release"), "answerText" and "framing" (the usual answer, its body replaced by that text
  // without a length: "chunked", or "close" for one ended by the connection; its status unless "status"
  // is given)}], "hosts": [rows], "online": {host id: bool} (what
  // "api/hosts" says), "idTokens": {token: {"email", "nonceHash"}}}.
  void configure(const session::Json& settings) {
    static_cast<void>(call("POST", "test/configure", settings));
  }

  // An access token of the account of `email` (created on first use), as a viewer signed in there holds.
  [[nodiscard]] std::string sessionFor(const std::string& email) {
    const auto reply = call(
        "GET", "test/session?email=" + QUrl::toPercentEncoding(QString::fromStdString(email)).toStdString());
    return reply.value("access_token", std::string());
  }

  // To every open realtime socket: {"text": frame} sends a frame ({"repeat": n} times), {"fragmented":
  // message, "frames": n} sends the message in n frames (its first n - 1 characters one a frame, the rest
  // in the last), {"pings": n} sends n pings of 125 bytes, {"drop": true} cuts the connection.
  void realtime(const session::Json& action) { static_cast<void>(call("POST", "test/realtime", action)); }

  // Requests whose path starts with `pathPrefix`.
  [[nodiscard]] session::Json requestsTo(const std::string& pathPrefix) {
    session::Json out = session::Json::array();
    const auto all = state();
    for (const auto& r : all["requests"])
      if (r["path"].get<std::string>().starts_with(pathPrefix)) out.push_back(r);
    return out;
  }

 private:
  session::Json call(const char* method, const std::string& path, const session::Json& body = {}) {
    QNetworkRequest request(QUrl(QString::fromStdString(baseURL() + path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = std::string_view(method) == "GET"
                               ? network_.get(request)
                               : network_.post(request, QByteArray::fromStdString(body.dump()));
    std::unique_ptr<QNetworkReply> owned(reply);
    if (!waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the local account service did not answer " << path;
      return session::Json::object();
    }
    const auto text = reply->readAll().toStdString();
    auto json = session::parseJson(text);
    if (!json) {
      ADD_FAILURE() << "the local account service answered " << path << " with " << text;
      return session::Json::object();
    }
    return *json;
  }

  std::string key_;
  QProcess process_;
  QNetworkAccessManager network_;
  int port_ = 0;
};

}  // namespace varnex::testing_support

#pragma once

#include "session/base64.h"
#include "session/identifier.h"
#include "session/json.h"
#include "session/p256.h"
#include "session/signal_connection.h"
#include "session/signal_message.h"
#include "session/signed_signal.h"
#include "support/event_loop.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::testing_support {

// A viewer device of the same account, scripted by the test: its own P-256 key and client identifier,
// signed in with its own token, posting signed "request", "answer", "candidate" and "end" messages to the
// local control plane and reading its connections back with "poll". It computes the verification code
// from the host's offer and its own answer, as a real viewer shows it.
class ScriptedViewer {
 public:
  // `controlPlane` ends with "/"; `accountID` and `hostID` are those of the host it calls; `wallTime`
  // is the clock its messages' expiry is built from.
  ScriptedViewer(std::string controlPlane, std::string token, std::string accountID, std::string hostID,
                 std::function<double()> wallTime)
      : controlPlane_(std::move(controlPlane)),
        token_(std::move(token)),
        accountID_(std::move(accountID)),
        hostID_(std::move(hostID)),
        wallTime_(std::move(wallTime)),
        key_(freshKey()),
        clientID_(session::makeLowercaseUUID()) {}

  [[nodiscard]] const std::string& clientID() const { return clientID_; }
  [[nodiscard]] std::string publicKey() const { return session::base64Encode(key_.publicKeyDer()); }
  // Signs the viewer's next messages with another key (a device whose key changed, or an impostor).
  void useKey(session::P256SigningKey key) { key_ = std::move(key); }

  // Speaks under another device's identifier (a replayer that copied it).
  void useClientID(std::string clientID) { clientID_ = std::move(clientID); }

  // Posts a new request with `body` (clientName, trickle, persistentIdentity ...); its request id.
  std::string request(session::SignalBody body) {
    const std::string requestID = session::makeLowercaseUUID();
    EXPECT_EQ(post(message("request", requestID, std::move(body))), 200) << "the request was refused";
    return requestID;
  }
  // Posts an envelope as it is (a replay).
  int postEnvelope(const session::SignedSignal& envelope) { return postJson(envelope.toJson()); }

  // The connection as the control plane keeps it.
  std::optional<session::SignalConnection> poll(const std::string& requestID) {
    session::Json reply;
    if (post(message("poll", requestID, {}), &reply) != 200 || !reply.contains("connection"))
      return std::nullopt;
    return session::SignalConnection::fromJson(reply["connection"]);
  }

  // Answers the host's offer with `description`; `offerHash` replaces the offer's digest when given.
  int answer(const std::string& requestID, const std::string& description,
             std::optional<std::string> offerHash = std::nullopt) {
    const auto connection = poll(requestID);
    if (!connection || !connection->offer) {
      ADD_FAILURE() << "no offer to answer";
      return 0;
    }
    session::SignalBody body;
    body.description = description;
    body.offerHash = offerHash ? *offerHash : connection->offer->payloadDigest();
    const auto envelope = sign(message("answer", requestID, std::move(body)));
    answers_[requestID] = envelope;
    return postJson(envelope.toJson());
  }

  // The description the host's offer carries (its signature checked against the host's key as sent).
  std::optional<std::string> offerDescription(const std::string& requestID) {
    const auto body = offerBody(requestID);
    if (!body || !body->description) return std::nullopt;
    return *body->description;
  }
  // The whole body of the host's offer, once posted and opened.
  std::optional<session::SignalBody> offerBody(const std::string& requestID) {
    const auto connection = poll(requestID);
    if (!connection || !connection->offer) return std::nullopt;
    const auto opened = connection->offer->open(hostExpectation("offer", requestID), wallTime_());
    if (!opened) return std::nullopt;
    return opened->body;
  }
  // Every candidate the host has posted for the request so far, in order; each envelope opened.
  std::vector<session::SignalCandidate> hostCandidates(const std::string& requestID) {
    std::vector<session::SignalCandidate> all;
    const auto connection = poll(requestID);
    if (!connection || !connection->hostCandidates) return all;
    for (const session::SignedSignal& envelope : *connection->hostCandidates) {
      const auto opened = envelope.open(hostExpectation("candidate", requestID), wallTime_());
      if (!opened) {
        ADD_FAILURE() << "a host candidate message does not open";
        continue;
      }
      for (const auto& candidate : opened->body.candidates.value_or(std::vector<session::SignalCandidate>{}))
        all.push_back(candidate);
    }
    return all;
  }

  int candidates(const std::string& requestID, std::vector<session::SignalCandidate> candidates) {
    session::SignalBody body;
    body.candidates = std::move(candidates);
    body.descriptionHash = answers_.at(requestID).payloadDigest();
    return post(message("candidate", requestID, std::move(body)));
  }

  int cancel(const std::string& requestID) { return post(message("end", requestID, {})); }

  // The code this viewer shows: from the host's offer and its own answer.
  std::string pairingCode(const std::string& requestID) {
    const auto connection = poll(requestID);
    if (!connection || !connection->offer || !answers_.contains(requestID)) return {};
    return session::SignedSignal::pairingCode(*connection->offer, answers_.at(requestID));
  }

 private:
  static session::P256SigningKey freshKey() {
    auto key = session::P256SigningKey::generate();
    if (!key) ADD_FAILURE() << "no key";
    return std::move(*key);
  }

  session::SignalExpectation hostExpectation(const char* action, const std::string& requestID) const {
    session::SignalExpectation expected;
    expected.accountID = accountID_;
    expected.hostID = hostID_;
    expected.actor = "host";
    expected.action = action;
    expected.clientID = clientID_;
    expected.requestID = requestID;
    return expected;
  }
  session::SignalMessage message(const char* action, const std::string& requestID, session::SignalBody body) {
    return session::SignalMessage::make(action, "client", accountID_, hostID_, clientID_, requestID,
                                        std::move(body), wallTime_());
  }
  session::SignedSignal sign(const session::SignalMessage& m) {
    auto envelope = session::SignedSignal::signing(m, key_);
    if (!envelope) ADD_FAILURE() << "signing failed";
    return envelope.value_or(session::SignedSignal{});
  }
  int post(const session::SignalMessage& m, session::Json* reply = nullptr) {
    return postJson(sign(m).toJson(), reply);
  }
  int postJson(const session::Json& body, session::Json* replyJson = nullptr) {
    QNetworkRequest request(QUrl(QString::fromStdString(controlPlane_ + "api/link")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(token_));
    std::unique_ptr<QNetworkReply> reply(network_.post(request, QByteArray::fromStdString(body.dump())));
    if (!waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the control plane did not answer";
      return 0;
    }
    if (replyJson != nullptr)
      *replyJson = session::parseJson(reply->readAll().toStdString()).value_or(session::Json());
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  }

  std::string controlPlane_;
  std::string token_;
  std::string accountID_;
  std::string hostID_;
  std::function<double()> wallTime_;
  session::P256SigningKey key_;
  std::string clientID_;
  std::map<std::string, session::SignedSignal> answers_;
  QNetworkAccessManager network_;
};

}  // namespace varnex::testing_support

#pragma once

#include "session/base64.h"
#include "session/pairing_description.h"
#include "session/signal_message.h"
#include "session/signed_signal.h"
#include "session/usb_display_invitation.h"
#include "support/cable_phone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The phone's side of a wired request, built on our own records: it signs its request and answer with
// its own key, opens the host's offer and approval, and answers the offer's description in kind. It
// speaks over the phone's end of a cable connection (`Socket`), one frame at a time.
namespace varnex::testing_support {

class PhoneSimulator {
 public:
  PhoneSimulator(std::string hostID, session::P256SigningKey key)
      : hostID_(std::move(hostID)), key_(std::move(key)) {}

  std::string clientID = "16fd2706-8baf-433b-82eb-8c7fada847da";
  std::string requestID = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

  [[nodiscard]] const session::P256SigningKey& key() const { return key_; }
  [[nodiscard]] std::string publicKey() const { return session::base64Encode(key_.publicKeyDer()); }

  [[nodiscard]] session::SignedSignal sign(const std::string& action, session::SignalBody body,
                                           double now) const {
    const auto message =
        session::SignalMessage::make(action, "client", session::USBDisplayInvitation::kLocalScope, hostID_,
                                     clientID, requestID, std::move(body), now);
    auto signal = session::SignedSignal::signing(message, key_);
    if (!signal) ADD_FAILURE() << "the phone could not sign";
    return signal.value_or(session::SignedSignal{});
  }

  [[nodiscard]] session::SignedSignal request(session::SignalBody body, double now) const {
    if (!body.extendedDisplaySize) body.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
    return sign("request", std::move(body), now);
  }

  // Opens a host signal of `action` (the host's key is taken as it comes, as a new phone does).
  [[nodiscard]] std::optional<session::SignalMessage> open(const session::SignedSignal& signal,
                                                           const std::string& action, double now) const {
    const auto message = signal.open({.accountID = session::USBDisplayInvitation::kLocalScope,
                                      .hostID = hostID_,
                                      .actor = "host",
                                      .action = action,
                                      .clientID = clientID,
                                      .requestID = requestID,
                                      .trustedPublicKey = std::nullopt},
                                     now);
    if (!message) return std::nullopt;
    return *message;
  }

  // The answer to an offer whose body carries the offer's description: the same session and features.
  [[nodiscard]] session::SignedSignal answer(const session::SignedSignal& offer,
                                             const session::SignalBody& offerBody, double now,
                                             std::optional<bool> datagrams = std::nullopt) const {
    auto description = session::PairingDescription::decode(offerBody.description.value_or(""),
                                                           session::PairingDescription::kOffer, now);
    EXPECT_TRUE(description.has_value()) << "the offer's description does not decode";
    auto answered = description.value_or(session::PairingDescription(session::PairingDescription::Fields{}));
    answered.kind = session::PairingDescription::kAnswer;
    answered.sdp =
        "v=0\r\na=fingerprint:sha-256 EF:01\r\na=candidate:1 1 udp 2122260223 127.0.0.1 61000 typ host\r\n";
    session::SignalBody body;
    body.offerHash = offer.payloadDigest();
    body.description = answered.encoded().value_or("");
    body.usbMediaDatagrams = datagrams;
    return sign("answer", std::move(body), now);
  }

 private:
  std::string hostID_;
  session::P256SigningKey key_;
};

}  // namespace varnex::testing_support

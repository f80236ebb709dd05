#pragma once

#include "session/base64.h"
#include "session/p256.h"
#include "session/signed_signal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Keys, identifiers and envelope builders shared by the signalling tests.
namespace varnex::testing_support {

inline constexpr double kNow = 1'700'000'000.0;
inline constexpr std::string_view kAccountID = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::string_view kHostID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kClientID = "16fd2706-8baf-433b-82eb-8c7fada847da";
inline constexpr std::string_view kRequestID = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

// What the host expects of the viewer's request with the identifiers above.
inline session::SignalExpectation expectRequest() {
  return {.accountID = kAccountID,
          .hostID = kHostID,
          .actor = "client",
          .action = "request",
          .clientID = kClientID,
          .requestID = kRequestID,
          .trustedPublicKey = std::nullopt};
}

// Fixed private scalars, so failures reproduce.
inline session::P256SigningKey fixedKey(std::uint8_t seed) {
  session::P256Scalar scalar{};
  for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(seed + i * 7);
  auto key = session::P256SigningKey::fromRawScalar(scalar);
  if (!key) ADD_FAILURE() << "fixed key refused";
  return std::move(*key);
}

inline session::SignedSignal signOrFail(const session::SignalMessage& message,
                                        const session::P256SigningKey& key) {
  auto envelope = session::SignedSignal::signing(message, key);
  if (!envelope) ADD_FAILURE() << "signing failed";
  return envelope.value_or(session::SignedSignal{});
}

// An envelope around arbitrary bytes, validly signed: reaches the checks behind the signature with
// content that our own encoder would never write.
inline session::SignedSignal sealBytes(std::string_view bytes, const session::P256SigningKey& key) {
  const auto raw = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!raw) ADD_FAILURE() << "signing failed";
  return {session::base64Encode(bytes), session::base64Encode(raw.value_or(session::P256RawSignature{})),
          session::base64Encode(key.publicKeyDer())};
}

}  // namespace varnex::testing_support

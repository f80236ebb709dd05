// Opens the JSON text of an envelope as a receiver would. Whatever the input, opening must refuse or
// accept without crashing; what it accepts must meet every expectation; and any payload that decodes as
// a message must encode and decode to itself. The seeds are validly signed envelopes for the expectation
// below, so mutations reach the checks behind the signature as well as the ones before it.
#include "session/base64.h"
#include "session/digest.h"
#include "session/signed_signal.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace varnex::session;

constexpr double kNow = 1'700'000'000.0;
const SignalExpectation kExpected{.accountID = "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                  .hostID = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                  .actor = "client",
                                  .action = "request",
                                  .clientID = "16fd2706-8baf-433b-82eb-8c7fada847da",
                                  .requestID = "886313e1-3b8a-5372-9b90-0c9aee199e5d",
                                  .trustedPublicKey = std::nullopt};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  const auto envelope = SignedSignal::fromJson(*json);
  if (!envelope) return 0;

  const auto opened = envelope->open(kExpected, kNow);
  if (opened) {
    check(opened->version == 1 && opened->purpose == "varnex.signal");
    check(opened->accountID == "0f8fad5b-d9cb-469f-a165-70867728950e");
    check(opened->hostID == kExpected.hostID && opened->actor == "client" && opened->action == "request");
    check(opened->clientID == kExpected.clientID && opened->requestID == kExpected.requestID);
    check(opened->expiresAt > kNow && opened->expiresAt <= kNow + 301);
  }
  // Opening keeps no state: the same envelope gives the same answer again.
  const auto again = envelope->open(kExpected, kNow);
  check(opened.has_value() == again.has_value());
  if (!opened) check(opened.error() == again.error());

  check(isLowercaseSha256Hex(envelope->payloadDigest()));
  check(SignedSignal::pairingCode(*envelope, *envelope).size() == 19);

  if (const auto bytes = base64Decode(envelope->payload)) {
    const auto message =
        SignalMessage::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (message) {
      if (const auto encoded = encodeJson(message->toJson()))
        check(SignalMessage::decode(*encoded) == message);
    }
  }
  return 0;
}

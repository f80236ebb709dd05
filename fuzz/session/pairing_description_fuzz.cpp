// Feeds arbitrary bytes to the pairing-description decoder (as an offer and as an answer) and to the
// stereo Opus rewrite. The decoder must refuse or accept without crashing; whatever it accepts must
// encode and decode to itself and must validate as the answer to an identical offer. The rewrite must
// leave a description without an audio section untouched, and rewriting its own result changes nothing.
#include "session/desktop_audio_sdp.h"
#include "session/pairing_description.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace varnex::session;

// Fixed so that seeds with an expiry of 1700000300 stay inside the accepted window.
constexpr double kNow = 1'700'000'000.0;

bool hasAudioSection(std::string_view sdp) {
  const std::string_view separator = sdp.contains("\r\n") ? "\r\n" : "\n";
  return sdp.starts_with("m=audio ") || sdp.contains(std::string(separator) + "m=audio ");
}

void checkStereoRewrite(std::string_view sdp) {
  for (const bool receiving : {false, true}) {
    const std::string rewritten = DesktopAudioSDP::enableStereoOpus(sdp, receiving);
    if (!hasAudioSection(sdp) && rewritten != sdp) std::abort();
    if (DesktopAudioSDP::enableStereoOpus(rewritten, receiving) != rewritten) std::abort();
  }
}

void checkDecode(std::string_view text, std::string_view kind) {
  const auto decoded = PairingDescription::decode(text, kind, kNow);
  if (!decoded) {
    if (decoded.error() != ProtocolFailure::invalidInvitation) std::abort();
    return;
  }
  const auto encoded = decoded->encoded();
  if (!encoded) std::abort();
  // A number written shorter than its canonical form can push a text at the size limit just over it.
  if (encoded->size() <= PairingDescription::kMaxTextBytes) {
    const auto again = PairingDescription::decode(*encoded, kind, kNow);
    if (!again || *again != *decoded) std::abort();
  }
  if (kind == PairingDescription::kAnswer) {
    PairingDescription offer = *decoded;
    offer.kind = PairingDescription::kOffer;
    offer.hideCapturedCursor.reset();
    if (!decoded->validateAnswer(offer, kNow)) std::abort();
    if (decoded->validateAnswer(offer, decoded->expiresAt) != std::unexpected(ProtocolFailure::expired))
      std::abort();
  }
  checkStereoRewrite(decoded->sdp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDecode(text, PairingDescription::kOffer);
  checkDecode(text, PairingDescription::kAnswer);
  checkStereoRewrite(text);
  return 0;
}

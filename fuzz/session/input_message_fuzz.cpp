// Decodes arbitrary text as a control-channel input message and as a pointer sample, and runs whatever
// decodes through an input authority made for it. Checks: decoding never crashes, what decodes
// re-encodes to itself, a refused message leaves the authority unchanged, an accepted one cannot be
// replayed, and an accepted sample lies on the display.
#include "session/input_authority.h"
#include "session/protocol_rules.h"
#include "session/text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace varnex::session;

bool sameState(const InputAuthority& a, const InputAuthority& b) {
  return a.lastSequence() == b.lastSequence() && a.lastReliableInteraction() == b.lastReliableInteraction() &&
         a.lastPointerSequence() == b.lastPointerSequence() && a.heldButtons() == b.heldButtons() &&
         a.deadline() == b.deadline() && a.revoked() == b.revoked();
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool allowsControl = size % 2 == 0;

  if (const auto message = InputMessage::decode(text)) {
    check(InputMessage::fromJson(message->toJson()) == message);
    InputAuthority authority(message->sessionID, message->geometryRevision, allowsControl, 0);
    const auto before = authority;
    const auto result = authority.accept(*message, 1);
    if (!result) {
      check(sameState(before, authority));
    } else {
      check(authority.lastSequence() == message->sequence);
      check(authority.deadline() == 1 + InputAuthority::kLeaseSeconds);
      if (const auto* typed = std::get_if<TextAction>(&*result)) check(utf16Length(typed->text) <= 256u);
      if (const auto* pointer = std::get_if<PointerAction>(&*result))
        check(isUnitCoordinate(pointer->x) && isUnitCoordinate(pointer->y));
      const auto replay = authority.accept(*message, 2);
      check(!replay && replay.error() == ProtocolFailure::staleSequence);
    }
  }

  if (const auto sample = PointerSample::decode(text)) {
    check(PointerSample::fromJson(sample->toJson()) == sample);
    InputAuthority authority(sample->sessionID, sample->geometryRevision, allowsControl, 0);
    if (const auto action = authority.acceptPointer(*sample, 1)) {
      const auto& pointer = std::get<PointerAction>(*action);
      check(isUnitCoordinate(pointer.x) && isUnitCoordinate(pointer.y));
      check(sample->reliableSequence == 0 && sample->sequence > 0 &&
            sample->sequence < (std::uint64_t{1} << 53));
      check(!authority.acceptPointer(*sample, 1));
    }
  }
  return 0;
}

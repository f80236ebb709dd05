// Reads arbitrary bytes as a cable stream in pieces whose sizes come from the input: every frame the
// reader completes has a payload within its kind's limit that encodes back to the bytes it came from,
// and a failed reader never completes another frame.
#include "session/cable_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  if (size == 0) return 0;
  const std::size_t stride = data[0] % 16 + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  CableFrameReader reader;
  std::size_t at = 0;
  std::size_t frameStart = 0;
  while (at < stream.size() && !reader.failed()) {
    const auto n = std::min({stride, reader.wanted(), stream.size() - at});
    check(n > 0);
    const auto step = reader.take(stream.subspan(at, n));
    at += n;
    if (!step) {
      check(reader.failed() && reader.wanted() == 0);
      break;
    }
    if (!*step) continue;
    const auto& frame = **step;
    check(!frame.payload.empty() && frame.payload.size() <= maxPayloadBytes(frame.kind));
    const auto encoded = encodeCableFrame(frame.kind, frame.payload);
    check(encoded.has_value());
    check(std::equal(encoded->begin(), encoded->end(),
                     stream.begin() + static_cast<std::ptrdiff_t>(frameStart)));
    frameStart = at;
  }
  if (reader.failed()) check(!reader.take(stream.first(0)).has_value());
  return 0;
}

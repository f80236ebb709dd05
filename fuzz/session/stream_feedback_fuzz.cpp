// Decodes arbitrary text as the viewer's stream feedback. Decoded feedback must round-trip; feedback
// that passes validation then drives the stream policy, whose profile must stay within the limits the
// encoder and the capture rely on.
#include "session/adaptive_stream_policy.h"
#include "session/stream_feedback.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSize(const varnex::session::StreamResolution& size) {
  using namespace varnex::session;
  check(size.width >= 2 && size.height >= 2 && size.width % 2 == 0 && size.height % 2 == 0);
  check(std::max(size.width, size.height) <= kMaxStreamLongSide &&
        size.width * size.height <= kMaxStreamArea);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnex::session;
  constexpr std::string_view kSession = "5f0c9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";
  const auto feedback = StreamFeedback::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!feedback) return 0;
  check(StreamFeedback::fromJson(feedback->toJson()) == feedback);
  if (!feedback->isValid(kSession)) return 0;

  // A few samples with the same feedback on three kinds of link, so that counters move.
  for (const int link : {0, 1, 2}) {
    AdaptiveStreamPolicy policy;
    AdaptiveStreamPolicy::Inputs in;
    in.feedback = feedback->normalized();
    in.availableBitrate = link == 0 ? 30e6 : 1.5e6;
    in.feedbackFresh = true;
    in.cable = link == 2;
    in.control = link != 2;
    in.relayed = link == 1;
    in.maximumCaptureFrameRate = 120;
    in.captureResolution = StreamResolution{3840, 2160};
    for (int sample = 0; sample < 4; ++sample) {
      const auto profile = policy.update(in);
      check(profile.fps >= 5 && profile.fps <= 120);
      check(profile.bitrate >= 2'500'000 && profile.bitrate <= 40'000'000);
      if (profile.capturePixelLimit) checkSize(*profile.capturePixelLimit);
      checkSize(profile.captureSize(5120, 2880, 1.0));
    }
  }
  return 0;
}

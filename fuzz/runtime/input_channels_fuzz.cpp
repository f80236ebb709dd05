// Drives the control and performance channels with what a hostile viewer could send: raw and well-formed
// input messages with chosen, repeated or wild sequence numbers, pointer packets, stream feedback, late
// application failures and text-focus reports, with the clock stepping in between. Nothing may reach the
// desktop after the session was ended, the session ends at most once, no more than 12 scroll steps wait,
// and everything the host sends back must be a reply or receipt a viewer accepts for this session.
#include "runtime/channel_fakes.h"
#include "session/input_receipt.h"
#include "session/json.h"
#include "session/mac_control_reply.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace varnex;
using testing_support::ChannelHarness;

// Reads the input in the same way as the audio harness, and adds flags, near-unit doubles and
// short arbitrary strings.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  bool flag() { return (byte() & 1) != 0; }
  // Byte 20 gives 0.0 and byte 220 gives 1.0, so bytes 0 to 19 and 221 to 255 fall outside the
  // unit range.
  double unit() { return byte() / 200.0 - 0.1; }  // mostly 0..1, sometimes just outside
  // The length is one byte modulo max + 1, and the characters may be any byte, including NUL and
  // bytes that are not UTF-8.
  std::string text(std::size_t max) {
    std::string out(byte() % (max + 1), '\0');
    for (auto& c : out) c = static_cast<char>(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

void check(bool holds) {
  if (!holds) std::abort();
}

constexpr std::array<const char*, 13> kKinds{"pointer",
                                             "button",
                                             "key",
                                             "scroll",
                                             "text",
                                             "appShortcut",
                                             "media",
                                             "openApplication",
                                             "activateApplication",
                                             "heartbeat",
                                             "releaseAll",
                                             "showDock",
                                             "unknown"};
// These words serve as key codes, identifiers and modifier names alike, so each field also
// receives values meant for the others.
constexpr std::array<const char*, 8> kWords{
    "KeyA",         "ShiftLeft",          "MetaLeft",        "playPause",
    "brightnessUp", "org.example.Editor", "mac-controls-v1", "text-focus-v1"};
constexpr std::array<const char*, 3> kHeartbeatTexts{"text-focus-off-v1", "workspace-apps-v1",
                                                     "mac-controls-v1"};

// Starts from the harness's well-formed message for the chosen kind, then tampers with it; each
// field is overridden only when its flag byte is odd.
session::InputMessage structured(Input& in, ChannelHarness& h) {
  auto m = h.message(kKinds[in.byte() % kKinds.size()]);
  // Cases 3 to 7, five of the eight values, keep the sequence number the harness assigned.
  switch (in.byte() % 8) {
    case 0:
      // With no authority yet, the sequence becomes 0.
      m.sequence = h.authority ? h.authority->lastSequence() : 0;  // a replay
      break;
    case 1:
      m.sequence = (std::uint64_t{1} << 53) + in.byte();  // past the bound
      break;
    case 2:
      m.geometryRevision += 1;
      break;
    default:
      break;
  }
  if (in.flag()) {
    m.x = in.unit();
    m.y = in.unit();
  }
  if (in.flag()) m.button = in.byte() % 4;
  if (in.flag()) m.down = in.flag();
  if (in.flag()) m.code = kWords[in.byte() % kWords.size()];
  if (in.flag())
    m.text = in.flag() ? std::string(kHeartbeatTexts[in.byte() % kHeartbeatTexts.size()]) : in.text(8);
  if (in.flag()) {
    m.deltaX = in.byte() - 128.0;
    m.deltaY = in.byte() - 128.0;
  }
  if (in.flag()) m.scrollPhase = static_cast<session::TrackpadScrollPhase>(in.byte() % 4);
  if (in.flag()) m.scrollIntervalMilliseconds = in.byte() % 60;
  if (in.flag()) m.requestReceipt = in.flag();
  if (in.flag()) m.shortcutModifiers = std::vector<std::string>{kWords[in.byte() % kWords.size()]};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // Inputs whose length is a multiple of 5 run with control disallowed; every other length allows
  // it.
  ChannelHarness h(/*allowsControl=*/(size % 5) != 0);
  while (!in.empty()) {
    // Recorded before each step: once a close has happened, that step must not hand anything to
    // the sink.
    const bool closedBefore = !h.closes.empty();
    const std::size_t handledBefore = h.sink.handled.size();
    switch (in.byte() % 9) {
      case 0:
        // Raw text of 0 to 255 arbitrary bytes.
        h.control->handleMessage(in.text(255));
        break;
      case 1:
      case 2:
        // Typed text that is not UTF-8 cannot be encoded; such bytes arrive as raw payloads (case 0).
        if (const auto text = session::encodeJson(structured(in, h).toJson()))
          h.control->handleMessage(*text);
        break;
      case 3: {
        std::vector<std::vector<std::uint8_t>> packets;
        // Between one and five packets, each either a well-formed sample (possible only once an
        // authority exists) or up to 40 raw bytes.
        const int count = 1 + in.byte() % 5;
        for (int i = 0; i < count; ++i) {
          if (in.flag() && h.authority) {
            packets.push_back(h.sample(in.byte(), in.unit(), in.unit()));
          } else {
            const auto raw = in.text(40);
            packets.emplace_back(raw.begin(), raw.end());
          }
        }
        h.performance->handlePointerPackets(packets);
        break;
      }
      case 4:
        h.performance->handleStreamFeedback(in.text(120));
        break;
      case 5:
        // Advances the fake timers by 0 to 0.1275.
        h.timers.advance(in.byte() * 0.0005);
        break;
      case 6:
        // Fires a pending completion picked by index, with one of six issue values; the same
        // completion can be picked again, so late and repeated completions are reached.
        if (!h.sink.completions.empty()) {
          h.sink.completions[in.byte() % h.sink.completions.size()](
              static_cast<session::MacControlIssue>(in.byte() % 6));
        }
        break;
      case 7:
        if (h.sink.focusEmit) h.sink.focusEmit(session::TextFocusSnapshot{});
        break;
      case 8:
        // Switches each fake sender between a large buffered amount and none.
        h.controlSent->buffered = in.flag() ? 70'000 : 0;
        h.performanceSent->buffered = in.flag() ? 4'000 : 0;
        break;
    }
    // Checked after every step: at most one close, no input after a close, and the scroll and
    // pointer-rate counters within their limits.
    check(h.closes.size() <= 1);
    check(!closedBefore || h.sink.handled.size() == handledBefore);
    check(h.performance->scrollPlayback().waiting() <= runtime::ScrollPlayback::kMaxWaitingSteps);
    check(h.performance->pointerRateCount() <= runtime::PerformanceChannel::kMaxPointerPacketsPerWindow);
  }
  // After the run, every text sent on the control channel must decode as a Mac control reply for
  // the harness session.
  for (const auto& text : h.controlSent->sent) {
    check(session::MacControlReply::decode(text, testing_support::kChannelSessionID).has_value());
  }
  // Every JSON sent on the performance channel must parse as an input receipt that matches the
  // harness session.
  for (const auto& json : h.performanceSent->json()) {
    const auto receipt = session::InputReceipt::fromJson(json);
    check(receipt && receipt->matches(testing_support::kChannelSessionID));
  }
  return 0;
}

#pragma once

#include "runtime/channel_session.h"
#include "runtime/control_channel.h"
#include "runtime/input_sink.h"
#include "runtime/performance_channel.h"
#include "runtime/text_channel.h"
#include "session/input_authority.h"
#include "session/input_message.h"
#include "session/json.h"
#include "support/stepped_clock.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fakes for the input channels' tests: a sink that records what reaches the desktop, a channel that
// records what the host sends, and a session around both with a stepped clock.
namespace varnex::testing_support {

inline constexpr const char* kChannelSessionID = "6f1c7e7a-3b0e-4c2b-9a55-3f1f0d2b8c11";
inline constexpr std::int64_t kChannelGeometry = 7;

// A data channel's sending side as the channels see it.
struct RecordingTextChannel final : runtime::TextChannel {
  bool open = true;
  std::uint64_t buffered = 0;
  std::vector<std::string> sent;

  bool isOpen() const override { return open; }
  std::uint64_t bufferedAmount() const override { return buffered; }
  bool sendText(std::string_view text) override {
    if (!open) return false;
    sent.emplace_back(text);
    return true;
  }
  // The sent messages parsed, for checks of their keys.
  [[nodiscard]] std::vector<session::Json> json() const {
    std::vector<session::Json> out;
    for (const auto& text : sent) out.push_back(session::parseJson(text).value_or(session::Json()));
    return out;
  }
};

// The desktop as the channels see it: records every action in order; refuses a chosen action case with
// a chosen failure; keeps each completion so a test can report a late failure.
struct RecordingSink final : runtime::InputSink {
  std::vector<session::InputAction> handled;
  std::vector<Completion> completions;
  // Refuses actions of the variant index given, with the failure given.
  std::map<std::size_t, runtime::InputFailure> refusals;
  int releases = 0;
  int focusStarts = 0;
  int focusStops = 0;
  FocusEmit focusEmit;
  std::optional<session::MacApplication> frontmost = session::MacApplication{"org.example.Editor", "Editor"};

  using InputSink::handle;
  std::expected<void, runtime::InputFailure> handle(const session::InputAction& action,
                                                    Completion completion) override {
    if (const auto refusal = refusals.find(action.index()); refusal != refusals.end())
      return std::unexpected(refusal->second);
    handled.push_back(action);
    completions.push_back(std::move(completion));
    return {};
  }
  void releaseAll() override { ++releases; }
  session::MacControlReply capabilities(const std::string& sessionID) override {
    return session::MacControlReply::makeCapabilities(sessionID, {session::MacMediaAction::playPause}, {},
                                                      true, frontmost);
  }
  std::optional<session::MacApplication> frontmostApplication() override { return frontmost; }
  void startTextFocus(FocusEmit report) override {
    ++focusStarts;
    focusEmit = std::move(report);
  }
  void stopTextFocus() override { ++focusStops; }
  bool refusesDisplayMove = false;  // the desktop refuses to move input to another display
  bool moveToDisplay(std::uint32_t) override { return !refusesDisplayMove; }
};

template <class T>
constexpr std::size_t actionIndex() {
  return session::InputAction(T{}).index();
}

// One live session around the two channels: state a test can set, callbacks it can read.
struct ChannelHarness {
  SteppedClock timers;
  RecordingSink sink;
  std::optional<session::InputAuthority> authority;
  runtime::InputConditions conditions{
      .approved = true, .controlChannelOpen = true, .displayRevision = kChannelGeometry};
  std::shared_ptr<RecordingTextChannel> controlSent = std::make_shared<RecordingTextChannel>();
  std::shared_ptr<RecordingTextChannel> performanceSent = std::make_shared<RecordingTextChannel>();
  std::unique_ptr<runtime::PerformanceChannel> performance;
  std::unique_ptr<runtime::ControlChannel> control;

  std::vector<std::string> closes;
  std::vector<session::InputAction> inputs;
  std::vector<double> viewerPointer;
  std::vector<std::pair<double, bool>> notedInput;
  int displayChannelRequests = 0;
  std::uint64_t sequence = 0;

  explicit ChannelHarness(bool allowsControl = true) {
    authority.emplace(kChannelSessionID, kChannelGeometry, allowsControl, timers.uptime());
    const runtime::ChannelSession context{kChannelSessionID, timers, sink, authority,
                                          [this] { return conditions; }};
    performance = std::make_unique<runtime::PerformanceChannel>(context, performanceSent);
    control = std::make_unique<runtime::ControlChannel>(context, controlSent, *performance);
    control->closeSession = [this](std::string_view reason) {
      closes.emplace_back(reason);
      conditions.closed = true;
    };
    control->onInput = [this](const session::InputAction& action) { inputs.push_back(action); };
    performance->onInput = control->onInput;
    control->noteViewerPointer = [this](double now) { viewerPointer.push_back(now); };
    performance->noteViewerPointer = control->noteViewerPointer;
    control->noteInput = [this](double now, bool interactive) { notedInput.emplace_back(now, interactive); };
    performance->noteInput = control->noteInput;
    control->openDisplayChannel = [this] { ++displayChannelRequests; };
  }

  // A message of this session with the next sequence number.
  session::InputMessage message(std::string kind) {
    session::InputMessage m;
    m.sessionID = kChannelSessionID;
    m.geometryRevision = kChannelGeometry;
    m.sequence = ++sequence;
    m.kind = std::move(kind);
    return m;
  }
  session::InputMessage heartbeat(std::optional<std::string> text = std::nullopt) {
    auto m = message("heartbeat");
    m.text = std::move(text);
    return m;
  }
  session::InputMessage key(std::string code, bool down) {
    auto m = message("key");
    m.code = std::move(code);
    m.down = down;
    return m;
  }
  session::InputMessage button(int number, bool down, double x = 0.5, double y = 0.5) {
    auto m = message("button");
    m.button = number;
    m.down = down;
    m.x = x;
    m.y = y;
    return m;
  }
  session::InputMessage trackpad(session::TrackpadScrollPhase phase, double deltaY,
                                 std::optional<double> intervalMilliseconds = std::nullopt) {
    auto m = message("scroll");
    m.deltaX = 0;
    m.deltaY = deltaY;
    m.scrollPhase = phase;
    m.scrollIntervalMilliseconds = intervalMilliseconds;
    return m;
  }

  // The message as the viewer's JSON text; a message that cannot be encoded is a fault of the test.
  void send(const session::InputMessage& m) {
    const auto text = session::encodeJson(m.toJson());
    if (!text) std::abort();
    control->handleMessage(*text);
  }

  // A pointer sample as the viewer's performance channel carries it: following the last reliable input.
  std::vector<std::uint8_t> sample(std::uint64_t number, double x, double y) const {
    session::PointerSample s{
        kChannelSessionID, kChannelGeometry, number, authority->lastReliableInteraction(), x, y};
    const auto text = *session::encodeJson(s.toJson());
    return {text.begin(), text.end()};
  }
};

}  // namespace varnex::testing_support

// A live session on webrtcbin with a test viewer on loopback: the viewer reads the invitation, answers,
// opens the delivery channel, talks on every channel and decodes the video; the session screens what
// it sends and ends as its lifecycle says.
#include "peer_session_harness.h"
#include "platform/system_clock.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/fake/recording_session_observer.h"
#include "session/clock.h"
#include "support/event_loop.h"
#include "support/gstreamer_sanitizer.h"
#include "support/test_viewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

namespace varnex::runtime {
namespace {

using rtc::DataBuffer;
using rtc::DataChannelState;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ChannelRecorder;
using testing_support::waitUntil;
using namespace runtime::test_support;

// Real seconds since the epoch; live invitations and answers are stamped and checked against real
// time, not the harness's fixed value.
double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// CLOCK_MONOTONIC in nanoseconds as a 64-bit integer, computed in 64 bits so the seconds times 1e9
// cannot overflow; used for frame timestamps.
std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Answers every message on the channel it came from, so the viewer sees both directions of every
// channel the session hands to other handlers.
class EchoHandlers final : public ChannelHandlers {
 public:
  // Every handler records the payload under its name, then echoes it on the same channel, so the
  // viewer can see traffic in both directions.
  void handleDisplayMessage(PeerSession& session, std::string_view payload) override {
    received.emplace_back("display", payload);
    reply(session.displayChannel(), "display", payload);
  }
  // The literal "display-list" is what a test waits for on the viewer's displays channel.
  void sendDisplayList(PeerSession& session) override {
    (void)session.displayChannel()->send(DataBuffer::text("display-list"));
  }
  void handleFileMessage(PeerSession& session, std::string_view payload) override {
    received.emplace_back("file", payload);
    reply(session.fileChannel(), "file", payload);
  }
  void handleClipboardMessage(PeerSession& session, std::string_view payload) override {
    received.emplace_back("clipboard", payload);
    reply(session.clipboardChannel(), "clipboard", payload);
  }
  void handleDeliveryMessage(PeerSession& session, std::string_view payload) override {
    received.emplace_back("delivery", payload);
    reply(session.deliveryChannel(), "delivery", payload);
  }
  // True only for an exact match of both the handler name and the payload.
  [[nodiscard]] bool got(const std::string& handler, std::string_view payload) const {
    return std::ranges::find(received, std::pair<std::string, std::string>(handler, std::string(payload))) !=
           received.end();
  }

  std::vector<std::pair<std::string, std::string>> received;

 private:
  // No reply when the channel is gone or the payload is 256 bytes or longer, so large payloads are
  // recorded but never echoed.
  static void reply(const std::shared_ptr<rtc::DataChannel>& channel, const std::string& handler,
                    std::string_view payload) {
    if (channel && payload.size() < 256)
      (void)channel->send(DataBuffer::text("ack " + handler + " " + std::string(payload)));
  }
};

// Only text messages count, and only an exact match of the whole text.
bool received(ChannelRecorder& recorder, std::string_view text) {
  for (const auto& message : recorder.messages())
    if (!message.binary && message.textView() == text) return true;
  return false;
}

// Checks both the recorded state changes and the channel's current state; either one shows the
// channel closed.
bool closedSeen(ChannelRecorder& recorder) {
  return std::ranges::find(recorder.states, DataChannelState::closed) != recorder.states.end() ||
         recorder.channel().state() == DataChannelState::closed;
}

// Feeds BGRx pictures at about 30 a second from its own thread, as capture does.
class FramePump {
 public:
  // Four bytes per BGRx pixel, e.g. 1280 x 720 x 4 = 3,686,400 bytes in a single reused buffer.
  FramePump(rtc::VideoSource& source, int width, int height)
      : pixels_(static_cast<std::size_t>(width * height * 4)) {
    // The thread holds the source by reference, so the source must outlive the pump. jthread's
    // destructor requests a stop and joins, and thread_ is declared after pixels_, so the thread
    // ends before the buffer is freed.
    thread_ = std::jthread([this, &source, width, height](std::stop_token stop) {
      std::uint8_t shade = 0;
      while (!stop.stop_requested()) {
        // Each frame gets a new uniform shade, stepping by 5 and wrapping at 256, so every frame
        // differs from the one before.
        std::fill(pixels_.begin(), pixels_.end(), shade);
        shade = static_cast<std::uint8_t>(shade + 5);
        rtc::VideoFrameView frame;
        frame.width = width;
        frame.height = height;
        frame.format = rtc::PixelFormat::bgrx;
        frame.timestampNs = monotonicNs();
        frame.planes[0] = pixels_.data();
        frame.strides[0] = width * 4;
        (void)source.pushFrame(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the capture's pace, not a wait
      }
    });
  }

 private:
  std::vector<std::uint8_t> pixels_;
  std::jthread thread_;
};

class LiveSession : public ::testing::Test {
 protected:
  LiveSession() { testing_support::application(); }

  // Keeps the harness's fake parts but uses the system clock, the real wall clock, webrtcbin under
  // the logging wrapper, the echo handlers and loopback addresses. The observer is set at creation
  // so it hears every status from the start.
  std::shared_ptr<PeerSession> makeSession(PeerSession::Parameters parameters = {}) {
    PeerSession::Environment environment = harness.environment();
    environment.timers = &timers;
    environment.wallClock = wallClockNow;
    environment.makeLibraryFactory = [this]() -> std::unique_ptr<rtc::PeerConnectionFactory> {
      return std::make_unique<testing_support::LoggingPeerConnectionFactory>(
          std::make_unique<rtc::WebrtcbinPeerConnectionFactory>(), harness.log);
    };
    environment.channelHandlers = handlers;
    environment.localAddresses = {"127.0.0.1"};
    auto session = PeerSession::create(std::move(parameters), std::move(environment));
    session->setObserver(observer);
    return session;
  }

  // Yields the invitation text, or nullopt if the offer times out or fails.
  std::optional<std::string> offer(PeerSession& session, bool trickle) {
    auto result =
        started(session.makeOffer("0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b", "Linux desk", {1, 640, 360},
                                  /*control=*/true, trickle));
    if (!waitUntil([&] { return result->has_value(); })) return std::nullopt;
    if (!**result) return std::nullopt;
    // Unwraps the task's shared result, then its optional, then the offer result itself.
    return ***result;
  }

  // Offer, answer, approval and (with trickle) the candidates both ways, until the control channel is
  // open on both sides.
  bool connect(PeerSession& session, bool trickle) {
    const auto invitation = offer(session, trickle);
    if (!invitation) return false;
    const auto answer = viewer.answer(*invitation, wallClockNow());
    if (!answer) return false;
    auto approved = started(session.approve(*answer));
    if (!waitUntil([&] { return approved->has_value(); }) || !**approved) return false;
    // Counters of candidates already forwarded each way, so every candidate is passed on once
    // across repeated polls.
    std::size_t sentToViewer = 0;
    std::size_t sentToHost = 0;
    // Keeps the task of each added remote candidate alive while the polling goes on.
    std::vector<std::shared_ptr<std::optional<PeerSession::StepResult>>> adding;
    // The candidate exchange runs inside the poll: each pass forwards any new host and viewer
    // candidates, then succeeds once the session reports its control channel ready and the viewer
    // sees that channel open.
    return waitUntil([&] {
      while (trickle && sentToViewer < hostCandidates.size()) {
        const auto& candidate = hostCandidates[sentToViewer++];
        viewer.connection().addIceCandidate({candidate.sdp, candidate.mid, candidate.line}, [](auto) {});
      }
      auto& viewerCandidates = viewer.peer().candidates;
      while (trickle && sentToHost < viewerCandidates.size()) {
        const auto& candidate = viewerCandidates[sentToHost++];
        adding.push_back(started(
            session.addRemoteCandidate({candidate.sdp, candidate.mid, candidate.mlineIndex, std::nullopt})));
      }
      auto* control = viewer.hostChannel("brevont.control.v1");
      return session.controlChannelReady() && control != nullptr &&
             control->channel().state() == DataChannelState::open;
    });
  }

  Harness harness;  // the fakes of the session's parts and their shared log
  // The process's system clock, put in place of the harness's stepped clock by makeSession.
  session::Clock& timers = *platform::systemClock();
  std::shared_ptr<EchoHandlers> handlers = std::make_shared<EchoHandlers>();
  // Declared before the viewer, which takes it by reference.
  rtc::WebrtcbinPeerConnectionFactory viewerFactory;
  testing_support::TestViewer viewer{viewerFactory, testing_support::loopbackConfiguration()};
  std::shared_ptr<RecordingSessionObserver> observer = std::make_shared<RecordingSessionObserver>();
  const std::vector<std::string>& statuses = observer->statuses;
  const std::vector<session::SignalCandidate>& hostCandidates = observer->candidates;
  const int& closes = observer->closes;
};

TEST_F(LiveSession, ChannelsOpenWithTheirLabelsAndOptionsAndCarryTrafficBothWays) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  ASSERT_TRUE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
  ASSERT_TRUE(connect(*session, /*trickle=*/true));
  EXPECT_EQ(viewer.offer()->sessionID, session->id());
  ASSERT_TRUE(session->authority());
  EXPECT_EQ(statuses.back(), "Connected · screen and control");

  struct Expected {
    const char* label;
    bool ordered;
    std::optional<std::uint16_t> maxRetransmits;
  };
  // Performance is the only unordered channel, with maxRetransmits 0; every other channel is
  // ordered and has no retransmit limit.
  const Expected hostOpened[] = {{"brevont.control.v1", true, std::nullopt},
                                 {"varnex.performance.v1", false, 0},
                                 {"brevont.files.v1", true, std::nullopt},
                                 {"brevont.clipboard.v1", true, std::nullopt},
                                 {"brevont.attachments.v1", true, std::nullopt}};
  ASSERT_TRUE(waitUntil([&] {
    return std::ranges::all_of(hostOpened,
                               [&](const Expected& e) { return viewer.hostChannel(e.label) != nullptr; });
  }));
  for (const auto& expected : hostOpened) {
    auto& channel = viewer.hostChannel(expected.label)->channel();
    EXPECT_EQ(channel.label(), expected.label);
    EXPECT_EQ(channel.ordered(), expected.ordered) << expected.label;
    EXPECT_EQ(channel.maxRetransmits(), expected.maxRetransmits) << expected.label;
  }

  // The viewer opens the delivery channel: the session takes it and asks where files may go.
  auto& delivery = viewer.open("varnex.file-delivery.v1");
  // The exact request the session sends first on a newly opened delivery channel.
  const std::string request =
      "{\"kind\":\"available\",\"sessionID\":\"" + session->id() + "\",\"version\":1}";
  ASSERT_TRUE(waitUntil([&] { return received(delivery, request); }));
  // The harness's sender factory ran once, for this channel.
  ASSERT_EQ(harness.senders.size(), 1u);

  // The heartbeat that asks for Mac controls brings the displays channel with its display list, and the
  // capabilities on the control channel.
  auto& control = *viewer.hostChannel("brevont.control.v1");
  ASSERT_TRUE(viewer.sendInput(viewer.input("heartbeat", [](auto& m) { m.text = "mac-controls-v1"; })));
  ASSERT_TRUE(waitUntil([&] { return viewer.hostChannel("varnex.displays.v1") != nullptr; }));
  auto& displays = *viewer.hostChannel("varnex.displays.v1");
  EXPECT_TRUE(displays.channel().ordered());
  EXPECT_EQ(displays.channel().maxRetransmits(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return received(displays, "display-list"); }));
  ASSERT_TRUE(waitUntil([&] { return control.messageCount() > 0; }));
  EXPECT_THAT(std::string(control.messages()[0].textView()), HasSubstr("\"kind\":\"capabilities\""));

  // The viewer's stream feedback is kept.
  auto& performance = *viewer.hostChannel("varnex.performance.v1");
  const auto feedback = session::encodeJson(session::StreamFeedback::makeDefault(session->id()).toJson());
  ASSERT_TRUE(performance.channel().send(DataBuffer::text(*feedback)));
  EXPECT_TRUE(waitUntil([&] { return session->streamFeedback().has_value(); }));

  // Text both ways on every channel the other handlers serve.
  const std::pair<ChannelRecorder*, const char*> served[] = {
      {&displays, "display"},
      {viewer.hostChannel("brevont.files.v1"), "file"},
      {viewer.hostChannel("brevont.clipboard.v1"), "clipboard"},
      {&delivery, "delivery"}};
  // Everything is sent first and awaited afterwards, so the channels carry their messages at the
  // same time.
  for (const auto& [recorder, handler] : served) {
    ASSERT_TRUE(recorder->channel().send(DataBuffer::text(std::string("hello ") + handler))) << handler;
  }
  for (const auto& [recorder, handler] : served) {
    const std::string hello = std::string("hello ") + handler;
    EXPECT_TRUE(waitUntil([&] { return handlers->got(handler, hello); })) << handler;
    EXPECT_TRUE(waitUntil([&] { return received(*recorder, "ack " + std::string(handler) + " " + hello); }))
        << handler;
  }
  // A pointer sample moves the pointer (after the heartbeat, which reached the sink too).
  ASSERT_TRUE(viewer.sendPointerSample(0.25, 0.75));
  // Two actions: the earlier heartbeat, then the pointer at (0.25, 0.75).
  EXPECT_TRUE(waitUntil([&] { return harness.sink->handled.size() == 2; }));
  EXPECT_THAT(harness.sink->handled, ElementsAre(session::InputAction(session::HeartbeatAction{}),
                                                 session::InputAction(session::PointerAction{0.25, 0.75})));
}

TEST_F(LiveSession, DecodedFramesArriveAtTheSourceSize) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(connect(*session, true));
  ASSERT_TRUE(viewer.watchVideo());
  // The output size is set below the pumped 1280x720, so decoded frames must come out at the
  // output size of 640x360.
  session->videoSource()->setOutputSize(640, 360);
  FramePump pump(*session->videoSource(), 1280, 720);
  EXPECT_TRUE(waitUntil([&] { return viewer.sawFrameOfSize(640, 360); }));
}

TEST_F(LiveSession, NonTrickleOfferCarriesItsCandidatesAndConnects) {
  auto session = makeSession({.trickle = false});
  const auto invitation = offer(*session, /*trickle=*/false);
  ASSERT_TRUE(invitation);
  const auto decoded = session::PairingDescription::decode(*invitation, "offer", wallClockNow());
  ASSERT_TRUE(decoded);
  // Without trickle the offer carries its gathered candidates inside the SDP and leaves out the
  // trickle field.
  EXPECT_THAT(decoded->sdp, HasSubstr("a=candidate:"));
  EXPECT_FALSE(decoded->trickle.has_value());

  const auto answer = viewer.answer(*invitation, wallClockNow());
  ASSERT_TRUE(answer);
  auto approved = started(session->approve(*answer));
  ASSERT_TRUE(waitUntil([&] { return approved->has_value(); }));
  ASSERT_TRUE(**approved);
  EXPECT_TRUE(waitUntil([&] { return session->controlChannelReady(); }));
}

TEST_F(LiveSession, OversizedDisplaysTextClosesThatChannelOnly) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(connect(*session, true));
  ASSERT_TRUE(viewer.sendInput(viewer.input("heartbeat", [](auto& m) { m.text = "mac-controls-v1"; })));
  ASSERT_TRUE(waitUntil([&] {
    auto* displays = viewer.hostChannel("varnex.displays.v1");
    return displays != nullptr && displays->channel().state() == DataChannelState::open;
  }));
  auto& displays = *viewer.hostChannel("varnex.displays.v1");
  // 4097 bytes of text are sent on the displays channel; that channel closes without the handler
  // ever seeing the payload.
  ASSERT_TRUE(displays.channel().send(DataBuffer::text(std::string(4097, 'x'))));
  EXPECT_TRUE(waitUntil([&] { return closedSeen(displays); }));
  EXPECT_FALSE(handlers->got("display", std::string(4097, 'x')));
  // The rest of the session carries on.
  const auto& inputs = observer->inputs;
  // A later heartbeat still reaches the observer, and the session stays open.
  ASSERT_TRUE(viewer.sendInput(viewer.input("heartbeat")));
  EXPECT_TRUE(waitUntil([&] { return !inputs.empty(); }));
  EXPECT_FALSE(session->closed());
}

TEST_F(LiveSession, OversizedPointerPacketIsDroppedAndThePerformanceChannelStaysOpen) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(connect(*session, true));
  ASSERT_TRUE(waitUntil([&] { return viewer.hostChannel("varnex.performance.v1") != nullptr; }));
  auto& performance = *viewer.hostChannel("varnex.performance.v1");
  // A real sample padded past the limit with a key readers ignore: only its size is wrong.
  const session::PointerSample sample{session->id(), 1, 1, 0, 0.5, 0.5};
  auto text = *session::encodeJson(sample.toJson());
  const std::string key = "\"padding\":\"";
  // The insert adds key + padding + the closing two characters, exactly 513 - text.size() bytes,
  // so the whole text becomes 513 bytes.
  text.insert(1, key + std::string(513 - text.size() - key.size() - 2, 'p') + "\",");
  ASSERT_EQ(text.size(), 513u);
  ASSERT_TRUE(performance.channel().send(
      DataBuffer::binaryBytes(std::vector<std::uint8_t>(text.begin(), text.end()))));
  // The feedback that follows is the sign the channel still delivers; by then no pointer must have
  // reached the sink.
  const auto feedback = session::encodeJson(session::StreamFeedback::makeDefault(session->id()).toJson());
  ASSERT_TRUE(performance.channel().send(DataBuffer::text(*feedback)));
  ASSERT_TRUE(waitUntil([&] { return session->streamFeedback().has_value(); }));
  EXPECT_TRUE(harness.sink->handled.empty());
  EXPECT_EQ(performance.channel().state(), DataChannelState::open);
  EXPECT_EQ(session->performanceChannel()->state(), DataChannelState::open);
}

TEST_F(LiveSession, ASecondViewerOpenedDeliveryChannelIsClosed) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(connect(*session, true));
  auto& first = viewer.open("varnex.file-delivery.v1");
  ASSERT_TRUE(waitUntil([&] { return first.messageCount() > 0; }));
  // A second delivery channel from the viewer is closed, the first stays open, and no second
  // sender is made.
  auto& second = viewer.open("varnex.file-delivery.v1");
  EXPECT_TRUE(waitUntil([&] { return closedSeen(second); }));
  EXPECT_EQ(first.channel().state(), DataChannelState::open);
  EXPECT_EQ(harness.senders.size(), 1u);
}

TEST_F(LiveSession, IceFailureEndsTheSessionWithItsSentence) {
  auto session = makeSession({.trickle = false});
  const auto invitation = offer(*session, false);
  ASSERT_TRUE(invitation);
  // The viewer's candidates point at a port where nobody listens, and the viewer goes away at once, so
  // no check can ever succeed.
  viewer.rewriteAnswer = [](std::string sdp) {
    // Keeps foundation, component, transport, priority and address, and replaces each candidate's
    // port with 9.
    return std::regex_replace(sdp, std::regex("(a=candidate:\\S+ \\d+ \\S+ \\d+ \\S+) \\d+ typ"), "$1 9 typ");
  };
  const auto answer = viewer.answer(*invitation, wallClockNow());
  ASSERT_TRUE(answer);
  // The viewer closes right after answering, so it never answers checks either.
  viewer.connection().close();
  auto approved = started(session->approve(*answer));
  ASSERT_TRUE(waitUntil([&] { return approved->has_value(); }));
  ASSERT_TRUE(**approved);
  // Waits up to 40 seconds for ICE to give up; the session must close once, with the
  // lost-connection sentence.
  ASSERT_TRUE(waitUntil([&] { return session->closed(); }, std::chrono::seconds(40)));
  EXPECT_EQ(statuses.back(), "Connection lost. Waiting for a fresh trusted request.");
  EXPECT_EQ(closes, 1);
}

TEST_F(LiveSession, CloseTearsDownInItsOrderAndHearsNothingAfterwards) {
  auto session = makeSession({.trickle = true});
  ASSERT_TRUE(session->enableFileReceiving(std::make_shared<FakeFileReceiver>(harness.log)));
  ASSERT_TRUE(session->enableClipboard(std::make_shared<FakeClipboardExchange>(harness.log)));
  ASSERT_TRUE(connect(*session, true));
  auto& delivery = viewer.open("varnex.file-delivery.v1");
  ASSERT_TRUE(waitUntil([&] { return delivery.messageCount() > 0; }));
  ASSERT_TRUE(viewer.sendInput(viewer.input("heartbeat", [](auto& m) { m.text = "mac-controls-v1"; })));
  ASSERT_TRUE(waitUntil([&] { return session->displayChannel() != nullptr; }));

  // Cleared so the log holds only the close's own steps in their order.
  harness.log->entries.clear();
  session->close("Stopped sharing.");
  EXPECT_THAT(harness.log->entries,
              ElementsAre("activities.performanceTaskStopped", "channel.close varnex.performance.v1",
                          "sink.stopTextFocus", "sink.releaseAll", "channel.close brevont.control.v1",
                          "channel.close varnex.displays.v1", "peer.close", "clipboard.revoke",
                          "channel.close brevont.clipboard.v1", "fileSender.cancel", "fileSender.close",
                          "channel.close varnex.file-delivery.v1", "channel.close brevont.files.v1",
                          "channel.close brevont.attachments.v1", "fileReceiver.revoke", "fileReceiver.close",
                          "activities.recordNetworkUsage"));
  EXPECT_EQ(statuses.back(), "Stopped sharing.");
  EXPECT_EQ(closes, 1);
  const auto handledBefore = harness.sink->handled.size();
  (void)viewer.sendInput(viewer.input("key", [](auto& m) {
    m.code = "KeyA";
    m.down = true;
  }));
  testing_support::drainEvents();
  EXPECT_EQ(harness.sink->handled.size(), handledBefore);
}

}  // namespace
}  // namespace varnex::runtime

// The live session's input side on the fake peer connection: its own control and performance channels,
// the streamed size that follows the viewer's input, the captured cursor and the pointer handoff with
// the desktop's mouse, and the adapters of the file sender and the audio device.
#include "peer_session_harness.h"
#include "rtc/fake/fake_peer_connection.h"
#include "runtime/fake/recording_session_observer.h"
#include "runtime/session_part_adapters.h"
#include "runtime/system_audio_factory.h"
#include "runtime/vx_system_audio_device.h"
#include "support/event_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>

namespace varnex::runtime {
namespace {

using rtc::DataBuffer;
using rtc::DataChannelState;
using session::StreamResolution;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace runtime::test_support;

// Collects the text view of every message the fake channel recorded as sent, in sending order, so
// a test can index a reply or match part of it.
std::vector<std::string> texts(const rtc::FakeDataChannel& channel) {
  std::vector<std::string> out;
  for (const auto& message : channel.sent) out.emplace_back(message.textView());
  return out;
}

// Reads CLOCK_MONOTONIC as whole seconds plus nanoseconds over 1e9. The desktop's pointer events
// are stamped with this real clock, not with the harness's stepped uptime clock, and localMouse
// backdates them from it.
double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each test starts from a running session: the harness offers, approves and opens the control
// channel, then the fixture opens the performance channel too. The observer is installed last, so
// its lists hold only what happens after connecting.
class SessionInput : public testing::Test {
 protected:
  // application() runs first, before any session part is made.
  SessionInput() {
    testing_support::application();
    session = harness.make();
    harness.connect(*session);
    fake(session->performanceChannel()).simulateState(DataChannelState::open);
    session->setObserver(observer);
  }

  // The viewer's message as it arrives on the control channel.
  void send(const session::InputMessage& message) {
    // Goes through the fake channel's message path rather than calling the control handler
    // directly, then drains the event loop for 20 ms so the screening's posted jobs run before the
    // test checks anything.
    fake(session->channel()).simulateMessage(DataBuffer::text(paddedJson(message.toJson())));
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }
  // A reliable "pointer" input on the control channel, numbered by the harness's viewerSequence
  // like every other viewer message.
  void pointer(double x, double y) {
    send(harness.message(*session, "pointer", [&](session::InputMessage& m) {
      m.x = x;
      m.y = y;
    }));
  }
  // Pointer samples take the performance channel, sent as a raw byte buffer rather than
  // DataBuffer::text. Each is stamped with the authority's last reliable interaction, so it is
  // always ordered after the latest control message.
  void sample(double x, double y) {
    const auto text = paddedJson(harness.sample(*session, x, y).toJson());
    fake(session->performanceChannel()).simulateMessage(DataBuffer{{text.begin(), text.end()}, true});
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }
  // A move of the desktop's own mouse, `age` seconds ago.
  void localMouse(double age = 0) {
    // An ASSERT in a void helper only returns from the helper, so a test that calls this without a
    // monitor stops its own checks but still reports the failure.
    ASSERT_NE(harness.pointerMonitor, nullptr);
    // Stamped `age` seconds before the real monotonic now, so age=1 yields an event that appears
    // older than the viewer's latest pointer.
    harness.pointerMonitor->fake.simulateLocalPointer(
        {platform::LocalPointerAction::moved, monotonicSeconds() - age});
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }

  // Declared first so it is destroyed last: the session keeps the harness's clock address and its
  // fake parts, and must go before them.
  Harness harness;
  std::shared_ptr<PeerSession> session;
  std::shared_ptr<RecordingSessionObserver> observer = std::make_shared<RecordingSessionObserver>();
  // These references bind to the observer's own lists, which is why the observer is declared above
  // them.
  const std::vector<session::InputAction>& inputs = observer->inputs;
  const std::vector<bool>& cursor = observer->cursorPreferences;
  const std::vector<std::string>& statuses = observer->statuses;
};

TEST_F(SessionInput, ControlMessagesActThroughTheSessionAndItsRepliesGoOutOnItsChannels) {
  // The "mac-controls-v1" text is the request that makes the session open the displays channel and
  // send one capabilities reply.
  send(harness.message(*session, "heartbeat", [](auto& m) { m.text = "mac-controls-v1"; }));
  ASSERT_NE(session->displayChannel(), nullptr);
  ASSERT_EQ(fake(session->channel()).sent.size(), 1u);
  EXPECT_THAT(texts(fake(session->channel()))[0], HasSubstr("\"kind\":\"capabilities\""));

  // The stepped clock moves only when a test advances it, so the key's input times must equal this
  // value exactly.
  const double now = harness.timers.uptime();
  send(harness.message(*session, "key", [](auto& m) {
    m.code = "KeyA";
    m.down = true;
    m.requestReceipt = true;
  }));
  // The heartbeat, then the key after the end of any trackpad gesture.
  ASSERT_EQ(harness.sink->handled.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<session::KeyAction>(harness.sink->handled[2]));
  EXPECT_EQ(inputs.size(), 2u);  // the heartbeat and the key
  // Both the bulk-pacing time and the interactive time take the key's arrival time.
  EXPECT_EQ(session->lastInputForBulkPacing, now);
  EXPECT_EQ(session->lastInteractiveInput(), now);
  // requestReceipt asks for a receipt, and it arrives on the performance channel, not on the
  // control channel.
  ASSERT_EQ(fake(session->performanceChannel()).sent.size(), 1u);
  EXPECT_THAT(texts(fake(session->performanceChannel()))[0], HasSubstr("\"kind\":\"inputReceipt\""));

  // What does not decode ends the session, and everything held is let go.
  const int releases = harness.sink->releaseAllCalls;
  // JSON cut short after a key, so it cannot decode.
  fake(session->channel()).simulateMessage(DataBuffer::text("{\"kind\":"));
  testing_support::drainEvents(std::chrono::milliseconds(20));
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(statuses.back(), "The browser sent an invalid control message.");
  EXPECT_GT(harness.sink->releaseAllCalls, releases);
}

// Without an input sink a heartbeat is harmless, but the first key ends the session.
TEST(SessionWithoutADesktop, RefusesInputAsUnavailableAndEndsTheSession) {
  testing_support::application();
  Harness harness;
  auto environment = harness.environment();
  // Cleared before create so the session is built with no sink at all.
  environment.sink = nullptr;
  auto session = PeerSession::create({}, std::move(environment));
  harness.connect(*session);
  auto observer = std::make_shared<RecordingSessionObserver>();
  session->setObserver(observer);
  const auto& statuses = observer->statuses;
  // Calls the control handler directly, bypassing the channel and any posted work, so each check
  // follows its message at once.
  session->control().handleMessage(paddedJson(harness.message(*session, "heartbeat").toJson()));
  EXPECT_FALSE(session->closed());
  session->control().handleMessage(paddedJson(harness
                                                  .message(*session, "key",
                                                           [](auto& m) {
                                                             m.code = "KeyA";
                                                             m.down = true;
                                                           })
                                                  .toJson()));
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(statuses.back(), "Control authority or display changed. Pair again.");
}

TEST_F(SessionInput, TheStreamedSizeFollowsTheViewersInputAndTheReadingPause) {
  auto listener = std::make_shared<RecordingSessionObserver>();
  const auto& reported = listener->videoResolutions;
  const int& restored = listener->readingFramesRestored;
  // Interactive at 1280x720, reading at the display's own 1920x1080.
  session->setStreamProfile(
      session::StreamProfile{.bitrate = 4'000'000,
                             .fps = 60,
                             .resolution = session::StreamingResolution::hd,
                             .readingResolution = session::StreamingResolution::native});
  // Applied before the listener exists; installing the listener later must still replay the size
  // in force.
  session->updateVideoResolution(*session->streamProfile());
  // Installed later, the listener still hears the size in force.
  session->setObserver(listener);
  EXPECT_THAT(reported, ElementsAre(StreamResolution{1920, 1080}));

  // Any interactive input drops to the interactive size at once, here from 1920x1080 to 1280x720.
  pointer(0.5, 0.5);  // the reading pause ends at once
  EXPECT_THAT(reported, ElementsAre(StreamResolution{1920, 1080}, StreamResolution{1280, 720}));
  harness.timers.advance(0.4);
  // 0.4 s after the first pointer; the second pointer restarts the timer instead of counting from
  // the first.
  pointer(0.6, 0.5);  // still interactive: the wait starts over from here
  // 0.45 s after the latest pointer (0.85 s after the first) the reading size is still not back,
  // so the timer counts from the latest input.
  harness.timers.advance(0.45);
  EXPECT_EQ(reported.size(), 2u);
  // 0.51 s after the latest pointer the reading size 1920x1080 returns, one restoration is
  // reported, and no reading task stays pending.
  harness.timers.advance(0.06);
  EXPECT_THAT(reported, ElementsAre(StreamResolution{1920, 1080}, StreamResolution{1280, 720},
                                    StreamResolution{1920, 1080}));
  EXPECT_EQ(restored, 1);
  EXPECT_FALSE(session->readingResolutionTask.has_value());

  // A smaller capture is re-evaluated at once; the same value again changes nothing.
  session->setCaptureResolution(StreamResolution{1280, 720});
  session->setCaptureResolution(StreamResolution{1280, 720});
  EXPECT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported.back(), (StreamResolution{1280, 720}));
}

TEST_F(SessionInput, StreamFeedbackThatHidesTheCursorIsReportedOnce) {
  EXPECT_TRUE(session->capturedCursorVisible());
  auto feedback = session::StreamFeedback::makeDefault(session->id());
  feedback.hideCapturedCursor = true;
  // Feedback arrives as text on the performance channel; the cursor preference is reported once,
  // as false.
  fake(session->performanceChannel()).simulateMessage(DataBuffer::text(paddedJson(feedback.toJson())));
  testing_support::drainEvents(std::chrono::milliseconds(20));
  EXPECT_FALSE(session->capturedCursorVisible());
  EXPECT_THAT(cursor, ElementsAre(false));
  // The viewer's own order outranks its feedback.
  session->applyCursorOrder(/*hideCapturedCursor=*/false, /*automaticHandoff=*/false);
  EXPECT_THAT(cursor, ElementsAre(false, true));
}

TEST_F(SessionInput, TheDesktopsMouseTakesThePointerAndTheViewerTakesItBack) {
  // Hiding the cursor with automatic handoff on installs the desktop-mouse monitor and reports the
  // hidden cursor.
  session->applyCursorOrder(/*hideCapturedCursor=*/true, /*automaticHandoff=*/true);
  ASSERT_TRUE(session->watchesLocalPointer());
  EXPECT_THAT(cursor, ElementsAre(false));

  pointer(0.5, 0.5);
  // Moves the stepped clock forward 0.05 s.
  harness.timers.advance(0.05);
  localMouse(/*age=*/1);  // older than the viewer's pointer: the tail of an overridden movement
  EXPECT_FALSE(session->macPointerActive());

  // A fresh local move gives the pointer to the desktop, shows the cursor and asks once for the
  // display list.
  localMouse();
  EXPECT_TRUE(session->macPointerActive());
  EXPECT_THAT(cursor, ElementsAre(false, true));
  EXPECT_EQ(harness.handlers->displayListRequests, 1);
  localMouse();  // already the desktop's
  EXPECT_EQ(harness.handlers->displayListRequests, 1);

  harness.timers.advance(0.05);
  // A sample on the performance channel is enough to take the pointer back; the cursor is hidden
  // again and a second display list is requested.
  sample(0.2, 0.2);  // the viewer moves again
  harness.timers.advance(0.05);
  EXPECT_FALSE(session->macPointerActive());
  EXPECT_THAT(cursor, ElementsAre(false, true, false));
  EXPECT_EQ(harness.handlers->displayListRequests, 2);

  // Turning the handoff off while the desktop holds the pointer removes the monitor and gives the
  // pointer back; the cursor order's own report follows.
  localMouse();
  ASSERT_TRUE(session->macPointerActive());
  // Cleared so only what the order below does remains in the log.
  harness.log->entries.clear();
  session->applyCursorOrder(/*hideCapturedCursor=*/true, /*automaticHandoff=*/false);
  EXPECT_FALSE(session->watchesLocalPointer());
  EXPECT_FALSE(session->macPointerActive());
  EXPECT_THAT(harness.log->entries, ElementsAre("pointerMonitor.stop"));
  // The fourth entry (true) comes from the local move above, the fifth (false) from the cursor
  // order itself.
  EXPECT_THAT(cursor, ElementsAre(false, true, false, true, false));

  // Without a live lease the desktop's mouse changes nothing.
  session->applyCursorOrder(true, true);
  ASSERT_TRUE(session->watchesLocalPointer());
  // With the lease revoked, the local move below must not hand the pointer to the desktop.
  session->authority()->revoke();
  localMouse();
  EXPECT_FALSE(session->macPointerActive());
  EXPECT_EQ(harness.pointerMonitorsMade, 2);
}

TEST(SessionInputViewOnly, ControlDeniedKeepsTheCapturedCursorAndInstallsNoMonitor) {
  Harness viewOnly;
  auto quiet = viewOnly.make();
  // Connected with control off, so the answer grants no control either.
  viewOnly.connect(*quiet, /*control=*/false);
  quiet->applyCursorOrder(true, true);
  EXPECT_TRUE(quiet->capturedCursorVisible());
  EXPECT_FALSE(quiet->watchesLocalPointer());
  EXPECT_EQ(viewOnly.pointerMonitorsMade, 0);
}

// ---------------------------------------------------------------------------------------------------
// Adapters

TEST(SessionPartAdapters, TheFileSenderSpeaksOnTheDeliveryChannelAndStopsWithTheSession) {
  testing_support::application();
  Harness harness;
  // The process id keeps the folder apart from parallel runs; it is removed at the end only if
  // every assertion before that passes.
  const auto folder = std::filesystem::temp_directory_path() / ("wire-delivery-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto file = folder / "notes.txt";
  std::ofstream(file) << "hello from the desk";
  auto environment = harness.environment();
  // The real sender replaces the harness's fake, so senders stays empty and the session's own file
  // sender is the adapter under test.
  environment.makeFileSender = HostFileDeliverySender::factory(harness.timers, folder);
  auto session = PeerSession::create({}, std::move(environment));
  harness.connect(*session);
  auto observer = std::make_shared<RecordingSessionObserver>();
  session->setObserver(observer);
  const auto& states = observer->fileTransfers;
  // The viewer opens the delivery channel on the fake connection, which makes the session build
  // its sender.
  auto delivery = Harness::connection(*session).simulateRemoteDataChannel("varnex.file-delivery.v1", {});
  delivery->simulateState(DataChannelState::open);
  const auto adapter = std::dynamic_pointer_cast<HostFileDeliverySender>(session->fileSender());
  ASSERT_NE(adapter, nullptr);

  auto sent = started(adapter->sender().send(file, "0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5c", false));
  // The "begin" message on the delivery channel shows the transfer has started; the observer
  // should then report it busy under the file's name.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    return std::ranges::any_of(delivery->sent, [](const DataBuffer& m) {
      return std::string(m.textView()).find("\"kind\":\"begin\"") != std::string::npos;
    });
  }));
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().busy);
  EXPECT_EQ(states.back().name, "notes.txt");

  // Closing mid-transfer ends the send with a false result and leaves the adapter idle.
  session->close("Stopped sharing.");
  ASSERT_TRUE(testing_support::waitUntil([&] { return sent->has_value(); }));
  EXPECT_FALSE(**sent);
  EXPECT_FALSE(adapter->state().busy);
  std::filesystem::remove_all(folder);
}

TEST(SessionPartAdapters, TheAudioDeviceMakesTheFactoryTakesTheMicrophoneAndEndsWithTheSession) {
  Harness harness;
  std::shared_ptr<VXSystemAudioDevice> device;
  auto environment = harness.environment();
  environment.makeAudioDevice = [&]() -> std::shared_ptr<DesktopAudioDevice> {
    // A real system audio device wrapped in the adapter; the shared device is kept so the test can
    // inspect it after the session takes it.
    auto made = std::make_shared<SystemDesktopAudioDevice>(VXSystemAudioDevice::create());
    device = made->device();
    return made;
  };
  PeerSession::Parameters parameters;
  parameters.sharesDesktopAudio = true;
  // Desktop audio plus talkback, so the session needs both capture and playout.
  parameters.microphone = session::RemoteMicrophoneDestination::talkback;
  auto session = PeerSession::create(std::move(parameters), std::move(environment));
  ASSERT_NE(device, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SystemAudioFactory>(session->factory()), nullptr);
  EXPECT_TRUE(device->isInitialized());
  // The fake connection's second recorded transceiver; the check expects the microphone's audio
  // sink on it.
  const auto& audio = *Harness::connection(*session).fakeTransceivers.at(1);
  EXPECT_TRUE(static_cast<bool>(audio.audioSink));
  EXPECT_TRUE(device->isPlaying()) << "the microphone's sink starts the playout side";

  // Closing the session uninitializes the device and stops playout.
  session->close("Stopped sharing.");
  EXPECT_FALSE(device->isInitialized());
  EXPECT_FALSE(device->isPlaying());
}

}  // namespace
}  // namespace varnex::runtime

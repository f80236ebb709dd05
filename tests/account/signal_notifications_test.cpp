// The realtime wake-up channel without a socket: its URL, topic and frames, how it reads incoming
// frames, and the wait that a wake-up ends, on the stepped clock.
#include "account/signal_notifications.h"
#include "support/event_loop.h"
#include "support/named_case.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace varnex::account {
namespace {

using Effect = FrameEffect;
using testing_support::started;

struct UrlCase {
  const char* name;
  const char* base;
  const char* socket;
};
const UrlCase kUrls[] = {
    {"HttpsWithPortAndPath", "https://accounts.example.org:8443/base/path?x=1",
     "wss://accounts.example.org:8443/realtime/v1/websocket?apikey=k%2B1&vsn=1.0.0"},
    {"HttpLoopback", "http://127.0.0.1:5400/",
     "ws://127.0.0.1:5400/realtime/v1/websocket?apikey=k%2B1&vsn=1.0.0"},
};
class SocketURLs : public testing::TestWithParam<UrlCase> {};
TEST_P(SocketURLs, KeepHostAndPortWithTheEndpointAndTwoQueryItems) {
  EXPECT_EQ(
      SignalNotifications::socketURL(QUrl(GetParam().base), "k+1").toString(QUrl::FullyEncoded).toStdString(),
      GetParam().socket);
}
INSTANTIATE_TEST_SUITE_P(Table, SocketURLs, testing::ValuesIn(kUrls), testing_support::NamedCase{});

TEST(Frames, JoinAndHeartbeatCarryExactlyTheirKeys) {
  EXPECT_EQ(realtimeTopic("AB12-CD"), "realtime:varnex:ab12-cd");
  EXPECT_EQ(realtimeJoin("realtime:varnex:u", "tok"),
            session::Json::parse(R"({"topic":"realtime:varnex:u","event":"phx_join","ref":"join",
              "payload":{"access_token":"tok","config":{"private":true,"broadcast":{"ack":false,"self":false},
              "presence":{"enabled":false}}}})"));
  EXPECT_EQ(
      realtimeHeartbeat(119),
      session::Json::parse(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"heartbeat-119"})"));
}

struct FrameCase {
  const char* name;
  const char* frame;
  Effect effect;
};
const FrameCase kFrames[] = {
    {"JoinOk", R"({"event":"phx_reply","ref":"join","payload":{"status":"ok"}})", Effect::subscribed},
    {"JoinRefused", R"({"event":"phx_reply","ref":"join","payload":{"status":"error"}})", Effect::reconnect},
    {"JoinWithoutStatus", R"({"event":"phx_reply","ref":"join","payload":{}})", Effect::reconnect},
    {"JoinPayloadNotObject", R"({"event":"phx_reply","ref":"join","payload":"ok"})", Effect::reconnect},
    {"HeartbeatReply", R"({"event":"phx_reply","ref":"heartbeat-3","payload":{"status":"ok"}})",
     Effect::ignore},
    {"BroadcastOwnTopic", R"({"event":"broadcast","topic":"realtime:varnex:u"})", Effect::wake},
    {"BroadcastOtherTopic", R"({"event":"broadcast","topic":"realtime:varnex:v"})", Effect::ignore},
    {"PhxError", R"({"event":"phx_error","topic":"x"})", Effect::reconnect},
    {"PhxClose", R"({"event":"phx_close"})", Effect::reconnect},
    {"OtherEvent", R"({"event":"presence_state"})", Effect::ignore},
    {"Array", R"([1,2])", Effect::ignore},
    {"NotJson", R"({"event")", Effect::reconnect},
};
class IncomingFrames : public testing::TestWithParam<FrameCase> {};
TEST_P(IncomingFrames, AreReadAsTheProtocolSays) {
  EXPECT_EQ(realtimeFrameEffect(GetParam().frame, "realtime:varnex:u"), GetParam().effect);
}
INSTANTIATE_TEST_SUITE_P(Table, IncomingFrames, testing::ValuesIn(kFrames), testing_support::NamedCase{});

TEST(Waits, EndOnTimeOutOnWakeAndAtOnceForAPendingWake) {
  testing_support::application();
  testing_support::SteppedClock clock;
  SignalNotifications idle(clock);
  const auto first = started(idle.wait(3));
  clock.advance(2.9);
  testing_support::drainEvents();
  EXPECT_FALSE(*first);
  clock.advance(0.1);
  EXPECT_TRUE(testing_support::waitUntil([&] { return *first; }));

  // Wake-ups with nobody waiting collapse into one: the next wait returns at once, the one after waits.
  idle.wake();
  idle.wake();
  EXPECT_TRUE(*started(idle.wait(3)));
  const auto third = started(idle.wait(3));
  EXPECT_FALSE(*third);
  // A woken waiter resumes on a later turn of the event loop, never inside the call that woke it; a
  // wake-up before it runs is part of the same wake-up.
  idle.wake();
  EXPECT_FALSE(*third);
  idle.wake();
  EXPECT_TRUE(testing_support::waitUntil([&] { return *third; }));
  EXPECT_EQ(clock.waiting(), 0u);
  const auto afterWake = started(idle.wait(3));
  testing_support::drainEvents();
  EXPECT_FALSE(*afterWake);

  // Stop returns a waiter without a step of the clock, and every later wait returns immediately.
  idle.stop();
  EXPECT_TRUE(testing_support::waitUntil([&] { return *afterWake; }));
  EXPECT_TRUE(*started(idle.wait(10)));
  EXPECT_FALSE(idle.subscribed());
}

}  // namespace
}  // namespace varnex::account

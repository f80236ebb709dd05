// The realtime wake-up channel against the local service's Phoenix socket on 127.0.0.1, on the stepped
// clock: the join, broadcasts, heartbeats and renewal, and every way back after a broken socket.
#include "account/account_link_fixture.h"
#include "support/named_case.h"
#include "support/started_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::account {
namespace {

using testing_support::waitUntil;

// A wait on the component, holding it; whether the wait has ended.
std::shared_ptr<bool> waitOn(std::shared_ptr<SignalNotifications> n, double seconds) {
  return testing_support::started([](std::shared_ptr<SignalNotifications> held, double s) -> QCoro::Task<> {
    co_await held->wait(s);
  }(std::move(n), seconds));
}

class Realtime : public testing::Test, public LinkFixture {
 protected:
  void SetUp() override { setUpLink(); }
  void TearDown() override {
    if (notifications) notifications->stop();
    if (service && service->running()) {
      EXPECT_EQ(service->state()["violations"], session::Json::array());
    }
  }

  void connect() {
    notifications = store->makeNotifications(clock);
    ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  }
  [[nodiscard]] std::vector<session::Json> frames(const std::string& event) {
    const auto state = service->state();
    std::vector<session::Json> out;
    for (const auto& f : state["realtimeFrames"])
      if (f["event"] == event) out.push_back(f);
    return out;
  }
  [[nodiscard]] int opened() { return service->state()["realtimeOpened"].get<int>(); }
  // The reconnection pauses so far (the heartbeat timers and the upgrade's and join's time-outs left out).
  [[nodiscard]] std::vector<double> pauses() const {
    std::vector<double> out;
    for (const auto& s : clock.started)
      if (s.seconds != SignalNotifications::kHeartbeatSeconds &&
          s.seconds != SignalNotifications::kUpgradeTimeoutSeconds &&
          s.seconds != SignalNotifications::kJoinTimeoutSeconds)
        out.push_back(s.seconds);
    return out;
  }
  [[nodiscard]] std::size_t upgrades() { return service->requestsTo("/realtime/v1/websocket").size(); }
  void broadcast(const std::string& topic) {
    service->realtime(
        {{"text", session::Json{{"event", "broadcast"}, {"topic", topic}, {"payload", {}}}.dump()}});
  }

  std::shared_ptr<SignalNotifications> notifications;
};

TEST_F(Realtime, JoinsItsUsersChannelAndABroadcastThereEndsAWaitAtOnce) {
  connect();
  const std::string topic = realtimeTopic(store->user()->id);
  const auto joins = frames("phx_join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0], realtimeJoin(topic, store->storedSession()->session.accessToken));
  const auto upgrades = service->requestsTo("/realtime/v1/websocket");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0]["query"], "apikey=test-publishable-key&vsn=1.0.0");

  // The join's own wake-up is pending: the first wait returns at once.
  EXPECT_TRUE(*waitOn(notifications, 10));

  const auto second = waitOn(notifications, 10);
  broadcast("realtime:varnex:someone-else");
  testing_support::drainEvents();
  EXPECT_FALSE(*second);
  broadcast(topic);
  ASSERT_TRUE(waitUntil([&] { return *second; }));  // no step of the clock

  notifications->stop();
  ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeCloses"] == session::Json::array({1001}); }));
  EXPECT_FALSE(notifications->subscribed());
}

TEST_F(Realtime, HeartbeatsEveryTwentySecondsAndRenewsTheSocketAfter120) {
  connect();
  for (int beat = 0; beat < SignalNotifications::kBeatsPerSocket; ++beat) {
    advance(SignalNotifications::kHeartbeatSeconds);
    ASSERT_TRUE(waitUntil([&] { return frames("heartbeat").size() == static_cast<std::size_t>(beat + 1); }))
        << "beat " << beat;
  }
  const auto beats = frames("heartbeat");
  EXPECT_EQ(beats.front(), realtimeHeartbeat(0));
  EXPECT_EQ(beats.back()["ref"], "heartbeat-119");
  EXPECT_EQ(beats.back()["topic"], "phoenix");
  ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeCloses"] == session::Json::array({1001}); }));
  EXPECT_FALSE(notifications->subscribed());
  // Reopened after the first delay, with a fresh join.
  ASSERT_TRUE(waitUntil([&] { return pauses() == std::vector<double>{1}; }));
  advance(1);
  ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  EXPECT_EQ(opened(), 2);
  EXPECT_EQ(frames("phx_join").size(), 2u);
}

TEST_F(Realtime, RefusedJoinsRetryAfterOneTwoFourEightSixteenThenThirtySeconds) {
  service->configure({{"joinStatus", "error"}});
  notifications = store->makeNotifications(clock);
  const std::vector<double> expected{1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return pauses().size() == i + 1; })) << ::testing::PrintToString(pauses());
    EXPECT_EQ(pauses()[i], expected[i]);
    EXPECT_FALSE(notifications->subscribed());
    advance(expected[i]);
  }
  EXPECT_GE(opened(), 7);
  // The eighth refusal waits the longest delay again. Only then do joins work (changed any earlier, the
  // rejoin after the last step could already be let in, and no eighth pause would come).
  ASSERT_TRUE(waitUntil([&] { return pauses().size() == expected.size() + 1; }));
  EXPECT_EQ(pauses().back(), 30);
  // A join that works, and lives, resets the delay: the next break waits 1 s again.
  service->configure({{"joinStatus", "ok"}});
  advance(30);
  ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  advance(SignalNotifications::kLivedJoinSeconds);
  service->realtime({{"text", R"({"event":"phx_error","topic":"phoenix"})"}});
  ASSERT_TRUE(waitUntil([&] { return pauses().size() == expected.size() + 2; }));
  EXPECT_EQ(pauses().back(), 1);
}

struct BreakCase {
  const char* name;
  session::Json action;  // what the service does to the open socket
};
const BreakCase kBreaks[] = {
    {"PhxError", {{"text", R"({"event":"phx_error","topic":"realtime:varnex:x"})"}}},
    {"PhxClose", {{"text", R"({"event":"phx_close","topic":"phoenix"})"}}},
    {"OversizedFrame",
     {{"text",
       session::Json{{"event", "broadcast"}, {"topic", "t"}, {"payload", std::string(9000, 'x')}}.dump()}}},
    {"NotJson", {{"text", "{not json"}}},
    {"DroppedConnection", {{"drop", true}}},
};
class Breaks : public Realtime, public testing::WithParamInterface<BreakCase> {};
TEST_P(Breaks, ReopenTheSocketAfterOneSecond) {
  connect();
  clock.started.clear();
  service->realtime(GetParam().action);
  ASSERT_TRUE(waitUntil([&] { return !notifications->subscribed() && pauses() == std::vector<double>{1}; }));
  advance(1);
  ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  EXPECT_EQ(opened(), 2);
}
INSTANTIATE_TEST_SUITE_P(Table, Breaks, testing::ValuesIn(kBreaks), testing_support::NamedCase{});

TEST_F(Realtime, JoinsDroppedAtOnceKeepTheBackOffGrowingUntilOneLives) {
  service->configure({{"realtimeMode", "closeAfterJoin"}});
  notifications = store->makeNotifications(clock);
  const std::vector<double> expected{1, 2, 4, 8};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return pauses().size() == i + 1; })) << ::testing::PrintToString(pauses());
    EXPECT_EQ(pauses()[i], expected[i]) << ::testing::PrintToString(pauses());
    EXPECT_EQ(frames("phx_join").size(), i + 1);  // every attempt was let in
    if (i + 1 == expected.size()) service->configure({{"realtimeMode", nullptr}});
    advance(expected[i]);
  }
  // A join dropped a second short of living keeps the sequence; one that lived starts it again.
  ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  advance(SignalNotifications::kLivedJoinSeconds - 1);
  service->realtime({{"drop", true}});
  ASSERT_TRUE(waitUntil([&] { return pauses().size() == expected.size() + 1; }));
  EXPECT_EQ(pauses().back(), 16);
  advance(16);
  ASSERT_TRUE(waitUntil([&] { return notifications->subscribed(); }));
  advance(SignalNotifications::kLivedJoinSeconds);
  service->realtime({{"drop", true}});
  ASSERT_TRUE(waitUntil([&] { return pauses().size() == expected.size() + 2; }));
  EXPECT_EQ(pauses().back(), 1);
}

struct UnansweredCase {
  const char* name;
  const char* mode;  // the service's silence
  double timeout;
};
const UnansweredCase kUnanswered[] = {
    {"Upgrade", "silentUpgrade", SignalNotifications::kUpgradeTimeoutSeconds},
    {"Join", "silentJoin", SignalNotifications::kJoinTimeoutSeconds},
};
class Unanswered : public Realtime, public testing::WithParamInterface<UnansweredCase> {};
TEST_P(Unanswered, FailsTheAttemptAtItsTimeOutUnderTheBackOff) {
  const auto& c = GetParam();
  service->configure({{"realtimeMode", c.mode}});
  notifications = store->makeNotifications(clock);
  const std::vector<double> expected{1, 2, 4};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] {
      return upgrades() == i + 1 &&
             (c.mode != std::string("silentJoin") || frames("phx_join").size() == i + 1);
    }));
    advance(c.timeout - 0.5);
    testing_support::drainEvents();
    EXPECT_EQ(pauses().size(), i) << "failed before its time-out";
    advance(0.5);
    ASSERT_TRUE(waitUntil([&] { return pauses().size() == i + 1; })) << "attempt " << i + 1 << " still waits";
    EXPECT_EQ(pauses()[i], expected[i]);
    EXPECT_FALSE(notifications->subscribed());
    advance(expected[i]);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Unanswered, testing::ValuesIn(kUnanswered), testing_support::NamedCase{});

TEST_F(Realtime, PingsNowAndThenKeepTheSocketAndAFloodWithinOneWindowClosesIt) {
  connect();
  const auto pongs = [&] { return service->state()["pongsReceived"].get<int>(); };
  // 20 pings of 125 bytes are answered with 2,620 bytes: within the bound, in this window and the next.
  service->realtime({{"pings", 20}});
  ASSERT_TRUE(waitUntil([&] { return pongs() == 20; }));
  advance(SignalNotifications::kControlWindowSeconds);
  service->realtime({{"pings", 20}});
  ASSERT_TRUE(waitUntil([&] { return pongs() == 40; }));
  testing_support::drainEvents();
  EXPECT_TRUE(notifications->subscribed());
  EXPECT_TRUE(pauses().empty());
  // 40 more within one window pass it: the socket has failed.
  service->realtime({{"pings", 40}});
  ASSERT_TRUE(waitUntil([&] { return pauses() == std::vector<double>{1}; }));
  EXPECT_FALSE(notifications->subscribed());
  // The service sees the one socket end. The host sends its going-away close (checked on the quiet
  // closes above), but it closes a socket whose flood it has not read: the kernel then resets the
  // connection, and the service may lose the close frame to the reset (1006, about one run in twenty).
  ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeCloses"].size() == 1; }))
      << service->state()["realtimeCloses"].dump();
  const auto code = service->state()["realtimeCloses"][0];
  EXPECT_TRUE(code == 1001 || code == 1006) << code.dump();
}

TEST_F(Realtime, AServiceFloodingPingsHasItsSocketClosedAsFailed) {
  service->configure({{"realtimeMode", "pingFlood"}});
  notifications = store->makeNotifications(clock);
  // No step of the clock: the answers to the flood pass the bound within one window.
  ASSERT_TRUE(waitUntil([&] { return pauses() == std::vector<double>{1}; }));
  EXPECT_FALSE(notifications->subscribed());
  // The socket ends (with the answers to the flood still queued before its close frame, not always cleanly).
  ASSERT_TRUE(waitUntil([&] {
    const auto state = service->state();
    return state["realtimeSockets"] == 0 && state["realtimeCloses"].size() == 1;
  }));
}

TEST_F(Realtime, DataFramesWithinTheBudgetKeepTheSocketAndOneMoreInTheSecondFailsIt) {
  connect();
  ASSERT_TRUE(*waitOn(notifications, 10));  // the join's own wake-up
  advance(1);                               // a second of its own, without the join's reply
  const auto woken = waitOn(notifications, 100);
  clock.started.clear();  // the wait's own timer is no pause
  // The whole budget of one second: ignored replies, then a broadcast that shows all were read.
  const auto reply = R"({"event":"phx_reply","topic":"phoenix","ref":"x","payload":{"status":"ok"}})";
  service->realtime(
      {{"text", reply}, {"repeat", static_cast<int>(SignalNotifications::kMaxDataFramesPerSecond) - 1}});
  broadcast(realtimeTopic(store->user()->id));
  ASSERT_TRUE(waitUntil([&] { return *woken; }));
  testing_support::drainEvents();
  EXPECT_TRUE(notifications->subscribed());
  EXPECT_TRUE(pauses().empty());
  // One frame more in the same second: the socket has failed and waits its turn of the back-off.
  service->realtime({{"text", reply}});
  ASSERT_TRUE(waitUntil([&] { return pauses() == std::vector<double>{1}; }));
  EXPECT_FALSE(notifications->subscribed());
  ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeSockets"] == 0; }));
}

TEST_F(Realtime, AMessageInTheMostFragmentsIsReadAndOneFragmentMoreFailsTheSocket) {
  connect();
  ASSERT_TRUE(*waitOn(notifications, 10));  // the join's own wake-up
  const std::string topic = realtimeTopic(store->user()->id);
  const std::string message = session::Json{{"event", "broadcast"}, {"topic", topic}, {"payload", {}}}.dump();
  const auto frames = static_cast<int>(SignalNotifications::kMaxFragmentsPerMessage);
  const auto woken = waitOn(notifications, 100);
  clock.started.clear();  // the wait's own timer is no pause
  service->realtime({{"fragmented", message}, {"frames", frames}});
  ASSERT_TRUE(waitUntil([&] { return *woken; }));  // read whole: its broadcast woke the wait
  testing_support::drainEvents();
  EXPECT_TRUE(notifications->subscribed());
  EXPECT_TRUE(pauses().empty());
  // Still within the second's frame budget, but in one frame more than a message may take.
  advance(1);
  const auto again = waitOn(notifications, 100);
  clock.started.clear();
  service->realtime({{"fragmented", message}, {"frames", frames + 1}});
  ASSERT_TRUE(waitUntil([&] { return pauses() == std::vector<double>{1}; }));
  EXPECT_FALSE(notifications->subscribed());
  EXPECT_FALSE(*again);
}

struct FloodCase {
  const char* name;
  const char* mode;
  friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};
const FloodCase kFloods[] = {
    {"TinyTextFrames", "textFlood"},
    {"EmptyContinuationFrames", "fragmentFlood"},
};
class Floods : public Realtime, public testing::WithParamInterface<FloodCase> {};
TEST_P(Floods, FailTheSocketUnderTheBackOff) {
  service->configure({{"realtimeMode", GetParam().mode}});
  notifications = store->makeNotifications(clock);
  // No step of the clock: the flood, sent as fast as the connection takes it, passes a bound at once.
  const std::vector<double> expected{1, 2, 4};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return pauses().size() == i + 1; })) << ::testing::PrintToString(pauses());
    EXPECT_EQ(pauses()[i], expected[i]);
    EXPECT_FALSE(notifications->subscribed());
    ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeSockets"] == 0; }))
        << "the flooded socket stays open";
    EXPECT_EQ(frames("phx_join").size(), i + 1);
    advance(expected[i]);
  }
  EXPECT_GT(service->state()["floodFramesSent"].get<std::uint64_t>(),
            SignalNotifications::kMaxDataFramesPerSecond);
}
INSTANTIATE_TEST_SUITE_P(Table, Floods, testing::ValuesIn(kFloods), testing_support::NamedCase{});

TEST_F(Realtime, AComponentMadeWhileSignedOutNeverOpensASocket) {
  connect();
  notifications->stop();
  // Signed out: the component made now stays idle and opens no socket.
  const auto signedOut = testing_support::started(store->signOut());
  ASSERT_TRUE(waitUntil([&] { return *signedOut; }));
  const int before = opened();
  notifications = store->makeNotifications(clock);
  advance(60);
  testing_support::drainEvents();
  EXPECT_EQ(opened(), before);
  EXPECT_FALSE(notifications->subscribed());
}

}  // namespace
}  // namespace varnex::account

// A failed capture on a stepped clock: a cable session's capture restarted in place on its virtual
// display after 300, 600 and 900 ms, with the session closed at each wait, the checks that make it give
// up, the second failure during a restart, the limit of three restarts in 15 s and a display switch
// under way; every other session closed with the capture's reason at once.

#include "app/delegate_fixture.h"
#include "support/captured_log.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeCapture;
using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;
using testing::FakeMainDisplays;
using testing::FakeVirtualDisplay;

constexpr char kDeskID[] = "33333333-3333-5333-8333-333333333333";
constexpr char kSideID[] = "44444444-4444-5444-8444-444444444444";
constexpr char kVirtualID[] = "55555555-5555-5555-8555-555555555555";
constexpr char kStopped[] =
    "Screen sharing stopped. Check Screen Recording permission and the selected display.";
constexpr char kSharingStopped[] = "Sharing stopped.";
constexpr char kRestored[] = "Restored wired display capture in the existing session.";
constexpr char kNotReady[] = "The Mac is not ready to create a fitted display.";
constexpr std::uint32_t kVirtualNumber = 40;

ListedDisplay deskDisplay() { return {7, kDeskID, "Desk", 2560, 1440, true, true}; }
ListedDisplay sideDisplay() { return {8, kSideID, "Side", 1280, 1024, true, false, 2560, 0}; }
ListedDisplay virtualDisplayScreen() {
  return {kVirtualNumber, kVirtualID, "", 1280, 800, true, false, 3840, 0};
}
std::vector<ListedDisplay> allDisplays() { return {deskDisplay(), sideDisplay(), virtualDisplayScreen()}; }
// A listing in which the virtual display is missing: the lookup fails.
std::vector<ListedDisplay> withoutVirtual() { return {deskDisplay(), sideDisplay()}; }

class WiredRecovery : public testing::DelegateFixture {
 public:
  // For the tables' scripts.
  void wait(double seconds) { clock_->advance(seconds); }
  [[nodiscard]] std::size_t lookUps() const { return catalogue_->pending.size(); }
  void answerLookUp(std::vector<ListedDisplay> listing) {
    ASSERT_EQ(catalogue_->pending.size(), 1u) << "no display lookup, or more than one";
    catalogue_->answerOldest(std::move(listing));
  }
  void block(const char* identifier) {
    settings_->setValue(QStringLiteral("varnex.host.blockedDisplays.v1"), QStringList{QString(identifier)});
  }
  HostDelegate& delegate() { return *delegate_; }
  testing::FakeAdaptiveDisplay& adaptive() { return *adaptive_; }
  testing::FakePermissions& permissions() { return *permissions_; }

 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    services_.timers = clock_;
    adaptive_->extension = true;
    adaptive_->supported = true;
  }

  // A session over the cable sharing the virtual display made for it, as the cable road starts one.
  FakeLiveSession& shareOverTheCable() {
    if (!delegate_) {
      launch();
      catalogue_->answerOldest(withoutVirtual());
    }
    SessionStartParameters parameters;
    parameters.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
    parameters.offlineUSBPort = 50'000;
    delegate_->startSession(std::move(parameters), [](HostDelegate::StartResult) {});
    FakeLiveSession& s = *road_->made.back();
    s.extendedSize = session::AdaptiveDesktopSize{1280, 800};
    s.offlineUSB = true;
    s.controlReady = true;
    s.sentFrames = true;  // the first-frame watchdog stays out of these cases
    s.answerOffer(std::string("offer"));
    const auto approved = approval();
    display_ = std::make_shared<FakeVirtualDisplay>();
    display_->id = kVirtualNumber;
    adaptive_->answerFitted(FittedDisplay{display_, virtualDisplayScreen()});
    s.answerApproval({});
    catalogue_->answerOldest(allDisplays());
    EXPECT_TRUE(*approved && (*approved)->has_value());
    EXPECT_EQ(delegate_->selectedDisplayID(), kVirtualNumber);
    return s;
  }
  // The session's capture, kept alive for the test's checks after the session's teardown dropped it.
  FakeCapture& captureOf(FakeLiveSession& s) {
    if (delegate_->capture()) held_.push_back(delegate_->capture());
    return *s.captures.back();
  }

  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>();
  FakeDisplayCatalogue* catalogue_ = nullptr;
  std::shared_ptr<FakeVirtualDisplay> display_;
  std::vector<std::shared_ptr<SessionCapture>> held_;
  testing_support::CapturedLog log_{"app.orvanta.CableDisplay"};
};

// How a recovery ends.
enum class Outcome {
  restored,   // the capture runs again on the virtual display and the session goes on
  closed,     // the session ended with the capture's reason
  cancelled,  // the user stopped sharing during the recovery: it closed nothing itself
};

struct RecoveryCase {
  const char* name;
  // After the capture's failure, until the recovery ended.
  std::function<void(WiredRecovery&, FakeLiveSession&, FakeCapture&)> script;
  Outcome outcome;
  std::size_t restarts;  // capture starts the recovery made
  friend void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }
};

// Stops sharing from inside a capture call, once.
std::function<void()> stopSharingOnce(WiredRecovery& t) {
  return [&t, done = false]() mutable {
    if (!std::exchange(done, true)) t.delegate().stopSession();
  };
}

const RecoveryCase kRecoveries[] = {
    {"RestoredAfterTheFirstWait",
     [](auto& t, auto&, auto&) {
       t.wait(0.299);
       EXPECT_EQ(t.lookUps(), 0u) << "looked up before 300 ms";
       t.wait(0.001);
       t.answerLookUp(allDisplays());
     },
     Outcome::restored, 1},
    {"LookUpFailsThenRestoredAfterTheSecondWait",
     [](auto& t, auto&, auto& c) {
       t.wait(0.3);
       t.answerLookUp(withoutVirtual());
       EXPECT_EQ(c.stops, 0) << "the capture is left alone until its display is found";
       t.wait(0.599);
       EXPECT_EQ(t.lookUps(), 0u) << "looked up again before 600 ms";
       t.wait(0.001);
       t.answerLookUp(allDisplays());
     },
     Outcome::restored, 1},
    {"StartFailsTwiceThenRestoredAfterTheThirdWait",
     [](auto& t, auto&, auto& c) {
       c.failStarts = 2;
       t.wait(0.3);
       t.answerLookUp(allDisplays());
       t.wait(0.6);
       t.answerLookUp(allDisplays());
       t.wait(0.899);
       EXPECT_EQ(t.lookUps(), 0u) << "looked up again before 900 ms";
       t.wait(0.001);
       t.answerLookUp(allDisplays());
     },
     Outcome::restored, 3},
    {"NoRestartWorksWithinTheThreeWaits",
     [](auto& t, auto&, auto& c) {
       c.failStarts = 3;
       for (const double delay : {0.3, 0.6, 0.9}) {
         t.wait(delay);
         t.answerLookUp(allDisplays());
       }
     },
     Outcome::closed, 3},
    {"TheDisplayIsNeverListedAgain",
     [](auto& t, auto&, auto&) {
       for (const double delay : {0.3, 0.6, 0.9}) {
         t.wait(delay);
         t.answerLookUp(withoutVirtual());
       }
     },
     Outcome::closed, 0},
    {"FailingAgainAsItRestartsCountsAsFailed",
     [](auto& t, auto&, auto& c) {
       c.duringStart = [&c, once = false]() mutable {
         if (!std::exchange(once, true)) c.simulateFailure(kStopped);
       };
       t.wait(0.3);
       t.answerLookUp(allDisplays());
       EXPECT_TRUE(t.delegate().recoveringWiredCapture());
       EXPECT_EQ(t.lookUps(), 0u) << "the second failure started no recovery of its own";
       t.wait(0.6);
       t.answerLookUp(allDisplays());
     },
     Outcome::restored, 2},
    {"AFailureWhileWaitingJoinsTheRecoveryUnderWay",
     [](auto& t, auto&, auto& c) {
       t.wait(0.1);
       c.simulateFailure(kStopped);
       t.wait(0.2);
       // One recovery: one lookup, and the restart made after the repeated report stands.
       t.answerLookUp(allDisplays());
     },
     Outcome::restored, 1},
    {"StoppedDuringTheFirstWait",
     [](auto& t, auto&, auto&) {
       t.wait(0.15);
       t.delegate().stopSession();
     },
     Outcome::cancelled, 0},
    {"StoppedDuringTheSecondWait",
     [](auto& t, auto&, auto&) {
       t.wait(0.3);
       t.answerLookUp(withoutVirtual());
       t.wait(0.3);
       t.delegate().stopSession();
     },
     Outcome::cancelled, 0},
    {"StoppedDuringTheThirdWait",
     [](auto& t, auto&, auto& c) {
       c.failStarts = 2;
       t.wait(0.3);
       t.answerLookUp(allDisplays());
       t.wait(0.6);
       t.answerLookUp(allDisplays());
       t.wait(0.45);
       t.delegate().stopSession();
     },
     Outcome::cancelled, 2},
    {"StoppedDuringTheLookUp",
     [](auto& t, auto&, auto&) {
       t.wait(0.3);
       t.delegate().stopSession();
       t.answerLookUp(allDisplays());
     },
     Outcome::cancelled, 0},
    {"StoppedWhileTheCaptureStops",
     [](auto& t, auto&, auto& c) {
       c.duringStop = stopSharingOnce(t);
       t.wait(0.3);
       t.answerLookUp(allDisplays());
     },
     Outcome::cancelled, 0},
    {"StoppedWhileTheCaptureStarts",
     [](auto& t, auto&, auto& c) {
       c.duringStart = stopSharingOnce(t);
       t.wait(0.3);
       t.answerLookUp(allDisplays());
     },
     Outcome::cancelled, 1},
    {"TheDisplayBlockedBeforeTheRestart",
     [](auto& t, auto&, auto&) {
       t.block(kVirtualID);
       t.wait(0.3);
       EXPECT_EQ(t.lookUps(), 0u);
     },
     Outcome::closed, 0},
    {"TheDisplayBlockedDuringTheLookUp",
     [](auto& t, auto&, auto&) {
       t.wait(0.3);
       t.block(kVirtualID);
       t.answerLookUp(allDisplays());
     },
     Outcome::closed, 0},
    {"ExtendedDisplaysSwitchedOff",
     [](auto& t, auto&, auto&) {
       t.adaptive().extension = false;
       t.wait(0.3);
     },
     Outcome::closed, 0},
    {"ScreenCaptureNoLongerPermitted",
     [](auto& t, auto&, auto&) {
       t.permissions().capture = false;
       t.wait(0.3);
     },
     Outcome::closed, 0},
    // The viewer's own switch to another display left the virtual display: no restart elsewhere.
    {"TheViewerMovedToAnotherDisplay",
     [](auto& t, auto& s, auto&) {
       t.wait(0.1);
       s.geometry = session::DisplayGeometry{1, 1280, 800};
       s.onDisplayRequest(kSideID);
       ASSERT_EQ(t.delegate().selectedDisplayID(), 8u);
       t.wait(0.2);
     },
     Outcome::closed, 0},
};

struct Recoveries : WiredRecovery, ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recoveries, EndAsTheChecksAllow) {
  FakeLiveSession& s = shareOverTheCable();
  FakeCapture& c = captureOf(s);
  const std::size_t startsBefore = c.starts.size();
  c.simulateFailure(kStopped);
  EXPECT_TRUE(delegate_->recoveringWiredCapture());
  EXPECT_FALSE(s.isClosed) << "a cable session is not closed for its capture at once";
  GetParam().script(*this, s, c);
  settle();

  std::size_t restarts = 0;
  for (std::size_t i = startsBefore; i < c.starts.size(); ++i)
    restarts += c.starts[i].displayID == kVirtualNumber;
  EXPECT_EQ(restarts, GetParam().restarts);
  EXPECT_FALSE(delegate_->recoveringWiredCapture());
  switch (GetParam().outcome) {
    case Outcome::restored:
      EXPECT_FALSE(s.isClosed);
      EXPECT_EQ(delegate_->capture().get(), &c);
      EXPECT_EQ(delegate_->selectedDisplayID(), kVirtualNumber);
      ASSERT_FALSE(c.starts.empty());
      EXPECT_EQ(c.starts.back().resolution, (session::StreamResolution{1280, 800}));
      EXPECT_EQ(s.resolution, (session::StreamResolution{1280, 800}));
      EXPECT_EQ(log_.count(kRestored), 1u);
      break;
    case Outcome::closed:
      EXPECT_EQ(s.closeReasons, std::vector<std::string>{kStopped});
      EXPECT_EQ(delegate_->capture(), nullptr);
      EXPECT_EQ(log_.count(kRestored), 0u);
      break;
    case Outcome::cancelled:
      EXPECT_EQ(s.closeReasons, std::vector<std::string>{kSharingStopped});
      EXPECT_EQ(log_.count(kRestored), 0u);
      break;
  }
  // Nothing is left waiting: later time brings no further lookup, restart or close.
  const std::size_t starts = c.starts.size();
  const std::size_t closes = s.closeReasons.size();
  wait(20);
  settle();
  EXPECT_EQ(lookUps(), 0u);
  EXPECT_EQ(c.starts.size(), starts);
  EXPECT_EQ(s.closeReasons.size(), closes);
  EXPECT_EQ(clock_->waiting(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, Recoveries, ::testing::ValuesIn(kRecoveries), testing_support::NamedCase{});

// At most three restarts in any 15 s of uptime; a fourth failure within them ends the session without
// another attempt.
struct RateCase {
  const char* name;
  double fourthFailureAt;  // seconds after the first failure
  bool restored;
  friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};
struct RestartLimit : WiredRecovery, ::testing::WithParamInterface<RateCase> {};
const RateCase kRates[] = {
    {"FourthWithinFifteenSeconds", 14.9, false},
    {"FourthOnceTheFirstRestartIsOlderThanFifteenSeconds", 15.1, true},
};

TEST_P(RestartLimit, AllowsThreeRestartsInFifteenSeconds) {
  FakeLiveSession& s = shareOverTheCable();
  FakeCapture& c = captureOf(s);
  double elapsed = 0;
  for (const double at : {0.0, 5.0, 10.0}) {
    wait(at - elapsed);
    c.simulateFailure(kStopped);
    wait(0.3);
    answerLookUp(allDisplays());
    elapsed = at + 0.3;
    ASSERT_FALSE(s.isClosed);
    ASSERT_FALSE(delegate_->recoveringWiredCapture());
  }
  EXPECT_EQ(log_.count(kRestored), 3u);
  wait(GetParam().fourthFailureAt - elapsed);
  c.simulateFailure(kStopped);
  wait(0.3);
  if (GetParam().restored) {
    answerLookUp(allDisplays());
    EXPECT_FALSE(s.isClosed);
    EXPECT_EQ(log_.count(kRestored), 4u);
  } else {
    EXPECT_EQ(lookUps(), 0u) << "no attempt beyond the limit";
    EXPECT_EQ(s.closeReasons, std::vector<std::string>{kStopped});
  }
  EXPECT_FALSE(delegate_->recoveringWiredCapture());
}
INSTANTIATE_TEST_SUITE_P(Table, RestartLimit, ::testing::ValuesIn(kRates), testing_support::NamedCase{});

// The restarts counted belong to the session: the next cable session may restart three times again.
TEST_F(WiredRecovery, TheNextSessionCountsItsRestartsAfresh) {
  FakeLiveSession& first = shareOverTheCable();
  for (int i = 0; i < 3; ++i) {
    captureOf(first).simulateFailure(kStopped);
    wait(0.3);
    answerLookUp(allDisplays());
  }
  delegate_->stopSession();
  settle();  // the first session's virtual display is retired
  FakeLiveSession& second = shareOverTheCable();
  captureOf(second).simulateFailure(kStopped);
  wait(0.3);
  answerLookUp(allDisplays());
  EXPECT_FALSE(second.isClosed);
  EXPECT_EQ(log_.count(kRestored), 4u);
}

// All of a recovery's story is the cable's: its start, each wait and its giving up.
TEST_F(WiredRecovery, EveryLineOfARecoveryIsUnderTheCableCategory) {
  FakeLiveSession& s = shareOverTheCable();
  captureOf(s).simulateFailure(kStopped);
  for (const double delay : {0.3, 0.6, 0.9}) {
    wait(delay);
    answerLookUp(withoutVirtual());
  }
  settle();
  ASSERT_EQ(s.closeReasons, std::vector<std::string>{kStopped});
  std::vector<std::string> recovery;
  for (const auto& line : log_.lines())
    if (line.starts_with("the wired display's capture")) recovery.push_back(line);
  ASSERT_EQ(recovery.size(), 4u) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(recovery[0], "the wired display's capture failed; restarting it in the same session");
  EXPECT_TRUE(recovery[1].ends_with("; waiting again")) << recovery[1];
  EXPECT_TRUE(recovery[2].ends_with("; waiting again")) << recovery[2];
  EXPECT_TRUE(recovery[3].starts_with("the wired display's capture could not be restarted:")) << recovery[3];
}

TEST_F(WiredRecovery, ASessionNotOnTheCableClosesWithTheReasonAtOnce) {
  FakeLiveSession& s = shareOverTheCable();
  s.offlineUSB = false;
  captureOf(s).simulateFailure(kStopped);
  EXPECT_EQ(s.closeReasons, std::vector<std::string>{kStopped});
  EXPECT_FALSE(delegate_->recoveringWiredCapture());
  EXPECT_EQ(clock_->waiting(), 0u);
}

TEST_F(WiredRecovery, AFailureOfASessionNoLongerSharedIsIgnored) {
  FakeLiveSession& first = shareOverTheCable();
  const auto staleFailure = captureOf(first).onFailure;
  delegate_->stopSession();
  settle();
  FakeLiveSession& second = shareOverTheCable();
  staleFailure(kStopped);
  EXPECT_FALSE(second.isClosed);
  EXPECT_FALSE(delegate_->recoveringWiredCapture());
  wait(2);
  EXPECT_EQ(lookUps(), 0u);
  EXPECT_EQ(captureOf(second).stops, 0);
}

// While the capture is being restarted the viewer cannot have its display remade; afterwards it can.
TEST_F(WiredRecovery, AFittedDisplayRequestWaitsForTheRecoveryToEnd) {
  FakeLiveSession& s = shareOverTheCable();
  adaptive_->fittedSize.reset();  // the approval's own display
  captureOf(s).simulateFailure(kStopped);
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{1024, 768});
  ASSERT_FALSE(s.displayAnswers.empty());
  EXPECT_EQ(s.displayAnswers.back().note, kNotReady);
  EXPECT_FALSE(adaptive_->fittedSize.has_value());
  wait(0.3);
  answerLookUp(allDisplays());
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{1024, 768});
  EXPECT_EQ(adaptive_->fittedSize, (std::pair<std::int64_t, std::int64_t>{1024, 768}));
}

// A display switch under way: the recovery waits for it, and gives up when it outlasts the three
// waits. Played by a cable session that shares its fitted display in place of an extended one, where
// the move to the virtual display makes it the main display and lists it afresh.
struct SwitchCase {
  const char* name;
  bool switchEndsAfterTheFirstWait;
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};
struct SwitchUnderWay : WiredRecovery, ::testing::WithParamInterface<SwitchCase> {
 protected:
  void SetUp() override {
    WiredRecovery::SetUp();
    main_ = own(std::make_unique<FakeMainDisplays>(), services_.mainDisplays);
    main_->main = 7;
    adaptive_->deviceFit = true;
  }
  FakeMainDisplays* main_ = nullptr;
};
const SwitchCase kSwitches[] = {
    {"AtAllThreeWaits", false},
    {"EndsAfterTheFirstWait", true},
};

TEST_P(SwitchUnderWay, PostponesTheRestart) {
  launch();
  catalogue_->answerOldest(withoutVirtual());
  delegate_->startSession({}, [](HostDelegate::StartResult) {});
  FakeLiveSession& s = *road_->made.back();
  s.offlineUSB = true;
  s.controlReady = true;
  s.sentFrames = true;
  s.answerOffer(std::string("offer"));
  delegate_->completeApproval("answer", [](HostDelegate::ApprovalResult) {});
  s.answerApproval({});
  catalogue_->answerOldest(withoutVirtual());
  s.geometry = s.published.back().geometry;
  FakeCapture& c = captureOf(s);
  // The viewer's fitted display is made; the switch to it waits for the fresh listing.
  display_ = std::make_shared<FakeVirtualDisplay>();
  display_->id = kVirtualNumber;
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{1280, 800});
  adaptive_->answerFitted(FittedDisplay{display_, virtualDisplayScreen()});
  ASSERT_EQ(lookUps(), 1u) << "the switch's listing";

  c.simulateFailure(kStopped);
  wait(0.3);
  EXPECT_EQ(lookUps(), 1u) << "no lookup of the recovery's own while the switch runs";
  if (GetParam().switchEndsAfterTheFirstWait) {
    answerLookUp(allDisplays());
    ASSERT_EQ(delegate_->selectedDisplayID(), kVirtualNumber);
    wait(0.6);
    answerLookUp(allDisplays());
    EXPECT_FALSE(s.isClosed);
    EXPECT_EQ(log_.count(kRestored), 1u);
  } else {
    wait(0.6);
    wait(0.9);
    EXPECT_EQ(s.closeReasons, std::vector<std::string>{kStopped});
    answerLookUp(allDisplays());  // the switch then finds its session gone
    EXPECT_EQ(log_.count(kRestored), 0u);
  }
  EXPECT_FALSE(delegate_->recoveringWiredCapture());
}
INSTANTIATE_TEST_SUITE_P(Table, SwitchUnderWay, ::testing::ValuesIn(kSwitches), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::app

// The approval road on a stepped clock: the control-channel wait, the fresh display lookup, what
// sharing sets up, the failures and their texts, the first-frame watchdog, capture failures, stream
// profiles, and the session callbacks with the teardown.

#include "app/attached_folder_mount.h"
#include "app/delegate_fixture.h"
#include "runtime/capture_sizing.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>

#include <map>
#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeCapture;
using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;
using testing::FakeVirtualDisplay;

constexpr char kDesk[] = "33333333-3333-5333-8333-333333333333";
constexpr char kSide[] = "44444444-4444-5444-8444-444444444444";
constexpr char kVirtual[] = "55555555-5555-5555-8555-555555555555";
const QString kCouldNotStart =
    QStringLiteral("Sharing could not start. Check permissions or create a new invitation.");

// Display 7, listed at 2560×1440 with a 75 Hz refresh rate; the tests expect its capture at that
// native size and a frame-rate ceiling of runtime::preferredFrameRate(75).
ListedDisplay desk() {
  ListedDisplay d{7, kDesk, "Desk", 2560, 1440, true, true};
  d.refreshRate = 75;
  return d;
}
// Display 8 at 1280×1024, listed beside the Desk; it stays in listings where the Desk has gone, so
// a lookup answered with it alone lacks the shared display.
ListedDisplay side() { return {8, kSide, "Side", 1280, 1024, true, false, 2560, 0}; }
// Display 40 at 1280×800 with an empty name; its number matches the FakeVirtualDisplay the
// extended tests hand out, so the capture of a fitted virtual display can be told from the
// physical ones.
ListedDisplay virtualScreen() { return {40, kVirtual, "", 1280, 800, true, false, 3840, 0}; }

// Fixture for the approval road: it puts a fake display catalogue and a stepped clock into the
// delegate's services, so every lookup and every timed wait moves only when a test answers or
// advances them.
class ApprovalRoad : public testing::DelegateFixture {
 public:
  // For the tables' steps.
  testing::FakeAvailability* availability() { return availability_; }
  // Accessors exist so the table lambdas, which get the fixture by reference, can reach protected
  // state.
  FakeDisplayCatalogue* catalogue() { return catalogue_; }
  testing_support::SteppedClock& clock() { return *clock_; }
  HostDelegate& delegate() { return *delegate_; }

 protected:
  // The base SetUp must run first, because it builds services_ and files_ that the next steps fill
  // in.
  void SetUp() override {
    DelegateFixture::SetUp();
    // own() is handed both the new catalogue and services_.displays; the raw pointer kept here
    // lets the tests answer the lookups it queues.
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    // The shared clock serves as the timers, so the control-channel rounds and the first-frame
    // watchdog fire only on advance() or advanceLate().
    services_.timers = clock_;
    // File actions write to the same journal as the session and capture, so the teardown order in
    // the extended test shows "files.delivery(none)" among the session entries.
    files_->journal = &journal_;
  }

  // Launches with the Desk (picked, main) and Side displays and starts a session for the Desk.
  FakeLiveSession& launchAndStart() {
    // launch() queues a first display lookup; it has to be answered before a session can start on
    // the Desk.
    launch();
    catalogue_->answerOldest(std::vector<ListedDisplay>{desk(), side()});
    FakeLiveSession* session = startLiveSession();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_NE(session, nullptr);
    session->journal = &journal_;
    // Both boxes are filled so that the tests can check they are emptied, after a success and
    // after each failure.
    delegate_->controls().invitation->setPlainText(QStringLiteral("the invitation"));
    delegate_->controls().answer->setPlainText(QStringLiteral("the answer"));
    return *session;
  }
  void approve(std::string answer = "the answer") {
    // Cleared so that an earlier result is not taken for this approval; an empty result_ means the
    // road is still running.
    result_.reset();
    // The answer goes to the session exactly as given: the first test passes "  the answer\n" and
    // sees it unchanged in s.answers.
    delegate_->completeApproval(std::move(answer),
                                [this](HostDelegate::ApprovalResult r) { result_ = std::move(r); });
  }
  // Answers the fresh display lookup with the displays given.
  void answerLookUp(std::vector<ListedDisplay> displays) {
    // Without a pending lookup, answerOldest would have nothing to answer, so the step fails
    // loudly here.
    ASSERT_FALSE(catalogue_->pending.empty()) << "no display lookup";
    catalogue_->answerOldest(std::move(displays));
  }
  // The whole road for a session whose control channel is already open.
  FakeCapture& share(FakeLiveSession& session) {
    // With the channel already open, no clock rounds are needed: the session's approval answer
    // leads straight to the display lookup.
    session.controlReady = true;
    approve();
    session.answerApproval({});
    answerLookUp({desk(), side()});
    // The outer optional says the road ended; the inner value says it ended in success.
    EXPECT_TRUE(result_.has_value() && result_->has_value());
    // The newest capture is returned, since a session that was shared again keeps its earlier
    // captures in the list.
    return *session.captures.back();
  }

  // Held as a shared_ptr because services_.timers keeps the same clock.
  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>(500);
  FakeDisplayCatalogue* catalogue_ = nullptr;
  std::optional<HostDelegate::ApprovalResult> result_;
};

// Follows one successful approval from the answer to the published displays, and checks what the
// capture and the session were given along the way.
TEST_F(ApprovalRoad, SharesTheFreshDisplayAndPublishesItsShape) {
  FakeLiveSession& s = launchAndStart();
  // A profile of 30 fps capped at 1600×900; both values must reach the capture's first
  // reconfigure.
  s.profile = session::StreamProfile{.fps = 30, .capturePixelLimit = session::StreamResolution{1600, 900}};
  // Only the entries written by the approval remain to be compared below.
  journal_.entries.clear();
  approve("  the answer\n");
  EXPECT_EQ(s.answers, std::vector<std::string>{"  the answer\n"});
  s.controlReady = true;
  s.answerApproval({});
  // The approval answer alone does not finish the road, even with the channel open; the fresh
  // lookup still has to come back.
  EXPECT_FALSE(result_.has_value());  // waits for the fresh listing
  ListedDisplay fresh = desk();
  fresh.x = 100;  // moved meanwhile: the fresh listing's rectangle is the one captured
  answerLookUp({fresh, side()});
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value());
  // The exact order: lock checks, the approval sent to the session, a forced wake, more lock
  // checks, then the capture is made, reconfigured, started and reconfigured again.
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"availability.locked", "session.approve", "availability.wake(force)",
                                      "availability.locked", "availability.locked", "session.makeCapture",
                                      "capture.reconfigure", "capture.start", "capture.reconfigure"}));
  ASSERT_EQ(s.captures.size(), 1u);
  FakeCapture& c = *s.captures[0];
  EXPECT_EQ(delegate_->capture().get(), &c);
  const session::StreamResolution native = session::StreamResolution::evenSize(2560, 1440);
  ASSERT_EQ(c.starts.size(), 1u);
  // The Desk is captured by its number from the fresh listing.
  EXPECT_EQ(c.starts[0].displayID, 7u);
  EXPECT_EQ(c.starts[0].resolution, native);
  EXPECT_EQ(s.resolution, native);
  // The ceiling is the display's refresh rate; the profile asks for less.
  EXPECT_EQ(s.maximumRate, runtime::preferredFrameRate(75));
  // The first reconfigure carries the profile's 30 fps and its 1600×900 pixel limit.
  EXPECT_EQ(c.reconfigures[0], (std::pair<std::int64_t, std::optional<session::StreamResolution>>{
                                   30, session::StreamResolution{1600, 900}}));
  EXPECT_EQ(c.cursorVisibility, std::vector<bool>{true});
  // No frame refresh was asked for, since this profile sets no reading resolution; the profile
  // test shows it turned on by one.
  EXPECT_EQ(c.frameRefresh, std::vector<bool>{false});
  // Both shareable displays are offered, the Desk active, in the capped size that keeps its 16:9 shape.
  ASSERT_EQ(s.published.size(), 1u);
  EXPECT_EQ(s.published[0].active, kDesk);
  EXPECT_EQ(s.published[0].displays.size(), 2u);
  // The published geometry scales 2560×1440 by 0.75, giving 1920×1080: the same 16:9 shape within
  // the cap.
  EXPECT_EQ(s.published[0].geometry, (session::DisplayGeometry{1, 1920, 1080}));
  // The providers reach the capture.
  c.frames = 12;
  EXPECT_EQ(s.capturedFrameCount(), 12u);
  // A video size reported by the session is passed on to the capture.
  s.videoResolution({1280, 720});
  EXPECT_EQ(c.videoResolutions, (std::vector<session::StreamResolution>{{1280, 720}}));
  // A success also empties the invitation and answer boxes; the audio line stays hidden, since no
  // audio was asked for.
  EXPECT_TRUE(delegate_->controls().invitation->toPlainText().isEmpty());
  EXPECT_TRUE(delegate_->controls().answer->toPlainText().isEmpty());
  EXPECT_FALSE(delegate_->controls().audioRoutingStatus->isVisible());
}

// The control channel is waited for in 100 ms rounds, at most 60, and the road goes on either way.
struct WaitCase {
  const char* name;
  int opensAfterRounds;  // -1: never
  // The number of clock steps the loop below expects before the lookup appears.
  int lookUpAfterRounds;
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};
// At 59 the channel opens in the last allowed round; with -1 it never opens, and the lookup comes
// after the sixtieth round anyway.
const WaitCase kWaits[] = {
    {"AlreadyOpenNoSleep", 0, 0},
    {"OpensAfterThreeRounds", 3, 3},
    {"OpensInTheLastRound", 59, 59},
    {"NeverOpensGoesOnAfterSixtyRounds", -1, 60},
};
class ControlChannelWait : public ApprovalRoad, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(ControlChannelWait, LooksTheDisplayUpOnceTheChannelOpensOrTheRoundsRunOut) {
  FakeLiveSession& s = launchAndStart();
  // Case 0 opens the channel before the approval, so the lookup appears without any clock step.
  s.controlReady = GetParam().opensAfterRounds == 0;
  approve();
  s.answerApproval({});
  int rounds = 0;
  // The cap of 100 keeps the loop finite if the lookup never comes; the check below then fails on
  // the count.
  while (catalogue_->pending.empty() && rounds < 100) {
    ++rounds;
    // The channel is opened before the advance, so the round fired by that step sees it: for 3,
    // steps 1 and 2 pass closed and step 3 finds it open, giving a count of 3.
    if (rounds == GetParam().opensAfterRounds) s.controlReady = true;
    clock_->advance(HostDelegate::kControlChannelRoundSeconds);
  }
  // In the already-open case the loop body never runs, so the expected count is 0.
  if (GetParam().opensAfterRounds == 0) rounds = 0;
  EXPECT_EQ(rounds, GetParam().lookUpAfterRounds);
  // Once the lookup has begun, no round timer may still be waiting.
  EXPECT_EQ(clock_->waiting(), 0u);
  // The Desk alone is enough, since only the shared display has to be present.
  answerLookUp({desk()});
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value());
}
INSTANTIATE_TEST_SUITE_P(Table, ControlChannelWait, ::testing::ValuesIn(kWaits),
                         testing_support::NamedCase{});

// Every failure of the manual approval stops the session and shows its text.
struct FailureCase {
  const char* name;
  std::function<void(ApprovalRoad&, FakeLiveSession&)> before;  // before "3. Approve and share"
  std::function<void(ApprovalRoad&, FakeLiveSession&)> during;  // after the click, until the road ends
  bool askedSession;                                            // the answer reached the session
  bool locked;                                                  // the locked desktop's own text
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Each row sets up a failure and expects the session closed, the text shown and both boxes
// emptied.
struct ApprovalFailures : ApprovalRoad, ::testing::WithParamInterface<FailureCase> {};

// Only DesktopLocked fails before the answer reaches the session; every other row fails after the
// answer was sent.
const FailureCase kFailures[] = {
    {"DesktopLocked", [](auto& t, auto&) { t.availability()->isLocked = true; }, [](auto&, auto&) {}, false,
     true},
    {"AnswerRefused", [](auto&, auto&) {},
     [](auto&, auto& s) { s.answerApproval(std::unexpected(session::ProtocolFailure::wrongSession)); }, true,
     false},
    {"SessionClosedWhileTheAnswerWasApplied", [](auto&, auto&) {},
     [](auto&, auto& s) {
       // The session closes by itself before its approval answer arrives; the road must not start
       // sharing on a closed session.
       s.close("Browser disconnected.");
       s.answerApproval({});
     },
     true, false},
    {"StoppedWhileWaitingForTheChannel", [](auto&, auto&) {},
     [](auto& t, auto& s) {
       s.answerApproval({});
       // With the 100 ms rounds, 0.25 s lets two rounds pass; after the stop, the further 0.1 s
       // checks that no round still acts.
       t.clock().advance(0.25);
       t.delegate().stopSession();
       t.clock().advance(0.1);
     },
     true, false},
    {"LockedWhileWaiting", [](auto&, auto&) {},
     [](auto& t, auto& s) {
       s.answerApproval({});
       // The lock is set in the same step as the channel opening, so the next round has to report
       // the lock rather than go on to the lookup.
       t.availability()->isLocked = true;
       s.controlReady = true;
       t.clock().advance(0.1);
     },
     true, true},
    {"DisplayUnpluggedBeforeTheLookUp", [](auto&, auto& s) { s.controlReady = true; },
     [](auto& t, auto& s) {
       s.answerApproval({});
       // The fresh listing lacks the Desk, so there is nothing to capture.
       t.catalogue()->answerOldest(std::vector<ListedDisplay>{side()});
     },
     true, false},
    {"CaptureDoesNotStart",
     [](auto&, auto& s) {
       s.controlReady = true;
       // The capture's first start fails; it is set before the click so it is in place when the
       // capture starts.
       s.captureStartFailures = 1;
     },
     [](auto& t, auto& s) {
       s.answerApproval({});
       t.catalogue()->answerOldest(std::vector<ListedDisplay>{desk()});
     },
     true, false},
};

TEST_P(ApprovalFailures, StopTheSessionAndShowTheirText) {
  FakeLiveSession& s = launchAndStart();
  GetParam().before(*this, s);
  const HostControls& c = delegate_->controls();
  // The box is filled again here, so that its clearing is checked on every failure path.
  c.answer->setPlainText(QStringLiteral("pasted"));
  // This drives the window's own approve action rather than completeApproval, so the status line
  // and the boxes are what the user would see.
  delegate_->approve();
  // The during steps answer or close the session, which only makes sense once the answer reached
  // it.
  if (!s.answers.empty()) GetParam().during(*this, s);
  EXPECT_EQ(!s.answers.empty(), GetParam().askedSession);
  // No peer may be left once the road has failed.
  EXPECT_EQ(delegate_->peer(), nullptr);
  EXPECT_TRUE(s.isClosed);
  // Closed once, by the stop unless it had closed by itself.
  ASSERT_EQ(s.closeReasons.size(), 1u);
  EXPECT_EQ(status(),
            GetParam().locked
                ? QStringLiteral("This computer is locked. Unlock it on the computer, then reconnect from "
                                 "your device.")
                : kCouldNotStart);
  EXPECT_TRUE(c.invitation->toPlainText().isEmpty());
  EXPECT_TRUE(c.answer->toPlainText().isEmpty());
  EXPECT_EQ(clock_->waiting(), 0u);  // no wait left behind
}
INSTANTIATE_TEST_SUITE_P(Table, ApprovalFailures, ::testing::ValuesIn(kFailures),
                         testing_support::NamedCase{});

// With no live session the approval has nothing to send its answer to, and fails at once as
// unavailable.
TEST_F(ApprovalRoad, WithoutASessionTheApprovalFailsAtOnce) {
  launch();
  catalogue_->answerOldest(std::vector<ListedDisplay>{desk()});
  approve();
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(*result_, std::unexpected(ApprovalFailure::unavailable));
}

// The first-frame watchdog: five seconds after sharing began it restarts a capture that never delivered,
// once, and only while nothing else explains the silence.
struct WatchdogCase {
  const char* name;
  // Runs at 4 s, a second before the watchdog is due, to create whatever would explain the
  // silence.
  std::function<void(ApprovalRoad&, FakeLiveSession&, FakeCapture&)> meanwhile;
  bool late;  // the watchdog wakes 13 s after the start
  bool restarts;
  friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }
};
struct Watchdog : ApprovalRoad, ::testing::WithParamInterface<WatchdogCase> {};
// Only the first row has no explanation for the silence; the last checks a watchdog that wakes
// late.
const WatchdogCase kWatchdog[] = {
    {"NoFrameRestartsOnce", [](auto&, auto&, auto&) {}, false, true},
    {"FirstFrameAfterFourSeconds", [](auto&, auto&, auto& c) { c.frames = 1; }, false, false},
    {"VideoAlreadySent", [](auto&, auto& s, auto&) { s.sentFrames = true; }, false, false},
    {"ControlChannelClosed", [](auto&, auto& s, auto&) { s.controlReady = false; }, false, false},
    {"DisplayListChanging", [](auto& t, auto&, auto&) { t.delegate().refreshDisplays(); }, false, false},
    {"SessionStopped", [](auto& t, auto&, auto&) { t.delegate().stopSession(); }, false, false},
    {"WokeTwelveSecondsAfterTheStart", [](auto&, auto&, auto&) {}, true, false},
};

TEST_P(Watchdog, RestartsOnlyAStalledCapture) {
  FakeLiveSession& s = launchAndStart();
  // share() leaves the Desk captured with no frames delivered so far.
  FakeCapture& c = share(s);
  journal_.entries.clear();
  // 4 s in, one second short of the first-frame deadline.
  clock_->advance(4);
  GetParam().meanwhile(*this, s, c);
  // The lookup count is taken here, so a restart's fresh lookup would show as one more.
  const std::size_t lookUps = catalogue_->listings;
  if (GetParam().late) {
    // A single late step takes the clock to 4 + 9 = 13 s, and this case expects no restart.
    clock_->advanceLate(9);
  } else {
    clock_->advance(1);
  }
  if (!GetParam().restarts) {
    EXPECT_EQ(c.starts.size(), 1u);
    EXPECT_EQ(catalogue_->listings, lookUps);
    EXPECT_EQ(journal_.entries.end(), std::ranges::find(journal_.entries, "capture.stop"));
    return;
  }
  // The restart first stops the capture, then waits on a fresh lookup before starting again.
  EXPECT_EQ(journal_.entries, std::vector<std::string>{"capture.stop"});
  answerLookUp({desk(), side()});
  ASSERT_EQ(c.starts.size(), 2u);
  EXPECT_EQ(c.starts[1].displayID, 7u);
  // The restart keeps the size of the first start.
  EXPECT_EQ(c.starts[1].resolution, c.starts[0].resolution);
  EXPECT_FALSE(s.isClosed);
  // Once per approval: a capture still silent later is left alone.
  clock_->advance(30);
  EXPECT_EQ(c.starts.size(), 2u);
  EXPECT_EQ(clock_->waiting(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, Watchdog, ::testing::ValuesIn(kWatchdog), testing_support::NamedCase{});

struct RestartFailure {
  const char* name;
  // The listing that answers the restart's fresh lookup.
  std::vector<ListedDisplay> listing;
  // How many of the restart's capture starts fail.
  int startFailures;
  friend void PrintTo(const RestartFailure& c, std::ostream* os) { *os << c.name; }
};
class WatchdogRestartFails : public ApprovalRoad, public ::testing::WithParamInterface<RestartFailure> {};
// One row loses the Desk from the listing; the other lists it but fails the start again.
const RestartFailure kRestartFailures[] = {
    {"DisplayGone", {side()}, 0},
    {"CaptureDoesNotStartAgain", {desk()}, 1},
};

TEST_P(WatchdogRestartFails, EndsTheSessionWithThePreviewText) {
  FakeLiveSession& s = launchAndStart();
  FakeCapture& c = share(s);
  // Exactly the first-frame deadline with no frame delivered, so the watchdog stops the capture
  // and looks the displays up.
  clock_->advance(HostDelegate::kFirstFrameSeconds);
  // Set before the lookup is answered, because the restart's start follows that answer.
  c.failStarts = GetParam().startFailures;
  answerLookUp(GetParam().listing);
  // A failed restart closes the session once, with the preview failure text as the reason.
  EXPECT_EQ(s.closeReasons, std::vector<std::string>{HostDelegate::kPreviewFailureText});
  EXPECT_EQ(status(), QString::fromLatin1(HostDelegate::kPreviewFailureText));
  // The teardown ran: the capture was taken from the controller.
  EXPECT_EQ(delegate_->capture(), nullptr);
}
INSTANTIATE_TEST_SUITE_P(Table, WatchdogRestartFails, ::testing::ValuesIn(kRestartFailures),
                         testing_support::NamedCase{});

TEST_F(ApprovalRoad, CaptureFailureEndsTheSessionWithItsReasonUnlessTheCaptureWasReplaced) {
  FakeLiveSession& first = launchAndStart();
  FakeCapture& stale = share(first);
  // The first capture's failure callback is copied so it can be fired after that session was
  // replaced.
  const auto failure = stale.onFailure;  // the first session's capture reports after it was replaced
  delegate_->stopSession();
  FakeLiveSession* second = startLiveSession();
  ASSERT_NE(second, nullptr);
  FakeCapture& current = share(*second);
  // A report from the replaced capture must leave the current session open.
  failure("stale reason");
  EXPECT_FALSE(second->isClosed);
  // A failure from the current capture closes its session with the capture's own reason.
  current.simulateFailure(
      "Screen sharing stopped. Check Screen Recording permission and the selected display.");
  EXPECT_EQ(second->closeReasons, std::vector<std::string>{"Screen sharing stopped. Check Screen Recording "
                                                           "permission and the selected display."});
}

// Stream-profile changes keep within the session's frame-rate ceiling.
TEST_F(ApprovalRoad, StreamProfileChangesKeepToTheCeiling) {
  FakeLiveSession& s = launchAndStart();
  FakeCapture& c = share(s);
  // The ceiling comes from the Desk's 75 Hz refresh rate.
  const std::int64_t ceiling = runtime::preferredFrameRate(75);
  c.reconfigures.clear();
  // 120 fps is above the ceiling, and the automatic reading resolution asks for frame refresh.
  session::StreamProfile reading{.fps = 120,
                                 .readingResolution = session::StreamingResolution::automatic,
                                 .capturePixelLimit = session::StreamResolution{1280, 720}};
  s.onStreamProfile(reading);
  EXPECT_EQ(c.frameRefresh.back(), true);  // at once, within the report
  EXPECT_TRUE(c.reconfigures.empty());     // the rest after the report returned
  // settle() runs the deferred work that applies the reconfigure.
  settle();
  ASSERT_EQ(c.reconfigures.size(), 1u);
  // The asked 120 fps is clamped down to the ceiling.
  EXPECT_EQ(c.reconfigures[0].first, ceiling);
  EXPECT_EQ(c.reconfigures[0].second, (session::StreamResolution{1280, 720}));
  // 24 fps, below the ceiling and with no reading resolution, turns frame refresh off and is
  // applied as asked.
  s.onStreamProfile(session::StreamProfile{.fps = 24});
  EXPECT_EQ(c.frameRefresh.back(), false);
  settle();
  EXPECT_EQ(c.reconfigures.back().first, 24);
}

// A session that asked for an extended display shares a new virtual display.
class ExtendedApproval : public ApprovalRoad {
 protected:
  // Starts a session that asks for a 1280×800 extended display, with the adaptive service switched
  // on and able to make one.
  FakeLiveSession& startExtended() {
    adaptive_->extension = true;
    adaptive_->supported = true;
    launch();
    catalogue_->answerOldest(std::vector<ListedDisplay>{desk(), side()});
    std::optional<HostDelegate::StartResult> started;
    SessionStartParameters parameters;
    parameters.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
    delegate_->startSession(std::move(parameters),
                            [&](HostDelegate::StartResult r) { started = std::move(r); });
    // The session just made by the road; the start result is not checked here.
    FakeLiveSession& s = *road_->made.back();
    s.extendedSize = session::AdaptiveDesktopSize{1280, 800};
    s.journal = &journal_;
    s.answerOffer(std::string("offer"));
    return s;
  }
  // Display 40 matches virtualScreen(); refusing 120 Hz lets the test see the ceiling fall.
  std::shared_ptr<FakeVirtualDisplay> display_ = [] {
    auto d = std::make_shared<FakeVirtualDisplay>();
    d->id = 40;
    d->refusedRates = {120};
    return d;
  }();
};

TEST_F(ExtendedApproval, SharesTheVirtualDisplayAloneAndHoldsItToWhatItAccepts) {
  FakeLiveSession& s = startExtended();
  display_->journal = &journal_;
  s.controlReady = true;
  s.profile = session::StreamProfile{.fps = 120};
  approve();
  // The virtual display is asked for at the session's requested extended size.
  ASSERT_EQ(adaptive_->fittedSize, (std::pair<std::int64_t, std::int64_t>{1280, 800}));
  // Answering the fit selects display 40 and tells the session its identifier.
  adaptive_->answerFitted(FittedDisplay{display_, virtualScreen()});
  EXPECT_EQ(s.fittedDisplayID, kVirtual);
  EXPECT_EQ(delegate_->selectedDisplayID(), 40u);
  s.answerApproval({});
  // The listing holds all three displays, but only the virtual one is published below.
  answerLookUp({desk(), side(), virtualScreen()});
  ASSERT_TRUE(result_.has_value() && result_->has_value());
  FakeCapture& c = *s.captures.back();
  EXPECT_EQ(c.starts[0].displayID, 40u);
  // 120 Hz refused: the ceiling drops to 60 and the capture with it.
  EXPECT_EQ(display_->refreshRequests, std::vector<int>{120});
  // After the refused 120 Hz request the ceiling becomes 60.
  EXPECT_EQ(s.maximumRate, 60);
  EXPECT_EQ(c.reconfigures.front().first, 60);
  ASSERT_EQ(s.published.size(), 1u);
  ASSERT_EQ(s.published[0].displays.size(), 1u);
  EXPECT_EQ(s.published[0].displays[0].id, kVirtual);
  // A later profile asking for 120 again stays at the lowered ceiling.
  s.onStreamProfile(session::StreamProfile{.fps = 120});
  settle();
  EXPECT_EQ(c.reconfigures.back().first, 60);

  // The close retires the virtual display after the capture stopped.
  journal_.entries.clear();
  delegate_->stopSession();
  // During the close the virtual display counts as retiring; after settle() it is invalidated and
  // no longer counted.
  EXPECT_TRUE(delegate_->retiringAdaptiveIDs().contains(40));
  settle();
  // The capture is stopped before the virtual display is invalidated.
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"session.close", "files.delivery(none)",
                                      "availability.endDisplayActivity", "capture.stopRemoteOnlyAudio",
                                      "link.finish", "capture.stop", "virtual.invalidate"}));
  EXPECT_FALSE(delegate_->retiringAdaptiveIDs().contains(40));
  EXPECT_FALSE(delegate_->sessionHasVirtualDisplay());
}

TEST_F(ExtendedApproval, ABlockedVirtualDisplayIsTakenDownAndRefused) {
  FakeLiveSession& s = startExtended();
  // The virtual display's identifier is put on the blocked list in settings before the fit is
  // answered.
  settings_->setValue(QStringLiteral("varnex.host.blockedDisplays.v1"), QStringList{QString(kVirtual)});
  approve();
  adaptive_->answerFitted(FittedDisplay{display_, virtualScreen()});
  // The blocked display is invalidated at once, the approval fails as unavailable, and the answer
  // never reaches the session.
  EXPECT_EQ(display_->invalidations, 1);
  ASSERT_TRUE(result_.has_value());
  EXPECT_EQ(*result_, std::unexpected(ApprovalFailure::unavailable));
  EXPECT_TRUE(s.answers.empty());
  EXPECT_FALSE(delegate_->sessionHasVirtualDisplay());
}

// The session's callbacks act only for the current session.
TEST_F(ApprovalRoad, InputWakesTheDisplayExceptKeepAlivesAndReleases) {
  FakeLiveSession& s = launchAndStart();
  s.onInput(session::HeartbeatAction{});
  s.onInput(session::ReleaseAllAction{});
  EXPECT_TRUE(availability_->wakeCalls.empty());
  s.onInput(session::PointerAction{0.5, 0.5});
  EXPECT_EQ(availability_->wakeCalls, std::vector<bool>{false});
}

// Callbacks kept from a stopped session must not change the window or write to the journal.
TEST_F(ApprovalRoad, AReplacedSessionNoLongerReachesTheWindow) {
  FakeLiveSession& old = launchAndStart();
  const auto oldStatus = old.onStatus;
  const auto oldClose = old.onClose;
  delegate_->stopSession();
  ASSERT_NE(startLiveSession(), nullptr);
  oldStatus("Browser disconnected.");
  // The status stays at the new session's text, despite the old session's report.
  EXPECT_EQ(status(), QStringLiteral("Preparing a private connection…"));
  journal_.entries.clear();
  // The old close callback must do nothing, as its session has already been torn down.
  oldClose();
  EXPECT_TRUE(journal_.entries.empty());
}

// Names from viewers and phones that look like markup reach the user as the characters they are, never
// as rich text that could hide or restyle the window's own words (a verification code above all).
TEST_F(ApprovalRoad, NamesFromOutsideAreShownAsWrittenNotAsMarkup) {
  const std::string markup = "<font color=white>Desk</font><br><img src=x>";
  const QString written = QString::fromStdString(markup);
  // Checks that the raw markup appears in the label's text and that the label renders plain text.
  const auto shownAsWritten = [&](const QLabel* label, const char* where) {
    ASSERT_NE(label, nullptr) << where;
    EXPECT_TRUE(label->text().contains(written)) << where << ": " << label->text().toStdString();
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << where;
  };
  FakeLiveSession& s = launchAndStart();
  const HostControls& c = delegate_->controls();

  s.onStatus("Connected to " + markup);
  shownAsWritten(c.status, "status line");
  // The workspace name is the markup itself, and it is shown in the attached-folder line.
  s.onWorkspace(std::filesystem::path("http://127.0.0.1:4000/"), markup);
  shownAsWritten(c.attachmentStatus, "attached-folder line");
  // The file lines take file and folder names; the controller's file actions write them.
  EXPECT_EQ(c.fileDeliveryStatus->textFormat(), Qt::PlainText);
  EXPECT_EQ(c.folderStatus->textFormat(), Qt::PlainText);

  // The verification carries the markup as its name, and its code must still show as plain text.
  link_->onVerification(account::Verification{"0123-4567-89AB-CDEF", markup, true, "request-1", false});
  ASSERT_NE(delegate_->verificationAlert(), nullptr);
  shownAsWritten(delegate_->verificationAlert()->findChild<QLabel*>(QStringLiteral("verificationTitle")),
                 "verification title");
  const auto* code = delegate_->verificationAlert()->findChild<QLabel*>(QStringLiteral("verificationText"));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->textFormat(), Qt::PlainText);
  EXPECT_TRUE(code->text().contains(QStringLiteral("0123-4567-89AB-CDEF")));
}

TEST_F(ApprovalRoad, TheViewersFolderIsShownAndCleared) {
  FakeLiveSession& s = launchAndStart();
  const HostControls& c = delegate_->controls();
  // 200 letters, longer than the shortened attachment name allows.
  const std::string name(200, 'n');
  s.onWorkspace(std::filesystem::path("http://127.0.0.1:4000/"), name);
  // Each workspace change unmounts first: 1 after this share, 2 after the clear below.
  EXPECT_EQ(files_->unmounts, 1);
  // The attachment name is cut to 80 characters; the status line keeps the whole name before " ·
  // Read-only".
  EXPECT_EQ(delegate_->attachmentName(), QString(80, QLatin1Char('n')));
  EXPECT_EQ(c.attachmentStatus->text(), QString::fromStdString(name) + QStringLiteral(" · Read-only"));
  EXPECT_TRUE(c.openFolderButton->isEnabled());
  s.onWorkspace(std::nullopt, std::nullopt);
  EXPECT_EQ(files_->unmounts, 2);
  // Clearing the workspace restores the default texts and turns the open button off.
  EXPECT_EQ(c.attachmentStatus->text(), QStringLiteral("No mobile folder shared"));
  EXPECT_EQ(delegate_->attachmentName(), QStringLiteral("Attached folder"));
  EXPECT_FALSE(c.openFolderButton->isEnabled());
}

TEST_F(ApprovalRoad, FolderNameIsCutBetweenCharactersAndARefusalIsShown) {
  FakeLiveSession& s = launchAndStart();
  const HostControls& c = delegate_->controls();
  // 79 letters and a family emoji (8 UTF-16 units): a cut at 80 units would split the emoji.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // 79 letters plus 8 units make 87 UTF-16 units; the cut keeps the whole emoji past unit 80 and
  // drops only "tail".
  const std::string name = std::string(79, 'n') + family + "tail";
  s.onWorkspace(std::filesystem::path("http://127.0.0.1:4000/"), name);
  EXPECT_EQ(delegate_->attachmentName(), QString::fromStdString(std::string(79, 'n') + family));
  EXPECT_EQ(c.attachmentStatus->text(), QString::fromStdString(name) + QStringLiteral(" · Read-only"));

  s.onWorkspace(std::nullopt, std::nullopt);
  // A refusal after the clear shows the refused-name text with the open button still off.
  s.onWorkspaceRefused();
  EXPECT_EQ(c.attachmentStatus->text().toStdString(), attached_folder_text::kRefusedName);
  EXPECT_FALSE(c.openFolderButton->isEnabled());
}

TEST_F(ApprovalRoad, AudioMessagesComeMicrophoneFirstAndTheTeardownStopsThePlayer) {
  FakeLiveSession& s = launchAndStart();
  s.microphone = true;
  s.audioDevice = true;
  s.desktopAudio = true;
  delegate_->controls().remoteOnlyAudio->setChecked(true);
  // With the microphone output failing to start, remote-only audio starts as false and the status
  // line explains why.
  road_->makesMicrophoneOutput = false;
  FakeCapture& refused = share(s);
  EXPECT_EQ(refused.remoteOnlyStarts, std::vector<bool>{false});
  EXPECT_EQ(delegate_->controls().audioRoutingStatus->text(),
            QStringLiteral("The remote microphone output could not start. Check the selected device, then "
                           "reconnect.\nPlayback on this computer is paused while audio is shared."));
  delegate_->stopSession();
  FakeLiveSession* next = startLiveSession();
  ASSERT_NE(next, nullptr);
  // The second session asks for the same audio, and this time the output can be made.
  next->microphone = next->audioDevice = next->desktopAudio = true;
  road_->makesMicrophoneOutput = true;
  FakeCapture& playing = share(*next);
  EXPECT_TRUE(next->microphoneHandlerSet);
  EXPECT_EQ(playing.remoteOnlyStarts, std::vector<bool>{true});
  delegate_->stopSession();
  // The stop ends the player once, drops it from the controller and hides the audio line again.
  EXPECT_EQ(road_->microphoneStops, 1);
  EXPECT_EQ(delegate_->microphoneOutput(), nullptr);
  EXPECT_FALSE(delegate_->controls().audioRoutingStatus->isVisibleTo(delegate_->window()));
}

}  // namespace
}  // namespace varnex::app

// Switching the shared display during a session, on fakes: the move of the capture with a failure
// injected at each step and the session closed at each wait, the restore steps and the final close
// text; the session's virtual display fitted to the viewer, its replacement and retirement; and the
// main display that follows it.

#include "app/delegate_fixture.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <QCheckBox>
#include <QPlainTextEdit>

#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeCapture;
using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;
using testing::FakeMainDisplays;
using testing::FakeVirtualDisplay;

// Display identifiers as the catalogue lists them and the viewer names them in its requests; the
// fitted display is listed under kDisplaySwitchVirtual, and its replacement under kLarger.
constexpr char kDisplaySwitchDesk[] = "33333333-3333-5333-8333-333333333333";
constexpr char kDisplaySwitchSide[] = "44444444-4444-5444-8444-444444444444";
constexpr char kDisplaySwitchVirtual[] = "55555555-5555-5555-8555-555555555555";
constexpr char kLarger[] = "66666666-6666-5666-8666-666666666666";
// The close reason expected whenever the way back to the former display fails, whether the
// arrangement, the listing or the capture is what refused.
constexpr char kRestoreFailed[] = "The selected display could not be shared. Reconnect to continue.";
// The single note expected for every refused fitted request, whether the size is out of bounds or
// device fitting is turned off.
constexpr char kDisplaySwitchNotReady[] = "The Mac is not ready to create a fitted display.";

// Each screen's last two values put it just past the one before: 2560 is the Desk's width, 3840 =
// 2560 + 1280 follows the Side, and 5440 = 3840 + 1600 follows the first fitted screen.
ListedDisplay switchDesk() { return {7, kDisplaySwitchDesk, "Desk", 2560, 1440, true, true}; }
ListedDisplay switchSide() { return {8, kDisplaySwitchSide, "Side", 1280, 1024, true, false, 2560, 0}; }
ListedDisplay switchVirtualScreen() {
  return {40, kDisplaySwitchVirtual, "", 1600, 1000, true, false, 3840, 0};
}
ListedDisplay largerScreen() { return {41, kLarger, "", 1800, 1000, true, false, 5440, 0}; }

// Kinds of the display answers, in order, so a test can compare the whole sequence at once, such
// as {"changed", "changed", "rejected"}.
std::vector<std::string> kinds(const FakeLiveSession& s) {
  std::vector<std::string> out;
  for (const auto& answer : s.displayAnswers) out.push_back(answer.kind);
  return out;
}

// Fixture with fake listings and main-display control on a stepped clock, where device fitting
// starts allowed so fitted requests reach the adaptive fake.
class DisplaySwitch : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    // The test keeps pointers to the fakes it installs, to answer listings and inject refusals
    // later.
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    main_ = own(std::make_unique<FakeMainDisplays>(), services_.mainDisplays);
    // The Desk (number 7) starts as main, so tests can check that the arrangement returns to it.
    main_->main = 7;
    // One journal for the main displays, the session and the virtual displays lets tests compare
    // the order of restore, capture stop and invalidation.
    main_->journal = &journal_;
    services_.timers = clock_;
    adaptive_->deviceFit = true;
  }

  // A session sharing the Desk, with the Desk and the Side offered.
  FakeLiveSession& share() {
    // Launching asks for a listing; answering it lets the session start on the Desk.
    launch();
    catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide()});
    FakeLiveSession* s = startLiveSession();
    EXPECT_NE(s, nullptr);
    s->journal = &journal_;
    s->controlReady = true;
    const auto approved = approval();
    s->answerApproval({});
    // Approval triggers a second listing, which must also be answered before the approval result
    // is filled in.
    catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide()});
    EXPECT_TRUE(*approved && (*approved)->has_value());
    // The session's geometry starts as the last published one, so later answers can be compared
    // with it.
    s->geometry = s->published.back().geometry;
    return *s;
  }
  FakeCapture& capture(FakeLiveSession& s) { return *s.captures.back(); }
  // The viewer's fitted-display request, answered by the model with `made`.
  void requestFitted(FakeLiveSession& s, std::int64_t width, std::int64_t height,
                     std::shared_ptr<FakeVirtualDisplay> made, ListedDisplay screen) {
    s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{width, height});
    ASSERT_TRUE(adaptive_->fittedDone) << "no virtual display was asked for";
    // The fake virtual display and its listed screen become the adaptive model's answer; the
    // controller then switches to it.
    adaptive_->answerFitted(FittedDisplay{std::move(made), std::move(screen)});
  }
  // Each fake virtual display records its invalidation in the shared journal and in its own
  // counter.
  static std::shared_ptr<FakeVirtualDisplay> virtualDisplay(std::uint32_t id, testing::Journal* journal) {
    auto d = std::make_shared<FakeVirtualDisplay>();
    d->id = id;
    d->journal = journal;
    return d;
  }

  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>();
  FakeDisplayCatalogue* catalogue_ = nullptr;
  FakeMainDisplays* main_ = nullptr;
};

TEST_F(DisplaySwitch, AnotherDisplayIsCapturedAnnouncedAndBecomesTheDefault) {
  FakeLiveSession& s = share();
  s.profile = session::StreamProfile{.fps = 30};
  FakeCapture& c = capture(s);
  // The Side is listed already and is not the main display, so the capture moves without waiting
  // for a listing.
  s.onDisplayRequest(kDisplaySwitchSide);
  // No main-display switch is involved: the Side is captured as listed, without a fresh listing.
  EXPECT_TRUE(catalogue_->pending.empty());
  // The Desk capture is stopped once before the Side capture starts.
  EXPECT_EQ(c.stops, 1);
  ASSERT_EQ(c.starts.back().displayID, 8u);
  EXPECT_EQ(s.resolution, session::StreamResolution::evenSize(1280, 1024));
  ASSERT_EQ(kinds(s), std::vector<std::string>{"changed"});
  EXPECT_EQ(s.displayAnswers[0].displayID, kDisplaySwitchSide);
  EXPECT_EQ(s.displayAnswers[0].displayNumber, 8u);
  // The revision goes from 1 to 2 with the new 1280 x 1024 geometry.
  EXPECT_EQ(s.displayAnswers[0].geometry, (session::DisplayGeometry{2, 1280, 1024}));
  EXPECT_EQ(s.displayAnswers[0].displays.size(), 2u);
  EXPECT_EQ(delegate_->selectedDisplayID(), 8u);
  EXPECT_EQ(settings_->value(QStringLiteral("varnex.host.defaultDisplayUUID.v1")).toString(),
            kDisplaySwitchSide);
  // The capture is reconfigured with the 30 fps set on the profile above.
  EXPECT_EQ(c.reconfigures.back().first, 30);
  EXPECT_TRUE(status().startsWith(QStringLiteral("Connected · Side")));
  EXPECT_FALSE(delegate_->hasPrimaryDisplaySwitch());
}

TEST_F(DisplaySwitch, TheDisplayAlreadyCapturedOnlyGetsTheChangeNotice) {
  FakeLiveSession& s = share();
  FakeCapture& c = capture(s);
  s.onDisplayRequest(kDisplaySwitchDesk);
  // A request for the captured display stops nothing and only repeats the change notice with the
  // unchanged geometry.
  EXPECT_EQ(c.stops, 0);
  ASSERT_EQ(kinds(s), std::vector<std::string>{"changed"});
  EXPECT_EQ(s.displayAnswers[0].geometry, s.published.back().geometry);
  // Refused by the session: the viewer hears why.
  s.acceptsChange = false;
  s.onDisplayRequest(kDisplaySwitchDesk);
  // The refused notice is still recorded as a "changed" answer, followed by the "rejected" one
  // that carries the note.
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"changed", "changed", "rejected"}));
  EXPECT_EQ(s.displayAnswers.back().note, "This display is unavailable.");
}

TEST_F(DisplaySwitch, ADisplayNoLongerOfferedIsRejectedWithoutTouchingTheCapture) {
  FakeLiveSession& s = share();
  settings_->setValue(QStringLiteral("varnex.host.blockedDisplays.v1"),
                      QStringList{QString(kDisplaySwitchSide)});
  // Blocking takes effect only once the displays are reloaded and that listing is answered.
  delegate_->reloadDisplays();
  catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide()});
  s.onDisplayRequest(kDisplaySwitchSide);
  ASSERT_EQ(kinds(s).back(), "rejected");
  EXPECT_EQ(s.displayAnswers.back().note, "This display is no longer available.");
  // The rejection happens before any capture step, so the Desk capture keeps running.
  EXPECT_EQ(capture(s).stops, 0);
}

// Fitted-display requests against the size limits and the user's permission.
struct ReadinessCase {
  const char* name;
  std::int64_t width;
  std::int64_t height;
  bool allowed;
  bool made;
  friend void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }
};
// With a two-million-pixel limit, 1920 x 1041 = 1,998,720 fits and 1920 x 1042 = 2,000,640 does
// not; 2000 x 400 has only 800,000 pixels, so its width, not its pixel count, refuses it.
const ReadinessCase kReadiness[] = {
    {"TooNarrow", 319, 1000, true, false},      {"TooWide", 2000, 400, true, false},
    {"TooManyPixels", 1920, 1080, true, false}, {"OnePixelRowTooMany", 1920, 1042, true, false},
    {"NotAllowed", 1600, 1000, false, false},   {"FitsUnderTheLimit", 1600, 1200, true, true},
    {"AtTheLimit", 1920, 1041, true, true},
};
class FittedReadiness : public DisplaySwitch, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(FittedReadiness, RequestsOutsideTheLimitsOrNotAllowedAreRefused) {
  const ReadinessCase& c = GetParam();
  FakeLiveSession& s = share();
  // Set after sharing starts, so the permission is read at request time.
  adaptive_->deviceFit = c.allowed;  // the owner may turn device fitting off during the session
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{c.width, c.height});
  // fittedDone is filled only when the model was asked to make a display.
  EXPECT_EQ(adaptive_->fittedDone != nullptr, c.made);
  if (c.made) {
    EXPECT_EQ(adaptive_->fittedSize, (std::pair<std::int64_t, std::int64_t>{c.width, c.height}));
    // An accepted request answers nothing yet; the answer waits for the model's display.
    EXPECT_TRUE(s.displayAnswers.empty());
  } else {
    ASSERT_EQ(kinds(s), std::vector<std::string>{"rejected"});
    EXPECT_EQ(s.displayAnswers[0].note, kDisplaySwitchNotReady);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FittedReadiness, ::testing::ValuesIn(kReadiness),
                         testing_support::NamedCase{});

TEST_F(DisplaySwitch, AVirtualDisplayTheSystemDidNotMakeLeavesTheStreamAlone) {
  FakeLiveSession& s = share();
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{1600, 1000});
  // The model's failure leaves the Desk capture running and sends only a rejection with the
  // failure's note.
  adaptive_->answerFitted(std::unexpected(session::ProtocolFailure::unavailable));
  ASSERT_EQ(kinds(s), std::vector<std::string>{"rejected"});
  EXPECT_EQ(s.displayAnswers[0].note,
            "macOS could not create the fitted desktop. Your current display is still available.");
  EXPECT_EQ(capture(s).stops, 0);
}

TEST_F(DisplaySwitch, TheFittedDisplayBecomesMainWhileCapturedAndTheArrangementReturnsWhenTheStreamLeaves) {
  FakeLiveSession& s = share();
  auto made = virtualDisplay(40, &journal_);
  requestFitted(s, 1600, 1000, made, switchVirtualScreen());
  // The fitted display becomes main before the fresh listing that the switch waits for.
  EXPECT_EQ(main_->main, 40u);
  // The arrangement moved: the target is listed afresh.
  catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen()});
  ASSERT_EQ(kinds(s), std::vector<std::string>{"changed"});
  EXPECT_EQ(s.displayAnswers[0].displayID, kDisplaySwitchVirtual);
  EXPECT_EQ(s.displayAnswers[0].displays.size(), 3u);
  EXPECT_EQ(s.fittedDisplayID, kDisplaySwitchVirtual);
  EXPECT_EQ(capture(s).starts.back().displayID, 40u);
  EXPECT_TRUE(delegate_->hasPrimaryDisplaySwitch());
  // The same size again switches to it without making another display.
  adaptive_->fittedSize.reset();
  s.onAdaptiveDisplayRequest(session::AdaptiveDesktopSize{1600, 1000});
  EXPECT_FALSE(adaptive_->fittedSize.has_value());
  EXPECT_EQ(kinds(s), (std::vector<std::string>{"changed", "changed"}));
  EXPECT_EQ(main_->main, 40u);

  // Back to a physical display: the arrangement from before the first switch returns.
  journal_.entries.clear();
  s.onDisplayRequest(kDisplaySwitchSide);
  // The former main display returns as soon as a physical display is requested, before its listing
  // is answered.
  EXPECT_EQ(main_->main, 7u);
  EXPECT_FALSE(delegate_->hasPrimaryDisplaySwitch());
  catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen()});
  EXPECT_EQ(kinds(s).back(), "changed");
  EXPECT_EQ(s.displayAnswers.back().displayID, kDisplaySwitchSide);
  // The fitted display stays the session's while it is no longer captured, so it is not
  // invalidated.
  EXPECT_EQ(made->invalidations, 0);  // still the session's, offered to the viewer
}

TEST_F(DisplaySwitch,
       ClosingWhileTheFittedDisplayIsCapturedRestoresTheMainDisplayAtOnceAndRetiresItAfterTheCapture) {
  FakeLiveSession& s = share();
  auto made = virtualDisplay(40, &journal_);
  requestFitted(s, 1600, 1000, made, switchVirtualScreen());
  catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen()});
  ASSERT_EQ(main_->main, 40u);
  journal_.entries.clear();
  // Stopping the session restores the main display at once but keeps display 40 retiring while its
  // capture stops.
  delegate_->stopSession();
  EXPECT_EQ(main_->main, 7u);
  EXPECT_TRUE(delegate_->retiringAdaptiveIDs().contains(40));
  EXPECT_EQ(made->invalidations, 0);
  // Invalidation waits for the pending capture stop, which settling completes.
  settle();
  EXPECT_EQ(made->invalidations, 1);
  EXPECT_FALSE(delegate_->retiringAdaptiveIDs().contains(40));
  const auto& j = journal_.entries;
  const auto restored = std::ranges::find(j, "main.restore");
  const auto stopped = std::ranges::find(j, "capture.stop");
  const auto invalidated = std::ranges::find(j, "virtual.invalidate");
  ASSERT_NE(invalidated, j.end());
  // The order is restore, then capture stop, then invalidation: the display is invalidated only
  // after nothing captures it.
  EXPECT_LT(restored, stopped);
  EXPECT_LT(stopped, invalidated);
}

TEST_F(DisplaySwitch, AReplacedFittedDisplayStaysRetiringUntilTheSwitchIsDecided) {
  FakeLiveSession& s = share();
  auto first = virtualDisplay(40, &journal_);
  requestFitted(s, 1600, 1000, first, switchVirtualScreen());
  catalogue_->answerOldest(std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen()});
  ASSERT_EQ(capture(s).starts.back().displayID, 40u);

  // A larger display replaces it; the first one is kept, out of the lists, while the switch runs.
  auto second = virtualDisplay(41, &journal_);
  requestFitted(s, 1800, 1000, second, largerScreen());
  // The replaced display is kept, out of the lists, because the switch may still have to fall back
  // to it.
  EXPECT_TRUE(delegate_->retiringAdaptiveIDs().contains(40));
  EXPECT_EQ(first->invalidations, 0);
  // Once the listing shows the larger screen, the switch is decided: the first display is
  // invalidated and the second becomes main.
  catalogue_->answerOldest(
      std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen(), largerScreen()});
  EXPECT_EQ(s.displayAnswers.back().displayID, kLarger);
  EXPECT_EQ(first->invalidations, 1);
  EXPECT_EQ(second->invalidations, 0);
  EXPECT_FALSE(delegate_->retiringAdaptiveIDs().contains(40));
  EXPECT_EQ(s.fittedDisplayID, kLarger);
  EXPECT_EQ(main_->main, 41u);
}

// A switch to a new fitted display that fails at one step, or whose session closes at one wait.
struct DisplaySwitchFailureCase {
  const char* name;
  bool refuseMakeMain = false;  // the main-display switch is refused
  bool targetListed = true;     // the fresh listing shows the new display
  bool targetStartFails = false;
  bool changeRefused = false;  // the session refuses the change notice
  bool refuseRestore = false;  // the main-display arrangement cannot be put back
  bool previousListed = true;  // the listing on the way back shows the former display
  bool previousStartFails = false;
  bool failureRefused = false;  // the session refuses the failure notice
  // 0 closes nowhere; the session is closed just before the listing wait that matches the number.
  int closeAt = 0;              // 1: while the target is listed, 2: while the former display is
  // What follows.
  std::vector<std::string> answers = {};
  const char* closeReason = nullptr;
  // Display numbers of the capture starts after the first Desk start: 40 is the fitted display and
  // 7 the Desk.
  std::vector<std::uint32_t> starts = {};  // after the initial Desk start
  friend void PrintTo(const DisplaySwitchFailureCase& c, std::ostream* os) { *os << c.name; }
};

// Cases with targetListed false never start capture 40, so only a way back to 7 appears; a refused
// way back closes the session with kRestoreFailed.
const DisplaySwitchFailureCase kDisplaySwitchFailures[] = {
    {.name = "MainDisplayRefused", .refuseMakeMain = true, .answers = {"failed"}, .starts = {7}},
    {.name = "TargetNotListed", .targetListed = false, .answers = {"failed"}, .starts = {7}},
    {.name = "TargetCaptureFails", .targetStartFails = true, .answers = {"failed"}, .starts = {40, 7}},
    {.name = "ChangeRefused", .changeRefused = true, .answers = {"changed", "failed"}, .starts = {40, 7}},
    {.name = "MainDisplayNotRestored",
     .targetListed = false,
     .refuseRestore = true,
     .closeReason = kRestoreFailed},
    {.name = "FormerDisplayGone",
     .targetListed = false,
     .previousListed = false,
     .closeReason = kRestoreFailed},
    {.name = "FormerCaptureFails",
     .targetListed = false,
     .previousStartFails = true,
     .closeReason = kRestoreFailed,
     .starts = {7}},
    {.name = "FailureNoticeRefused",
     .targetListed = false,
     .failureRefused = true,
     .answers = {"failed"},
     .closeReason = kRestoreFailed,
     .starts = {7}},
    {.name = "ClosedWhileListingTheTarget", .closeAt = 1, .closeReason = "Sharing stopped."},
    {.name = "ClosedWhileListingTheFormerDisplay",
     .targetListed = false,
     .closeAt = 2,
     .closeReason = "Sharing stopped."},
};

class DisplaySwitchFailure : public DisplaySwitch,
                             public ::testing::WithParamInterface<DisplaySwitchFailureCase> {};

TEST_P(DisplaySwitchFailure, RestoresTheFormerDisplayOrClosesAndLeavesNoVirtualDisplayBehind) {
  const DisplaySwitchFailureCase& c = GetParam();
  FakeLiveSession& s = share();
  FakeCapture& cap = capture(s);
  // Each injection stays unset when its case field is default, so most cases inject one fault.
  main_->refusesSwitch = c.refuseMakeMain;
  main_->refusesRestore = c.refuseRestore;
  s.acceptsChange = !c.changeRefused;
  s.acceptsFailure = !c.failureRefused;
  if (c.targetStartFails) cap.refusedDisplays.insert(40);
  if (c.previousStartFails) cap.refusedDisplays.insert(7);
  // Closing just before answering a listing simulates the session ending while the switch waits
  // for it.
  const auto closeIf = [&](int at) {
    if (c.closeAt == at) s.close("Sharing stopped.");
  };

  auto made = virtualDisplay(40, &journal_);
  requestFitted(s, 1600, 1000, made, switchVirtualScreen());
  // A refused main-display switch asks for no listing, so the answers are given only while one is
  // pending.
  if (!catalogue_->pending.empty()) {
    closeIf(1);
    catalogue_->answerOldest(
        c.targetListed ? std::vector<ListedDisplay>{switchDesk(), switchSide(), switchVirtualScreen()}
                       : std::vector<ListedDisplay>{switchDesk(), switchSide()});
  }
  // A second listing is asked for only when the switch falls back to the Desk.
  if (!catalogue_->pending.empty()) {
    closeIf(2);
    catalogue_->answerOldest(c.previousListed ? std::vector<ListedDisplay>{switchDesk(), switchSide()}
                                              : std::vector<ListedDisplay>{switchSide()});
  }
  // The capture goes with the session's retirement, below.
  const std::vector<FakeCapture::Start> starts = cap.starts;
  // Settling finishes pending capture stops and retirement before the outcome is checked.
  settle();

  EXPECT_EQ(kinds(s), c.answers);
  if (c.closeReason) {
    EXPECT_EQ(s.closeReasons, std::vector<std::string>{c.closeReason});
  } else {
    EXPECT_TRUE(s.closeReasons.empty());
    ASSERT_FALSE(s.displayAnswers.empty());
    const auto& failed = s.displayAnswers.back();
    EXPECT_EQ(failed.displayID, kDisplaySwitchDesk);
    // On a failed switch the answer repeats the Desk's original geometry, taken from the first
    // published list.
    EXPECT_EQ(failed.geometry, s.published.front().geometry);  // the old geometry, unchanged
    EXPECT_EQ(delegate_->selectedDisplayID(), 7u);
    EXPECT_FALSE(s.fittedDisplayID.has_value());
    // The list is published again, so the viewer keeps a working stream.
    EXPECT_EQ(s.published.back().active, kDisplaySwitchDesk);
    EXPECT_EQ(s.published.back().displays.size(), 2u);
  }
  // The starts after the first one on the Desk.
  std::vector<std::uint32_t> later;
  // Index 0 is the Desk start made when sharing began.
  for (std::size_t i = 1; i < starts.size(); ++i) later.push_back(starts[i].displayID);
  EXPECT_EQ(later, c.starts);
  // Whatever happened, the new virtual display is gone and nothing is left retiring.
  EXPECT_EQ(made->invalidations, 1);
  EXPECT_FALSE(delegate_->sessionHasVirtualDisplay());
  EXPECT_TRUE(delegate_->retiringAdaptiveIDs().empty());
  // When the restore is refused, the case sets no main display to check.
  if (!c.refuseRestore) {
    EXPECT_EQ(main_->main, 7u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DisplaySwitchFailure, ::testing::ValuesIn(kDisplaySwitchFailures),
                         testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::app

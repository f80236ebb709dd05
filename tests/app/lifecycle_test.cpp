// Sleep and wake, screen changes, stopping and termination, each in its order, against fakes that
// write what they were asked into one journal.

#include "app/delegate_fixture.h"
#include "support/named_case.h"

#include <QCheckBox>

#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeCablePipe;
using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;

// Account that launchSharing signs in with. The account-switching test later signs in with a
// different one.
constexpr char kAccount[] = "0e7d0a56-5f4b-4a53-9d77-6c1d0f6f1a01";
constexpr char kLifecycleLeft[] = "11111111-1111-5111-8111-111111111111";
constexpr char kLifecycleRight[] = "22222222-2222-5222-8222-222222222222";

class Lifecycle : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    // The fake catalogue becomes the displays service, and catalogue_ is kept to answer the
    // listings the delegate asks for and to count them.
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
  }
  // Launched, signed in, two displays listed with the right one picked, requests on.
  HostDelegate& launchSharing() {
    account_->current = account::AccountUser{kAccount, ""};
    HostDelegate& d = launch();
    // Launching asks for a listing, and answering the oldest pending request completes it before a
    // display can be picked.
    catalogue_->answerOldest(listing());
    // Index 1 is the right display, ID 2, which the wake snapshot is later expected to name.
    pick(1);
    d.controls().acceptRequests->click();
    EXPECT_TRUE(link_->isEnabled);
    return d;
  }
  static std::vector<ListedDisplay> listing() {
    return {{1, kLifecycleLeft, "Left", 1920, 1080, true, true},
            {2, kLifecycleRight, "Right", 2560, 1440, true, false}};
  }

  FakeDisplayCatalogue* catalogue_ = nullptr;
};

// Clearing the journal and the setEnabled record first means only sleep's own steps are compared.
// Sleep turns requests off before closing the session. The snapshot keeps the account, display 2
// and audio so that wake can restore them.
TEST_F(Lifecycle, SleepSnapshotsThenTurnsRequestsOffThenStopsTheSession) {
  HostDelegate& d = launchSharing();
  d.controls().shareAudio->setChecked(true);
  FakeLiveSession* session = startLiveSession();
  ASSERT_NE(session, nullptr);
  journal_.entries.clear();
  link_->setEnabledCalls.clear();

  sleep_->simulateSleep();

  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"link.disable", "session.close",
                                                        "availability.endDisplayActivity", "link.finish"}));
  ASSERT_TRUE(d.wakeResume().has_value());
  EXPECT_EQ(d.wakeResume()->accountID, kAccount);
  EXPECT_EQ(d.wakeResume()->access.displayID, 2u);
  EXPECT_TRUE(d.wakeResume()->access.audio);
  EXPECT_EQ(session->closeReasons, std::vector<std::string>{"Sharing stopped."});
  EXPECT_FALSE(d.controls().acceptRequests->isChecked());
  EXPECT_EQ(status(), QStringLiteral("Computer sleeping. The previous connection has ended."));

  // Wake: the next listing resumes from the snapshot, on the display it named.
  pick(0);
  sleep_->simulateWake();
  ASSERT_EQ(catalogue_->pending.size(), 1u);
  EXPECT_TRUE(d.displayChanging());
  catalogue_->answerOldest(listing());
  // The false comes from the sleep and the true from the resume once the wake listing is answered.
  EXPECT_EQ(link_->setEnabledCalls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(d.controls().acceptRequests->isChecked());
  EXPECT_EQ(d.controls().picker->currentIndex(), 1);
  EXPECT_TRUE(d.controls().shareAudio->isChecked());
  EXPECT_FALSE(d.wakeResume().has_value());  // used once
}

// Display sleep only flips the displays-sleeping flag, first true then false. Unlike system sleep,
// nothing is journaled, requests stay on and no wake path runs.
TEST_F(Lifecycle, DisplaySleepAndWakeOnlyMarkTheDisplays) {
  HostDelegate& d = launchSharing();
  ASSERT_NE(startLiveSession(), nullptr);
  journal_.entries.clear();
  ASSERT_TRUE(availability_->displaysDidSleep);
  availability_->displaysDidSleep();
  availability_->displaysDidWake();
  EXPECT_EQ(availability_->displaysSleepingCalls, (std::vector<bool>{true, false}));
  // The session, the requests and the window stay as they were.
  EXPECT_TRUE(journal_.entries.empty());
  EXPECT_TRUE(d.controls().acceptRequests->isChecked());
  EXPECT_TRUE(availability_->wakeCalls.empty());
}

// acceptRequests is never clicked here, so sleep has nothing to snapshot. Wake then asks for no
// new listing, and the listing count is unchanged.
TEST_F(Lifecycle, SleepWithRequestsOffKeepsNoSnapshotAndWakeDoesNotReload) {
  account_->current = account::AccountUser{kAccount, ""};
  HostDelegate& d = launch();
  catalogue_->answerOldest(listing());
  sleep_->simulateSleep();
  EXPECT_FALSE(d.wakeResume().has_value());
  const int listings = catalogue_->listings;
  sleep_->simulateWake();
  EXPECT_EQ(catalogue_->listings, listings);
}

TEST_F(Lifecycle, WakeWithTheSavedDisplayGoneMovesToTheFirstOneOrPausesWithoutAny) {
  HostDelegate& d = launchSharing();
  // The snapshot allows all displays: another one is taken when the saved one is gone.
  sleep_->simulateSleep();
  sleep_->simulateWake();
  // Only the left display is listed, so the saved right one is gone. Index 0 is taken and requests
  // stay enabled.
  catalogue_->answerOldest(std::vector<ListedDisplay>{listing()[0]});
  EXPECT_TRUE(link_->isEnabled);
  EXPECT_EQ(d.controls().picker->currentIndex(), 0);
  // With no display left there is nothing to resume on.
  sleep_->simulateSleep();
  sleep_->simulateWake();
  // An empty listing leaves nothing to resume on. Requests turn off and the paused-availability
  // status is shown.
  catalogue_->answerOldest(std::vector<ListedDisplay>{});
  EXPECT_FALSE(link_->isEnabled);
  EXPECT_FALSE(d.controls().acceptRequests->isChecked());
  EXPECT_EQ(status(),
            QStringLiteral("Automatic availability is paused. Check your account, saved display and "
                           "this computer's permissions, then allow connection requests."));
}

// Each way of turning sharing off runs on a fresh fixture. SetUp and TearDown are called by hand
// for each case because gtest runs them only once around the whole test.
TEST_F(Lifecycle, EverythingThatTurnsSharingOffDropsTheWakeSnapshot) {
  const std::vector<std::pair<const char*, std::function<void(HostDelegate&)>>> ends{
      {"stop", [](HostDelegate& d) { d.stop(); }},
      {"changedOptions", [](HostDelegate& d) { d.controls().control->click(); }},
      {"requestsSwitch", [](HostDelegate& d) { d.controls().acceptRequests->click(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    SetUp();
    HostDelegate& d = launchSharing();
    sleep_->simulateSleep();
    ASSERT_TRUE(d.wakeResume().has_value());
    end(d);
    EXPECT_FALSE(d.wakeResume().has_value());
    TearDown();
  }
}

TEST_F(Lifecycle, StopSharingRunsItsStepsInOrder) {
  HostDelegate& d = launchSharing();
  ASSERT_NE(startLiveSession(), nullptr);  // started before the cable connected
  auto pipe = std::make_unique<FakeCablePipe>();
  pipe->journal = &journal_;
  d.attachOfflineUSBPipe(std::move(pipe));
  journal_.entries.clear();
  // The pipe is stopped and automatic resuming turned off first. The same link and session
  // teardown that sleep runs follows, and the offline USB link ends disabled.
  d.stop();
  EXPECT_EQ(journal_.entries,
            (std::vector<std::string>{"pipe.stop", "availability.resumeOff", "link.disable", "session.close",
                                      "availability.endDisplayActivity", "link.finish"}));
  EXPECT_FALSE(d.offlineUSBEnabled());
  EXPECT_EQ(status(), QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

TEST_F(Lifecycle, TerminationRunsItsStepsInOrder) {
  HostDelegate& d = launchSharing();
  ASSERT_NE(startLiveSession(), nullptr);
  auto pipe = std::make_unique<FakeCablePipe>();
  pipe->journal = &journal_;
  d.attachOfflineUSBPipe(std::move(pipe));
  adaptive_->standingDisplay = 9;
  journal_.entries.clear();
  // The program's quit: the application announces it is about to quit.
  emit qApp->aboutToQuit({});
  // Termination runs the same teardown as stopping, minus resumeOff, then adds the adaptive and
  // availability shutdown steps, and leaves no peer.
  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"pipe.stop", "link.disable", "session.close",
                                                        "availability.endDisplayActivity", "link.finish",
                                                        "adaptive.invalidate", "availability.stop"}));
  EXPECT_FALSE(d.offlineUSBEnabled());
  EXPECT_EQ(d.peer(), nullptr);
}

// The program's quit can destroy the controller while the closed session's retirement is still posted:
// the posted step goes with the controller, unrun (AddressSanitizer watches the teardown).
TEST_F(Lifecycle, ControllerDestroyedRightAfterASessionClosesDropsThePendingRetirement) {
  HostDelegate& d = launchSharing();
  ASSERT_NE(startLiveSession(), nullptr);
  // stopSession closes the session and leaves its retirement posted. The delegate is destroyed
  // before settle() runs the event loop, so that posted step must not run.
  d.stopSession();
  ASSERT_NE(std::ranges::find(journal_.entries, "session.close"), journal_.entries.end());
  delegate_.reset();
  journal_.entries.clear();
  settle();
  EXPECT_TRUE(journal_.entries.empty()) << "nothing of the controller runs after it is gone";
}

// The state when screens change: no session, an ordinary session, or a virtual display being made
// (the adaptive fake is busy).
enum class Arrangement { idle, ordinarySession, virtualDisplayBeingMade };

struct ScreenChangeCase {
  const char* name;
  Arrangement arrangement;
  // Whether a screen change must cause exactly one new listing and mark the display as changing.
  bool reloads;
  friend void PrintTo(const ScreenChangeCase& c, std::ostream* os) { *os << c.name; }
};

// Reuses the Lifecycle fixture with a table parameter, so each row runs on its own fresh launch.
class ScreenChanges : public Lifecycle, public ::testing::WithParamInterface<ScreenChangeCase> {};

TEST_P(ScreenChanges, ReloadTheListUnlessAVirtualDisplayIsBeingMade) {
  HostDelegate& d = launchSharing();
  if (GetParam().arrangement == Arrangement::ordinarySession) {
    ASSERT_NE(startLiveSession(), nullptr);
  }
  if (GetParam().arrangement == Arrangement::virtualDisplayBeingMade) adaptive_->isBusy = true;
  const int before = catalogue_->listings;
  catalogue_->onScreensChanged();
  // Only listings after the change are counted, and a reload is exactly one.
  EXPECT_EQ(catalogue_->listings - before, GetParam().reloads ? 1 : 0);
  EXPECT_EQ(d.displayChanging(), GetParam().reloads);
}

const ScreenChangeCase kScreenChanges[] = {
    {"Idle", Arrangement::idle, true},
    {"OrdinarySession", Arrangement::ordinarySession, true},
    {"VirtualDisplayBeingMade", Arrangement::virtualDisplayBeingMade, false},
};

INSTANTIATE_TEST_SUITE_P(Table, ScreenChanges, ::testing::ValuesIn(kScreenChanges),
                         testing_support::NamedCase{});

// An extended-display session is started by passing extendedDisplaySize. After that, a screen
// change asks for no listing.
TEST_F(Lifecycle, ExtendedDisplaySessionIgnoresScreenChanges) {
  adaptive_->extension = true;
  HostDelegate& d = launchSharing();
  std::optional<HostDelegate::StartResult> result;
  SessionStartParameters p;
  p.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
  d.startSession(p, [&](HostDelegate::StartResult r) { result = std::move(r); });
  ASSERT_EQ(road_->made.size(), 1u);
  // The size requested is set on the fake session that was made, so that session reports itself as
  // extended.
  road_->made[0]->extendedSize = p.extendedDisplaySize;
  const int before = catalogue_->listings;
  catalogue_->onScreensChanged();
  EXPECT_EQ(catalogue_->listings, before);
}

// While extensions are forbidden, an ordinary session stays open and is sent no new display list,
// so the count stays 1. Once the same session reports an extended size, the next policy change
// closes it and drops the peer.
TEST_F(Lifecycle, ForbiddingExtendedDisplaysEndsOnlyAnExtendedSession) {
  adaptive_->extension = true;
  HostDelegate& d = launchSharing();
  FakeLiveSession* ordinary = startLiveSession();
  ASSERT_NE(ordinary, nullptr);
  adaptive_->extension = false;
  adaptive_->onExtensionPolicyChange();
  EXPECT_FALSE(ordinary->isClosed);
  EXPECT_EQ(ordinary->displayListsSent, 1);
  EXPECT_FALSE(d.offlineUSBEnabled());

  ordinary->extendedSize = session::AdaptiveDesktopSize{1280, 800};  // now plays an extended session
  adaptive_->onExtensionPolicyChange();
  EXPECT_TRUE(ordinary->isClosed);
  EXPECT_EQ(ordinary->displayListsSent, 1);
  EXPECT_EQ(d.peer(), nullptr);
}

// The first sign-in after a signed-out launch does not touch the link. A later switch to a
// different account stops the session and disables the link exactly once.
TEST_F(Lifecycle, SwitchingAccountsStopsSharingButTheFirstSignInDoesNot) {
  HostDelegate& d = launch();  // signed out
  catalogue_->answerOldest(listing());
  account_->simulateUser(account::AccountUser{kAccount, ""});
  EXPECT_TRUE(link_->setEnabledCalls.empty());
  ASSERT_NE(startLiveSession(), nullptr);
  account_->simulateUser(account::AccountUser{"0e7d0a56-5f4b-4a53-9d77-6c1d0f6f1a02", ""});
  EXPECT_EQ(d.peer(), nullptr);
  EXPECT_EQ(link_->setEnabledCalls, std::vector<bool>{false});
  EXPECT_EQ(status(), QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

}  // namespace
}  // namespace varnex::app

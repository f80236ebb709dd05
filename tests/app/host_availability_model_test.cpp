// The availability model over in-memory desktop services and the stepped clock: keep-awake, display
// wake, the resume record, login startup and the lock check.

#include "app/host_availability_model.h"

#include "platform/fake/fake_availability_services.h"
#include "platform/fake/fake_display_sleep_watch.h"
#include "session/json.h"
#include "support/named_case.h"
#include "support/qt_application.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <memory>

namespace varnex::app {
namespace {

using platform::LockState;
using platform::PowerSupply;
using Model = HostAvailabilityModel;

// The tests write, overwrite and check the stored resume record directly under this settings key,
// so it has to be the key the model reads and removes.
const QString kResumeKey = QStringLiteral("varnex.host.resume.v1");

// Every call builds the same record with the same ids, control on and display 7, so tests can
// compare what the model loads against a fresh call.
session::HostResumeSettings record() {
  session::TrustedAccess access;
  access.control = true;
  access.displayID = 7;
  return session::HostResumeSettings::make("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d",
                                           "1b4e28ba-2fa1-11d2-883f-0016d3cca427", access);
}

// Each test gets its own INI settings in a temporary folder and a stepped clock; make() hands
// in-memory services to the model and keeps raw pointers to them so tests can steer and inspect
// them.
class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApplication();
    settings = std::make_shared<QSettings>(dir.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  }

  // Each call builds fresh fakes and a fresh model over the same settings and clock, so a test can
  // call it again to make the model re-read what is stored; the previous model and its fakes are
  // destroyed when `model` is replaced.
  Model& make() {
    AvailabilityServices services;
    power = own(services.power);
    inhibitor = own(services.inhibitor);
    wake = own(services.displayWake);
    lock = own(services.lock);
    login = own(services.loginItem);
    displays = own<platform::FakeDisplaySleepWatch>(services.displaySleep);
    // The lambda reads `tunnel` at call time, so a test can change the addresses after the model
    // is built.
    services.tunnelAddresses = [this] { return tunnel; };
    model = std::make_unique<Model>(settings, clock, std::move(services));
    model->onNotice = [this](const std::string& text) { notices.push_back(text); };
    return *model;
  }
  // Moves a new fake into the interface slot, which then owns it, and returns the raw pointer; the
  // pointer lives only as long as the model that receives the services.
  template <class Fake, class Interface>
  static Fake* own(std::unique_ptr<Interface>& slot) {
    auto fake = std::make_unique<Fake>();
    Fake* raw = fake.get();
    slot = std::move(fake);
    return raw;
  }
  // These overloads choose the fake type from the slot's type so make() needs no template
  // arguments; the display-sleep slot names its fake explicitly instead.
  platform::FakePowerSource* own(std::unique_ptr<platform::PowerSource>& s) { return own<platform::FakePowerSource>(s); }
  platform::FakeIdleSleepInhibitor* own(std::unique_ptr<platform::IdleSleepInhibitor>& s) {
    return own<platform::FakeIdleSleepInhibitor>(s);
  }
  platform::FakeDisplayWake* own(std::unique_ptr<platform::DisplayWake>& s) { return own<platform::FakeDisplayWake>(s); }
  platform::FakeSessionLock* own(std::unique_ptr<platform::SessionLock>& s) { return own<platform::FakeSessionLock>(s); }
  platform::FakeLoginItem* own(std::unique_ptr<platform::LoginItem>& s) { return own<platform::FakeLoginItem>(s); }

  // Stored as raw bytes; one resume test stores a string instead to check that the model ignores a
  // value that is not bytes.
  void storeRecordBytes(const std::string& bytes) { settings->setValue(kResumeKey, QByteArray::fromStdString(bytes)); }

  QTemporaryDir dir;
  std::shared_ptr<QSettings> settings;
  // Time moves only through advance(), which fires the model's timers it passes; the tests show a
  // five-second tick, since 4.9 seconds do nothing and 0.1 more does.
  std::shared_ptr<testing_support::SteppedClock> clock = std::make_shared<testing_support::SteppedClock>();
  platform::FakePowerSource* power = nullptr;
  platform::FakeIdleSleepInhibitor* inhibitor = nullptr;
  platform::FakeDisplayWake* wake = nullptr;
  platform::FakeSessionLock* lock = nullptr;
  platform::FakeLoginItem* login = nullptr;
  platform::FakeDisplaySleepWatch* displays = nullptr;
  std::set<std::string> tunnel;
  std::vector<std::string> notices;
  std::unique_ptr<Model> model;
};

TEST_F(Availability, StartsFromTheStoredChoicesWithoutTouchingPower) {
  settings->setValue(QLatin1String(Model::kAwakeKey), true);
  settings->setValue(QLatin1String(Model::kWakeDisplayKey), true);
  storeRecordBytes(*session::encodeJson(record().toJson()));
  Model& m = make();
  EXPECT_TRUE(m.keepAwake());
  EXPECT_TRUE(m.wakeDisplay());
  EXPECT_TRUE(m.resumeEnabled());
  EXPECT_EQ(m.powerStatus(), Model::kNormalSleep);
  EXPECT_TRUE(m.message().empty());
  EXPECT_EQ(power->reads, 0);  // nothing is accepted yet
  // The timer runs from construction, before anything is accepted.
  EXPECT_TRUE(m.timerRunning());
}

TEST_F(Availability, KeepAwakeHoldsOnlyOnMainsWhileAcceptingAndFollowsThePowerSourceWithinOneTick) {
  settings->setValue(QLatin1String(Model::kAwakeKey), true);
  Model& m = make();
  power->supply = PowerSupply::battery;
  m.setAccepting(true);
  EXPECT_FALSE(m.holdsKeepAwake());
  EXPECT_EQ(m.powerStatus(), Model::kOnBattery);

  power->supply = PowerSupply::mains;  // plugged in
  // Plugged in between ticks: nothing changes until the tick at 5.0 seconds reads the power source
  // and takes the inhibitor.
  clock->advance(4.9);
  EXPECT_FALSE(m.holdsKeepAwake());
  clock->advance(0.1);
  ASSERT_TRUE(m.holdsKeepAwake());
  EXPECT_EQ(m.powerStatus(), Model::kKeepingAwake);
  ASSERT_EQ(inhibitor->taken.size(), 1u);
  EXPECT_EQ(inhibitor->taken[0].who, Model::kInhibitorWho);
  EXPECT_EQ(inhibitor->taken[0].why, Model::kInhibitorWhy);
  // Three more ticks on mains must keep the single inhibitor rather than take one per tick.
  clock->advance(15);
  EXPECT_EQ(inhibitor->taken.size(), 1u) << "no second inhibitor while one is held";
  EXPECT_EQ(*inhibitor->held, 1);

  power->supply = PowerSupply::unknown;  // UPower gone: counts as battery
  clock->advance(5);
  EXPECT_EQ(*inhibitor->held, 0);
  EXPECT_EQ(m.powerStatus(), Model::kOnBattery);

  power->supply = PowerSupply::mains;
  clock->advance(5);
  EXPECT_EQ(*inhibitor->held, 1);
  m.setAccepting(false);
  EXPECT_EQ(*inhibitor->held, 0);
  EXPECT_EQ(m.powerStatus(), Model::kNormalSleep);
}

TEST_F(Availability, TurningKeepAwakeOffReleasesAtOnceAndAFailedInhibitorIsRetriedAtTheNextTick) {
  Model& m = make();
  m.setAccepting(true);
  EXPECT_FALSE(m.holdsKeepAwake());
  inhibitor->failure = platform::PowerFailure::refused;
  // While accepting, turning the setting on tries at once; the refusal still leaves the choice
  // stored, with the failed status shown.
  m.setKeepAwake(true);
  EXPECT_TRUE(settings->value(QLatin1String(Model::kAwakeKey)).toBool());
  EXPECT_FALSE(m.holdsKeepAwake());
  EXPECT_EQ(m.powerStatus(), Model::kKeepAwakeFailed);
  inhibitor->failure.reset();
  // With the failure cleared, the next tick five seconds later takes the inhibitor without another
  // call to setKeepAwake.
  clock->advance(5);
  EXPECT_TRUE(m.holdsKeepAwake());
  m.setKeepAwake(false);
  EXPECT_EQ(*inhibitor->held, 0);
  EXPECT_EQ(m.powerStatus(), Model::kNormalSleep);
}

TEST_F(Availability, StopReleasesEverythingAndStopsTheTimer) {
  settings->setValue(QLatin1String(Model::kAwakeKey), true);
  settings->setValue(QLatin1String(Model::kWakeDisplayKey), true);
  Model& m = make();
  m.setAccepting(true);
  m.wakeDisplays(true);
  ASSERT_TRUE(m.holdsKeepAwake());
  ASSERT_TRUE(m.holdsDisplayActivity());
  m.stop();
  EXPECT_FALSE(m.accepting());
  EXPECT_FALSE(m.timerRunning());
  EXPECT_EQ(*inhibitor->held, 0);
  EXPECT_FALSE(m.holdsDisplayActivity());
  const int reads = power->reads;
  // Thirty seconds would be six ticks; no power reads and an empty clock queue show the timer is
  // really gone.
  clock->advance(30);
  EXPECT_EQ(power->reads, reads);
  EXPECT_EQ(clock->waiting(), 0u);
}

// Display wake: each case turns the setting on or off, then makes calls at times (seconds after the
// first) with a force flag, and expects the number of declarations after each call.
struct WakeCall {
  // Seconds after the first call, not after the previous one; the test advances the clock by the
  // difference.
  double at;
  bool force;
  int declared;  // total after this call
};
struct WakeCase {
  const char* name;
  bool wakeDisplay;
  // Passed to setDisplaysSleeping before the calls; unforced wakes depend on it.
  bool sleeping;
  std::vector<WakeCall> calls;
};
// In the first case, the forced call at 0 declares, the one at 4.9 falls inside the five-second
// spacing and the one at 5.0 declares again; in the third, sleeping displays are woken at 0, held
// back at 1 and woken again at 6.
const WakeCase kWakeCases[] = {
    {"ForcedWakeIsImmediateThenSpacedByFiveSeconds", true, false, {{0, true, 1}, {4.9, true, 1}, {5.0, true, 2}}},
    {"UnforcedDoesNothingWhileTheDisplaysAreAwake", true, false, {{0, false, 0}, {60, false, 0}}},
    {"UnforcedWakesSleepingDisplays", true, true, {{0, false, 1}, {1, false, 1}, {6, false, 2}}},
    {"SettingOffNeverWakesEvenForced", false, true, {{0, true, 0}, {10, false, 0}}},
};
class DisplayWake : public Availability, public ::testing::WithParamInterface<WakeCase> {};
TEST_P(DisplayWake, FollowsTheSettingTheSleepStateAndTheSpacing) {
  settings->setValue(QLatin1String(Model::kWakeDisplayKey), GetParam().wakeDisplay);
  Model& m = make();
  m.setDisplaysSleeping(GetParam().sleeping);
  double now = 0;
  for (const WakeCall& call : GetParam().calls) {
    clock->advance(call.at - now);
    now = call.at;
    m.wakeDisplays(call.force);
    EXPECT_EQ(wake->declarations, call.declared) << "at " << call.at;
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DisplayWake, ::testing::ValuesIn(kWakeCases), testing_support::NamedCase{});

// The displays' power level has no event: the model's own tick reads it; the screen saver's events
// pass at once. Each report reaches the controller's handler.
TEST_F(Availability, TheDisplayWatchIsCheckedEveryTickAndItsReportsReachTheController) {
  Model& m = make();
  std::vector<bool> reports;
  m.displaysDidSleep = [&] { reports.push_back(true); };
  m.displaysDidWake = [&] { reports.push_back(false); };
  displays->asleep = true;
  // The display power level is only read on the tick, so 4.9 seconds give no check and no report,
  // and the tick at 5.0 does both.
  clock->advance(4.9);
  EXPECT_EQ(displays->checks, 0);
  EXPECT_TRUE(reports.empty());
  clock->advance(0.1);
  EXPECT_EQ(displays->checks, 1);
  EXPECT_EQ(reports, std::vector<bool>{true});
  // A screen-saver event is reported at once, without waiting for a tick.
  displays->simulateEvent(false);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));
  clock->advance(5);
  EXPECT_EQ(displays->checks, 2);
  EXPECT_EQ(reports, (std::vector<bool>{true, false}));  // no change, no report
  m.stop();
  displays->asleep = true;
  clock->advance(10);
  EXPECT_EQ(displays->checks, 2);  // stopped: the timer is gone
}

TEST_F(Availability, EndingASessionOrTurningWakeOffAndOnAllowsAnImmediateWake) {
  settings->setValue(QLatin1String(Model::kWakeDisplayKey), true);
  Model& m = make();
  m.wakeDisplays(true);
  // Ending the activity clears the spacing, so a second forced wake at the same instant declares
  // again; turning the setting off and on below does the same.
  m.endDisplayActivity();
  m.wakeDisplays(true);
  EXPECT_EQ(wake->declarations, 2);
  m.setWakeDisplay(false);
  EXPECT_FALSE(m.holdsDisplayActivity());
  EXPECT_FALSE(settings->value(QLatin1String(Model::kWakeDisplayKey)).toBool());
  m.setWakeDisplay(true);
  m.wakeDisplays(true);
  EXPECT_EQ(wake->declarations, 3);
}

TEST_F(Availability, AFailedWakeSaysSoAndStillSpacesTheNextAttempt) {
  settings->setValue(QLatin1String(Model::kWakeDisplayKey), true);
  Model& m = make();
  wake->failure = platform::PowerFailure::serviceUnreachable;
  // The fake counts this failed declaration as well, so the count of 1 at four seconds means that
  // retry was held back by the spacing, and the one five seconds after the failure goes through.
  m.wakeDisplays(true);
  EXPECT_EQ(m.message(), Model::kWakeFailed);
  EXPECT_FALSE(m.holdsDisplayActivity());
  wake->failure.reset();
  clock->advance(4);
  m.wakeDisplays(true);
  EXPECT_EQ(wake->declarations, 1);
  clock->advance(1);
  m.wakeDisplays(true);
  EXPECT_EQ(wake->declarations, 2);
}

TEST_F(Availability, ResumeOnStoresTheSnapshotAndOffRemovesItWithoutTouchingTheMessage) {
  Model& m = make();
  int changes = 0;
  QObject observer;
  m.observe(&observer, [&] { ++changes; });

  // Without a resume snapshot provider the switch is refused with the account message and nothing
  // is stored.
  m.setResumeEnabled(true);  // no provider yet: signed out
  EXPECT_FALSE(m.resumeEnabled());
  EXPECT_EQ(m.message(), Model::kResumeNeedsAccount);
  EXPECT_FALSE(settings->contains(kResumeKey));
  EXPECT_GT(changes, 0) << "the switch is told to spring back";

  m.resumeSnapshot = [] { return std::optional(record()); };
  m.setResumeEnabled(true);
  EXPECT_TRUE(m.resumeEnabled());
  EXPECT_EQ(m.message(), Model::kResumeOn);
  EXPECT_EQ(m.loadResumeSettings(), record());

  // Turning resume off removes the stored record but leaves the previous message in place.
  m.setResumeEnabled(false);
  EXPECT_FALSE(m.resumeEnabled());
  EXPECT_FALSE(settings->contains(kResumeKey));
  EXPECT_EQ(m.message(), Model::kResumeOn);
}

TEST_F(Availability, AResumeRecordOf8191BytesIsReadAndOneOf8192IsIgnoredButKept) {
  std::string text = *session::encodeJson(record().toJson());
  ASSERT_LT(text.size(), 8191u);
  // Spaces before the closing brace keep the JSON valid while padding it to exactly 8191 bytes;
  // one more space below makes 8192.
  text.insert(text.size() - 1, std::string(8191 - text.size(), ' '));  // JSON white space before the "}"
  ASSERT_EQ(text.size(), 8191u);
  storeRecordBytes(text);
  EXPECT_TRUE(make().resumeEnabled());
  EXPECT_EQ(model->loadResumeSettings(), record());

  text.insert(text.size() - 1, " ");
  storeRecordBytes(text);
  EXPECT_FALSE(make().resumeEnabled());
  EXPECT_TRUE(settings->contains(kResumeKey)) << "left in place";

  // A truncated record is ignored too.
  storeRecordBytes("{\"version\":1");
  EXPECT_FALSE(make().resumeEnabled());
  settings->setValue(kResumeKey, QStringLiteral("not bytes"));
  EXPECT_FALSE(make().resumeEnabled());
}

TEST_F(Availability, LoginStartupReportsEachOutcome) {
  Model& m = make();
  EXPECT_FALSE(m.loginEnabled());
  m.setLoginEnabled(true);
  EXPECT_TRUE(m.loginEnabled());
  EXPECT_FALSE(m.loginNeedsApproval());
  EXPECT_EQ(m.message(), Model::kLoginOn);
  m.setLoginEnabled(false);
  EXPECT_FALSE(m.loginEnabled());
  EXPECT_EQ(m.message(), Model::kLoginOff);

  login->needsApproval = true;
  m.setLoginEnabled(true);
  EXPECT_TRUE(m.loginEnabled());
  EXPECT_TRUE(m.loginNeedsApproval());
  EXPECT_EQ(m.message(), Model::kLoginNeedsApproval);

  // When the login item fails, the model reports it and reads the state again, which is still on;
  // `calls` records every requested value, the failed one included.
  login->failure = "read-only folder";
  m.setLoginEnabled(false);
  EXPECT_EQ(m.message(), Model::kLoginFailed);
  EXPECT_TRUE(m.loginEnabled()) << "the state is read again";
  EXPECT_EQ(login->calls, (std::vector<bool>{true, false, true, false}));
}

TEST_F(Availability, OnlyALockedSessionCountsAsLockedAndAnUnreadableOneIsSaidOnce) {
  Model& m = make();
  EXPECT_FALSE(m.locked());
  lock->lockState = LockState::locked;
  EXPECT_TRUE(m.locked());
  EXPECT_TRUE(notices.empty());
  // An unreadable lock state counts as unlocked, and two checks in a row give a single notice.
  lock->lockState = LockState::unknown;
  EXPECT_FALSE(m.locked());
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(notices, std::vector<std::string>{Model::kLockUnknown});
}

TEST_F(Availability, TheTunnelCheckSeesTunnelAddresses) {
  Model& m = make();
  EXPECT_FALSE(m.tunnelConnected());
  tunnel = {"100.101.102.103"};
  EXPECT_TRUE(m.tunnelConnected());
}

TEST_F(Availability, AnObserverStopsBeingCalledOnceItsContextIsGone) {
  Model& m = make();
  int calls = 0;
  auto context = std::make_unique<QObject>();
  m.observe(context.get(), [&] { ++calls; });
  m.setKeepAwake(true);
  const int seen = calls;
  EXPECT_GT(seen, 0);
  // Destroying the context object detaches the observer, so the next change does not call it.
  context.reset();
  m.setKeepAwake(false);
  EXPECT_EQ(calls, seen);
}

}  // namespace
}  // namespace varnex::app

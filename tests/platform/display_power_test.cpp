// The display wake's and the sleep watch's decisions from the X server's answers about DPMS and the
// screen saver. No test server has DPMS (Xvfb and the dummy driver), so the desktops that do, with it
// enabled or disabled, and with or without the screen saver extension, are answers in these tables.

// gtest before X11/X.h: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "platform/linux/display_power.h"
#include "support/named_case.h"

#include <X11/X.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace varnex::platform::linux_x11 {
namespace display_power_cases {

constexpr DisplayPowerAnswers kNoDpms{.hasScreenSaver = true};
constexpr DisplayPowerAnswers kDpmsEnabled{.dpmsCapable = true, .dpmsEnabled = true, .hasScreenSaver = true};
constexpr DisplayPowerAnswers kDpmsEnabledOff{
    .dpmsCapable = true, .dpmsEnabled = true, .powerLevel = DPMSModeOff, .hasScreenSaver = true};
constexpr DisplayPowerAnswers kDpmsDisabled{
    .dpmsCapable = true, .dpmsEnabled = false, .hasScreenSaver = true};

// The requests of a wake the server refuses: the reading of DPMSInfo just before it, or the wake's own.
enum class Refused { earlierReading, reset, force };

struct WakeCase {
  const char* name;
  DisplayPowerAnswers answers;
  std::vector<Refused> refused;
  bool forces;  // DPMSForceLevel(DPMSModeOn) is sent
  bool wakes;   // the wake reports success
  friend void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }
};

const WakeCase kWakeCases[] = {
    {"DpmsEnabledForcesTheDisplaysOn", kDpmsEnabledOff, {}, true, true},
    {"DpmsEnabledForcesOnEvenWhileTheLevelReadsOn", kDpmsEnabled, {}, true, true},
    {"DpmsEnabledAndTheForceRefusedFails", kDpmsEnabledOff, {Refused::force}, true, false},
    {"DpmsEnabledAndTheResetRefusedFails", kDpmsEnabled, {Refused::reset}, true, false},
    {"DpmsDisabledResetsAloneAndWakes", kDpmsDisabled, {}, false, true},
    {"DpmsDisabledAndTheResetRefusedFails", kDpmsDisabled, {Refused::reset}, false, false},
    {"NoDpmsResetsAloneAndWakes", kNoDpms, {}, false, true},
    {"NoDpmsAndTheResetRefusedFails", kNoDpms, {Refused::reset}, false, false},
    {"NoScreenSaverExtensionStillResets", {.dpmsCapable = true, .dpmsEnabled = true}, {}, true, true},
    {"ARefusedReadingBeforeTheWakeDoesNotCount", kDpmsDisabled, {Refused::earlierReading}, false, true},
    {"ARefusedReadingAndARefusedForceFail",
     kDpmsEnabledOff,
     {Refused::earlierReading, Refused::force},
     true,
     false},
    // Only a server that can power its displays down is asked to: an enabled state from one that cannot
    // does not send the request it would refuse.
    {"NotCapableNeverForces", {.dpmsCapable = false, .dpmsEnabled = true}, {}, false, true},
};

class WakeFromAnswers : public testing::TestWithParam<WakeCase> {};

// Plays the server: requests get serials in the order the wake sends them, and a refused one, if sent,
// raises an error with its serial. As a real server does, it refuses to force a level while DPMS is
// disabled.
TEST_P(WakeFromAnswers, SendsWhatTheServerTakesAndCountsOnlyItsOwnRequests) {
  const WakeCase& c = GetParam();
  const auto refuses = [&](Refused request) {
    return std::ranges::find(c.refused, request) != c.refused.end();
  };
  const bool forces = forcesDpmsOn(c.answers);
  EXPECT_EQ(forces, c.forces);

  unsigned long serial = 41;
  std::vector<unsigned long> refusedSerials;
  const unsigned long reading = serial++;
  if (refuses(Refused::earlierReading)) refusedSerials.push_back(reading);
  const unsigned long firstWakeSerial = serial;
  // Every wake resets the screen saver first.
  const unsigned long reset = serial++;
  if (refuses(Refused::reset)) refusedSerials.push_back(reset);
  if (forces) {
    const unsigned long force = serial++;
    if (refuses(Refused::force) || !c.answers.dpmsEnabled) refusedSerials.push_back(force);
  }
  X11Connection::Errors errors;
  if (!refusedSerials.empty()) {
    errors = {
        .firstCode = BadMatch, .firstSerial = refusedSerials.front(), .lastSerial = refusedSerials.back()};
  }
  EXPECT_EQ(!wakeFailed(errors, firstWakeSerial), c.wakes);
}

INSTANTIATE_TEST_SUITE_P(Table, WakeFromAnswers, testing::ValuesIn(kWakeCases), testing_support::NamedCase{});

struct AccountingCase {
  const char* name;
  X11Connection::Errors errors;
  bool failed;  // with the wake's first request at serial 100
  friend void PrintTo(const AccountingCase& c, std::ostream* os) { *os << c.name; }
};

const AccountingCase kAccountingCases[] = {
    {"NoErrors", {}, false},
    {"TheFirstWakeRequestFailed", {BadMatch, 100, 100}, true},
    {"ALaterWakeRequestFailed", {BadMatch, 101, 101}, true},
    {"OnlyARequestJustBeforeFailed", {BadMatch, 99, 99}, false},
    {"OnlyEarlierRequestsFailed", {BadValue, 12, 99}, false},
    {"AnEarlierAndAWakeRequestFailed", {BadValue, 99, 101}, true},
};

class WakeAccounting : public testing::TestWithParam<AccountingCase> {};

TEST_P(WakeAccounting, CountsErrorsFromTheFirstWakeRequestOn) {
  EXPECT_EQ(wakeFailed(GetParam().errors, 100), GetParam().failed);
}

INSTANTIATE_TEST_SUITE_P(Table, WakeAccounting, testing::ValuesIn(kAccountingCases),
                         testing_support::NamedCase{});

struct SleepCase {
  const char* name;
  DisplayPowerAnswers answers;
  bool watchable;  // the watch starts
  bool asleep;
  friend void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }
};

const SleepCase kSleepCases[] = {
    {"ScreenSaverOff", {.hasScreenSaver = true}, true, false},
    {"ScreenSaverOn", {.hasScreenSaver = true, .screenSaverOn = true}, true, true},
    {"ScreenSaverOnWhileDpmsOn",
     {.dpmsCapable = true, .dpmsEnabled = true, .hasScreenSaver = true, .screenSaverOn = true},
     true,
     true},
    {"ScreenSaverOffWhileDpmsOff", kDpmsEnabledOff, true, true},
    {"DpmsAloneOn", {.dpmsCapable = true, .dpmsEnabled = true}, true, false},
    {"DpmsAloneStandby",
     {.dpmsCapable = true, .dpmsEnabled = true, .powerLevel = DPMSModeStandby},
     true,
     true},
    {"DpmsAloneSuspend",
     {.dpmsCapable = true, .dpmsEnabled = true, .powerLevel = DPMSModeSuspend},
     true,
     true},
    {"DpmsAloneOff", {.dpmsCapable = true, .dpmsEnabled = true, .powerLevel = DPMSModeOff}, true, true},
    {"DpmsAloneDisabledTellsNothing", {.dpmsCapable = true, .powerLevel = DPMSModeOff}, true, false},
    {"DpmsAloneDisabledWithTheLevelOn", {.dpmsCapable = true}, true, false},
    {"NeitherExtension", {}, false, false},
    {"DpmsThatCannotPowerDownAndNoScreenSaver",
     {.dpmsCapable = false, .dpmsEnabled = true, .powerLevel = DPMSModeOff},
     false,
     false},
};

class SleepFromAnswers : public testing::TestWithParam<SleepCase> {};

TEST_P(SleepFromAnswers, WatchesWhatTheServerHasAndTellsSleepFromIt) {
  EXPECT_EQ(sleepWatchable(GetParam().answers), GetParam().watchable);
  EXPECT_EQ(displaysAsleep(GetParam().answers), GetParam().asleep);
}

INSTANTIATE_TEST_SUITE_P(Table, SleepFromAnswers, testing::ValuesIn(kSleepCases),
                         testing_support::NamedCase{});

}  // namespace display_power_cases
}  // namespace varnex::platform::linux_x11

// Starting a live session: the refusals in their order, what the new session is made with, its offer,
// and the manual invitation around it.

#include "app/delegate_fixture.h"
#include "support/named_case.h"

#include <QCheckBox>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>

#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeCablePipe;
using testing::FakeDisplayCatalogue;
using testing::FakeLiveSession;

constexpr char kFlat[] = "11111111-1111-5111-8111-111111111111";  // reports a width of 0
constexpr char kWide[] = "22222222-2222-5222-8222-222222222222";

// Fixture for the start tests: it adds a fake display catalogue to the delegate's services and
// points it at the shared journal, so display queries are logged next to the adaptive and
// permission queries the refusal cases compare.
class SessionStart : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    // `own` hands the fake to `services_.displays` and returns the pointer the tests keep to steer
    // it after launch.
    catalogue_ = own(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
    catalogue_->journal = &journal_;
  }
  // Launches with a 3840 × 2160 display (ID 2), picked, and a broken one that reports no width (ID 1).
  HostDelegate& launchWithDisplays() {
    HostDelegate& d = launch();
    // Answers the listing the launch asked for; display 1 has a width of 0 and display 2 is 3840 ×
    // 2160, and the picker settles on index 1, the Wide display, which later tests rely on as the
    // default pick.
    catalogue_->answerOldest(std::vector<ListedDisplay>{{1, kFlat, "Flat", 0, 1080, true, false},
                                                        {2, kWide, "Wide", 3840, 2160, true, true}});
    EXPECT_EQ(d.controls().picker->currentIndex(), 1);
    return d;
  }
  // Starts a session with the given parameters and returns whatever the delegate passes to its
  // callback; a failed expectation marks a call that never answered.
  HostDelegate::StartResult start(SessionStartParameters parameters = {}) {
    std::optional<HostDelegate::StartResult> result;
    delegate_->startSession(std::move(parameters),
                            [&](HostDelegate::StartResult r) { result = std::move(r); });
    // A refusal answers at once without making a session, while an accepted start waits for its
    // offer. Only when the newest session has reached the offer step does the helper answer it, so
    // a session stopped earlier in channel setup is never answered.
    if (!result && !road_->made.empty() && road_->made.back()->offerDone) {
      road_->made.back()->answerOffer(std::string("the offer"));
    }
    EXPECT_TRUE(result.has_value()) << "no answer";
    // If no answer arrived, the expectation above has already failed, and callers get an
    // invalidInvitation error rather than an empty optional to dereference.
    return result.value_or(std::unexpected(session::ProtocolFailure::invalidInvitation));
  }

  FakeDisplayCatalogue* catalogue_ = nullptr;
};

// Each case breaks its own condition and every later one it can; the start must stop at the first.
// The fakes note every query they answer, so a check made out of order shows in the journal.
enum Step { changing = 1, busy, cable, live, picker, accessibility, offline, noWidth, extension };

// `failsAt` is the first check the case breaks; `queries` is the exact journal the refused start
// must leave, so an extra or reordered query fails the case.
struct RefusalCase {
  const char* name;
  Step failsAt;
  std::vector<std::string> queries;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

// Worked example: ControlWithoutAccessibility has no extended size, so it queries
// permissions.accessibility after adaptive.busy. PickedDisplayOffline asks for an extended
// display, which skips that query, and stops at displays.isOnline. DisplayListChanging stops
// before any fake is asked.
const RefusalCase kRefusals[] = {
    {"DisplayListChanging", changing, {}},
    {"VirtualDisplayBusy", busy, {"adaptive.busy"}},
    {"CableConnectedForAnotherRoad", cable, {"adaptive.busy"}},
    {"LiveSessionNeverReplaced", live, {"adaptive.busy"}},
    {"PickerEmpty", picker, {"adaptive.busy"}},
    {"ControlWithoutAccessibility", accessibility, {"adaptive.busy", "permissions.accessibility"}},
    {"PickedDisplayOffline", offline, {"adaptive.busy", "displays.isOnline"}},
    {"PickedDisplayWithoutWidth", noWidth, {"adaptive.busy", "displays.isOnline"}},
    {"ExtendedDisplayNotAvailable",
     extension,
     {"adaptive.busy", "displays.isOnline", "adaptive.allowsExtension"}},
};

class Refusals : public SessionStart, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, StopAtTheFirstFailingCheckAndChangeNothing) {
  const Step at = GetParam().failsAt;
  HostDelegate& d = launchWithDisplays();
  const HostControls& c = d.controls();
  // The extended-display check applies only to an extended display, the Accessibility check only to
  // a picked one: the late cases ask for an extended display so that both of theirs can fail.
  SessionStartParameters parameters;
  if (at >= offline) parameters.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};

  std::shared_ptr<FakeLiveSession> existing;
  // Step values rise in check order, so `at <= x` breaks condition x for this case and for every
  // case that fails earlier. For example, at == cable breaks cable, live, picker, accessibility,
  // offline and noWidth, but not busy or changing. Cases up to `live` first start a session that
  // stays open, so the refused start meets a live one.
  if (at <= live) {
    ASSERT_TRUE(start().has_value());
    existing = road_->made.back();
  }
  // Index 0 is the Flat display, whose width is 0; a later `setCurrentIndex(-1)` overrides this
  // for the picker case.
  if (at <= noWidth) c.picker->setCurrentIndex(0);
  // Marks display ID 1, the Flat one, offline in the catalogue.
  if (at <= offline) catalogue_->offline.insert(1);
  // Control is asked for while the Accessibility permission is missing.
  if (at <= accessibility) {
    c.control->setChecked(true);
    permissions_->accessibility = false;
  }
  if (at <= picker) c.picker->setCurrentIndex(-1);
  if (at <= cable) d.attachOfflineUSBPipe(std::make_unique<FakeCablePipe>());
  if (at <= busy) adaptive_->isBusy = true;
  // The reload asks for a new listing that is never answered, which leaves the display list in the
  // middle of changing.
  if (at <= changing) d.reloadDisplays();
  // Snapshots taken after all setup, so only the refused start itself is measured.
  const std::size_t madeBefore = road_->made.size();
  const int listingsBefore = catalogue_->listings;
  const QString statusBefore = status();
  // A marker text that the refusal must leave in place.
  c.invitation->setPlainText(QStringLiteral("earlier invitation"));
  // Clears the queries made during setup, so the journal holds only those of the refused start.
  journal_.entries.clear();

  // Every refusal in the table answers with `unavailable` at once.
  EXPECT_EQ(start(parameters), std::unexpected(session::ProtocolFailure::unavailable));

  EXPECT_EQ(journal_.entries, GetParam().queries);
  EXPECT_EQ(road_->made.size(), madeBefore);
  EXPECT_EQ(status(), statusBefore);
  EXPECT_EQ(c.invitation->toPlainText(), QStringLiteral("earlier invitation"));
  // Only an offline pick starts a reload, so the picker catches up.
  EXPECT_EQ(catalogue_->listings - listingsBefore, at == offline ? 1 : 0);
  // A refusal must not touch the session that was already live: it stays the delegate's peer and
  // stays open.
  if (existing) {
    EXPECT_EQ(d.peer(), existing);
    EXPECT_FALSE(existing->isClosed);
  } else {
    EXPECT_EQ(d.peer(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals), testing_support::NamedCase{});

TEST_F(SessionStart, PickedDisplayGetsASessionAndItsOffer) {
  HostDelegate& d = launchWithDisplays();
  const HostControls& c = d.controls();
  c.control->setChecked(true);
  c.shareAudio->setChecked(true);
  // The "loopback:" route turns up below as the `macApps` microphone destination.
  c.microphoneRoute->addItem(QStringLiteral("Applications · Loopback"), QStringLiteral("loopback:lb"));
  c.microphoneRoute->setCurrentIndex(0);
  std::optional<HostDelegate::StartResult> result;
  d.startSession({}, [&](HostDelegate::StartResult r) { result = std::move(r); });
  ASSERT_EQ(road_->made.size(), 1u);
  FakeLiveSession& s = *road_->made[0];
  // The callback waits until the session answers its offer; the session is already the delegate's
  // peer meanwhile.
  EXPECT_FALSE(result.has_value());  // waits for the offer
  EXPECT_EQ(d.peer().get(), &s);
  EXPECT_EQ(d.selectedDisplayID(), 2u);
  EXPECT_EQ(status(), QStringLiteral("Preparing a private connection…"));
  EXPECT_EQ(s.configuration.displayID, 2u);
  EXPECT_TRUE(s.configuration.sharesDesktopAudio);
  EXPECT_FALSE(s.configuration.relayOnly);
  EXPECT_EQ(s.configuration.microphone, session::RemoteMicrophoneDestination::macApps);
  EXPECT_EQ(s.resolution, (session::StreamResolution{3840, 2160}));
  ASSERT_TRUE(s.offer.has_value());
  EXPECT_EQ(s.offer->hostID, d.hostID().toStdString());
  EXPECT_EQ(s.offer->geometry, (session::DisplayGeometry{1, 1920, 1080}));
  EXPECT_TRUE(s.offer->control);
  EXPECT_FALSE(s.offer->trickle);
  EXPECT_FALSE(s.offer->name.empty());
  // Steps record the order the delegate drives the session through; here only the offer is made.
  EXPECT_EQ(s.steps, std::vector<std::string>{"offer"});  // no folder, no clipboard: no channels
  s.answerOffer(std::string("the offer"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::string("the offer"));
}

// An extended-display start succeeds without the Accessibility permission and drops control, the
// microphone route and both channels, even though each is switched on here.
TEST_F(SessionStart, ExtendedDisplaySkipsAccessibilityControlMicrophoneAndChannels) {
  adaptive_->extension = true;
  HostDelegate& d = launchWithDisplays();
  const HostControls& c = d.controls();
  c.control->setChecked(true);
  c.shareClipboard->setChecked(true);
  files_->folder = "/home/user/Incoming";
  permissions_->accessibility = false;
  c.microphoneRoute->addItem(QStringLiteral("Talkback · Speakers"), QStringLiteral("talkback:sp"));
  c.microphoneRoute->setCurrentIndex(0);
  SessionStartParameters p;
  p.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
  p.trickle = true;
  ASSERT_TRUE(start(p).has_value());
  FakeLiveSession& s = *road_->made[0];
  EXPECT_EQ(s.configuration.extendedDisplaySize, p.extendedDisplaySize);
  EXPECT_EQ(s.configuration.microphone, std::nullopt);
  EXPECT_EQ(s.steps, std::vector<std::string>{"offer"});
  // The offer's geometry carries the requested 1280 × 800 extended size, not the picked display's
  // size.
  EXPECT_EQ(s.offer->geometry, (session::DisplayGeometry{1, 1280, 800}));
  EXPECT_FALSE(s.offer->control);
  // No provider for an extended session: it already is one.
  EXPECT_FALSE(static_cast<bool>(s.extendedDisplayAvailable));
}

// Each optional failure is injected into the fake road for its step; `steps` and `result` are what
// the start must produce.
struct ChannelCase {
  const char* name;
  std::optional<session::ProtocolFailure> files;
  std::optional<session::ProtocolFailure> clipboard;
  std::optional<session::ProtocolFailure> offer;
  std::vector<std::string> steps;
  HostDelegate::StartResult result;
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }
};

// Channels open in a fixed order, files, then clipboard, then the offer, and a failure stops the
// chain. For example, FileReceivingFails ends after "files:/in" with `unavailable`, and neither
// the clipboard nor the offer is reached.
const ChannelCase kChannels[] = {
    {"BothChannelsThenTheOffer", {}, {}, {}, {"files:/in", "clipboard", "offer"}, std::string("the offer")},
    {"FileReceivingFails",
     session::ProtocolFailure::unavailable,
     {},
     {},
     {"files:/in"},
     std::unexpected(session::ProtocolFailure::unavailable)},
    {"ClipboardFails",
     {},
     session::ProtocolFailure::invalidInvitation,
     {},
     {"files:/in", "clipboard"},
     std::unexpected(session::ProtocolFailure::invalidInvitation)},
    {"OfferFails",
     {},
     {},
     session::ProtocolFailure::networkSetupTimedOut,
     {"files:/in", "clipboard", "offer"},
     std::unexpected(session::ProtocolFailure::networkSetupTimedOut)},
};

class Channels : public SessionStart, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(Channels, OpenBeforeTheOfferAndPassTheirErrorsOnWithTheSessionStillHeld) {
  const ChannelCase& cc = GetParam();
  HostDelegate& d = launchWithDisplays();
  d.controls().shareClipboard->setChecked(true);
  files_->folder = "/in";
  road_->fileReceivingFailure = cc.files;
  road_->clipboardFailure = cc.clipboard;
  std::optional<HostDelegate::StartResult> result;
  d.startSession({}, [&](HostDelegate::StartResult r) { result = std::move(r); });
  ASSERT_EQ(road_->made.size(), 1u);
  FakeLiveSession& s = *road_->made[0];
  EXPECT_EQ(s.steps, cc.steps);
  // The offer is answered only in the cases whose chain reached it; earlier failures have already
  // delivered their result.
  if (s.offerDone) {
    s.answerOffer(cc.offer ? LiveSession::OfferResult(std::unexpected(*cc.offer)) : std::string("the offer"));
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, cc.result);
  // The half-made session stays for the caller to stop.
  EXPECT_EQ(d.peer(), road_->made[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, Channels, ::testing::ValuesIn(kChannels), testing_support::NamedCase{});

// Two ways a start can lose its session before the offer arrives; in both the late answer must
// turn into `unavailable`, not a successful start.
TEST_F(SessionStart, SessionEndedWhileTheOfferIsMadeFailsTheStart) {
  HostDelegate& d = launchWithDisplays();
  std::vector<HostDelegate::StartResult> results;
  d.startSession({}, [&](HostDelegate::StartResult r) { results.push_back(std::move(r)); });
  // The user stops sharing while the first session is still preparing its offer.
  d.stop();  // the user stops sharing before the offer is ready
  road_->made[0]->answerOffer(std::string("late offer"));
  // Started again and closed by the session itself (the viewer went away) while offering.
  d.startSession({}, [&](HostDelegate::StartResult r) { results.push_back(std::move(r)); });
  ASSERT_EQ(road_->made.size(), 2u);
  // The second session closes itself before its offer is answered.
  road_->made[1]->close("Viewer left.");
  road_->made[1]->answerOffer(std::string("late offer"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], std::unexpected(session::ProtocolFailure::unavailable));
  EXPECT_EQ(results[1], std::unexpected(session::ProtocolFailure::unavailable));
}

// A session that has closed is no longer treated as live: the next start makes a new one, clears
// the old answer, and does not close the dropped session again, so it keeps only its own close
// reason.
TEST_F(SessionStart, ClosedSessionIsDroppedAndReplaced) {
  HostDelegate& d = launchWithDisplays();
  d.toggleAdvanced();
  ASSERT_TRUE(start().has_value());
  road_->made[0]->close("Viewer left.");
  d.controls().answer->setPlainText(QStringLiteral("old answer"));
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(d.peer(), road_->made[1]);
  EXPECT_TRUE(d.controls().answer->toPlainText().isEmpty());
  EXPECT_EQ(road_->made[0]->closeReasons, std::vector<std::string>{"Viewer left."});
}

// Unlike the CableConnectedForAnotherRoad refusal, a start that names the cable's port passes, and
// the port and playout hint reach the session's configuration.
TEST_F(SessionStart, CableSessionStartsWhileTheCableIsConnected) {
  HostDelegate& d = launchWithDisplays();
  d.attachOfflineUSBPipe(std::make_unique<FakeCablePipe>());
  SessionStartParameters p;
  p.offlineUSBPort = 49152;
  p.allowsCablePlayoutHint = true;
  ASSERT_TRUE(start(p).has_value());
  EXPECT_EQ(road_->made[0]->configuration.offlineUSBPort, 49152);
  EXPECT_TRUE(road_->made[0]->configuration.allowsCablePlayoutHint);
}

struct UsageCase {
  const char* name;
  bool trickle;
  bool recordSetting;
  bool signedIn;
  std::optional<std::string> usageAccount;
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

// Only the first row meets all three conditions and records "acct"; each other row turns exactly
// one off and records nothing.
const UsageCase kUsage[] = {
    {"TrickledAndRecordingSignedIn", true, true, true, "acct"},
    {"NotTrickled", false, true, true, std::nullopt},
    {"RecordingOff", true, false, true, std::nullopt},
    {"SignedOut", true, true, false, std::nullopt},
};

class NetworkUsage : public SessionStart, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(NetworkUsage, AccountRecordedOnlyForTrickledSessionsWithTheSettingOn) {
  const UsageCase& uc = GetParam();
  if (uc.signedIn) account_->current = account::AccountUser{"acct", ""};
  // The setting is written before launch, so the delegate sees it from the start.
  settings_->setValue(QStringLiteral("varnex.host.recordNetworkUsage"), uc.recordSetting);
  launchWithDisplays();
  SessionStartParameters p;
  p.trickle = uc.trickle;
  ASSERT_TRUE(start(p).has_value());
  EXPECT_EQ(road_->made[0]->usageAccountID, uc.usageAccount);
  // A trickled picked-display session can ask whether an extended display may be made.
  EXPECT_EQ(static_cast<bool>(road_->made[0]->extendedDisplayAvailable), uc.trickle);
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkUsage, ::testing::ValuesIn(kUsage), testing_support::NamedCase{});

struct NameCase {
  const char* name;
  QString computer;
  QString offered;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

// The name is cut to 64 characters, not UTF-16 units: each emoji is two units, so the expected 64
// emoji are 128 units, and no surrogate pair is split.
const NameCase kNames[] = {
    {"NoName", QString(), QStringLiteral("My Mac")},
    {"Short", QStringLiteral("studio"), QStringLiteral("studio")},
    {"LongCutTo64", QString(70, QLatin1Char('a')), QString(64, QLatin1Char('a'))},
    // 70 letters with a combining accent each: 64 characters are 128 UTF-16 units.
    {"CharactersNotUnits", QStringLiteral("e\u0301").repeated(70), QStringLiteral("e\u0301").repeated(64)},
    {"AstralCharacters", QStringLiteral("\U0001F600").repeated(65),
     QStringLiteral("\U0001F600").repeated(64)},
};

class OfferNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(OfferNames, AtMost64CharactersAndMyMacWithoutAName) {
  // `offerName` is static, so no fixture or launch is needed.
  EXPECT_EQ(HostDelegate::offerName(GetParam().computer), GetParam().offered);
}
INSTANTIATE_TEST_SUITE_P(Table, OfferNames, ::testing::ValuesIn(kNames), testing_support::NamedCase{});

// The viewer is offered a display fitted to it only where the owner allows one (an extended session is
// one by its kind), virtual displays can be made, and the owner's own virtual display is not in use.
struct FittedOfferCase {
  const char* name;
  bool deviceFit;
  bool supported;
  bool ownDisplayActive;
  bool extendedSession;
  bool offered;
  friend void PrintTo(const FittedOfferCase& c, std::ostream* os) { *os << c.name; }
};

// OwnVirtualDisplayInUse shows that the owner's active virtual display blocks the offer.
// ExtendedSessionWithoutDeviceFit is still offered with device fit off, because an extended
// session is a fitted display by its kind.
const FittedOfferCase kFittedOffers[] = {
    {"DeviceFitAllowed", true, true, false, false, true},
    {"DeviceFitTurnedOff", false, true, false, false, false},
    {"NoVirtualDisplaysHere", true, false, false, false, false},
    {"OwnVirtualDisplayInUse", true, true, true, false, false},
    {"ExtendedSessionWithoutDeviceFit", false, true, false, true, true},
};

class FittedOffer : public SessionStart, public ::testing::WithParamInterface<FittedOfferCase> {};

TEST_P(FittedOffer, TheRequestHandlerIsInstalledOnlyWhereAFittedDisplayMayBeMade) {
  const FittedOfferCase& c = GetParam();
  adaptive_->deviceFit = c.deviceFit;
  adaptive_->supported = c.supported;
  adaptive_->isActive = c.ownDisplayActive;
  adaptive_->extension = c.extendedSession;
  launchWithDisplays();
  SessionStartParameters p;
  p.trickle = true;
  // An extended session needs a size; without one the start would make a picked-display session.
  if (c.extendedSession) p.extendedDisplaySize = session::AdaptiveDesktopSize{1280, 800};
  ASSERT_TRUE(start(p).has_value());
  const FakeLiveSession& s = *road_->made[0];
  EXPECT_EQ(static_cast<bool>(s.onAdaptiveDisplayRequest), c.offered);
  // The extended-display question belongs to picked-display sessions only.
  EXPECT_EQ(static_cast<bool>(s.extendedDisplayAvailable), !c.extendedSession);
}

INSTANTIATE_TEST_SUITE_P(Table, FittedOffer, ::testing::ValuesIn(kFittedOffers),
                         testing_support::NamedCase{});

// Starts with every condition met, then turns each one off alone, checks that availability is
// lost, and restores it before the next one, so each condition is shown to be needed on its own.
TEST_F(SessionStart, ExtendedDisplayAvailableNeedsEveryCondition) {
  adaptive_->extension = true;
  HostDelegate& d = launchWithDisplays();
  EXPECT_TRUE(d.extendedDisplayAvailable());
  // In order: extensions allowed, virtual displays supported, own virtual display not active,
  // adaptive not busy, and screen-capture permission granted.
  const std::vector<std::function<void(bool)>> conditions{
      [&](bool on) { adaptive_->extension = on; }, [&](bool on) { adaptive_->supported = on; },
      [&](bool on) { adaptive_->isActive = !on; }, [&](bool on) { adaptive_->isBusy = !on; },
      [&](bool on) { permissions_->capture = on; }};
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    conditions[i](false);
    EXPECT_FALSE(d.extendedDisplayAvailable()) << "condition " << i;
    conditions[i](true);
  }
  EXPECT_TRUE(d.extendedDisplayAvailable());
}

TEST_F(SessionStart, ManualInvitationShowsTheOfferOrStopsAndSays) {
  HostDelegate& d = launchWithDisplays();
  d.toggleAdvanced();
  d.createInvitation();
  ASSERT_EQ(road_->made.size(), 1u);
  // The offer text is shown as the invitation unchanged.
  road_->made[0]->answerOffer(std::string("{\"offer\":1}"));
  EXPECT_EQ(d.controls().invitation->toPlainText(), QStringLiteral("{\"offer\":1}"));
  // A refused start (the picked display is now offline) stops the session and says what to check.
  catalogue_->offline.insert(2);
  // The refused second invitation closes the session from the first one and clears its invitation,
  // leaving nothing half paired.
  d.createInvitation();
  EXPECT_TRUE(road_->made[0]->isClosed);
  EXPECT_TRUE(d.controls().invitation->toPlainText().isEmpty());
  EXPECT_EQ(status(), QStringLiteral("Check display and screen/control permissions before pairing."));
}

TEST_F(SessionStart, AnExpiredInvitationIsClearedAndCannotBeCopied) {
  HostDelegate& d = launchWithDisplays();
  d.toggleAdvanced();
  d.createInvitation();
  ASSERT_EQ(road_->made.size(), 1u);
  road_->made[0]->answerOffer(std::string("{\"offer\":1}"));
  QPushButton* copy = nullptr;
  // The copy button has no field in the controls, so it is found by its label.
  for (QPushButton* b : d.window()->findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Copy invitation")) copy = b;
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->isEnabled());
  d.controls().answer->setPlainText(QStringLiteral("a stale answer"));
  // The session gives up on the invitation as the runtime does when its five minutes are over.
  road_->made[0]->close("Invitation expired. Create a new invitation.");
  EXPECT_EQ(status(), QStringLiteral("Invitation expired. Create a new invitation."));
  EXPECT_TRUE(d.controls().invitation->toPlainText().isEmpty());
  EXPECT_TRUE(d.controls().answer->toPlainText().isEmpty());
  EXPECT_FALSE(copy->isEnabled());
}

}  // namespace
}  // namespace varnex::app

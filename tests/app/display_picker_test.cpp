// The display list of the controller over the platform-backed catalogue, with a fake display server
// playing the desktop.

#include "app/platform_display_catalogue.h"
#include "platform/fake/fake_display_server.h"

#include "app/delegate_fixture.h"
#include "support/named_case.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <ostream>

namespace varnex::app {
namespace {

using platform::DisplayInfo;
using platform::FakeDisplayServer;

// These are fixed identifiers for the fake desktop. kGone is only ever stored as a blocked mark,
// and kUser1 and kUser2 act as account IDs.
constexpr char kLeft[] = "11111111-1111-5111-8111-111111111111";
constexpr char kRight[] = "22222222-2222-5222-8222-222222222222";
constexpr char kTV[] = "33333333-3333-5333-8333-333333333333";
constexpr char kUser1[] = "0e7d0a56-5f4b-4a53-9d77-6c1d0f6f1a01";
constexpr char kUser2[] = "0e7d0a56-5f4b-4a53-9d77-6c1d0f6f1a02";
constexpr char kGone[] = "99999999-9999-5999-8999-999999999999";

// Places a width × height frame at the origin. Unlike the list helper, main comes before online,
// and `number` becomes the display ID (11 shows up as 11u in configuration).
DisplayInfo info(const char* id, std::uint32_t number, const char* name, int width, int height,
                 bool main = false, bool online = true) {
  return DisplayInfo{id, number, name, {{0, 0}, {width, height}}, online, main};
}

class DisplayPicker : public testing::DelegateFixture {
 protected:
  // Keeps a raw pointer to the fake server while its ownership moves into the catalogue. Tests
  // edit `server_->list` before `launch()` or `reload()`.
  void SetUp() override {
    DelegateFixture::SetUp();
    auto server = std::make_unique<FakeDisplayServer>();
    server_ = server.get();
    services_.displays = std::make_unique<PlatformDisplayCatalogue>(std::move(server));
  }
  // Blocked identifiers live under this versioned settings key, which the delegate reads when it
  // lists and saves.
  void setBlocked(QStringList ids) {
    settings_->setValue(QStringLiteral("varnex.host.blockedDisplays.v1"), ids);
  }
  QStringList blocked() const {
    return settings_->value(QStringLiteral("varnex.host.blockedDisplays.v1")).toStringList();
  }
  // The listing completes asynchronously, so `settle()` must run before any assertion about the
  // picker.
  void reload() {
    delegate_->reloadDisplays();
    settle();
  }
  QDialog* openSheet() {
    delegate_->manageDisplayAccess();
    return delegate_->displayAccessAlert();
  }
  // Finds the sheet's checkboxes, which the tests index in the order shown, one per display row.
  static QList<QCheckBox*> rows(QDialog* sheet) { return sheet->findChildren<QCheckBox*>(); }
  // Clicks the first button whose text matches exactly. FAIL only returns from this helper, so the
  // caller's test goes on, marked failed.
  static void press(QDialog* sheet, const char* text) {
    for (auto* b : sheet->findChildren<QPushButton*>()) {
      if (b->text() == QLatin1String(text)) return b->click();
    }
    FAIL() << "no button " << text;
  }

  FakeDisplayServer* server_ = nullptr;
};

struct ListingCase {
  const char* name;
  std::vector<DisplayInfo> desktop;
  QStringList blocked;
  const char* storedDefault;  // null: none stored
  QStringList titles;
  int selected;
  const char* status;
  friend void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kReady =
    "Ready. Allow connection requests, then select this computer on your other device.";

// An offline display is neither listed nor picked, even as the stored default, so the TV row falls
// back to main at index 0. When every display is blocked, the picker is empty at -1 but the status
// is still Ready, unlike having no displays or only offline ones.
const ListingCase kListings[] = {
    {"MainDisplaySelectedWithoutDefault",
     {info(kLeft, 10, "Left", 1920, 1080), info(kRight, 11, "Right", 2560, 1440, true)},
     {},
     nullptr,
     {"Left · 1920 × 1080", "Right · 2560 × 1440"},
     1,
     kReady},
    {"StoredDefaultBeatsMain",
     {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)},
     {},
     kRight,
     {"Left · 1920 × 1080", "Right · 2560 × 1440"},
     1,
     kReady},
    {"OfflineDisplayNeitherListedNorCounted",
     {info(kLeft, 10, "Left", 1920, 1080, true), info(kTV, 12, "TV", 3840, 2160, false, false)},
     {},
     kTV,
     {"Left · 1920 × 1080"},
     0,
     kReady},
    {"BlockedLeavesThePicker",
     {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)},
     {kLeft},
     nullptr,
     {"Right · 2560 × 1440"},
     0,
     kReady},
    {"AllBlockedStillCountsAsCapturable",
     {info(kLeft, 10, "Left", 1920, 1080, true)},
     {kLeft},
     nullptr,
     {},
     -1,
     kReady},
    {"NamelessDisplayIsDisplay",
     {info(kLeft, 10, "", 1280, 720, true)},
     {},
     nullptr,
     {"Display · 1280 × 720"},
     0,
     kReady},
    {"NoDisplays", {}, {}, nullptr, {}, -1, "No capturable display is available."},
    {"OnlyOfflineDisplays",
     {info(kTV, 12, "TV", 3840, 2160, true, false)},
     {},
     nullptr,
     {},
     -1,
     "No capturable display is available."},
};

class Listings : public DisplayPicker, public ::testing::WithParamInterface<ListingCase> {};

// displayChanging is true right after launch and clears only once the listing settles.
TEST_P(Listings, FillThePickerFromTheOnlineAllowedDisplays) {
  const ListingCase& lc = GetParam();
  server_->list = lc.desktop;
  setBlocked(lc.blocked);
  if (lc.storedDefault)
    settings_->setValue(QStringLiteral("varnex.host.defaultDisplayUUID.v1"),
                        QString::fromLatin1(lc.storedDefault));
  HostDelegate& d = launch();
  EXPECT_TRUE(d.displayChanging());
  settle();
  EXPECT_FALSE(d.displayChanging());
  EXPECT_EQ(pickerTitles(), lc.titles);
  EXPECT_EQ(d.controls().picker->currentIndex(), lc.selected);
  EXPECT_EQ(status(), QString::fromUtf8(lc.status));
  EXPECT_EQ(d.pickerDisplays().size(), std::size_t(lc.titles.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, Listings, ::testing::ValuesIn(kListings), testing_support::NamedCase{});

// The fake answers requests oldest first. After the first answer shows Left, two refreshes are
// queued and the older one fails: the error appears and Left stays, and the state stays changing
// until the newer answer replaces the list.
TEST_F(DisplayPicker, FailedListingKeepsThePickerAndAnOlderFailureLeavesTheNewerReloadRunning) {
  auto catalogue = std::make_unique<testing::FakeDisplayCatalogue>();
  testing::FakeDisplayCatalogue* fake = catalogue.get();
  services_.displays = std::move(catalogue);
  HostDelegate& d = launch();
  fake->answerOldest(std::vector<ListedDisplay>{{1, kLeft, "Left", 1920, 1080, true, true}});
  d.refreshDisplays();
  d.refreshDisplays();
  // The first of the two fails late: it says so, but the newer listing still counts as under way.
  fake->answerOldest(std::unexpected(DisplayListingError::unavailable));
  EXPECT_EQ(status(),
            QStringLiteral("Cannot list displays. Check Screen Recording permission and relaunch."));
  EXPECT_TRUE(d.displayChanging());
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Left · 1920 × 1080")});
  fake->answerOldest(std::vector<ListedDisplay>{{2, kRight, "Right", 2560, 1440, true, true}});
  EXPECT_FALSE(d.displayChanging());
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Right · 2560 × 1440")});
}

// Without capture permission the server is never asked (0 listings), and both the changing and
// startup flags clear.
TEST_F(DisplayPicker, ReloadWithoutScreenCapturePermissionListsNothingAndDropsTheResume) {
  permissions_->capture = false;
  HostDelegate& d = launch();
  settle();
  EXPECT_EQ(server_->listings, 0);
  EXPECT_FALSE(d.displayChanging());
  EXPECT_FALSE(d.startupPending());
  EXPECT_EQ(status(),
            QStringLiteral("Screen Recording permission is needed. Click Permissions to set it up."));
}

// The blocked TV still gets a row, unticked. The rows are sorted by display number 10, 11, 12 even
// though they are listed 11, 10, 12. Cancel closes the sheet and leaves the stored marks
// unchanged.
TEST_F(DisplayPicker, SheetListsEveryIdentifiedDisplayTickedUnlessBlocked) {
  server_->list = {info(kRight, 11, "Right", 2560, 1440), info(kLeft, 10, "Left", 1920, 1080, true),
                   info(kTV, 12, "TV", 3840, 2160)};
  setBlocked({kTV});
  launch();
  settle();
  QDialog* sheet = openSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  QStringList texts;
  for (auto* label : sheet->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Displays available to your devices")));
  EXPECT_TRUE(
      texts.contains(QStringLiteral("Devices you approve can switch among displays allowed here. Changes "
                                    "apply immediately, including to trusted devices.")));
  const auto boxes = rows(sheet);
  ASSERT_EQ(boxes.size(), 3);
  // Sorted by display number, not in the listed order.
  EXPECT_EQ(boxes[0]->text(), QStringLiteral("Left · 1920 × 1080"));
  EXPECT_EQ(boxes[1]->text(), QStringLiteral("Right · 2560 × 1440"));
  EXPECT_EQ(boxes[2]->text(), QStringLiteral("TV · 3840 × 2160"));
  EXPECT_TRUE(boxes[0]->isChecked());
  EXPECT_FALSE(boxes[2]->isChecked());
  auto* scroll = sheet->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // 440 wide, and 3 rows × 34 = 102, which is above the 100 floor.
  EXPECT_EQ(scroll->size(), QSize(440, 102));  // 3 rows × 34, at least 100
  EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  press(sheet, "Cancel");
  EXPECT_EQ(delegate_->displayAccessAlert(), nullptr);
  EXPECT_EQ(blocked(), QStringList{kTV});
}

TEST_F(DisplayPicker, SavingKeepsTheMarkOfABlockedDisplayThatIsNotShown) {
  // The TV is blocked and switched off when the user opens the sheet to block the right display too.
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440),
                   info(kTV, 12, "TV", 3840, 2160, false, false)};
  setBlocked({kTV, kGone});
  HostDelegate& d = launch();
  settle();
  QDialog* sheet = openSheet();
  const auto boxes = rows(sheet);
  ASSERT_EQ(boxes.size(), 2);  // the TV is offline: no row
  // After sorting, index 1 is Right. Unticking it puts kRight first, and the row-less TV and kGone
  // marks follow in their stored order.
  boxes[1]->setChecked(false);
  press(sheet, "Save");
  EXPECT_EQ(d.displayAccessAlert(), nullptr);
  EXPECT_EQ(blocked(), (QStringList{kRight, kTV, kGone}));
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Left · 1920 × 1080")});
  EXPECT_EQ(status(),
            QStringLiteral("Display access updated. Connected devices now see only allowed displays."));

  // The TV comes back on: still blocked.
  server_->list[2].online = true;
  reload();
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Left · 1920 × 1080")});
}

TEST_F(DisplayPicker, BlockingTheSharedDisplayStopsTheSessionAndSaysWhy) {
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)};
  HostDelegate& d = launch();
  settle();
  testing::FakeLiveSession* session = startLiveSession();
  ASSERT_NE(session, nullptr);
  // Main Left is shared by default. Clearing the journal keeps only what Save triggers.
  journal_.entries.clear();
  QDialog* sheet = openSheet();
  rows(sheet)[0]->setChecked(false);  // the shared Left display
  press(sheet, "Save");
  EXPECT_EQ(session->closeReasons, std::vector<std::string>{"Sharing stopped."});
  // The close's teardown ends the account link's connection again, whatever its request.
  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"link.finish", "session.close",
                                                        "availability.endDisplayActivity", "link.finish"}));
  EXPECT_EQ(d.peer(), nullptr);
  EXPECT_EQ(status(), QStringLiteral("The active display is no longer allowed. Sharing stopped."));
}

TEST_F(DisplayPicker, SharedDisplayUnpluggedStopsTheSession) {
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)};
  launch();
  settle();
  // Index 1 is Right (ID 11). Removing it from the list and reloading is what closes the session.
  pick(1);
  testing::FakeLiveSession* session = startLiveSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->configuration.displayID, 11u);
  server_->list.pop_back();
  reload();
  EXPECT_EQ(session->closeReasons, std::vector<std::string>{"Sharing stopped."});
  EXPECT_GE(link_->finishCalls, 1);
  EXPECT_EQ(status(), QStringLiteral("The shared display disconnected. Sharing stopped."));
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Left · 1920 × 1080")});
}

// With no session running, losing the picked display changes only the picker, and the status stays
// Ready.
TEST_F(DisplayPicker, UnpluggingThePickedDisplayWithoutASessionOnlyUpdatesThePicker) {
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)};
  launch();
  settle();
  pick(1);
  server_->list.pop_back();
  reload();
  EXPECT_EQ(status(), QString::fromUtf8(kReady));
  EXPECT_EQ(pickerTitles(), QStringList{QStringLiteral("Left · 1920 × 1080")});
}

// Nothing is published until the session has a geometry. Afterwards one publish lists the three
// displays sorted by number, marks main Left as active and passes the session's geometry through.
TEST_F(DisplayPicker, LiveSessionReceivesTheOfferedDisplaysSortedWithTheActiveOne) {
  server_->list = {info(kRight, 11, "Right", 2560, 1440), info(kLeft, 10, "Left", 1920, 1080, true)};
  launch();
  settle();
  testing::FakeLiveSession* session = startLiveSession();
  ASSERT_NE(session, nullptr);
  reload();
  EXPECT_TRUE(session->published.empty());  // no active geometry yet: nothing to publish
  session->geometry = session::DisplayGeometry{2, 1920, 1080};
  server_->list.push_back(info(kTV, 12, "TV", 3840, 2160));
  reload();
  ASSERT_EQ(session->published.size(), 1u);
  const auto& p = session->published[0];
  ASSERT_EQ(p.displays.size(), 3u);
  EXPECT_EQ(p.displays[0].name, "Left · 1920 × 1080");
  EXPECT_EQ(p.displays[2].id, kTV);
  EXPECT_EQ(p.active, kLeft);
  EXPECT_EQ(p.geometry, (session::DisplayGeometry{2, 1920, 1080}));
  EXPECT_FALSE(session->isClosed);
}

// With availability enabled, picking stores the identifier as the default and rewrites the stored
// resume settings. The account ID is stored lowercased.
TEST_F(DisplayPicker, PickingStoresTheDefaultAndRefreshesTheResumeSettings) {
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)};
  account_->current = account::AccountUser{"ABCDEF01-2345-4678-89AB-CDEF01234567", "a@example.org"};
  availability_->enabled = true;
  HostDelegate& d = launch();
  settle();
  pick(1);
  EXPECT_EQ(settings_->value(QStringLiteral("varnex.host.defaultDisplayUUID.v1")).toString(), kRight);
  EXPECT_EQ(d.selectedDisplayID(), 11u);
  ASSERT_TRUE(availability_->stored.has_value());
  EXPECT_EQ(availability_->stored->access.displayID, 11u);
  EXPECT_EQ(availability_->stored->accountID, "abcdef01-2345-4678-89ab-cdef01234567");
}

struct ResumeCase {
  const char* name;
  const char* account;  // signed in as; null: signed out
  std::uint32_t savedDisplay;
  bool savedAllDisplays;
  bool control;
  bool accessibility;
  int selected;  // -1: not resumed
  friend void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }
};

// Going by the rows, resuming needs the signed-in account to match kUser1's saved settings. The
// saved display must be listed (11 gives index 1), or, when it is gone, the saved all-displays
// flag picks index 0. Control also needs accessibility.
const ResumeCase kResumes[] = {
    {"SavedDisplaySelected", kUser1, 11, false, false, true, 1},
    {"SavedDisplayGoneButAllDisplaysTakesTheFirst", kUser1, 77, true, false, true, 0},
    {"SavedDisplayGone", kUser1, 77, false, false, true, -1},
    {"AnotherAccount", kUser2, 11, false, false, true, -1},
    {"SignedOut", nullptr, 11, false, false, true, -1},
    {"ControlWithoutAccessibility", kUser1, 11, false, true, false, -1},
};

class Resume : public DisplayPicker, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, FirstListingAfterLaunchResumesOnlyWhenTheSettingsStillFit) {
  const ResumeCase& rc = GetParam();
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Right", 2560, 1440)};
  if (rc.account) account_->current = account::AccountUser{rc.account, ""};
  permissions_->accessibility = rc.accessibility;
  files_->folder = "/home/user/Incoming";
  HostDelegate& d = launch();
  // The resume settings are stored after launch but before `settle()`, so the first listing reads
  // them.
  availability_->stored = session::HostResumeSettings::make(
      kUser1, d.hostID().toStdString(),
      session::TrustedAccess::make(rc.control, true, true, false, rc.savedDisplay, rc.savedAllDisplays));
  settle();
  EXPECT_FALSE(d.startupPending());
  const HostControls& c = d.controls();
  if (rc.selected < 0) {
    // When nothing resumes, availability is never switched on and audio sharing stays off.
    EXPECT_TRUE(link_->setEnabledCalls.empty());
    EXPECT_EQ(status(),
              QStringLiteral("Automatic availability is paused. Check your account, saved display and "
                             "this computer's permissions, then allow connection requests."));
    EXPECT_FALSE(c.shareAudio->isChecked());
    return;
  }
  EXPECT_EQ(link_->setEnabledCalls, std::vector<bool>{true});
  EXPECT_TRUE(c.acceptRequests->isChecked());
  EXPECT_EQ(c.picker->currentIndex(), rc.selected);
  EXPECT_EQ(c.control->isChecked(), rc.control);
  EXPECT_TRUE(c.shareAudio->isChecked());
  EXPECT_TRUE(c.remoteOnlyAudio->isEnabled());
  EXPECT_TRUE(c.shareClipboard->isChecked());
  // Even on resume, the stored folder is cleared.
  EXPECT_EQ(files_->folder, std::nullopt);  // file receiving always starts off
  EXPECT_EQ(c.folderStatus->text(), QStringLiteral("File receiving is off"));
}

INSTANTIATE_TEST_SUITE_P(Table, Resume, ::testing::ValuesIn(kResumes), testing_support::NamedCase{});

// Display 11 is the adaptive model's standing display. It is listed under the adaptive title, but
// resuming onto it does not happen: `setEnabled` is never called.
TEST_F(DisplayPicker, ResumptionLeavesOutTheModelsOwnVirtualDisplay) {
  server_->list = {info(kLeft, 10, "Left", 1920, 1080, true), info(kRight, 11, "Virtual", 1600, 1000)};
  adaptive_->standingDisplay = 11;
  account_->current = account::AccountUser{kUser1, ""};
  HostDelegate& d = launch();
  availability_->stored = session::HostResumeSettings::make(
      kUser1, d.hostID().toStdString(), session::TrustedAccess::make(false, false, false, false, 11, false));
  settle();
  EXPECT_EQ(pickerTitles(), (QStringList{QStringLiteral("Left · 1920 × 1080"),
                                         QStringLiteral("Varnex Adaptive · 1600 × 1000")}));
  EXPECT_TRUE(link_->setEnabledCalls.empty());
}

}  // namespace
}  // namespace varnex::app

/*
 * Tests the host's main window controller, HostDelegate, with Google Test against a live Qt
 * application object. The fixture builds the delegate over the services from
 * makeUnavailableServices, after swapping fakes into whichever slots a test asks for. Each fake's
 * raw pointer stays with the test, so it can drive answers and read recorded calls once the
 * delegate owns the fake. Most tests launch the window, then check its layout, the first state of
 * its buttons, boxes and labels, and its menus. They also check how clicks, accessible toggles and
 * service answers change status texts, stored settings and the calls the fakes record. settle
 * pumps the event queue so that answers posted for later have landed before the assertions run.
 */
#include "app/host_card.h"
#include "app/host_delegate.h"
#include "app/host_sidebar.h"
#include "app/unavailable_services.h"
#include "app/varnex_hero.h"

#include "app/fakes.h"
#include "support/named_case.h"
#include "support/qt_application.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <ostream>

namespace varnex::app {
namespace {

using testing::FakeAccountLink;
using testing::FakeAccountStore;
using testing::FakeAvailability;
using testing::FakeDisplayCatalogue;
using testing::FakeMicrophones;
using testing::FakeSessionRoad;

// Builds the controller over the build's own services, with fakes put in the slots a test asks for.
class MainWindowTest : public ::testing::Test {
 protected:
  // The Qt application must exist before any widget is made. Settings go to an INI file inside
  // this test's own new temporary directory, so a test starts with no stored values except the
  // ones it writes before launch.
  void SetUp() override {
    testing_support::qtApplication();
    settings_ = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    services_ = makeUnavailableServices();
  }
  // Destroys the delegate and its windows in TearDown, while the settings object and the temporary
  // directory are still alive.
  void TearDown() override { delegate_.reset(); }

  // Must be called before construct, because construct moves services_ into the delegate. The
  // factory moves linkHolder_ out, so it yields the fake once; the raw pointer is how the test
  // reaches the fake afterwards.
  FakeAccountLink* useFakeLink() {
    linkHolder_ = std::make_unique<FakeAccountLink>();
    auto* raw = linkHolder_.get();
    services_.makeAccountLink = [this](account::AccountStore&, const std::string&, const std::string&) {
      return std::move(linkHolder_);
    };
    return raw;
  }
  // Same pattern as useFakeLink, for the account store factory: call before construct; the fake is
  // handed over once.
  FakeAccountStore* useFakeAccount() {
    accountHolder_ = std::make_unique<FakeAccountStore>();
    auto* raw = accountHolder_.get();
    services_.makeAccountStore = [this] { return std::move(accountHolder_); };
    return raw;
  }
  // Same pattern again for availability; the factory ignores the settings pointer it is given and
  // returns the prepared fake.
  FakeAvailability* useFakeAvailability() {
    availabilityHolder_ = std::make_unique<FakeAvailability>();
    auto* raw = availabilityHolder_.get();
    services_.makeAvailability = [this](std::shared_ptr<QSettings>) { return std::move(availabilityHolder_); };
    return raw;
  }
  // For slots that hold a service directly rather than a factory: moves the fake into the slot and
  // keeps a raw pointer for the test. The auto& parameter makes this an abbreviated template, so
  // it fits any compatible slot type.
  template <class Fake>
  Fake* use(std::unique_ptr<Fake> fake, auto& slot) {
    auto* raw = fake.get();
    slot = std::move(fake);
    return raw;
  }

  // Builds the delegate without launching it, so window() is still null. services_ is moved-from
  // afterwards, so fakes set up after this line never reach the delegate.
  HostDelegate& construct() {
    delegate_ = std::make_unique<HostDelegate>(settings_, std::move(services_));
    return *delegate_;
  }
  HostDelegate& launch() {
    construct().applicationDidFinishLaunching();
    return *delegate_;
  }
  // Linear search by visible text over every push button in the main window, hidden ones included.
  // Returns the first match or null.
  QPushButton* button(const QString& text) const {
    for (auto* b : delegate_->window()->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  // Lets the services' later answers arrive.
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // Declared first so it is destroyed last, after settings_, whose file lives inside it.
  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  // Filled in SetUp and moved into the delegate by construct.
  HostServices services_;
  // The holders are emptied when the delegate calls the matching factory.
  std::unique_ptr<FakeAccountLink> linkHolder_;
  std::unique_ptr<FakeAccountStore> accountHolder_;
  std::unique_ptr<FakeAvailability> availabilityHolder_;
  // Declared last so it is destroyed first among the members.
  std::unique_ptr<HostDelegate> delegate_;
};

// Construction alone stores a 36-character host identifier, the length of the hyphenated UUID text
// form, in settings, and leaves the window unbuilt.
TEST_F(MainWindowTest, ConstructionStoresTheHostIDAndKeepsTheStartFlags) {
  HostDelegate& d = construct();
  EXPECT_TRUE(d.offlineUSBEnabled());
  EXPECT_TRUE(d.startupPending());
  EXPECT_EQ(d.window(), nullptr);
  EXPECT_EQ(d.hostID(), settings_->value(QStringLiteral("hostID")).toString());
  EXPECT_EQ(d.hostID().size(), 36);
}

TEST_F(MainWindowTest, WindowHasItsTitleSizesSidebarHeroAndCardsInOrder) {
  HostDelegate& d = launch();
  QMainWindow* w = d.window();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Varnex · Host"));
  EXPECT_EQ(w->minimumSize(), QSize(980, 680));
  // 1040 wide where the screen has room; this platform's screen is narrower, so the minimum holds.
  const int room = w->screen()->availableGeometry().width();
  // The central widget's width clamps the screen's room between 980 and 1040: room 1280 gives
  // 1040, room 900 gives 980.
  EXPECT_EQ(w->centralWidget()->size().width(), std::max(980, std::min(1040, room)));
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->palette().color(QPalette::Window), VarnexTheme::ink());
  EXPECT_EQ(d.sidebar()->width(), 190);
  // The content scroll area starts right where the 190-wide sidebar ends.
  EXPECT_EQ(d.contentScroll()->x(), 190);
  EXPECT_EQ(d.contentScroll()->widget(), d.contentStack());

  VarnexHero* hero = d.hero();
  EXPECT_EQ(hero->eyebrow(), QStringLiteral("YOUR PERSONAL WORKSPACE"));
  EXPECT_EQ(hero->title(), QStringLiteral("Your computer."));
  EXPECT_EQ(hero->accent(), QStringLiteral("Within reach."));
  EXPECT_EQ(hero->detail(), QStringLiteral("A familiar space. Ready for wherever the day takes you."));
  EXPECT_EQ(hero->height(), 215);

  QStringList titles;
  // FindDirectChildrenOnly keeps widgets nested inside a card out of the list. The order is the
  // cards' creation order under the stack.
  for (auto* card : d.contentStack()->findChildren<HostCard*>(Qt::FindDirectChildrenOnly))
    titles << card->title();
  EXPECT_EQ(
      titles,
      (QStringList{QStringLiteral("This computer, connected to you."), QStringLiteral("Connection requests"),
                   QStringLiteral("Share on your terms."), QStringLiteral("Files, a little closer.")}));
  // At the launch size every row fits: the column does not scroll sideways.
  settle();
  // The stack's minimum width fits the viewport, which is why no horizontal scroll bar is shown.
  EXPECT_LE(d.contentStack()->minimumSizeHint().width(), d.contentScroll()->viewport()->width());
  EXPECT_FALSE(d.contentScroll()->horizontalScrollBar()->isVisible());
  // The hero, the cards and the pairing stack all take the column's width less 52.
  const int column = d.contentStack()->width() - 52;
  EXPECT_EQ(hero->width(), column);
  for (auto* card : d.contentStack()->findChildren<HostCard*>(Qt::FindDirectChildrenOnly)) {
    EXPECT_EQ(card->width(), column) << card->title().toStdString();
  }
}

// One row of the button table: name labels the test case through PrintTo, text finds the button,
// and enabled and hidden are its expected state just after launch.
struct ButtonCase {
  const char* name;
  const char* text;
  bool enabled;
  bool hidden;
  friend void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }
};

// The transfer buttons start enabled but hidden. The request and file buttons start disabled until
// there is something for them to act on.
const ButtonCase kButtons[] = {
    {"StopSharing", "Stop sharing", true, false},
    {"Account", "Varnex account…", true, false},
    {"Review", "Review request", false, false},
    {"Decline", "Decline", false, false},
    {"RefreshDisplays", "Refresh displays", true, false},
    {"ManageDisplayAccess", "Manage display access…", true, false},
    {"AdaptiveDisplay", "Adaptive display…", true, false},
    {"Permissions", "Permissions…", true, false},
    {"RefreshMicrophones", "Refresh", true, false},
    {"ChooseFolder", "Choose folder for received files…", true, false},
    {"DisableFiles", "Disable file receiving", false, false},
    {"SendFiles", "Send files or folders…", false, false},
    {"PasteFiles", "Send copied files…", false, false},
    {"PauseTransfer", "Pause transfer", true, true},
    {"CancelTransfer", "Cancel transfer", true, true},
    {"OpenExports", "Open the Exports folder", true, false},
    {"SendExports", "Send finished exports…", false, false},
    {"OpenAttachedFolder", "Open attached folder in the file manager", false, false},
    {"Eject", "Eject from the file manager", true, false},
    {"Advanced", "Show advanced local pairing", true, false},
    {"CreateInvitation", "1. Create invitation", true, false},
    {"CopyInvitation", "Copy invitation", false, false},  // nothing to copy yet,
    {"Approve", "3. Approve and share", true, false},
};

// Joins the fixture with the table parameter so that each row runs against a freshly launched
// window.
class FirstState : public MainWindowTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(FirstState, ButtonHasItsTextAndFirstState) {
  launch();
  // fromUtf8 is needed because several texts contain the ellipsis character.
  QPushButton* b = button(QString::fromUtf8(GetParam().text));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->isEnabled(), GetParam().enabled);
  EXPECT_EQ(b->isHidden(), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstState, ::testing::ValuesIn(kButtons), testing_support::NamedCase{});

// Every check box starts unticked; the status labels show their signed-out, files-off texts.
TEST_F(MainWindowTest, ChecksLabelsAndPopUpsStartAsTheWindowDescribes) {
  const HostControls& c = launch().controls();
  struct Box {
    QCheckBox* box;
    const char* text;
  };
  for (const Box& b :
       {Box{c.acceptRequests, "Allow connection requests"},
        Box{c.control, "Allow keyboard and pointer control"}, Box{c.shareAudio, "Share the desktop's audio"},
        Box{c.remoteOnlyAudio, "Play shared audio on the remote device only"},
        Box{c.shareClipboard, "Allow clipboard read and write"}}) {
    EXPECT_EQ(b.box->text(), QString::fromUtf8(b.text));
    EXPECT_FALSE(b.box->isChecked()) << b.text;
  }
  // Remote-only audio depends on desktop audio sharing, which starts off; control does not.
  EXPECT_FALSE(c.remoteOnlyAudio->isEnabled());
  EXPECT_TRUE(c.control->isEnabled());

  EXPECT_EQ(
      c.status->text(),
      QStringLiteral("Sign in, allow connection requests, then select this computer on your other device."));
  EXPECT_EQ(c.accountStatus->text(), QStringLiteral("Sign in to the same Varnex account on your devices."));
  EXPECT_EQ(c.permissionStatus->text(),
            QStringLiteral("Screen Recording: Allowed\nDevice Control / Accessibility: Allowed\n"
                           "On X11 neither needs a grant: programs on this display may capture it and send it "
                           "input."));
  EXPECT_EQ(c.fileDeliveryStatus->text(),
            QStringLiteral(
                "To receive files on your iPhone or iPad, open Attached Devices in its active session."));
  EXPECT_EQ(c.folderStatus->text(), QStringLiteral("File receiving is off"));
  EXPECT_EQ(c.attachmentStatus->text(), QStringLiteral("No mobile folder shared"));
  EXPECT_FALSE(c.folderStatus->wordWrap());
  EXPECT_TRUE(c.audioRoutingStatus->isHidden());
  EXPECT_TRUE(c.audioRoutingStatus->text().isEmpty());

  // The request picker shows a placeholder row rather than being empty. The display and microphone
  // pickers stay empty with the unavailable services.
  ASSERT_EQ(c.incomingPicker->count(), 1);
  EXPECT_EQ(c.incomingPicker->itemText(0), QStringLiteral("No pending account requests"));
  EXPECT_EQ(c.picker->count(), 0);
  EXPECT_EQ(c.microphoneRoute->count(), 0);

  EXPECT_TRUE(c.advancedStack->isHidden());
  EXPECT_TRUE(c.invitation->isReadOnly());
  EXPECT_FALSE(c.answer->isReadOnly());
  EXPECT_EQ(c.invitation->height(), 125);
  EXPECT_GE(c.invitation->minimumWidth(), 570);

  QStringList notes;
  // findChildren ignores visibility, so labels in the hidden advanced stack are collected too.
  // Each note must match a whole label exactly.
  for (auto* label : delegate_->window()->findChildren<QLabel*>()) notes << label->text();
  for (const char* text :
       {"Select this computer on your other device. For a new device, review the request and "
        "approve only matching "
        "codes. Devices you explicitly trust can reconnect within their approved access.",
        "Remote microphone",
        "Talkback plays the viewer’s mic on this computer. For applications, choose a virtual audio "
        "device here and select "
        "it as the microphone in that app.",
        "Approve a device once to share every allowed display. Choose which displays are "
        "available here; changes "
        "take effect for connected and trusted devices immediately.",
        "To browse an iPhone or iPad drive, keep Varnex open there and choose Attached "
        "Devices → Make a Files folder "
        "available. File manager access is read-only.",
        "For manual pairing on the same network. Keep invitation details private; account "
        "connections do not need "
        "these fields.",
        "2. Connect in the client and paste its answer below"}) {
    EXPECT_TRUE(notes.contains(QString::fromUtf8(text))) << text;
  }
}

// Launch starts a display listing at once, so the display is marked as changing. The unavailable
// catalogue's answer lands only once events are processed, and it ends the startup.
TEST_F(MainWindowTest, FirstListingWithoutDisplaysSaysSoAndEndsTheStartup) {
  HostDelegate& d = launch();
  EXPECT_TRUE(d.displayChanging());
  settle();
  EXPECT_EQ(d.controls().status->text(), QStringLiteral("No capturable display is available."));
  EXPECT_FALSE(d.displayChanging());
  EXPECT_FALSE(d.startupPending());
}

// The stored value ticks the box at launch, but the box stays disabled while audio sharing is off.
TEST_F(MainWindowTest, RemoteOnlyAudioIsTickedFromTheStoredSettingButDisabled) {
  settings_->setValue(QStringLiteral("varnex.host.remoteOnlyAudio"), true);
  const HostControls& c = launch().controls();
  EXPECT_TRUE(c.remoteOnlyAudio->isChecked());
  EXPECT_FALSE(c.remoteOnlyAudio->isEnabled());

  // Turning on audio sharing enables the remote-only box; unticking that box writes false to
  // settings at once.
  c.shareAudio->click();
  EXPECT_TRUE(c.remoteOnlyAudio->isEnabled());
  c.remoteOnlyAudio->click();
  EXPECT_FALSE(settings_->value(QStringLiteral("varnex.host.remoteOnlyAudio")).toBool());
  // Turning audio sharing off again both disables and unticks the dependent box. The option change
  // also reports that the connection has ended.
  c.shareAudio->click();
  EXPECT_FALSE(c.remoteOnlyAudio->isEnabled());
  EXPECT_FALSE(c.remoteOnlyAudio->isChecked());
  EXPECT_EQ(c.status->text(), QStringLiteral("Sharing options changed. The previous connection has ended."));
}

TEST_F(MainWindowTest, TogglingTheAdvancedSectionTwiceRestoresTitleAndHeight) {
  HostDelegate& d = launch();
  const HostControls& c = d.controls();
  settle();
  // The height is measured after settle so that pending layout work is included; showing the
  // section must add more than 250.
  const int before = d.contentStack()->sizeHint().height();
  c.advancedButton->click();
  settle();
  EXPECT_FALSE(c.advancedStack->isHidden());
  EXPECT_EQ(c.advancedButton->text(), QStringLiteral("Hide advanced local pairing"));
  EXPECT_GT(d.contentStack()->sizeHint().height(), before + 250);
  c.advancedButton->click();
  settle();
  EXPECT_TRUE(c.advancedStack->isHidden());
  EXPECT_EQ(c.advancedButton->text(), QStringLiteral("Show advanced local pairing"));
  // Hiding the section again returns the exact earlier height, so nothing stays behind in the
  // layout.
  EXPECT_EQ(d.contentStack()->sizeHint().height(), before);
}

TEST_F(MainWindowTest, TrayMenuHasTheFourItemsAndTheMainMenuTheSameAndEdit) {
  HostDelegate& d = launch();
  ASSERT_NE(d.statusItem(), nullptr);
  EXPECT_EQ(d.statusItem()->contextMenu(), d.statusMenu());
  EXPECT_EQ(d.statusItem()->toolTip(), QStringLiteral("Varnex"));
  QStringList items;
  for (QAction* a : d.statusMenu()->actions()) items << a->text();
  EXPECT_EQ(items, (QStringList{QStringLiteral("Open Varnex"), QStringLiteral("Extended Display…"),
                                QStringLiteral("Stop sharing"), QStringLiteral("Quit")}));
  // The last tray item is Quit, bound to Ctrl+Q.
  EXPECT_EQ(d.statusMenu()->actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  const QList<QAction*> bar = d.window()->menuBar()->actions();
  ASSERT_EQ(bar.size(), 2);
  // The action lists are compared pointer by pointer, so the application menu holds the very same
  // QAction objects as the tray menu.
  EXPECT_EQ(bar[0]->menu()->actions(), d.statusMenu()->actions());
  EXPECT_EQ(bar[1]->text(), QStringLiteral("Edit"));
  QStringList edit;
  for (QAction* a : bar[1]->menu()->actions())
    edit << a->text() + QLatin1Char('=') + a->shortcut().toString();
  EXPECT_EQ(edit, (QStringList{QStringLiteral("Copy=Ctrl+C"), QStringLiteral("Paste=Ctrl+V"),
                               QStringLiteral("Select All=Ctrl+A")}));
}

TEST_F(MainWindowTest, TrayItemsReachTheirActions) {
  HostDelegate& d = launch();
  // Closing only hides the window. Open Varnex shows the same object again and does not build a
  // new one.
  d.window()->close();
  EXPECT_FALSE(d.window()->isVisible());
  QMainWindow* before = d.window();
  d.statusMenu()->actions()[0]->trigger();  // "Open Varnex"
  EXPECT_EQ(d.window(), before);
  EXPECT_TRUE(d.window()->isVisible());

  d.statusMenu()->actions()[1]->trigger();  // "Extended Display…"
  ASSERT_NE(d.adaptiveWindow(), nullptr);
  EXPECT_EQ(d.adaptiveWindow()->windowTitle(), QStringLiteral("Varnex · Adaptive display"));

  d.statusMenu()->actions()[2]->trigger();  // "Stop sharing"
  EXPECT_EQ(d.controls().status->text(),
            QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

TEST_F(MainWindowTest, EditMenuActsOnTheFocusedTextView) {
  HostDelegate& d = launch();
  const HostControls& c = d.controls();
  // Shows the advanced section so the answer field is visible and can take focus.
  d.toggleAdvanced();
  c.answer->setPlainText(QStringLiteral("answer text"));
  c.answer->setFocus();
  // Activating the window lets focusWidget report the answer field, which the Edit actions act on.
  QApplication::setActiveWindow(d.window());
  ASSERT_EQ(QApplication::focusWidget(), c.answer);
  QMenu* edit = d.window()->menuBar()->actions()[1]->menu();
  // Index 2 is Select All and index 0 is Copy, the order checked in the menu test.
  edit->actions()[2]->trigger();  // Select All
  EXPECT_EQ(c.answer->textCursor().selectedText(), QStringLiteral("answer text"));
  edit->actions()[0]->trigger();  // Copy
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("answer text"));
}

// Stop sharing has to undo every way the host is offered: link requests, stored resuming, the live
// session, the pasted answer and the offline USB flag.
TEST_F(MainWindowTest, StopSharingTurnsRequestsOffStopsTheSessionAndSaysSo) {
  FakeAccountLink* link = useFakeLink();
  FakeAvailability* availability = useFakeAvailability();
  availability->enabled = true;
  FakeSessionRoad* road = use(std::make_unique<FakeSessionRoad>(), services_.sessions);
  FakeDisplayCatalogue* catalogue = use(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
  HostDelegate& d = launch();
  // Answers the launch's pending listing with one display, so startSession has something to share.
  catalogue->answerOldest(std::vector<ListedDisplay>{{1, "aaaa", "Left", 1920, 1080, true, true}});
  d.startSession({}, [](HostDelegate::StartResult) {});
  ASSERT_EQ(road->made.size(), 1u);
  // Drops the calls recorded during launch, so that only those caused by Stop sharing are
  // compared.
  availability->setResumeEnabledCalls.clear();
  const HostControls& c = d.controls();
  // setChecked emits no clicked signal, so the link sees no enabling call here. That is why only
  // the single false is expected afterwards.
  c.acceptRequests->setChecked(true);
  d.toggleAdvanced();
  c.answer->setPlainText(QStringLiteral("pasted"));

  button(QStringLiteral("Stop sharing"))->click();

  EXPECT_EQ(link->setEnabledCalls, std::vector<bool>{false});
  EXPECT_FALSE(c.acceptRequests->isChecked());
  EXPECT_EQ(availability->setResumeEnabledCalls, std::vector<bool>{false});
  EXPECT_EQ(road->made[0]->closeReasons, std::vector<std::string>{"Sharing stopped."});
  EXPECT_EQ(d.peer(), nullptr);
  EXPECT_TRUE(c.answer->toPlainText().isEmpty());
  EXPECT_FALSE(d.offlineUSBEnabled());
  EXPECT_FALSE(d.startupPending());
  EXPECT_EQ(c.status->text(),
            QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

// Each changed option ends the link's connection even when no session was started: two boxes give
// two finish calls.
TEST_F(MainWindowTest, ChangedOptionsEndTheConnectionEvenWithoutASession) {
  FakeAccountLink* link = useFakeLink();
  FakeAvailability* availability = useFakeAvailability();
  availability->enabled = true;
  const HostControls& c = launch().controls();

  // Each click flips one option through the same handlers a user's click would reach.
  for (QCheckBox* box : {c.control, c.shareClipboard}) {
    box->click();
  }
  EXPECT_EQ(link->finishCalls, 2);
  // Resuming stays on and is stored again with the new options.
  EXPECT_EQ(availability->setResumeEnabledCalls, (std::vector<bool>{true, true}));
  EXPECT_EQ(c.status->text(), QStringLiteral("Sharing options changed. The previous connection has ended."));
}

// With no signed-in user, ticking the box is undone and the account window opens in its place. The
// link is never asked.
TEST_F(MainWindowTest, AllowingRequestsWhileSignedOutOpensTheAccountWindowInstead) {
  FakeAccountLink* link = useFakeLink();
  HostDelegate& d = launch();
  d.controls().acceptRequests->click();
  EXPECT_FALSE(d.controls().acceptRequests->isChecked());
  EXPECT_TRUE(link->setEnabledCalls.empty());
  ASSERT_NE(d.accountWindow(), nullptr);
  EXPECT_EQ(d.accountWindow()->windowTitle(), QStringLiteral("Varnex Account"));
  EXPECT_TRUE(d.accountWindow()->isVisible());
}

TEST_F(MainWindowTest, AllowingRequestsWhileSignedInAsksTheLink) {
  FakeAccountLink* link = useFakeLink();
  FakeAccountStore* account = useFakeAccount();
  // Giving the fake store a current user before launch makes the window start in its signed-in
  // state.
  account->current = account::AccountUser{"user-1", "a@example.org"};
  HostDelegate& d = launch();
  EXPECT_EQ(
      d.controls().accountStatus->text(),
      QStringLiteral("Signed in. Allow connection requests to make this computer available. Approve each new "
                     "device once; saved devices reconnect within their approved limits."));
  d.controls().acceptRequests->click();
  EXPECT_EQ(link->setEnabledCalls, std::vector<bool>{true});
  EXPECT_TRUE(d.controls().acceptRequests->isChecked());

  // Signing out is a full stop of sharing.
  account->simulateUser(std::nullopt);
  EXPECT_FALSE(d.controls().acceptRequests->isChecked());
  EXPECT_EQ(d.controls().accountStatus->text(),
            QStringLiteral("Sign in to the same Varnex account on your devices."));
  EXPECT_EQ(d.controls().status->text(),
            QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

// A screen reader toggles a check box through its accessible action; the program must act on it as on
// a click (Qt's own interface toggles the box without one).
TEST_F(MainWindowTest, AccessibleToggleOfACheckBoxActsAsAClick) {
  FakeAccountLink* link = useFakeLink();
  FakeAccountStore* account = useFakeAccount();
  account->current = account::AccountUser{"user-1", "a@example.org"};
  HostDelegate& d = launch();
  // ASSERT_ inside the lambda returns only from the lambda, so a failed check skips the action but
  // the test goes on.
  const auto toggle = [](QCheckBox* box) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), box->text());
    EXPECT_TRUE(
        accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  };
  // Signed in, so the accessible toggle goes on to the link exactly as a click would.
  toggle(d.controls().acceptRequests);
  EXPECT_EQ(link->setEnabledCalls, std::vector<bool>{true});
  EXPECT_TRUE(d.controls().acceptRequests->isChecked());
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(d.controls().acceptRequests)->state().checked);

  // The other boxes reach their handlers too: each counted by the signal the handlers follow.
  const HostControls& c = d.controls();
  // QSignalSpy counts clicked, the signal these handlers follow, so each toggle must emit it
  // exactly once and flip the box.
  for (QCheckBox* box : {c.control, c.shareAudio, c.shareClipboard}) {
    QSignalSpy clicks(box, &QCheckBox::clicked);
    const bool was = box->isChecked();
    toggle(box);
    EXPECT_EQ(clicks.count(), 1) << box->text().toStdString();
    EXPECT_NE(box->isChecked(), was) << box->text().toStdString();
  }

  // A disabled box offers no action and ignores one.
  c.remoteOnlyAudio->setEnabled(false);
  QSignalSpy ignored(c.remoteOnlyAudio, &QCheckBox::clicked);
  QAccessibleInterface* disabled = QAccessible::queryAccessibleInterface(c.remoteOnlyAudio);
  // A disabled box lists no actions, and doAction on it emits nothing.
  EXPECT_TRUE(disabled->actionInterface()->actionNames().isEmpty());
  disabled->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(ignored.count(), 0);
}

TEST_F(MainWindowTest, SidebarOpensEachSettingsWindowOnceAndReusesIt) {
  HostDelegate& d = launch();
  struct Entry {
    const char* text;
    // A pointer to the getter of each window, so one loop can check all four windows.
    QMainWindow* (HostDelegate::*window)() const;
    const char* title;
  };
  for (const Entry& e :
       {Entry{"Account", &HostDelegate::accountWindow, "Varnex Account"},
        Entry{"Trusted devices", &HostDelegate::trustedDevicesWindow, "Varnex · Trusted devices"},
        Entry{"Availability", &HostDelegate::availabilityWindow, "Varnex · Availability"},
        Entry{"Extended Display", &HostDelegate::adaptiveWindow, "Varnex · Adaptive display"}}) {
    SCOPED_TRACE(e.text);
    d.sidebar()->entry(QString::fromUtf8(e.text))->click();
    // Calls the getter through its member pointer to fetch the window that this entry opened.
    QMainWindow* first = (d.*e.window)();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), QString::fromUtf8(e.title));
    // After the window is closed, a second click must show the same object again, not build a new
    // one.
    first->close();
    d.sidebar()->entry(QString::fromUtf8(e.text))->click();
    EXPECT_EQ((d.*e.window)(), first);
    EXPECT_TRUE(first->isVisible());
  }
}

// With the unavailable services, creating an invitation and approving both fail, each with its own
// status text.
TEST_F(MainWindowTest, RefusedInvitationAndApprovalShowTheirTexts) {
  HostDelegate& d = launch();
  settle();
  button(QStringLiteral("1. Create invitation"))->click();
  settle();
  EXPECT_EQ(d.controls().status->text(),
            QStringLiteral("Check display and screen/control permissions before pairing."));
  button(QStringLiteral("3. Approve and share"))->click();
  settle();
  EXPECT_EQ(d.controls().status->text(),
            QStringLiteral("Sharing could not start. Check permissions or create a new invitation."));
}

TEST_F(MainWindowTest, InvitationIsShownAndCopiedAndTheAnswerHandedOverUntrimmed) {
  // Fake session and display slots let the test hand out the offer and read back the answers
  // passed on to the session.
  FakeSessionRoad* road = use(std::make_unique<FakeSessionRoad>(), services_.sessions);
  FakeDisplayCatalogue* catalogue = use(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
  HostDelegate& d = launch();
  catalogue->answerOldest(std::vector<ListedDisplay>{{1, "aaaa", "Left", 1920, 1080, true, true}});
  const HostControls& c = d.controls();
  button(QStringLiteral("1. Create invitation"))->click();
  ASSERT_EQ(road->made.size(), 1u);
  EXPECT_EQ(c.status->text(), QStringLiteral("Preparing a private connection…"));
  // The offer text appears in the invitation field exactly as it was given.
  road->made[0]->answerOffer(std::string("{\"offer\":\"v=0\"}"));
  EXPECT_EQ(c.invitation->toPlainText(), QStringLiteral("{\"offer\":\"v=0\"}"));
  button(QStringLiteral("Copy invitation"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), QStringLiteral("{\"offer\":\"v=0\"}"));
  // Surrounding whitespace is kept: the session receives the answer without trimming, and the
  // status does not change on approval.
  c.answer->setPlainText(QStringLiteral("  answer\n"));
  const QString statusBefore = c.status->text();
  button(QStringLiteral("3. Approve and share"))->click();
  EXPECT_EQ(road->made[0]->answers, std::vector<std::string>{"  answer\n"});
  EXPECT_EQ(c.status->text(), statusBefore);
}

// saved is the stored route key, written as kind:id; selected is the expected current index, where
// -1 means none.
struct RouteCase {
  const char* name;
  std::vector<AudioDeviceEntry> talkback;
  std::vector<AudioDeviceEntry> applications;
  const char* saved;  // null: nothing saved
  QStringList titles;
  int selected;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

// Talkback entries come first, then application entries. A saved key matching no entry, as in
// talkback:gone, falls back to index 0.
const RouteCase kRoutes[] = {
    {"NoDevices", {}, {}, nullptr, {}, -1},
    {"NothingSavedSelectsFirstTalkback",
     {{"Headphones", "hp"}, {"Speakers", "sp"}},
     {{"Loopback", "lb"}},
     nullptr,
     {"Talkback · Headphones", "Talkback · Speakers", "Applications · Loopback"},
     0},
    {"SavedApplicationsRoute",
     {{"Speakers", "sp"}},
     {{"Loopback", "lb"}},
     "loopback:lb",
     {"Talkback · Speakers", "Applications · Loopback"},
     1},
    {"SavedDeviceGoneSelectsFirst", {{"Speakers", "sp"}}, {}, "talkback:gone", {"Talkback · Speakers"}, 0},
};

class MicrophoneRoutes : public MainWindowTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(MicrophoneRoutes, FillTalkbackThenApplicationsAndSelectTheSavedOne) {
  const RouteCase& rc = GetParam();
  auto microphones = std::make_unique<FakeMicrophones>();
  microphones->talkback = rc.talkback;
  microphones->applications = rc.applications;
  // Microphones go into their slot directly, without the use helper, because the test needs no
  // pointer to them later.
  services_.microphones = std::move(microphones);
  if (rc.saved)
    settings_->setValue(QStringLiteral("varnex.host.microphoneRoute"), QString::fromLatin1(rc.saved));
  const HostControls& c = launch().controls();
  QStringList titles;
  for (int i = 0; i < c.microphoneRoute->count(); ++i) titles << c.microphoneRoute->itemText(i);
  EXPECT_EQ(titles, rc.titles);
  EXPECT_EQ(c.microphoneRoute->currentIndex(), rc.selected);
  // The saved key stays as it was until the user picks again.
  EXPECT_EQ(settings_->value(QStringLiteral("varnex.host.microphoneRoute")).toString(),
            rc.saved ? QString::fromLatin1(rc.saved) : QString());
}

INSTANTIATE_TEST_SUITE_P(Table, MicrophoneRoutes, ::testing::ValuesIn(kRoutes), testing_support::NamedCase{});

TEST_F(MainWindowTest, PickingAMicrophoneRouteStoresItsKey) {
  auto microphones = std::make_unique<FakeMicrophones>();
  microphones->talkback = {{"Speakers", "sp"}};
  microphones->applications = {{"Loopback", "lb"}};
  services_.microphones = std::move(microphones);
  const HostControls& c = launch().controls();
  // setCurrentIndex does not emit activated, so the test emits it by hand, the way a user's pick
  // would.
  c.microphoneRoute->setCurrentIndex(1);
  emit c.microphoneRoute->activated(1);
  EXPECT_EQ(settings_->value(QStringLiteral("varnex.host.microphoneRoute")).toString(),
            QStringLiteral("loopback:lb"));
}

TEST_F(MainWindowTest, DisplayListingFillsThePickerAndAnOlderListingIsDropped) {
  // The stored default display identifier bbbb decides which picker row is current once a listing
  // arrives.
  FakeDisplayCatalogue* catalogue = use(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
  settings_->setValue(QStringLiteral("varnex.host.defaultDisplayUUID.v1"), QStringLiteral("bbbb"));
  HostDelegate& d = launch();
  // Launch leaves one listing pending; Refresh adds a second one and raises the generation to 2.
  ASSERT_EQ(catalogue->pending.size(), 1u);
  button(QStringLiteral("Refresh displays"))->click();
  ASSERT_EQ(catalogue->pending.size(), 2u);
  EXPECT_EQ(d.displayRefreshGeneration(), 2);

  // Four entries: the third has no identifier and the fourth has its final flag false. The picker
  // shows two of them and displays() keeps three.
  const std::vector<ListedDisplay> listed{{1, "aaaa", "Left", 1920, 1080, true},
                                          {2, "bbbb", "Right", 2560, 1440, true},
                                          {3, std::nullopt, "No identity", 800, 600, true},
                                          {4, "dddd", "Offline", 1024, 768, false}};
  // The newer listing is answered first, so the older one turns stale.
  catalogue->answerNewest(listed);
  EXPECT_FALSE(d.displayChanging());
  QStringList titles;
  for (int i = 0; i < d.controls().picker->count(); ++i) titles << d.controls().picker->itemText(i);
  EXPECT_EQ(titles,
            (QStringList{QStringLiteral("Left · 1920 × 1080"), QStringLiteral("Right · 2560 × 1440")}));
  // Index 1 is Right, whose identifier matches the stored default.
  EXPECT_EQ(d.controls().picker->currentIndex(), 1);  // the stored default display
  // Only the user's pick or a session start chooses the shared display.
  EXPECT_EQ(d.selectedDisplayID(), std::nullopt);
  EXPECT_EQ(d.displays().size(), 3u);
  EXPECT_EQ(
      d.controls().status->text(),
      QStringLiteral("Ready. Allow connection requests, then select this computer on your other device."));

  // The first listing arrives last and changes nothing.
  catalogue->answerOldest(std::vector<ListedDisplay>{});
  EXPECT_EQ(d.controls().picker->count(), 2);
  EXPECT_EQ(d.displays().size(), 3u);

  d.controls().picker->setCurrentIndex(0);
  // A user's pick stores its identifier and selects display 1, which neither the listing nor the
  // stored default did.
  emit d.controls().picker->activated(0);
  EXPECT_EQ(settings_->value(QStringLiteral("varnex.host.defaultDisplayUUID.v1")).toString(),
            QStringLiteral("aaaa"));
  EXPECT_EQ(d.selectedDisplayID(), 1u);
}

TEST_F(MainWindowTest, FailedListingKeepsTheOldPickerAndSaysWhy) {
  FakeDisplayCatalogue* catalogue = use(std::make_unique<FakeDisplayCatalogue>(), services_.displays);
  HostDelegate& d = launch();
  catalogue->answerOldest(std::vector<ListedDisplay>{{1, "aaaa", "Left", 1920, 1080, true}});
  // Starts a second listing, which is then answered with an error. The picker keeps the row from
  // the first listing, and the status gives the reason.
  d.refreshDisplays();
  catalogue->answerOldest(std::unexpected(DisplayListingError::unavailable));
  EXPECT_EQ(d.controls().picker->count(), 1);
  EXPECT_FALSE(d.displayChanging());
  EXPECT_EQ(d.controls().status->text(),
            QStringLiteral("Cannot list displays. Check Screen Recording permission and relaunch."));
}

}  // namespace
}  // namespace varnex::app

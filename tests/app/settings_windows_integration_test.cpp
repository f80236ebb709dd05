// The four settings windows of the program under Xvfb, with their real screens: the account window
// signed out and in (over the local account service), the trusted-devices window empty and full, the
// availability window on battery and on mains, the adaptive display's window over the program's model
// (a desktop without virtual displays). Each main state is saved as a screenshot in
// build/artifacts/screenshots/ and checked for text cut off at the window's size.

#include "account/account_task.h"
#include "account/service_account_store.h"
#include "app/adaptive_display_settings.h"
#include "app/adaptive_display_view.h"
#include "app/host_availability_model.h"
#include "app/host_delegate.h"
#include "app/program_settings_screens.h"
#include "app/trusted_devices_view.h"
#include "app/unavailable_services.h"
#include "platform/fake/fake_availability_services.h"
#include "platform/fake/fake_secret_store.h"
#include "support/event_loop.h"
#include "support/local_account_service.h"
#include "support/qt_application.h"
#include "support/screenshots.h"
#include "support/stepped_clock.h"
#include "support/xvfb_server.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

using testing_support::kScreenshots;
// The host id is written into the settings before launch. The full-list test also stamps it on its
// grants, so the grants and the host name the same host.
constexpr char kHostID[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Trust lists served from two public vectors that the test fills directly. Both reads ignore the
// host argument and return the vectors' current contents, so an edit shows only on the next read.
struct FakeTrustLists final : TrustLists {
  std::vector<session::TrustedDeviceGrant> grants;
  std::vector<session::USBTrustedDevice> usb;
  TrustResult<std::vector<session::TrustedDeviceGrant>> trustedDevices(std::string_view) override {
    return grants;
  }
  TrustResult<std::vector<session::USBTrustedDevice>> usbTrustedDevices(std::string_view) override {
    return usb;
  }
  TrustResult<void> removeUSBTrustedDevice(std::string_view id, std::string_view) override {
    // Erases every USB entry with a matching id and reports success even when no entry matched.
    std::erase_if(usb, [&](const auto& d) { return d.id == id; });
    return {};
  }
};

// Words cut off: a wrapped label shorter than its text needs at its width, or a one-line label or a
// button narrower than its text. Only what is shown counts.
QStringList clipped(QWidget& top) {
  QStringList found;
  for (auto* label : top.findChildren<QLabel*>()) {
    // Hidden labels, empty labels and picture labels are skipped, so only text that is actually
    // shown is judged.
    if (!label->isVisibleTo(&top) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
    // A wrapping label counts as cut when the height it wants at its current width exceeds its
    // actual height. A single-line label counts as cut when its preferred width exceeds its width
    // by more than one pixel: a hint of 101 at width 100 passes, 102 fails.
    const bool cut = label->wordWrap() ? label->heightForWidth(label->width()) > label->height()
                                       : label->sizeHint().width() > label->width() + 1;
    if (cut) found << label->text();
  }
  // Buttons get the same one-pixel width test; their height is not checked.
  for (auto* button : top.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&top) && button->sizeHint().width() > button->width() + 1)
      found << button->text();
  }
  // A button outside the window cannot be reached, unless a scroll area brings it into view.
  for (auto* button : top.findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(&top)) continue;
    bool scrolls = false;
    // Walks up from the button to the window. Any scroll area on the way means the button can be
    // scrolled into view, so it is exempt from the bounds check below.
    for (QWidget* up = button->parentWidget(); up && up != &top; up = up->parentWidget())
      scrolls = scrolls || qobject_cast<QAbstractScrollArea*>(up) != nullptr;
    // The button's rectangle in window coordinates; it counts as outside if any part of it leaves
    // the window's rect.
    const QRect where(button->mapTo(&top, QPoint(0, 0)), button->size());
    if (!scrolls && !top.rect().contains(where))
      found << QStringLiteral("outside the window: ") + button->text();
  }
  // Nothing may need a sideways scroll.
  for (auto* scroll : top.findChildren<QAbstractScrollArea*>()) {
    // A horizontal scroll bar with a maximum above zero means the content is wider than its
    // viewport.
    if (scroll->isVisibleTo(&top) && scroll->horizontalScrollBar()->maximum() > 0)
      found << QStringLiteral("sideways scroll in ") + scroll->objectName();
  }
  // Empty when nothing is cut, which is what screenshot() expects.
  return found;
}

// The adaptive display's screen of the window, in the scroll area that hosts it.
AdaptiveDisplayView* adaptiveView(QMainWindow& window) {
  // Null when the central widget is not a scroll area, or when its scroll area hosts some other
  // widget, so tests can tell the program's screen from any other.
  auto* scroll = qobject_cast<QScrollArea*>(window.centralWidget());
  return scroll ? dynamic_cast<AdaptiveDisplayView*>(scroll->widget()) : nullptr;
}

// Each test gets its own Xvfb display, local account service, stepped clock and temporary settings
// file. The factories handed to the controller record raw pointers to the store and models they
// build, so tests can drive them after launch.
class SettingsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing_support::XvfbServer::start(1280, 800);
    ASSERT_NE(server_, nullptr);
    // The display and platform are put into the environment before qtApplication() is called.
    qputenv("DISPLAY", server_->displayName().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    testing_support::qtApplication();
    ASSERT_TRUE(service_.running());
    settings_ = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    settings_->setValue(QStringLiteral("hostID"), QString::fromLatin1(kHostID));

    // Starts from services that are all unavailable and replaces only those these windows use.
    HostServices services = makeUnavailableServices();
    account::AccountConfig config;
    config.baseURL = account::acceptedServiceURL(service_.baseURL());
    config.publishableKey = service_.publishableKey();
    // The factory records the store it builds in store_ for signIn() and the tests. The store's
    // wall time comes from the stepped clock, so account timing follows clock_ alone.
    services.makeAccountStore = [this, config] {
      auto store = std::make_unique<account::ServiceAccountStore>(
          config, secrets_, network_,
          account::AccountTime{[this] { return clock_->wallTime(); }, clock_.get()}, "test.varnex.windows");
      store_ = store.get();
      return std::unique_ptr<account::AccountStore>(std::move(store));
    };
    // The display lookup always answers with no display, which gives the model a desktop without
    // virtual displays.
    services.makeAdaptiveDisplay = [this]() -> std::unique_ptr<AdaptiveDisplayModel> {
      auto model = std::make_unique<AdaptiveDisplaySettings>(
          settings_, nullptr, *clock_, [](std::uint32_t) { return std::optional<ListedDisplay>(); });
      adaptive_ = model.get();
      return model;
    };
    // These screens wrap the ones already present and take getters rather than pointers, because
    // store_ and adaptive_ are set only once the controller calls the factories above.
    services.screens = std::make_unique<ProgramSettingsScreens>(
        std::move(services.screens), [this] { return store_; }, clock_, [this] { return adaptive_; });
    // Ownership moves into the services; lists_ keeps a raw pointer so tests can fill the lists
    // later.
    auto lists = std::make_unique<FakeTrustLists>();
    lists_ = lists.get();
    services.trustLists = std::move(lists);
    services.makeAvailability = [this](std::shared_ptr<QSettings> settings) {
      AvailabilityServices desktop;
      // Every desktop service is a fake. power_ lets a test switch the supply, and model_ lets it
      // change availability settings directly.
      auto power = std::make_unique<platform::FakePowerSource>();
      power_ = power.get();
      desktop.power = std::move(power);
      desktop.inhibitor = std::make_unique<platform::FakeIdleSleepInhibitor>();
      desktop.displayWake = std::make_unique<platform::FakeDisplayWake>();
      desktop.lock = std::make_unique<platform::FakeSessionLock>();
      desktop.loginItem = std::make_unique<platform::FakeLoginItem>();
      auto model = std::make_unique<HostAvailabilityModel>(std::move(settings), clock_, std::move(desktop));
      model_ = model.get();
      return model;
    };
    // Launch is what runs the factories, so the raw pointers are filled only from here on.
    delegate_ = std::make_unique<HostDelegate>(settings_, std::move(services));
    delegate_->applicationDidFinishLaunching();
    settle();
  }
  void TearDown() override { delegate_.reset(); }

  // Runs pending events for 300 ms so layouts and queued updates land before a window is grabbed
  // or measured.
  static void settle() { testing_support::drainEvents(300ms); }
  // Saves the grab into the screenshot folder, creating it on demand. It records a failure naming
  // the file if the save fails or if clipped() reports anything.
  void screenshot(QMainWindow& window, const QString& name) {
    settle();
    QDir().mkpath(kScreenshots);
    const QPixmap shot = window.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(kScreenshots + QLatin1Char('/') + name)) << name.toStdString();
    EXPECT_EQ(clipped(window), QStringList()) << name.toStdString();
  }
  void signIn() {
    // Requests a code, then verifies with the code the local service issued for that address. If
    // the service issued none, an empty code is sent instead.
    account::finish(store_->requestCode("ada@example.org"));
    account::finish(store_->verifyCode("ada@example.org", service_.codeFor("ada@example.org").value_or("")));
    ASSERT_TRUE(store_->user());
  }

  std::unique_ptr<testing_support::XvfbServer> server_;
  testing_support::LocalAccountService service_;
  // Shared by the store, the availability model, the adaptive model and the screens; advancing it
  // is how tests move time.
  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>();
  platform::FakeSecretStore secrets_;
  QNetworkAccessManager network_;
  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  // Set by the service factories during launch, and pointing into objects the controller owns, so
  // they are null before launch and usable only while delegate_ lives.
  account::ServiceAccountStore* store_ = nullptr;
  FakeTrustLists* lists_ = nullptr;
  platform::FakePowerSource* power_ = nullptr;
  HostAvailabilityModel* model_ = nullptr;
  AdaptiveDisplaySettings* adaptive_ = nullptr;
  // Declared last, so even without TearDown it is destroyed before the clock, network manager and
  // account service it was given.
  std::unique_ptr<HostDelegate> delegate_;
};

TEST_F(SettingsWindows, AccountSignedOutThenSignedInAndTheWindowIsKeptWithWhatWasTyped) {
  delegate_->showAccount();
  QMainWindow* window = delegate_->accountWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 10s));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Varnex Account"));
  EXPECT_EQ(window->size(), QSize(500, 700));
  screenshot(*window, QStringLiteral("account-signed-out.png"));

  // Text is typed, then the window is closed and reopened. Getting the same window with the same
  // text shows that closing hides it rather than rebuilding it.
  window->findChild<QLineEdit*>(QStringLiteral("accountEmail"))->setText(QStringLiteral("ada@example.org"));
  window->close();
  delegate_->showAccount();
  EXPECT_EQ(delegate_->accountWindow(), window) << "the same window";
  EXPECT_EQ(window->findChild<QLineEdit*>(QStringLiteral("accountEmail"))->text(),
            QStringLiteral("ada@example.org"));

  // Sign-in goes through the store behind the window; the following screenshot shows the window
  // reflecting it.
  signIn();
  screenshot(*window, QStringLiteral("account-signed-in.png"));

  // Signing out from the window leaves requests off and says so on the main status line.
  window->findChild<QPushButton*>(QStringLiteral("accountSignOut"))->click();
  // Polled because sign-out completes asynchronously and reports through the store's status.
  ASSERT_TRUE(waitUntil([&] { return store_->status() == "Signed out."; }, 20s));
  EXPECT_FALSE(delegate_->controls().acceptRequests->isChecked());
  EXPECT_EQ(delegate_->controls().status->text(),
            QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

TEST_F(SettingsWindows, TrustedDevicesEmptyAndFullAtTheMinimumSize) {
  delegate_->showTrustedDevices();
  QMainWindow* window = delegate_->trustedDevicesWindow();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 10s));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Varnex · Trusted devices"));
  // With nothing read yet, the empty-state widget is the one shown.
  EXPECT_TRUE(window->findChild<QWidget*>(QStringLiteral("trustedEmpty"))->isVisible());
  screenshot(*window, QStringLiteral("trusted-devices-empty.png"));

  // Signs in first so the grants can carry the signed-in account's id.
  signIn();
  session::TrustedDeviceGrant grant;
  grant.id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  grant.accountID = store_->user()->id;
  grant.hostID = kHostID;
  grant.name = "Ada's iPad Pro";
  grant.access.control = true;
  grant.access.audio = true;
  grant.access.clipboard = true;
  grant.access.allDisplays = true;
  // A fixed creation time keeps the screenshot the same from run to run.
  grant.createdAt = 1'765'000'000;
  lists_->grants = {grant};
  // The second grant reuses the first with a new id, a new name and no access.
  grant.id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  grant.name = "Ada's iPhone";
  grant.access = {};
  lists_->grants.push_back(grant);
  lists_->usb = {session::USBTrustedDevice::make("c", "k", "h", "Desk iPhone", true)};
  // Each opening builds the screen anew and reads the lists again.
  delegate_->showTrustedDevices();
  EXPECT_EQ(delegate_->trustedDevicesWindow(), window);
  auto* view = qobject_cast<TrustedDevicesView*>(window->centralWidget());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->grants().size(), 2u);
  EXPECT_EQ(view->usbGrants().size(), 1u);
  screenshot(*window, QStringLiteral("trusted-devices-full.png"));

  // Shrinks to the smallest size the layout allows. clipped() must still find nothing, and the
  // view must stay at least 520 wide.
  window->resize(window->minimumSizeHint());
  screenshot(*window, QStringLiteral("trusted-devices-full-minimum-size.png"));
  EXPECT_GE(view->width(), 520);
}

TEST_F(SettingsWindows, AvailabilityOnBatteryAndOnMains) {
  ASSERT_NE(model_, nullptr);
  // Keep-awake and accepting are set while the fake is on battery, before the window opens, so the
  // first status read is the battery text.
  model_->setKeepAwake(true);
  power_->supply = platform::PowerSupply::battery;
  model_->setAccepting(true);
  delegate_->showAvailability();
  QMainWindow* window = delegate_->availabilityWindow();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 10s));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Varnex · Availability"));
  EXPECT_EQ(window->size(), QSize(608, 480));
  auto* power = window->findChild<QLabel*>(QStringLiteral("availabilityPowerStatus"));
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->text(), QString::fromLatin1(HostAvailabilityModel::kOnBattery));
  screenshot(*window, QStringLiteral("availability-on-battery.png"));

  power_->supply = platform::PowerSupply::mains;
  // Advancing the stepped clock by the model's power interval lets the model read the supply
  // again. It now finds mains and shows the keeping-awake text.
  clock_->advance(HostAvailabilityModel::kPowerInterval);
  EXPECT_EQ(power->text(), QString::fromUtf8(HostAvailabilityModel::kKeepingAwake));
  // The resume switch springs back while signed out, with the reason.
  auto* resume = window->findChild<QCheckBox*>(QStringLiteral("availabilityResume"));
  // Nobody is signed in here, so turning resume on is refused: the box unticks and the message
  // label gives the reason.
  resume->click();
  EXPECT_FALSE(resume->isChecked());
  EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("availabilityMessage"))->text(),
            QString::fromLatin1(HostAvailabilityModel::kResumeNeedsAccount));
  screenshot(*window, QStringLiteral("availability-on-mains.png"));
}

TEST_F(SettingsWindows, AdaptiveDisplayWindowIsReusedWithFreshContent) {
  delegate_->showAdaptiveDisplay();
  QMainWindow* window = delegate_->adaptiveWindow();
  ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }, 10s));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Varnex · Adaptive display"));
  ASSERT_NE(adaptive_, nullptr);
  EXPECT_NE(adaptiveView(*window), nullptr) << "the program's adaptive display screen, not the stand-in";
  screenshot(*window, QStringLiteral("adaptive-display.png"));
  // A QPointer becomes null if the old content is deleted, so the comparison below holds whether
  // the old widget was deleted or kept.
  QPointer<QWidget> first = window->centralWidget();
  window->close();
  delegate_->showAdaptiveDisplay();
  // Lets deferred deletion and layout run before the new content is compared.
  settle();
  EXPECT_EQ(delegate_->adaptiveWindow(), window);
  ASSERT_NE(window->centralWidget(), nullptr);
  EXPECT_NE(window->centralWidget(), first.data()) << "new content on each opening";
  EXPECT_NE(adaptiveView(*window), nullptr);
}

}  // namespace
}  // namespace varnex::app

// The trusted-devices screen on the real trust lists: an account store signed in through the local
// account service, its lists kept by gnome-keyring on a private session bus. Listing, revoking both
// kinds, the reload after a revocation and the texts of each outcome.

#include "account/account_task.h"
#include "account/service_account_store.h"
#include "app/program_settings_screens.h"
#include "app/trusted_devices_view.h"
#include "session/account_records.h"
#include "support/local_account_service.h"
#include "support/private_keyring_environment.h"
#include "support/qt_application.h"
#include "support/stepped_clock.h"

#include <QCheckBox>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace varnex::app {
namespace {

// Installed during static initialisation, so the private keyring environment exists before any
// fixture runs; SetUp only checks ready() and stops the case with "no keyring" when it is not.
const auto* const kKeyring = testing_support::PrivateKeyringEnvironment::install();
// The one host every grant, load and revocation in these cases is keyed by: grant() stamps it into
// each grant and every callback passes it to the lists.
constexpr char kHostID[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Builds a grant with fixed keys, timestamp and access (control, audio, all displays); only the
// id, name and owning account vary, and the client id comes from the name, e.g. name "Desk" gives
// "client-Desk". This access set is what produces the summary the first case looks for.
session::TrustedDeviceGrant grant(const std::string& id, const std::string& name, const std::string& accountID) {
  session::TrustedDeviceGrant g;
  g.id = id;
  g.accountID = accountID;
  g.hostID = kHostID;
  g.hostPublicKey = "aG9zdA==";
  g.clientID = "client-" + name;
  g.clientPublicKey = "Y2xpZW50";
  g.name = name;
  g.access.control = true;
  g.access.audio = true;
  g.access.allDisplays = true;
  g.createdAt = 1'765'000'000;
  return g;
}

class TrustedDevicesOnKeyring : public ::testing::Test {
 protected:
  // The order matters: the Qt application and the keyring come first, then the store is built over
  // the running local service with a fixed clock, and it must be signed in before plantGrants or
  // any case reads store->user()->id.
  void SetUp() override {
    testing_support::qtApplication();
    ASSERT_TRUE(testing_support::PrivateKeyringEnvironment::ready()) << "no keyring";
    ASSERT_TRUE(service.running());
    account::AccountConfig config;
    config.baseURL = account::acceptedServiceURL(service.baseURL());
    config.publishableKey = service.publishableKey();
    // The name differs per case ("test.varnex.trusted.1", then ".2" and so on) because counter is
    // static and shared by every fixture instance.
    store = std::make_unique<account::ServiceAccountStore>(
        config, *secrets, network, account::AccountTime{[] { return 1'765'000'000.0; }, &timers},
        "test.varnex.trusted." + std::to_string(++counter));
    // Signs in through the service's code flow: request a code for the address, then verify with
    // the code the local service recorded for it; the ASSERT below ends SetUp if no user results.
    account::finish(store->requestCode("ada@example.org"));
    account::finish(store->verifyCode("ada@example.org", service.codeFor("ada@example.org").value_or("")));
    ASSERT_TRUE(store->user());
    // The settings file lives in this case's temporary directory, so the follow-host switch starts
    // unset in each case but persists between views opened within one case.
    settings = std::make_shared<QSettings>(dir.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  }

  // Writes the encoded list straight into the store's trusted-devices item for kHostID, so the
  // view's load reads exactly these grants from the keyring.
  void plantGrants(const std::vector<session::TrustedDeviceGrant>& grants) {
    const auto item = store->trustedDevicesAccount(kHostID);
    ASSERT_TRUE(item);
    const auto encoded = session::encodeTrustedDeviceList(grants);
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(store->writeItem(bytes(*encoded), *item));
  }
  // Overwrites the same item with bytes that do not decode as a list, so the next account-list
  // load fails.
  void damageGrants() {
    ASSERT_TRUE(store->writeItem(bytes("not a list"), *store->trustedDevicesAccount(kHostID)));
  }
  // A view over the string's bytes, not a copy: it is valid only while text lives, which holds
  // here because each call's argument outlives the writeItem call it feeds.
  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  // The inputs the controller gives, over the store; an account revocation removes the grant as the
  // account link does once its checks pass.
  TrustedDevicesInputs inputs() {
    TrustedDevicesInputs in;
    in.settings = settings;
    // Loads go through ServiceTrustLists, which reaches the store through the getter below.
    in.load = [this] { return lists.trustedDevices(kHostID); };
    // Counts every call, even refused ones; failRevoke answers "refused" without touching the
    // store, a store error becomes its user text, and damageAfterRevoke corrupts the list after a
    // successful removal so the view's follow-up reload fails.
    in.revoke = [this](const session::TrustedDeviceGrant& g) -> TrustResult<void> {
      ++revocations;
      if (failRevoke) return std::unexpected(std::string("refused"));
      auto removed = store->removeTrustedDevice(g.id, kHostID);
      if (!removed) return std::unexpected(removed.error().userText());
      if (damageAfterRevoke) damageGrants();
      return {};
    };
    // Unlike the account revocation, both USB callbacks go straight to the lists.
    in.loadUSB = [this] { return lists.usbTrustedDevices(kHostID); };
    in.revokeUSB = [this](const session::USBTrustedDevice& d) { return lists.removeUSBTrustedDevice(d.id, kHostID); };
    in.onPolicyChange = [this] { ++policyChanges; };
    in.done = [this] { ++dones; };
    return in;
  }

  // Returns the first visible button with that accessible name, or nullptr; hidden buttons are
  // skipped.
  static QPushButton* button(QWidget& view, const QString& accessibleName) {
    for (auto* b : view.findChildren<QPushButton*>())
      if (b->accessibleName() == accessibleName && !b->isHidden()) return b;
    return nullptr;
  }

  inline static int counter = 0;
  testing_support::LocalAccountService service;
  // Declared before store, so the store is destroyed before secrets, network and timers.
  std::unique_ptr<platform::SecretStore> secrets = platform::createSecretStore();
  QNetworkAccessManager network;
  testing_support::SteppedClock timers;  // the store's waits
  std::unique_ptr<account::ServiceAccountStore> store;
  // The lambda returns store.get() at each call, so the store SetUp creates later is the one the
  // lists use.
  ServiceTrustLists lists{[this] { return store.get(); }};
  QTemporaryDir dir;
  std::shared_ptr<QSettings> settings;
  int revocations = 0;
  int policyChanges = 0;
  int dones = 0;
  bool failRevoke = false;
  bool damageAfterRevoke = false;
};

TEST_F(TrustedDevicesOnKeyring, ListsBothKindsAndRevokesEachFromTheKeyring) {
  const std::string account = store->user()->id;
  plantGrants({grant("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad", account),
               grant("7C9E6679-7425-40DE-944B-E07FC1F90AE7", "Ada's iPhone", account)});
  // Saved through the store's own USB call, not plantGrants, so both kinds are present before the
  // view first loads.
  ASSERT_TRUE(store->saveUSBTrustedDevices(
      {session::USBTrustedDevice::make("usb-client", "a2V5", "aG9zdA==", "Desk iPhone", true)}, kHostID));

  TrustedDevicesView view(inputs());
  view.resize(580, 440);
  view.show();
  ASSERT_EQ(view.grants().size(), 2u);
  ASSERT_EQ(view.usbGrants().size(), 1u);
  EXPECT_TRUE(view.status().isEmpty());
  EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("trustedEmpty"))->isVisible());
  // Each row's second line is its access summary.
  bool summaryShown = false;
  for (auto* label : view.findChildren<QLabel*>())
    summaryShown |=
        label->text() == QStringLiteral("All host-approved displays, keyboard and pointer, desktop audio");
  EXPECT_TRUE(summaryShown);

  QPushButton* revoke = button(view, QStringLiteral("Revoke access for Ada's iPad"));
  ASSERT_NE(revoke, nullptr);
  revoke->click();
  // After a successful revocation the view reloads: one row remains, and the keyring's list also
  // holds one.
  EXPECT_EQ(view.status(), QString::fromUtf8(TrustedDevicesView::kRevoked));
  ASSERT_EQ(view.grants().size(), 1u);
  EXPECT_EQ(view.grants()[0].name, "Ada's iPhone");
  EXPECT_EQ(store->trustedDevices(kHostID)->size(), 1u);

  QPushButton* revokeUSB = button(view, QStringLiteral("Revoke USB access for Desk iPhone"));
  ASSERT_NE(revokeUSB, nullptr);
  revokeUSB->click();
  EXPECT_EQ(view.status(), QString::fromUtf8(TrustedDevicesView::kUSBRevoked));
  EXPECT_TRUE(view.usbGrants().empty());
  EXPECT_TRUE(store->usbTrustedDevices(kHostID)->empty());
}

TEST_F(TrustedDevicesOnKeyring, ARevocationFollowedByAFailedReloadSaysBoth) {
  const std::string account = store->user()->id;
  plantGrants({grant("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad", account),
               grant("7C9E6679-7425-40DE-944B-E07FC1F90AE7", "Ada's iPhone", account)});
  TrustedDevicesView view(inputs());
  view.show();
  ASSERT_EQ(view.grants().size(), 2u);
  // Set after the first load, so only the reload that follows the revocation fails.
  damageAfterRevoke = true;
  button(view, QStringLiteral("Revoke access for Ada's iPad"))->click();
  // A removal that succeeded and a reload that failed give both texts, joined by one space.
  EXPECT_EQ(view.status(), QString::fromUtf8(TrustedDevicesView::kRevoked) + QStringLiteral(" ") +
                               QString::fromLatin1(TrustedDevicesView::kReadFailed));
  EXPECT_EQ(view.grants().size(), 2u) << "the rows shown so far stay";
}

TEST_F(TrustedDevicesOnKeyring, AFailedRevocationDoesNotReloadAndAFailedLoadKeepsTheUSBRows) {
  const std::string account = store->user()->id;
  plantGrants({grant("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad", account)});
  TrustedDevicesView view(inputs());
  view.show();
  // failRevoke is set and the USB device saved only after the first load, so the USB rows can
  // appear only through a reload; their absence below proves none happened after the refused
  // revocation.
  failRevoke = true;
  ASSERT_TRUE(store->saveUSBTrustedDevices(
      {session::USBTrustedDevice::make("usb-client", "a2V5", "aG9zdA==", "Desk iPhone", false)}, kHostID));
  button(view, QStringLiteral("Revoke access for Ada's iPad"))->click();
  EXPECT_EQ(view.status(), QString::fromUtf8(TrustedDevicesView::kRevokeFailed));
  EXPECT_TRUE(view.usbGrants().empty()) << "not reloaded";

  // Account load now fails; the status is the read failure alone, the USB list stays unread, and
  // the one account row already shown stays.
  damageGrants();
  view.reload();
  EXPECT_EQ(view.status(), QString::fromLatin1(TrustedDevicesView::kReadFailed));
  EXPECT_TRUE(view.usbGrants().empty()) << "the USB list is not read after the account list failed";
  EXPECT_EQ(view.grants().size(), 1u);
}

TEST_F(TrustedDevicesOnKeyring, BothListsEmptyShowTheEmptyState) {
  // Nothing planted: both loads succeed empty, so the empty state shows instead of the list and
  // there is no status.
  TrustedDevicesView view(inputs());
  view.resize(580, 440);
  view.show();
  EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("trustedEmpty"))->isVisible());
  EXPECT_FALSE(view.findChild<QWidget*>(QStringLiteral("trustedList"))->isVisible());
  EXPECT_TRUE(view.status().isEmpty());
}

TEST_F(TrustedDevicesOnKeyring, TheSwitchIsStoredCallsThePolicyChangeOnUserChangesOnlyAndRelabelsAccountRows) {
  const std::string account = store->user()->id;
  plantGrants({grant("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad", account)});
  {
    TrustedDevicesView view(inputs());
    view.show();
    auto* toggle = view.findChild<QCheckBox*>(QStringLiteral("followHostSettings"));
    ASSERT_FALSE(toggle->isChecked());
    // Switch on: stored in settings and account rows relabelled; off again makes two policy
    // changes; the third click leaves it on (three), so the reopened view reads true from the same
    // settings and must not add a fourth.
    toggle->click();
    EXPECT_TRUE(settings->value(QLatin1String(TrustedDevicesView::kFollowHostSettingsKey)).toBool());
    bool relabelled = false;
    for (auto* label : view.findChildren<QLabel*>())
      relabelled |= label->text() == QStringLiteral("Uses enabled Host features") && !label->isHidden();
    EXPECT_TRUE(relabelled);
    toggle->click();
    EXPECT_EQ(policyChanges, 2);
    toggle->click();
  }
  TrustedDevicesView reopened(inputs());
  reopened.show();
  EXPECT_TRUE(reopened.followHostSettings());
  EXPECT_EQ(policyChanges, 3) << "opening with the switch on calls nothing";
}

}  // namespace
}  // namespace varnex::app

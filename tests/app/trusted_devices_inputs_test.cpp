// What the controller hands the trusted-devices window: the lists it reads (the account's only while
// signed in), revocations through the account link with their failures passed on, and a USB approval
// that cannot be forgotten switching the wired display off.
#include "app/delegate_fixture.h"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace varnex::app {
namespace {

using testing::FakeCablePipe;

// Records the host id of each read and the id of each removal. Setting removeFailure makes removal
// fail with that text, and then nothing is recorded.
struct RecordingTrustLists final : TrustLists {
  std::vector<session::TrustedDeviceGrant> grants;
  std::vector<session::USBTrustedDevice> usb;
  std::vector<std::string> askedHosts;  // the host of each read
  std::vector<std::string> removed;
  std::optional<std::string> removeFailure;
  TrustResult<std::vector<session::TrustedDeviceGrant>> trustedDevices(std::string_view hostID) override {
    askedHosts.emplace_back(hostID);
    return grants;
  }
  TrustResult<std::vector<session::USBTrustedDevice>> usbTrustedDevices(std::string_view hostID) override {
    askedHosts.emplace_back(hostID);
    return usb;
  }
  TrustResult<void> removeUSBTrustedDevice(std::string_view deviceID, std::string_view) override {
    if (removeFailure) return std::unexpected(*removeFailure);
    removed.emplace_back(deviceID);
    return {};
  }
};

// Screens that keep the inputs the controller gave the trusted-devices window.
struct InputCapturingScreens final : SettingsScreens {
  // Points at the fixture's inputs_. Each trusted-devices view made overwrites it with the latest
  // inputs, and every view returned is a bare widget.
  std::optional<TrustedDevicesInputs>* into = nullptr;
  QWidget* makeAccountView(std::function<void()>) override { return new QWidget; }
  QWidget* makeTrustedDevicesView(TrustedDevicesInputs inputs) override {
    *into = std::move(inputs);
    return new QWidget;
  }
  QWidget* makeAvailabilityView(HostAvailability&, std::function<void()>) override { return new QWidget; }
  QWidget* makeAdaptiveDisplayView(std::function<void()>) override { return new QWidget; }
};

// Every grant carries the id of the account the tests sign in as.
session::TrustedDeviceGrant grantNamed(std::string id, std::string name) {
  session::TrustedDeviceGrant grant;
  grant.id = std::move(id);
  grant.accountID = "account-1";
  grant.name = std::move(name);
  return grant;
}

class ControllerTrustedDevices : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    // The services take ownership of the lists; lists_ stays so tests can fill and inspect them.
    lists_ = own(std::make_unique<RecordingTrustLists>(), services_.trustLists);
    auto screens = std::make_unique<InputCapturingScreens>();
    // Set before launch(), so the controller builds its windows with these screens.
    screens->into = &inputs_;
    services_.screens = std::move(screens);
  }
  // Shows the window and returns the captured inputs. They live in the fixture, so the reference
  // outlives the throwaway view.
  TrustedDevicesInputs& open() {
    delegate_->showTrustedDevices();
    EXPECT_TRUE(inputs_.has_value());
    return *inputs_;
  }

  RecordingTrustLists* lists_ = nullptr;
  std::optional<TrustedDevicesInputs> inputs_;
};

TEST_F(ControllerTrustedDevices, TheAccountListIsReadOnlyWhileSignedInAndForThisHost) {
  HostDelegate& d = launch();
  TrustedDevicesInputs& in = open();
  // Filled after opening, because load() reads the lists only when it is called.
  lists_->grants = {grantNamed("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad")};

  // Signed out, load() returns an empty list without asking the lists at all.
  auto signedOut = in.load();
  ASSERT_TRUE(signedOut.has_value());
  EXPECT_TRUE(signedOut->empty());
  EXPECT_TRUE(lists_->askedHosts.empty()) << "no account: the keyring is not asked";

  account_->simulateUser(account::AccountUser{"account-1", "ada@example.org"});
  auto signedIn = in.load();
  ASSERT_TRUE(signedIn.has_value());
  ASSERT_EQ(signedIn->size(), 1u);
  EXPECT_EQ(signedIn->front().name, "Ada's iPad");
  // USB approvals belong to the host, whoever is signed in.
  lists_->usb = {session::USBTrustedDevice::make("c", "k", "h", "Desk iPhone", false)};
  auto usb = in.loadUSB();
  ASSERT_TRUE(usb.has_value());
  EXPECT_EQ(usb->size(), 1u);
  // Two entries, one for the account read and one for the USB read, both naming this host's id.
  EXPECT_EQ(lists_->askedHosts,
            (std::vector<std::string>{d.hostID().toStdString(), d.hostID().toStdString()}));
  EXPECT_EQ(in.settings, settings_) << "the follow-host-settings switch is kept with the host's settings";
}

TEST_F(ControllerTrustedDevices, ARevocationGoesThroughTheLinkAndItsFailurePassesToTheWindow) {
  launch();
  TrustedDevicesInputs& in = open();
  const auto grant = grantNamed("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad");
  // A successful revocation leaves exactly that grant's id with the account link.
  ASSERT_TRUE(in.revoke(grant).has_value());
  EXPECT_EQ(link_->revokedGrantIDs, std::vector<std::string>{grant.id});

  link_->revokeFailure = account::AccountError::of(account::AccountErrorKind::rejected);
  auto refused = in.revoke(grant);
  ASSERT_FALSE(refused.has_value());
  // A refused revocation reaches the window as the error's user text.
  EXPECT_EQ(refused.error(), link_->revokeFailure->userText());
}

TEST_F(ControllerTrustedDevices, AUSBApprovalThatCannotBeForgottenSwitchesTheWiredDisplayOff) {
  HostDelegate& d = launch();
  TrustedDevicesInputs& in = open();
  auto pipe = std::make_shared<FakeCablePipe>();
  // The fake pipe counts stops, which shows whether the wired display was switched off.
  d.attachOfflineUSBPipe(pipe);
  const auto device = session::USBTrustedDevice::make("c", "k", "h", "Desk iPhone", true);

  // Forgotten: the wired display and a wired session of another device go on.
  ASSERT_TRUE(in.revokeUSB(device).has_value());
  EXPECT_EQ(lists_->removed, std::vector<std::string>{device.id});
  EXPECT_TRUE(d.offlineUSBEnabled());
  EXPECT_EQ(pipe->stops, 0);

  // Not forgotten: it must not come back over the cable, so the wired display goes off.
  lists_->removeFailure = "the keyring refused";
  // The removal fails, so the device stays approved; switching offline USB off and stopping the
  // pipe once keeps it from coming back over the cable.
  auto refused = in.revokeUSB(device);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the keyring refused");
  EXPECT_FALSE(d.offlineUSBEnabled());
  EXPECT_EQ(pipe->stops, 1);
}

TEST_F(ControllerTrustedDevices, TheInputsOutliveTheControllerHarmlessly) {
  launch();
  // Taken by value, so these inputs survive the controller's destruction below.
  TrustedDevicesInputs in = open();
  account_->simulateUser(account::AccountUser{"account-1", "ada@example.org"});
  // After the controller is gone, load() gives an empty list, both revocations fail, and
  // onPolicyChange() must return without effect.
  delegate_.reset();
  auto loaded = in.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(in.revoke(grantNamed("6F9619FF-8B86-4011-B42D-00C04FC964FF", "Ada's iPad")).has_value());
  EXPECT_FALSE(in.revokeUSB(session::USBTrustedDevice::make("c", "k", "h", "Desk iPhone", true)).has_value());
  in.onPolicyChange();
}

}  // namespace
}  // namespace varnex::app

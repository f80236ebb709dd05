#pragma once

#include "app/host_services.h"

#include <QObject>
#include <QString>

namespace varnex::app {

// Stand-ins for the services that later parts of the program provide. Each behaves as the service
// does when the feature cannot be used: nothing signed in, nothing listed, every session refused. They
// keep the window's controls in their first states; none of them pretends to do the work.

inline constexpr char kUnavailableNote[] = "Not available in this build yet.";

class UnavailableAdaptiveDisplay final : public AdaptiveDisplayModel {
 public:
  bool busy() const override { return false; }
  bool active() const override { return false; }
  bool allowsDeviceFit() const override { return false; }
  bool allowsExtension() const override { return false; }
  bool hasDisplay() const override { return false; }
  std::optional<std::uint32_t> displayID() const override { return std::nullopt; }
  bool virtualDisplaysSupported() const override { return false; }
  void invalidateDisplay() override {}
  void makeFittedDisplay(std::int64_t, std::int64_t, std::function<void(FittedResult)> done) override;

 private:
  QObject context_;  // cancels a pending answer when the model goes away
};

// Nothing to resume without an account: resuming stays off.
class UnavailableAvailability final : public HostAvailability {
 public:
  bool resumeEnabled() const override { return false; }
  void setResumeEnabled(bool) override {}
  void setDisplaysSleeping(bool) override {}
  void setAccepting(bool) override {}
  void stop() override {}
  std::optional<session::HostResumeSettings> loadResumeSettings() const override { return std::nullopt; }
  // The lock state is not read yet: a locked desktop shows its lock screen to the viewer.
  bool locked() const override { return false; }
  // Display wake is a setting of the availability screen, off until it exists.
  void wakeDisplays(bool) override {}
  void endDisplayActivity() override {}
};

class SignedOutAccountStore final : public account::AccountStore {
 public:
  std::optional<account::AccountUser> user() const override { return std::nullopt; }
  void observeUser(std::function<void(const std::optional<account::AccountUser>&)> observer) override {
    if (observer) observer(std::nullopt);
  }
};

// Requests can never be turned on: every attempt reports them off.
class UnavailableAccountLink final : public account::HostAccountLink {
 public:
  bool enabled() const override { return false; }
  void setEnabled(bool) override {
    if (onEnabled) onEnabled(false);
  }
  void review(session::SignalConnection) override {}
  void approve(std::string, bool) override {}
  void finish(std::optional<std::string>) override {}
  void decline(const session::SignalConnection&) override {}
  std::expected<void, account::AccountError> revokeTrust(const session::TrustedDeviceGrant&) override {
    return std::unexpected(account::AccountError::of(account::AccountErrorKind::unconfigured));
  }
};

// Lists no display, answering on a later turn of the event loop like a real listing: the catalogue of
// a program that has no display server to ask.
class EmptyDisplayCatalogue final : public DisplayCatalogue {
 public:
  void listDisplays(std::function<void(Listing)> done) override;
  bool isOnline(std::uint32_t) override { return false; }

 private:
  QObject context_;  // cancels a pending answer when the catalogue goes away
};

// An X11 desktop has no per-application gate: every client of the display may read the screen and,
// through the XTest extension, send input. Nothing to ask for.
class UngatedDesktopPermissions final : public DesktopPermissions {
 public:
  bool screenCaptureAllowed() const override { return true; }
  bool accessibilityTrusted() const override { return true; }
  void requestScreenCapture() override {}
  void requestAccessibility() override {}
};

class NoMicrophoneDevices final : public MicrophoneDevices {
 public:
  std::vector<AudioDeviceEntry> devices(bool) const override { return {}; }
};

// No session can be made.
class UnavailableSessionRoad final : public SessionRoad {
 public:
  std::shared_ptr<LiveSession> makeSession(const SessionConfiguration&) override { return nullptr; }
  std::unique_ptr<MicrophoneOutput> makeMicrophoneOutput(const std::optional<std::string>&, bool) override {
    return nullptr;
  }
  std::uint32_t displayShowsDock(std::uint32_t displayID) override { return displayID; }
  std::vector<session::RunningMacApplication> runningApplications(
      const std::map<std::uint32_t, std::string>&) override {
    return {};
  }
};

class UnavailableFileActions final : public HostFileActions {
 public:
  void chooseReceiveFolder() override { report(); }
  void disableFiles() override { report(); }
  void chooseFilesToSend() override { report(); }
  void pasteFilesToSend() override { report(); }
  void sendPreparedExports() override { report(); }
  void openExportsFolder() override { report(); }
  void cancelFileSend() override { report(); }
  void toggleFileSendPause() override { report(); }
  void openAttachedFolder() override { report(); }
  void ejectAttachment() override { report(); }
  std::optional<std::string> receiveFolder() const override { return std::nullopt; }
  void clearReceiveFolder() override {}
  // Nothing is ever sent or mounted without the file actions.
  void updateFileDeliveryStatus(const std::optional<runtime::HostFileTransferState>&) override {}
  void unmountAttachment() override {}
  bool unmountingFolder() const override { return false; }

 private:
  void report() {
    if (onStatus) onStatus(std::string("Files: ") + kUnavailableNote);
  }
};

// Each settings window shows its name and the unavailable note, with "Done" where the screen has one.
class UnavailableSettingsScreens final : public SettingsScreens {
 public:
  QWidget* makeAccountView(std::function<void()> onSignOut) override;
  QWidget* makeTrustedDevicesView(TrustedDevicesInputs inputs) override;
  QWidget* makeAvailabilityView(HostAvailability& availability, std::function<void()> done) override;
  QWidget* makeAdaptiveDisplayView(std::function<void()> done) override;
};

// No account store: nothing is trusted, and nothing can be removed.
class NoTrustLists final : public TrustLists {
 public:
  TrustResult<std::vector<session::TrustedDeviceGrant>> trustedDevices(std::string_view) override { return {}; }
  TrustResult<std::vector<session::USBTrustedDevice>> usbTrustedDevices(std::string_view) override { return {}; }
  TrustResult<void> removeUSBTrustedDevice(std::string_view, std::string_view) override {
    return std::unexpected(std::string("no trust lists in this build"));
  }
};

// Nothing reports sleep and wake.
class NoSleepEvents final : public platform::SystemSleepEvents {
 public:
  bool available() const override { return false; }
};

// Every slot filled with its stand-in: what a test starts from before putting fakes in.
[[nodiscard]] HostServices makeUnavailableServices();

}  // namespace varnex::app

#pragma once

#include "app/host_services.h"
#include "app/offline_usb_pipe.h"
#include "app/unavailable_services.h"

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnex::app::testing {

// Each fake keeps what it was asked in public fields a test reads, and lets the test play the other
// side. A test keeps a raw pointer to the fake it hands to the controller.

// Where fakes write, in order, what the controller asked of them, so a test can check the order of
// steps across several services.
struct Journal {
  std::vector<std::string> entries;
  void write(std::string entry) { entries.push_back(std::move(entry)); }
};
inline void note(Journal* journal, std::string entry) {
  if (journal) journal->write(std::move(entry));
}

struct FakeAccountStore final : AccountStore {
  std::optional<AccountUser> current;
  std::function<void(const std::optional<AccountUser>&)> observer;
  std::optional<AccountUser> user() const override { return current; }
  void observeUser(std::function<void(const std::optional<AccountUser>&)> o) override {
    observer = std::move(o);
    observer(current);
  }
  void simulateUser(std::optional<AccountUser> user) {
    current = std::move(user);
    if (observer) observer(current);
  }
};

struct FakeAccountLink final : HostAccountLink {
  Journal* journal = nullptr;
  std::vector<bool> setEnabledCalls;
  int finishCalls = 0;
  bool isEnabled = false;
  bool enabled() const override { return isEnabled; }
  void setEnabled(bool value) override {
    note(journal, value ? "link.enable" : "link.disable");
    setEnabledCalls.push_back(value);
    isEnabled = value;
    if (onEnabled) onEnabled(value);
  }
  void finish() override {
    note(journal, "link.finish");
    ++finishCalls;
  }
  void review(int) override {}
  void decline(int) override {}
};

struct FakeAvailability final : HostAvailability {
  Journal* journal = nullptr;
  bool enabled = false;
  std::optional<session::HostResumeSettings> stored;
  std::vector<bool> setResumeEnabledCalls;
  std::vector<bool> displaysSleepingCalls;
  bool stopped = false;
  bool resumeEnabled() const override { return enabled; }
  void setResumeEnabled(bool value) override {
    note(journal, value ? "availability.resumeOn" : "availability.resumeOff");
    setResumeEnabledCalls.push_back(value);
    if (value && resumeSnapshot) stored = resumeSnapshot();
    if (!value) stored.reset();
    enabled = value;
  }
  void setDisplaysSleeping(bool sleeping) override { displaysSleepingCalls.push_back(sleeping); }
  void setAccepting(bool) override {}
  void stop() override {
    note(journal, "availability.stop");
    stopped = true;
  }
  std::optional<session::HostResumeSettings> loadResumeSettings() const override { return stored; }
};

struct FakeAdaptiveDisplay final : AdaptiveDisplayModel {
  Journal* journal = nullptr;
  bool isBusy = false;
  bool isActive = false;
  bool deviceFit = false;
  bool extension = false;
  bool supported = true;
  std::optional<std::uint32_t> standingDisplay;
  bool busy() const override {
    note(journal, "adaptive.busy");
    return isBusy;
  }
  bool active() const override { return isActive; }
  bool allowsDeviceFit() const override { return deviceFit; }
  bool allowsExtension() const override {
    note(journal, "adaptive.allowsExtension");
    return extension;
  }
  bool hasDisplay() const override { return standingDisplay.has_value(); }
  std::optional<std::uint32_t> displayID() const override { return standingDisplay; }
  bool virtualDisplaysSupported() const override { return supported; }
  void invalidateDisplay() override {
    note(journal, "adaptive.invalidate");
    standingDisplay.reset();
  }
};

// Keeps every listing request until the test answers it, in any order.
struct FakeDisplayCatalogue final : DisplayCatalogue {
  Journal* journal = nullptr;
  std::deque<std::function<void(Listing)>> pending;
  int listings = 0;
  std::set<std::uint32_t> offline;  // displays isOnline calls off
  void listDisplays(std::function<void(Listing)> done) override {
    ++listings;
    pending.push_back(std::move(done));
  }
  bool isOnline(std::uint32_t id) override {
    note(journal, "displays.isOnline");
    return !offline.contains(id);
  }
  void answerOldest(Listing listing) {
    auto done = std::move(pending.front());
    pending.pop_front();
    done(std::move(listing));
  }
  void answerNewest(Listing listing) {
    auto done = std::move(pending.back());
    pending.pop_back();
    done(std::move(listing));
  }
};

struct FakeMicrophones final : MicrophoneDevices {
  std::vector<AudioDeviceEntry> talkback;
  std::vector<AudioDeviceEntry> applications;
  std::vector<AudioDeviceEntry> devices(bool forApplications) const override {
    return forApplications ? applications : talkback;
  }
};

// Plays a live session: records what the controller set and asked, keeps the offer's answer until the
// test gives it, and fails the channel set-ups a test asks to fail.
struct FakeLiveSession final : LiveSession {
  Journal* journal = nullptr;
  SessionConfiguration configuration;
  bool isClosed = false;
  std::vector<std::string> closeReasons;
  std::optional<session::AdaptiveDesktopSize> extendedSize;
  std::optional<session::DisplayGeometry> geometry;
  std::optional<session::StreamResolution> captureResolution;
  std::optional<std::string> usageAccountID;
  std::vector<std::string> steps;  // channel set-ups and the offer, in order
  std::optional<session::ProtocolFailure> fileReceivingFailure;
  std::optional<session::ProtocolFailure> clipboardFailure;
  std::optional<OfferRequest> offer;
  std::function<void(OfferResult)> offerDone;
  struct Published {
    std::vector<session::ShareableDisplay> displays;
    std::string active;
    session::DisplayGeometry geometry;
  };
  std::vector<Published> published;
  int displayListsSent = 0;

  bool closed() const override { return isClosed; }
  void close(const std::string& reason) override {
    if (isClosed) return;
    note(journal, "session.close");
    isClosed = true;
    closeReasons.push_back(reason);
  }
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize() const override { return extendedSize; }
  std::optional<session::DisplayGeometry> activeGeometry() const override { return geometry; }
  void setCaptureResolution(session::StreamResolution r) override { captureResolution = r; }
  void setUsageAccountID(std::string id) override { usageAccountID = std::move(id); }
  std::expected<void, session::ProtocolFailure> enableFileReceiving(const std::string& folder) override {
    steps.push_back("files:" + folder);
    if (fileReceivingFailure) return std::unexpected(*fileReceivingFailure);
    return {};
  }
  std::expected<void, session::ProtocolFailure> enableClipboard() override {
    steps.push_back("clipboard");
    if (clipboardFailure) return std::unexpected(*clipboardFailure);
    return {};
  }
  void makeOffer(const OfferRequest& request, std::function<void(OfferResult)> done) override {
    steps.push_back("offer");
    offer = request;
    offerDone = std::move(done);
  }
  void answerOffer(OfferResult result) { std::exchange(offerDone, nullptr)(std::move(result)); }
  void setShareableDisplays(std::vector<session::ShareableDisplay> displays, const std::string& active,
                            session::DisplayGeometry g) override {
    published.push_back({std::move(displays), active, g});
  }
  void sendDisplayList() override { ++displayListsSent; }
};

// Makes fake sessions (or none, like a build without sessions) and answers approvals at once.
struct FakeSessionRoad final : SessionRoad {
  Journal* journal = nullptr;
  bool makesSessions = true;
  std::optional<session::ProtocolFailure> fileReceivingFailure;  // given to every session made
  std::optional<session::ProtocolFailure> clipboardFailure;
  std::vector<std::shared_ptr<FakeLiveSession>> made;
  ApprovalResult approval = std::unexpected(session::ProtocolFailure::unavailable);
  std::vector<std::string> approvedAnswers;
  std::shared_ptr<LiveSession> makeSession(const SessionConfiguration& configuration) override {
    if (!makesSessions) return nullptr;
    auto session = std::make_shared<FakeLiveSession>();
    session->journal = journal;
    session->configuration = configuration;
    session->fileReceivingFailure = fileReceivingFailure;
    session->clipboardFailure = clipboardFailure;
    made.push_back(session);
    return session;
  }
  void completeApproval(std::string answer, std::function<void(ApprovalResult)> done) override {
    approvedAnswers.push_back(std::move(answer));
    done(approval);
  }
};

struct FakeSleepEvents final : SystemSleepEvents {
  bool available() const override { return true; }
  void simulateSleep() { willSleep(); }
  void simulateWake() { didWake(); }
};

struct FakePermissions final : DesktopPermissions {
  Journal* journal = nullptr;
  bool capture = true;
  bool accessibility = true;
  bool screenCaptureAllowed() const override { return capture; }
  bool accessibilityTrusted() const override {
    note(journal, "permissions.accessibility");
    return accessibility;
  }
  void requestScreenCapture() override {}
  void requestAccessibility() override {}
};

struct FakeFileActions final : HostFileActions {
  std::optional<std::string> folder;
  void chooseReceiveFolder() override {}
  void disableFiles() override {}
  void chooseFilesToSend() override {}
  void pasteFilesToSend() override {}
  void sendPreparedExports() override {}
  void openExportsFolder() override {}
  void cancelFileSend() override {}
  void toggleFileSendPause() override {}
  void openAttachedFolder() override {}
  void ejectAttachment() override {}
  std::optional<std::string> receiveFolder() const override { return folder; }
  void clearReceiveFolder() override { folder.reset(); }
};

struct FakeCablePipe final : OfflineUSBDisplayPipe {
  Journal* journal = nullptr;
  int stops = 0;
  void stop() override {
    note(journal, "pipe.stop");
    ++stops;
  }
};

}  // namespace varnex::app::testing

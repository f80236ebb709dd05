/*
 * Test doubles for the host app's services. Each fake implements one service interface, records
 * the calls it gets in public fields, and offers simulate or answer methods so a test can play the
 * other side. Many fakes take an optional Journal pointer and append a named entry to it, so a
 * test can check the order of steps across services. Requests that finish later (a fitted display,
 * display listings, the offer, the approval) keep their completion until the test answers it, and
 * answering uses it up. FakeSessionRoad passes its journal and failure settings to each
 * FakeLiveSession it makes, and each session passes its journal and pending start failures to the
 * captures it makes.
 */
#pragma once

#include "app/host_services.h"
#include "usb/offline_usb_pipe.h"
#include "app/unavailable_services.h"

#include <QTimer>

#include <deque>
#include <map>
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
  // Entries in the order they were written, such as "capture.start" then "session.close"; a test
  // compares the whole sequence or looks for one entry.
  std::vector<std::string> entries;
  void write(std::string entry) { entries.push_back(std::move(entry)); }
};
// With a null journal nothing is recorded, so every fake also works when a test does not care
// about ordering.
inline void note(Journal* journal, std::string entry) {
  if (journal) journal->write(std::move(entry));
}

// Holds the signed-in user. Registering an observer calls it at once with the current value, and
// simulateUser replaces the value and notifies the observer only if one was registered.
struct FakeAccountStore final : account::AccountStore {
  std::optional<account::AccountUser> current;
  std::function<void(const std::optional<account::AccountUser>&)> observer;
  std::optional<account::AccountUser> user() const override { return current; }
  void observeUser(std::function<void(const std::optional<account::AccountUser>&)> o) override {
    observer = std::move(o);
    // The observer runs during registration, so the controller sees the starting user before
    // observeUser returns.
    observer(current);
  }
  void simulateUser(std::optional<account::AccountUser> user) {
    current = std::move(user);
    if (observer) observer(current);
  }
};

// Records enable, disable, finish and revoke requests. review, approve and decline do nothing.
struct FakeAccountLink final : account::HostAccountLink {
  Journal* journal = nullptr;
  std::vector<bool> setEnabledCalls;
  int finishCalls = 0;
  bool isEnabled = false;
  bool enabled() const override { return isEnabled; }
  void setEnabled(bool value) override {
    note(journal, value ? "link.enable" : "link.disable");
    setEnabledCalls.push_back(value);
    isEnabled = value;
    // onEnabled is the inherited callback. It runs after isEnabled changes, so a handler that
    // reads enabled() already sees the new value.
    if (onEnabled) onEnabled(value);
  }
  void finish(std::optional<std::string>) override {
    note(journal, "link.finish");
    ++finishCalls;
  }
  void review(session::SignalConnection) override {}
  void approve(std::string, bool) override {}
  void decline(const session::SignalConnection&) override {}
  std::vector<std::string> revokedGrantIDs;  // every grant it was asked to revoke
  std::optional<account::AccountError> revokeFailure;
  // The grant id is recorded before the failure check, so failed revocations appear in
  // revokedGrantIDs too. While revokeFailure stays set, every later revoke fails.
  std::expected<void, account::AccountError> revokeTrust(const session::TrustedDeviceGrant& grant) override {
    note(journal, "link.revokeTrust");
    revokedGrantIDs.push_back(grant.id);
    if (revokeFailure) return std::unexpected(*revokeFailure);
    return {};
  }
};

// Plays the host's availability. It remembers resume settings, lock state, display wakes and
// sleeps, and whether it was stopped.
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
    // Turning resume on captures the inherited resumeSnapshot callback's result. If no snapshot
    // callback is set, any earlier stored value is kept. Turning it off drops the stored settings,
    // so loadResumeSettings then returns nothing.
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
  bool isLocked = false;
  std::vector<bool> wakeCalls;  // the force flag of each wake
  int displayActivityEnds = 0;
  // Journals each query even though the method is const, since only the pointed-to journal
  // changes. A test can therefore see when the controller checked the lock relative to other
  // steps.
  bool locked() const override {
    note(journal, "availability.locked");
    return isLocked;
  }
  void wakeDisplays(bool force) override {
    note(journal, force ? "availability.wake(force)" : "availability.wake");
    wakeCalls.push_back(force);
  }
  void endDisplayActivity() override {
    note(journal, "availability.endDisplayActivity");
    ++displayActivityEnds;
  }
};

// A virtual display that records what it was asked and refuses the refresh rates a test names.
struct FakeVirtualDisplay final : VirtualDisplay {
  Journal* journal = nullptr;
  std::uint32_t id = 0;
  std::int64_t maximum = 120;
  std::set<int> refusedRates;
  std::vector<int> refreshRequests;
  int invalidations = 0;
  std::uint32_t displayID() const override { return id; }
  std::int64_t maximumFrameRate() const override { return maximum; }
  // Every request is recorded, including refused ones. For example, with refusedRates {120},
  // asking for 120 and then 60 leaves refreshRequests as {120, 60} and returns false, then true.
  bool setRefreshRate(int hertz) override {
    refreshRequests.push_back(hertz);
    return !refusedRates.contains(hertz);
  }
  void invalidate() override {
    note(journal, "virtual.invalidate");
    ++invalidations;
  }
};

// Plays the adaptive display model with flags a test sets. busy and allowsExtension are journaled
// because their order against other steps matters to tests.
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
  // Clearing standingDisplay makes hasDisplay() false and displayID() empty afterwards.
  void invalidateDisplay() override {
    note(journal, "adaptive.invalidate");
    standingDisplay.reset();
  }
  // The last fitted-display request, kept until the test answers it.
  std::optional<std::pair<std::int64_t, std::int64_t>> fittedSize;
  std::function<void(FittedResult)> fittedDone;
  // A new request replaces any unanswered one, so only the latest completion can be answered.
  void makeFittedDisplay(std::int64_t width, std::int64_t height,
                         std::function<void(FittedResult)> done) override {
    note(journal, "adaptive.makeFittedDisplay");
    fittedSize = {width, height};
    fittedDone = std::move(done);
  }
  // The completion is taken out before it runs, so it may start another fitted request inside
  // itself. Calling this with no pending request invokes an empty std::function, which throws.
  void answerFitted(FittedResult result) { std::exchange(fittedDone, nullptr)(std::move(result)); }
};

// The desktop's main display: which display is main, the switches made and their restores, with
// refusals a test sets.
struct FakeMainDisplays final : platform::MainDisplaySwitcher {
  // A switch made by makeMain. It points back at its owner, so it must not outlive the
  // FakeMainDisplays that made it.
  struct Switch final : platform::PrimaryDisplaySwitch {
    FakeMainDisplays* owner;
    std::uint32_t made;
    std::uint32_t before;
    Switch(FakeMainDisplays* o, std::uint32_t m, std::uint32_t b) : owner(o), made(m), before(b) {}
    std::uint32_t displayID() const override { return made; }
    // Each attempt is journaled, even a refused one. On success, main goes back to the display
    // that was main when this switch was made, not to the display before any later switch.
    bool restore() override {
      note(owner->journal, "main.restore");
      if (owner->refusesRestore) return false;
      owner->main = before;
      return true;
    }
  };
  Journal* journal = nullptr;
  std::uint32_t main = 0;
  bool refusesSwitch = false;
  bool refusesRestore = false;
  std::uint32_t mainDisplay() override { return main; }
  // The journal entry carries the id, for example "main.makeMain(7)". With main at 1, makeMain(7)
  // sets main to 7 and a later restore sets it back to 1. A refused switch returns null and leaves
  // main unchanged.
  std::unique_ptr<platform::PrimaryDisplaySwitch> makeMain(std::uint32_t displayID) override {
    note(journal, "main.makeMain(" + std::to_string(displayID) + ")");
    if (refusesSwitch) return nullptr;
    const std::uint32_t before = std::exchange(main, displayID);
    return std::make_unique<Switch>(this, displayID, before);
  }
};

// Keeps every listing request until the test answers it, in any order.
struct FakeDisplayCatalogue final : DisplayCatalogue {
  // Requests are kept in arrival order, so answerOldest and answerNewest let a test deliver
  // listings out of order. Both need at least one pending request.
  Journal* journal = nullptr;
  std::deque<std::function<void(Listing)>> pending;
  // Counts every request made, including ones already answered.
  int listings = 0;
  std::set<std::uint32_t> offline;  // displays isOnline calls off
  void listDisplays(std::function<void(Listing)> done) override {
    ++listings;
    pending.push_back(std::move(done));
  }
  // Only online checks are journaled, not listing requests.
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

// Returns the list a test filled for the kind of device asked: applications or talkback.
struct FakeMicrophones final : MicrophoneDevices {
  std::vector<AudioDeviceEntry> talkback;
  std::vector<AudioDeviceEntry> applications;
  std::vector<AudioDeviceEntry> devices(bool forApplications) const override {
    return forApplications ? applications : talkback;
  }
};

// Plays a display capture: records every call in order and lets a test set the frame counter and fail
// a start.
struct FakeCapture final : SessionCapture {
  Journal* journal = nullptr;
  struct Start {
    std::uint32_t displayID;
    session::StreamResolution resolution;
  };
  std::vector<Start> starts;
  int stops = 0;
  std::vector<std::pair<std::int64_t, std::optional<session::StreamResolution>>> reconfigures;
  std::vector<bool> cursorVisibility;
  std::vector<bool> frameRefresh;
  std::vector<session::StreamResolution> videoResolutions;
  int readingFrameRestores = 0;
  std::uint64_t frames = 0;
  int failStarts = 0;  // how many of the next starts fail
  std::set<std::uint32_t> refusedDisplays;  // starts on these displays fail
  bool remoteOnlyFails = false;
  std::vector<bool> remoteOnlyStarts;  // the microphone flag of each
  int remoteOnlyStops = 0;
  // What happens while a start or a stop is under way (a failure reported, the session closed).
  std::function<void()> duringStart;
  std::function<void()> duringStop;
  // The call is journaled and recorded, and duringStart runs, before any failure is decided. A
  // refused display is checked first and does not use up failStarts. For example, with failStarts
  // 1, a start on a refused display fails and failStarts stays 1, so the next start on another
  // display also fails.
  std::expected<void, session::ProtocolFailure> start(const ListedDisplay& display,
                                                      session::StreamResolution resolution) override {
    note(journal, "capture.start");
    starts.push_back({display.displayID, resolution});
    if (duringStart) duringStart();
    if (refusedDisplays.contains(display.displayID)) return std::unexpected(session::ProtocolFailure::unavailable);
    if (failStarts > 0) {
      --failStarts;
      return std::unexpected(session::ProtocolFailure::unavailable);
    }
    return {};
  }
  // The frame counter goes back to zero before duringStop runs, so code that reacts inside the
  // stop already sees no captured frames.
  void stop() override {
    note(journal, "capture.stop");
    ++stops;
    frames = 0;
    if (duringStop) duringStop();
  }
  void reconfigure(std::int64_t rate, std::optional<session::StreamResolution> limit) override {
    note(journal, "capture.reconfigure");
    reconfigures.emplace_back(rate, limit);
  }
  void setCursorVisible(bool visible) override { cursorVisibility.push_back(visible); }
  void setVideoResolution(session::StreamResolution r) override { videoResolutions.push_back(r); }
  void setFrameRefresh(bool enabled) override { frameRefresh.push_back(enabled); }
  void restoreReadingFrame() override { ++readingFrameRestores; }
  std::uint64_t capturedFrameCount() const override { return frames; }
  // Unlike most calls here, starting remote-only audio is not journaled. Only its stop is.
  std::expected<void, session::ProtocolFailure> startRemoteOnlyAudio(bool microphone) override {
    remoteOnlyStarts.push_back(microphone);
    if (remoteOnlyFails) return std::unexpected(session::ProtocolFailure::unavailable);
    return {};
  }
  void stopRemoteOnlyAudio() override {
    note(journal, "capture.stopRemoteOnlyAudio");
    ++remoteOnlyStops;
  }
  // Raises a capture failure through the inherited onFailure callback, as a real capture would.
  void simulateFailure(const std::string& reason) { onFailure(reason); }
};

// Plays a live session: records what the controller set and asked, keeps the offer's and the answer's
// completions until the test gives them, and fails the channel set-ups a test asks to fail.
struct FakeLiveSession final : LiveSession {
  // Each setting the controller writes is kept in a plain field. Each getter returns the matching
  // field, so a test can preset answers or read back what was set.
  Journal* journal = nullptr;
  SessionConfiguration configuration;
  bool isClosed = false;
  std::vector<std::string> closeReasons;
  std::optional<session::AdaptiveDesktopSize> extendedSize;
  std::optional<session::DisplayGeometry> geometry;
  std::optional<session::StreamResolution> resolution;
  std::optional<std::string> usageAccountID;
  std::optional<std::string> fittedDisplayID;
  std::vector<std::string> steps;  // channel set-ups and the offer, in order
  std::optional<session::ProtocolFailure> fileReceivingFailure;
  std::optional<session::ProtocolFailure> clipboardFailure;
  std::optional<OfferRequest> offer;
  std::function<void(OfferResult)> offerDone;
  std::vector<std::string> answers;
  std::function<void(StepResult)> approveDone;
  bool controlReady = false;
  bool offlineUSB = false;
  bool sentFrames = false;
  bool desktopAudio = false;
  bool microphone = false;
  bool audioDevice = false;
  bool cursorVisible = true;
  bool microphoneHandlerSet = false;
  std::optional<session::StreamProfile> profile;
  std::int64_t maximumRate = 60;
  // These are raw pointers. A pointer is only usable while the controller still holds that
  // capture.
  std::vector<FakeCapture*> captures;  // owned by the controller once made
  int captureStartFailures = 0;        // given to the next capture made
  std::function<void(const session::StreamResolution&)> videoResolution;
  struct Published {
    std::vector<session::ShareableDisplay> displays;
    std::string active;
    session::DisplayGeometry geometry;
  };
  std::vector<Published> published;
  int displayListsSent = 0;

  // Sending files to the device.
  bool canSend = false;
  bool endSelectionResult = true;
  int selectionsBegun = 0;
  int selectionsEnded = 0;
  std::vector<std::vector<std::filesystem::path>> sentFiles;
  std::optional<std::string> grant;
  std::optional<std::string> exportFolder;
  bool canSendFiles() const override { return canSend; }
  // When sending is off, the selection is refused and not counted.
  bool beginLocalFileSelection() override {
    if (!canSend) return false;
    ++selectionsBegun;
    return true;
  }
  bool endLocalFileSelection() override {
    ++selectionsEnded;
    return endSelectionResult;
  }
  void sendFiles(std::vector<std::filesystem::path> urls) override { sentFiles.push_back(std::move(urls)); }
  std::optional<std::string> deliveryGrant() const override { return grant; }
  std::optional<std::string> deliveryExportFolder() const override { return exportFolder; }

  bool closed() const override { return isClosed; }
  // Closes as the runtime does: the reason goes out through onStatus, then onClose.
  void close(const std::string& reason) override {
    if (isClosed) return;
    note(journal, "session.close");
    isClosed = true;
    closeReasons.push_back(reason);
    if (onStatus) onStatus(reason);
    if (onClose) onClose();
  }
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize() const override { return extendedSize; }
  std::optional<session::DisplayGeometry> activeGeometry() const override { return geometry; }
  void setCaptureResolution(session::StreamResolution r) override { resolution = r; }
  std::optional<session::StreamResolution> captureResolution() const override { return resolution; }
  void setUsageAccountID(std::string id) override { usageAccountID = std::move(id); }
  void setFittedDisplayID(std::optional<std::string> id) override { fittedDisplayID = std::move(id); }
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
  // steps records the offer after any channel set-ups, so a test can check that the channels were
  // enabled first. A new offer replaces the stored request and completion.
  void makeOffer(const OfferRequest& request, std::function<void(OfferResult)> done) override {
    steps.push_back("offer");
    offer = request;
    offerDone = std::move(done);
  }
  // As with answerFitted, the completion is removed before it runs and must be pending.
  void answerOffer(OfferResult result) { std::exchange(offerDone, nullptr)(std::move(result)); }
  void approve(std::string answer, std::function<void(StepResult)> done) override {
    note(journal, "session.approve");
    answers.push_back(std::move(answer));
    approveDone = std::move(done);
  }
  void answerApproval(StepResult result) { std::exchange(approveDone, nullptr)(result); }
  std::vector<session::SignalCandidate> remoteCandidates;
  // The candidate is recorded at once, but its completion runs with an empty result on a
  // zero-delay Qt timer. It therefore only arrives once the test lets the Qt event loop run.
  void addRemoteCandidate(session::SignalCandidate candidate, std::function<void(StepResult)> done) override {
    remoteCandidates.push_back(std::move(candidate));
    QTimer::singleShot(0, [done = std::move(done)] { done({}); });
  }
  // Closing the session makes the control channel report not ready, even when controlReady is set.
  bool controlChannelReady() const override { return controlReady && !isClosed; }
  bool isOfflineUSB() const override { return offlineUSB; }
  bool sentVideoFrames() const override { return sentFrames; }
  bool sharesDesktopAudio() const override { return desktopAudio; }
  bool canReceiveMicrophone() const override { return microphone; }
  bool hasAudioDevice() const override { return audioDevice; }
  void setRemoteMicrophoneHandler(std::function<void(const std::int16_t*, std::size_t)>) override {
    microphoneHandlerSet = true;
  }
  // The pending start failures move to the new capture and reset to zero, so only the first
  // capture made after a test sets them will fail starts.
  std::unique_ptr<SessionCapture> makeCapture() override {
    note(journal, "session.makeCapture");
    auto capture = std::make_unique<FakeCapture>();
    capture->journal = journal;
    capture->failStarts = std::exchange(captureStartFailures, 0);
    captures.push_back(capture.get());
    return capture;
  }
  bool capturedCursorVisible() const override { return cursorVisible; }
  std::optional<session::StreamProfile> streamProfile() const override { return profile; }
  std::int64_t maximumCaptureFrameRate() const override { return maximumRate; }
  void setMaximumCaptureFrameRate(std::int64_t rate) override { maximumRate = rate; }
  // Every publish is kept in order, so a test can inspect the display list, active id and geometry
  // of each one.
  void setShareableDisplays(std::vector<session::ShareableDisplay> displays, const std::string& active,
                            session::DisplayGeometry g) override {
    published.push_back({std::move(displays), active, g});
  }
  void sendDisplayList() override { ++displayListsSent; }
  // The answers to display requests, in order; `acceptsChange`/`acceptsFailure` are what the session
  // answers.
  struct DisplayAnswer {
    std::string kind;  // "changed", "failed" or "rejected"
    std::string displayID;
    std::uint32_t displayNumber = 0;
    session::DisplayGeometry geometry;
    std::vector<session::ShareableDisplay> displays;
    std::string note;
  };
  std::vector<DisplayAnswer> displayAnswers;
  bool acceptsChange = true;
  bool acceptsFailure = true;
  // The answer is always recorded. The session's geometry only changes when acceptsChange is set,
  // and that flag is also the return value.
  bool displayChanged(const std::string& id, std::uint32_t number, const session::DisplayGeometry& g,
                      std::vector<session::ShareableDisplay> displays) override {
    note(journal, "session.displayChanged");
    displayAnswers.push_back({"changed", id, number, g, std::move(displays), {}});
    if (acceptsChange) geometry = g;
    return acceptsChange;
  }
  // Records the failure report and answers with acceptsFailure. The geometry is left as it was.
  bool displaySwitchFailed(const std::string& id, std::uint32_t number, const session::DisplayGeometry& g,
                           std::vector<session::ShareableDisplay> displays) override {
    note(journal, "session.displaySwitchFailed");
    displayAnswers.push_back({"failed", id, number, g, std::move(displays), {}});
    return acceptsFailure;
  }
  // A rejection carries only its text. The id, number, geometry and displays stay empty.
  void rejectDisplayRequest(const std::string& text) override {
    note(journal, "session.rejectDisplayRequest");
    displayAnswers.push_back({"rejected", {}, 0, {}, {}, text});
  }
  void setOnVideoResolution(std::function<void(const session::StreamResolution&)> handler) override {
    videoResolution = std::move(handler);
  }
};

// Discards written samples and counts stops through a counter it does not own. FakeSessionRoad
// points that counter at its own field, so the output must not outlive the road.
struct FakeMicrophoneOutput final : MicrophoneOutput {
  int* stops = nullptr;
  void write(const std::int16_t*, std::size_t) override {}
  void stop() override {
    if (stops) ++*stops;
  }
};

// Makes fake sessions (or none, like a build without sessions) and microphone players when asked to.
struct FakeSessionRoad final : SessionRoad {
  Journal* journal = nullptr;
  bool makesSessions = true;
  std::optional<session::ProtocolFailure> fileReceivingFailure;  // given to every session made
  std::optional<session::ProtocolFailure> clipboardFailure;
  // Holding shared pointers keeps each made session alive, so a test can inspect it after the
  // controller lets go.
  std::vector<std::shared_ptr<FakeLiveSession>> made;
  bool makesMicrophoneOutput = false;
  struct MicrophoneRequest {
    std::optional<std::string> deviceUID;
    bool forApplications;
  };
  std::vector<MicrophoneRequest> microphoneRequests;
  int microphoneStops = 0;
  std::uint32_t dockDisplay = 0;
  std::vector<std::map<std::uint32_t, std::string>> applicationQueries;
  // The failure settings are copied into each session when it is made. Changing the road's fields
  // later does not affect sessions already made.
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
  // The request is recorded even when no output is made, so a test can check the device asked for
  // in either case.
  std::unique_ptr<MicrophoneOutput> makeMicrophoneOutput(const std::optional<std::string>& uid,
                                                         bool forApplications) override {
    microphoneRequests.push_back({uid, forApplications});
    if (!makesMicrophoneOutput) return nullptr;
    auto output = std::make_unique<FakeMicrophoneOutput>();
    output->stops = &microphoneStops;
    return output;
  }
  // Reports the same dock display, whatever display is asked about.
  std::uint32_t displayShowsDock(std::uint32_t) override { return dockDisplay; }
  // Records the identifiers asked about and always answers with no applications.
  std::vector<session::RunningMacApplication> runningApplications(
      const std::map<std::uint32_t, std::string>& identifiers) override {
    applicationQueries.push_back(identifiers);
    return {};
  }
};

// Always reports itself available. The simulate methods fire the inherited willSleep and didWake
// callbacks directly.
struct FakeSleepEvents final : platform::SystemSleepEvents {
  bool available() const override { return true; }
  void simulateSleep() { willSleep(); }
  void simulateWake() { didWake(); }
};

// Only the accessibility check is journaled. The screen-capture check and both requests leave no
// trace.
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

// Most actions do nothing. The receive folder, delivery status and unmount state are what tests
// read or set.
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
  std::vector<std::optional<runtime::HostFileTransferState>> deliveryStates;
  int unmounts = 0;
  bool unmounting = false;
  Journal* journal = nullptr;
  // An empty state is journaled as "files.delivery(none)", so a test can tell a cleared status
  // from a new one.
  void updateFileDeliveryStatus(const std::optional<runtime::HostFileTransferState>& state) override {
    note(journal, state ? "files.delivery" : "files.delivery(none)");
    deliveryStates.push_back(state);
  }
  void unmountAttachment() override {
    note(journal, "files.unmount");
    ++unmounts;
  }
  bool unmountingFolder() const override { return unmounting; }
};

// Counts and journals stops, so a test can check that the offline USB pipe was stopped and when.
struct FakeCablePipe final : usb::OfflineUSBDisplayPipe {
  Journal* journal = nullptr;
  int stops = 0;
  void stop() override {
    note(journal, "pipe.stop");
    ++stops;
  }
};

}  // namespace varnex::app::testing

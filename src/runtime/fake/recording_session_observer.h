#pragma once

#include "runtime/fake/fake_session_parts.h"
#include "runtime/peer_session_observer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex::runtime {

// A session observer that keeps every report in order of arrival, for a test to read, and answers the
// session's questions with values the test sets. With a log, statuses and the close also go there as
// "onStatus <text>" and "onClose", so a test can read them in the order of a whole teardown.
//
// Install it with `session->setObserver(observer)` while the test holds the `shared_ptr`.
class RecordingSessionObserver : public PeerSessionObserver {
 public:
  struct Workspace {
    std::optional<std::filesystem::path> url;
    std::optional<std::string> name;
  };

  explicit RecordingSessionObserver(std::shared_ptr<EventLog> log = nullptr) : log_(std::move(log)) {}

  void onStatus(const std::string& text) override {
    statuses.push_back(text);
    if (log_) log_->add("onStatus " + text);
  }
  void onClose() override {
    ++closes;
    if (log_) log_->add("onClose");
  }
  void onInput(const session::InputAction& action) override { inputs.push_back(action); }
  void onCandidate(const session::SignalCandidate& candidate) override { candidates.push_back(candidate); }
  void onDisplayRequest(const std::string& displayID) override { displayRequests.push_back(displayID); }
  void onAdaptiveDisplayRequest(const session::AdaptiveDesktopSize& size) override {
    adaptiveDisplayRequests.push_back(size);
  }
  void onWorkspace(const std::optional<std::filesystem::path>& url,
                   const std::optional<std::string>& name) override {
    workspaces.push_back({url, name});
  }
  void onWorkspaceRefused() override { ++refusedWorkspaces; }
  void onFileTransfer(const HostFileTransferState& state) override { fileTransfers.push_back(state); }
  void onVideoResolution(const session::StreamResolution& resolution) override {
    videoResolutions.push_back(resolution);
  }
  void onCapturedCursorPreference(bool visible) override { cursorPreferences.push_back(visible); }
  void onRestoreReadingFrame() override { ++readingFramesRestored; }
  void onStreamProfile(const session::StreamProfile& profile) override { streamProfiles.push_back(profile); }
  void onPipelineError(const std::string& message) override { pipelineErrors.push_back(message); }

  std::vector<session::RunningMacApplication> workspaceApplications() override { return applications; }
  std::optional<std::string> workspaceDockDisplay() override { return dockDisplay; }
  bool takesAdaptiveDisplayRequests() override { return takesAdaptive; }
  std::optional<bool> extendedDisplayAvailable() override { return extendedDisplay; }
  std::uint64_t capturedFrameCount() override { return frames; }

  // Reports, in order.
  std::vector<std::string> statuses;
  int closes = 0;
  std::vector<session::InputAction> inputs;
  std::vector<session::SignalCandidate> candidates;
  std::vector<std::string> displayRequests;
  std::vector<session::AdaptiveDesktopSize> adaptiveDisplayRequests;
  std::vector<Workspace> workspaces;
  int refusedWorkspaces = 0;
  std::vector<HostFileTransferState> fileTransfers;
  std::vector<session::StreamResolution> videoResolutions;
  std::vector<bool> cursorPreferences;
  int readingFramesRestored = 0;
  std::vector<session::StreamProfile> streamProfiles;
  std::vector<std::string> pipelineErrors;

  // Answers.
  std::vector<session::RunningMacApplication> applications;
  std::optional<std::string> dockDisplay;
  bool takesAdaptive = true;
  std::optional<bool> extendedDisplay;  // none: the session offers no extended display
  std::uint64_t frames = 0;

 private:
  std::shared_ptr<EventLog> log_;
};

}  // namespace varnex::runtime

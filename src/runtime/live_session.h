#pragma once

#include "runtime/host_file_sender.h"
#include "runtime/listed_display.h"
#include "session/adaptive_desktop_size.h"
#include "session/display_geometry.h"
#include "session/ice_records.h"
#include "session/input_message.h"
#include "session/mac_control.h"
#include "session/protocol_failure.h"
#include "session/remote_microphone_destination.h"
#include "session/shareable_display.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"
#include "session/usb_display_availability.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The controller's view of one live session and of what sharing makes for it (the capture, the
// microphone player). The program implements them over PeerSession; the controller's tests fake them.
namespace varnex::runtime {

// What the offer announces.
struct OfferRequest {
  std::string hostID;
  std::string name;  // at most 64 characters
  session::DisplayGeometry geometry;
  bool control = false;
  bool trickle = false;
};

// The capture of the shared display for one session: created when sharing begins, dropped when the
// session closes. Start and stop answer at once. Main thread only, except `capturedFrameCount`.
class SessionCapture {
 public:
  virtual ~SessionCapture() = default;
  // Starts capturing the display at `resolution` pixels; a running capture is replaced. Fails when the
  // display cannot be captured now.
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> start(
      const ListedDisplay& display, session::StreamResolution resolution) = 0;
  virtual void stop() = 0;
  // Frame rate and an optional bound on the captured pixels, applied to the running capture.
  virtual void reconfigure(std::int64_t frameRate, std::optional<session::StreamResolution> pixelLimit) = 0;
  virtual void setCursorVisible(bool visible) = 0;
  virtual void setVideoResolution(session::StreamResolution resolution) = 0;
  // Whether the latest frame is kept to be sent again (the viewer's reading mode).
  virtual void setFrameRefresh(bool enabled) = 0;
  virtual void restoreReadingFrame() = 0;
  // Frames delivered by the current capture; 0 while stopped. Any thread.
  [[nodiscard]] virtual std::uint64_t capturedFrameCount() const = 0;
  // Sends the desktop's audio to the viewer only, pausing local playback; fails where that cannot be
  // done. `microphonePlays`: a microphone player runs alongside.
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> startRemoteOnlyAudio(
      bool microphonePlays) = 0;
  virtual void stopRemoteOnlyAudio() = 0;

  // Called on the main thread with a sentence for the user when the running capture ends by itself.
  std::function<void(const std::string& reason)> onFailure;
};

// Plays the viewer's microphone on this computer. Main thread, except `write`.
class MicrophoneOutput {
 public:
  virtual ~MicrophoneOutput() = default;
  // 16-bit interleaved stereo samples; called on the audio device's thread.
  virtual void write(const std::int16_t* samples, std::size_t frameCount) = 0;
  virtual void stop() = 0;
};

// The controller's view of one live session with a viewer. Main thread only. A session is made not
// closed and without callbacks; `close` ends it once and then reports through `onStatus` and `onClose`.
class LiveSession {
 public:
  virtual ~LiveSession() = default;

  [[nodiscard]] virtual bool closed() const = 0;
  // Ends the session with the reason shown to the user and the viewer; a second call does nothing.
  virtual void close(const std::string& reason) = 0;

  [[nodiscard]] virtual std::optional<session::AdaptiveDesktopSize> extendedDisplaySize() const = 0;
  [[nodiscard]] virtual std::optional<session::DisplayGeometry> activeGeometry() const = 0;

  virtual void setCaptureResolution(session::StreamResolution resolution) = 0;
  [[nodiscard]] virtual std::optional<session::StreamResolution> captureResolution() const = 0;
  virtual void setUsageAccountID(std::string accountID) = 0;
  // The display fitted to this viewer, announced with the list; none when it has none.
  virtual void setFittedDisplayID(std::optional<std::string> identifier) = 0;

  // Open the file-receiving and clipboard channels; both only before the offer.
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> enableFileReceiving(
      const std::string& folder) = 0;
  [[nodiscard]] virtual std::expected<void, session::ProtocolFailure> enableClipboard() = 0;

  // Sending files to the viewer's device, once it announced where it receives. A session that cannot
  // send keeps these defaults: nothing can start and nothing is announced.
  [[nodiscard]] virtual bool canSendFiles() const { return false; }
  [[nodiscard]] virtual bool beginLocalFileSelection() { return false; }
  [[nodiscard]] virtual bool endLocalFileSelection() { return false; }
  virtual void sendFiles(std::vector<std::filesystem::path> /*urls*/) {}
  virtual void cancelFileSend() {}
  virtual void toggleFileSendPause() {}
  [[nodiscard]] virtual std::optional<std::string> deliveryGrant() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<std::string> deliveryExportFolder() const { return std::nullopt; }

  using OfferResult = std::expected<std::string, session::ProtocolFailure>;
  // Makes the offer; `done` runs later on the main thread with the offer text or the reason it failed.
  virtual void makeOffer(const OfferRequest& request, std::function<void(OfferResult)> done) = 0;

  using StepResult = std::expected<void, session::ProtocolFailure>;
  // Checks the viewer's answer against the offer and applies it; `done` runs later on the main thread.
  virtual void approve(std::string answer, std::function<void(StepResult)> done) = 0;
  // Hands a viewer's trickled candidate to the connection; `done` runs on a later turn of the event loop.
  virtual void addRemoteCandidate(session::SignalCandidate candidate, std::function<void(StepResult)> done) = 0;
  // Open, approved, not interrupted, and the control channel open.
  [[nodiscard]] virtual bool controlChannelReady() const = 0;
  [[nodiscard]] virtual bool isOfflineUSB() const = 0;
  [[nodiscard]] virtual bool sentVideoFrames() const = 0;

  // Media of the session.
  [[nodiscard]] virtual bool sharesDesktopAudio() const = 0;
  [[nodiscard]] virtual bool canReceiveMicrophone() const = 0;
  [[nodiscard]] virtual bool hasAudioDevice() const = 0;
  // Hands the viewer's microphone, as the audio device receives it, to `handler` (audio thread).
  virtual void setRemoteMicrophoneHandler(
      std::function<void(const std::int16_t* samples, std::size_t frameCount)> handler) = 0;
  // A capture that feeds this session's video (and, when it shares desktop audio, its audio device).
  [[nodiscard]] virtual std::unique_ptr<SessionCapture> makeCapture() = 0;
  // Whether the captured video should show this computer's pointer now.
  [[nodiscard]] virtual bool capturedCursorVisible() const = 0;
  [[nodiscard]] virtual std::optional<session::StreamProfile> streamProfile() const = 0;
  // The highest frame rate the capture may run at for this session.
  [[nodiscard]] virtual std::int64_t maximumCaptureFrameRate() const = 0;
  virtual void setMaximumCaptureFrameRate(std::int64_t framesPerSecond) = 0;

  // Publishes the displays a viewer may switch to; the session ignores an empty list, one of more than
  // 16, an invalid entry or an active identifier outside the list.
  virtual void setShareableDisplays(std::vector<session::ShareableDisplay> displays,
                                    const std::string& activeIdentifier,
                                    session::DisplayGeometry geometry) = 0;
  virtual void sendDisplayList() = 0;
  // The controller's answers to a display request; exactly one follows each `onDisplayRequest` or
  // `onAdaptiveDisplayRequest`. `displayNumber` is the display's ID for the input injector.
  // The switch is done: true when the session took it (false: no switch was under way, the display is
  // not in `displays`, or input could not follow and the viewer was told).
  virtual bool displayChanged(const std::string& displayID, std::uint32_t displayNumber,
                              const session::DisplayGeometry& geometry,
                              std::vector<session::ShareableDisplay> displays) = 0;
  // The switch failed and `displayID` (still the active display) is shared again.
  virtual bool displaySwitchFailed(const std::string& displayID, std::uint32_t displayNumber,
                                   const session::DisplayGeometry& geometry,
                                   std::vector<session::ShareableDisplay> displays) = 0;
  // Refuses the request with a note for the viewer.
  virtual void rejectDisplayRequest(const std::string& note) = 0;

  // Callbacks, each optional, on the main thread; the controller's capture it weakly.
  std::function<void(const session::SignalCandidate&)> onCandidate;
  std::function<void(const std::string&)> onStatus;
  std::function<void()> onClose;
  std::function<void(const session::InputAction&)> onInput;
  std::function<void(const HostFileTransferState&)> onFileTransfer;
  std::function<void(const std::optional<std::filesystem::path>&, const std::optional<std::string>&)>
      onWorkspace;
  std::function<void()> onWorkspaceRefused;
  std::function<void(const std::string&)> onDisplayRequest;
  // Installed only where this session may have a display fitted to the viewer: without it the viewer is
  // told none can be made and its requests are refused.
  std::function<void(const session::AdaptiveDesktopSize&)> onAdaptiveDisplayRequest;
  std::function<void(const session::StreamProfile&)> onStreamProfile;
  std::function<void(bool)> onCapturedCursorPreference;
  std::function<void()> onRestoreReadingFrame;
  // Setting it makes the session call it at once with the resolution it already applied, if any.
  virtual void setOnVideoResolution(std::function<void(const session::StreamResolution&)> handler) = 0;
  // Providers the session asks. `extendedDisplayAvailable` is installed only where the session offers
  // an extended display; without it the display list leaves the key out.
  std::function<bool()> extendedDisplayAvailable;
  std::function<std::optional<std::string>()> workspaceDockDisplay;
  std::function<std::vector<session::RunningMacApplication>()> workspaceApplications;
  std::function<std::uint64_t()> capturedFrameCount;
};

}  // namespace varnex::runtime

#pragma once

#include "platform/pointer_monitor.h"
#include "rtc/peer_connection.h"
#include "runtime/capture_resolution.h"
#include "runtime/control_channel.h"
#include "runtime/data_channel_registry.h"
#include "runtime/display_channel.h"
#include "runtime/input_sink.h"
#include "runtime/peer_session_observer.h"
#include "runtime/pending_hover_packets.h"
#include "runtime/performance_channel.h"
#include "runtime/session_parameters.h"
#include "runtime/session_parts.h"
#include "session/clock.h"
#include "session/adaptive_desktop_size.h"
#include "session/adaptive_stream_policy.h"
#include "session/display_geometry.h"
#include "session/ice_records.h"
#include "session/ice_route_usage.h"
#include "session/input_authority.h"
#include "session/input_message.h"
#include "session/json.h"
#include "session/mac_control_reply.h"
#include "session/pairing_description.h"
#include "session/protocol_failure.h"
#include "session/relay_candidate_gate.h"
#include "session/remote_microphone_destination.h"
#include "session/shareable_display.h"
#include "session/stream_feedback.h"
#include "session/stream_profile.h"
#include "session/stream_resolution.h"
#include "session/usb_display_route.h"

#include <qcoro/qcorotask.h>

#include <QLoggingCategory>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::runtime {

Q_DECLARE_LOGGING_CATEGORY(connectionRouteLog)

class HostAttachmentBridge;

// The labels of the session's data channels.
inline constexpr std::string_view kControlChannelLabel = "brevont.control.v1";
inline constexpr std::string_view kPerformanceChannelLabel = "varnex.performance.v1";
inline constexpr std::string_view kDisplayChannelLabel = "varnex.displays.v1";
inline constexpr std::string_view kFileChannelLabel = "brevont.files.v1";
inline constexpr std::string_view kClipboardChannelLabel = "brevont.clipboard.v1";
inline constexpr std::string_view kAttachmentChannelLabel = "brevont.attachments.v1";
inline constexpr std::string_view kDeliveryChannelLabel = "varnex.file-delivery.v1";

// The sentences a session reports through `onStatus`.
namespace session_status {
inline constexpr std::string_view kInvitationReady = "Invitation ready. It expires in five minutes.";
inline constexpr std::string_view kInvitationExpired = "Invitation expired. Create a new invitation.";
inline constexpr std::string_view kHeartbeatLost = "Session expired after losing the browser heartbeat.";
inline constexpr std::string_view kAnswerRejected = "Browser answer was rejected. Create a new invitation.";
inline constexpr std::string_view kBrowserDisconnected = "Browser disconnected.";
inline constexpr std::string_view kConnectionLost = "Connection lost. Waiting for a fresh trusted request.";
inline constexpr std::string_view kNetworkInterrupted =
    "Network interrupted. Waiting briefly for the device…";
inline constexpr std::string_view kConnectionRestored = "Connection restored";
inline constexpr std::string_view kConnectedWithControl = "Connected · screen and control";
inline constexpr std::string_view kConnectedViewOnly = "Connected · view only";
inline constexpr std::string_view kDeliveryUnavailable = "File receiving on the device is unavailable.";
}  // namespace session_status

// A wait the caller gave up on (its stop token was triggered).
struct OperationCancelled {
  friend bool operator==(const OperationCancelled&, const OperationCancelled&) = default;
};

// Why an offer, an answer or a remote candidate failed: the protocol's own failures, the
// peer-connection layer's error, an offer that could not be encoded, or a cancelled wait.
using PeerSessionFailure =
    std::variant<session::ProtocolFailure, rtc::RtcError, session::JsonEncodingFailure, OperationCancelled>;

// One live connection between this desktop and one viewer: the peer connection, its media and its data
// channels, the screening of everything the viewer sends, and the session's lifecycle from offer to
// close. The controller makes one per session attempt with `create`, installs its observer, asks it for
// an offer and drops it after `onClose`. The session's own channels and those of other components are
// served through its data-channel registry, keyed by label.
//
// Main thread only. The media library reaches it on its own threads only through the data-channel
// screening, which touches nothing but the ingress permits and the pointer-packet queue and posts the
// rest to the main thread, holding the session weakly. Its asynchronous operations keep the session
// alive while they wait and test `closed` when they resume.
class PeerSession final : public std::enable_shared_from_this<PeerSession>,
                          private rtc::PeerConnectionObserver {
 public:
  // What the session is built with: one record, kept as given.
  using Parameters = SessionParameters;

  // Where the session's clocks, media library and companion parts come from. Tests pass fakes.
  struct Environment {
    // Where the viewer's input goes: the injector of the shared display, owned by the session from now
    // on. Absent: heartbeats keep the lease and any other input ends the session as unavailable.
    std::shared_ptr<InputSink> sink{};
    session::Clock* timers = nullptr;   // uptime clock and timers; must outlive the session
    std::function<double()> wallClock;  // seconds since 1970
    std::function<std::unique_ptr<rtc::PeerConnectionFactory>()> makeLibraryFactory;
    std::function<std::shared_ptr<DesktopAudioDevice>()> makeAudioDevice;  // optional
    std::function<std::set<std::string>()>
        tunnelAddresses;  // the machine's tunnel addresses; absent: read them
    std::function<std::set<std::string>()> usbInterfaceAddresses;  // addresses of cable-attached devices
    std::function<std::shared_ptr<FileDeliverySender>(std::shared_ptr<rtc::DataChannel>, std::string)>
        makeFileSender{};  // the viewer-opened delivery channel and the session identifier
    // The display, file, clipboard and delivery channels' handlers; optional until those are served.
    // The control and performance channels are the session's own.
    std::shared_ptr<ChannelHandlers> channelHandlers{};
    // The statistics loop and the usage record (statistics_activities.h); optional.
    std::shared_ptr<SessionActivities> activities{};
    // The addresses the ICE agent gathers on; empty lets it find the machine's interfaces. A cable
    // session uses the loopback address whatever is given here.
    std::vector<std::string> localAddresses{};
    // Watches the desktop's own mouse for the pointer handoff; absent: the viewer keeps the pointer.
    std::function<std::unique_ptr<platform::PointerMonitor>()> makePointerMonitor{};
  };

  using OfferResult = std::expected<std::string, PeerSessionFailure>;
  using StepResult = std::expected<void, PeerSessionFailure>;

  // Builds the peer connection, its media and its first two channels. Never fails: a connection the
  // library cannot make leaves a session whose offer fails as unavailable.
  [[nodiscard]] static std::shared_ptr<PeerSession> create(SessionParameters parameters,
                                                           Environment environment);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // --- Signalling ---
  // The encoded offer for the viewer. Without `trickle` it waits (at most about 10 s) for candidate
  // gathering. `stop` cancels the wait.
  [[nodiscard]] QCoro::Task<OfferResult> makeOffer(std::string hostID, std::string name,
                                                   session::DisplayGeometry geometry, bool control,
                                                   bool trickle, std::stop_token stop = {});
  // Applies the viewer's answer once. Some failures close the session first.
  [[nodiscard]] QCoro::Task<StepResult> approve(std::string answer);
  // Applies, queues (before the answer) or ignores one of the viewer's candidates.
  [[nodiscard]] QCoro::Task<StepResult> addRemoteCandidate(session::SignalCandidate candidate);

  // --- Observer and channels ---
  // Installs the owner's observer, held weakly (see peer_session_observer.h); replaces an earlier one.
  // A size already applied is reported to it at once.
  void setObserver(std::weak_ptr<PeerSessionObserver> observer);
  // The installed observer while it exists, else one that does nothing; never null. The channel
  // handlers report through it.
  [[nodiscard]] std::shared_ptr<PeerSessionObserver> observer() const;
  // Serves the channels labelled `label` with `handler` (data_channel_registry.h). The session
  // registers its own channels when it is made; a later registration for a label replaces it.
  void registerChannelHandler(std::string label, std::shared_ptr<DataChannelHandler> handler,
                              std::size_t maxTextBytes = DataChannelRegistry::kDefaultMaxTextBytes,
                              std::size_t maxUnhandled = DataChannelRegistry::kNoOwnBound);

  // --- Lifecycle ---
  // Every 0.5 s: clipboard expiry, heartbeat and invitation deadlines, frontmost-application reports.
  void tick();
  // The only way a session ends. Acts once; reports `reason` through `onStatus`, then `onClose`.
  void close(const std::string& reason);

  // --- Entry points used before the offer ---
  // Open "brevont.files.v1" / "brevont.clipboard.v1" for a receiver or exchange the owner made.
  [[nodiscard]] std::expected<void, session::ProtocolFailure> enableFileReceiving(
      std::shared_ptr<FileReceiverPart> receiver);
  [[nodiscard]] std::expected<void, session::ProtocolFailure> enableClipboard(
      std::shared_ptr<ClipboardExchangePart> exchange);

  // --- Operations the channel handlers use ---
  // Sends one reply on the control channel; false when it does not fit or the channel is not open.
  bool sendControl(const session::MacControlReply& reply);
  // Creates "varnex.displays.v1" once; later calls return the same channel.
  std::shared_ptr<rtc::DataChannel> openDisplayChannel();

  // --- Displays (the controller's side of the displays channel; see display_channel.h) ---
  // The session's displays channel. The owner serves "varnex.displays.v1" with it by registering it
  // (registerChannelHandler); until then that channel's traffic goes to the environment's handlers.
  [[nodiscard]] const std::shared_ptr<DisplayChannel>& displays() const { return display_; }
  // Announces the display list (when approved with an active display) and tells the environment's
  // handlers.
  void sendDisplayList();
  bool setShareableDisplays(std::vector<session::ShareableDisplay> displays, std::string activeID,
                            session::DisplayGeometry geometry) {
    return display_->setShareableDisplays(std::move(displays), std::move(activeID), geometry);
  }
  bool displayChanged(const std::string& displayID, std::uint32_t displayNumber,
                      const session::DisplayGeometry& geometry,
                      std::vector<session::ShareableDisplay> displays) {
    return display_->displayChanged(displayID, displayNumber, geometry, std::move(displays));
  }
  bool displaySwitchFailed(const std::string& displayID, std::uint32_t displayNumber,
                           const session::DisplayGeometry& geometry,
                           std::vector<session::ShareableDisplay> displays) {
    return display_->displaySwitchFailed(displayID, displayNumber, geometry, std::move(displays));
  }
  void rejectDisplayRequest(std::string_view note) { display_->rejectDisplayRequest(note); }
  // The display fitted to this viewer (set by the controller), announced with the next list.
  void setFittedDisplayID(std::optional<std::string> identifier) {
    display_->fittedDisplayID = std::move(identifier);
  }

  // --- Captured cursor, streamed size and pointer handoff ---
  // Whether the captured frames must show the cursor. The owner reads it when sharing begins; later
  // changes arrive through `onCapturedCursorPreference`.
  [[nodiscard]] bool capturedCursorVisible() const;
  // Chooses the streamed size for `profile` and reports a change through `onVideoResolution`.
  void updateVideoResolution(const session::StreamProfile& profile);
  // The viewer's cursor order of a display "refresh": hide the captured cursor or not, and whether a
  // person at the desktop's own mouse takes the pointer over automatically (never for an extended
  // display). Only a session that offered control takes it. Reports a changed cursor preference.
  void applyCursorOrder(bool hideCapturedCursor, bool automaticHandoff);
  // The stream profile the statistics loop chose; a plain store.
  void setStreamProfile(std::optional<session::StreamProfile> profile) {
    streamProfile_ = std::move(profile);
  }
  // The capture size; a different value re-evaluates the streamed size under the current profile.
  void setCaptureResolution(std::optional<session::StreamResolution> resolution);
  [[nodiscard]] const std::optional<session::StreamResolution>& captureResolution() const {
    return captureResolution_;
  }
  [[nodiscard]] double lastInteractiveInput() const { return lastInteractiveInput_; }
  [[nodiscard]] bool macPointerActive() const { return handoff_.macPointerActive(); }
  [[nodiscard]] bool watchesLocalPointer() const { return pointerMonitor_ != nullptr; }

  // --- The input channels ---
  [[nodiscard]] ControlChannel& control() { return *control_; }
  [[nodiscard]] const ControlChannel& control() const { return *control_; }
  [[nodiscard]] PerformanceChannel& performance() { return *performance_; }
  [[nodiscard]] const PerformanceChannel& performance() const { return *performance_; }
  [[nodiscard]] const std::optional<session::StreamFeedback>& streamFeedback() const {
    return performance_->streamFeedback();
  }

  // --- Public state ---
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::shared_ptr<rtc::VideoSource>& videoSource() const { return videoSource_; }
  [[nodiscard]] const std::shared_ptr<DesktopAudioDevice>& audioDevice() const { return audioDevice_; }
  [[nodiscard]] bool sharesDesktopAudio() const { return parameters_.sharesDesktopAudio; }
  [[nodiscard]] bool canReceiveMicrophone() const { return canReceiveMicrophone_; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool approved() const { return approved_; }
  [[nodiscard]] const std::optional<session::StreamProfile>& streamProfile() const { return streamProfile_; }
  [[nodiscard]] const std::optional<std::string>& deliveryGrant() const { return deliveryGrant_; }
  [[nodiscard]] const std::optional<session::AdaptiveDesktopSize>& extendedDisplaySize() const {
    return parameters_.extendedDisplaySize;
  }
  [[nodiscard]] const std::optional<session::DisplayGeometry>& activeGeometry() const {
    return activeGeometry_;
  }
  [[nodiscard]] bool isOfflineUSB() const { return parameters_.offlineUSBPort.has_value(); }
  // Open, approved, not interrupted, and the control channel open.
  [[nodiscard]] bool controlChannelReady() const;

  [[nodiscard]] bool directFirst() const { return directFirst_; }
  [[nodiscard]] bool directOnly() const { return parameters_.directOnly; }
  [[nodiscard]] bool usbDisplay() const { return usbDisplay_; }
  // Only a cable session may hint the viewer's playout delay.
  [[nodiscard]] bool allowsCablePlayoutHint() const {
    return parameters_.offlineUSBPort.has_value() && parameters_.allowsCablePlayoutHint;
  }
  [[nodiscard]] const std::set<std::string>& tunnelAddresses() const { return tunnelAddresses_; }
  [[nodiscard]] const session::USBDisplayRoute& usbRoute() const { return usbRoute_; }
  [[nodiscard]] bool transportInterrupted() const { return transportInterrupted_; }
  [[nodiscard]] const std::optional<session::PairingDescription>& offer() const { return offer_; }
  // Stops scroll playback and lets go of every key and button the viewer holds (a local dialog takes the
  // desktop's input while it is open).
  void releaseHeldInput();
  // The delivery grant pinned while the desktop's user chooses files to send to the viewer. The session
  // keeps it because its input rules read it: while it is present the viewer's keys, pointer, scroll,
  // workspace and Dock requests never reach the desktop. Set and cleared by the file delivery.
  [[nodiscard]] const std::optional<std::string>& localFileSelectionGrant() const {
    return localFileSelectionGrant_;
  }
  void setLocalFileSelectionGrant(std::optional<std::string> grant) {
    localFileSelectionGrant_ = std::move(grant);
  }
  // The video sender whose parameters the statistics pass adjusts; null before the offer.
  [[nodiscard]] const std::shared_ptr<rtc::RtpTransceiver>& videoTransceiver() const { return videoTransceiver_; }
  [[nodiscard]] const std::optional<session::InputAuthority>& authority() const { return authority_; }
  [[nodiscard]] std::optional<session::InputAuthority>& authority() { return authority_; }
  [[nodiscard]] std::size_t queuedRemoteCandidates() const { return remoteCandidates_.size(); }
  [[nodiscard]] double uptime() const { return timers_.uptime(); }

  [[nodiscard]] rtc::PeerConnection* peer() const { return peer_.get(); }
  [[nodiscard]] const std::shared_ptr<rtc::PeerConnectionFactory>& factory() const { return factory_; }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& channel() const { return channel_; }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& performanceChannel() const {
    return performanceChannel_;
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& displayChannel() const { return displayChannel_; }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& fileChannel() const { return fileChannel_; }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& clipboardChannel() const {
    return clipboardChannel_;
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& attachmentChannel() const {
    return attachmentChannel_;
  }
  // The attached-folder bridge on that channel; made with the channel.
  [[nodiscard]] const std::shared_ptr<HostAttachmentBridge>& attachmentBridge() const {
    return attachmentBridge_;
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& deliveryChannel() const { return deliveryChannel_; }
  [[nodiscard]] const std::shared_ptr<FileDeliverySender>& fileSender() const { return fileSender_; }
  [[nodiscard]] bool hasTimer() const { return tickTimer_ != nullptr; }

  // --- State the owner may set ---
  std::optional<std::string> usageAccountID;
  std::int64_t maximumCaptureFrameRate = 60;
  // Interactive input slows bulk transfers; the statistics loop sets the extra delay.
  double lastInputForBulkPacing = -std::numeric_limits<double>::infinity();
  double bulkTransferDelaySeconds = 0;
  // Handles of tasks that other components start for this session; close cancels them.
  std::optional<std::stop_source> readingResolutionTask;
  std::optional<std::stop_source> fileSendTask;

 private:
  class ChannelTap;
  class ControlHandler;
  class PerformanceHandler;
  class DisplayHandler;
  class FileHandler;
  class ClipboardHandler;
  class DeliveryHandler;
  struct Passkey {};

 public:
  PeerSession(Passkey, SessionParameters parameters, Environment environment);

 private:
  void construct();
  void makeInputChannels();
  void registerOwnChannels();
  void requestFileReceiveAvailability();
  void stopScrollPlayback();
  void updatePointerMonitors();
  void deliveryChannelClosed();
  void controlChannelOpened();
  [[nodiscard]] InputConditions inputConditions() const;
  void noteViewerPointer(double now);
  void noteInput(double now, bool interactive);
  void macPointerEvent(double eventUptime);
  void startReadingResolutionTask();
  void armReadingWait();
  void makeDisplayChannel();
  void installWorkspaceRules();
  [[nodiscard]] std::expected<WorkspaceDecision, session::MacControlIssue> checkWorkspaceAction(
      const session::InputAction& action, std::uint64_t sequence, double now);
  void requestRunningApplications(double now);
  void applicationActivated(const std::string& bundleIdentifier, std::uint64_t sequence);
  struct ActivationFollowUp {
    std::string bundleIdentifier;
    std::uint64_t activation = 0;
    std::uint64_t displayRequest = 0;
    std::int64_t revision = 0;
    int check = 0;
  };
  void armActivationCheck(ActivationFollowUp followUp);
  // True when the follow-up is over (switched, nothing to follow, or a newer request took over).
  [[nodiscard]] bool checkActivation(const ActivationFollowUp& followUp);
  [[nodiscard]] bool displaySwitching() const { return display_ && display_->displaySwitching(); }
  void armTickTimer();
  void attach(const std::shared_ptr<rtc::DataChannel>& channel);
  void detachAll();

  // Intake: the screening runs on the media library's thread.
  void receiveChannelMessage(const ChannelTap& tap, rtc::DataChannel& channel,
                             const rtc::DataBuffer& message);
  void drainPointerPackets(const std::weak_ptr<rtc::DataChannel>& firstChannel);
  void dispatchChannelMessage(const std::string& label, const std::string& payload,
                              const std::weak_ptr<rtc::DataChannel>& channel);
  // The observer's reports, dropped once it is gone.
  template <class Report>
  void report(Report&& deliver) const {
    if (auto observer = observer_.lock()) deliver(*observer);
  }

  // Peer-connection events, on the main thread.
  void onIceConnectionChange(rtc::IceConnectionState state) override;
  void onIceCandidate(const rtc::IceCandidate& candidate) override;
  void onDataChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  void onPipelineError(const rtc::RtcError& error) override;
  void channelStateChanged(const std::string& label, const std::shared_ptr<rtc::DataChannel>& channel,
                           rtc::DataChannelState state);
  void iceConnectionChanged(rtc::IceConnectionState state);
  void localCandidateGenerated(session::SignalCandidate candidate);
  void acceptDataChannel(const std::shared_ptr<rtc::DataChannel>& channel);
  [[nodiscard]] static QCoro::Task<> paceDelivery(std::weak_ptr<PeerSession> weak);
  void emitCandidate(const session::SignalCandidate& candidate);
  void reportStatus(std::string_view text);
  // The session's name in the log: the start of its identifier, enough to tell sessions apart.
  [[nodiscard]] std::string logTag() const { return id_.substr(0, 8); }
  // Logs the selected candidate pair's kinds once the connection first comes up.
  void logRoute();

  [[nodiscard]] QCoro::Task<StepResult> setLocal(rtc::SessionDescription description);
  [[nodiscard]] QCoro::Task<StepResult> applyRemoteCandidate(session::SignalCandidate candidate);

  // Fixed at construction.
  std::string id_;
  const SessionParameters parameters_;
  std::shared_ptr<rtc::VideoSource> videoSource_;
  std::shared_ptr<DesktopAudioDevice> audioDevice_;
  bool canReceiveMicrophone_ = false;
  bool closed_ = false;
  bool directFirst_ = false;
  Environment environment_;
  std::weak_ptr<PeerSessionObserver> observer_;
  DataChannelRegistry channels_;
  session::Clock& timers_;
  std::shared_ptr<session::RelayCandidateGate> relayCandidates_;
  std::set<std::string> tunnelAddresses_;
  bool usbDisplay_ = false;
  session::USBDisplayRoute usbRoute_;

  std::vector<session::SignalCandidate> remoteCandidates_;
  std::shared_ptr<HostAttachmentBridge> attachmentBridge_;
  std::shared_ptr<rtc::DataChannel> attachmentChannel_;

  // The connection and its media.
  std::shared_ptr<rtc::PeerConnectionFactory> factory_;
  std::unique_ptr<rtc::PeerConnection> peer_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::shared_ptr<rtc::RtpTransceiver> videoTransceiver_;
  std::shared_ptr<rtc::RtpTransceiver> desktopAudioTransceiver_;
  std::shared_ptr<rtc::DataChannel> performanceChannel_;
  std::shared_ptr<rtc::DataChannel> displayChannel_;
  std::optional<std::stop_source> performanceTask_;
  double lastInteractiveInput_ = -std::numeric_limits<double>::infinity();
  std::optional<session::StreamProfile> streamProfile_;
  std::optional<session::StreamResolution> captureResolution_;
  std::optional<session::StreamResolution> appliedVideoResolution_;
  std::unique_ptr<session::Clock::Timer> readingWait_;
  std::optional<bool> orderedCursorPreference_;
  std::optional<bool> initialCursorPreference_;
  bool automaticPointerHandoff_ = false;
  PointerHandoff handoff_;
  std::unique_ptr<platform::PointerMonitor> pointerMonitor_;

  // Transfers.
  std::shared_ptr<rtc::DataChannel> fileChannel_;
  std::shared_ptr<rtc::DataChannel> clipboardChannel_;
  std::shared_ptr<ClipboardExchangePart> clipboard_;
  std::shared_ptr<FileReceiverPart> fileReceiver_;
  bool fileBusy_ = false;
  std::shared_ptr<rtc::DataChannel> deliveryChannel_;
  std::shared_ptr<FileDeliverySender> fileSender_;
  std::optional<std::string> deliveryGrant_;
  std::optional<std::string> deliveryExportFolder_;
  bool deliverySupportsPause_ = false;
  std::optional<std::string> localFileSelectionGrant_;

  // Input and control.
  std::shared_ptr<InputSink> sink_;
  std::optional<session::PairingDescription> offer_;
  std::optional<session::InputAuthority> authority_;
  std::unique_ptr<session::Clock::Timer> tickTimer_;
  bool approved_ = false;
  bool transportInterrupted_ = false;
  bool routeLogged_ = false;
  // The input channels speak through these; they follow the channel slots above.
  std::shared_ptr<TextChannel> controlText_;
  std::shared_ptr<TextChannel> performanceText_;
  std::unique_ptr<PerformanceChannel> performance_;
  std::unique_ptr<ControlChannel> control_;

  // Displays and workspace. The geometry is the offer's until the controller publishes the list.
  std::optional<session::DisplayGeometry> activeGeometry_;
  std::shared_ptr<TextChannel> displayText_;
  std::shared_ptr<DisplayChannel> display_;
  std::unique_ptr<session::Clock::Timer> activationCheck_;  // the latest activation's follow-up
  double lastWorkspaceRefresh_ = -std::numeric_limits<double>::infinity();
  std::set<std::string> workspaceApplicationIDs_;
  std::uint64_t workspaceActivationSequence_ = 0;

  // Shared with the media library's threads (screening only).
  std::counting_semaphore<64> ingressBudget_{64};
  std::shared_ptr<PendingHoverPackets> pendingHover_ = std::make_shared<PendingHoverPackets>();
  std::vector<std::unique_ptr<ChannelTap>> taps_;
};

}  // namespace varnex::runtime

/*
 * Makes live sessions for the X desktop over the runtime's PeerSession. `create` opens the display
 * server and the window list first and fails with their error. `makeSession` then assembles a
 * PeerSession environment: input injector, timers, WebRTC factory, transfer handlers, statistics
 * loop, audio device and pointer monitor. It registers the displays channel and wraps the peer in
 * PeerLiveSession, which forwards the peer's observer calls to its own callbacks and runs the
 * asynchronous steps as coroutines. Screen capture with desktop-audio taps is built per session on
 * request, and the viewer's microphone plays through PlayedMicrophone.
 */
#include "app/runtime_session_road.h"
#include "platform/system_clock.h"

#include "app/app_log.h"
#include "app/display_catalogue.h"
#include "platform/input_events.h"
#include "platform/pointer_monitor.h"
#include "platform/screen_capture.h"
#include "platform/text_focus_reader.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "runtime/capture_controller.h"
#include "runtime/desktop_audio_tap.h"
#include "runtime/input_injector.h"
#include "runtime/peer_session.h"
#include "runtime/remote_microphone_output.h"
#include "runtime/session_part_adapters.h"
#include "runtime/statistics_activities.h"
#include "runtime/transfer_channel_handlers.h"
#include "runtime/vx_system_audio_device.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <variant>

namespace varnex::app {
namespace {

using runtime::PeerSession;
using session::ProtocolFailure;

// A protocol failure passes through unchanged.
ProtocolFailure asProtocolFailure(const runtime::PeerSessionFailure& failure) {
  if (const auto* protocol = std::get_if<ProtocolFailure>(&failure)) return *protocol;
  // The connection layer's errors, an unencodable offer and a cancelled wait all mean the session
  // cannot go on now.
  return ProtocolFailure::unavailable;
}

// The reverse of the catalogue's `listed`. A display without an identifier gets an empty id, which
// is the form `listed` reads back as no identifier.
platform::DisplayInfo asDisplayInfo(const ListedDisplay& display) {
  platform::DisplayInfo info;
  info.id = display.identifier.value_or(std::string());
  info.number = display.displayID;
  info.name = display.screenName;
  info.bounds = {{display.x, display.y}, {display.width, display.height}};
  info.online = display.online;
  info.main = display.main;
  info.refreshRate = display.refreshRate;
  return info;
}

// Where a session's desktop audio comes from: the sound server's tap into the session's audio device.
struct SessionAudio {
  std::shared_ptr<platform::AudioServer> server;       // none: no desktop audio
  std::weak_ptr<runtime::VXSystemAudioDevice> device;  // the session's, while it lives
  bool shared = false;                                 // the session shares the desktop's audio
};

// The capture of one session over the X server's screen, and of its desktop audio: shared audio (still
// heard here) from the moment the capture starts, or remote-only audio (taken off the speakers) when
// the owner asks for it first.
class RuntimeSessionCapture final : public SessionCapture {
 public:
  RuntimeSessionCapture(std::unique_ptr<runtime::CaptureController> controller, SessionAudio audio)
      : controller_(std::move(controller)), audio_(std::move(audio)) {
    // The controller belongs to this object and reports on the main thread only while it exists.
    controller_->onFailure = [this](const QString& reason) {
      if (onFailure) onFailure(reason.toStdString());
    };
  }
  // The taps end before the capture stops. The controller itself is destroyed after this body,
  // last of the members, because it is declared first.
  ~RuntimeSessionCapture() override {
    sharedAudio_.reset();
    remoteOnlyAudio_.reset();
    controller_->stop();
  }

  std::expected<void, ProtocolFailure> start(const ListedDisplay& display,
                                             session::StreamResolution resolution) override {
    auto started = controller_->start(asDisplayInfo(display), resolution.width, resolution.height);
    if (!started) {
      qCWarning(lcHost) << "capture did not start:" << platform::describe(started.error()).data();
      return std::unexpected(ProtocolFailure::unavailable);
    }
    // Shared audio comes with the picture, unless the remote-only tap already carries it.
    if (audio_.shared && audio_.server && !remoteOnlyAudio_ && !sharedAudio_) {
      // Reached only when no tap is open, so starting again while sharing keeps the existing tap.
      auto tap = runtime::DesktopAudioTap::start(*audio_.server, audio_.device, /*keepLocalPlayback=*/true);
      // A failed tap is only logged: the picture still starts, without shared audio.
      if (tap) {
        sharedAudio_ = std::move(*tap);
      } else {
        qCWarning(lcHost) << "desktop audio is not shared:" << platform::describe(tap.error()).data();
      }
    }
    // Success even when the audio tap failed, because only a failed picture fails `start`.
    return {};
  }
  void stop() override {
    // Stopping drops the shared tap but keeps a remote-only one, which ends only through
    // `stopRemoteOnlyAudio` or destruction.
    sharedAudio_.reset();
    controller_->stop();
  }
  void reconfigure(std::int64_t frameRate, std::optional<session::StreamResolution> pixelLimit) override {
    // The rate is clamped to 1–240 before narrowing to int. For example, 0 becomes 1, 1000 becomes
    // 240, and a huge 64-bit value cannot overflow the cast.
    controller_->reconfigure(int(std::clamp<std::int64_t>(frameRate, 1, 240)), pixelLimit);
  }
  void setCursorVisible(bool visible) override { controller_->setCursorVisible(visible); }
  void setVideoResolution(session::StreamResolution resolution) override {
    controller_->setVideoResolution(resolution);
  }
  void setFrameRefresh(bool enabled) override { controller_->setFrameRefresh(enabled); }
  // The reading frame is the kept latest frame: sending it again puts it back on the viewer's screen.
  void restoreReadingFrame() override { controller_->resendLatestFrame(); }
  std::uint64_t capturedFrameCount() const override { return controller_->capturedFrameCount(); }
  // This process's own playback (the viewer's microphone) is never tapped, so the exclusion the owner
  // may ask for always holds.
  std::expected<void, ProtocolFailure> startRemoteOnlyAudio(bool) override {
    // Already running: a second request succeeds without opening another tap.
    if (remoteOnlyAudio_) return {};
    // Needs a sound server and a session device that is still alive. The device is held weakly, so
    // once the session has dropped it the answer is unavailable.
    if (!audio_.server || audio_.device.expired()) return std::unexpected(ProtocolFailure::unavailable);
    sharedAudio_.reset();  // one tap at a time: the remote-only one replaces the shared one
    auto tap = runtime::DesktopAudioTap::start(*audio_.server, audio_.device, /*keepLocalPlayback=*/false);
    // If this tap fails, the shared tap is already gone, so the session has no desktop audio until
    // the next `start` reopens the shared one.
    if (!tap) {
      qCWarning(lcHost) << "remote-only audio did not start:" << platform::describe(tap.error()).data();
      return std::unexpected(ProtocolFailure::unavailable);
    }
    remoteOnlyAudio_ = std::move(*tap);
    return {};
  }
  // Ending remote-only audio does not bring the shared tap back at once; the next `start` does,
  // because by then neither tap is open.
  void stopRemoteOnlyAudio() override { remoteOnlyAudio_.reset(); }

 private:
  std::unique_ptr<runtime::CaptureController> controller_;
  SessionAudio audio_;
  std::unique_ptr<runtime::DesktopAudioTap> sharedAudio_;
  std::unique_ptr<runtime::DesktopAudioTap> remoteOnlyAudio_;
};

// The viewer's microphone played on one of the sound server's outputs.
class PlayedMicrophone final : public MicrophoneOutput {
 public:
  explicit PlayedMicrophone(std::unique_ptr<runtime::RemoteMicrophoneOutput> output)
      : output_(std::move(output)) {}
  // Destruction stops the output as well, so dropping the object ends playback even without a
  // `stop` call.
  ~PlayedMicrophone() override { output_->stop(); }
  void write(const std::int16_t* samples, std::size_t frameCount) override {
    output_->write(samples, frameCount);
  }
  void stop() override { output_->stop(); }

 private:
  std::unique_ptr<runtime::RemoteMicrophoneOutput> output_;
};

// A LiveSession over the runtime's PeerSession: observes the session and passes its reports and
// questions on to its own callbacks, and runs its asynchronous steps to their callbacks.
class PeerLiveSession final : public LiveSession,
                              public runtime::PeerSessionObserver,
                              public std::enable_shared_from_this<PeerLiveSession> {
 public:
  // `pasteboard` is kept by reference, so the object that owns it must outlive this session.
  PeerLiveSession(std::shared_ptr<PeerSession> peer,
                  std::shared_ptr<runtime::TransferChannelHandlers> handlers,
                  std::shared_ptr<runtime::StatisticsActivities> statistics, std::string x11Display,
                  platform::HostPasteboard& pasteboard, std::shared_ptr<platform::AudioServer> audio,
                  platform::ScreenCaptureFactory makeScreenCapture)
      : peer_(std::move(peer)),
        handlers_(std::move(handlers)),
        statistics_(std::move(statistics)),
        x11Display_(std::move(x11Display)),
        pasteboard_(pasteboard),
        audio_(std::move(audio)),
        makeScreenCapture_(std::move(makeScreenCapture)) {}

  // The peer may outlive this view (its own tasks hold it); it holds the view weakly, so nothing of it
  // calls back once the view is gone.
  ~PeerLiveSession() override { peer_->close("Sharing stopped."); }

  // The peer gets a weak pointer, so this works only once the object is owned by a shared_ptr.
  // Inside the constructor, weak_from_this would still be empty.
  void observe() { peer_->setObserver(weak_from_this()); }

  // --- PeerSessionObserver ---
  void onCandidate(const session::SignalCandidate& c) override {
    // Each observer call goes to the LiveSession callback of the same name when one is installed,
    // and is dropped otherwise.
    if (LiveSession::onCandidate) LiveSession::onCandidate(c);
  }
  void onStatus(const std::string& text) override {
    if (LiveSession::onStatus) LiveSession::onStatus(text);
  }
  void onClose() override {
    if (LiveSession::onClose) LiveSession::onClose();
  }
  void onInput(const session::InputAction& action) override {
    if (LiveSession::onInput) LiveSession::onInput(action);
  }
  void onFileTransfer(const runtime::HostFileTransferState& state) override {
    if (LiveSession::onFileTransfer) LiveSession::onFileTransfer(state);
  }
  void onWorkspace(const std::optional<std::filesystem::path>& url,
                   const std::optional<std::string>& name) override {
    if (LiveSession::onWorkspace) LiveSession::onWorkspace(url, name);
  }
  void onWorkspaceRefused() override {
    if (LiveSession::onWorkspaceRefused) LiveSession::onWorkspaceRefused();
  }
  void onDisplayRequest(const std::string& id) override {
    if (LiveSession::onDisplayRequest) LiveSession::onDisplayRequest(id);
  }
  void onAdaptiveDisplayRequest(const session::AdaptiveDesktopSize& size) override {
    if (LiveSession::onAdaptiveDisplayRequest) LiveSession::onAdaptiveDisplayRequest(size);
  }
  void onStreamProfile(const session::StreamProfile& profile) override {
    if (LiveSession::onStreamProfile) LiveSession::onStreamProfile(profile);
  }
  void onCapturedCursorPreference(bool visible) override {
    if (LiveSession::onCapturedCursorPreference) LiveSession::onCapturedCursorPreference(visible);
  }
  void onRestoreReadingFrame() override {
    if (LiveSession::onRestoreReadingFrame) LiveSession::onRestoreReadingFrame();
  }
  void onVideoResolution(const session::StreamResolution& resolution) override {
    // Unlike the other reports, this one goes to the handler installed by `setOnVideoResolution`,
    // not to a LiveSession callback.
    if (videoResolution_) videoResolution_(resolution);
  }
  std::vector<session::RunningMacApplication> workspaceApplications() override {
    // A question with no callback installed gets a neutral answer: no applications here, no dock
    // display below, and zero captured frames further down.
    return LiveSession::workspaceApplications ? LiveSession::workspaceApplications()
                                              : std::vector<session::RunningMacApplication>{};
  }
  std::optional<std::string> workspaceDockDisplay() override {
    return LiveSession::workspaceDockDisplay ? LiveSession::workspaceDockDisplay() : std::nullopt;
  }
  bool takesAdaptiveDisplayRequests() override {
    // Whether adaptive-display requests are taken is read from whether the callback is set, not
    // from a separate flag.
    return static_cast<bool>(LiveSession::onAdaptiveDisplayRequest);
  }
  std::optional<bool> extendedDisplayAvailable() override {
    // With no callback the answer is unknown (nullopt), which is different from a known false.
    if (!LiveSession::extendedDisplayAvailable) return std::nullopt;
    return LiveSession::extendedDisplayAvailable();
  }
  std::uint64_t capturedFrameCount() override {
    return LiveSession::capturedFrameCount ? LiveSession::capturedFrameCount() : 0;
  }

  // --- LiveSession ---
  bool closed() const override { return peer_->closed(); }
  void close(const std::string& reason) override { peer_->close(reason); }
  std::optional<session::AdaptiveDesktopSize> extendedDisplaySize() const override {
    return peer_->extendedDisplaySize();
  }
  std::optional<session::DisplayGeometry> activeGeometry() const override {
    return peer_->activeGeometry();
  }
  void setCaptureResolution(session::StreamResolution resolution) override {
    peer_->setCaptureResolution(resolution);
  }
  std::optional<session::StreamResolution> captureResolution() const override {
    return peer_->captureResolution();
  }
  void setUsageAccountID(std::string accountID) override { peer_->usageAccountID = std::move(accountID); }
  void setFittedDisplayID(std::optional<std::string> identifier) override { peer_->setFittedDisplayID(std::move(identifier)); }

  std::expected<void, ProtocolFailure> enableFileReceiving(const std::string& folder) override {
    // Both enable calls go through the shared handlers object, keyed by this peer.
    return handlers_->enableFileReceiving(*peer_, folder);
  }
  std::expected<void, ProtocolFailure> enableClipboard() override {
    return handlers_->enableClipboard(*peer_, pasteboard_);
  }

  bool canSendFiles() const override {
    // The delivery channel can be absent. Each file method below then answers false or does
    // nothing, except where `endLocalFileSelection` notes otherwise.
    const runtime::FileDelivery* files = handlers_->delivery(*peer_);
    return files != nullptr && files->canSendFiles();
  }
  bool beginLocalFileSelection() override {
    runtime::FileDelivery* files = handlers_->delivery(*peer_);
    return files != nullptr && files->beginLocalFileSelection();
  }
  bool endLocalFileSelection() override {
    runtime::FileDelivery* files = handlers_->delivery(*peer_);
    if (files == nullptr) {
      // The delivery channel went away during the choice: the choice ends all the same, and the viewer's
      // held input is released.
      peer_->setLocalFileSelectionGrant(std::nullopt);
      peer_->releaseHeldInput();
      return false;
    }
    return files->endLocalFileSelection();
  }
  void sendFiles(std::vector<std::filesystem::path> urls) override {
    if (runtime::FileDelivery* files = handlers_->delivery(*peer_)) files->sendFiles(std::move(urls));
  }
  void cancelFileSend() override {
    if (runtime::FileDelivery* files = handlers_->delivery(*peer_)) files->cancelFileSend();
  }
  void toggleFileSendPause() override {
    if (runtime::FileDelivery* files = handlers_->delivery(*peer_)) files->toggleFileSendPause();
  }
  std::optional<std::string> deliveryGrant() const override {
    const runtime::FileDelivery* files = handlers_->delivery(*peer_);
    // No delivery channel reads the same as no grant; the export folder below follows the same
    // rule.
    return files ? files->grant() : std::nullopt;
  }
  std::optional<std::string> deliveryExportFolder() const override {
    const runtime::FileDelivery* files = handlers_->delivery(*peer_);
    return files ? files->exportFolder() : std::nullopt;
  }

  void makeOffer(const OfferRequest& request, std::function<void(OfferResult)> done) override {
    // Each asynchronous step runs as a coroutine holding its own copy of the peer pointer, the
    // moved arguments and the callback. It can therefore finish after this call returns, and after
    // this view is gone, without touching the view.
    [](std::shared_ptr<PeerSession> peer, OfferRequest r,
       std::function<void(OfferResult)> reply) -> QCoro::Task<> {
      auto made = co_await peer->makeOffer(r.hostID, r.name, r.geometry, r.control, r.trickle);
      if (!made) {
        // Errors are folded through asProtocolFailure, so the callback only ever sees a
        // ProtocolFailure.
        reply(std::unexpected(asProtocolFailure(made.error())));
      } else {
        reply(std::move(*made));
      }
    }(peer_, request, std::move(done));
  }

  void approve(std::string answer, std::function<void(StepResult)> done) override {
    [](std::shared_ptr<PeerSession> peer, std::string text,
       std::function<void(StepResult)> reply) -> QCoro::Task<> {
      auto applied = co_await peer->approve(std::move(text));
      if (!applied) {
        reply(std::unexpected(asProtocolFailure(applied.error())));
      } else {
        // The step's success carries no value, so an empty result is the answer.
        reply({});
      }
    }(peer_, std::move(answer), std::move(done));
  }
  void addRemoteCandidate(session::SignalCandidate candidate, std::function<void(StepResult)> done) override {
    [](std::shared_ptr<PeerSession> peer, session::SignalCandidate line,
       std::function<void(StepResult)> reply) -> QCoro::Task<> {
      auto added = co_await peer->addRemoteCandidate(std::move(line));
      if (!added) {
        reply(std::unexpected(asProtocolFailure(added.error())));
      } else {
        reply({});
      }
    }(peer_, std::move(candidate), std::move(done));
  }
  bool controlChannelReady() const override { return peer_->controlChannelReady(); }
  bool isOfflineUSB() const override { return peer_->isOfflineUSB(); }
  // Read from the statistics loop's counters rather than from the peer.
  bool sentVideoFrames() const override { return statistics_->statistics().sentVideoFrames(); }

  bool sharesDesktopAudio() const override { return peer_->sharesDesktopAudio(); }
  bool canReceiveMicrophone() const override { return peer_->canReceiveMicrophone(); }
  bool hasAudioDevice() const override { return peer_->audioDevice() != nullptr; }
  // The device's playout steps hand the viewer's microphone to `handler` on the device's own thread.
  void setRemoteMicrophoneHandler(std::function<void(const std::int16_t*, std::size_t)> handler) override {
    // Only the system audio device can take the handler. With any other device, such as the
    // library's own when there is no sound server, the handler is dropped.
    if (const auto device = systemAudioDevice()) device->setRemoteMicrophoneHandler(std::move(handler));
  }

  std::unique_ptr<SessionCapture> makeCapture() override {
    // No video source means the session carries no picture, so there is nothing to capture and the
    // caller gets null.
    if (!peer_->videoSource()) return nullptr;
    // A capture factory given in the options replaces the platform's own screen capture.
    auto screen =
        makeScreenCapture_ ? makeScreenCapture_(x11Display_) : platform::createScreenCapture(x11Display_);
    if (!screen) {
      qCWarning(lcHost) << "no screen capture:" << platform::describe(screen.error()).data();
      return nullptr;
    }
    // The capture holds the session's system audio device weakly, through SessionAudio, and shares
    // desktop audio only when the peer says the session does.
    return std::make_unique<RuntimeSessionCapture>(
        std::make_unique<runtime::CaptureController>(std::move(*screen), peer_->videoSource()),
        SessionAudio{audio_, systemAudioDevice(), peer_->sharesDesktopAudio()});
  }
  bool capturedCursorVisible() const override { return peer_->capturedCursorVisible(); }
  std::optional<session::StreamProfile> streamProfile() const override { return peer_->streamProfile(); }
  std::int64_t maximumCaptureFrameRate() const override { return peer_->maximumCaptureFrameRate; }
  void setMaximumCaptureFrameRate(std::int64_t rate) override { peer_->maximumCaptureFrameRate = rate; }

  void setShareableDisplays(std::vector<session::ShareableDisplay> displays, const std::string& active,
                            session::DisplayGeometry geometry) override {
    if (!peer_->setShareableDisplays(std::move(displays), active, geometry)) {
      // Refused (closed, empty, too long or not holding the active display): nothing is announced.
    }
  }
  void sendDisplayList() override { peer_->sendDisplayList(); }
  bool displayChanged(const std::string& displayID, std::uint32_t displayNumber,
                      const session::DisplayGeometry& geometry,
                      std::vector<session::ShareableDisplay> displays) override {
    // The peer decides whether the change is announced; its answer is passed back unchanged, as in
    // `displaySwitchFailed` below.
    return peer_->displayChanged(displayID, displayNumber, geometry, std::move(displays));
  }
  bool displaySwitchFailed(const std::string& displayID, std::uint32_t displayNumber,
                           const session::DisplayGeometry& geometry,
                           std::vector<session::ShareableDisplay> displays) override {
    return peer_->displaySwitchFailed(displayID, displayNumber, geometry, std::move(displays));
  }
  void rejectDisplayRequest(const std::string& note) override { peer_->rejectDisplayRequest(note); }
  // Installing it hears the size the session already applied, as installing the observer does.
  void setOnVideoResolution(std::function<void(const session::StreamResolution&)> handler) override {
    videoResolution_ = std::move(handler);
    // The handler is stored before observing, so the size replayed by observing reaches it.
    observe();
  }

 private:
  [[nodiscard]] std::shared_ptr<runtime::VXSystemAudioDevice> systemAudioDevice() const {
    // Only a SystemDesktopAudioDevice wraps a VX device; any other device, or none, gives null.
    const auto device = std::dynamic_pointer_cast<runtime::SystemDesktopAudioDevice>(peer_->audioDevice());
    return device ? device->device() : nullptr;
  }

  std::shared_ptr<PeerSession> peer_;
  std::shared_ptr<runtime::TransferChannelHandlers> handlers_;
  std::shared_ptr<runtime::StatisticsActivities> statistics_;
  std::string x11Display_;
  platform::HostPasteboard& pasteboard_;
  std::shared_ptr<platform::AudioServer> audio_;
  platform::ScreenCaptureFactory makeScreenCapture_;
  std::function<void(const session::StreamResolution&)> videoResolution_;
};

}  // namespace

std::expected<std::unique_ptr<RuntimeSessionRoad>, platform::PlatformError> RuntimeSessionRoad::create(
    RuntimeRoadOptions options) {
  // Both X connections are opened up front. If either fails, no road is made and the platform
  // error is returned.
  auto displays = platform::createDisplayServer(options.x11Display);
  if (!displays) return std::unexpected(displays.error());
  auto windows = platform::createWindowList(options.x11Display);
  if (!windows) return std::unexpected(windows.error());
  return std::unique_ptr<RuntimeSessionRoad>(
      new RuntimeSessionRoad(std::move(options), std::move(*displays), std::move(*windows)));
}

// The application catalogue is scanned once from the XDG data folders, when the road is made.
// Every session's injector is then given that same catalogue.
RuntimeSessionRoad::RuntimeSessionRoad(RuntimeRoadOptions options,
                                       std::unique_ptr<platform::DisplayServer> displays,
                                       std::unique_ptr<platform::WindowList> windows)
    : options_(std::move(options)),
      displays_(std::move(displays)),
      windows_(std::move(windows)),
      focusReader_(platform::makeTextFocusReader()),
      catalog_(runtime::ApplicationCatalog::scan(runtime::XdgDataDirectories::fromEnvironment())) {}

RuntimeSessionRoad::~RuntimeSessionRoad() = default;

std::shared_ptr<LiveSession> RuntimeSessionRoad::makeSession(const SessionConfiguration& c) {
  // Input injection is optional. A failure is logged and the session is built anyway, with a null
  // event source in the injector.
  auto events = platform::createInputEvents(options_.x11Display);
  if (!events) qCWarning(lcHost) << "no input injection:" << platform::describe(events.error()).data();
  // Each session gets its own injector, but every injector is given the road's display server,
  // window list, timers, focus reader and catalogue.
  auto injector = std::make_shared<runtime::InputInjector>(
      c.displayID,
      runtime::InputInjector::Desktop{events ? std::move(*events) : nullptr, *displays_, *windows_, timers_,
                                      *focusReader_},
      catalog_);

  PeerSession::Environment environment;
  environment.sink = std::move(injector);
  // The timers are passed by address, so all of this road's sessions run on the same timers.
  environment.timers = &timers_;
  // The wall time is read from the system clock at each call, not taken once here.
  environment.wallClock = [] { return platform::systemClock()->wallTime(); };
  environment.makeLibraryFactory = []() -> std::unique_ptr<rtc::PeerConnectionFactory> {
    return std::make_unique<rtc::WebrtcbinPeerConnectionFactory>();
  };
  // With no factory in the options, the handlers object is made from null.
  auto handlers = std::make_shared<runtime::TransferChannelHandlers>(
      options_.makeChannelHandlers ? options_.makeChannelHandlers() : nullptr);
  // The same handlers object goes to the peer and to the live session, so the session's file and
  // clipboard calls act on the handlers the peer was given.
  environment.channelHandlers = handlers;
  environment.localAddresses = options_.localAddresses;
  environment.tunnelAddresses = options_.tunnelAddresses;
  environment.usbInterfaceAddresses = options_.usbInterfaceAddresses;
  // File sending also runs on the road's timers.
  environment.makeFileSender = runtime::HostFileDeliverySender::factory(timers_);
  // The statistics loop: adaptation, bulk pacing, route lines, the quality file, the usage record.
  runtime::StatisticsActivities::Dependencies statistics;
  statistics.timers = &timers_;
  statistics.wallClock = environment.wallClock;
  statistics.recordsQuality = options_.recordsStreamQuality;
  statistics.usbInterfaceAddresses = options_.usbInterfaceAddresses;
  // Our estimate of the available bitrate. Without transport-wide feedback it has only its loss half,
  // which starts at its ceiling: a clean link keeps the rate the policy chooses, and only losses the
  // viewer reports bring it down.
  statistics.estimator = std::make_shared<rtc::BandwidthEstimator>(rtc::BandwidthEstimator::Settings{
      .initialBitrate = 25'000'000, .minimumBitrate = 150'000, .maximumBitrate = 25'000'000});
  // One statistics object is shared by the peer environment and the live session, which reads the
  // sent-frame state from it.
  auto activities = std::make_shared<runtime::StatisticsActivities>(std::move(statistics));
  environment.activities = activities;
  // The audio device carries the desktop's audio and the viewer's microphone; without a sound server
  // neither can reach this computer's audio, and the session uses the library's own factory.
  if (options_.audio) environment.makeAudioDevice = [] { return runtime::SystemDesktopAudioDevice::make(); };
  // The pointer monitor is made per session on the road's X display. A failure gives null rather
  // than an error.
  environment.makePointerMonitor = [display =
                                        options_.x11Display]() -> std::unique_ptr<platform::PointerMonitor> {
    auto made = platform::createPointerMonitor(display);
    return made ? std::move(*made) : nullptr;
  };

  std::shared_ptr<PeerSession> peer = PeerSession::create(c, std::move(environment));
  // The session's own displays channel serves "varnex.displays.v1": the list, switches and refusals.
  peer->registerChannelHandler(std::string(runtime::kDisplayChannelLabel), peer->displays());
  auto session = std::make_shared<PeerLiveSession>(std::move(peer), std::move(handlers),
                                                   std::move(activities), options_.x11Display, pasteboard(),
                                                   options_.audio, options_.makeScreenCapture);
  // Observing needs the shared_ptr made just above; see `observe`.
  session->observe();
  return session;
}

platform::HostPasteboard& RuntimeSessionRoad::pasteboard() {
  // Made with the first session: the clipboard needs the application object, which exists by then.
  if (!pasteboard_) pasteboard_ = platform::createSystemPasteboard();
  return *pasteboard_;
}

std::unique_ptr<MicrophoneOutput> RuntimeSessionRoad::makeMicrophoneOutput(
    const std::optional<std::string>& deviceUID, bool forApplications) {
  // Without a sound server there is no microphone output, and the caller gets null.
  if (!options_.audio) return nullptr;
  auto output = runtime::RemoteMicrophoneOutput::create(*options_.audio, deviceUID, forApplications);
  // A creation failure is logged and also yields null, so callers see a single outcome for both
  // cases.
  if (!output) {
    qCWarning(lcHost) << "the remote microphone cannot play:" << platform::describe(output.error()).data();
    return nullptr;
  }
  return std::make_unique<PlayedMicrophone>(std::move(*output));
}

// Returns the primary monitor's number whenever the server lists one, whatever display was asked
// about. For example, asking about 2 while monitor 1 is primary gives 1. `displayID` comes back
// only if the listing fails or no monitor is primary.
std::uint32_t RuntimeSessionRoad::displayShowsDock(std::uint32_t displayID) {
  // X desktops put their panel on the primary monitor.
  if (auto listed = displays_->displays()) {
    for (const platform::DisplayInfo& display : *listed) {
      if (display.main) return display.number;
    }
  }
  return displayID;
}

std::vector<session::RunningMacApplication> RuntimeSessionRoad::runningApplications(
    const std::map<std::uint32_t, std::string>& identifiers) {
  auto listed = displays_->displays();
  // A failed display read gives no applications instead of an error.
  if (!listed) return {};
  // The windows are matched against this fresh display listing, and `identifiers` is passed
  // through unchanged.
  return catalog_.runningApplications(*windows_, *listed, identifiers);
}

}  // namespace varnex::app

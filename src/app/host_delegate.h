#pragma once

#include "app/approval_failure.h"
#include "app/display_catalogue.h"
#include "app/display_list.h"
#include "app/host_services.h"
#include "app/live_session.h"
#include "platform/primary_display.h"
#include "runtime/session_coordinator.h"
#include "runtime/wired_capture_recovery.h"
#include "session/clock.h"
#include "session/host_resume_settings.h"
#include "session/signal_connection.h"
#include "session/trust_records.h"
#include "usb/offline_usb_pipe.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QMainWindow;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QWidget;

namespace varnex::app {

class HostSidebar;
class UpdateGate;
class VarnexHero;

// The controls of the main window, made when the controller is created and placed in the window at
// launch. Owned by the controller (through the window once it exists).
struct HostControls {
  QComboBox* incomingPicker = nullptr;
  QCheckBox* acceptRequests = nullptr;
  QLabel* accountStatus = nullptr;
  QLabel* permissionStatus = nullptr;
  QWidget* advancedStack = nullptr;
  QPushButton* advancedButton = nullptr;
  QPushButton* reviewButton = nullptr;
  QPushButton* declineButton = nullptr;
  QPushButton* openFolderButton = nullptr;
  QPushButton* disableFilesButton = nullptr;
  QPushButton* sendFilesButton = nullptr;
  QPushButton* pasteFilesButton = nullptr;
  QPushButton* sendExportsButton = nullptr;
  QPushButton* cancelFileSendButton = nullptr;
  QPushButton* pauseFileSendButton = nullptr;
  QLabel* fileDeliveryStatus = nullptr;
  QComboBox* picker = nullptr;
  QLabel* status = nullptr;
  QCheckBox* control = nullptr;
  QCheckBox* shareAudio = nullptr;
  QCheckBox* remoteOnlyAudio = nullptr;
  QLabel* audioRoutingStatus = nullptr;
  QComboBox* microphoneRoute = nullptr;
  QCheckBox* shareClipboard = nullptr;
  QPlainTextEdit* invitation = nullptr;
  QPlainTextEdit* answer = nullptr;
  QLabel* attachmentStatus = nullptr;
  QLabel* folderStatus = nullptr;
};

// The application controller: builds the main window, the tray item and the menus, and answers every
// control, menu item and system event. Created once before the event loop starts and kept until the
// process ends. Main thread only.
class HostDelegate final : public QObject,
                           private runtime::SessionCoordinator::Host,
                           private runtime::WiredCaptureRecovery::Host {
  Q_OBJECT

 public:
  static constexpr int kSidebarWidth = 190;

  HostDelegate(std::shared_ptr<QSettings> settings, HostServices services, QObject* parent = nullptr);
  ~HostDelegate() override;

  // Builds the user interface and wires everything, in the launch order.
  void applicationDidFinishLaunching();

  [[nodiscard]] const HostControls& controls() const { return c_; }
  [[nodiscard]] QMainWindow* window() const { return window_.get(); }
  [[nodiscard]] QWidget* contentStack() const { return contentStack_; }
  [[nodiscard]] QScrollArea* contentScroll() const { return contentScroll_; }
  [[nodiscard]] HostSidebar* sidebar() const { return sidebar_; }
  [[nodiscard]] VarnexHero* hero() const { return hero_; }
  [[nodiscard]] QSystemTrayIcon* statusItem() const { return statusItem_; }
  [[nodiscard]] QMenu* statusMenu() const { return statusMenu_.get(); }
  [[nodiscard]] UpdateGate* updates() const { return updates_.get(); }
  [[nodiscard]] QMainWindow* accountWindow() const { return accountWindow_.get(); }
  [[nodiscard]] QMainWindow* trustedDevicesWindow() const { return trustedDevicesWindow_.get(); }
  [[nodiscard]] QMainWindow* availabilityWindow() const { return availabilityWindow_.get(); }
  [[nodiscard]] QMainWindow* adaptiveWindow() const { return adaptiveWindow_.get(); }
  [[nodiscard]] const QString& hostID() const { return hostID_; }
  [[nodiscard]] bool offlineUSBEnabled() const { return offlineUSBEnabled_; }
  [[nodiscard]] bool startupPending() const { return startupPending_; }
  [[nodiscard]] bool displayChanging() const { return displayChanging_; }
  [[nodiscard]] std::int64_t displayRefreshGeneration() const { return displayRefreshGeneration_; }
  [[nodiscard]] const std::vector<ListedDisplay>& displays() const { return displays_; }
  [[nodiscard]] const std::vector<ListedDisplay>& pickerDisplays() const { return pickerDisplays_; }
  [[nodiscard]] const std::optional<ListedDisplay>& selectedDisplay() const { return selectedDisplay_; }
  [[nodiscard]] std::optional<std::uint32_t> selectedDisplayID() const {
    return selectedDisplay_ ? std::optional(selectedDisplay_->displayID) : std::nullopt;
  }
  [[nodiscard]] const std::shared_ptr<LiveSession>& peer() const { return peer_; }
  [[nodiscard]] const std::optional<session::HostResumeSettings>& wakeResume() const { return wakeResume_; }
  [[nodiscard]] QDialog* displayAccessAlert() const;
  // The open code comparison of an account request, if any.
  [[nodiscard]] QDialog* verificationAlert() const;
  [[nodiscard]] const std::vector<session::SignalConnection>& incomingRequests() const {
    return incomingRequests_;
  }
  // Whether stored trust may be used now: no display change under way, the virtual-display model idle,
  // a picked display, and that display not the model's own virtual display.
  [[nodiscard]] bool allowsTrustedAccess() const;
  // "Selected display, keyboard and pointer, ...": what a trusted device would be allowed, for the code
  // comparison; the trusted-devices window's summary.
  [[nodiscard]] static QString accessSummary(const session::TrustedAccess& access);

  // The cable pipe of a wired session, while it is connected; stopped by "Stop sharing" and at exit.
  void attachOfflineUSBPipe(std::shared_ptr<usb::OfflineUSBDisplayPipe> pipe) {
    offlineUSBPipe_ = std::move(pipe);
  }
  [[nodiscard]] const std::shared_ptr<usb::OfflineUSBDisplayPipe>& offlineUSBPipe() const {
    return offlineUSBPipe_;
  }
  [[nodiscard]] const std::optional<std::string>& offlineUSBGrantID() const { return offlineUSBGrantID_; }
  [[nodiscard]] usb::USBInterfaceWatcher* usbWatcher() const { return usbWatcher_.get(); }

  // The wired display: follows the phones' interfaces (installed once at launch), rescans them, and
  // takes a cable connection from a listener (the socket is the controller's from then on). A connection
  // that came in on a named interface is stopped by the first rescan that no longer finds it.
  void watchUSBNetwork();
  void updateOfflineUSBNetwork();
  void startUSBPipe(int socket, std::string interfaceName = {});

  // "Name · 1920 × 1080", "Varnex Adaptive" for our virtual displays.
  [[nodiscard]] QString displayTitle(const ListedDisplay& display) const;
  // The computer's name as the offer carries it: at most 64 characters, "My Mac" when it has none.
  [[nodiscard]] static QString offerName(const QString& computerName);

  // Actions of the window's controls, the menus and the sidebar.
  void showWindow();
  void quit();
  void toggleAdvanced();
  void stop();
  void sharingOptionsChanged();
  void audioSharingChanged();
  void microphoneRouteChanged();
  void reloadMicrophoneRoutes();
  void toggleAccountRequests();
  void reviewRequest();
  void declineRequest();
  void refreshDisplays();
  void manageDisplayAccess();
  void defaultDisplayChanged();
  void showAccount();
  void showTrustedDevices();
  void showAvailability();
  void showAdaptiveDisplay();
  void permissions();
  void createInvitation();
  void copyInvitation();
  void approve();

  void stopSharing();
  // The account screen's sign-out: requests off, then sharing stopped.
  void accountDidSignOut();
  void stopSession();
  void endSessionForChangedOptions();
  void extensionPolicyDidChange();
  void reloadDisplays();
  void updatePermissionStatus();
  void fitContent();
  void applicationDidBecomeActive();

  // System events.
  void willSleep();
  void didWake();
  void displaysDidSleep();
  void displaysDidWake();
  void screenParametersChanged();
  void applicationWillTerminate();

  // Starts a live session for the picked display (or a virtual extended display) and answers with its
  // offer text, or with `unavailable` when the host cannot share now. Refusals answer before the call
  // returns; the offer answers later. Another error of the session's setup or offer is passed on, and
  // the half-made session then stays in `peer` for the caller to stop.
  using StartResult = std::expected<std::string, session::ProtocolFailure>;
  void startSession(SessionStartParameters parameters, std::function<void(StartResult)> done);
  [[nodiscard]] bool extendedDisplayAvailable() const;
  [[nodiscard]] std::optional<session::RemoteMicrophoneDestination> selectedMicrophoneDestination() const;
  [[nodiscard]] session::TrustedAccess currentTrustedAccess() const;
  [[nodiscard]] std::optional<session::HostResumeSettings> makeResumeSnapshot() const;
  // The displays a viewer may switch to: the shareable ones, then the session's virtual display.
  [[nodiscard]] std::vector<ListedDisplay> offeredDisplays() const;
  // The output device named by the selected microphone route: the text after its first ":".
  [[nodiscard]] std::optional<std::string> selectedMicrophoneDeviceUID() const;

  // The road every approval ends in: checks the desktop, makes the virtual display an extended-display
  // session asked for, applies the viewer's answer, waits (at most 6 s) for the control channel, looks
  // the display up afresh and begins sharing. `done` runs on the main thread, with success only once
  // the capture runs for the viewer; a failure leaves stopping the session to the caller.
  using ApprovalResult = std::expected<void, ApprovalFailure>;
  void completeApproval(std::string answer, std::function<void(ApprovalResult)> done);

  // The session coordinator's: the reason a session ends with when its capture never delivers a frame
  // and cannot be restarted, and how long the first-frame watchdog waits.
  static constexpr const char* kPreviewFailureText = runtime::SessionCoordinator::kPreviewFailureText;
  static constexpr double kFirstFrameSeconds = runtime::SessionCoordinator::kFirstFrameSeconds;
  // The control-channel wait of the approval: rounds of this many seconds, at most this many.
  static constexpr double kControlChannelRoundSeconds = 0.1;
  static constexpr int kControlChannelRounds = 60;

  // The viewer's display requests: moves the capture to the offered display `id` (the viewer hears the
  // outcome through the session); `previousVirtual` is a virtual display being replaced, listed again if
  // the switch fails. `done` hears whether the stream now shows that display.
  void switchCapture(std::string id, const std::shared_ptr<LiveSession>& session,
                     std::optional<ListedDisplay> previousVirtual, std::function<void(bool)> done = {});
  // Makes the session's virtual display at width x height pixels (or reuses one of that size) and moves
  // the capture to it.
  void applyAdaptiveDisplay(std::int64_t width, std::int64_t height, const std::shared_ptr<LiveSession>& session);
  // Makes `displayID` the desktop's main display, or with none puts back the arrangement from before;
  // a switch is never stacked on another. True when the wanted arrangement is in force.
  bool setPrimaryDisplay(std::optional<std::uint32_t> displayID);
  [[nodiscard]] bool hasPrimaryDisplaySwitch() const { return sessionPrimaryDisplay_ != nullptr; }

  [[nodiscard]] const std::shared_ptr<SessionCapture>& capture() const { return capture_; }
  // Whether the capture of a cable session is being restarted after it failed.
  [[nodiscard]] bool recoveringWiredCapture() const { return wiredRecovery_->running(); }
  [[nodiscard]] MicrophoneOutput* microphoneOutput() const { return microphoneOutput_.get(); }
  [[nodiscard]] const std::set<std::uint32_t>& retiringAdaptiveIDs() const { return retiringAdaptiveIDs_; }
  [[nodiscard]] bool sessionHasVirtualDisplay() const { return sessionAdaptiveOwner_ != nullptr; }
  [[nodiscard]] const std::optional<std::filesystem::path>& attachmentURL() const { return attachmentURL_; }
  [[nodiscard]] const QString& attachmentName() const { return attachmentName_; }

 private:
  struct Approval;

  // The setting that remembers the display shared by default.
  static constexpr const char* kDefaultDisplayKey = "varnex.host.defaultDisplayUUID.v1";
  // The capture size that shows `display` pixel for pixel (even, as the encoder needs).
  static session::StreamResolution nativeResolution(const ListedDisplay& display);
  class WiredHost;  // what the wired request road asks of the controller

  void usbPipeDidClose(const std::weak_ptr<usb::OfflineUSBDisplayPipe>& pipe);
  // The USB approval alert: none when rejected or ended by the program, else whether to remember.
  QCoro::Task<std::optional<bool>> reviewOfflineUSB(std::string code, bool canRemember);

  // The session callbacks (installed by startSession) and the teardown when a session closes.
  // `extended`: the session was started for an extended display of a given size.
  void installSessionCallbacks(const std::shared_ptr<LiveSession>& session, bool extended);
  void installStatusAndClose(const std::shared_ptr<LiveSession>& session,
                             std::optional<std::uint16_t> offlineUSBPort);
  void sessionDidClose(std::optional<std::uint16_t> offlineUSBPort);
  void retireSession(std::shared_ptr<SessionCapture> capture, std::shared_ptr<VirtualDisplay> display,
                     std::optional<std::uint32_t> displayID);
  // The session is held in `peer` and not closed.
  [[nodiscard]] bool isCurrent(const std::shared_ptr<LiveSession>& session) const {
    return session && peer_ == session && !session->closed();
  }

  // The approval road, step by step; each step checks its session again.
  void approvalFittedDisplay(const std::shared_ptr<Approval>& approval, std::uint32_t mainDisplayID,
                             AdaptiveDisplayModel::FittedResult made);
  void approvalApplyAnswer(const std::shared_ptr<Approval>& approval);
  void approvalControlRound(const std::shared_ptr<Approval>& approval);
  void approvalLookUp(const std::shared_ptr<Approval>& approval);
  void finishApproval(const std::shared_ptr<Approval>& approval, ApprovalResult result);
  void beginSharing(const std::shared_ptr<LiveSession>& session, const ListedDisplay& fresh,
                    const ListedDisplay& display, std::function<void(ApprovalResult)> done);
  struct DisplaySwitch;
  void switchStarted(const std::shared_ptr<DisplaySwitch>& sw);
  void switchToFresh(const std::shared_ptr<DisplaySwitch>& sw, std::optional<ListedDisplay> fresh);
  void switchRestore(const std::shared_ptr<DisplaySwitch>& sw, const char* why);
  void switchRestoreWith(const std::shared_ptr<DisplaySwitch>& sw, std::optional<ListedDisplay> previous);
  void finishSwitch(const std::shared_ptr<DisplaySwitch>& sw, bool switched);
  void adaptiveDisplayMade(std::int64_t width, std::int64_t height, const std::weak_ptr<LiveSession>& weak,
                           AdaptiveDisplayModel::FittedResult made);
  // The live main display: the switcher's answer, else the listing's.
  [[nodiscard]] std::optional<std::uint32_t> currentMainDisplay() const;
  // The session's own virtual display when `displayID` is its screen.
  [[nodiscard]] std::shared_ptr<VirtualDisplay> sessionVirtualDisplayShowing(std::uint32_t displayID) const;

  // What the session coordinator and the wired capture recovery ask (the first three of both).
  [[nodiscard]] bool holdsSession(const std::shared_ptr<LiveSession>& session) const override;
  [[nodiscard]] bool holdsCapture(const std::shared_ptr<SessionCapture>& capture) const override;
  void lookUpDisplay(const ListedDisplay& display,
                     std::function<void(std::optional<ListedDisplay>)> done) override;
  [[nodiscard]] bool showsDisplay(std::uint32_t displayID) const override;
  [[nodiscard]] bool displaysChanging() const override;
  void captureFailed(const std::shared_ptr<LiveSession>& session,
                     const std::shared_ptr<SessionCapture>& capture, const std::string& reason) override;
  [[nodiscard]] bool switchingDisplay() const override { return switchingToDisplayID_.has_value(); }
  [[nodiscard]] bool screenCapturePermitted() const override;
  [[nodiscard]] bool allowsExtension() const override;
  [[nodiscard]] std::optional<ListedDisplay> sharedDisplay() const override { return selectedDisplay_; }
  [[nodiscard]] std::optional<ListedDisplay> sessionVirtualScreen() const override;
  [[nodiscard]] bool displayBlocked(const std::string& identifier) const override;
  void captureRestored(const ListedDisplay& display) override { selectedDisplay_ = display; }
  // The display with `display`'s ID as a fresh listing shows it, or none when it is offline or gone.
  void onlineShareableDisplay(const ListedDisplay& display,
                              std::function<void(std::optional<ListedDisplay>)> done);
  [[nodiscard]] bool mainDisplayChanged(std::uint32_t mainDisplayID) const;
  [[nodiscard]] std::optional<std::uint32_t> mainDisplayID() const;

  void accountUserDidChange(const std::optional<account::AccountUser>& user);
  void displaysListed(std::int64_t generation, DisplayCatalogue::Listing listing);
  // Rebuilds the lists and the picker; true when it stopped sharing because the shared display is no
  // longer allowed.
  bool applyDisplays();
  bool stopForDisplay(const QString& text);
  void resumeAvailability(const session::HostResumeSettings& settings);
  void saveDisplayAccess(bool save);
  [[nodiscard]] std::vector<std::string> loadBlockedDisplays() const;
  [[nodiscard]] VirtualDisplays virtualDisplays() const;
  [[nodiscard]] int pickerIndexInRange() const;  // the picker's index inside pickerDisplays, else -1
  void setStatus(const QString& text);
  void configureAccountLink();
  void showVerification(const account::Verification& verification);
  void verificationAlertDidEnd(int result, bool canTrust, bool trustTicked, const std::string& requestID);
  void accountLinkInbox(const std::vector<session::SignalConnection>& requests);
  void accountLinkEnded(const std::string& reason);
  QPushButton* makeButton(const QString& title, void (HostDelegate::*action)());
  QMainWindow* makeSettingsWindow(std::unique_ptr<QMainWindow>& slot, const QString& title, QSize size,
                                  bool resizable, bool themed);
  [[nodiscard]] TrustedDevicesInputs trustedDevicesInputs(std::function<void()> done);
  void buildStatusMenu();
  void buildMainMenu();

  std::shared_ptr<QSettings> settings_;
  HostServices services_;

  // Holds the controls until launch places them in the window; declared before the windows so that
  // the windows, which own the placed controls, go first.
  std::unique_ptr<QWidget> controlsHolder_;
  std::unique_ptr<QMainWindow> window_;
  QScrollArea* contentScroll_ = nullptr;
  QWidget* contentStack_ = nullptr;
  HostSidebar* sidebar_ = nullptr;
  VarnexHero* hero_ = nullptr;
  std::unique_ptr<QMainWindow> accountWindow_;
  std::unique_ptr<QMainWindow> trustedDevicesWindow_;
  std::unique_ptr<QMainWindow> availabilityWindow_;
  std::unique_ptr<QMainWindow> adaptiveWindow_;
  std::unique_ptr<AdaptiveDisplayModel> adaptiveDisplay_;
  bool displayChanging_ = false;
  std::optional<std::uint32_t> pendingDisplayID_;
  std::int64_t displayRefreshGeneration_ = 0;
  std::unique_ptr<HostAvailability> availability_;
  bool startupPending_ = true;
  std::unique_ptr<account::HostAccountLink> accountLink_;
  bool offlineUSBEnabled_ = true;
  // The pending account requests listed in incomingPicker, in its order; none until the link reports.
  std::vector<session::SignalConnection> incomingRequests_;
  std::optional<std::string> observedAccountID_;
  bool accountObserved_ = false;
  std::unique_ptr<account::AccountStore> account_;
  QSystemTrayIcon* statusItem_ = nullptr;
  std::unique_ptr<QMenu> statusMenu_;
  std::unique_ptr<UpdateGate> updates_;
  std::vector<ListedDisplay> displays_;
  std::vector<ListedDisplay> shareableDisplays_;
  std::vector<ListedDisplay> pickerDisplays_;  // the same list as shareableDisplays_
  std::optional<ListedDisplay> selectedDisplay_;
  std::optional<session::HostResumeSettings> wakeResume_;
  std::shared_ptr<usb::OfflineUSBDisplayPipe> offlineUSBPipe_;
  std::optional<std::string> offlineUSBGrantID_;
  std::string offlineUSBInterface_;  // the interface the pipe's connection came in on, if named
  std::optional<std::string> offlineUSBIdleReason_;  // why no phone is looked for, as last logged
  std::unique_ptr<platform::NetworkChangeWatch> offlineUSBNetworkStore_;
  std::unique_ptr<usb::USBInterfaceWatcher> usbWatcher_;
  std::shared_ptr<usb::WiredTrustStore> wiredTrust_;
  std::shared_ptr<WiredHost> wiredHost_;
  std::shared_ptr<session::Clock> clock_;
  std::shared_ptr<LiveSession> peer_;
  // Kept by the in-session display switch and the virtual displays: the screen of the session's own
  // virtual display, the display a switch is moving to, and virtual displays being retired.
  std::optional<ListedDisplay> sessionAdaptiveScreen_;
  std::shared_ptr<VirtualDisplay> sessionAdaptiveOwner_;
  std::optional<session::AdaptiveDesktopSize> sessionAdaptiveSize_;
  // What sharing made for the current session; the teardown stops and drops them.
  std::shared_ptr<SessionCapture> capture_;
  std::shared_ptr<MicrophoneOutput> microphoneOutput_;
  // The viewer's shared folder, as the session last reported it.
  std::optional<std::filesystem::path> attachmentURL_;
  QString attachmentName_;
  // The uptime clock of the approval's waits and the coordinator's watchdog; running jobs hold their
  // timers here, so none outlives the controller.
  std::shared_ptr<session::Clock> timers_;
  std::list<std::shared_ptr<Approval>> approvals_;
  // Runs the current session's capture once sharing began; dropped when the session closes.
  std::shared_ptr<runtime::SessionCoordinator> coordinator_;
  // Restarts a cable session's failed capture in place; its running job and the restarts it counted
  // belong to the current session and end with it.
  std::unique_ptr<runtime::WiredCaptureRecovery> wiredRecovery_;
  std::optional<std::uint32_t> switchingToDisplayID_;
  // The main-display switch in force while the session's virtual display is captured as the main one.
  std::unique_ptr<platform::PrimaryDisplaySwitch> sessionPrimaryDisplay_;
  std::set<std::uint32_t> retiringAdaptiveIDs_;
  QPointer<QDialog> displayAccessAlert_;
  QPointer<QDialog> verificationAlert_;
  std::vector<std::pair<std::string, QPointer<QCheckBox>>> displayAccessRows_;
  HostControls c_;
  QString hostID_;
};

}  // namespace varnex::app

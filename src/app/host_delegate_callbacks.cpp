// What the controller does when a live session reports: input (display wake), file transfers, the
// viewer's shared folder, status lines and the close, whose teardown undoes everything the session made
// on this computer, in a fixed order.

#include "app/attached_folder_mount.h"
#include "app/freed_memory.h"
#include "app/host_delegate.h"
#include "attachments/attachment_records.h"
#include "runtime/peer_session.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <variant>

namespace varnex::app {
namespace {

constexpr std::size_t kMaxAttachmentNameCharacters = 80;

}  // namespace

void HostDelegate::installSessionCallbacks(const std::shared_ptr<LiveSession>& session, bool extended) {
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<LiveSession> weakSession = session;

  session->workspaceDockDisplay = [weak]() -> std::optional<std::string> {
    if (!weak || !weak->selectedDisplay_) return std::nullopt;
    const std::uint32_t dock = weak->services_.sessions->displayShowsDock(weak->selectedDisplay_->displayID);
    for (const ListedDisplay& display : weak->offeredDisplays()) {
      if (display.displayID == dock) return display.identifier;
    }
    return std::nullopt;
  };
  session->workspaceApplications = [weak]() -> std::vector<session::RunningMacApplication> {
    if (!weak) return {};
    std::map<std::uint32_t, std::string> identifiers;
    for (const ListedDisplay& display : weak->offeredDisplays()) {
      if (display.identifier) identifiers.emplace(display.displayID, *display.identifier);
    }
    return weak->services_.sessions->runningApplications(identifiers);
  };

  // The viewer's display requests: each runs as its own job, which checks the session itself.
  session->onDisplayRequest = [weak, weakSession](const std::string& id) {
    const std::shared_ptr<LiveSession> current = weakSession.lock();
    if (weak && current) weak->switchCapture(id, current, std::nullopt);
  };
  // Offered only where the owner allows a display fitted to the device (an extended-display session is
  // one by its kind), virtual displays can be made here, and the owner's own virtual display from the
  // settings is not in use; otherwise the viewer is told at once that none can be made.
  if ((extended || adaptiveDisplay_->allowsDeviceFit()) && adaptiveDisplay_->virtualDisplaysSupported() &&
      !adaptiveDisplay_->active()) {
    session->onAdaptiveDisplayRequest = [weak, weakSession](const session::AdaptiveDesktopSize& size) {
      const std::shared_ptr<LiveSession> current = weakSession.lock();
      if (weak && current) weak->applyAdaptiveDisplay(size.width, size.height, current);
    };
  }
  session->onInput = [weak](const session::InputAction& action) {
    if (!weak) return;
    // The viewer's keep-alive and its release of held input are not the user at work.
    if (std::holds_alternative<session::HeartbeatAction>(action) ||
        std::holds_alternative<session::ReleaseAllAction>(action))
      return;
    weak->availability_->wakeDisplays(false);
  };
  session->onFileTransfer = [weak, weakSession](const runtime::HostFileTransferState& state) {
    const std::shared_ptr<LiveSession> current = weakSession.lock();
    if (!weak || !weak->isCurrent(current)) return;
    weak->services_.files->updateFileDeliveryStatus(state);
  };
  session->onWorkspace = [weak, weakSession](const std::optional<std::filesystem::path>& url,
                                             const std::optional<std::string>& name) {
    if (!weak) return;
    const std::shared_ptr<LiveSession> current = weakSession.lock();
    // Current: held in `peer`, or nothing held and the reporting session already gone.
    if (current ? weak->peer_ != current : weak->peer_ != nullptr) return;
    HostDelegate& d = *weak;
    d.attachmentURL_ = url;
    const QString full = name ? QString::fromStdString(*name) : QString();
    // Cut between user-perceived characters: a cut inside a surrogate pair or an emoji sequence would
    // leave a broken character at the end of the volume name.
    d.attachmentName_ = QString::fromStdString(attachments::firstCharacters(
        name ? *name : std::string("Attached folder"), kMaxAttachmentNameCharacters));
    // Every change, a new folder too, first takes the old mount away.
    d.services_.files->setAttachedWorkspace(url ? std::optional(url->string()) : std::nullopt,
                                            d.attachmentName_.toStdString());
    d.c_.attachmentStatus->setText(name ? full + QStringLiteral(" · Read-only")
                                        : QStringLiteral("No mobile folder shared"));
    d.c_.openFolderButton->setEnabled(url.has_value() && !d.services_.files->unmountingFolder());
  };
  session->onWorkspaceRefused = [weak, weakSession] {
    if (!weak) return;
    const std::shared_ptr<LiveSession> current = weakSession.lock();
    if (current ? weak->peer_ != current : weak->peer_ != nullptr) return;
    weak->c_.attachmentStatus->setText(
        QString::fromUtf8(attached_folder_text::kRefusedName.data(),
                          static_cast<qsizetype>(attached_folder_text::kRefusedName.size())));
  };
}

void HostDelegate::installStatusAndClose(const std::shared_ptr<LiveSession>& session,
                                         std::optional<std::uint16_t> offlineUSBPort) {
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<LiveSession> weakSession = session;
  const auto current = [weak, weakSession] {
    const std::shared_ptr<LiveSession> held = weakSession.lock();
    return weak && (held ? weak->peer_ == held : weak->peer_ == nullptr);
  };
  session->onStatus = [weak, current](const std::string& text) {
    if (!current()) return;
    weak->setStatus(QString::fromStdString(text));
    // An expired invitation can no longer be answered: clearing it keeps it from being copied and sent.
    if (text == runtime::session_status::kInvitationExpired) {
      weak->c_.invitation->clear();
      weak->c_.answer->clear();
    }
  };
  session->onClose = [weak, current, offlineUSBPort] {
    if (current()) weak->sessionDidClose(offlineUSBPort);
  };
}

void HostDelegate::sessionDidClose(std::optional<std::uint16_t> offlineUSBPort) {
  services_.files->updateFileDeliveryStatus(std::nullopt);
  availability_->endDisplayActivity();
  if (microphoneOutput_) {
    microphoneOutput_->stop();
    microphoneOutput_.reset();
  }
  c_.audioRoutingStatus->setVisible(false);
  coordinator_.reset();
  std::shared_ptr<SessionCapture> capture = std::exchange(capture_, nullptr);
  // A restart under way ends without closing anything; the next session counts its restarts afresh.
  wiredRecovery_->cancel();
  // Gives the desktop its own playback back.
  if (capture) capture->stopRemoteOnlyAudio();
  switchingToDisplayID_.reset();
  // A failed restore keeps the switch; the next main-display change tries it first.
  if (sessionPrimaryDisplay_ && sessionPrimaryDisplay_->restore()) sessionPrimaryDisplay_.reset();
  std::optional<std::uint32_t> retiringID;
  if (sessionAdaptiveScreen_) {
    retiringID = sessionAdaptiveScreen_->displayID;
    retiringAdaptiveIDs_.insert(*retiringID);
    std::erase_if(displays_, [&](const ListedDisplay& d) { return d.displayID == *retiringID; });
    if (selectedDisplay_ && selectedDisplay_->displayID == *retiringID) selectedDisplay_.reset();
  }
  std::shared_ptr<VirtualDisplay> virtualDisplay = std::exchange(sessionAdaptiveOwner_, nullptr);
  sessionAdaptiveScreen_.reset();
  sessionAdaptiveSize_.reset();
  if (accountLink_) accountLink_->finish();
  if (auto pipe = offlineUSBPipe_; offlineUSBPort && pipe) pipe->stop();  // held: stopping may drop it
  // The capture stops before its virtual display goes, so it never fails on a display that vanished.
  // The controller as the context object is the only guard: a controller destroyed first drops the
  // step unrun (a QPointer inside the functor would outlive its own tracking block at that point).
  QTimer::singleShot(
      0, this,
      [this, capture = std::move(capture), virtualDisplay = std::move(virtualDisplay), retiringID]() mutable {
        retireSession(std::move(capture), std::move(virtualDisplay), retiringID);
      });
}

void HostDelegate::retireSession(std::shared_ptr<SessionCapture> capture,
                                 std::shared_ptr<VirtualDisplay> display,
                                 std::optional<std::uint32_t> displayID) {
  if (capture) capture->stop();
  if (display) {
    display->invalidate();
    if (displayID) {
      std::erase_if(displays_, [&](const ListedDisplay& d) { return d.displayID == *displayID; });
      retiringAdaptiveIDs_.erase(*displayID);
    }
  }
  // The session's pipeline has stopped and its capture thread has ended: what they freed goes back.
  releaseFreedMemory();
}

}  // namespace varnex::app

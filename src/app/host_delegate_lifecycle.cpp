// The controller's reactions to what ends or changes sharing: "Stop sharing", changed options, the
// virtual-display policy, sleep and wake, screen changes and termination; and the two builders that
// turn the window's controls into records (the current access and the resume snapshot).

#include "app/host_delegate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>

namespace varnex::app {

void HostDelegate::stopSharing() {
  offlineUSBEnabled_ = false;
  if (auto pipe = offlineUSBPipe_) pipe->stop();  // held: stopping may drop it
  updateOfflineUSBNetwork();
  wakeResume_.reset();
  startupPending_ = false;
  availability_->setResumeEnabled(false);
  if (accountLink_) accountLink_->setEnabled(false);
  c_.acceptRequests->setChecked(false);
  stopSession();
  setStatus(QStringLiteral("Sharing stopped. Connection requests and automatic resuming are off."));
}

void HostDelegate::stopSession() {
  // Closed while still held: its close callback does the rest of the clean-up as for the current session.
  if (std::shared_ptr<LiveSession> session = peer_) session->close("Sharing stopped.");
  peer_.reset();
  c_.invitation->clear();
  c_.answer->clear();
}

void HostDelegate::endSessionForChangedOptions() {
  wakeResume_.reset();
  if (accountLink_) accountLink_->finish();
  stopSession();
  if (availability_->resumeEnabled()) availability_->setResumeEnabled(true);
  setStatus(QStringLiteral("Sharing options changed. The previous connection has ended."));
}

void HostDelegate::extensionPolicyDidChange() {
  const bool allowed = adaptiveDisplay_->allowsExtension();
  if (peer_ && !peer_->closed()) {
    const bool extendedSession = peer_->extendedDisplaySize().has_value();
    if (allowed || !extendedSession) peer_->sendDisplayList();
    if (!allowed && extendedSession) stopSession();
  }
  offlineUSBEnabled_ = allowed;
  updateOfflineUSBNetwork();
}

void HostDelegate::willSleep() {
  std::optional<session::HostResumeSettings> snapshot;
  if (accountLink_ && accountLink_->enabled() && availability_->resumeSnapshot) {
    snapshot = availability_->resumeSnapshot();
  }
  wakeResume_ = std::move(snapshot);
  if (accountLink_) accountLink_->setEnabled(false);
  stopSession();
  setStatus(QStringLiteral("Computer sleeping. The previous connection has ended."));
}

void HostDelegate::didWake() {
  // The listing that follows resumes from the snapshot, as at start-up.
  if (wakeResume_) reloadDisplays();
}

// Only the availability model's view changes: a viewer's input then wakes the displays.
void HostDelegate::displaysDidSleep() { availability_->setDisplaysSleeping(true); }

void HostDelegate::displaysDidWake() { availability_->setDisplaysSleeping(false); }

void HostDelegate::screenParametersChanged() {
  // A display switch or a virtual display under way changes the arrangement itself; its own steps
  // reload the list when they are done.
  if (peer_ && peer_->extendedDisplaySize()) return;
  if (sessionAdaptiveScreen_ || switchingToDisplayID_ || adaptiveDisplay_->busy()) return;
  reloadDisplays();
}

void HostDelegate::applicationWillTerminate() {
  offlineUSBEnabled_ = false;
  if (auto pipe = offlineUSBPipe_) pipe->stop();  // held: stopping may drop it
  offlineUSBNetworkStore_.reset();  // no notification during the teardown
  updateOfflineUSBNetwork();
  if (accountLink_) accountLink_->setEnabled(false);
  stopSession();
  if (adaptiveDisplay_->hasDisplay()) adaptiveDisplay_->invalidateDisplay();
  availability_->stop();
}

std::optional<session::RemoteMicrophoneDestination> HostDelegate::selectedMicrophoneDestination() const {
  if (c_.microphoneRoute->currentIndex() < 0) return std::nullopt;
  const QVariant data = c_.microphoneRoute->currentData();
  if (data.typeId() != QMetaType::QString) return std::nullopt;
  const QString key = data.toString();
  if (key.startsWith(QStringLiteral("loopback:"))) return session::RemoteMicrophoneDestination::macApps;
  if (key == QStringLiteral("talkback") || key.startsWith(QStringLiteral("talkback:")))
    return session::RemoteMicrophoneDestination::talkback;
  return std::nullopt;
}

session::TrustedAccess HostDelegate::currentTrustedAccess() const {
  const int index = pickerIndexInRange();
  const std::uint32_t displayID = index >= 0 ? pickerDisplays_[std::size_t(index)].displayID : 0;
  const std::optional<std::string> folder = services_.files->receiveFolder();
  std::optional<std::string> deviceUID;
  if (c_.microphoneRoute->currentIndex() >= 0) {
    const QString key = c_.microphoneRoute->currentData().toString();
    if (const qsizetype colon = key.indexOf(QLatin1Char(':')); colon >= 0)
      deviceUID = key.mid(colon + 1).toStdString();
  }
  return session::TrustedAccess::make(c_.control->isChecked(), c_.shareAudio->isChecked(),
                                      c_.shareClipboard->isChecked(), folder.has_value(), displayID,
                                      /*allDisplays=*/true, folder, selectedMicrophoneDestination(),
                                      deviceUID);
}

std::optional<session::HostResumeSettings> HostDelegate::makeResumeSnapshot() const {
  const std::optional<account::AccountUser> user = account_->user();
  if (!user || pickerIndexInRange() < 0) return std::nullopt;
  return session::HostResumeSettings::make(user->id, hostID_.toStdString(), currentTrustedAccess());
}

}  // namespace varnex::app

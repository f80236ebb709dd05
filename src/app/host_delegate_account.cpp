// The account link's callbacks on the controller's side and the code comparison of an account request.
#include "app/host_delegate.h"

#include "app/trusted_devices_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStringList>
#include <QSysInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace varnex::app {
namespace {

// Read afresh on every call of the link's trustedDevicesFollowHostSettings; when the setting was
// never stored it counts as false.
constexpr const char* kTrustedDevicesFollowHostSettingsKey = "varnex.host.trustedDevicesFollowHostSettings";
// The result of the "Codes match — share" button. Any other result is handled as a rejection by
// verificationAlertDidEnd, including the done(0) that accountLinkEnded sends.
constexpr int kCodesMatch = QDialog::Accepted;

// The link's asynchronous callbacks answer on a later turn of the event loop, never inside the call.
template <class T>
void answerLater(account::LinkCompletion<T> done, account::LinkResult<T> result) {
  // The lambda takes both the completion and the result by move, so both live until the zero-delay
  // timer fires. It is mutable so the result can be moved into the completion.
  QTimer::singleShot(
      0, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

// The failure the link hears when the controller is gone or holds no open session; the session's
// unavailable failure is turned into a LinkFailure.
account::LinkFailure unavailable() { return session::ProtocolFailure::unavailable; }

}  // namespace

// Null once the alert has closed, since it deletes itself on close and the field is a QPointer.
QDialog* HostDelegate::verificationAlert() const { return verificationAlert_.data(); }

QString HostDelegate::accessSummary(const session::TrustedAccess& access) {
  // The same words as the trusted-devices window, so the owner recognises the grant there.
  return TrustedDevicesView::accessSummary(access);
}

bool HostDelegate::allowsTrustedAccess() const {
  // While displays are changing or the virtual-display model is working, stored trust is refused
  // outright.
  if (displayChanging_ || adaptiveDisplay_->busy()) return false;
  const int index = pickerIndexInRange();
  // -1 means the picker has no row inside pickerDisplays_, for example when that list is empty.
  if (index < 0) return false;
  const std::optional<std::uint32_t> own =
      adaptiveDisplay_->hasDisplay() ? adaptiveDisplay_->displayID() : std::nullopt;
  // Example: if the model's virtual display has ID 7 and the picked row is display 7, trust is
  // refused. With no virtual display, any picked display qualifies.
  return !own || *own != pickerDisplays_[static_cast<std::size_t>(index)].displayID;
}

void HostDelegate::configureAccountLink() {
  const QString computer = QSysInfo::machineHostName();
  // An empty host name becomes "My Mac". Unlike offerName, no length limit is applied here.
  const std::string name = computer.isEmpty() ? std::string("My Mac") : computer.toStdString();
  accountLink_ = services_.makeAccountLink(*account_, hostID_.toStdString(), name);
  account::HostAccountLink& link = *accountLink_;
  // Every callback checks this QPointer. One that fires after the controller is gone answers with
  // a default (empty access, false, or unavailable) and never touches the controller.
  QPointer<HostDelegate> weak = this;

  link.access = [weak] { return weak ? weak->currentTrustedAccess() : session::TrustedAccess{}; };
  // Captures the shared settings rather than the controller, so this callback does not depend on
  // the controller still existing.
  link.trustedDevicesFollowHostSettings = [settings = settings_] {
    return settings->value(QLatin1String(kTrustedDevicesFollowHostSettingsKey), false).toBool();
  };
  link.allowsTrustedAccess = [weak] { return weak && weak->allowsTrustedAccess(); };
  link.canExtendDisplay = [weak] { return weak && weak->extendedDisplayAvailable(); };
  // Optional routes: left unset on the link when the services provide none.
  if (services_.routes.tunnel) link.tunnelAddresses = services_.routes.tunnel;
  if (services_.routes.usbPhones)
    link.usbInterfacePresent = [addresses = services_.routes.usbPhones] { return !addresses().empty(); };
  link.desktopLocked = [weak] { return weak && weak->availability_->locked(); };
  // Copies the request into start parameters field by field. Both outcomes the session reports
  // (offer text or error) reach the link through answerLater.
  link.prepare = [weak](account::PrepareRequest request, account::LinkCompletion<std::string> done) {
    if (!weak) return answerLater<std::string>(std::move(done), std::unexpected(unavailable()));
    SessionStartParameters parameters;
    parameters.iceServers = std::move(request.iceServers);
    parameters.trickle = request.trickle;
    parameters.directOnly = request.directOnly;
    parameters.tunnelAddresses = std::move(request.tunnelAddresses);
    parameters.extendedDisplaySize = request.extendedDisplaySize;
    parameters.usbDisplay = request.usbDisplay;
    parameters.onCandidate = std::move(request.localCandidate);
    weak->startSession(std::move(parameters), [done = std::move(done)](StartResult started) mutable {
      if (!started) return answerLater<std::string>(std::move(done), std::unexpected(started.error()));
      answerLater<std::string>(std::move(done), std::move(*started));
    });
  };
  link.addCandidate = [weak](session::SignalCandidate candidate, account::LinkCompletion<void> done) {
    // There must be an open current session. The candidate's own error is passed on unchanged.
    if (!weak || !weak->peer_ || weak->peer_->closed())
      return answerLater<void>(std::move(done), std::unexpected(unavailable()));
    weak->peer_->addRemoteCandidate(
        std::move(candidate), [done = std::move(done)](LiveSession::StepResult added) mutable {
          if (!added) return answerLater<void>(std::move(done), std::unexpected(added.error()));
          answerLater<void>(std::move(done), {});
        });
  };
  // Answered synchronously: false with no controller or no session.
  link.transportReady = [weak] { return weak && weak->peer_ && weak->peer_->controlChannelReady(); };
  // Runs the whole approval road. The link hears success only once capture runs for the viewer,
  // and it hears nothing about who stops a failed session.
  link.approvePeer = [weak](std::string answer, account::LinkCompletion<void> done) {
    if (!weak) return answerLater<void>(std::move(done), std::unexpected(unavailable()));
    weak->completeApproval(std::move(answer), [done = std::move(done)](ApprovalResult shared) mutable {
      if (shared) return answerLater<void>(std::move(done), {});
      // The link reports a locked desktop in its own words; every other failure only ends the connection.
      answerLater<void>(std::move(done), std::unexpected(shared.error() == ApprovalFailure::desktopLocked
                                                             ? account::LinkFailure(account::DesktopLocked{})
                                                             : unavailable()));
    });
  };
  link.onInbox = [weak](const std::vector<session::SignalConnection>& requests) {
    if (weak) weak->accountLinkInbox(requests);
  };
  // Keeps the checkbox and the availability state in step with the link's own enabled state.
  link.onEnabled = [weak](bool enabled) {
    if (!weak) return;
    weak->c_.acceptRequests->setChecked(enabled);
    weak->availability_->setAccepting(enabled);
  };
  link.onStatus = [weak](const std::string& text) {
    if (weak) weak->setStatus(QString::fromStdString(text));
  };
  link.onEnded = [weak](const std::string& reason) {
    if (weak) weak->accountLinkEnded(reason);
  };
  link.onVerification = [weak](const account::Verification& verification) {
    if (weak) weak->showVerification(verification);
  };
}

void HostDelegate::accountLinkInbox(const std::vector<session::SignalConnection>& requests) {
  // Replaced wholesale, so row i of incomingPicker is incomingRequests_[i]. Review and decline are
  // disabled while the list is empty.
  incomingRequests_ = requests;
  c_.incomingPicker->clear();
  for (const auto& request : requests) c_.incomingPicker->addItem(QString::fromStdString(request.clientName));
  c_.reviewButton->setEnabled(!requests.empty());
  c_.declineButton->setEnabled(!requests.empty());
}

void HostDelegate::accountLinkEnded(const std::string& reason) {
  // While a cable pipe is attached, the link's end is ignored, so the wired session and any open
  // alert stay as they are.
  if (offlineUSBPipe_) return;
  stopSession();
  setStatus(QString::fromStdString(reason));
  if (QDialog* alert = verificationAlert_.data()) {
    // Cleared before done(0). Result 0 is not kCodesMatch, so verificationAlertDidEnd calls finish
    // for that request.
    verificationAlert_ = nullptr;
    alert->done(0);  // its completion hands the request back to the link, which ignores a stale one
  }
}

void HostDelegate::showVerification(const account::Verification& verification) {
  // A newer verification replaces an open one. deleteLater does not finish the old dialog, so its
  // finished handler never reports that earlier request.
  if (QDialog* previous = verificationAlert_.data()) {
    verificationAlert_ = nullptr;
    previous->deleteLater();
  }
  const QString name = QString::fromStdString(verification.deviceName);
  const QString code = QString::fromStdString(verification.code);
  auto* alert = new QDialog(window_.get());
  alert->setObjectName(QStringLiteral("verificationAlert"));
  // Closing deletes the dialog, which turns verificationAlert_ null by itself.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // Window-modal and shown with open(), so this method returns at once and the answer arrives
  // through finished.
  alert->setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(alert);

  auto* message = new QLabel(verification.extendedDisplay
                                 ? QStringLiteral("Approve Extended Display for ") + name
                                 : QStringLiteral("Verify ") + name + QStringLiteral(" before sharing"));
  message->setObjectName(QStringLiteral("verificationTitle"));
  message->setTextFormat(Qt::PlainText);  // the device name is the viewer's own text
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  layout->addWidget(message);
  const QString informative =
      verification.extendedDisplay
          ? QStringLiteral("Compare this code with the one shown on the iPhone:\n\n") + code +
                QStringLiteral(
                    "\n\nThis creates one additional monitor on this computer for this session. Use the "
                    "computer\u2019s physical keyboard and pointer. The iPhone cannot control this computer.")
          : QStringLiteral("Compare this code with the one shown on the other device:\n\n") + code +
                QStringLiteral(
                    "\n\nOnly share if the codes match. This approves the displays and permissions "
                    "currently allowed in Host settings.");
  auto* text = new QLabel(informative);
  text->setObjectName(QStringLiteral("verificationText"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(text);

  auto* trust = new QCheckBox(QStringLiteral("Trust this device for future connections to this computer"));
  trust->setObjectName(QStringLiteral("verificationTrust"));
  // Ticked by default: a matching code trusts the device unless the owner unticks the box.
  trust->setChecked(true);
  // Only when the link allows trust are the checkbox and the access summary shown. Otherwise the
  // box is parented to the alert, so it is deleted with it, and hidden.
  if (verification.mayTrust) {
    auto* accessory = new QWidget;
    accessory->setFixedSize(440, 85);
    auto* stack = new QVBoxLayout(accessory);
    stack->setSpacing(8);
    stack->setAlignment(Qt::AlignLeading);
    stack->addWidget(trust);
    // The summary reflects currentTrustedAccess at the moment the alert opens.
    auto* summary =
        new QLabel(QStringLiteral("Until revoked: ") + accessSummary(currentTrustedAccess()) +
                   QStringLiteral(". Display limits in Host settings still apply. Manage or revoke "
                                  "access in Trusted devices."));
    summary->setObjectName(QStringLiteral("verificationAccess"));
    summary->setTextFormat(Qt::PlainText);
    summary->setWordWrap(true);
    summary->setMaximumWidth(420);
    QFont small = summary->font();
    small.setPointSize(11);
    summary->setFont(small);
    stack->addWidget(summary);
    layout->addWidget(accessory);
  } else {
    trust->setParent(alert);
    trust->hide();
  }

  auto* buttons = new QDialogButtonBox;
  QPushButton* share =
      buttons->addButton(QStringLiteral("Codes match \u2014 share"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Reject"), QDialogButtonBox::RejectRole);
  share->setDefault(true);
  layout->addWidget(buttons);
  // Accept gives QDialog::Accepted, which is kCodesMatch; Reject gives Rejected, a result that
  // means no.
  QObject::connect(buttons, &QDialogButtonBox::accepted, alert, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);

  QPointer<HostDelegate> weak = this;
  // Copied by value so the handler does not depend on the verification reference. The checkbox is
  // held through a QPointer, so a deleted box reads as unticked.
  const bool canTrust = verification.mayTrust;
  const std::string requestID = verification.requestID;
  QPointer<QCheckBox> box = trust;
  // With the controller as context, Qt drops the connection if the controller is destroyed first.
  QObject::connect(alert, &QDialog::finished, this, [weak, canTrust, box, requestID](int result) {
    if (weak) weak->verificationAlertDidEnd(result, canTrust, box && box->isChecked(), requestID);
  });
  verificationAlert_ = alert;
  // Brings the main window forward, because the alert is modal to it.
  if (window_) {
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
  alert->open();
}

void HostDelegate::verificationAlertDidEnd(int result, bool canTrust, bool trustTicked,
                                           const std::string& requestID) {
  // Cleared first, so that a later link end or a later verification leaves this finished dialog
  // alone.
  verificationAlert_ = nullptr;
  if (!accountLink_) return;
  // Any non-match result hands the request back to the link unapproved.
  if (result != kCodesMatch) {
    accountLink_->finish(requestID);
    return;
  }
  // Trust is remembered only when the link allowed it and the box was ticked. For example, with
  // mayTrust false the hidden, ticked box still yields an approval without trust.
  accountLink_->approve(requestID, canTrust && trustTicked);
}

}  // namespace varnex::app

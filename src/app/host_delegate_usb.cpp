// The wired display in the controller: the phones' interface watch and rescan, the one cable pipe, the
// wired request road's view of the controller, and the USB approval alert.

#include "app/host_delegate.h"

#include "app/app_log.h"

#include "platform/system_clock.h"
#include "runtime/session_awaitables.h"
#include "usb/cable_display_pipe.h"
#include "usb/usb_interface_watcher.h"
#include "usb/wired_request.h"

#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <unistd.h>

namespace varnex::app {

class HostDelegate::WiredHost final : public usb::WiredRequestHost {
 public:
  explicit WiredHost(HostDelegate& delegate) : d_(&delegate) {}

  std::string hostID() const override { return d_ ? d_->hostID_.toStdString() : std::string(); }
  bool holdsPipe(const usb::CableDisplayPipe& pipe) const override {
    return d_ && d_->offlineUSBPipe_.get() == &pipe;
  }
  bool hasLiveSession() const override { return d_ && d_->peer_ && !d_->peer_->closed(); }
  bool extendedDisplayAvailable() const override { return d_ && d_->extendedDisplayAvailable(); }
  std::optional<session::P256SigningKey> savedHostIdentity() override {
    if (!d_ || !d_->wiredTrust_) return std::nullopt;
    return d_->wiredTrust_->hostIdentityKey();
  }
  QCoro::Task<std::expected<std::string, session::ProtocolFailure>> startWiredSession(
      session::AdaptiveDesktopSize size, std::uint16_t port, bool datagramPath) override {
    if (!d_) co_return std::unexpected(session::ProtocolFailure::unavailable);
    SessionStartParameters parameters;
    parameters.extendedDisplaySize = size;
    parameters.offlineUSBPort = port;
    parameters.trickle = false;  // the offer carries every candidate: there is no other way to send them
    parameters.allowsCablePlayoutHint = datagramPath;
    QPointer<HostDelegate> d = d_;
    auto held = std::make_shared<SessionStartParameters>(std::move(parameters));
    runtime::CompletionAwaiter<StartResult> starting([d, held](std::function<void(StartResult)> done) {
      if (!d) return done(std::unexpected(session::ProtocolFailure::unavailable));
      d->startSession(std::move(*held), std::move(done));
    });
    co_return co_await starting;
  }
  std::vector<session::USBTrustedDevice> trustedUSBDevices() override {
    if (!d_ || !d_->wiredTrust_) return {};
    return d_->wiredTrust_->trustedUSBDevices(hostID());
  }
  bool acceptsConnectionRequests() const override { return d_ && d_->c_.acceptRequests->isChecked(); }
  std::optional<std::string> accountGrant(const std::string& accountID, const std::string& clientID,
                                          const std::string& clientPublicKey,
                                          const std::string& hostPublicKey, bool audio) override {
    if (!d_ || !d_->wiredTrust_) return std::nullopt;
    return d_->wiredTrust_->accountGrant(accountID, hostID(), clientID, clientPublicKey, hostPublicKey,
                                         audio);
  }
  QCoro::Task<std::optional<bool>> reviewOfflineUSB(std::string code, bool canRemember) override {
    if (!d_) co_return std::nullopt;
    co_return co_await d_->reviewOfflineUSB(std::move(code), canRemember);
  }
  bool rememberUSBDevice(const session::USBTrustedDevice& device) override {
    return d_ && d_->wiredTrust_ && d_->wiredTrust_->rememberUSBDevice(device, hostID());
  }
  void setOfflineUSBGrant(std::optional<std::string> grantID) override {
    if (d_) d_->offlineUSBGrantID_ = std::move(grantID);
  }
  void wiredApprovalNotRemembered() override {
    if (d_)
      d_->setStatus(
          QStringLiteral("The iPhone could not be remembered. It is approved for this cable "
                         "session only."));
  }
  QCoro::Task<bool> completeApproval(std::string answer) override {
    if (!d_) co_return false;
    QPointer<HostDelegate> d = d_;
    // A named awaiter and a text of its own: g++ 12 freed a coroutine parameter moved into a lambda
    // inside the co_await expression twice (once with the frame, once with the approval that took it).
    auto text = std::make_shared<std::string>(std::move(answer));
    runtime::CompletionAwaiter<ApprovalResult> approving([d, text](std::function<void(ApprovalResult)> done) {
      if (!d) return done(std::unexpected(ApprovalFailure::unavailable));
      d->completeApproval(std::move(*text), std::move(done));
    });
    const auto result = co_await approving;
    co_return result.has_value();
  }

 private:
  QPointer<HostDelegate> d_;
};

void HostDelegate::watchUSBNetwork() {
  if (!clock_) clock_ = services_.timers ? services_.timers : platform::systemClock();
  if (!wiredTrust_ && services_.makeWiredTrust && account_) wiredTrust_ = services_.makeWiredTrust(*account_);
  if (!wiredHost_) wiredHost_ = std::make_shared<WiredHost>(*this);
  if (!usbWatcher_ && services_.makeUSBWatcher) {
    usbWatcher_ = services_.makeUSBWatcher(hostID_.toStdString());
    if (usbWatcher_) {
      QPointer<HostDelegate> weak = this;
      usbWatcher_->onConnection = [weak](int socket, const std::string& interfaceName) {
        if (weak)
          weak->startUSBPipe(socket, interfaceName);
        else
          ::close(socket);
      };
    }
  }
  if (!offlineUSBNetworkStore_ && services_.watchNetwork) {
    QPointer<HostDelegate> weak = this;
    offlineUSBNetworkStore_ = services_.watchNetwork([weak] {
      if (weak) weak->updateOfflineUSBNetwork();
    });
  }
}

void HostDelegate::updateOfflineUSBNetwork() {
  if (!usbWatcher_) return;
  // A cable is served only where a virtual display can be made for it; the log says once per change
  // why phones are not looked for.
  std::optional<std::string> idle;
  if (!adaptiveDisplay_->virtualDisplaysSupported())
    idle = "this desktop cannot make virtual displays";
  else if (!adaptiveDisplay_->allowsExtension())
    idle = "extended displays are not allowed in the adaptive display settings";
  else if (!offlineUSBEnabled_)
    idle = "sharing is stopped";
  if (idle != offlineUSBIdleReason_) {
    if (idle)
      qCInfo(lcCableDisplay) << "USB displays are off:" << idle->c_str();
    else
      qCInfo(lcCableDisplay) << "Looking for iPhones on USB cables.";
    offlineUSBIdleReason_ = idle;
  }
  usbWatcher_->update(!idle);
  // Linux keeps a TCP connection over a link that went down: the cable's connection ends with its
  // interface, as it does when the phone is unplugged.
  if (offlineUSBPipe_ && !offlineUSBInterface_.empty() &&
      !usbWatcher_->interfaces().contains(offlineUSBInterface_)) {
    qCInfo(lcCableDisplay) << "The iPhone's USB interface is gone; its cable connection ends.";
    if (auto pipe = offlineUSBPipe_) pipe->stop();  // held: stopping may drop it
  }
}

void HostDelegate::startUSBPipe(int socket, std::string interfaceName) {
  if (!offlineUSBEnabled_ || !extendedDisplayAvailable() || offlineUSBPipe_ || verificationAlert_ ||
      !clock_) {
    ::close(socket);
    return;
  }
  auto made = usb::CableDisplayPipe::create(socket, *clock_);
  if (!made) return;  // the socket was closed with the failed transport
  std::shared_ptr<usb::CableDisplayPipe> pipe = *made;
  offlineUSBPipe_ = pipe;
  offlineUSBInterface_ = std::move(interfaceName);
  QPointer<HostDelegate> weak = this;
  std::weak_ptr<usb::OfflineUSBDisplayPipe> weakPipe = offlineUSBPipe_;
  pipe->onClose = [weak, weakPipe] {
    if (weak) weak->usbPipeDidClose(weakPipe);
  };
  // The road holds the pipe and the controller's view weakly; it runs on by itself.
  auto road = usb::runWiredRequest(pipe, wiredHost_, *clock_);
}

void HostDelegate::usbPipeDidClose(const std::weak_ptr<usb::OfflineUSBDisplayPipe>& pipe) {
  const auto closed = pipe.lock();
  if (!closed || offlineUSBPipe_ != closed) return;
  offlineUSBPipe_.reset();
  offlineUSBInterface_.clear();
  offlineUSBGrantID_.reset();
  if (QPointer<QDialog> alert = std::exchange(verificationAlert_, nullptr)) alert->done(0);
  if (peer_ && peer_->isOfflineUSB() && !peer_->closed()) stopSession();
}

QCoro::Task<std::optional<bool>> HostDelegate::reviewOfflineUSB(std::string code, bool canRemember) {
  if (verificationAlert_ || !window_) co_return std::nullopt;
  auto* alert = new QMessageBox(window_.get());
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowModality(Qt::WindowModal);
  alert->setIcon(QMessageBox::Question);
  alert->setText(QStringLiteral("Approve USB Extended Display"));
  QString informative =
      QStringLiteral("Compare this code with the one on your iPhone:\n\n") + QString::fromStdString(code) +
      QStringLiteral("\n\nThis creates an additional display on this computer for this cable session.");
  if (c_.shareAudio->isChecked()) informative += QStringLiteral(" The desktop's audio will also be shared.");
  alert->setInformativeText(informative);
  // Both texts as written: Qt 6.4 applies the message box's format to its main text only, so the
  // informative label, which it names, is set too.
  alert->setTextFormat(Qt::PlainText);
  if (auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setTextFormat(Qt::PlainText);
  QCheckBox* trust = nullptr;
  if (canRemember) {
    trust = new QCheckBox(QStringLiteral("Trust this iPhone for future USB displays"));
    trust->setChecked(true);
    alert->setCheckBox(trust);
  }
  QPushButton* share = alert->addButton(QStringLiteral("Codes match — share"), QMessageBox::AcceptRole);
  alert->addButton(QStringLiteral("Reject"), QMessageBox::RejectRole);
  alert->setDefaultButton(share);
  verificationAlert_ = alert;
  showWindow();
  QPointer<QMessageBox> guard = alert;
  QPointer<HostDelegate> self = this;
  const auto answer = co_await runtime::CompletionAwaiter<std::optional<bool>>(
      [alert, share, trust, canRemember](std::function<void(std::optional<bool>)> done) {
        QObject::connect(alert, &QMessageBox::finished, alert, [alert, share, trust, canRemember, done](int) {
          if (alert->clickedButton() != share) return done(std::nullopt);
          done(canRemember && trust ? trust->isChecked() : false);
        });
        alert->open();
      });
  if (self && self->verificationAlert_.data() == guard.data()) self->verificationAlert_ = nullptr;
  co_return answer;
}

}  // namespace varnex::app

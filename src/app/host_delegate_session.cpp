// Starting a live session: the refusals, the new session's configuration and its offer; the manual
// invitation that shows the offer; and whether a virtual extended display may be made now.

#include "app/host_delegate.h"

#include "app/app_log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QSysInfo>
#include <QTextBoundaryFinder>

namespace varnex::app {
namespace {

constexpr char kRecordNetworkUsageKey[] = "varnex.host.recordNetworkUsage";
constexpr int kMaxOfferNameCharacters = 64;

}  // namespace

QString HostDelegate::offerName(const QString& computerName) {
  if (computerName.isEmpty()) return QStringLiteral("My Mac");
  // Characters as a reader counts them: a letter with its combining marks, or an emoji, is one.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, computerName);
  int count = 0;
  while (graphemes.toNextBoundary() >= 0) {
    if (++count == kMaxOfferNameCharacters) return computerName.left(graphemes.position());
  }
  return computerName;
}

bool HostDelegate::extendedDisplayAvailable() const {
  return adaptiveDisplay_->allowsExtension() && adaptiveDisplay_->virtualDisplaysSupported() &&
         !adaptiveDisplay_->active() && !adaptiveDisplay_->busy() &&
         services_.permissions->screenCaptureAllowed() &&
         std::ranges::any_of(displays_, &ListedDisplay::main);
}

void HostDelegate::startSession(SessionStartParameters p, std::function<void(StartResult)> done) {
  const auto refuse = [&done](const char* why = "the session could not be made") {
    qCInfo(lcHost) << "no session started:" << why;
    done(std::unexpected(session::ProtocolFailure::unavailable));
  };
  const bool extended = p.extendedDisplaySize.has_value();
  if (displayChanging_) return refuse("the displays are changing");
  if (adaptiveDisplay_->busy()) return refuse("the adaptive display is busy");
  // While the cable is connected only a cable session may start.
  if (offlineUSBPipe_ && !p.offlineUSBPort) return refuse("the cable is connected");
  // A live session is never replaced.
  if (peer_ && !peer_->closed()) return refuse("a session is live");
  const int index = pickerIndexInRange();
  if (index < 0) return refuse("no display is chosen");
  if (!extended && c_.control->isChecked() && !services_.permissions->accessibilityTrusted())
    return refuse("input control is not permitted");
  if (!services_.displays->isOnline(pickerDisplays_[std::size_t(index)].displayID)) {
    reloadDisplays();  // the picker catches up with the change
    return refuse("the chosen display is offline");
  }
  // A display that reports no size cannot be streamed; its stream size would divide by zero.
  if (!cappedModeSize(pickerDisplays_[std::size_t(index)], 1)) return refuse("the display reports no size");
  if (extended && !extendedDisplayAvailable()) return refuse("no extended display can be made");

  // By the check above any session still held is closed: this only drops it and the pairing texts.
  stopSession();
  selectedDisplay_ = pickerDisplays_[std::size_t(index)];
  const ListedDisplay display = *selectedDisplay_;
  const session::DisplayGeometry capped = *cappedModeSize(display, 1);

  SessionConfiguration configuration{p, display.displayID};
  configuration.relayOnly = false;
  configuration.sharesDesktopAudio = c_.shareAudio->isChecked();
  configuration.microphone = std::nullopt;
  if (!extended && c_.control->isChecked()) configuration.microphone = selectedMicrophoneDestination();
  std::shared_ptr<LiveSession> session = services_.sessions->makeSession(configuration);
  if (!session) return refuse();

  if (p.trickle && settings_->value(QLatin1String(kRecordNetworkUsageKey), false).toBool()) {
    if (const std::optional<account::AccountUser> user = account_->user()) session->setUsageAccountID(user->id);
  }
  peer_ = session;
  QPointer<HostDelegate> weak = this;
  if (p.trickle && !extended) {
    session->extendedDisplayAvailable = [weak] { return weak && weak->extendedDisplayAvailable(); };
  }
  session->setCaptureResolution(
      session::StreamResolution::evenSize(double(display.width), double(display.height)));
  session->onCandidate = std::move(p.onCandidate);
  installSessionCallbacks(session, extended);
  if (!extended) {
    // An error leaves the half-made session in `peer`; the caller stops it.
    if (const std::optional<std::string> folder = services_.files->receiveFolder()) {
      if (auto opened = session->enableFileReceiving(*folder); !opened)
        return done(std::unexpected(opened.error()));
    }
    if (c_.shareClipboard->isChecked()) {
      if (auto opened = session->enableClipboard(); !opened) return done(std::unexpected(opened.error()));
    }
  }
  installStatusAndClose(session, p.offlineUSBPort);
  setStatus(QStringLiteral("Preparing a private connection…"));

  OfferRequest offer;
  offer.hostID = hostID_.toStdString();
  offer.name = offerName(QSysInfo::machineHostName()).toStdString();
  offer.trickle = p.trickle;
  if (extended) {
    offer.geometry = {1, p.extendedDisplaySize->width, p.extendedDisplaySize->height};
    offer.control = false;
  } else {
    offer.geometry = capped;
    offer.control = c_.control->isChecked();
  }
  std::weak_ptr<LiveSession> weakSession = session;
  session->makeOffer(offer, [weak, weakSession, done = std::move(done)](LiveSession::OfferResult result) {
    if (!result) return done(std::unexpected(result.error()));
    // The user may have stopped sharing, the viewer gone away or the computer gone to sleep meanwhile.
    const std::shared_ptr<LiveSession> current = weakSession.lock();
    if (!weak || !current || weak->peer_ != current || current->closed()) {
      return done(std::unexpected(session::ProtocolFailure::unavailable));
    }
    done(std::move(*result));
  });
}

void HostDelegate::createInvitation() {
  stopSharing();
  QPointer<HostDelegate> weak = this;
  startSession(SessionStartParameters{}, [weak](StartResult offer) {
    if (!weak) return;
    if (offer) {
      weak->c_.invitation->setPlainText(QString::fromStdString(*offer));
      return;
    }
    qCInfo(lcHost) << "no invitation made:" << session::caseName(offer.error()).data();
    weak->stopSession();
    weak->setStatus(QStringLiteral("Check display and screen/control permissions before pairing."));
  });
}

}  // namespace varnex::app

// The display list: listing, the picker and the displays offered to viewers, the stops when the shared
// display goes away or is blocked, the display-access sheet, and resuming availability after launch
// and wake.

#include "app/host_delegate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace varnex::app {
namespace {

// Settings key for the blocked displays, stored as a list of display identifiers.
constexpr char kBlockedDisplaysKey[] = "varnex.host.blockedDisplays.v1";

// Duplicates collapse, so membership checks need no ordering.
std::set<std::string> asSet(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }

}  // namespace

session::StreamResolution HostDelegate::nativeResolution(const ListedDisplay& display) {
  return session::StreamResolution::evenSize(double(display.width), double(display.height));
}

QDialog* HostDelegate::displayAccessAlert() const { return displayAccessAlert_.data(); }

QString HostDelegate::displayTitle(const ListedDisplay& display) const {
  return app::displayTitle(display, virtualDisplays());
}

// Collects the model's virtual display, the session's fitted screen and those being retired, which
// titles and filters use to tell virtual displays apart.
VirtualDisplays HostDelegate::virtualDisplays() const {
  VirtualDisplays v;
  v.modelDisplayID = adaptiveDisplay_->displayID();
  if (sessionAdaptiveScreen_) v.sessionDisplayID = sessionAdaptiveScreen_->displayID;
  v.retiringIDs = retiringAdaptiveIDs_;
  return v;
}

// Read from settings on every call; a missing key gives an empty list, so nothing is blocked.
std::vector<std::string> HostDelegate::loadBlockedDisplays() const {
  std::vector<std::string> blocked;
  for (const QString& id : settings_->value(QLatin1String(kBlockedDisplaysKey)).toStringList())
    blocked.push_back(id.toStdString());
  return blocked;
}

// Guards against -1 from an empty picker and against an index past the stored list.
int HostDelegate::pickerIndexInRange() const {
  const int index = c_.picker->currentIndex();
  return index >= 0 && index < int(pickerDisplays_.size()) ? index : -1;
}

// The session's fitted screen joins the offer only while it has an identifier that is not blocked;
// the blocked list is read afresh on each call.
std::vector<ListedDisplay> HostDelegate::offeredDisplays() const {
  std::vector<ListedDisplay> offered = shareableDisplays_;
  if (sessionAdaptiveScreen_ && sessionAdaptiveScreen_->identifier &&
      !asSet(loadBlockedDisplays()).contains(*sessionAdaptiveScreen_->identifier)) {
    offered.push_back(*sessionAdaptiveScreen_);
  }
  return offered;
}

void HostDelegate::refreshDisplays() { reloadDisplays(); }

// Each reload takes a new generation number, so listings that come back out of order can be told
// apart; without permission the pending startup and wake resumes are dropped rather than kept for
// later.
void HostDelegate::reloadDisplays() {
  const std::int64_t generation = ++displayRefreshGeneration_;
  displayChanging_ = true;
  if (!services_.permissions->screenCaptureAllowed()) {
    displayChanging_ = false;
    startupPending_ = false;
    wakeResume_.reset();
    setStatus(QStringLiteral("Screen Recording permission is needed. Click Permissions to set it up."));
    return;
  }
  QPointer<HostDelegate> weak = this;
  services_.displays->listDisplays([weak, generation](DisplayCatalogue::Listing listing) {
    if (weak) weak->displaysListed(generation, std::move(listing));
  });
}

// The stop of a shared display that went away or is no longer allowed. The reason is shown only when
// a session was held: with none, nothing was being shared and the listing's own status follows.
bool HostDelegate::stopForDisplay(const QString& text) {
  // Sampled before stopSession, which is what decides whether the reason is shown.
  const bool held = peer_ != nullptr;
  if (accountLink_) accountLink_->finish();
  stopSession();
  if (held) setStatus(text);
  return held;
}

// A failed listing always sets the error status, but only the newest generation clears the
// changing flag and pending display; the startup resume is left pending.
void HostDelegate::displaysListed(std::int64_t generation, DisplayCatalogue::Listing listing) {
  if (!listing) {
    setStatus(QStringLiteral("Cannot list displays. Check Screen Recording permission and relaunch."));
    if (displayRefreshGeneration_ == generation) {
      displayChanging_ = false;
      pendingDisplayID_.reset();
    }
    return;
  }
  // A newer listing is on its way: this one changes nothing.
  if (displayRefreshGeneration_ != generation) return;

  // Taken before the list is replaced, while the picker still indexes the old list.
  std::optional<std::uint32_t> watched = pendingDisplayID_;
  if (!watched) {
    if (const int index = pickerIndexInRange(); index >= 0)
      watched = pickerDisplays_[std::size_t(index)].displayID;
  }
  displays_ = onlineDisplays(*listing);
  bool stopped = false;
  // Sharing stops only when the watched display vanished and it is the one selected.
  if (watched &&
      std::ranges::none_of(displays_, [&](const ListedDisplay& d) { return d.displayID == *watched; }) &&
      selectedDisplay_ && selectedDisplay_->displayID == *watched) {
    stopped = stopForDisplay(QStringLiteral("The shared display disconnected. Sharing stopped."));
  }
  // Written this way so applyDisplays always runs; with `stopped ||` first, a stop above would
  // skip it.
  stopped = applyDisplays() || stopped;
  // The ready status would overwrite a stop reason, so it is shown only with no session and no
  // stop.
  if (!peer_ && !stopped) {
    setStatus(displays_.empty()
                  ? QStringLiteral("No capturable display is available.")
                  : QStringLiteral(
                        "Ready. Allow connection requests, then select this computer on your other device."));
  }
  // The startup resume runs once from saved settings; otherwise a queued wake resume is consumed.
  if (startupPending_) {
    startupPending_ = false;
    if (auto saved = availability_->loadResumeSettings()) resumeAvailability(*saved);
  } else if (wakeResume_) {
    const session::HostResumeSettings settings = std::move(*wakeResume_);
    wakeResume_.reset();
    resumeAvailability(settings);
  }
  displayChanging_ = false;
  pendingDisplayID_.reset();
}

// Rebuilds the shareable list and the picker, stops a session whose display is no longer allowed,
// then republishes the offer to an open session; returns whether it stopped one.
bool HostDelegate::applyDisplays() {
  const std::set<std::string> blocked = asSet(loadBlockedDisplays());
  const VirtualDisplays virtuals = virtualDisplays();
  shareableDisplays_ = shareableDisplays(displays_, blocked, virtuals);
  pickerDisplays_ = shareableDisplays_;

  c_.picker->clear();
  for (const ListedDisplay& display : pickerDisplays_) c_.picker->addItem(displayTitle(display));
  const QVariant stored = settings_->value(QLatin1String(kDefaultDisplayKey));
  // An absent setting gives no default identifier.
  const std::optional<std::string> defaultIdentifier =
      stored.isValid() ? std::optional(stored.toString().toStdString()) : std::nullopt;
  c_.picker->setCurrentIndex(preferredPickerIndex(pickerDisplays_, pendingDisplayID_, defaultIdentifier));

  const std::vector<ListedDisplay> offered = offeredDisplays();
  StopInputs stop;
  stop.selectedDisplay = selectedDisplay_;
  stop.switchingToDisplayID = switchingToDisplayID_;
  for (const ListedDisplay& d : offered) stop.allowedIDs.insert(d.displayID);
  stop.retiringIDs = retiringAdaptiveIDs_;
  stop.blocked = blocked;
  bool stopped = false;
  if (activeDisplayNoLongerAllowed(stop,
                                   [this](std::uint32_t id) { return services_.displays->isOnline(id); })) {
    stopped = stopForDisplay(QStringLiteral("The active display is no longer allowed. Sharing stopped."));
  }

  // A normal session gets the full offer; an extended-display session is sent only its own fitted
  // display, and only when that is the one selected.
  if (peer_ && !peer_->closed() && selectedDisplay_ && selectedDisplay_->identifier) {
    if (const std::optional<session::DisplayGeometry> geometry = peer_->activeGeometry()) {
      if (!peer_->extendedDisplaySize()) {
        peer_->setShareableDisplays(makeShareableDisplays(offered, virtuals), *selectedDisplay_->identifier,
                                    *geometry);
      } else if (sessionAdaptiveScreen_ && sessionAdaptiveScreen_->displayID == selectedDisplay_->displayID) {
        peer_->setShareableDisplays(makeShareableDisplays({*selectedDisplay_}, virtuals),
                                    *selectedDisplay_->identifier, *geometry);
      }
    }
  }
  return stopped;
}

// Saves the picked display as the default; a running session keeps its display, and only an idle
// controller adopts the pick.
void HostDelegate::defaultDisplayChanged() {
  const int index = pickerIndexInRange();
  if (index < 0) return;
  const ListedDisplay& display = pickerDisplays_[std::size_t(index)];
  if (!display.identifier) return;
  settings_->setValue(QLatin1String(kDefaultDisplayKey), QString::fromStdString(*display.identifier));
  if (!peer_) selectedDisplay_ = display;
  if (availability_->resumeEnabled()) availability_->setResumeEnabled(true);
}

// Only one sheet at a time: a second request raises the open one.
void HostDelegate::manageDisplayAccess() {
  if (displayAccessAlert_) {
    displayAccessAlert_->raise();
    return;
  }
  auto* alert = new QDialog(window_.get());
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setWindowTitle(QStringLiteral("Displays available to your devices"));
  // A sheet: it blocks the main window only.
  alert->setWindowModality(Qt::WindowModal);
  displayAccessAlert_ = alert;

  auto* layout = new QVBoxLayout(alert);
  auto* message = new QLabel(QStringLiteral("Displays available to your devices"));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel(QStringLiteral(
      "Devices you approve can switch among displays allowed here. Changes apply immediately, including to "
      "trusted devices."));
  informative->setWordWrap(true);
  layout->addWidget(message);
  layout->addWidget(informative);

  displayAccessRows_.clear();
  auto* rows = new QWidget;
  auto* rowLayout = new QVBoxLayout(rows);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(10);
  rowLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // Each row is used through its identifier, so the rows given must all carry one; a tick means
  // allowed.
  for (const ListedDisplay& display : accessSheetRows(displays_, sessionAdaptiveScreen_, virtualDisplays())) {
    auto* box = new QCheckBox(displayTitle(display));
    const std::vector<std::string> blocked = loadBlockedDisplays();  // read again for each row
    box->setChecked(std::ranges::find(blocked, *display.identifier) == blocked.end());
    rowLayout->addWidget(box);
    displayAccessRows_.emplace_back(*display.identifier, box);
  }
  const int count = int(displayAccessRows_.size());
  // Each row takes 34 pixels with 100 as the least, and the scroll area stops at 300: 5 rows give
  // 170 for both, 10 rows give 340 inside a 300 pane.
  const int stackHeight = std::max(34 * count, 100);
  rows->setFixedSize(420, stackHeight);
  auto* scroll = new QScrollArea;
  scroll->setFixedSize(440, std::min(stackHeight, 300));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The bar shows from 8 rows on, although 8 rows at 272 still fit in the pane.
  scroll->setVerticalScrollBarPolicy(count > 7 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  scroll->setWidget(rows);
  layout->addWidget(scroll);

  auto* buttons = new QDialogButtonBox;
  QPushButton* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  save->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, alert, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, alert, &QDialog::reject);
  layout->addWidget(buttons);
  // Save, Cancel and closing the sheet all end here, with only Accepted saving.
  connect(alert, &QDialog::finished, this,
          [this](int result) { saveDisplayAccess(result == QDialog::Accepted); });
  alert->open();
}

// The pointer and rows are cleared before anything else, on cancel too; a row whose box is gone
// counts as unticked.
void HostDelegate::saveDisplayAccess(bool save) {
  displayAccessAlert_.clear();
  const auto rows = std::exchange(displayAccessRows_, {});
  if (!save) return;
  std::vector<std::string> identifiers;
  std::vector<bool> ticked;
  for (const auto& [identifier, box] : rows) {
    identifiers.push_back(identifier);
    ticked.push_back(box && box->isChecked());
  }
  QStringList stored;
  for (const std::string& id : blockedAfterSave(identifiers, ticked, loadBlockedDisplays()))
    stored << QString::fromStdString(id);
  settings_->setValue(QLatin1String(kBlockedDisplaysKey), stored);
  // If applying the new list stopped a session, that stop's reason stays instead of the update
  // message.
  if (!applyDisplays()) {
    setStatus(QStringLiteral("Display access updated. Connected devices now see only allowed displays."));
  }
  fitContent();
}

// The model's virtual display is never a resume candidate; resumableAccess weighs the account,
// host, candidates and permissions, and a refusal, or a display no longer in the picker, only sets
// the paused status.
void HostDelegate::resumeAvailability(const session::HostResumeSettings& settings) {
  std::vector<std::uint32_t> candidates;
  const std::optional<std::uint32_t> modelDisplay = adaptiveDisplay_->displayID();
  for (const ListedDisplay& d : pickerDisplays_) {
    if (d.displayID != modelDisplay) candidates.push_back(d.displayID);
  }
  const std::optional<account::AccountUser> user = account_->user();
  const std::optional<std::string> accountID = user ? std::optional(user->id) : std::nullopt;
  const std::optional<session::TrustedAccess> access = settings.resumableAccess(
      accountID, hostID_.toStdString(), candidates, services_.permissions->screenCaptureAllowed(),
      services_.permissions->accessibilityTrusted());
  const auto entry = access ? std::ranges::find(pickerDisplays_, access->displayID, &ListedDisplay::displayID)
                            : pickerDisplays_.end();
  if (!access || entry == pickerDisplays_.end()) {
    setStatus(
        QStringLiteral("Automatic availability is paused. Check your account, saved display and this "
                       "computer's permissions, then allow connection requests."));
    return;
  }
  c_.picker->setCurrentIndex(int(entry - pickerDisplays_.begin()));
  c_.control->setChecked(access->control);
  c_.shareAudio->setChecked(access->audio);
  c_.shareClipboard->setChecked(access->clipboard);
  c_.remoteOnlyAudio->setEnabled(access->audio);
  // A resumed availability always starts with file receiving off.
  services_.files->clearReceiveFolder();
  c_.folderStatus->setText(QStringLiteral("File receiving is off"));
  c_.disableFilesButton->setEnabled(false);
  if (accountLink_) accountLink_->setEnabled(true);
}

}  // namespace varnex::app

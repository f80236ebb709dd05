/*
 * Builds the trusted-devices screen: a header with Done, the follow-host-settings switch, a
 * scrolling list of account grants and USB approvals, an empty-state panel shown in the list's
 * place, and a status line. The lists come from the callbacks in TrustedDevicesInputs. readLists
 * copies them into grants_ and usbGrants_, and rebuildRows recreates every row from those copies.
 * showEvent reloads the lists on each programmatic show. Each revoke re-reads the lists and
 * reports through the status line. The switch is stored in the shared QSettings and decides the
 * second line of each account row.
 */
#include "app/trusted_devices_view.h"

#include "app/app_log.h"
#include "app/symbol_image.h"
#include "app/varnex_theme.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShowEvent>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// A wrapping label in the theme's secondary colour and the theme font of `size`, owned by
// `parent`.
QLabel* caption(const QString& text, int size, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // names and details of devices come from the devices
  label->setWordWrap(true);
  label->setFont(themeFont(size));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(VarnexTheme::secondary().name()));
  return label;
}

// createdAt counts seconds since the epoch and may be fractional, so 1.5 becomes 1500 ms;
// QDateTime shows it in local time.
QString approvedText(double createdAt) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(createdAt * 1000.0));
  const QLocale locale;
  // An abbreviated date and a short time in the user's own format.
  return QStringLiteral("Approved ") + locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) +
         QStringLiteral(" at ") + locale.toString(when.time(), QLocale::ShortFormat);
}

}  // namespace

TrustedDevicesView::TrustedDevicesView(TrustedDevicesInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("trustedDevicesView"));
  setMinimumSize(520, 380);
  // Without settings the switch starts off, and changes to it are not stored.
  if (inputs_.settings) follow_ = inputs_.settings->value(QLatin1String(kFollowHostSettingsKey), false).toBool();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(16);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Trusted devices"), this);
  title->setFont(themeFont(kTitle2Size, QFont::Bold));
  auto* done = new QPushButton(QStringLiteral("Done"), this);
  done->setObjectName(QStringLiteral("trustedDone"));
  done->setDefault(true);
  done->setAutoDefault(true);
  // A missing `done` callback makes the button do nothing.
  connect(done, &QPushButton::clicked, this, [this] {
    if (inputs_.done) inputs_.done();
  });
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(done);
  column->addLayout(header);

  column->addWidget(
      caption(QStringLiteral("These devices can reconnect without another approval. Account "
                             "connections require connection requests to be on. Wired "
                             "approvals require USB and Extended Display. This computer's permissions "
                             "still apply."),
              13, this));
  switch_ = new QCheckBox(QStringLiteral("Trusted devices use enabled Host features"), this);
  switch_->setObjectName(QStringLiteral("followHostSettings"));
  switch_->setPalette(VarnexTheme::controlPalette(switch_->palette()));
  switch_->setChecked(follow_);
  // Only the user's own changes count: setting the first value above calls nothing.
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) {
    follow_ = on;
    if (inputs_.settings) inputs_.settings->setValue(QLatin1String(kFollowHostSettingsKey), on);
    // The rows switch between the access summary and the follow text before the controller is told
    // of the change.
    rebuildRows();
    if (inputs_.onPolicyChange) inputs_.onPolicyChange();
  });
  column->addWidget(switch_);
  column->addWidget(caption(QStringLiteral("With this on, the devices listed here automatically receive the "
                                           "access you enable in Varnex Host."),
                            11, this));

  auto* scroll = new QScrollArea(this);
  // Kept so that rebuildRows can hide the list whenever the empty panel shows.
  scroll_ = scroll;
  scroll->setObjectName(QStringLiteral("trustedList"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  list_ = new QWidget(scroll);
  list_->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  rows_ = new QVBoxLayout(list_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(6);
  // This stretch stays the last item: rebuildRows removes everything before it and inserts rows
  // ahead of it, so rows pack at the top.
  rows_->addStretch(1);
  scroll->setWidget(list_);
  column->addWidget(scroll, 1);

  empty_ = new QWidget(this);
  empty_->setObjectName(QStringLiteral("trustedEmpty"));
  auto* emptyColumn = new QVBoxLayout(empty_);
  auto* emptyIcon = new QLabel(empty_);
  emptyIcon->setPixmap(symbolPixmap(QStringLiteral("lock.shield"), VarnexTheme::secondary(), 40,
                                    devicePixelRatioF()));
  emptyIcon->setAlignment(Qt::AlignCenter);
  auto* emptyTitle = new QLabel(QStringLiteral("No trusted devices"), empty_);
  emptyTitle->setFont(themeFont(kTitle2Size, QFont::Bold));
  emptyTitle->setAlignment(Qt::AlignCenter);
  auto* emptyText = caption(QStringLiteral("Approve a connection with matching codes, then select “Trust this "
                                           "device” to remember your iPhone or iPad."),
                            13, empty_);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyColumn->addStretch(1);
  emptyColumn->addWidget(emptyIcon);
  emptyColumn->addWidget(emptyTitle);
  emptyColumn->addWidget(emptyText);
  emptyColumn->addStretch(1);
  // The list and the empty panel both take the stretch; rebuildRows makes exactly one of them
  // visible.
  column->addWidget(empty_, 1);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("trustedStatus"));
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setFont(themeFont(13));
  // Stays hidden until setStatus is given non-empty text.
  status_->setVisible(false);
  column->addWidget(status_);
  column->addWidget(caption(QStringLiteral("Trust lasts until revoked. Signing out ends connections but keeps "
                                           "these local approvals for the same account. Temporary browser "
                                           "connections still require approval."),
                            11, this));
  // Built from the still-empty copies, so the empty panel shows until the first reload on show.
  rebuildRows();
}

// An unset allDisplays counts as false. For example, control and clipboard alone give "Selected
// display, keyboard and pointer, clipboard".
QString TrustedDevicesView::accessSummary(const session::TrustedAccess& access) {
  QStringList parts;
  parts << (access.allDisplays.value_or(false) ? QStringLiteral("All host-approved displays")
                                               : QStringLiteral("Selected display"));
  if (access.control) parts << QStringLiteral("keyboard and pointer");
  if (access.audio) parts << QStringLiteral("desktop audio");
  if (access.clipboard) parts << QStringLiteral("clipboard");
  if (access.fileTransfer) parts << QStringLiteral("file receiving");
  if (access.microphone) parts << QStringLiteral("remote microphone");
  return parts.join(QStringLiteral(", "));
}

QString TrustedDevicesView::status() const { return status_->text(); }

void TrustedDevicesView::setStatus(const QString& text) {
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
}

void TrustedDevicesView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous shows, which come from the window system, keep the current rows; shows the program
  // asks for re-read both lists.
  if (!event->spontaneous()) reload();
}

// Returns false when either list fails. The account list is read first, and its failure skips the
// USB read. A missing callback yields a default expected holding an empty list, which counts as
// read. Rows are rebuilt even after a failure, from whatever the copies hold.
bool TrustedDevicesView::readLists() {
  bool read = true;
  if (auto loaded = inputs_.load ? inputs_.load() : TrustResult<std::vector<session::TrustedDeviceGrant>>{}) {
    grants_ = std::move(*loaded);
    if (auto usb = inputs_.loadUSB ? inputs_.loadUSB() : TrustResult<std::vector<session::USBTrustedDevice>>{}) {
      usbGrants_ = std::move(*usb);
    } else {
      qCWarning(lcHost) << "the USB approvals could not be read:" << usb.error().c_str();
      read = false;
    }
  } else {
    // The USB list is left as it was.
    qCWarning(lcHost) << "the trusted devices could not be read:" << loaded.error().c_str();
    read = false;
  }
  rebuildRows();
  return read;
}

void TrustedDevicesView::reload() {
  // A successful reload leaves any earlier status text in place; only a failure sets it.
  if (!readLists()) setStatus(QString::fromLatin1(kReadFailed));
}

void TrustedDevicesView::revoke(const session::TrustedDeviceGrant& grant) {
  // A missing callback is reported like a failed revoke.
  const auto done = inputs_.revoke ? inputs_.revoke(grant) : TrustResult<void>(std::unexpected("no revoke"));
  if (!done) {
    qCWarning(lcHost) << "a trusted device could not be revoked:" << done.error().c_str();
    // After a failed revoke the lists are not re-read, so the rows stay as they were.
    return setStatus(QString::fromUtf8(kRevokeFailed));
  }
  // A list that cannot be read afterwards is said too: the rows may still show the revoked device.
  const bool read = readLists();
  setStatus(QString::fromUtf8(kRevoked) + (read ? QString() : QStringLiteral(" ") + QString::fromLatin1(kReadFailed)));
}

void TrustedDevicesView::revokeUSB(const session::USBTrustedDevice& device) {
  const auto done =
      inputs_.revokeUSB ? inputs_.revokeUSB(device) : TrustResult<void>(std::unexpected("no revoke"));
  if (!done) {
    qCWarning(lcHost) << "a USB approval could not be revoked:" << done.error().c_str();
    return setStatus(QString::fromUtf8(kUSBRevokeFailed));
  }
  const bool read = readLists();
  setStatus(QString::fromUtf8(kUSBRevoked) +
            (read ? QString() : QStringLiteral(" ") + QString::fromLatin1(kReadFailed)));
}

// One list row: symbol, plain-text name and caption lines, and a Revoke button. The button's
// accessible name tells which device it removes, and clicking it runs revokeAction.
QWidget* TrustedDevicesView::row(const QString& symbol, const QString& name, const QStringList& lines,
                                 const QString& accessibleName, std::function<void()> revokeAction) {
  auto* row = new QFrame(list_);
  row->setObjectName(QStringLiteral("trustedRow"));
  row->setStyleSheet(QStringLiteral("#trustedRow { background: %1; border-radius: 8px; }")
                         .arg(VarnexTheme::surface().name()));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(12);
  auto* icon = new QLabel(row);
  icon->setPixmap(symbolPixmap(symbol, VarnexTheme::highlight(), 22, devicePixelRatioF()));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(5);
  auto* title = new QLabel(name, row);
  title->setTextFormat(Qt::PlainText);
  title->setFont(themeFont(13, QFont::DemiBold));
  title->setWordWrap(true);
  texts->addWidget(title);
  for (const QString& line : lines) texts->addWidget(caption(line, 11, row));
  layout->addLayout(texts, 1);
  auto* revoke = new QPushButton(QStringLiteral("Revoke"), row);
  revoke->setAutoDefault(false);
  revoke->setAccessibleName(accessibleName);
  revoke->setStyleSheet(QStringLiteral("color: #ff6b6b;"));  // destructive
  connect(revoke, &QPushButton::clicked, this, [action = std::move(revokeAction)] { action(); });
  layout->addWidget(revoke, 0, Qt::AlignTop);
  return row;
}

void TrustedDevicesView::rebuildRows() {
  // count() > 1 leaves the trailing stretch; each pass takes item 0, so the old rows come off
  // front to back.
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    // deleteLater rather than delete: a Revoke click rebuilds the rows from inside that row's own
    // button signal, so the row must live until control returns to the event loop.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // Account grants come first, then USB approvals, each in list order, all ahead of the stretch.
  int at = 0;
  for (const auto& grant : grants_) {
    const QString name = QString::fromStdString(grant.name);
    // With the switch on, every account row shows the follow text instead of its stored access.
    const QString second =
        follow_ ? QStringLiteral("Uses enabled Host features") : accessSummary(grant.access);
    // The lambda holds a copy of the grant, so it stays valid after readLists replaces grants_.
    rows_->insertWidget(at++, row(QStringLiteral("iphone.and.ipad"), name, {second, approvedText(grant.createdAt)},
                                  QStringLiteral("Revoke access for ") + name, [this, grant] { revoke(grant); }));
  }
  for (const auto& device : usbGrants_) {
    const QString name = QString::fromStdString(device.name);
    rows_->insertWidget(
        at++, row(QStringLiteral("cable.connector"), name,
                  {device.allowsAudio ? QStringLiteral("Wired Extended Display and desktop audio")
                                      : QStringLiteral("Wired Extended Display")},
                  QStringLiteral("Revoke USB access for ") + name, [this, device] { revokeUSB(device); }));
  }
  // The empty panel replaces the list only when both lists are empty; a single USB approval keeps
  // the list shown.
  const bool empty = grants_.empty() && usbGrants_.empty();
  empty_->setVisible(empty);
  scroll_->setVisible(!empty);
}

}  // namespace varnex::app

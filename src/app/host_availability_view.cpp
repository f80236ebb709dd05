/*
 * Builds the availability settings screen and keeps its controls in step with the model. Each
 * switch reacts to the user's clicked signal only: the handler calls the model's setter, then
 * refresh, which rewrites every control from the model's published values. A change the model
 * refuses therefore springs back. The view also registers as the model's observer, so changes that
 * come from elsewhere, such as the timer's power text, show without a click; that registration
 * lapses when the view is destroyed. Showing the view by program re-reads the login state and
 * scans the tunnel again.
 */
#include "app/host_availability_view.h"

#include "app/host_availability_model.h"
#include "app/symbol_image.h"
#include "app/varnex_theme.h"
#include "platform/linux/availability_backends.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// Builds a word-wrapped small caption in the theme's secondary colour, parented to the given
// widget.
QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(themeFont(11));
  label->setStyleSheet(QStringLiteral("color: %1;").arg(VarnexTheme::secondary().name()));
  return label;
}

QFrame* divider(QWidget* parent) {
  // Builds a horizontal rule; the colour is written with its alpha (HexArgb), so a partly
  // transparent border colour keeps its transparency in the style sheet.
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: %1;").arg(VarnexTheme::border().name(QColor::HexArgb)));
  return line;
}

}  // namespace

HostAvailabilityView::HostAvailabilityView(HostAvailabilityModel& model, std::function<void()> done,
                                           QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("availabilityView"));
  // The width is fixed; refresh later sets the height that the wrapped text needs at this width.
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(18);

  auto* header = new QHBoxLayout;
  auto* title = new QLabel(QStringLiteral("Available while you're away"), this);
  title->setFont(themeFont(kTitle2Size, QFont::Bold));
  auto* doneButton = new QPushButton(QStringLiteral("Done"), this);
  doneButton->setObjectName(QStringLiteral("availabilityDone"));
  // As the default button, Done takes the Enter key.
  doneButton->setDefault(true);
  connect(doneButton, &QPushButton::clicked, this, [done = std::move(done)] {
    // The callback was moved into the lambda; without one, Done does nothing.
    if (done) done();
  });
  header->addWidget(title);
  header->addStretch(1);
  header->addWidget(doneButton);
  column->addLayout(header);

  // Each switch gets an object name, so it can be found by name with findChild, and the theme's
  // control palette.
  const auto toggle = [this](const char* name, const QString& text) {
    auto* box = new QCheckBox(text, this);
    box->setObjectName(QString::fromLatin1(name));
    box->setPalette(VarnexTheme::controlPalette(box->palette()));
    return box;
  };
  login_ = toggle("availabilityLogin", QStringLiteral("Open Varnex Host when I log in"));
  column->addWidget(login_);
  // This button shows only while the login item needs approval; refresh sets its visibility.
  loginSettings_ = new QPushButton(QStringLiteral("Open startup applications…"), this);
  loginSettings_->setObjectName(QStringLiteral("availabilityLoginSettings"));
  column->addWidget(loginSettings_, 0, Qt::AlignLeft);
  resume_ = toggle("availabilityResume", QStringLiteral("Resume connection requests when Varnex opens"));
  column->addWidget(resume_);
  column->addWidget(caption(
      QStringLiteral("Uses this account and the displays allowed in Host settings. Trusted devices can "
                     "reconnect; other devices still need matching-code approval. Stop sharing turns this "
                     "option off. File receiving always requires a new folder selection."),
      this));
  keepAwake_ = toggle("availabilityKeepAwake",
                      QStringLiteral("Keep this computer awake while plugged in and accepting requests"));
  column->addWidget(keepAwake_);
  powerStatus_ = new QLabel(this);
  powerStatus_->setObjectName(QStringLiteral("availabilityPowerStatus"));
  powerStatus_->setWordWrap(true);
  powerStatus_->setFont(themeFont(13));
  column->addWidget(powerStatus_);
  wakeDisplay_ = toggle("availabilityWakeDisplay", QStringLiteral("Wake displays for an approved connection"));
  column->addWidget(wakeDisplay_);
  column->addWidget(
      caption(QStringLiteral("A person near this computer may see its display light up. The computer must "
                             "already be running."),
              this));
  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("availabilityMessage"));
  message_->setWordWrap(true);
  message_->setFont(themeFont(13));
  column->addWidget(message_);
  column->addWidget(divider(this));

  auto* tunnel = new QHBoxLayout;
  tunnelIcon_ = new QLabel(this);
  tunnelText_ = new QLabel(this);
  tunnelText_->setObjectName(QStringLiteral("availabilityTunnel"));
  auto* check = new QPushButton(QStringLiteral("Check"), this);
  check->setObjectName(QStringLiteral("availabilityTunnelCheck"));
  // The Check button does not become the default on focus, so Enter keeps going to Done.
  check->setAutoDefault(false);
  auto* get = new QLabel(QStringLiteral("<a href=\"%1\">Get Tailscale</a>").arg(QLatin1String(kTunnelDownloadURL)),
                         this);
  // The link opens in the desktop's browser through Qt, with no handler in this view.
  get->setOpenExternalLinks(true);
  tunnel->addWidget(tunnelIcon_);
  tunnel->addWidget(tunnelText_);
  tunnel->addStretch(1);
  tunnel->addWidget(check);
  tunnel->addWidget(get);
  column->addLayout(tunnel);
  column->addWidget(caption(QStringLiteral("Connect both devices to the same Tailscale network, then enable "
                                           "Prefer Tailscale on your iPhone or iPad."),
                            this));
  column->addWidget(divider(this));
  column->addWidget(caption(
      QStringLiteral(
          "Keep your computer connected to power and the internet. Login startup begins after you log "
          "in; it cannot unlock an encrypted disk after a restart. Closing a laptop lid, choosing "
          "Sleep, power loss or logout can make the computer unavailable. A capturable X display is "
          "still required."),
      this));

  // The switches act on the user's clicks only; refresh() sets them back to the model's values.
  connect(login_, &QCheckBox::clicked, this, [this](bool on) {
    // The model may already refresh the view through its observer when it publishes; the explicit
    // refresh also covers a change the model did not publish.
    model_.setLoginEnabled(on);
    refresh();
  });
  // The handler captures nothing, so it does not depend on the view's state.
  connect(loginSettings_, &QPushButton::clicked, this, [] {
    // The desktop's own settings decide where startup applications are managed; the folder holding
    // the entries is the one place every desktop shares.
    QDesktopServices::openUrl(QUrl::fromLocalFile(
        QString::fromStdString(platform::XdgAutostartLoginItem::userAutostartFolder().string())));
  });
  connect(resume_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setResumeEnabled(on);
    refresh();
  });
  connect(keepAwake_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setKeepAwake(on);
    refresh();
  });
  connect(wakeDisplay_, &QCheckBox::clicked, this, [this](bool on) {
    model_.setWakeDisplay(on);
    refresh();
  });
  // The tunnel result is kept in the view, not the model, and changes only when Check is pressed
  // or the view is shown.
  connect(check, &QPushButton::clicked, this, &HostAvailabilityView::checkTunnel);
  // The view itself is the context, so the observer stops being called once the view is destroyed.
  model_.observe(this, [this] { refresh(); });
  // The first refresh fills every control before the view is first shown.
  refresh();
}

void HostAvailabilityView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimised window is
  // restored, so only a show by program re-reads the login item and the tunnel.
  if (event->spontaneous()) return;
  // refreshLogin publishes, which refreshes the view through the observer before the tunnel check
  // refreshes it again.
  model_.refreshLogin();
  checkTunnel();
}

void HostAvailabilityView::checkTunnel() {
  // The scan runs on the main thread when asked, and its result is stored for refresh to draw.
  tunnelConnected_ = model_.tunnelConnected();
  refresh();
}

void HostAvailabilityView::refresh() {
  // setChecked does not emit clicked, so writing the model's values back cannot loop into the
  // setters.
  login_->setChecked(model_.loginEnabled());
  loginSettings_->setVisible(model_.loginNeedsApproval());
  resume_->setChecked(model_.resumeEnabled());
  keepAwake_->setChecked(model_.keepAwake());
  powerStatus_->setText(QString::fromStdString(model_.powerStatus()));
  wakeDisplay_->setChecked(model_.wakeDisplay());
  message_->setText(QString::fromStdString(model_.message()));
  // An empty message is hidden, so it leaves no blank gap in the column.
  message_->setVisible(!model_.message().empty());
  tunnelIcon_->setPixmap(symbolPixmap(tunnelConnected_ ? QStringLiteral("checkmark.circle") : QStringLiteral("network"),
                                      VarnexTheme::highlight(), 16, devicePixelRatioF()));
  tunnelText_->setText(tunnelConnected_ ? QStringLiteral("Tailscale detected on this computer")
                                        : QStringLiteral("Tailscale isn’t connected on this computer"));
  // Wrapped lines need the height they take at the fixed width.
  if (layout()->hasHeightForWidth()) {
    // The minimum height comes from the layout's height at the fixed 560 width, and resizing to it
    // lets the window shrink again when the text gets shorter.
    setMinimumHeight(layout()->totalHeightForWidth(kWidth));
    resize(kWidth, minimumHeight());
  }
}

}  // namespace varnex::app

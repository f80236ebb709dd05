/*
 * Runs the host application: it builds the main window, the tray item and the menus, opens the
 * settings windows, and connects the platform services, the availability model, the account store,
 * the file actions and the adaptive display to its own handlers. The constructor makes the
 * long-lived controls in c_, parented to a holder widget that is never shown, so they exist before
 * any window does. applicationDidFinishLaunching later places them in cards, and adding a control
 * to a layout reparents it there. Callbacks given to services capture a QPointer to the controller
 * and do nothing once it is gone. Each settings window is made on first use and reused.
 */
#include "app/host_delegate.h"
#include "platform/system_clock.h"

#include "app/accessible_check_box.h"
#include "app/app_log.h"
#include "app/host_card.h"
#include "app/host_id.h"
#include "app/host_sidebar.h"
#include "app/symbol_image.h"
#include "app/update_gate.h"
#include "app/varnex_hero.h"
#include "app/varnex_theme.h"
#include "app/wrapping_row.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QAccessible>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <algorithm>

namespace varnex::app {
namespace {

// These are the settings keys for the remote-only audio switch and for the chosen microphone
// route.
constexpr char kRemoteOnlyAudioKey[] = "varnex.host.remoteOnlyAudio";
constexpr char kMicrophoneRouteKey[] = "varnex.host.microphoneRoute";

// This text is shown when no user is signed in; the next one replaces it when a user is signed in,
// in accountUserDidChange.
const QString kAccountSignedOut = QStringLiteral("Sign in to the same Varnex account on your devices.");
const QString kAccountSignedIn = QStringLiteral(
    "Signed in. Allow connection requests to make this computer available. Approve each new device once; "
    "saved devices reconnect within their approved limits.");

// Writes a colour for style sheets with the alpha as a fraction. For example, an opaque colour
// gives an alpha of 1 and a fully transparent one gives 0.
QString colourCss(const QColor& colour) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(colour.alphaF());
}

void setTextColour(QWidget* widget, const QColor& colour) {
  // Window text, text and button text are all set, so the colour holds whether the widget draws as
  // a label, a text view or a button.
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  palette.setColor(QPalette::ButtonText, colour);
  widget->setPalette(palette);
}

// The colour rule of the column's labels: large text in the primary colour, the rest secondary.
void colourLabel(QLabel* label) {
  const QFont font = label->font();
  // pixelSize is -1 for a font sized in points, so the rounded point size is used instead. For
  // example, a size of 13 gets the secondary colour and a size of 16 gets the primary colour.
  const int size = font.pixelSize() > 0 ? font.pixelSize() : qRound(font.pointSizeF());
  setTextColour(label, size >= 16 ? VarnexTheme::text() : VarnexTheme::secondaryText());
}

// The window's labels carry names from viewers and phones (devices, folders, files): shown as written,
// never read as markup that could restyle or hide the window's own words.
QLabel* makeWrappingLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(themeFont(12));
  // Text can be selected with the mouse, so names and status lines can be copied, but the label
  // cannot be edited.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  colourLabel(label);
  return label;
}

QLabel* makeLineLabel(const QString& text) {
  auto* label = new QLabel(text);
  // A one-line label: plain text with no wrapping, so it keeps its natural width in rows.
  label->setTextFormat(Qt::PlainText);
  label->setFont(themeFont(12));
  colourLabel(label);
  return label;
}

QCheckBox* makeCheckBox(const QString& title) {
  auto* box = new QCheckBox(title);
  box->setFont(themeFont(13));
  box->setPalette(VarnexTheme::controlPalette(box->palette()));
  return box;
}

// This is declared ahead because makePlainButton uses it before its definition below.
QString bezelStyle(const QColor& bezel, const QColor& tint);

QPushButton* makePlainButton(const QString& title) {
  auto* button = new QPushButton(title);
  button->setFont(themeFont(12, QFont::Medium));
  button->setStyleSheet(bezelStyle(VarnexTheme::raised(), VarnexTheme::text()));
  return button;
}

QString bezelStyle(const QColor& bezel, const QColor& tint) {
  // Hover lightens the bezel to 125% and pressing darkens it to 120%. A disabled button shows
  // darkened secondary text on the surface colour.
  return QStringLiteral(
             "QPushButton { background-color: %1; color: %2; border: 1px solid %3; border-radius: 7px;"
             " padding: 4px 10px; }"
             "QPushButton:hover { background-color: %4; }"
             "QPushButton:pressed { background-color: %5; }"
             "QPushButton:disabled { color: %6; background-color: %7; }")
      .arg(bezel.name(), tint.name(), colourCss(VarnexTheme::border()), bezel.lighter(125).name(),
           bezel.darker(120).name(), VarnexTheme::secondaryText().darker(160).name(),
           VarnexTheme::surface().name());
}

QComboBox* makePopUp() {
  auto* popUp = new QComboBox;
  popUp->setFont(themeFont(12));
  // The pop-up widens to its longest entry but is never narrower than 140.
  popUp->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  popUp->setMinimumWidth(140);
  popUp->setPalette(VarnexTheme::controlPalette(popUp->palette()));
  return popUp;
}

QPlainTextEdit* makeTextView() {
  auto* view = new QPlainTextEdit;
  // The invitation and the answer use a monospaced font.
  view->setFont(monospacedThemeFont(11));
  return view;
}

// A log view: 125 high, at least 570 wide, plain text wrapping at the view's width.
void makeLogView(QPlainTextEdit* view, bool editable) {
  // Only the answer view is editable; the invitation view is filled by the controller and is
  // read-only to the user.
  view->setReadOnly(!editable);
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->setFixedHeight(125);
  view->setMinimumWidth(570);
  QPalette palette = view->palette();
  palette.setColor(QPalette::Base, VarnexTheme::panel());
  palette.setColor(QPalette::Text, VarnexTheme::text());
  view->setPalette(palette);
  view->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; }")
                          .arg(colourCss(VarnexTheme::border())));
}

// A horizontal row of views. Wrapping labels in a row never get less than 100 of width and take the
// room the row has left; the rest keep their natural width.
QWidget* makeWrappingRow(int spacing, std::initializer_list<QWidget*> views) {
  // The row gets a plain QWidget, so a HostCard stretches it to its full width.
  auto* row = new QWidget;
  auto* layout = new WrappingRow(row, spacing);
  for (QWidget* view : views) layout->addWidget(view);
  return row;
}

// Each word-wrapped label is given stretch 1 and a minimum width of 100. When the row has none, a
// trailing stretch packs the views to the left. For example, the status row gives the status label
// all the spare width and keeps Stop sharing at its natural width.
QWidget* makeRow(int spacing, std::initializer_list<QWidget*> views) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  bool stretched = false;
  for (QWidget* view : views) {
    auto* label = qobject_cast<QLabel*>(view);
    if (label && label->wordWrap()) {
      label->setMinimumWidth(100);
      layout->addWidget(view, 1);
      stretched = true;
    } else {
      layout->addWidget(view);
    }
  }
  if (!stretched) layout->addStretch(1);
  return row;
}

}  // namespace

HostDelegate::HostDelegate(std::shared_ptr<QSettings> settings, HostServices services, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), services_(std::move(services)) {
  // This runs before any check box is made, so it applies to every switch built below.
  makeCheckBoxToggleActAsClick();
  // The holder owns every control made here until layouts reparent them, so the controls are freed
  // even if launch never builds the window.
  controlsHolder_ = std::make_unique<QWidget>();
  // The scroll area starts under the holder and is detached in step 10 before going into the
  // window's layout.
  contentScroll_ = new QScrollArea(controlsHolder_.get());
  contentScroll_->setObjectName(QStringLiteral("contentScroll"));

  // The adaptive display and the availability model are made before the controls, since the
  // window's steps later attach callbacks to them.
  adaptiveDisplay_ = services_.makeAdaptiveDisplay();
  availability_ = services_.makeAvailability(settings_);

  // Reparents a freshly made widget to the holder and returns it, so each control can be made and
  // owned in one expression.
  const auto own = [this](auto* widget) {
    widget->setParent(controlsHolder_.get());
    return widget;
  };
  c_.incomingPicker = own(makePopUp());
  c_.acceptRequests = own(makeCheckBox(QStringLiteral("Allow connection requests")));
  c_.accountStatus = own(makeWrappingLabel(kAccountSignedOut));
  c_.permissionStatus = own(makeWrappingLabel(QStringLiteral("Checking permissions…")));
  c_.advancedStack = own(new QWidget);
  c_.advancedButton = own(makePlainButton(QStringLiteral("Show advanced local pairing")));
  c_.reviewButton = own(makePlainButton(QStringLiteral("Review request")));
  c_.declineButton = own(makePlainButton(QStringLiteral("Decline")));
  c_.openFolderButton = own(makePlainButton(QStringLiteral("Open attached folder in the file manager")));
  c_.disableFilesButton = own(makePlainButton(QStringLiteral("Disable file receiving")));
  c_.sendFilesButton = own(makePlainButton(QStringLiteral("Send files or folders…")));
  c_.pasteFilesButton = own(makePlainButton(QStringLiteral("Send copied files…")));
  c_.sendExportsButton = own(makePlainButton(QStringLiteral("Send finished exports…")));
  c_.cancelFileSendButton = own(makePlainButton(QStringLiteral("Cancel transfer")));
  c_.pauseFileSendButton = own(makePlainButton(QStringLiteral("Pause transfer")));
  c_.fileDeliveryStatus = own(makeWrappingLabel(QStringLiteral(
      "To receive files on your iPhone or iPad, open Attached Devices in its active session.")));

  account_ = services_.makeAccountStore();

  c_.picker = own(makePopUp());
  c_.status = own(makeWrappingLabel(
      QStringLiteral("Sign in, allow connection requests, then select this computer on your other device.")));
  c_.control = own(makeCheckBox(QStringLiteral("Allow keyboard and pointer control")));
  c_.shareAudio = own(makeCheckBox(QStringLiteral("Share the desktop's audio")));
  c_.remoteOnlyAudio = own(makeCheckBox(QStringLiteral("Play shared audio on the remote device only")));
  c_.audioRoutingStatus = own(makeWrappingLabel(QString()));
  c_.microphoneRoute = own(makePopUp());
  c_.shareClipboard = own(makeCheckBox(QStringLiteral("Allow clipboard read and write")));
  c_.invitation = own(makeTextView());
  c_.answer = own(makeTextView());

  c_.attachmentStatus = own(makeLineLabel(QStringLiteral("No mobile folder shared")));
  c_.folderStatus = own(makeLineLabel(QStringLiteral("File receiving is off")));

  // The host identity is read from settings once; the trust lists are later loaded and changed
  // under it.
  hostID_ = loadHostID(*settings_);
  // Without injected timers, the platform's system clock is used.
  timers_ = services_.timers ? services_.timers : platform::systemClock();
  // The controller binds itself as the recovery's host interface, and the recovery runs on the
  // same timers.
  runtime::WiredCaptureRecovery::Host& recoveryHost = *this;
  wiredRecovery_ = std::make_unique<runtime::WiredCaptureRecovery>(*timers_, recoveryHost);
}

HostDelegate::~HostDelegate() {
  // A session that outlives the controller's members must not call back into them.
  if (std::shared_ptr<LiveSession> session = std::exchange(peer_, nullptr)) {
    // The callbacks are cleared before close, so the session's closing report cannot reach a
    // controller that is being destroyed.
    session->onStatus = nullptr;
    session->onClose = nullptr;
    session->close("Sharing stopped.");
  }
  // The settings windows show the models, the store and the availability made after them: they go
  // first, so no screen outlives what it shows.
  accountWindow_.reset();
  // The windows are reset one by one in this order, before members declared earlier are destroyed.
  trustedDevicesWindow_.reset();
  availabilityWindow_.reset();
  adaptiveWindow_.reset();
}

// Builds a button with the sky-tinted bezel. A null action leaves it unconnected, for buttons that
// are wired to other objects.
QPushButton* HostDelegate::makeButton(const QString& title, void (HostDelegate::*action)()) {
  auto* button = new QPushButton(title);
  button->setFont(themeFont(12, QFont::Medium));
  button->setStyleSheet(bezelStyle(VarnexTheme::raised(), VarnexTheme::sky()));
  button->setCursor(Qt::PointingHandCursor);
  if (action) connect(button, &QPushButton::clicked, this, action);
  return button;
}

void HostDelegate::applicationDidFinishLaunching() {
  // 1. A dark application.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // The Fusion style is set first, so the application's palette and style sheet apply to controls
  // drawn in that style.
  QApplication::setPalette(VarnexTheme::applicationPalette());
  qApp->setStyleSheet(VarnexTheme::applicationStyleSheet());
  const QIcon appIcon =
      symbolIcon(QStringLiteral("desktopcomputer"), VarnexTheme::sky(), VarnexTheme::secondary());
  QApplication::setWindowIcon(appIcon);

  // 2. The main window; closing it only hides it.
  window_ = std::make_unique<QMainWindow>();
  // The size is then limited by the screen in step 11, but never below the 980 × 680 minimum.
  window_->setWindowTitle(QStringLiteral("Varnex · Host"));
  window_->resize(1040, 820);
  window_->setMinimumSize(980, 680);
  QPalette windowPalette = window_->palette();
  windowPalette.setColor(QPalette::Window, VarnexTheme::ink());
  window_->setPalette(windowPalette);
  window_->setAutoFillBackground(true);

  // 3. The column and its hero.
  contentStack_ = new QWidget;
  // The column's object name lets it be found by name; the scroll area later takes it as its
  // widget.
  contentStack_->setObjectName(QStringLiteral("contentStack"));
  auto* column = new QVBoxLayout(contentStack_);
  column->setContentsMargins(26, 26, 26, 26);
  column->setSpacing(20);
  hero_ = new VarnexHero(QStringLiteral("YOUR PERSONAL WORKSPACE"), QStringLiteral("Your computer."),
                         QStringLiteral("Within reach."),
                         QStringLiteral("A familiar space. Ready for wherever the day takes you."));
  hero_->setFixedHeight(215);
  column->addWidget(hero_);

  // 4. "This computer, connected to you."
  c_.status->setFont(themeFont(13, QFont::Medium));
  // The accessible name labels the line for screen readers; setStatus adds each new text as its
  // description.
  c_.status->setAccessibleName(QStringLiteral("Status"));
  colourLabel(c_.status);
  auto* stopButton = makeButton(QStringLiteral("Stop sharing"), &HostDelegate::stop);
  stopButton->setStyleSheet(bezelStyle(VarnexTheme::raised(), QColor(255, 69, 58)));
  column->addWidget(
      new HostCard(QStringLiteral("This computer, connected to you."), QStringLiteral("desktopcomputer"),
                   {makeRow(14, {c_.status, stopButton}),
                    makeRow(16, {makeButton(QStringLiteral("Varnex account…"), &HostDelegate::showAccount),
                                 c_.acceptRequests}),
                    c_.accountStatus}));
  // The handler reacts to clicked, so setting the check box by program does not call
  // toggleAccountRequests.
  connect(c_.acceptRequests, &QCheckBox::clicked, this, &HostDelegate::toggleAccountRequests);

  // 5. "Connection requests".
  c_.reviewButton->setStyleSheet(bezelStyle(VarnexTheme::blue(), Qt::white));
  // Review and Decline start disabled, and the picker shows a placeholder while there are no
  // requests.
  c_.reviewButton->setEnabled(false);
  connect(c_.reviewButton, &QPushButton::clicked, this, &HostDelegate::reviewRequest);
  c_.declineButton->setEnabled(false);
  connect(c_.declineButton, &QPushButton::clicked, this, &HostDelegate::declineRequest);
  c_.incomingPicker->addItem(QStringLiteral("No pending account requests"));
  column->addWidget(new HostCard(
      QStringLiteral("Connection requests"), QStringLiteral("checkmark.shield"),
      {makeRow(12, {c_.incomingPicker, c_.reviewButton, c_.declineButton}),
       makeWrappingLabel(QStringLiteral(
           "Select this computer on your other device. For a new device, review the request and approve "
           "only matching codes. Devices you explicitly trust can reconnect within their approved "
           "access."))}));

  // 6. The display row, and the adaptive-display model's callbacks.
  QWidget* displayRow =
      makeWrappingRow(12, {c_.picker, makeButton(QStringLiteral("Refresh displays"), &HostDelegate::refreshDisplays),
                   makeButton(QStringLiteral("Manage display access…"), &HostDelegate::manageDisplayAccess),
                   makeButton(QStringLiteral("Adaptive display…"), &HostDelegate::showAdaptiveDisplay),
                   makeButton(QStringLiteral("Permissions…"), &HostDelegate::permissions)});
  // The adaptive display keeps these callbacks, so each one checks that the controller still
  // exists.
  QPointer<HostDelegate> weak = this;
  // Before the display arrangement changes, the flag is set and the current session is ended.
  // After the change, the display to select is recorded and the list is reloaded.
  adaptiveDisplay_->willChange = [weak] {
    if (!weak) return;
    weak->displayChanging_ = true;
    weak->endSessionForChangedOptions();
  };
  adaptiveDisplay_->didChange = [weak](std::optional<std::uint32_t> displayID) {
    if (!weak) return;
    weak->pendingDisplayID_ = displayID;
    weak->reloadDisplays();
  };
  adaptiveDisplay_->onDeviceFitPolicyChange = [weak] {
    if (weak) weak->endSessionForChangedOptions();
  };
  adaptiveDisplay_->onExtensionPolicyChange = [weak] {
    if (weak) weak->extensionPolicyDidChange();
  };

  // 7. Sharing options, audio and the microphone.
  connect(c_.control, &QCheckBox::clicked, this, &HostDelegate::sharingOptionsChanged);
  // activated fires only on the user's choice, not when the index is set by program, so reloading
  // the list does not count as a change.
  connect(c_.picker, qOverload<int>(&QComboBox::activated), this, &HostDelegate::defaultDisplayChanged);
  connect(c_.shareAudio, &QCheckBox::clicked, this, &HostDelegate::audioSharingChanged);
  // The remote-only switch is restored from settings and can be used only while audio sharing is
  // on.
  c_.remoteOnlyAudio->setChecked(settings_->value(QLatin1String(kRemoteOnlyAudioKey), false).toBool());
  c_.remoteOnlyAudio->setEnabled(c_.shareAudio->isChecked());
  connect(c_.remoteOnlyAudio, &QCheckBox::clicked, this, &HostDelegate::audioSharingChanged);
  connect(c_.microphoneRoute, qOverload<int>(&QComboBox::activated), this,
          &HostDelegate::microphoneRouteChanged);
  // The microphone routes are loaded before the row is built, so the pop-up is filled when it
  // first appears.
  reloadMicrophoneRoutes();
  QWidget* microphoneRow =
      makeRow(8, {makeLineLabel(QStringLiteral("Remote microphone")), c_.microphoneRoute,
                  makeButton(QStringLiteral("Refresh"), &HostDelegate::reloadMicrophoneRoutes)});
  c_.audioRoutingStatus->setFont(themeFont(12));
  setTextColour(c_.audioRoutingStatus, VarnexTheme::secondaryText());
  c_.audioRoutingStatus->setVisible(false);
  connect(c_.shareClipboard, &QCheckBox::clicked, this, &HostDelegate::sharingOptionsChanged);
  column->addWidget(new HostCard(
      QStringLiteral("Share on your terms."), QStringLiteral("slider.horizontal.3"),
      {c_.permissionStatus, displayRow, c_.control, c_.shareAudio, c_.remoteOnlyAudio, microphoneRow,
       makeWrappingLabel(QStringLiteral(
           "Talkback plays the viewer’s mic on this computer. For applications, choose a virtual "
           "audio device here and select it as the microphone in that app.")),
       c_.audioRoutingStatus, c_.shareClipboard,
       makeWrappingLabel(QStringLiteral(
           "Approve a device once to share every allowed display. Choose which displays are available here; "
           "changes take effect for connected and trusted devices immediately."))}));

  // 8. Files.
  HostFileActions* files = services_.files.get();
  // Status lines from the file actions go to the main status line while the controller exists.
  files->onStatus = [weak](const std::string& text) {
    if (weak) weak->setStatus(QString::fromStdString(text));
  };
  // Binds the member function to the file-actions object held in services_, and returns the button
  // so the caller can set its enabled or visible state in the same line.
  const auto wire = [this](QPushButton* button, void (HostFileActions::*action)()) {
    HostFileActions* target = services_.files.get();
    connect(button, &QPushButton::clicked, this, [target, action] { (target->*action)(); });
    return button;
  };
  auto* chooseFolderButton = makeButton(QStringLiteral("Choose folder for received files…"), nullptr);
  wire(chooseFolderButton, &HostFileActions::chooseReceiveFolder);
  wire(c_.disableFilesButton, &HostFileActions::disableFiles)->setEnabled(false);
  wire(c_.sendFilesButton, &HostFileActions::chooseFilesToSend)->setEnabled(false);
  wire(c_.pasteFilesButton, &HostFileActions::pasteFilesToSend)->setEnabled(false);
  wire(c_.pauseFileSendButton, &HostFileActions::toggleFileSendPause)->setVisible(false);
  wire(c_.cancelFileSendButton, &HostFileActions::cancelFileSend)->setVisible(false);
  auto* exportsButton = makeButton(QStringLiteral("Open the Exports folder"), nullptr);
  wire(exportsButton, &HostFileActions::openExportsFolder);
  wire(c_.sendExportsButton, &HostFileActions::sendPreparedExports)->setEnabled(false);
  wire(c_.openFolderButton, &HostFileActions::openAttachedFolder)->setEnabled(false);
  auto* ejectButton = makeButton(QStringLiteral("Eject from the file manager"), nullptr);
  wire(ejectButton, &HostFileActions::ejectAttachment);
  // The file actions get the widgets they update and three callbacks. currentSession returns null
  // when the controller is gone, when there is no peer, or when the peer is closed.
  files->attachCard({.window = window_.get(),
                     .folderStatus = c_.folderStatus,
                     .fileDeliveryStatus = c_.fileDeliveryStatus,
                     .disableFilesButton = c_.disableFilesButton,
                     .sendFilesButton = c_.sendFilesButton,
                     .pasteFilesButton = c_.pasteFilesButton,
                     .sendExportsButton = c_.sendExportsButton,
                     .cancelFileSendButton = c_.cancelFileSendButton,
                     .pauseFileSendButton = c_.pauseFileSendButton,
                     .openFolderButton = c_.openFolderButton,
                     .currentSession = [weak]() -> std::shared_ptr<LiveSession> {
                       if (!weak || !weak->peer_ || weak->peer_->closed()) return nullptr;
                       return weak->peer_;
                     },
                     .endSessionForChangedOptions = [weak] { if (weak) weak->endSessionForChangedOptions(); },
                     .fitContent = [weak] { if (weak) weak->fitContent(); }});
  column->addWidget(new HostCard(QStringLiteral("Files, a little closer."), QStringLiteral("folder"),
                                 {makeRow(10, {chooseFolderButton, c_.disableFilesButton}), c_.folderStatus,
                                  makeRow(10, {c_.sendFilesButton, c_.pasteFilesButton,
                                               c_.pauseFileSendButton, c_.cancelFileSendButton}),
                                  makeRow(10, {exportsButton, c_.sendExportsButton}), c_.fileDeliveryStatus,
                                  makeRow(10, {c_.openFolderButton, ejectButton}), c_.attachmentStatus,
                                  makeWrappingLabel(QStringLiteral(
                                      "To browse an iPhone or iPad drive, keep Varnex open there and choose "
                                      "Attached Devices → Make a Files folder available. File manager access is "
                                      "read-only."))}));

  // 9. The advanced local pairing, hidden.
  c_.advancedButton->setStyleSheet(bezelStyle(VarnexTheme::raised(), VarnexTheme::sky()));
  // The advanced steps stay hidden until this button calls toggleAdvanced.
  connect(c_.advancedButton, &QPushButton::clicked, this, &HostDelegate::toggleAdvanced);
  column->addWidget(c_.advancedButton, 0, Qt::AlignLeft);
  auto* advanced = new QVBoxLayout(c_.advancedStack);
  advanced->setContentsMargins(0, 0, 0, 0);
  advanced->setSpacing(12);
  makeLogView(c_.invitation, false);
  makeLogView(c_.answer, true);
  advanced->addWidget(makeWrappingLabel(QStringLiteral(
      "For manual pairing on the same network. Keep invitation details private; account connections do not "
      "need these fields.")));
  advanced->addWidget(makeButton(QStringLiteral("1. Create invitation"), &HostDelegate::createInvitation), 0,
                      Qt::AlignLeft);
  advanced->addWidget(c_.invitation);
  c_.invitation->setAccessibleName(QStringLiteral("Invitation"));
  c_.answer->setAccessibleName(QStringLiteral("Answer"));
  QPushButton* copyButton = makeButton(QStringLiteral("Copy invitation"), &HostDelegate::copyInvitation);
  // Nothing to copy until an invitation is shown, and nothing once it is cleared (sent, or expired).
  copyButton->setEnabled(false);
  // The connection's context is the copy button, so the connection ends when the button is
  // destroyed.
  connect(c_.invitation, &QPlainTextEdit::textChanged, copyButton,
          [copyButton, view = c_.invitation] { copyButton->setEnabled(!view->toPlainText().isEmpty()); });
  advanced->addWidget(copyButton, 0, Qt::AlignLeft);
  advanced->addWidget(
      makeWrappingLabel(QStringLiteral("2. Connect in the client and paste its answer below")));
  advanced->addWidget(c_.answer);
  advanced->addWidget(makeButton(QStringLiteral("3. Approve and share"), &HostDelegate::approve), 0,
                      Qt::AlignLeft);
  column->addWidget(c_.advancedStack);
  c_.advancedStack->setVisible(false);
  column->addStretch(1);

  // 10. The scrolling column beside the sidebar.
  contentScroll_->setParent(nullptr);
  // widgetResizable makes the column follow the viewport's width, so wrapped labels fit the
  // visible width.
  contentScroll_->setWidgetResizable(true);
  contentScroll_->setFrameShape(QFrame::NoFrame);
  // Only on a narrow screen, where the widest row cannot fit, does the column scroll sideways.
  contentScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // With the vertical bar always shown, the viewport width stays the same as the content grows, so
  // the labels do not wrap again when a bar appears.
  contentScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  contentScroll_->viewport()->setAutoFillBackground(false);
  contentScroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  contentScroll_->setWidget(contentStack_);
  contentStack_->setAutoFillBackground(false);
  sidebar_ = new HostSidebar;
  sidebar_->setFixedWidth(kSidebarWidth);
  sidebar_->openAccount = [weak] {
    if (weak) weak->showAccount();
  };
  sidebar_->openTrustedDevices = [weak] {
    if (weak) weak->showTrustedDevices();
  };
  sidebar_->openAvailability = [weak] {
    if (weak) weak->showAvailability();
  };
  sidebar_->openExtendedDisplay = [weak] {
    if (weak) weak->showAdaptiveDisplay();
  };
  auto* content = new QWidget;
  auto* contentLayout = new QHBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  contentLayout->addWidget(sidebar_);
  contentLayout->addWidget(contentScroll_, 1);
  window_->setCentralWidget(content);

  // 11. Fit, scroll to the top, centre and show.
  fitContent();
  // The layout is brought up to date first, so scrolling to the top uses the final height of the
  // column.
  contentScroll_->verticalScrollBar()->setValue(0);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // On a small or scaled screen the usual size would reach past it; a window manager's title bar
    // needs some room too. The minimum size still holds.
    constexpr int kTitleBarAllowance = 40;
    // For example, with an available area of 1366 × 728 the room is 1366 × 688. The 1040 × 820
    // window is bounded to 1040 × 688, which still meets the 980 × 680 minimum.
    const QSize room = screen->availableGeometry().size() - QSize(0, kTitleBarAllowance);
    window_->resize(window_->size().boundedTo(room).expandedTo(window_->minimumSize()));
    // The frame geometry includes the window manager's decorations, so the centring counts the
    // title bar.
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  // Nothing takes the keyboard focus until the user picks a control.
  contentStack_->setFocusPolicy(Qt::ClickFocus);
  // Focus rests on the column, so no control is focused until the user clicks one.
  contentStack_->setFocus();
  showWindow();

  // 12. The tray item and its menu. Linux has no software-update framework: the gate gets no updater,
  // so the menu has no update items.
  updates_ = std::make_unique<UpdateGate>(
      QGuiApplication::desktopFileName().isEmpty() ? std::nullopt
                                                   : std::optional(QGuiApplication::desktopFileName().toStdString()),
      nullptr, [weak] { return weak && weak->peer_ && !weak->peer_->closed(); });
  // The status menu is built after the update gate, so the gate can add its items. The gate's
  // third argument reports whether an unclosed session exists.
  buildStatusMenu();
  statusItem_ = new QSystemTrayIcon(appIcon, this);
  statusItem_->setToolTip(QStringLiteral("Varnex"));
  statusItem_->setContextMenu(statusMenu_.get());
  connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A plain click opens the menu at the cursor; the context-menu click shows the same menu
    // through setContextMenu.
    if (reason == QSystemTrayIcon::Trigger) statusMenu_->popup(QCursor::pos());
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // A missing tray is only logged; the icon is still shown so that it can appear when a tray
    // starts.
    qCInfo(lcHost) << "no system tray on this desktop; the tray item appears once one starts";
  }
  statusItem_->show();

  // 13. The main menu.
  buildMainMenu();

  // 14. The account link.
  configureAccountLink();

  // 16. The resume snapshot.
  availability_->resumeSnapshot = [weak]() -> std::optional<session::HostResumeSettings> {
    // Returns none once the controller is gone, so the model stores nothing and shows its account
    // message.
    if (!weak) return std::nullopt;
    return weak->makeResumeSnapshot();
  };

  availability_->onNotice = [weak](const std::string& text) {
    // The model's notices, such as an unreadable lock state, go to the main status line.
    if (weak) weak->setStatus(QString::fromStdString(text));
  };

  // 17. Sleep and wake, and changes of the display arrangement.
  services_.sleep->willSleep = [weak] {
    // The sleep service keeps these callbacks, so each one checks that the controller still
    // exists.
    if (weak) weak->willSleep();
  };
  services_.sleep->didWake = [weak] {
    if (weak) weak->didWake();
  };
  availability_->displaysDidSleep = [weak] {
    if (weak) weak->displaysDidSleep();
  };
  availability_->displaysDidWake = [weak] {
    if (weak) weak->displaysDidWake();
  };
  services_.displays->onScreensChanged = [weak] {
    if (weak) weak->screenParametersChanged();
  };
  connect(qApp, &QCoreApplication::aboutToQuit, this, &HostDelegate::applicationWillTerminate);

  // 18. The signed-in account.
  account_->observeUser([weak](const std::optional<account::AccountUser>& user) {
    // The first report comes through accountUserDidChange, which then only records the account.
    if (weak) weak->accountUserDidChange(user);
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // Becoming the active application re-reads the permissions and may reload the displays.
    if (state == Qt::ApplicationActive) applicationDidBecomeActive();
  });

  // 19. Permissions, then the displays.
  updatePermissionStatus();
  // Permissions are read before the displays are loaded at launch.
  reloadDisplays();

  // 20. Phones on a USB cable.
  watchUSBNetwork();
  // The wired USB path is watched, then its offline state is brought up to date once at launch.
  updateOfflineUSBNetwork();
}

void HostDelegate::buildStatusMenu() {
  // The quit shortcut is application-wide, so Ctrl+Q works from any window. Update items are added
  // next to Stop sharing only when the gate exists.
  statusMenu_ = std::make_unique<QMenu>();
  statusMenu_->setObjectName(QStringLiteral("statusMenu"));
  statusMenu_->addAction(QStringLiteral("Open Varnex"), this, &HostDelegate::showWindow);
  statusMenu_->addAction(QStringLiteral("Extended Display…"), this, &HostDelegate::showAdaptiveDisplay);
  QAction* stopAction = statusMenu_->addAction(QStringLiteral("Stop sharing"), this, &HostDelegate::stop);
  QAction* quitAction = statusMenu_->addAction(QStringLiteral("Quit"), this, &HostDelegate::quit);
  quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quitAction->setShortcutContext(Qt::ApplicationShortcut);
  if (updates_) updates_->addMenuItems(*statusMenu_, stopAction);
}

void HostDelegate::buildMainMenu() {
  QMenuBar* bar = window_->menuBar();
  // The application menu holds the very actions of the tray menu, in the same order.
  QMenu* appMenu = bar->addMenu(QStringLiteral("Varnex"));
  // The application menu copies the status menu's actions, so the status menu must be built first
  // or this menu would be empty.
  appMenu->addActions(statusMenu_->actions());
  QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
  edit->setTitle(QStringLiteral("Edit"));
  // No target: each goes to whatever text view has the focus.
  const auto toFocus = [](const char* method) {
    // The slot is called by name on the focused widget. A widget without that slot makes
    // invokeMethod fail, and nothing happens.
    return [method] {
      if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, method);
    };
  };
  edit->addAction(QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), this, toFocus("copy"));
  edit->addAction(QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), this, toFocus("paste"));
  edit->addAction(QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), this,
                  toFocus("selectAll"));
}

void HostDelegate::setStatus(const QString& text) {
  c_.status->setText(text);
  // Screen readers announce the status line when it changes, as a sighted owner sees it change.
  c_.status->setAccessibleDescription(text);
  // The description-changed event is what prompts screen readers to read the new text.
  QAccessibleEvent changed(c_.status, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&changed);
  // The new text may wrap to a different number of lines, so the column's size hint is refreshed.
  fitContent();
}

void HostDelegate::fitContent() {
  // Before launch builds the column there is nothing to fit, so the call does nothing.
  if (!contentStack_) return;
  // Qt's layouts wrap the labels to the column's width by themselves; only a new size hint is needed.
  if (QLayout* layout = contentStack_->layout()) layout->activate();
  // updateGeometry tells the scroll area that the column's size hint changed.
  contentStack_->updateGeometry();
}

void HostDelegate::showWindow() {
  // Before launch makes the window, the call does nothing.
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void HostDelegate::quit() { QCoreApplication::quit(); }

void HostDelegate::toggleAdvanced() {
  // The stack's own hidden flag decides the direction, so each click flips between showing and
  // hiding.
  const bool show = c_.advancedStack->isHidden();
  c_.advancedStack->setVisible(show);
  c_.advancedButton->setText(show ? QStringLiteral("Hide advanced local pairing")
                                  : QStringLiteral("Show advanced local pairing"));
  fitContent();
  // The steps open below the fold: bring them into view, or the button seems to do nothing.
  if (show && contentScroll_) {
    // adjustSize updates the stack's geometry first; otherwise the scroll would aim at the stack's
    // old position.
    contentStack_->adjustSize();
    contentScroll_->ensureWidgetVisible(c_.advancedStack, 0, 0);
  }
}

void HostDelegate::applicationDidBecomeActive() {
  // Permissions are re-read each time the app becomes active. Displays are reloaded only while the
  // list is empty.
  updatePermissionStatus();
  if (displays_.empty()) reloadDisplays();
}

void HostDelegate::accountUserDidChange(const std::optional<account::AccountUser>& user) {
  std::optional<std::string> id;
  if (user) id = user->id;
  // The first report only records the account. A later change of user closes the trust and
  // availability windows, and stops sharing only when an account was recorded before. For example,
  // a change from user A to user B closes both windows, stops sharing and records B.
  if (!accountObserved_ || id != observedAccountID_) {
    const bool hadAccount = observedAccountID_.has_value();
    if (trustedDevicesWindow_) trustedDevicesWindow_->close();
    if (availabilityWindow_) availabilityWindow_->close();
    if (hadAccount) stopSharing();
    observedAccountID_ = id;
    accountObserved_ = true;
  }
  // The account text follows every report, even when the user is unchanged.
  c_.accountStatus->setText(user ? kAccountSignedIn : kAccountSignedOut);
  fitContent();
}

void HostDelegate::stop() { stopSharing(); }

void HostDelegate::sharingOptionsChanged() { endSessionForChangedOptions(); }

void HostDelegate::audioSharingChanged() {
  // The remote-only choice is saved even while it is disabled, and the routing note is hidden
  // until something shows it again.
  c_.remoteOnlyAudio->setEnabled(c_.shareAudio->isChecked());
  settings_->setValue(QLatin1String(kRemoteOnlyAudioKey), c_.remoteOnlyAudio->isChecked());
  c_.audioRoutingStatus->setVisible(false);
  // The session is ended so that the next session starts with the new audio options.
  endSessionForChangedOptions();
}

void HostDelegate::reloadMicrophoneRoutes() {
  const QString saved = settings_->value(QLatin1String(kMicrophoneRouteKey)).toString();
  c_.microphoneRoute->clear();
  // Each route's data is a prefixed device identifier: "talkback:" for devices that are not for
  // applications, "loopback:" for those that are.
  const auto add = [this](bool forApplications, const QString& titlePrefix, const QString& keyPrefix) {
    for (const AudioDeviceEntry& device : services_.microphones->devices(forApplications)) {
      c_.microphoneRoute->addItem(titlePrefix + QString::fromStdString(device.name),
                                  keyPrefix + QString::fromStdString(device.uniqueID));
    }
  };
  add(false, QStringLiteral("Talkback · "), QStringLiteral("talkback:"));
  add(true, QStringLiteral("Applications · "), QStringLiteral("loopback:"));
  const int match = saved.isEmpty() ? -1 : c_.microphoneRoute->findData(saved);
  // The saved route is selected again when it is still listed; otherwise the first entry is
  // selected, or none when the list is empty. For example, a saved loopback device that has gone
  // away falls back to entry 0.
  c_.microphoneRoute->setCurrentIndex(match >= 0 ? match : (c_.microphoneRoute->count() > 0 ? 0 : -1));
}

void HostDelegate::microphoneRouteChanged() {
  const QVariant key = c_.microphoneRoute->currentData();
  // A key is stored only when an entry is selected and its data is a string; otherwise the saved
  // route is removed.
  if (c_.microphoneRoute->currentIndex() >= 0 && key.typeId() == QMetaType::QString) {
    settings_->setValue(QLatin1String(kMicrophoneRouteKey), key.toString());
  } else {
    settings_->remove(QLatin1String(kMicrophoneRouteKey));
  }
  // A route change is treated as an audio change, so it saves the remote-only switch and ends the
  // session as well.
  audioSharingChanged();
}

void HostDelegate::toggleAccountRequests() {
  startupPending_ = false;
  wakeResume_.reset();
  // Without a signed-in user the switch is turned back off and the account window opens instead.
  if (!account_->user()) {
    c_.acceptRequests->setChecked(false);
    showAccount();
    return;
  }
  // Turning requests off also turns off resume on launch and removes the stored record.
  if (!c_.acceptRequests->isChecked()) availability_->setResumeEnabled(false);
  accountLink_->setEnabled(c_.acceptRequests->isChecked());
}

void HostDelegate::reviewRequest() {
  const int index = c_.incomingPicker->currentIndex();
  // The placeholder occupies index 0 while the request list is empty, so this bounds check turns a
  // click on it into no action.
  if (index >= 0 && static_cast<std::size_t>(index) < incomingRequests_.size() && accountLink_)
    accountLink_->review(incomingRequests_[static_cast<std::size_t>(index)]);
}

void HostDelegate::declineRequest() {
  const int index = c_.incomingPicker->currentIndex();
  if (index >= 0 && static_cast<std::size_t>(index) < incomingRequests_.size() && accountLink_)
    accountLink_->decline(incomingRequests_[static_cast<std::size_t>(index)]);
}

void HostDelegate::updatePermissionStatus() {
  const bool capture = services_.permissions->screenCaptureAllowed();
  const bool input = services_.permissions->accessibilityTrusted();
  // The X11 note is added only when both checks report allowed.
  c_.permissionStatus->setText(
      QStringLiteral("Screen Recording: ") +
      (capture ? QStringLiteral("Allowed") : QStringLiteral("Needed")) +
      QStringLiteral("\nDevice Control / Accessibility: ") +
      (input ? QStringLiteral("Allowed") : QStringLiteral("Optional · needed for keyboard and pointer")) +
      // The X server asks no program for a grant, so there is nothing to set up; saying so spares the
      // owner a search for a setting that does not exist here.
      (capture && input ? QStringLiteral("\nOn X11 neither needs a grant: programs on this display may "
                                         "capture it and send it input.")
                        : QString()));
}

void HostDelegate::permissions() {
  // Screen capture is requested only when it is missing, and accessibility only when control is
  // switched on and it is missing.
  if (!services_.permissions->screenCaptureAllowed()) services_.permissions->requestScreenCapture();
  if (c_.control->isChecked() && !services_.permissions->accessibilityTrusted()) {
    services_.permissions->requestAccessibility();
  }
  updatePermissionStatus();
  // There is no privacy pane to send the owner to: on X11 both are granted to every program on the display.
  setStatus(QStringLiteral(
      "On X11, Varnex Host needs no permission to capture the screen or to send keyboard and pointer input: "
      "both are allowed."));
}

QMainWindow* HostDelegate::makeSettingsWindow(std::unique_ptr<QMainWindow>& slot, const QString& title,
                                              QSize size, bool resizable, bool themed) {
  // A window is made once per slot, and its size is fixed only at that point. The title and the
  // theme are applied on every call.
  if (!slot) {
    slot = std::make_unique<QMainWindow>();
    slot->resize(size);
    if (!resizable) slot->setFixedSize(size);
  }
  slot->setWindowTitle(title);
  if (themed) {
    QPalette palette = slot->palette();
    palette.setColor(QPalette::Window, VarnexTheme::ink());
    slot->setPalette(palette);
    slot->setAutoFillBackground(true);
  }
  return slot.get();
}

void HostDelegate::accountDidSignOut() {
  // The account link is disabled before sharing stops.
  if (accountLink_) accountLink_->setEnabled(false);
  stopSharing();
}

void HostDelegate::showAccount() {
  // The account window's content is built only the first time and kept across openings, unlike the
  // windows opened through present.
  if (!accountWindow_) {
    QMainWindow* w =
        makeSettingsWindow(accountWindow_, QStringLiteral("Varnex Account"), QSize(500, 700), false, true);
    QPointer<HostDelegate> weak = this;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    // The account view calls back through the weak pointer when the user signs out there.
    layout->addWidget(services_.screens->makeAccountView([weak] {
      if (weak) weak->accountDidSignOut();
    }),
                      1);
    auto* done = new QPushButton(QStringLiteral("Done"));
    connect(done, &QPushButton::clicked, w, &QWidget::close);
    layout->addWidget(done, 0, Qt::AlignHCenter);
    w->setCentralWidget(content);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = w->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      w->move(frame.topLeft());
    }
  }
  accountWindow_->show();
  accountWindow_->raise();
  accountWindow_->activateWindow();
}

namespace {

void present(QMainWindow* window, QWidget* content) {
  window->setCentralWidget(content);  // deletes the previous content: each opening builds it anew
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
  window->show();
  window->raise();
  window->activateWindow();
}

// Whether the current wired session rides on the trust record `id` (identifiers decode in any letter case).
bool carriesWiredSession(const std::optional<std::string>& wiredGrantID, const std::string& id) {
  // An absent wired grant never matches. For example, the identifiers "AbC" and "abc" compare
  // equal.
  return wiredGrantID && QString::fromStdString(*wiredGrantID).compare(QString::fromStdString(id),
                                                                       Qt::CaseInsensitive) == 0;
}

std::function<void()> closer(QMainWindow* window) {
  // The guard becomes null if the window is destroyed, so closing a window that is gone does
  // nothing.
  return [guard = QPointer<QMainWindow>(window)] {
    if (guard) guard->close();
  };
}

}  // namespace

void HostDelegate::showTrustedDevices() {
  QMainWindow* w = makeSettingsWindow(trustedDevicesWindow_, QStringLiteral("Varnex · Trusted devices"),
                                      QSize(580, 440), true, true);
  // A new trust view is built on each opening, and present deletes the previous one.
  present(w, services_.screens->makeTrustedDevicesView(trustedDevicesInputs(closer(w))));
}

TrustedDevicesInputs HostDelegate::trustedDevicesInputs(std::function<void()> done) {
  QPointer<HostDelegate> weak = this;
  TrustedDevicesInputs inputs;
  inputs.settings = settings_;
  inputs.load = [weak]() -> TrustResult<std::vector<session::TrustedDeviceGrant>> {
    // While signed out, or once the controller is gone, the list is loaded as empty instead of
    // failing.
    if (!weak || !weak->account_->user()) return std::vector<session::TrustedDeviceGrant>{};
    return weak->services_.trustLists->trustedDevices(weak->hostID_.toStdString());
  };
  inputs.revoke = [weak](const session::TrustedDeviceGrant& grant) -> TrustResult<void> {
    if (!weak || !weak->accountLink_) return std::unexpected(std::string("the controller is gone"));
    // A revoked grant that carries the current wired session ends that session first.
    if (carriesWiredSession(weak->offlineUSBGrantID_, grant.id) && weak->offlineUSBPipe_)
      weak->offlineUSBPipe_->stop();
    // A failed revoke returns its user text, which the trust view can show.
    auto revoked = weak->accountLink_->revokeTrust(grant);
    if (!revoked) return std::unexpected(revoked.error().userText());
    return {};
  };
  inputs.loadUSB = [weak]() -> TrustResult<std::vector<session::USBTrustedDevice>> {
    if (!weak) return std::vector<session::USBTrustedDevice>{};
    return weak->services_.trustLists->usbTrustedDevices(weak->hostID_.toStdString());
  };
  inputs.revokeUSB = [weak](const session::USBTrustedDevice& device) -> TrustResult<void> {
    if (!weak) return std::unexpected(std::string("the controller is gone"));
    // The wired session riding on this device is stopped before its record is removed.
    if (carriesWiredSession(weak->offlineUSBGrantID_, device.id) && weak->offlineUSBPipe_)
      weak->offlineUSBPipe_->stop();
    auto removed = weak->services_.trustLists->removeUSBTrustedDevice(device.id, weak->hostID_.toStdString());
    if (!removed) {
      // A device that could not be forgotten must not come back over the cable: the wired display
      // stays off until the owner turns it on again.
      weak->offlineUSBEnabled_ = false;
      // With the wired display off, the offline state is updated and any wired pipe is stopped,
      // then the removal's error is returned unchanged.
      weak->updateOfflineUSBNetwork();
      if (weak->offlineUSBPipe_) weak->offlineUSBPipe_->stop();
      return removed;
    }
    return {};
  };
  inputs.onPolicyChange = [weak] {
    if (weak) weak->endSessionForChangedOptions();
  };
  inputs.done = std::move(done);
  return inputs;
}

void HostDelegate::showAvailability() {
  QMainWindow* w = makeSettingsWindow(availabilityWindow_, QStringLiteral("Varnex · Availability"),
                                      QSize(608, 480), false, true);
  // The view gets the availability model by reference; the destructor resets this window before
  // its members are destroyed, so the window is gone before the model is.
  present(w, services_.screens->makeAvailabilityView(*availability_, closer(w)));
}

void HostDelegate::showAdaptiveDisplay() {
  QMainWindow* w = makeSettingsWindow(adaptiveWindow_, QStringLiteral("Varnex · Adaptive display"),
                                      QSize(608, 590), false, false);
  // The adaptive display window is not themed: it keeps the default window palette.
  present(w, services_.screens->makeAdaptiveDisplayView(closer(w)));
}

void HostDelegate::copyInvitation() {
  // The invitation goes to the main clipboard, not the X selection.
  QGuiApplication::clipboard()->setText(c_.invitation->toPlainText(), QClipboard::Clipboard);
}

void HostDelegate::approve() {
  QPointer<HostDelegate> weak = this;
  // The answer as pasted, untrimmed: the session's own decoding decides what it accepts.
  completeApproval(c_.answer->toPlainText().toStdString(), [weak](ApprovalResult result) {
    // On success only a log line is written. On failure the session is stopped, and the error's
    // user text is shown, or a general text when that is empty.
    if (!weak) return;
    if (result) {
      qCInfo(lcHost) << "sharing started after the user's approval";
      return;
    }
    qCInfo(lcHost) << "sharing did not start:" << caseName(result.error()).data();
    weak->stopSession();
    const std::string_view text = userText(result.error());
    weak->setStatus(!text.empty() ? QString::fromUtf8(text.data(), qsizetype(text.size()))
                                  : QStringLiteral("Sharing could not start. Check permissions or create a "
                                                   "new invitation."));
  });
}

}  // namespace varnex::app

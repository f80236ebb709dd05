/*
 * Builds the account screen: a centred scrolling column with a signed-in card, a sign-in block (an
 * e-mail code form and a disabled Apple button) and status notes. After construction, all state
 * shown comes from `refresh`, which reads the store afresh and sets visibility, texts and button
 * enablement from scratch. Store signals, text edits and a one-second timer each call it, so the
 * order in which they arrive does not matter. Buttons forward to the store through a guarded
 * pointer, and sign-out runs the owner's callback before the store forgets the session.
 */
#include "app/account_view.h"

#include "account/service_account_store.h"
#include "app/symbol_image.h"
#include "app/varnex_brand.h"
#include "app/varnex_theme.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace varnex::app {
namespace {

// The `#name` selector confines the background, border and radius to this frame; a bare rule would
// also style every child widget, since child widgets inherit the style sheet.
QFrame* card(QWidget* parent, const char* name) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QString::fromLatin1(name));
  // The border colour keeps its alpha through `HexArgb`; plain `name()` yields `#RRGGBB` and would
  // drop it.
  frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 16px; }")
                           .arg(QString::fromLatin1(name), VarnexTheme::surface().name(),
                                VarnexTheme::border().name(QColor::HexArgb)));
  return frame;
}

QLabel* label(const QString& text, QFont font, const QColor& colour, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);  // the address and the service's messages are shown as written
  l->setFont(font);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  return l;
}

// Spacing is in absolute pixels: the title passes -1 to tighten it, the small capitals 1.5 to
// spread them.
QFont tracked(int size, QFont::Weight weight, qreal spacing) {
  QFont font = themeFont(size, weight);
  font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return font;
}

QPushButton* primary(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setMinimumHeight(34);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; "
                                       "padding: 6px 14px; font-weight: 600; }"
                                       "QPushButton:disabled { background: %2; color: %3; }")
                            .arg(VarnexTheme::blue().name(), VarnexTheme::raised().name(),
                                 VarnexTheme::secondary().name()));
  return button;
}

QString trimmed(const QString& text) { return text.trimmed(); }

}  // namespace

AccountView::AccountView(account::ServiceAccountStore& store, std::shared_ptr<session::Clock> clock,
                         std::function<void()> onSignOut, QWidget* parent)
    : QWidget(parent), store_(store), clock_(std::move(clock)), onSignOut_(std::move(onSignOut)) {
  setObjectName(QStringLiteral("accountView"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The page follows the viewport's size, so the stretches around the column have width to share
  // and the column stays centred.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll);
  auto* page = new QWidget(scroll);
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* columnWidget = new QWidget(page);
  columnWidget->setMaximumWidth(kColumnWidth);
  centre->addStretch(1);
  // With stretch factors 1:100:1, the column takes almost all spare width until it hits
  // `kColumnWidth`; after that, the two side stretches split what remains equally and centre it.
  centre->addWidget(columnWidget, 100);
  centre->addStretch(1);
  scroll->setWidget(page);

  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(22);
  column->addWidget(new VarnexBrand(kDefaultAccent, columnWidget), 0, Qt::AlignLeft);

  auto* header = new QVBoxLayout;
  header->setSpacing(10);
  header->addWidget(label(QStringLiteral("Welcome to your\nworkspace."), tracked(kLargeTitleSize, QFont::DemiBold, -1),
                          VarnexTheme::text(), columnWidget));
  header->addWidget(
      label(QStringLiteral("Your computers, one account. Sign in to pick up where you left off."),
            themeFont(kSubheadlineSize), VarnexTheme::secondary(), columnWidget));
  column->addLayout(header);

  // The signed-in card.
  signedIn_ = card(columnWidget, "accountSignedInCard");
  {
    auto* rows = new QVBoxLayout(signedIn_);
    rows->setContentsMargins(20, 20, 20, 20);
    rows->setSpacing(18);
    auto* home = new QHBoxLayout;
    auto* icon = new QLabel(signedIn_);
    icon->setPixmap(symbolPixmap(QStringLiteral("checkmark.shield"), VarnexTheme::highlight(), 18,
                                 devicePixelRatioF()));
    home->addWidget(icon);
    home->addWidget(label(QStringLiteral("You're at home."), themeFont(15, QFont::DemiBold),
                          VarnexTheme::highlight(), signedIn_),
                    1);
    rows->addLayout(home);
    // Empty until `refresh` fills it from the signed-in user.
    who_ = label(QString(), themeFont(13), VarnexTheme::text(), signedIn_);
    who_->setObjectName(QStringLiteral("accountUser"));
    // Selectable so the signed-in address can be copied.
    who_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addWidget(who_);
    signOut_ = new QPushButton(QStringLiteral("Sign out"), signedIn_);
    signOut_->setObjectName(QStringLiteral("accountSignOut"));
    signOut_->setStyleSheet(QStringLiteral("color: #ff6b6b;"));  // destructive
    rows->addWidget(signOut_, 0, Qt::AlignLeft);
  }
  column->addWidget(signedIn_);

  // The sign-in block: the e-mail form card, then the Apple block.
  signInBlock_ = new QWidget(columnWidget);
  {
    auto* block = new QVBoxLayout(signInBlock_);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(22);
    QFrame* form = card(signInBlock_, "accountEmailCard");
    auto* rows = new QVBoxLayout(form);
    rows->setContentsMargins(20, 20, 20, 20);
    rows->setSpacing(12);
    rows->addWidget(label(QStringLiteral("EMAIL ADDRESS"), tracked(kCaption2Size, QFont::DemiBold, 1.5),
                          VarnexTheme::secondary(), form));
    email_ = new QLineEdit(form);
    email_->setObjectName(QStringLiteral("accountEmail"));
    email_->setPlaceholderText(QStringLiteral("you@example.com"));
    email_->setAccessibleName(QStringLiteral("Email address"));
    rows->addWidget(email_);
    sendCode_ = primary(QStringLiteral("Send sign-in code"), form);
    sendCode_->setObjectName(QStringLiteral("accountSendCode"));
    rows->addWidget(sendCode_);
    rows->addSpacing(12);
    rows->addWidget(label(QStringLiteral("CODE FROM EMAIL"), tracked(kCaption2Size, QFont::DemiBold, 1.5),
                          VarnexTheme::secondary(), form));
    code_ = new QLineEdit(form);
    code_->setObjectName(QStringLiteral("accountCode"));
    code_->setPlaceholderText(QStringLiteral("6-digit code"));
    code_->setAccessibleName(QStringLiteral("Code from email"));
    rows->addWidget(code_);
    verify_ = primary(QStringLiteral("Verify code"), form);
    verify_->setObjectName(QStringLiteral("accountVerify"));
    rows->addWidget(verify_);
    block->addWidget(form);

    auto* appleBlock = new QVBoxLayout;
    appleBlock->setSpacing(12);
    auto* orLabel = label(QStringLiteral("OR CONTINUE WITH"), tracked(kCaption2Size, QFont::Medium, 1.5),
                          VarnexTheme::secondary(), signInBlock_);
    orLabel->setAlignment(Qt::AlignCenter);
    appleBlock->addWidget(orLabel);
    apple_ = new QPushButton(QStringLiteral(" Sign in with Apple"), signInBlock_);
    apple_->setObjectName(QStringLiteral("accountApple"));
    apple_->setFixedHeight(46);
    apple_->setStyleSheet(QStringLiteral("QPushButton { background: white; color: black; border-radius: 10px; "
                                         "font-weight: 600; } QPushButton:disabled { color: #8a8a8a; }"));
    appleBlock->addWidget(apple_);
    // Always shown, as `refresh` keeps the Apple button disabled.
    appleNote_ = label(QString::fromUtf8(kAppleNotConfigured), themeFont(11), VarnexTheme::secondary(),
                       signInBlock_);
    appleNote_->setObjectName(QStringLiteral("accountAppleNote"));
    appleNote_->setAlignment(Qt::AlignCenter);
    appleBlock->addWidget(appleNote_);
    block->addLayout(appleBlock);
  }
  column->addWidget(signInBlock_);

  // Shown only while the store reports it is not configured.
  setupNote_ = label(QString::fromUtf8(kSetupPending), themeFont(11), VarnexTheme::secondary(), columnWidget);
  setupNote_->setObjectName(QStringLiteral("accountSetupNote"));
  column->addWidget(setupNote_);
  status_ = label(QString(), themeFont(11), VarnexTheme::secondary(), columnWidget);
  status_->setObjectName(QStringLiteral("accountStatus"));
  column->addWidget(status_);
  auto* footer = new QHBoxLayout;
  auto* lock = new QLabel(columnWidget);
  lock->setPixmap(symbolPixmap(QStringLiteral("lock.shield"), VarnexTheme::secondary(), 14, devicePixelRatioF()));
  footer->addWidget(lock);
  footer->addWidget(label(QStringLiteral("Access to your computer follows your approvals."), themeFont(11),
                          VarnexTheme::secondary(), columnWidget),
                    1);
  column->addLayout(footer);
  column->addStretch(1);

  // The lambdas check this guard before calling the store, so a click that arrives after the store
  // is destroyed does nothing.
  QPointer<account::ServiceAccountStore> weak(&store_);
  // Each of these signals, and each keystroke in either field, just re-runs `refresh`, which
  // recomputes everything.
  connect(&store_, &account::ServiceAccountStore::userChanged, this, &AccountView::refresh);
  connect(&store_, &account::ServiceAccountStore::busyChanged, this, &AccountView::refresh);
  connect(&store_, &account::ServiceAccountStore::statusChanged, this, &AccountView::refresh);
  connect(&store_, &account::ServiceAccountStore::codeResendAvailableAtChanged, this, &AccountView::refresh);
  connect(email_, &QLineEdit::textChanged, this, &AccountView::refresh);
  connect(code_, &QLineEdit::textChanged, this, &AccountView::refresh);
  connect(sendCode_, &QPushButton::clicked, this, [this, weak] {
    // As typed: the store trims it.
    if (weak) weak->requestCode(email_->text().toStdString());
  });
  connect(verify_, &QPushButton::clicked, this, [this, weak] {
    if (weak) weak->verifyCode(email_->text().toStdString(), code_->text().toStdString());
  });
  connect(signOut_, &QPushButton::clicked, this, [this, weak] {
    // The controller turns requests off and stops sharing before the store forgets the session.
    if (onSignOut_) onSignOut_();
    if (weak) weak->signOut();
  });
  // `tick` refreshes again at once; the first `refresh` shows the correct state before any timer
  // is armed.
  refresh();
  tick();
}

AccountView::~AccountView() = default;

void AccountView::tick() {
  // Once a second, as long as the screen lives: the countdown is read afresh each time.
  countdown_ = clock_->after(session::ClockKind::uptime, 1.0, [this] { tick(); });
  refresh();
}

void AccountView::refresh() {
  // Read on every call rather than cached: the view keeps no copy of the store's state.
  const auto user = store_.user();
  const bool configured = store_.isConfigured();
  const bool busy = store_.busy();
  signedIn_->setVisible(user.has_value());
  signInBlock_->setVisible(!user.has_value());
  if (user) {
    // An account with no e-mail address is shown as signed in with Apple.
    who_->setText(user->email.empty() ? QStringLiteral("Signed in with Apple") : QString::fromStdString(user->email));
  }
  // Seconds left before another code may be requested, measured against wall time. For example, 42
  // gives "Resend code in 42s" and a disabled button; 0 or any negative value restores the normal
  // label.
  const std::int64_t remaining = store_.codeResendRemaining(clock_->wallTime());
  sendCode_->setText(remaining < 1 ? QStringLiteral("Send sign-in code")
                                   : QStringLiteral("Resend code in %1s").arg(remaining));
  // Requires the cooldown to be over, a non-blank address, no request in flight and a configured
  // service; whitespace alone counts as blank here.
  sendCode_->setEnabled(remaining < 1 && !trimmed(email_->text()).isEmpty() && !busy && configured);
  // Any six or more characters: the service decides what a code is.
  verify_->setEnabled(code_->text().size() >= kMinimumCodeLength && !busy && configured);
  // No provider hands out an Apple identity token on Linux.
  apple_->setEnabled(false);
  appleNote_->setVisible(true);
  setupNote_->setVisible(!configured);
  const QString status = QString::fromStdString(store_.status());
  // Compared first because `refresh` runs every second: without the check, a screen reader would
  // be sent a description change on each tick even when nothing changed.
  if (status_->text() != status) {
    status_->setText(status);
    // Announced as it changes, as a sighted user sees it change.
    status_->setAccessibleDescription(status);
    QAccessibleEvent changed(status_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&changed);
  }
  // Hidden when empty, so a blank label adds no gap to the column.
  status_->setVisible(!status.isEmpty());
}

}  // namespace varnex::app

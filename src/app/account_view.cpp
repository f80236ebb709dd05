#include "app/account_view.h"

#include "account/service_account_store.h"
#include "app/varnex_theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace varnex::app {

QWidget* makePlainAccountView(account::ServiceAccountStore& store, std::function<void()> onSignOut) {
  auto* screen = new QWidget;
  screen->setObjectName(QStringLiteral("accountView"));
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(10);
  auto* heading = new QLabel(QStringLiteral("Varnex account"));
  heading->setFont(themeFont(kTitle2Size, QFont::DemiBold));
  auto* who = new QLabel;
  who->setObjectName(QStringLiteral("accountUser"));
  auto* email = new QLineEdit;
  email->setObjectName(QStringLiteral("accountEmail"));
  email->setPlaceholderText(QStringLiteral("Email address"));
  auto* sendCode = new QPushButton(QStringLiteral("Send code"));
  sendCode->setObjectName(QStringLiteral("accountSendCode"));
  auto* code = new QLineEdit;
  code->setObjectName(QStringLiteral("accountCode"));
  code->setPlaceholderText(QStringLiteral("Sign-in code"));
  auto* signIn = new QPushButton(QStringLiteral("Sign in"));
  signIn->setObjectName(QStringLiteral("accountSignIn"));
  auto* signOut = new QPushButton(QStringLiteral("Sign out"));
  signOut->setObjectName(QStringLiteral("accountSignOut"));
  auto* status = new QLabel;
  status->setObjectName(QStringLiteral("accountStatus"));
  status->setWordWrap(true);
  for (QWidget* w :
       std::initializer_list<QWidget*>{heading, who, email, sendCode, code, signIn, signOut, status})
    layout->addWidget(w);
  layout->addStretch(1);

  QPointer<account::ServiceAccountStore> weak(&store);
  auto refresh = [=] {
    if (!weak) return;
    const auto user = weak->user();
    const bool configured = weak->isConfigured();
    who->setText(user ? QStringLiteral("Signed in as %1")
                            .arg(QString::fromStdString(user->email.empty() ? user->id : user->email))
                      : QStringLiteral("Not signed in"));
    for (QWidget* w : std::initializer_list<QWidget*>{email, sendCode, code, signIn}) {
      w->setVisible(!user);
      w->setEnabled(configured && !weak->busy());
    }
    signOut->setVisible(user.has_value());
    status->setText(QString::fromStdString(weak->status()));
  };
  QObject::connect(&store, &account::ServiceAccountStore::userChanged, screen, refresh);
  QObject::connect(&store, &account::ServiceAccountStore::busyChanged, screen, refresh);
  QObject::connect(&store, &account::ServiceAccountStore::statusChanged, screen, refresh);
  QObject::connect(sendCode, &QPushButton::clicked, screen, [=] {
    if (weak) weak->requestCode(email->text().toStdString());
  });
  QObject::connect(signIn, &QPushButton::clicked, screen, [=] {
    if (weak) weak->verifyCode(email->text().toStdString(), code->text().trimmed().toStdString());
  });
  QObject::connect(signOut, &QPushButton::clicked, screen, [=, onSignOut = std::move(onSignOut)] {
    if (onSignOut) onSignOut();
    if (weak) weak->signOut();
  });
  if (!store.isConfigured())
    store.setStatus(account::AccountError::of(account::AccountErrorKind::unconfigured).userText());
  refresh();
  return screen;
}

QWidget* AccountSettingsScreens::makeAccountView(std::function<void()> onSignOut) {
  if (auto* store = store_()) return makePlainAccountView(*store, std::move(onSignOut));
  return others_->makeAccountView(std::move(onSignOut));
}

}  // namespace varnex::app

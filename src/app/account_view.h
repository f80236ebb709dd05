#pragma once

#include "session/clock.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace varnex::account {
class ServiceAccountStore;
}

namespace varnex::app {

// The account screen: sign in with a code sent by e-mail, see the signed-in account and sign out. It
// keeps only the two fields; everything else it shows comes from the store, redrawn on each change of
// the store's published values and, for the resend countdown, once a second on `clock`. Sign in with
// Apple has no provider on Linux: its button stays disabled with the note that it is not configured.
// Main thread only; the widget follows the store until either goes away.
class AccountView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kColumnWidth = 520;
  static constexpr int kMinimumCodeLength = 6;
  static constexpr char kAppleNotConfigured[] = "Sign in with Apple is awaiting this app’s Apple configuration.";
  static constexpr char kSetupPending[] =
      "Account setup is pending for this development build. Attended local pairing is available from the "
      "workspace.";

  // `onSignOut` runs before the store signs out (the controller turns requests off and stops sharing).
  AccountView(account::ServiceAccountStore& store, std::shared_ptr<session::Clock> clock,
              std::function<void()> onSignOut, QWidget* parent = nullptr);
  ~AccountView() override;

  // Redraws from the store now (also called by the store's signals and the countdown).
  void refresh();

  [[nodiscard]] QPushButton* sendCodeButton() const { return sendCode_; }
  [[nodiscard]] QPushButton* verifyButton() const { return verify_; }
  [[nodiscard]] QPushButton* signOutButton() const { return signOut_; }
  [[nodiscard]] QPushButton* appleButton() const { return apple_; }
  [[nodiscard]] QLineEdit* emailField() const { return email_; }
  [[nodiscard]] QLineEdit* codeField() const { return code_; }

 private:
  void tick();

  account::ServiceAccountStore& store_;
  std::shared_ptr<session::Clock> clock_;
  std::function<void()> onSignOut_;
  std::unique_ptr<session::Clock::Timer> countdown_;
  QWidget* signedIn_ = nullptr;
  QLabel* who_ = nullptr;
  QPushButton* signOut_ = nullptr;
  QWidget* signInBlock_ = nullptr;
  QLineEdit* email_ = nullptr;
  QPushButton* sendCode_ = nullptr;
  QLineEdit* code_ = nullptr;
  QPushButton* verify_ = nullptr;
  QPushButton* apple_ = nullptr;
  QLabel* appleNote_ = nullptr;
  QLabel* setupNote_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace varnex::app

// The account screen over the real account store and the local account service: the resend countdown
// on the stepped clock, the rules that enable each control, and sign-out's order.

#include "account/account_task.h"
#include "account/service_account_store.h"
#include "app/account_view.h"
#include "platform/fake/fake_secret_store.h"
#include "support/event_loop.h"
#include "support/local_account_service.h"
#include "support/qt_application.h"
#include "support/stepped_clock.h"

#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>

#include <gtest/gtest.h>

namespace varnex::app {
namespace {

// Drives the account screen against a real ServiceAccountStore that talks to a
// LocalAccountService. One SteppedClock serves both the store's wall time and the view's timers,
// so countdowns move only when a test advances it. Each test builds a store with makeStore,
// configured or not, and wraps it in a shown view with makeView; the view's sign-out callback
// records into signOuts and signOutSawUser. Tests drive the widgets, wait on the event loop for
// network replies, and read labels through visibleText, which treats a hidden label as empty.
class AccountScreen : public ::testing::Test {
 protected:
  // Widgets need a Qt application object before any of them is built, so each test makes sure one
  // exists first.
  void SetUp() override { testing_support::qtApplication(); }

  std::unique_ptr<account::ServiceAccountStore> makeStore(bool configured) {
    account::AccountConfig config;
    // With configured false, the config keeps its defaults, with no base URL and no key; the
    // setup-note test relies on that unconfigured case.
    if (configured) {
      config.baseURL = account::acceptedServiceURL(service->baseURL());
      config.publishableKey = service->publishableKey();
    }
    // The store reads wall time and timers from the fixture's clock through the captured this, so
    // it must be destroyed before the fixture, as the tests' local unique_ptrs are.
    return std::make_unique<account::ServiceAccountStore>(
        config, secrets, network, account::AccountTime{[this] { return clock->wallTime(); }, clock.get()},
        "test.varnex.screen");
  }
  std::unique_ptr<AccountView> makeView(account::ServiceAccountStore& store) {
    // The callback samples store.user() at the moment it runs, which is how the sign-out test
    // tells whether the controller was called before or after the store dropped the user.
    auto view = std::make_unique<AccountView>(store, clock, [this, &store] {
      signOutSawUser = store.user().has_value();
      ++signOuts;
    });
    view->resize(500, 700);
    // The view is shown because isVisible stays false for widgets in a window that was never
    // shown, and every visibility check below depends on it.
    view->show();
    return view;
  }
  static QString visibleText(QWidget& view, const QString& name) {
    auto* label = view.findChild<QLabel*>(name);
    // A missing or hidden label yields an empty string, so a test that expects text also proves
    // the label is visible.
    return label && label->isVisible() ? label->text() : QString();
  }

  std::unique_ptr<testing_support::LocalAccountService> service =
      std::make_unique<testing_support::LocalAccountService>();
  std::shared_ptr<testing_support::SteppedClock> clock = std::make_shared<testing_support::SteppedClock>();
  platform::FakeSecretStore secrets;
  QNetworkAccessManager network;
  int signOuts = 0;
  bool signOutSawUser = false;
};

TEST_F(AccountScreen, TheResendCountdownRunsOnTheClockAndEndsOnTime) {
  ASSERT_TRUE(service->running());
  auto store = makeStore(true);
  auto view = makeView(*store);
  QPushButton* send = view->sendCodeButton();
  EXPECT_EQ(send->text(), QStringLiteral("Send sign-in code"));
  EXPECT_FALSE(send->isEnabled()) << "no address yet";
  view->emailField()->setText(QStringLiteral("   "));
  EXPECT_FALSE(send->isEnabled()) << "white space only";
  view->emailField()->setText(QStringLiteral(" ada@example.org "));
  EXPECT_TRUE(send->isEnabled());

  send->click();
  // The reply comes from the local service over the network, so the test runs the event loop until
  // the store is idle with a status set.
  ASSERT_TRUE(testing_support::waitUntil([&] { return !store->busy() && !store->status().empty(); }));
  EXPECT_EQ(store->status(), "Check your email for the sign-in code. Enter it below.");
  EXPECT_EQ(visibleText(*view, QStringLiteral("accountStatus")),
            QStringLiteral("Check your email for the sign-in code. Enter it below."));
  EXPECT_EQ(send->text(), QStringLiteral("Resend code in 60s"));
  EXPECT_FALSE(send->isEnabled());

  // 17 s after sending, 60 − 17 leaves 43 s; advancing to 59.8 s leaves 0.2 s, which still shows
  // as 1s, so a partial second rounds up.
  clock->advance(17);
  EXPECT_EQ(send->text(), QStringLiteral("Resend code in 43s"));
  clock->advance(59.8 - 17);
  EXPECT_EQ(send->text(), QStringLiteral("Resend code in 1s"));
  EXPECT_FALSE(send->isEnabled());
  // The last 0.2 s reaches exactly 60 s, which restores the original caption and enables the
  // button again.
  clock->advance(0.2);
  EXPECT_EQ(send->text(), QStringLiteral("Send sign-in code"));
  EXPECT_TRUE(send->isEnabled());
}

TEST_F(AccountScreen, VerifyNeedsSixCharactersAndSignInShowsTheAccountThenSignOutCallsTheControllerFirst) {
  ASSERT_TRUE(service->running());
  auto store = makeStore(true);
  auto view = makeView(*store);
  view->emailField()->setText(QStringLiteral("ada@example.org"));
  view->sendCodeButton()->click();
  ASSERT_TRUE(testing_support::waitUntil([&] { return !store->busy() && !store->status().empty(); }));
  // value_or turns a missing code into an empty string, so the size check fails cleanly instead of
  // reading an empty optional.
  const QString code = QString::fromStdString(service->codeFor("ada@example.org").value_or(""));
  ASSERT_EQ(code.size(), 6);

  struct Typed {
    QString text;
    bool enabled;
  };
  // Five characters leave Verify disabled while seven enable it; the real code comes last so the
  // field holds it when Verify is clicked below.
  for (const Typed& t : {Typed{code.left(5), false}, Typed{code.left(5) + QStringLiteral("x7"), true}, Typed{code, true}}) {
    view->codeField()->setText(t.text);
    EXPECT_EQ(view->verifyButton()->isEnabled(), t.enabled) << t.text.toStdString();
  }
  view->verifyButton()->click();
  ASSERT_TRUE(testing_support::waitUntil([&] { return store->user().has_value(); }));
  EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("accountSignedInCard"))->isVisible());
  EXPECT_EQ(visibleText(*view, QStringLiteral("accountUser")), QStringLiteral("ada@example.org"));
  EXPECT_EQ(view->codeField()->text(), code) << "the fields keep their text";

  // signOuts is checked straight after the click, so the controller callback runs synchronously
  // inside it, while the store's own sign-out finishes later on the event loop.
  view->signOutButton()->click();
  EXPECT_EQ(signOuts, 1);
  EXPECT_TRUE(signOutSawUser) << "the controller is told before the store signs out";
  ASSERT_TRUE(testing_support::waitUntil([&] { return store->status() == "Signed out."; }));
  EXPECT_FALSE(store->user().has_value());
  EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("accountEmailCard"))->isVisible());
  EXPECT_EQ(visibleText(*view, QStringLiteral("accountStatus")), QStringLiteral("Signed out."));
}

TEST_F(AccountScreen, WithoutAServiceTheSetupNoteShowsAndEverySignInControlIsDisabled) {
  auto store = makeStore(false);
  auto view = makeView(*store);
  // Both fields are filled first, so the disabled buttons below come from the missing
  // configuration and not from empty input.
  view->emailField()->setText(QStringLiteral("ada@example.org"));
  view->codeField()->setText(QStringLiteral("123456"));
  EXPECT_FALSE(view->sendCodeButton()->isEnabled());
  EXPECT_FALSE(view->verifyButton()->isEnabled());
  EXPECT_FALSE(view->appleButton()->isEnabled());
  EXPECT_EQ(visibleText(*view, QStringLiteral("accountSetupNote")), QString::fromUtf8(AccountView::kSetupPending));
  EXPECT_EQ(visibleText(*view, QStringLiteral("accountAppleNote")), QString::fromUtf8(AccountView::kAppleNotConfigured));
}

TEST_F(AccountScreen, SignInWithAppleStaysUnavailableOnThisPlatformEvenWhenConfigured) {
  ASSERT_TRUE(service->running());
  account::AccountConfig config;
  config.baseURL = account::acceptedServiceURL(service->baseURL());
  config.publishableKey = service->publishableKey();
  config.appleEnabled = true;
  // The store is a local built before the view, so the view, which holds a reference to it, is
  // destroyed first.
  account::ServiceAccountStore store(config, secrets, network,
                                     account::AccountTime{[this] { return clock->wallTime(); }, clock.get()},
                                     "test.varnex.apple");
  auto view = makeView(store);
  // appleEnabled is set, yet the button stays disabled and the Apple note shows; the setup note
  // stays hidden because the service is configured.
  EXPECT_FALSE(view->appleButton()->isEnabled());
  EXPECT_TRUE(view->findChild<QLabel*>(QStringLiteral("accountAppleNote"))->isVisible());
  EXPECT_FALSE(view->findChild<QLabel*>(QStringLiteral("accountSetupNote"))->isVisible());
}

}  // namespace
}  // namespace varnex::app

// The account store on a real Secret Service (gnome-keyring-daemon on a private session bus) and the
// local account service: what it stores, secret-tool finds by service and account, and the other way.
#include "account/account_task.h"
#include "account/service_account_store.h"
#include "session/account_records.h"
#include "support/local_account_service.h"
#include "support/private_keyring_environment.h"
#include "support/stepped_clock.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace varnex::account {
namespace {

using testing_support::secretTool;

// Installed at static initialization, so the private keyring is in place before any fixture
// constructs `secrets` through createSecretStore.
const auto* const kKeyring = testing_support::PrivateKeyringEnvironment::install();

class KeyringStore : public testing::Test {
 protected:
  void SetUp() override {
    // Every test stops here when the private keyring could not be started.
    ASSERT_TRUE(testing_support::PrivateKeyringEnvironment::ready()) << "no keyring";
    ASSERT_TRUE(service.running());
    config.baseURL = acceptedServiceURL(service.baseURL());
    config.publishableKey = service.publishableKey();
  }
  // Each call builds a new store over the same keyring, network and clock, so a second store
  // stands for the application restarted.
  std::unique_ptr<ServiceAccountStore> makeStore() {
    return std::make_unique<ServiceAccountStore>(config, *secrets, network,
                                                 AccountTime{[this] { return now; }, &timers}, "test.varnex");
  }
  // Looks an item up the way any other client of the keyring would, by the store's service name
  // and the account `item`; exit code 0 means found.
  testing_support::ToolResult lookUp(const ServiceAccountStore& store, const QString& item) {
    return secretTool({"lookup", "service", QString::fromStdString(store.secretService()), "account", item});
  }

  // The wall time the store reads through AccountTime; `timers` is never stepped in these tests.
  double now = 1'700'000'000.0;
  testing_support::SteppedClock timers;
  testing_support::LocalAccountService service;
  std::unique_ptr<platform::SecretStore> secrets = platform::createSecretStore();
  QNetworkAccessManager network;
  AccountConfig config;
};

TEST_F(KeyringStore, SessionSurvivesARestartAndSignOutLeavesNoItem) {
  auto store = makeStore();
  finish(store->requestCode("ada@example.org"));
  finish(store->verifyCode("ada@example.org", service.codeFor("ada@example.org").value_or("")));
  ASSERT_EQ(store->status(), "Signed in to Varnex.");

  const auto item = lookUp(*store, "session");
  ASSERT_EQ(item.exitCode, 0);
  const auto stored = session::StoredSession::decode(item.output.toStdString());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session.user.id, store->user()->id);

  const auto key = store->identityPublicKey("host");
  ASSERT_TRUE(key);
  // Only the length of what secret-tool prints for the host identity is checked, never its
  // content.
  EXPECT_EQ(lookUp(*store, "host-identity").output.size(), 32);

  // No code is asked for again: the restarted store gets its user and host key from the keyring
  // alone.
  auto restarted = makeStore();
  ASSERT_TRUE(restarted->user());
  EXPECT_EQ(restarted->user()->id, store->user()->id);
  EXPECT_EQ(restarted->identityPublicKey("host"), key);

  finish(restarted->signOut());
  EXPECT_EQ(restarted->status(), "Signed out.");
  // Exit code 1: the session item is gone, and the service saw exactly one logout.
  EXPECT_EQ(lookUp(*restarted, "session").exitCode, 1);
  EXPECT_EQ(service.state()["logouts"].size(), 1u);
  EXPECT_FALSE(makeStore()->user());
}

TEST_F(KeyringStore, ReadsAClientIdentifierThatSecretToolStored) {
  auto store = makeStore();
  const QString id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The reverse direction: the item is written by secret-tool, not by the store, which must still
  // find it under "client-id".
  ASSERT_EQ(secretTool({"store", "--label=client", "service", QString::fromStdString(store->secretService()),
                        "account", "client-id"},
                       id.toUtf8())
                .exitCode,
            0);
  EXPECT_EQ(store->clientID().value_or(""), id.toStdString());
}

}  // namespace
}  // namespace varnex::account

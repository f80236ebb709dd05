// With no Secret Service answering, signing in fails with the storage error and nothing is kept
// anywhere else.
#include "account/account_task.h"
#include "account/service_account_store.h"
#include "platform/system_clock.h"
#include "support/local_account_service.h"
#include "support/stepped_clock.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnex::account {
namespace {

TEST(AccountWithoutKeyring, SignInSaysTheSessionCouldNotBeSaved) {
  // Pointing the session bus at a socket path that does not exist leaves the secret store with no
  // keyring to reach, and the overwrite flag 1 replaces any bus address the environment already
  // had.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnex-no-bus", 1), 0);
  testing_support::LocalAccountService service;
  ASSERT_TRUE(service.running());
  testing_support::SteppedClock timers;
  // Created after the environment change, so the store it opens sees only the unreachable bus.
  auto secrets = platform::createSecretStore();
  QNetworkAccessManager network;
  AccountConfig config;
  config.baseURL = acceptedServiceURL(service.baseURL());
  config.publishableKey = service.publishableKey();
  ServiceAccountStore store(config, *secrets, network,
                            AccountTime{[] { return platform::systemClock()->wallTime(); }, &timers},
                            "test.varnex");
  EXPECT_FALSE(store.user());

  finish(store.requestCode("ada@example.org"));
  // If the service has no code for the address, the empty string is sent instead, and the sign-in
  // still has to fail.
  finish(store.verifyCode("ada@example.org", service.codeFor("ada@example.org").value_or("")));
  EXPECT_EQ(store.status(), "Varnex could not save the session securely in the keyring.");
  EXPECT_FALSE(store.user());
  // With nothing kept, asking for an identity key reports the same storage kind of error rather
  // than a key.
  EXPECT_EQ(store.identityKey("host").error().kind, AccountErrorKind::storage);
}

}  // namespace
}  // namespace varnex::account

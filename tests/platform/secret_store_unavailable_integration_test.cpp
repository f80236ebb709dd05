// Without a Secret Service every call fails: there is no other place secrets could go.
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnex::platform {
namespace {

TEST(SecretStoreWithoutService, EveryCallFails) {
  // A session bus address that leads nowhere, set before anything in this process opens the bus.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnex-no-bus", 1), 0);
  auto store = createSecretStore();
  const std::vector<std::uint8_t> data{1, 2, 3};
  const auto read = store->read("varnex.none", "session");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), SecretStoreFailure::unavailable);
  EXPECT_FALSE(store->write(data, "varnex.none", "session"));
  EXPECT_FALSE(store->remove("varnex.none", "session"));
}

}  // namespace
}  // namespace varnex::platform

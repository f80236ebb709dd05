// The Secret Service store against gnome-keyring-daemon on a private session bus, checked from the
// outside with secret-tool.
#include "platform/secret_store.h"
#include "support/private_keyring_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::platform {
namespace {

using testing_support::secretTool;

// Evaluated during static initialization, so install() runs before any test body; the pointer is
// not read again by the tests shown.
const auto* const kKeyring = testing_support::PrivateKeyringEnvironment::install();

// Copies each character as one byte with no terminator, so bytes("first") holds five bytes.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class SecretServiceStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::PrivateKeyringEnvironment::ready()) << "no keyring"; }
  // Member initializers run before SetUp, so createSecretStore() is called in every test, even
  // when the readiness assertion then stops the test body.
  std::unique_ptr<SecretStore> store = createSecretStore();
};

TEST_F(SecretServiceStore, ItemsWeWriteAreFoundBySecretTool) {
  ASSERT_TRUE(store->write(bytes("first"), "varnex.test", "session"));
  // Same service and account as the line above, so the item stays keyed by that attribute pair.
  ASSERT_TRUE(store->write(bytes("second"), "varnex.test", "session"));  // replaced, not added
  const auto looked = secretTool({"lookup", "service", "varnex.test", "account", "session"});
  EXPECT_EQ(looked.exitCode, 0);
  EXPECT_EQ(looked.output, "second");
  const auto search = secretTool({"search", "--all", "service", "varnex.test", "account", "session"});
  // Each item secret-tool lists carries an object path starting with "[/", so exactly one
  // occurrence shows the second write replaced the first.
  EXPECT_EQ(search.output.count("[/"), 1);
  // Another account of the same service is another item.
  EXPECT_EQ(secretTool({"lookup", "service", "varnex.test", "account", "client-id"}).exitCode, 1);
}

TEST_F(SecretServiceStore, ReadsAnItemSecretToolStored) {
  ASSERT_EQ(secretTool({"store", "--label=planted", "service", "varnex.tool", "account", "client-id"},
                       "from the tool")
                .exitCode,
            0);
  // The outer result says whether the call reached the service; the inner optional says whether a
  // matching item exists.
  const auto read = store->read("varnex.tool", "client-id");
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), "from the tool");
  // Lookup needs both attributes to match; a missing item is a successful call with an empty
  // optional, which is why dereferencing is valid here.
  EXPECT_FALSE(*store->read("varnex.tool", "other"));
  EXPECT_FALSE(*store->read("varnex.other", "client-id"));
}

TEST_F(SecretServiceStore, BinaryItemsRoundTripAndRemovalLeavesNothing) {
  std::vector<std::uint8_t> scalar(32);
  for (std::size_t i = 0; i < scalar.size(); ++i)
    scalar[i] = static_cast<std::uint8_t>(i * 37);  // zeros included
  ASSERT_TRUE(store->write(scalar, "varnex.binary", "host-identity"));
  EXPECT_EQ(store->read("varnex.binary", "host-identity")->value_or(std::vector<std::uint8_t>{}), scalar);
  ASSERT_TRUE(store->remove("varnex.binary", "host-identity"));
  EXPECT_FALSE(*store->read("varnex.binary", "host-identity"));
  EXPECT_EQ(secretTool({"lookup", "service", "varnex.binary", "account", "host-identity"}).exitCode, 1);
  // Removing an item that is absent still reports success.
  EXPECT_TRUE(store->remove("varnex.binary", "host-identity"));  // nothing to remove is fine
}

}  // namespace
}  // namespace varnex::platform

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The desktop's store of secrets (the Secret Service on Linux): small binary items, each named by a
// service and an account text. Main thread only; every call is synchronous and briefly blocks.
namespace varnex::platform {

enum class SecretStoreFailure {
  unavailable,  // no secret service answers (no session bus, no keyring daemon, a locked keyring)
  refused,      // the service answered with an error
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes, or nullopt when no such item exists.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, SecretStoreFailure> read(
      std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its bytes. A failed write leaves the earlier bytes in place.
  [[nodiscard]] virtual std::expected<void, SecretStoreFailure> write(std::span<const std::uint8_t> data,
                                                                      std::string_view service,
                                                                      std::string_view account) = 0;
  // Removes the item; removing an item that does not exist succeeds.
  [[nodiscard]] virtual std::expected<void, SecretStoreFailure> remove(std::string_view service,
                                                                       std::string_view account) = 0;
};

// The Secret Service on the session bus through libsecret. Items go to the default collection, labelled
// with their account text, and carry the attributes "service" and "account", so `secret-tool lookup
// service S account A` finds them. There is no other backend: without a Secret Service every call fails.
[[nodiscard]] std::unique_ptr<SecretStore> createSecretStore();

}  // namespace varnex::platform

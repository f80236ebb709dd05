/*
 * Keeps secrets in a map keyed by service and account, so a test can plant items before a read and
 * inspect them after a write. Read, write and remove each first check their own failure switch and
 * return it before touching the map or the counters. Writes and removals are counted only when
 * they go through.
 */
#pragma once

#include "platform/secret_store.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace varnex::platform {

// Items kept in memory. A test reads and plants items through `items`, and makes reads, writes or
// removals fail through the failure switches; a failing call changes nothing.
struct FakeSecretStore final : SecretStore {
  using Key = std::pair<std::string, std::string>;  // service, account
  std::map<Key, std::vector<std::uint8_t>> items;
  std::optional<SecretStoreFailure> readFailure;
  std::optional<SecretStoreFailure> writeFailure;
  std::optional<SecretStoreFailure> removeFailure;
  int writes = 0;
  int removals = 0;

  std::expected<std::optional<std::vector<std::uint8_t>>, SecretStoreFailure> read(
      std::string_view service, std::string_view account) override {
    if (readFailure) return std::unexpected(*readFailure);
    // Key{service, account} builds owning strings from the views, as the map's key requires.
    const auto found = items.find(Key{service, account});
    // A missing item is a success carrying an empty optional, not an error; errors come only from
    // readFailure.
    if (found == items.end()) return std::optional<std::vector<std::uint8_t>>{};
    return found->second;
  }
  std::expected<void, SecretStoreFailure> write(std::span<const std::uint8_t> data, std::string_view service,
                                                std::string_view account) override {
    if (writeFailure) return std::unexpected(*writeFailure);
    ++writes;
    // Overwrites any earlier item under the same service and account.
    items[Key{service, account}] = std::vector<std::uint8_t>(data.begin(), data.end());
    return {};
  }
  std::expected<void, SecretStoreFailure> remove(std::string_view service,
                                                 std::string_view account) override {
    if (removeFailure) return std::unexpected(*removeFailure);
    ++removals;
    // Removing an absent item still succeeds and is still counted.
    items.erase(Key{service, account});
    return {};
  }

  // Copies the stored bytes into a string one to one, with no decoding.
  [[nodiscard]] std::optional<std::string> text(std::string_view service, std::string_view account) const {
    const auto found = items.find(Key{service, account});
    if (found == items.end()) return std::nullopt;
    return std::string(found->second.begin(), found->second.end());
  }
};

}  // namespace varnex::platform

#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <string>

// The Secret Service client. libsecret's synchronous calls run their own GLib main context while they
// wait, so they neither need nor disturb the Qt event loop.
namespace varnex::platform {
namespace {

// Items match by their two attributes only, whatever schema name they carry, so items another client
// stored under the same service and account (secret-tool, for one) are found too.
const SecretSchema kSchema = {"app.orvanta.Account",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct Attributes {
  Attributes(std::string_view service, std::string_view account)
      : serviceText(service), accountText(account), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), serviceText.data());
    g_hash_table_insert(table, const_cast<char*>("account"), accountText.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  std::string serviceText;
  std::string accountText;
  GHashTable* table;
};

// A missing bus or daemon is "unavailable"; an answer with an error is a refusal.
SecretStoreFailure classify(GError* error) {
  const bool unavailable = error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  if (error != nullptr) g_error_free(error);
  return unavailable ? SecretStoreFailure::unavailable : SecretStoreFailure::refused;
}

class LibsecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::vector<std::uint8_t>>, SecretStoreFailure> read(
      std::string_view service, std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(&kSchema, attributes.table, nullptr, &error);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(classify(error));
    }
    if (value == nullptr) return std::optional<std::vector<std::uint8_t>>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::vector<std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(bytes),
                                  reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return out;
  }

  std::expected<void, SecretStoreFailure> write(std::span<const std::uint8_t> data, std::string_view service,
                                                std::string_view account) override {
    Attributes attributes(service, account);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                          static_cast<gssize>(data.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_storev_binary_sync(&kSchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                           attributes.accountText.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored || error != nullptr) return std::unexpected(classify(error));
    return {};
  }

  std::expected<void, SecretStoreFailure> remove(std::string_view service,
                                                 std::string_view account) override {
    Attributes attributes(service, account);
    GError* error = nullptr;
    // False without an error means there was nothing to remove, which is success here.
    const gboolean removed = secret_password_clearv_sync(&kSchema, attributes.table, nullptr, &error);
    if (!removed && error != nullptr) return std::unexpected(classify(error));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> createSecretStore() { return std::make_unique<LibsecretStore>(); }

}  // namespace varnex::platform

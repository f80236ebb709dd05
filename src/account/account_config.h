#pragma once

#include "session/json.h"

#include <QUrl>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Where the account service is and how this build talks to it. Each key is read from the process
// environment first (a variable that is set wins even when empty), then from the configuration file
// built into the program; there are no built-in defaults, so a build without configuration has no
// service.
namespace varnex::account {

// The environment variables and the matching keys of the built-in configuration file.
inline constexpr std::string_view kAppleSwitchVariable = "BREVONT_APPLE_SIGN_IN_ENABLED";
inline constexpr std::string_view kAppleSwitchKey = "BrevontAppleSignInEnabled";
inline constexpr std::string_view kControlPlaneVariable = "BREVONT_CONTROL_PLANE_URL";
inline constexpr std::string_view kControlPlaneKey = "BrevontControlPlaneURL";
inline constexpr std::string_view kServiceURLVariable = "BREVONT_SUPABASE_URL";
inline constexpr std::string_view kServiceURLKey = "BrevontSupabaseURL";
inline constexpr std::string_view kPublishableKeyVariable = "BREVONT_SUPABASE_PUBLISHABLE_KEY";
inline constexpr std::string_view kPublishableKeyKey = "BrevontSupabasePublishableKey";

// The program's own identifier, the first part of the secret store's service name.
inline constexpr std::string_view kApplicationIdentifier = "app.orvanta.host";

struct AccountConfig {
  std::optional<QUrl> baseURL;          // account service: auth, REST and realtime
  std::optional<QUrl> controlPlaneURL;  // the control plane
  std::string publishableKey;           // sent as "apikey", exactly as configured
  bool appleEnabled = false;

  // A base URL and a client key that is not empty and not an unexpanded "$(...)" build setting.
  [[nodiscard]] bool isConfigured() const;
  [[nodiscard]] bool usesControlPlane() const { return isConfigured() && controlPlaneURL.has_value(); }
  [[nodiscard]] bool appleSignInAvailable() const { return isConfigured() && appleEnabled; }

  // The secret store's service name for this account service: `applicationID`, ".account." and the first
  // 24 hexadecimal digits of the SHA-256 of the base URL (or of "unconfigured"), so builds that talk to
  // different services never share items.
  [[nodiscard]] std::string secretService(std::string_view applicationID = kApplicationIdentifier) const;
};

// Looks a variable up: nullopt when it is not set, the (possibly empty) value when it is.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

[[nodiscard]] std::optional<std::string> processEnvironment(std::string_view name);

// The configuration file built into the program (an empty object when the build named none).
[[nodiscard]] session::Json builtInAccountConfig();

// Reads the four keys: the Apple switch, the control-plane URL, the service URL, then the client key.
// A file entry counts only when it is text.
[[nodiscard]] AccountConfig readAccountConfig(const EnvironmentLookup& environment,
                                              const session::Json& configFile);

// The URL rule: https, or http only to 127.0.0.1 or localhost (scheme and host compared exactly).
[[nodiscard]] std::optional<QUrl> acceptedServiceURL(std::string_view text);

}  // namespace varnex::account

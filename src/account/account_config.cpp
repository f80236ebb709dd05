#include "account/account_config.h"

#include "account/built_in_account_config.h"
#include "session/digest.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace varnex::account {
namespace {

std::string lookUp(const EnvironmentLookup& environment, const session::Json& configFile,
                   std::string_view variable, std::string_view key) {
  // A set variable returns here even when its value is empty, so the file cannot override it; an
  // empty result later fails the URL rule and leaves that URL unset.
  if (auto value = environment(variable)) return *value;
  if (configFile.is_object()) {
    const auto found = configFile.find(std::string(key));
    if (found != configFile.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// The host part of an http URL's authority, exactly as written.
std::string_view writtenHost(std::string_view afterScheme) {
  const auto end = afterScheme.find_first_of("/?#");
  std::string_view authority = afterScheme.substr(0, end);
  // Drops any user information; rfind keeps the text after the last '@', so an authority
  // "a@b@localhost" yields "localhost".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return authority;  // an IPv6 literal is never one of the allowed hosts
  // For "localhost:8080/x" the authority is "localhost:8080" and the port is cut, leaving
  // "localhost".
  if (const auto colon = authority.find(':'); colon != std::string_view::npos)
    authority = authority.substr(0, colon);
  return authority;
}

}  // namespace

bool AccountConfig::isConfigured() const {
  return baseURL.has_value() && !publishableKey.empty() && !publishableKey.starts_with("$(");
}

std::string AccountConfig::secretService(std::string_view applicationID) const {
  // Hashes the fully encoded URL text; without a base URL every configuration with the same
  // applicationID gets the name derived from "unconfigured".
  const std::string source = baseURL ? baseURL->toString(QUrl::FullyEncoded).toStdString() : "unconfigured";
  const auto digest = session::sha256(source);
  return std::string(applicationID) + ".account." + session::hexLowercase(std::span(digest).first(12));
}

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

session::Json builtInAccountConfig() {
  const std::string_view text = kBuiltInAccountConfig;
  // No named file and text that is not a JSON object both give an empty object, so every lookup
  // then depends on the environment alone.
  if (text.empty()) return session::Json::object();
  auto json = session::parseJson(text);
  return json && json->is_object() ? std::move(*json) : session::Json::object();
}

std::optional<QUrl> acceptedServiceURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  if (text.starts_with("https://") || text.starts_with("https:")) {
    if (url.host().isEmpty()) return std::nullopt;
    return url;
  }
  if (text.starts_with("http://")) {
    const auto host = writtenHost(text.substr(7));
    if (host == "127.0.0.1" || host == "localhost") return url;
  }
  return std::nullopt;
}

AccountConfig readAccountConfig(const EnvironmentLookup& environment, const session::Json& configFile) {
  AccountConfig config;
  std::string apple = lookUp(environment, configFile, kAppleSwitchVariable, kAppleSwitchKey);
  std::ranges::transform(apple, apple.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Lowercased first, so "TRUE" or "Yes" turn the switch on; any other value, including empty,
  // leaves it off.
  config.appleEnabled = apple == "true" || apple == "yes" || apple == "1";
  config.controlPlaneURL =
      acceptedServiceURL(lookUp(environment, configFile, kControlPlaneVariable, kControlPlaneKey));
  config.baseURL = acceptedServiceURL(lookUp(environment, configFile, kServiceURLVariable, kServiceURLKey));
  config.publishableKey = lookUp(environment, configFile, kPublishableKeyVariable, kPublishableKeyKey);
  return config;
}

}  // namespace varnex::account

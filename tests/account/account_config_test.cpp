/*
 * Table tests of readAccountConfig: each case serves environment variables through a lookup lambda
 * and a config file as JSON, then checks the base URL text and the configured, control-plane and
 * sign-in flags of the result. The cases cover environment values over file entries, empty or
 * unexpanded values, which schemes and hosts a service URL may use, a control-plane URL without a
 * service, and the text of the sign-in switch. A second test checks how secretService names stored
 * secrets from a digest of the URL.
 */
#include "account/account_config.h"
#include "session/digest.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace varnex::account {
namespace {

using testing_support::NamedCase;

struct ConfigCase {
  const char* name;
  // Variables the lookup lambda serves; a name missing from the map reads as unset, which differs
  // from an empty value.
  std::map<std::string, std::string> environment;
  session::Json file;
  std::optional<std::string> baseURL;  // as the store keeps it, nullopt when unset
  bool configured;
  bool controlPlane;
  bool apple;
};

// Every file key holds text, the sign-in switch included.
const session::Json kFullFile = {{"BrevontSupabaseURL", "https://file.example.org"},
                                 {"BrevontSupabasePublishableKey", "file-key"},
                                 {"BrevontControlPlaneURL", "https://control.example.org"},
                                 {"BrevontAppleSignInEnabled", "yes"}};

// Environment values win over file entries even when empty, plain http is accepted only for
// lowercase loopback hosts, and the sign-in switch is on only for the text yes, in any case.
const ConfigCase kConfigs[] = {
    {"NothingConfigured", {}, session::Json::object(), std::nullopt, false, false, false},
    {"FileAlone", {}, kFullFile, "https://file.example.org", true, true, true},
    {"EnvironmentWins",
     {{"BREVONT_SUPABASE_URL", "https://env.example.org/base"}},
     kFullFile,
     "https://env.example.org/base",
     true,
     true,
     true},
    {"EmptyVariableWinsAndLeavesUrlUnset",
     {{"BREVONT_SUPABASE_URL", ""}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"EmptyKeyVariableUnconfigures",
     {{"BREVONT_SUPABASE_PUBLISHABLE_KEY", ""}},
     kFullFile,
     "https://file.example.org",
     false,
     false,
     false},
    {"UnexpandedKeyUnconfigures",
     {{"BREVONT_SUPABASE_PUBLISHABLE_KEY", "$(SUPABASE_KEY)"}},
     kFullFile,
     "https://file.example.org",
     false,
     false,
     false},
    {"PlainHttpToLoopbackWithPortAndPath",
     {{"BREVONT_SUPABASE_URL", "http://127.0.0.1:54321/x"}},
     kFullFile,
     "http://127.0.0.1:54321/x",
     true,
     true,
     true},
    {"PlainHttpToLocalhost",
     {{"BREVONT_SUPABASE_URL", "http://localhost:8000"}},
     kFullFile,
     "http://localhost:8000",
     true,
     true,
     true},
    {"PlainHttpElsewhereRefused",
     {{"BREVONT_SUPABASE_URL", "http://example.org"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"PlainHttpToLoopbackLookalikeRefused",
     {{"BREVONT_SUPABASE_URL", "http://127.0.0.1.example.org/"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"UserInfoDoesNotMakeLoopback",
     {{"BREVONT_SUPABASE_URL", "http://localhost@example.org/"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"UpperCaseHostRefused",
     {{"BREVONT_SUPABASE_URL", "http://LOCALHOST:8000"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"UpperCaseSecureSchemeRefused",
     {{"BREVONT_SUPABASE_URL", "HTTPS://example.org"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"OtherSchemeRefused",
     {{"BREVONT_SUPABASE_URL", "ftp://example.org"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"ControlPlaneWithoutServiceUnused",
     {{"BREVONT_SUPABASE_URL", ""}, {"BREVONT_CONTROL_PLANE_URL", "https://control.example.org"}},
     kFullFile,
     std::nullopt,
     false,
     false,
     false},
    {"AppleSwitchAsBooleanStaysOff",
     {},
     [] {
       // A JSON true instead of text leaves the switch off while the rest stays configured.
       auto f = kFullFile;
       f["BrevontAppleSignInEnabled"] = true;
       return f;
     }(),
     "https://file.example.org",
     true,
     true,
     false},
    {"AppleSwitchYesAnyCase",
     {{"BREVONT_APPLE_SIGN_IN_ENABLED", "YeS"}},
     kFullFile,
     "https://file.example.org",
     true,
     true,
     true},
    {"AppleSwitchOtherTextOff",
     {{"BREVONT_APPLE_SIGN_IN_ENABLED", "on"}},
     kFullFile,
     "https://file.example.org",
     true,
     true,
     false},
    {"UrlEntryOfAnotherTypeIgnored",
     {},
     [] {
       auto f = kFullFile;
       // A URL entry of number type is not read, so the base URL stays unset and nothing is
       // configured.
       f["BrevontSupabaseURL"] = 5;
       return f;
     }(),
     std::nullopt,
     false,
     false,
     false},
};

class Configuration : public testing::TestWithParam<ConfigCase> {};

TEST_P(Configuration, ReadsEnvironmentThenFile) {
  const auto& c = GetParam();
  const auto config = readAccountConfig(
      [&](std::string_view name) -> std::optional<std::string> {
        const auto found = c.environment.find(std::string(name));
        if (found == c.environment.end()) return std::nullopt;
        return found->second;
      },
      c.file);
  // Compares the URL's text form, or nullopt, with the expected string.
  EXPECT_EQ(config.baseURL ? std::optional(config.baseURL->toString().toStdString()) : std::nullopt,
            c.baseURL);
  EXPECT_EQ(config.isConfigured(), c.configured);
  EXPECT_EQ(config.usesControlPlane(), c.controlPlane);
  EXPECT_EQ(config.appleSignInAvailable(), c.apple);
}

INSTANTIATE_TEST_SUITE_P(Table, Configuration, testing::ValuesIn(kConfigs), NamedCase{});

TEST(ConfigurationSecretService, NamesTheServiceByTheDigestOfItsUrl) {
  AccountConfig unconfigured;
  // The name is a fixed prefix plus the first 24 hex digits of the SHA-256 of the URL text, or of
  // the word unconfigured when no URL is set.
  EXPECT_EQ(unconfigured.secretService(),
            "app.orvanta.host.account." + session::sha256Hex(std::string_view("unconfigured")).substr(0, 24));
  AccountConfig a;
  a.baseURL = acceptedServiceURL("https://a.example.org/");
  AccountConfig b;
  b.baseURL = acceptedServiceURL("https://b.example.org/");
  // The hashed text keeps the trailing slash, so the accepted URL's text must keep it too.
  EXPECT_EQ(a.secretService(),
            "app.orvanta.host.account." +
                session::sha256Hex(std::string_view("https://a.example.org/")).substr(0, 24));
  // Two different URLs must give two different names.
  EXPECT_NE(a.secretService(), b.secretService());
}

}  // namespace
}  // namespace varnex::account

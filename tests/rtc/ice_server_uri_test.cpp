#include "rtc/ice_server_uri.h"
#include "support/gstreamer_sanitizer.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

struct UriCase {
  const char* name;
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  std::string uri;  // empty: refused
  std::string redacted;
  friend void PrintTo(const UriCase& c, std::ostream* os) { *os << c.name; }
};

const UriCase kUriCases[] = {
    {"Stun", "stun:stun.example.org:19302", std::nullopt, std::nullopt, "stun://stun.example.org:19302",
     "stun://stun.example.org:19302"},
    {"StunDefaultPort", "stun:198.51.100.7", std::nullopt, std::nullopt, "stun://198.51.100.7:3478",
     "stun://198.51.100.7:3478"},
    {"TurnUdp", "turn:turn.example.org:3478?transport=udp", "user", "pass",
     "turn://user:pass@turn.example.org:3478?transport=udp",
     "turn://***@turn.example.org:3478?transport=udp"},
    // Characters that would end the user information or start a path or query are encoded.
    {"TurnCredentialsPercentEncoded", "turn:turn.example.org:3478", "1700000000:a@b/c", "p@ss:w/rd?#% +",
     "turn://1700000000%3Aa%40b%2Fc:p%40ss%3Aw%2Frd%3F%23%25%20%2B@turn.example.org:3478",
     "turn://***@turn.example.org:3478"},
    {"TurnsDefaultPort", "turns:turn.example.org?transport=tcp", "u", "s3cret",
     "turns://u:s3cret@turn.example.org:5349?transport=tcp",
     "turns://***@turn.example.org:5349?transport=tcp"},
    {"Ipv6", "turn:[2001:db8::1]:3478", "u", "s3cret", "turn://u:s3cret@[2001:db8::1]:3478",
     "turn://***@[2001:db8::1]:3478"},
    {"TurnWithoutCredential", "turn:turn.example.org:3478", "user", std::nullopt, "", ""},
    {"HostWithUserInfo", "turn:evil@turn.example.org:3478", "u", "c", "", ""},
    {"HostWithPath", "stun:stun.example.org/x:3478", std::nullopt, std::nullopt, "", ""},
    {"PortZero", "stun:stun.example.org:0", std::nullopt, std::nullopt, "", ""},
    {"PortTooLarge", "stun:stun.example.org:65536", std::nullopt, std::nullopt, "", ""},
    {"UnknownTransport", "turn:turn.example.org:3478?transport=sctp", "u", "c", "", ""},
    {"StunWithQuery", "stun:stun.example.org:3478?transport=udp", std::nullopt, std::nullopt, "", ""},
    {"OtherScheme", "http://turn.example.org", "u", "c", "", ""},
};

class WebrtcbinIceUri : public testing::TestWithParam<UriCase> {};

TEST_P(WebrtcbinIceUri, ConvertsOrRefuses) {
  const auto& c = GetParam();
  const session::IceServer server{{c.url}, c.username, c.credential};
  const auto converted = webrtcbinIceUri(c.url, server);
  if (c.uri.empty()) {
    EXPECT_FALSE(converted);
    return;
  }
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->uri, c.uri);
  EXPECT_EQ(converted->redacted, c.redacted);
  if (c.credential) {
    EXPECT_EQ(converted->redacted.find(*c.credential), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WebrtcbinIceUri, testing::ValuesIn(kUriCases), testing_support::NamedCase{});

TEST(WebrtcbinIceUris, KeepsOrderAndSkipsWhatDoesNotConvert) {
  const std::vector<session::IceServer> servers{
      {{"stun:a.example.org", "bogus:x"}, std::nullopt, std::nullopt},
      {{"turn:b.example.org:3478?transport=udp", "turn:c.example.org:3478?transport=tcp"}, "u", "c"},
  };
  const auto uris = webrtcbinIceUris(servers);
  ASSERT_EQ(uris.size(), 3u);
  EXPECT_EQ(uris[0].uri, "stun://a.example.org:3478");
  EXPECT_EQ(uris[1].uri, "turn://u:c@b.example.org:3478?transport=udp");
  EXPECT_EQ(uris[2].uri, "turn://u:c@c.example.org:3478?transport=tcp");
}

}  // namespace
}  // namespace varnex::rtc

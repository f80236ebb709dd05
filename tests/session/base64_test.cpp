#include "session/base64.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

std::string decodeText(std::string_view text) {
  auto bytes = base64Decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(decodeText(encoded), plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
  const auto text = base64Encode(bytes);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64Decode(text), bytes);
}

TEST(Base64, RefusesNonStandardText) {
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9v====", "Z===", "=Zm9", "Zg==Zg==", "Zm-_",
                          "Zh==",  // non-zero bits under the padding
                          "Zm9=",  // likewise for one padding character
                          "Zm9v\r\n"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace varnex::session

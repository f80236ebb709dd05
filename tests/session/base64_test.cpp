/*
 * Checks base64Encode and base64Decode against the standard vectors, a round trip of all 256 byte
 * values, a list of malformed texts, and an exhaustive comparison with modelDecode. modelDecode is
 * a decoder written here that checks one character at a time and serves as the reference.
 * base64Decode refuses text by returning std::nullopt, and decodeText turns that into a marker
 * string so results compare directly with plain text.
 */
#include "session/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varnex::session {
namespace {

std::string decodeText(std::string_view text) {
  auto bytes = base64Decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    EXPECT_EQ(decodeText(encoded), plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes;
  // Descending values 255 to 0 put every byte in the input, so the text must contain '+' and '/',
  // the last two characters of the alphabet.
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

// The strict rules written out one character at a time: the model the block decoder must agree with.
std::optional<std::vector<std::uint8_t>> modelDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only whole groups of four characters are accepted, so a text missing its padding fails here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const auto value = kAlphabet.find(c);
      // '=' counts only in the third or fourth place of the last group; anywhere else it falls
      // through to the alphabet lookup and fails.
      if (c == '=' && last && k >= 2) {
        ++padding;
        // Six zero bits are shifted in so the group still holds 24 bits and the byte extraction
        // below works unchanged.
        group <<= 6;
        continue;
      }
      // A data character after '=' is refused, so "Zm=v" fails.
      if (padding > 0 || value == std::string_view::npos) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // One '=' leaves 18 data bits, so the low 8 of the 24 must be zero; two leave 12, so the low
    // 16 must be zero.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // One padding character drops the third byte, and two drop the second and third.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// Every byte value at every position of texts that span several 16-character blocks and a tail: one
// stray character anywhere, '=' in the middle included, must refuse the text exactly as the model does.
TEST(Base64, EveryByteAtEveryPositionAgreesWithTheStrictRules) {
  // 12 and 48 bytes make 16 and 64 characters of text, whole blocks; the nearby lengths add padded
  // tails and block edges.
  for (const std::size_t length : {1, 2, 3, 12, 13, 14, 24, 36, 47, 48, 49}) {
    std::vector<std::uint8_t> bytes(length);
    // The value wraps modulo 256, giving varied but repeatable bytes.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string valid = base64Encode(bytes);
    ASSERT_EQ(base64Decode(valid), bytes) << valid;
    for (std::size_t at = 0; at < valid.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        std::string text = valid;
        // All 256 values are tried, valid ones included, so some edited texts stay decodable and
        // must give the model's bytes.
        text[at] = static_cast<char>(value);
        ASSERT_EQ(base64Decode(text), modelDecode(text))
            << "length " << length << " at " << at << " byte " << value;
      }
    }
  }
}

}  // namespace
}  // namespace varnex::session

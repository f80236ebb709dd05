/*
 * Checks the SHA-256 helpers: sha256Hex against the standard digests of the empty string and of
 * "abc", the incremental Sha256Stream against the one-shot result over several chunk sizes, and
 * isLowercaseSha256Hex against wrong case, length and alphabet.
 */
#include "session/digest.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::session {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isLowercaseSha256Hex(sha256Hex("x")));
}

TEST(Sha256Hex, StreamEqualsOneShotAcrossChunkings) {
  std::vector<std::uint8_t> bytes(100'003);
  // Bytes follow i*31+7 cut to 8 bits, so the input is not uniform; 100,003 leaves a short last
  // chunk for most sizes, e.g. 6 * 16,384 = 98,304 with 1,699 bytes over, or 1,562 * 64 with 35
  // over.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const auto expected = sha256Hex(bytes);
  for (const std::size_t chunk : {1u, 64u, 16'384u, 100'003u}) {
    Sha256Stream stream;
    // The last slice is clamped to what remains, so every chunking feeds each byte exactly once
    // and in order.
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      stream.update(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
    EXPECT_EQ(stream.finishHex(), expected) << chunk;
    EXPECT_EQ(stream.finishHex(), sha256Hex(""));  // restarts empty
  }
}

TEST(Sha256Hex, DigestFormCheck) {
  EXPECT_FALSE(isLowercaseSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isLowercaseSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isLowercaseSha256Hex(std::string(63, 'a') + "g"));
  EXPECT_TRUE(isLowercaseSha256Hex(std::string(64, 'f')));
}

}  // namespace
}  // namespace varnex::session

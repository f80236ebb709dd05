#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnex::session {

using Sha256 = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256 sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] Sha256 sha256(std::string_view text);

// The SHA-256 of the text's bytes (or of the data) as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256Hex(std::string_view text);
[[nodiscard]] std::string sha256Hex(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::string hexLowercase(std::span<const std::uint8_t> bytes);

// True for exactly 64 lower-case hexadecimal digits, the only digest form the protocol writes.
[[nodiscard]] bool isLowercaseSha256Hex(std::string_view text);

// Incremental SHA-256 for streams (file chunks); one instance per stream, not shared across threads.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Ends the stream and returns its digest as lower-case hexadecimal; the stream restarts empty.
  [[nodiscard]] std::string finishHex();

 private:
  struct State;
  State* state_;
};

// Cryptographically secure random bytes (OpenSSL's generator). Aborts if the generator fails: there is
// no safe way to go on without randomness for nonces and keys.
void fillRandomBytes(std::span<std::uint8_t> bytes);

}  // namespace varnex::session

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

// The frames of a wired display's cable connection: a 4-byte big-endian header whose top bit marks a
// media frame and whose other 31 bits give the payload length, then the payload. A signal frame holds
// the JSON of one signed signal (1 to 210,000 bytes), a media frame one UDP packet of the peer
// connection (1 to 8,192 bytes). Nothing separates or pads frames. Pure functions and one incremental
// reader, no I/O.
namespace varnex::session {

enum class CableFrameKind { signal, media };

struct CableFrameLimits {
  static constexpr std::size_t kHeaderBytes = 4;
  static constexpr std::size_t kMaxSignalBytes = 210'000;
  static constexpr std::size_t kMaxMediaBytes = 8'192;
  static constexpr std::uint32_t kMediaFlag = 0x8000'0000u;
};

// Why a header or a payload is refused.
enum class CableFrameError {
  empty,     // a length of 0
  tooLarge,  // over the kind's limit
};

struct CableFrameHeader {
  CableFrameKind kind = CableFrameKind::signal;
  std::uint32_t length = 0;

  friend bool operator==(const CableFrameHeader&, const CableFrameHeader&) = default;

  // Reads 4 header bytes; refuses a length of 0 or one over the kind's limit.
  [[nodiscard]] static std::expected<CableFrameHeader, CableFrameError> decode(
      std::span<const std::uint8_t, CableFrameLimits::kHeaderBytes> bytes);
  [[nodiscard]] std::array<std::uint8_t, CableFrameLimits::kHeaderBytes> encode() const;
};

[[nodiscard]] constexpr std::size_t maxPayloadBytes(CableFrameKind kind) {
  return kind == CableFrameKind::media ? CableFrameLimits::kMaxMediaBytes : CableFrameLimits::kMaxSignalBytes;
}

// Header and payload as one buffer, ready for one send; refuses an empty or oversized payload.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CableFrameError> encodeCableFrame(
    CableFrameKind kind, std::span<const std::uint8_t> payload);

struct CableFrame {
  CableFrameKind kind = CableFrameKind::signal;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const CableFrame&, const CableFrame&) = default;
};

// Reassembles frames from a byte stream read in pieces of any size. The reader never takes more than
// `wanted()` bytes, so a caller that reads exactly that much from its connection leaves everything
// after a frame unread (how the transport stops after a signal). After an error it stays failed.
class CableFrameReader {
 public:
  // Bytes still missing from the current header or payload; 0 once failed.
  [[nodiscard]] std::size_t wanted() const;
  // Takes `bytes` (at most `wanted()` of them: the rest is refused as tooLarge and fails the reader);
  // returns a frame once one is complete, else nothing.
  [[nodiscard]] std::expected<std::optional<CableFrame>, CableFrameError> take(
      std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::array<std::uint8_t, CableFrameLimits::kHeaderBytes> header_{};
  std::size_t headerFilled_ = 0;
  std::optional<CableFrameHeader> current_;
  std::vector<std::uint8_t> payload_;
  bool failed_ = false;
};

}  // namespace varnex::session

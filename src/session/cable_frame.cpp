/*
 * Builds and parses the cable connection's 4-byte frame headers, builds whole frames, and
 * reassembles incoming frames through CableFrameReader. The reader alternates between two states:
 * while current_ is empty it fills header_, and once a header decodes it collects payload_ up to
 * that length, returns the frame and goes back to header state. wanted() bounds what take()
 * accepts, so a caller asks it before each read. A bad header or an oversized piece sets failed_
 * for good.
 */
#include "session/cable_frame.h"

#include <algorithm>

namespace varnex::session {

std::expected<CableFrameHeader, CableFrameError> CableFrameHeader::decode(
    std::span<const std::uint8_t, CableFrameLimits::kHeaderBytes> bytes) {
  const std::uint32_t word = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                             (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  const auto kind =
      (word & CableFrameLimits::kMediaFlag) != 0 ? CableFrameKind::media : CableFrameKind::signal;
  // Clearing the flag leaves the 31-bit length; for example, bytes 80 00 01 00 give a media frame
  // of 256 bytes.
  const std::uint32_t length = word & ~CableFrameLimits::kMediaFlag;
  if (length == 0) return std::unexpected(CableFrameError::empty);
  // The limit depends on the kind: a length of 9,000 is refused for media but accepted for a
  // signal.
  if (length > maxPayloadBytes(kind)) return std::unexpected(CableFrameError::tooLarge);
  return CableFrameHeader{kind, length};
}

std::array<std::uint8_t, CableFrameLimits::kHeaderBytes> CableFrameHeader::encode() const {
  const std::uint32_t word = length | (kind == CableFrameKind::media ? CableFrameLimits::kMediaFlag : 0u);
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

std::expected<std::vector<std::uint8_t>, CableFrameError> encodeCableFrame(
    CableFrameKind kind, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(CableFrameError::empty);
  if (payload.size() > maxPayloadBytes(kind)) return std::unexpected(CableFrameError::tooLarge);
  const auto header = CableFrameHeader{kind, static_cast<std::uint32_t>(payload.size())}.encode();
  std::vector<std::uint8_t> frame;
  frame.reserve(header.size() + payload.size());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::size_t CableFrameReader::wanted() const {
  if (failed_) return 0;
  if (!current_) return CableFrameLimits::kHeaderBytes - headerFilled_;
  // payload_ never grows past the length, because take() refuses any piece larger than this.
  return current_->length - payload_.size();
}

std::expected<std::optional<CableFrame>, CableFrameError> CableFrameReader::take(
    std::span<const std::uint8_t> bytes) {
  // A piece therefore never spans a header and its payload, so each branch below sees bytes of one
  // part only.
  if (failed_ || bytes.size() > wanted()) {
    failed_ = true;
    return std::unexpected(CableFrameError::tooLarge);
  }
  if (!current_) {
    std::copy(bytes.begin(), bytes.end(), header_.begin() + static_cast<std::ptrdiff_t>(headerFilled_));
    headerFilled_ += bytes.size();
    if (headerFilled_ < header_.size()) return std::optional<CableFrame>{};
    // Reset before decoding so the next header starts filling at zero.
    headerFilled_ = 0;
    const auto header = CableFrameHeader::decode(header_);
    if (!header) {
      failed_ = true;
      return std::unexpected(header.error());
    }
    current_ = *header;
    payload_.clear();
    payload_.reserve(header->length);
    return std::optional<CableFrame>{};
  }
  payload_.insert(payload_.end(), bytes.begin(), bytes.end());
  if (payload_.size() < current_->length) return std::optional<CableFrame>{};
  CableFrame frame{current_->kind, std::move(payload_)};
  // Assigning after the move leaves payload_ in a known empty state for the next frame.
  payload_ = {};
  current_.reset();
  return std::optional<CableFrame>(std::move(frame));
}

}  // namespace varnex::session

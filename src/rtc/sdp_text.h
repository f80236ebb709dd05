#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small readers of SDP text that the connection needs beside the library: the m-sections with their mids
// and header extensions, and the check of a candidate line (the library accepts any text silently).
namespace varnex::rtc {

struct SdpExtmap {
  int id = 0;
  std::string uri;
};

struct SdpMediaSection {
  std::string media;  // "audio", "video", "application"
  std::optional<std::string> mid;
  std::vector<SdpExtmap> extmaps;
  int candidateLines = 0;
};

// Every m-section in order; lines before the first "m=" belong to the session and are skipped.
[[nodiscard]] std::vector<SdpMediaSection> sdpMediaSections(std::string_view sdp);

// The parts of a candidate attribute ("candidate:..." per RFC 8839) that the checks look at.
struct CandidateLine {
  std::string foundation;
  int component = 0;
  std::string transport;  // "udp" or "tcp", lower-cased
  std::uint32_t priority = 0;
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // host, srflx, prflx, relay
};

enum class CandidateLineFailure { malformed };

// Accepts "candidate:" followed by the RFC 8839 fields; "a=" in front is tolerated. Refuses control
// characters, missing fields, bad numbers and unknown candidate types.
[[nodiscard]] std::expected<CandidateLine, CandidateLineFailure> parseCandidateLine(std::string_view line);

}  // namespace varnex::rtc

/*
 * Reads SDP text for what the connection checks beside the library. It collects the m-sections
 * with their mid, extmap ids and URIs and their count of candidate lines, and it checks the fields
 * of one candidate attribute. Both public readers split text into lines with splitLines and into
 * fields with splitSpaces. They parse numbers through decimal, which refuses anything that is not
 * plain digits within the target type's range. Nothing is kept between calls.
 */
#include "rtc/sdp_text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace varnex::rtc {
namespace {

// Accepts both \n and \r\n endings. A final newline adds no empty line, but blank lines in between
// are kept. "v=0\r\nm=video\n" gives "v=0" and "m=video".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A run of spaces counts as one separator, and leading or trailing spaces give no empty field.
// Tabs are not separators. " a  b " gives "a" and "b".
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find(' ');
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return parts;
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
  // At most ten digits means the uint64 read cannot overflow before the range check, and
  // from_chars on an unsigned type refuses a sign. "4294967296" fits the uint64 but exceeds the
  // uint32 maximum, so decimal<std::uint32_t> refuses it. "12x" fails the end check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value > std::numeric_limits<Number>::max()) return std::nullopt;
  return static_cast<Number>(value);
}

// These are the characters allowed in a foundation: letters, digits, '+' and '/'.
bool isIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// An IPv4 or IPv6 literal, or a host name (mDNS ".local" names among them).
bool isAddress(std::string_view text) {
  // Only the length and the character set are checked, so any mix of these characters up to 255
  // long passes.
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '-';
  });
}

}  // namespace

std::vector<SdpMediaSection> sdpMediaSections(std::string_view sdp) {
  std::vector<SdpMediaSection> sections;
  for (const auto line : splitLines(sdp)) {
    if (line.starts_with("m=")) {
      SdpMediaSection section;
      const auto parts = splitSpaces(line.substr(2));
      if (!parts.empty()) section.media = std::string(parts.front());
      sections.push_back(std::move(section));
      continue;
    }
    // Session-level lines before the first m= are dropped.
    if (sections.empty()) continue;
    auto& section = sections.back();
    if (line.starts_with("a=mid:")) {
      // A later a=mid: line in the same section replaces the earlier value.
      section.mid = std::string(line.substr(6));
    } else if (line.starts_with("a=candidate:")) {
      ++section.candidateLines;
    } else if (line.starts_with("a=extmap:")) {
      const auto parts = splitSpaces(line.substr(9));
      if (parts.size() < 2) continue;
      // The id may carry a direction, as in "3/sendonly", and only the number before the '/' is
      // kept. An entry whose id is not a number in uint16 range is dropped.
      auto idText = parts[0].substr(0, parts[0].find('/'));
      if (const auto id = decimal<std::uint16_t>(idText))
        section.extmaps.push_back({*id, std::string(parts[1])});
    }
  }
  return sections;
}

std::expected<CandidateLine, CandidateLineFailure> parseCandidateLine(std::string_view line) {
  // Every refusal returns this same value, so callers cannot tell which field was wrong.
  const auto malformed = std::unexpected(CandidateLineFailure::malformed);
  if (line.starts_with("a=")) line.remove_prefix(2);
  // The 1024-character limit and the control-character scan apply after any "a=" is removed. Bytes
  // at or above 0x80 are allowed.
  if (!line.starts_with("candidate:") || line.size() > 1024) return malformed;
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return malformed;
  }
  const auto parts = splitSpaces(line.substr(10));
  if (parts.size() < 8 || parts[6] != "typ") return malformed;

  CandidateLine candidate;
  if (parts[0].empty() || parts[0].size() > 32 || !std::all_of(parts[0].begin(), parts[0].end(), isIceChar)) {
    return malformed;
  }
  candidate.foundation = std::string(parts[0]);
  const auto component = decimal<std::uint16_t>(parts[1]);
  // The component must be between 1 and 256.
  if (!component || *component < 1 || *component > 256) return malformed;
  candidate.component = *component;
  std::string transport(parts[2]);
  // Lower-casing lets "UDP" pass and stores it as "udp".
  std::transform(transport.begin(), transport.end(), transport.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (transport != "udp" && transport != "tcp") return malformed;
  candidate.transport = transport;
  const auto priority = decimal<std::uint32_t>(parts[3]);
  if (!priority) return malformed;
  candidate.priority = *priority;
  if (!isAddress(parts[4])) return malformed;
  candidate.address = std::string(parts[4]);
  // Any uint16 is accepted, 0 included.
  const auto port = decimal<std::uint16_t>(parts[5]);
  if (!port) return malformed;
  candidate.port = *port;
  const auto type = parts[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return malformed;
  candidate.type = std::string(type);
  // Extensions come in name/value pairs.
  if ((parts.size() - 8) % 2 != 0) return malformed;
  // Extension names and values are not checked, only their count. In the example above,
  // "generation 0" is one pair, so the line parses with transport "udp".
  return candidate;
}

}  // namespace varnex::rtc

/*
 * Implements the ICE server and candidate records: JSON conversion, limit checks, and the rules
 * that pick which STUN and TURN servers the peer connection gets. Candidate lines are inspected
 * through splitLine, which walks the UTF-8 text with scalarAt and cuts it at Unicode white space.
 * hasTypeKeyword then reads the candidate type at fixed piece positions. Descriptions are filtered
 * line by line with descriptionLineSeparator and splitDescription, which keep the text's own
 * separator and its empty lines, so the rejoined text differs only by the lines removed.
 */
#include "session/ice_records.h"

#include "session/tailscale_route.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace varnex::session {
namespace {

bool isValidIceUrl(std::string_view url) {
  // Schemes are compared case as written, so "STUN:" fails; a URL of exactly kMaxIceUrlBytes bytes
  // is accepted.
  return url.size() <= kMaxIceUrlBytes &&
         (url.starts_with("turn:") || url.starts_with("turns:") || url.starts_with("stun:")) &&
         url.find('\n') == std::string_view::npos && url.find(' ') == std::string_view::npos;
}

// Length in bytes and code point of the UTF-8 sequence at the start of `text`; a byte that does not
// begin a well-formed sequence counts as one byte with no code point.
struct Scalar {
  std::size_t length;
  UChar32 value;
};

// Needs at least one byte. Example: "é" is C3 A9; the lead matches 110xxxxx, so length 2 and value
// 0x03, then (0x03 << 6) | 0x29 gives U+00E9.
Scalar scalarAt(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  UChar32 value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    // A continuation byte or a byte from 0xF8 up as lead is skipped as a single byte.
    return {1, -1};
  }
  // A sequence cut off at the end of the text also counts as one invalid byte, so the caller's
  // walk still advances.
  if (text.size() < length) return {1, -1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return {1, -1};
    value = (value << 6) | (next & 0x3F);
  }
  return {length, value};
}

bool hasTypeKeyword(const std::vector<std::string_view>& pieces, std::string_view type) {
  return pieces.size() >= 8 && pieces[6] == "typ" && pieces[7] == type;
}

}  // namespace

Json IceServer::toJson() const {
  Json out = Json::object();
  out["urls"] = urls;
  if (username) out["username"] = *username;
  if (credential) out["credential"] = *credential;
  return out;
}

std::optional<IceServer> IceServer::fromJson(const Json& value) {
  JsonReader r(value);
  IceServer server;
  const Json* urls = r.requiredArray("urls");
  if (urls != nullptr) {
    for (const auto& url : *urls) {
      // A non-string entry marks the reader failed and ends the loop, so the whole server is
      // refused, not just that URL.
      if (!r.require(url.is_string())) break;
      server.urls.push_back(url.get<std::string>());
    }
  }
  server.username = r.optionalString("username");
  server.credential = r.optionalString("credential");
  if (!r.ok()) return std::nullopt;
  return server;
}

bool IceServer::isValid() const {
  return !urls.empty() && urls.size() <= kMaxIceServerUrls && std::ranges::all_of(urls, isValidIceUrl) &&
         (!username || username->size() <= kMaxIceCredentialBytes) &&
         (!credential || credential->size() <= kMaxIceCredentialBytes);
}

IceServer IceServer::defaultServer(std::string_view stunHost) {
  IceServer configured{{"stun:" + std::string(stunHost) + ":3478"}, {}, {}};
  // An empty host would still form "stun::3478", which passes isValid, so the empty case is
  // refused explicitly.
  if (!stunHost.empty() && configured.isValid()) return configured;
  return IceServer{{"stun:" + std::string(kDefaultStunHost) + ":3478"}, {}, {}};
}

std::vector<IceServer> IceServer::sanitizedList(const std::vector<IceServer>& servers,
                                                std::string_view stunHost) {
  std::vector<std::string> urls;
  for (const auto& server : servers) {
    if (!server.isValid()) continue;
    for (const auto& url : server.urls)
      if (url.starts_with("stun:")) urls.push_back(url);
  }
  if (urls.empty()) urls = defaultServer(stunHost).urls;
  std::vector<IceServer> result;
  for (const auto& url : urls) {
    // The cap counts kept servers, so duplicates take none of the kMaxSanitizedIceServers places.
    if (result.size() == kMaxSanitizedIceServers) break;
    // Duplicates are exact text matches; each kept server has exactly one URL, so urls[0] is its
    // whole list.
    const bool repeated =
        std::ranges::any_of(result, [&](const IceServer& kept) { return kept.urls[0] == url; });
    if (!repeated) result.push_back(IceServer{{url}, {}, {}});
  }
  return result;
}

std::vector<IceServer> IceServer::sanitized(const std::vector<IceServer>& servers, bool directOnly,
                                            std::string_view stunHost) {
  if (directOnly) return sanitizedList(servers, stunHost);
  std::vector<IceServer> result;
  std::ranges::copy_if(servers, std::back_inserter(result),
                       [](const IceServer& server) { return server.isValid(); });
  // Only a literal "stun:" prefix counts, so a list of TURN servers alone gets the default STUN
  // entry appended.
  const bool hasStun = std::ranges::any_of(result, [](const IceServer& server) {
    return std::ranges::any_of(server.urls, [](const std::string& url) { return url.starts_with("stun:"); });
  });
  if (!hasStun) result.push_back(defaultServer(stunHost));
  return result;
}

Json SignalCandidate::toJson() const {
  Json out = Json::object();
  out["sdp"] = sdp;
  if (mid) out["mid"] = *mid;
  out["line"] = line;
  if (usbDisplay) out["usbDisplay"] = *usbDisplay;
  return out;
}

std::optional<SignalCandidate> SignalCandidate::fromJson(const Json& value) {
  JsonReader r(value);
  SignalCandidate candidate;
  auto sdp = r.requiredString("sdp");
  candidate.mid = r.optionalString("mid");
  // The reader bounds the value to int32, so the cast below keeps it; the 0 to kMaxCandidateLine
  // range is left to isValid.
  auto line = r.requiredInt("line", INT32_MIN, INT32_MAX);
  candidate.usbDisplay = r.optionalBool("usbDisplay");
  if (!r.ok()) return std::nullopt;
  candidate.sdp = std::move(*sdp);
  candidate.line = static_cast<std::int32_t>(*line);
  return candidate;
}

bool SignalCandidate::isValid() const {
  return sdp.starts_with("candidate:") && sdp.size() <= kMaxCandidateSdpBytes &&
         sdp.find_first_of("\r\n") == std::string::npos && line >= 0 && line <= kMaxCandidateLine &&
         (!mid || mid->size() <= kMaxCandidateMidBytes);
}

std::vector<std::string_view> SignalCandidate::splitLine(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const Scalar scalar = scalarAt(text.substr(position));
    // Bytes with no code point never separate. "a  b" gives two pieces, because the empty piece
    // between two separators is not kept.
    if (scalar.value >= 0 && u_isUWhiteSpace(scalar.value)) {
      if (position > start) pieces.push_back(text.substr(start, position - start));
      start = position + scalar.length;
    }
    position += scalar.length;
  }
  // The last piece has no separator after it and is added here.
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

bool SignalCandidate::isRelayLine(std::string_view text) { return hasTypeKeyword(splitLine(text), "relay"); }

bool SignalCandidate::isHostCandidate(std::string_view text, const std::set<std::string>& addresses) {
  const auto pieces = splitLine(text);
  if (!hasTypeKeyword(pieces, "host")) return false;
  // hasTypeKeyword has confirmed at least 8 pieces, so index 4 exists.
  const auto address = TailscaleRoute::normalizedAddress(pieces[4]);
  return address && addresses.contains(*address);
}

std::string_view descriptionLineSeparator(std::string_view description) {
  return description.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::vector<std::string_view> splitDescription(std::string_view description, std::string_view separator) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = description.find(separator);
    // At npos, substr takes the rest. "a\nb\n" gives "a", "b" and a final empty line, so the
    // rejoined text still ends with the separator.
    lines.push_back(description.substr(0, end));
    if (end == std::string_view::npos) break;
    description.remove_prefix(end + separator.size());
  }
  return lines;
}

std::string SignalCandidate::strippingRelayCandidates(std::string_view description) {
  const auto separator = descriptionLineSeparator(description);
  std::string result;
  bool first = true;
  for (const auto line : splitDescription(description, separator)) {
    if (line == "a=end-of-candidates") continue;
    // substr(2) drops "a=", so the value starts with "candidate:" at the piece positions that
    // isRelayLine expects.
    if (line.starts_with("a=candidate:") && isRelayLine(line.substr(2))) continue;
    // The separator goes only between kept lines, so a removed first line leaves no leading
    // separator.
    if (!first) result += separator;
    result += line;
    first = false;
  }
  return result;
}

std::optional<IpAddressFamily> SignalCandidate::addressFamily(const std::optional<std::string>& address) {
  // The parsers read C strings: an embedded NUL would let a prefix stand for the whole text.
  if (!address || address->find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, address->c_str(), &v4) == 1) return IpAddressFamily::ipv4;
  const std::string withoutZone = address->substr(0, address->find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, withoutZone.c_str(), &v6) == 1) return IpAddressFamily::ipv6;
  return std::nullopt;
}

}  // namespace varnex::session

/*
 * Parses one HTTP request head of the loopback WebDAV server into either a WebDavRequest that
 * needs folder access or a WebDavAnswer with fixed status and headers. parseRequestHead splits the
 * head into CR LF lines, checks the request line and the capability prefix, collects header names
 * lower-cased with trimmed values, applies the Origin and method checks, and decodes each path
 * name with percentDecode. The helpers in the unnamed namespace split, trim ASCII and Unicode
 * horizontal space, lower-case and read hex digits; none keeps state.
 */
#include "runtime/workspace/webdav_head.h"

#include "session/text.h"

#include <cctype>
#include <cstdint>

namespace varnex::runtime {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// With keepEmpty false, "/a//b/" split on "/" gives "a" and "b"; with keepEmpty true it gives "",
// "a", "", "b" and "".
std::vector<std::string_view> split(std::string_view text, std::string_view separator, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    const auto piece = text.substr(0, at);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

// Horizontal white space: tab, space and the Unicode space separators (category Zs).
std::size_t horizontalSpaceAt(std::string_view text, std::size_t at) {
  // Returns the byte length of the space that starts at `at`, or 0; `at` must lie inside `text`,
  // and `substr` clamps so a short tail never matches a longer sequence.
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte == ' ' || byte == '\t') return 1;
  auto is = [&](std::string_view sequence) { return text.substr(at, sequence.size()) == sequence; };
  if (is("\xC2\xA0")) return 2;                                                  // U+00A0
  if (is("\xE1\x9A\x80")) return 3;                                              // U+1680
  if (is("\xE2\x80\xAF") || is("\xE2\x81\x9F") || is("\xE3\x80\x80")) return 3;  // U+202F U+205F U+3000
  if (text.size() >= at + 3 && text.substr(at, 2) == "\xE2\x80" &&
      static_cast<unsigned char>(text[at + 2]) >= 0x80 && static_cast<unsigned char>(text[at + 2]) <= 0x8A)
    return 3;  // U+2000 ... U+200A
  return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
  // Walk back to the start of the last scalar and test it.
  if (text.empty()) return 0;
  // Steps back over continuation bytes to the lead byte of the last scalar.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto length = horizontalSpaceAt(text, start);
  // The space must reach exactly to the end: for "x" followed by the two-byte U+00A0, start is 1
  // and the length 2 equals 3 − 1.
  return length == text.size() - start ? length : 0;
}

std::string trimmed(std::string_view text) {
  while (!text.empty()) {
    const auto length = horizontalSpaceAt(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (const auto length = trailingSpaceLength(text)) text.remove_suffix(length);
  return std::string(text);
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-hex character gives -1, which percentDecode refuses.
  return -1;
}

WebDavAnswer answer(std::string status, std::string extra = {}) {
  return {std::move(status), std::move(extra)};
}

}  // namespace

WebDavAnswer serviceUnavailable() { return answer("503 Service Unavailable", "Retry-After: 2\r\n"); }

// The offset is where CR LF CR LF begins, so the head is the bytes before it and any body starts
// four bytes later.
std::optional<std::size_t> findHeadEnd(std::string_view buffer) {
  const auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" at the end, or a lone "%", is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked after decoding, because escapes can build bytes that are not UTF-8.
  if (!session::isValidUtf8(out)) return std::nullopt;
  return out;
}

WebDavHead parseRequestHead(std::string_view head, std::string_view secret) {
  // A head of kMaxHeadBytes or more, or one that is not UTF-8, is refused before any splitting.
  if (head.size() >= kMaxHeadBytes || !session::isValidUtf8(head)) return serviceUnavailable();
  const auto lines = split(head, kCrLf, true);
  // Splitting always yields at least one line, so `front` exists even for an empty head.
  const auto parts = split(lines.front(), " ", false);
  if (parts.size() != 3 || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) return serviceUnavailable();
  const std::string_view method = parts[0];
  const std::string_view target = parts[1];

  const std::string prefix = "/" + std::string(secret) + "/";
  // The prefix needs its trailing slash, so "/" + secret alone is 404; these checks come before
  // any header is read, so a request without the secret learns nothing but 404.
  if (!target.starts_with(prefix) || target.find_first_of("?#") != std::string_view::npos)
    return answer("404 Not Found");

  WebDavRequest request;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // A line without a colon, an empty one included, refuses the whole request.
    if (colon == std::string_view::npos) return serviceUnavailable();
    auto name = asciiLowercased(lines[i].substr(0, colon));
    // A header name given twice, in any letter case, is refused.
    if (request.headers.contains(name)) return serviceUnavailable();
    request.headers.emplace(std::move(name), trimmed(lines[i].substr(colon + 1)));
  }
  // Checked before the method, so a request with Origin is refused even for OPTIONS.
  if (request.headers.contains("origin")) return answer("403 Forbidden");
  if (method != "OPTIONS" && method != "PROPFIND" && method != "HEAD" && method != "GET")
    return answer("403 Forbidden");
  // OPTIONS is answered before any path name is decoded or checked.
  if (method == "OPTIONS") return answer("200 OK", "DAV: 1\r\nAllow: OPTIONS, PROPFIND, HEAD, GET\r\n");

  // Empty pieces are dropped: "/S/a%20b//c/" with secret S gives "a b" and "c", and "/S/" gives no
  // names, the folder itself.
  const auto pieces = split(target.substr(prefix.size()), "/", false);
  // The count is checked before any decoding.
  if (pieces.size() > kMaxPathNames) return serviceUnavailable();
  for (const auto piece : pieces) {
    auto name = percentDecode(piece);
    // Tested after decoding, so "%2E%2E", "%2F" and "%00" are refused like their plain forms.
    if (!name || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return serviceUnavailable();
    request.names.push_back(std::move(*name));
  }
  // The method is set only after every check passed.
  request.method = std::string(method);
  return request;
}

}  // namespace varnex::runtime

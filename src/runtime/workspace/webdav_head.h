#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reading one request head of the attached-folder WebDAV server: plain functions over bytes, no sockets,
// so the checks and their order can be tested and fuzzed on their own. Every URL lies under a random
// capability path (the workspace secret); nothing outside it is answered with more than "404 Not Found".
namespace varnex::runtime {

inline constexpr std::size_t kMaxHeadBytes = 16'384;  // the head must end before the buffer reaches this
inline constexpr std::size_t kMaxPathNames = 32;

// A refusal or an answer that needs no folder access: the status text and the extra header lines (each
// ending in CR LF); the content length is always 0.
struct WebDavAnswer {
  std::string status;
  std::string extraHeaders;
  friend bool operator==(const WebDavAnswer&, const WebDavAnswer&) = default;
};

// A request that goes on to the folder: "PROPFIND", "HEAD" or "GET", its header map (lower-cased names,
// trimmed values) and the decoded path names below the shared folder (none for the folder itself).
struct WebDavRequest {
  std::string method;
  std::map<std::string, std::string> headers;
  std::vector<std::string> names;
  friend bool operator==(const WebDavRequest&, const WebDavRequest&) = default;
};

using WebDavHead = std::variant<WebDavRequest, WebDavAnswer>;

// "503 Service Unavailable" with "Retry-After: 2": every invalid request and every failure before a
// response head was written. The client never learns which.
[[nodiscard]] WebDavAnswer serviceUnavailable();

// Where the head ends in the bytes received so far: the offset of the first CR LF CR LF, or nullopt.
[[nodiscard]] std::optional<std::size_t> findHeadEnd(std::string_view buffer);

// Parses the head (the bytes before CR LF CR LF) and applies the checks in their fixed order: UTF-8,
// request line, target under "/" + secret + "/" without "?" or "#" (else 404), header lines, Origin
// (403), method (403), OPTIONS (answered here), then the path names (else 503).
[[nodiscard]] WebDavHead parseRequestHead(std::string_view head, std::string_view secret);

// Percent-decoding of one path name; nullopt for a malformed escape or bytes that are not UTF-8.
// "+" stays "+".
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

}  // namespace varnex::runtime

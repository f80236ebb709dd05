/*
 * Builds the text of the attached-folder WebDAV server's replies and decides which reply a request
 * gets. decideAnswer checks If-Match, If-None-Match, Depth and Range against the resolved item in
 * a fixed order, and returns one of three answer kinds. The caller then writes responseHead with
 * that answer's status and extra headers. For PROPFIND it also writes a body: one propfindEntry
 * per item, framed by the multistatus constants. propfindEntry relies on percentEncodeName,
 * xmlEscaped and httpDate, and ETag headers, If-Range and the precondition lists all use the
 * quoted tag form.
 */
#include "runtime/workspace/webdav_response.h"

#include "session/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace varnex::runtime {
namespace {

// Unreserved URL characters plus the sub-delimiters, ':' and '@'. '/', '?', '#', '%' and ';' are
// left out, so they are always escaped and a name cannot add a path segment.
bool allowedInName(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string quotedTag(const attachments::AttachmentItem& item) { return "\"" + item.etag + "\""; }

// The extra header lines of a 200 or 206 file answer, each ending in CR LF as responseHead
// expects; a 206 appends its Content-Range after them.
std::string fileHeaders(const attachments::AttachmentItem& item) {
  return "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + quotedTag(item) +
         "\r\n";
}

// Whether a precondition's entity-tag list ("*" or tags separated by commas) names the item. The strong
// comparison (If-Match) takes only strong tags; the weak one (If-None-Match) also takes W/"...".
bool listNames(std::string_view list, const attachments::AttachmentItem& item, bool weakAllowed) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  // A resolved item always has a current representation, so "*" matches it.
  if (trim(list) == "*") return true;
  const std::string tag = quotedTag(item);
  // Splits on commas one element at a time, so a list without a comma is one element. Empty
  // elements such as those from ',,' never equal a quoted tag and are skipped.
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto element = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // With weakAllowed, 'W/"x"' compares as '"x"', so a weak tag matches a strong ETag of the same
    // value. Without it, the weak element is ignored rather than failing the list.
    if (element.starts_with("W/")) {
      if (!weakAllowed) continue;
      element.remove_prefix(2);
    }
    if (element == tag) return true;
  }
  return false;
}

WebDavPlainAnswer unsatisfiable(std::int64_t size) {
  return {"416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n"};
}

}  // namespace

std::string responseHead(std::string_view status, std::uint64_t contentLength,
                         std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\n";
  // A 304 may announce only the length a 200 would have had, or none; it never has a body, so it
  // announces none.
  if (!status.starts_with("304")) head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  // Every response asks for the connection to close and for the answer not to be stored.
  head += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  head += extraHeaders;
  // The blank line ends the head; extraHeaders must already end in CR LF, or its last line runs
  // into this one.
  head += "\r\n";
  return head;
}

std::string percentEncodeName(std::string_view name) {
  // Invalid UTF-8 gives an empty string, never a partial escape.
  if (!session::isValidUtf8(name)) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte character is escaped per byte: 'é' (C3 A9) becomes
  // '%C3%A9', and a space becomes '%20'.
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (allowedInName(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string httpDate(double secondsSince1970) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Non-finite values and magnitudes above 1e15 seconds return empty before the cast, so the
  // conversion to time_t only sees a bounded whole number.
  if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e15) return {};
  // Rounds toward minus infinity: -0.5 becomes -1 and 12.9 becomes 12.
  const double whole = std::floor(secondsSince1970);
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm utc{};
  // A time gmtime_r cannot break down also gives empty, and propfindEntry then leaves the property
  // out.
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  // An HTTP date has a four-digit year; a time outside years 1 to 9999 has no such form.
  if (utc.tm_year + 1900 < 1 || utc.tm_year + 1900 > 9999) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string propfindEntry(const attachments::AttachmentItem& item, const std::vector<std::string>& names,
                          std::string_view secret) {
  // The secret segment comes first, then each name percent-encoded: names ['a b', 'c'] with secret
  // 's' give '/s/a%20b/c'.
  std::string href = "/" + std::string(secret) + "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) href += '/';
    href += percentEncodeName(names[i]);
  }
  // Folders below the root get a trailing slash; the root, with no names, is already '/secret/'.
  if (item.directory && !names.empty()) href += '/';
  std::string entry = "<D:response><D:href>" + xmlEscaped(href) +
                      "</D:href><D:propstat><D:prop><D:displayname>" + xmlEscaped(item.name) +
                      "</D:displayname><D:resourcetype>";
  if (item.directory) entry += "<D:collection/>";
  entry += "</D:resourcetype><D:getcontentlength>" + std::to_string(item.size) + "</D:getcontentlength>";
  // getlastmodified appears only when httpDate produced a date. The other properties, the length
  // included, are written for every item, folders too.
  if (const auto modified = httpDate(item.modified); !modified.empty())
    entry += "<D:getlastmodified>" + modified + "</D:getlastmodified>";
  entry += "<D:getetag>&quot;" + item.etag +
           "&quot;</D:getetag><D:current-user-privilege-set><D:privilege><D:read/></D:privilege>"
           "</D:current-user-privilege-set></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "</D:response>";
  return entry;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  // Strips one sign by hand, because std::from_chars takes no '+'. A lone '+' or '-' leaves
  // nothing and is refused.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parsed with its sign so that the most negative value fits too.
  const std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Out-of-range values make from_chars report an error, so '9223372036854775808' is refused while
  // '-9223372036854775808' is accepted.
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

WebDavDecision decideAnswer(std::string_view method, const attachments::AttachmentItem& item,
                            const std::map<std::string, std::string>& headers) {
  auto header = [&](const char* name) -> const std::string* {
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
  };
  // If-Match comes first: a list that names no strong tag of the item answers 412 for every
  // method.
  if (const auto* ifMatch = header("if-match"); ifMatch && !listNames(*ifMatch, item, false))
    return WebDavPlainAnswer{"412 Precondition Failed", ""};
  // Reached only once If-Match has passed. A weak or strong match gives 412 for PROPFIND and 304
  // with the ETag for HEAD and GET.
  if (const auto* ifNoneMatch = header("if-none-match"); ifNoneMatch && listNames(*ifNoneMatch, item, true)) {
    if (method == "PROPFIND") return WebDavPlainAnswer{"412 Precondition Failed", ""};
    return WebDavPlainAnswer{"304 Not Modified", "ETag: " + quotedTag(item) + "\r\n"};
  }
  if (method == "PROPFIND") {
    const auto* depth = header("depth");
    // A missing Depth header, or 'infinity', is answered with 403; only '0' and '1' produce a
    // listing.
    if (!depth || (*depth != "0" && *depth != "1")) return WebDavPlainAnswer{"403 Forbidden", ""};
    return WebDavPropfind{*depth == "1"};
  }
  // From here on the method is HEAD or GET, which have nothing to send for a folder.
  if (item.directory) return WebDavPlainAnswer{"405 Method Not Allowed", ""};

  const std::int64_t size = item.size;
  const auto* range = header("range");
  // An If-Range that is not exactly the current quoted tag drops the Range, and the whole file is
  // sent. A date in If-Range never matches, so it always falls back to 200.
  if (const auto* ifRange = header("if-range"); range && ifRange && *ifRange != quotedTag(item))
    range = nullptr;
  if (!range) return WebDavFileAnswer{"200 OK", fileHeaders(item), 0, size};

  const std::string_view value = *range;
  // Only the bytes unit and a header of at most 128 characters are served; anything else gets 416.
  if (!value.starts_with("bytes=") || static_cast<std::int64_t>(value.size()) > kMaxRangeHeaderCharacters)
    return unsatisfiable(size);
  const auto ranges = value.substr(6);
  const auto dash = ranges.find('-');
  // Exactly one '-' is allowed, which refuses several ranges such as '0-1,5-6'. '0-1,5' has one
  // dash but fails later when '1,5' is parsed.
  if (dash == std::string_view::npos || ranges.find('-', dash + 1) != std::string_view::npos)
    return unsatisfiable(size);
  const auto first = ranges.substr(0, dash);
  const auto second = ranges.substr(dash + 1);
  // An empty file has no byte to serve, so any Range on it gets 416.
  if (size <= 0) return unsatisfiable(size);

  std::int64_t start = 0;
  std::int64_t end = size;
  if (first.empty()) {
    const auto n = second.empty() ? std::nullopt : parseDecimal(second);
    if (!n || *n <= 0) return unsatisfiable(size);
    // Suffix form, with size 1000: 'bytes=-200' gives start 800 and end 1000, and 'bytes=-5000'
    // starts at 0.
    start = *n >= size ? 0 : size - *n;
  } else {
    const auto s = parseDecimal(first);
    // The first byte must lie inside the file: with size 1000, 'bytes=1000-' gets 416.
    if (!s || *s < 0 || *s >= size) return unsatisfiable(size);
    start = *s;
    if (!second.empty()) {
      const auto l = parseDecimal(second);
      if (!l || *l < *s) return unsatisfiable(size);
      // A last byte past the end is clipped, and end is exclusive: 'bytes=100-5000' on 1000 bytes
      // gives end 1000 and the header '100-999/1000'.
      end = std::min(*l, size - 1) + 1;
    }
  }
  return WebDavFileAnswer{"206 Partial Content",
                          fileHeaders(item) + "Content-Range: bytes " + std::to_string(start) + "-" +
                              std::to_string(end - 1) + "/" + std::to_string(size) + "\r\n",
                          start, end};
}

}  // namespace varnex::runtime

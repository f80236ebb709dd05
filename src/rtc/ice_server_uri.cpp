#include "rtc/ice_server_uri.h"

#include <charconv>

namespace varnex::rtc {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A DNS name or an IPv4 address (letters, digits, "-", "."), or an IPv6 address in brackets.
bool isValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
    return true;
  }
  for (const char c : host) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return host.front() != '.' && host.front() != '-';
}

}  // namespace

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (isUnreserved(c)) {
      out.push_back(raw);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::expected<WebrtcbinIceUri, IceUriFailure> webrtcbinIceUri(std::string_view url,
                                                              const session::IceServer& server) {
  WebrtcbinIceUri result;
  std::string_view rest;
  if (url.starts_with("stun:")) {
    result.scheme = IceUriScheme::stun;
    rest = url.substr(5);
  } else if (url.starts_with("turn:")) {
    result.scheme = IceUriScheme::turn;
    rest = url.substr(5);
  } else if (url.starts_with("turns:")) {
    result.scheme = IceUriScheme::turns;
    rest = url.substr(6);
  } else {
    return std::unexpected(IceUriFailure::unsupportedScheme);
  }

  std::string_view query;
  if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (result.scheme == IceUriScheme::stun && !query.empty())
    return std::unexpected(IceUriFailure::invalidTransport);
  if (!query.empty() && query != "transport=udp" && query != "transport=tcp") {
    return std::unexpected(IceUriFailure::invalidTransport);
  }

  // host[:port], the host possibly a bracketed IPv6 address.
  std::string_view host = rest;
  std::string_view port;
  const auto closing = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!isValidHost(host)) return std::unexpected(IceUriFailure::invalidHost);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::unexpected(IceUriFailure::invalidPort);
    }
  } else {
    port = result.scheme == IceUriScheme::turns ? "5349" : "3478";
  }

  const std::string scheme = result.scheme == IceUriScheme::stun   ? "stun://"
                             : result.scheme == IceUriScheme::turn ? "turn://"
                                                                   : "turns://";
  const std::string address = std::string(host) + ":" + std::string(port);
  const std::string suffix = query.empty() ? std::string() : "?" + std::string(query);
  if (result.scheme == IceUriScheme::stun) {
    result.uri = scheme + address;
    result.redacted = result.uri;
    return result;
  }
  if (!server.username || !server.credential || server.username->empty()) {
    return std::unexpected(IceUriFailure::missingCredential);
  }
  result.uri = scheme + percentEncoded(*server.username) + ":" + percentEncoded(*server.credential) + "@" +
               address + suffix;
  result.redacted = scheme + "***@" + address + suffix;
  return result;
}

std::vector<WebrtcbinIceUri> webrtcbinIceUris(const std::vector<session::IceServer>& servers) {
  std::vector<WebrtcbinIceUri> uris;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (auto uri = webrtcbinIceUri(url, server)) uris.push_back(std::move(*uri));
    }
  }
  return uris;
}

}  // namespace varnex::rtc

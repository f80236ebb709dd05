#pragma once

#include "session/cable_frame.h"
#include "session/json.h"
#include "session/signed_signal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The phone's end of a cable connection in tests: writes raw bytes and frames, reads frames with the
// same codec the host uses, and opens UDP sockets for the loopback flow and the datagram path. Reads
// wait on the real socket with a generous bound (the other end runs on its own I/O thread).
namespace varnex::testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Waits (up to `seconds` of real time) until `fd` is readable; true when it is.
inline bool readable(int fd, double seconds = 10) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(seconds * 1000)) > 0;
}

inline bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

inline Bytes frame(session::CableFrameKind kind, std::span<const std::uint8_t> payload) {
  auto encoded = session::encodeCableFrame(kind, payload);
  if (!encoded) ADD_FAILURE() << "frame refused by the codec";
  return encoded.value_or(Bytes{});
}

inline Bytes signalFrame(const session::SignedSignal& signal) {
  const auto text = session::encodeJson(signal.toJson());
  return frame(session::CableFrameKind::signal, bytesOf(text.value_or("")));
}

// The next frame from a stream socket, or none at end of stream, on a codec error or after the bound.
inline std::optional<session::CableFrame> readFrame(int fd, double seconds = 10) {
  session::CableFrameReader reader;
  for (;;) {
    if (!readable(fd, seconds)) return std::nullopt;
    Bytes buffer(reader.wanted());
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    auto step = reader.take(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!step) return std::nullopt;
    if (*step) return std::move(**step);
  }
}

// True when the other end closed the stream (reads end) within the bound; bytes before the end are
// skipped.
inline bool closedByPeer(int fd, double seconds = 10) {
  std::array<char, 4096> buffer{};
  for (;;) {
    if (!readable(fd, seconds)) return false;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return true;
  }
}

inline std::optional<session::SignedSignal> signalOf(const session::CableFrame& frame) {
  if (frame.kind != session::CableFrameKind::signal) return std::nullopt;
  const auto json = session::parseJson(
      std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
  return json ? session::SignedSignal::fromJson(*json) : std::nullopt;
}

inline sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A UDP socket on 127.0.0.1 (port chosen by the system unless given), playing the local peer connection.
inline Socket udpOnLoopback(std::uint16_t port = 0) {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto address = loopbackAddress(port);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "bind failed";
  return s;
}

inline std::uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

inline bool sendTo(int fd, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const auto address = loopbackAddress(port);
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

// The next datagram on `fd` within the bound.
inline std::optional<Bytes> receiveDatagram(int fd, double seconds = 10) {
  if (!readable(fd, seconds)) return std::nullopt;
  Bytes buffer(65'536);
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A connected TCP pair on 127.0.0.1: {host's accepted end, phone's end}.
inline std::pair<Socket, Socket> tcpPairOnLoopback() {
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopbackAddress(0);
  bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  listen(listener.get(), 1);
  address.sin_port = htons(localPort(listener.get()));
  Socket phone(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(phone.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "connect failed";
  Socket host(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(host), std::move(phone)};
}

// The phone's end of the datagram path: UDP on the phone's own TCP address and port, connected to the
// host's TCP address and port (IPv4 loopback).
inline Socket datagramPathOf(int phoneStream) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  getsockname(phoneStream, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof remote;
  getpeername(phoneStream, reinterpret_cast<sockaddr*>(&remote), &length);
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(s.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
    ADD_FAILURE() << "datagram path socket failed";
  return s;
}

}  // namespace varnex::testing_support

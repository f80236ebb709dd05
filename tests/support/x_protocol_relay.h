#pragma once

#include "x_server_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// An X server seen through a display of its own: every connection to the relay's display is carried,
// byte for byte, to the real server, and the relay reads the stream as the X protocol frames it. That
// lets a test put its own requests in a chosen place among a client's: hold one of the client's requests
// until the test has made its own, which the server then runs first; and know when the server's events
// have been handed to the client, so a client that looks without waiting is sure to find them.
//
// Little-endian clients only (what every client of this machine is). Shared memory works through it:
// the server checks the relay's credentials, this process's, which are the client's.
class XProtocolRelay {
 public:
  // Relays the server of display `serverDisplay` (":5") on a display number reserved as the test servers
  // reserve theirs; none when no number is free or the socket cannot be made.
  static std::unique_ptr<XProtocolRelay> start(const std::string& serverDisplay) {
    const int server = std::stoi(serverDisplay.substr(1));
    for (int k = 1; k <= 64; ++k) {
      const int display = server + k;
      if (!detail::reserveDisplay(display)) continue;
      // Clients try the abstract socket first; no file is left behind when the relay ends.
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = abstractAddress(display);
      if (listener >= 0 &&
          ::bind(listener, reinterpret_cast<const sockaddr*>(&address), addressLength(address)) == 0 &&
          ::listen(listener, 8) == 0) {
        return std::unique_ptr<XProtocolRelay>(new XProtocolRelay(server, display, listener));
      }
      if (listener >= 0) ::close(listener);
      detail::releaseDisplay(display);
    }
    return nullptr;
  }

  ~XProtocolRelay() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      hold_.reset();
      changed_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (const auto& link : links_) {
        ::shutdown(link->client, SHUT_RDWR);
        ::shutdown(link->server, SHUT_RDWR);
      }
    }
    for (const auto& link : links_) {
      link->requests.join();
      link->replies.join();
      ::close(link->client);
      ::close(link->server);
    }
    ::close(listener_);
    detail::releaseDisplay(display_);
  }
  XProtocolRelay(const XProtocolRelay&) = delete;
  XProtocolRelay& operator=(const XProtocolRelay&) = delete;

  // The display name clients connect to (":7").
  [[nodiscard]] std::string displayName() const { return ":" + std::to_string(display_); }

  // The next request of extension `major` with minor opcode `minor`, from any client, is held before it
  // reaches the server, until `release`. Once: the request after it goes through.
  void holdNext(std::uint8_t major, std::uint8_t minor) {
    std::lock_guard lock(mutex_);
    hold_ = Hold{major, minor, false};
  }
  // Waits until the request asked for is held; false after `limit` (a guard against a client that never
  // sends it, not a timing: the client sends it whenever it gets to it).
  [[nodiscard]] bool waitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return hold_ && hold_->reached; });
  }
  // Lets a held request go on (and forgets a hold that was not reached).
  void release() {
    std::lock_guard lock(mutex_);
    hold_.reset();
    changed_.notify_all();
  }

  // How many events with this code (the type byte, without the sent-by-a-client bit) the relay has handed
  // to clients.
  [[nodiscard]] std::size_t eventsHandedOver(std::uint8_t code) {
    std::lock_guard lock(mutex_);
    return events_[code];
  }
  // Waits until that count reaches `count`; false after `limit`.
  [[nodiscard]] bool waitForEvents(std::uint8_t code, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_[code] >= count; });
  }

 private:
  struct Hold {
    std::uint8_t major;
    std::uint8_t minor;
    bool reached;
  };
  struct Link {
    int client = -1;
    int server = -1;
    std::thread requests;  // client to server
    std::thread replies;   // server to client
  };

  XProtocolRelay(int server, int display, int listener)
      : server_(server), display_(display), listener_(listener) {
    accepting_ = std::thread([this] { accept(); });
  }

  static sockaddr_un abstractAddress(int display) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(display);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
    return address;
  }
  static socklen_t addressLength(const sockaddr_un& address) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(address.sun_path + 1));
  }

  void accept() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;  // shut down
      const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = abstractAddress(server_);
      if (server < 0 ||
          ::connect(server, reinterpret_cast<const sockaddr*>(&address), addressLength(address)) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->requests = std::thread([this, client, server] { carry(client, server, /*fromClient=*/true); });
      link->replies = std::thread([this, client, server] { carry(server, client, /*fromClient=*/false); });
      links_.push_back(std::move(link));
    }
  }

  static std::uint32_t word16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1]))
                                                  << 8;
  }
  static std::uint32_t word32(std::string_view b, std::size_t at) {
    return word16(b, at) | word16(b, at + 2) << 16;
  }
  static std::size_t padded(std::uint32_t n) { return (std::size_t{n} + 3) & ~std::size_t{3}; }

  // The length of the first message in `b`, or none while it is not all there yet. The first message
  // each way is the connection's setup; then requests one way, and replies, events and errors the other.
  static std::optional<std::size_t> messageLength(std::string_view b, bool fromClient, bool setUp) {
    std::size_t length = 0;
    if (!setUp && fromClient) {
      if (b.size() < 12) return std::nullopt;
      length = 12 + padded(word16(b, 6)) + padded(word16(b, 8));
    } else if (!setUp) {
      if (b.size() < 8) return std::nullopt;
      length = 8 + 4 * std::size_t{word16(b, 6)};
    } else if (fromClient) {
      if (b.size() < 4) return std::nullopt;
      length = 4 * std::size_t{word16(b, 2)};
      if (length == 0) {  // a big request: the length follows in 32 bits
        if (b.size() < 8) return std::nullopt;
        length = 4 * std::size_t{word32(b, 4)};
      }
    } else {
      if (b.size() < 32) return std::nullopt;
      const std::uint8_t type = static_cast<std::uint8_t>(b[0]) & 0x7F;
      length = 32;
      if (type == 1 || type == 35) length += 4 * std::size_t{word32(b, 4)};  // a reply, a generic event
    }
    if (b.size() < length) return std::nullopt;
    return length;
  }

  // Carries one direction of one connection, a whole message at a time, until either side closes it.
  void carry(int from, int to, bool fromClient) {
    std::string pending;
    bool setUp = false;
    char buffer[65536];
    for (bool open = true; open;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t done = 0;
      while (open) {
        const std::string_view rest = std::string_view(pending).substr(done);
        const auto length = messageLength(rest, fromClient, setUp);
        if (!length) break;
        const auto type = static_cast<std::uint8_t>(rest[0]);
        if (setUp && fromClient) waitWhileHeld(type, static_cast<std::uint8_t>(rest[1]));
        open = send(to, rest.data(), *length);
        if (setUp && !fromClient && open) counted(type);
        setUp = true;
        done += *length;
      }
      pending.erase(0, done);
    }
    ::shutdown(to, SHUT_RDWR);
  }

  // Before a request goes on: held here while it is the one asked for, until released.
  void waitWhileHeld(std::uint8_t major, std::uint8_t minor) {
    std::unique_lock lock(mutex_);
    if (!hold_ || hold_->reached || hold_->major != major || hold_->minor != minor) return;
    hold_->reached = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ || stopping_; });
  }
  // After a message went to a client: an event is counted once it is there for the client to read.
  void counted(std::uint8_t type) {
    const std::uint8_t code = type & 0x7F;
    if (code < 2) return;  // an error or a reply
    std::lock_guard lock(mutex_);
    ++events_[code];
    changed_.notify_all();
  }

  static bool send(int to, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(to, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int server_;
  const int display_;
  const int listener_;
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                       // guarded by mutex_
  std::optional<Hold> hold_;                    // guarded by mutex_
  std::map<std::uint8_t, std::size_t> events_;  // guarded by mutex_
  std::vector<std::unique_ptr<Link>> links_;    // guarded by mutex_ while accepting
};

}  // namespace varnex::testing_support

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A network link for tests, since the kernel here has no netem: a UDP relay in the test process through
// which two ICE peers talk. Each side's UDP host candidate is rewritten to one of the relay's two sockets
// (every other candidate is removed), so every packet crosses the relay. Each direction is a bottleneck
// with a rate, a one-way delay, random loss and a tail-drop queue limit, all changeable while it runs.
// The relay thread keeps the link's schedule on the real monotonic clock (it is the link, not a wait).
namespace varnex::testing_support {

class LinkEmulator {
 public:
  struct Conditions {
    double bitsPerSecond = 0;  // 0: no bottleneck
    double delaySeconds = 0;
    double loss = 0;             // probability a packet is dropped
    std::size_t queueBytes = 0;  // bytes waiting for the bottleneck before tail drop; 0: unbounded
  };
  struct Counters {
    std::uint64_t forwarded = 0;
    std::uint64_t lost = 0;        // random loss
    std::uint64_t overflowed = 0;  // queue full
  };
  enum Direction { hostToViewer = 0, viewerToHost = 1 };

  LinkEmulator() {
    for (auto& socket : sockets_) socket = openSocket();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~LinkEmulator() {
    thread_.request_stop();
    thread_.join();
    for (const int socket : sockets_)
      if (socket >= 0) ::close(socket);
  }
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  [[nodiscard]] bool ready() const { return sockets_[0] >= 0 && sockets_[1] >= 0; }

  void set(Direction direction, Conditions conditions) {
    std::lock_guard lock(mutex_);
    conditions_[direction] = conditions;
  }
  [[nodiscard]] Counters counters(Direction direction) const {
    std::lock_guard lock(mutex_);
    return counters_[direction];
  }

  // The host's description as the viewer must see it: its UDP host candidate becomes the relay's
  // host-facing socket. Remembers where the host really listens. Nothing when no such candidate exists.
  std::optional<std::string> rewriteHost(const std::string& sdp) { return rewrite(sdp, hostToViewer); }
  // The same for the viewer's description.
  std::optional<std::string> rewriteViewer(const std::string& sdp) { return rewrite(sdp, viewerToHost); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point due;
    std::uint64_t order = 0;
    Direction direction = hostToViewer;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Packet& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  // Datagram payloads cross the link with their UDP and IPv4 headers.
  static constexpr std::size_t kHeaderBytes = 28;

  static int openSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
  }

  // The socket the far side sends to stands for `direction`'s sender: sockets_[0] for the host (the
  // viewer sends to it), sockets_[1] for the viewer.
  std::optional<std::string> rewrite(const std::string& sdp, Direction sender) {
    std::istringstream lines(sdp);
    std::string line;
    std::string out;
    bool found = false;
    const std::uint16_t port = portOf(sockets_[sender == hostToViewer ? 0 : 1]);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("a=candidate:")) {
        // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        const bool usable = parts.size() >= 8 && parts[1] == "1" &&
                            (parts[2] == "UDP" || parts[2] == "udp") && parts[7] == "host" &&
                            parts[4] == "127.0.0.1";
        if (!usable) continue;  // only the relay's path is offered
        {
          std::lock_guard lock(mutex_);
          real_[sender].sin_family = AF_INET;
          real_[sender].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          real_[sender].sin_port = htons(static_cast<std::uint16_t>(std::stoi(parts[5])));
          known_[sender] = true;
        }
        parts[5] = std::to_string(port);
        line.clear();
        for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : " ") + parts[i];
        found = true;
      }
      out += line + "\r\n";
    }
    if (!found) return std::nullopt;
    return out;
  }

  void run(const std::stop_token& stop) {
    std::priority_queue<Packet, std::vector<Packet>, std::greater<>> pending;
    std::array<Clock::time_point, 2> busyUntil{Clock::now(), Clock::now()};
    std::array<std::size_t, 2> queued{0, 0};  // bytes accepted and not yet through the bottleneck
    std::mt19937_64 random(23);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::uint64_t order = 0;
    std::vector<std::uint8_t> buffer(65536);
    // Bytes still in each bottleneck: (time they leave it, size).
    std::array<std::deque<std::pair<Clock::time_point, std::size_t>>, 2> inBottleneck;

    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (int d = 0; d < 2; ++d) {
        while (!inBottleneck[d].empty() && inBottleneck[d].front().first <= now) {
          queued[d] -= inBottleneck[d].front().second;
          inBottleneck[d].pop_front();
        }
      }
      // Deliver what is due: a packet for the viewer leaves from the socket that stands for the host.
      while (!pending.empty() && pending.top().due <= now) {
        const Packet& packet = pending.top();
        sockaddr_in to{};
        bool known = false;
        {
          std::lock_guard lock(mutex_);
          const int receiver = packet.direction == hostToViewer ? 1 : 0;
          to = real_[receiver];
          known = known_[receiver];
        }
        if (known) {
          const int from = sockets_[packet.direction == hostToViewer ? 0 : 1];
          ::sendto(from, packet.bytes.data(), packet.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        pending.pop();
      }

      int timeoutMs = 20;
      if (!pending.empty()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::microseconds>(pending.top().due - Clock::now());
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>((wait.count() + 999) / 1000, 0, 20));
      }
      std::array<pollfd, 2> fds{pollfd{sockets_[0], POLLIN, 0}, pollfd{sockets_[1], POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) continue;
      for (int s = 0; s < 2; ++s) {
        if ((fds[static_cast<std::size_t>(s)].revents & POLLIN) == 0) continue;
        // What arrives at the viewer-facing socket (1) comes from the host, and the other way round.
        const Direction direction = s == 1 ? hostToViewer : viewerToHost;
        for (;;) {
          const ssize_t got = ::recv(sockets_[static_cast<std::size_t>(s)], buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          const auto arrived = Clock::now();
          Conditions conditions;
          {
            std::lock_guard lock(mutex_);
            conditions = conditions_[direction];
          }
          const std::size_t bytes = static_cast<std::size_t>(got) + kHeaderBytes;
          if (conditions.loss > 0 && uniform(random) < conditions.loss) {
            std::lock_guard lock(mutex_);
            ++counters_[direction].lost;
            continue;
          }
          auto leaves = arrived;
          if (conditions.bitsPerSecond > 0) {
            if (conditions.queueBytes > 0 && queued[direction] + bytes > conditions.queueBytes) {
              std::lock_guard lock(mutex_);
              ++counters_[direction].overflowed;
              continue;
            }
            const auto start = std::max(arrived, busyUntil[direction]);
            busyUntil[direction] =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(bytes) * 8 / conditions.bitsPerSecond));
            leaves = busyUntil[direction];
            queued[direction] += bytes;
            inBottleneck[direction].emplace_back(leaves, bytes);
          }
          const auto due = leaves + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(conditions.delaySeconds));
          pending.push(Packet{due, order++, direction,
                              std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)});
          std::lock_guard lock(mutex_);
          ++counters_[direction].forwarded;
        }
      }
    }
  }

  std::array<int, 2> sockets_{-1, -1};
  mutable std::mutex mutex_;
  std::array<Conditions, 2> conditions_{};
  std::array<Counters, 2> counters_{};
  std::array<sockaddr_in, 2> real_{};  // [0] the host's real address, [1] the viewer's
  std::array<bool, 2> known_{false, false};
  std::jthread thread_;
};

}  // namespace varnex::testing_support

#pragma once

#include "session/cable_frame.h"
#include "session/signed_signal.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// The cable transport of one wired display session: turns the accepted TCP connection on the cable
// into frames (signed signals and media packets) and bridges media to the local peer connection through
// a UDP socket on 127.0.0.1. Once both ends have confirmed it with the path probe, media may travel as
// plain UDP datagrams between the two ends of the cable connection instead.
//
// Owned by the pipe, its only user. All state lives on the transport's own I/O thread ("usb-media"),
// which polls the sockets; the operations below run there, posted from any other thread: those that
// return a value wait for it, start, resumeReading and close do not. onSignal and onClose are called on
// the I/O thread. Destroying the transport closes it (without calling onClose) and joins the thread; it
// must not be destroyed from its own callbacks.
namespace varnex::usb {

class OfflineUSBTransport {
 public:
  static constexpr std::size_t kMaxInFlightBytes = 3 * 65'536;
  static constexpr std::string_view kProbePrefix = "Varnex USB path check ";

  struct ProbeState {
    bool datagramsReady = false;
    bool probeConfirmed = false;
    friend bool operator==(const ProbeState&, const ProbeState&) = default;
  };

  // Takes the connected cable socket (closed by the transport in every case) and binds the loopback
  // UDP socket; fails with the system's errno when that socket cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<OfflineUSBTransport>, int> create(int cableSocket);
  ~OfflineUSBTransport();
  OfflineUSBTransport(const OfflineUSBTransport&) = delete;
  OfflineUSBTransport& operator=(const OfflineUSBTransport&) = delete;

  // Stores the callbacks, marks the (already connected) cable ready and starts reading frames.
  void start(std::function<void(session::SignedSignal)> onSignal, std::function<void()> onClose);
  // The loopback socket's port once the cable is ready and while the transport is open.
  [[nodiscard]] std::optional<std::uint16_t> loopbackPort();
  // Writes one signal frame; false when not ready, stopped, empty or over 210,000 bytes.
  [[nodiscard]] bool sendSignal(std::vector<std::uint8_t> bytes);
  // Reads the next frame after a delivered signal (nothing is read from the cable meanwhile).
  void resumeReading();
  // Replaces the source ports on 127.0.0.1 from which the local media flow is accepted.
  void permitPorts(std::set<std::uint16_t> ports);
  // Makes the datagram path (UDP between the cable connection's own two endpoints); true when it exists.
  [[nodiscard]] bool openDatagramPath();
  void armProbe(std::string_view token, bool responder);
  // True once the probe was confirmed and the path is ready; otherwise sends the probe (when it can)
  // and answers false.
  [[nodiscard]] bool sendProbe();
  // Off always succeeds and drops the path; on only once the probe is confirmed on a ready path.
  [[nodiscard]] bool setUseDatagrams(bool on);
  [[nodiscard]] ProbeState probeState();
  void close();

 private:
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    std::size_t mediaBytes = 0;  // the media payload it carries, 0 for a signal
  };

  OfflineUSBTransport(int cable, int loopback, int wake);

  template <class Result>
  Result call(std::function<Result()> job);
  void post(std::function<void()> job);
  void run();
  void runPosted();

  // Everything below runs on the I/O thread.
  void closeOnThread();
  void readCable();
  void deliverFrame(session::CableFrame frame);
  void writeFrame(session::CableFrameKind kind, std::span<const std::uint8_t> payload);
  void flushCable();
  void receiveFromLoopback();
  void loopbackErrors();
  void forwardToCable(std::span<const std::uint8_t> packet);
  void forwardToPeer(std::span<const std::uint8_t> packet);
  void receiveDatagrams();
  void dropDatagrams();
  void closeDatagrams();

  // Posted jobs and the thread's end, shared with other threads under mutex_.
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  bool quit_ = false;
  std::thread::id threadID_;

  // I/O-thread state.
  int cable_ = -1;
  int loopback_ = -1;
  int wake_ = -1;  // eventfd that interrupts poll
  int datagrams_ = -1;
  std::uint16_t loopbackPort_ = 0;
  std::optional<sockaddr_in> localPeer_;
  bool useDatagrams_ = false;
  bool datagramsReady_ = false;
  std::optional<std::vector<std::uint8_t>> probe_;
  bool probeResponder_ = false;
  bool probeConfirmed_ = false;
  std::set<std::uint16_t> permittedPorts_;
  std::size_t pendingToCable_ = 0;
  std::size_t pendingToPeer_ = 0;
  bool cableReady_ = false;
  bool reading_ = false;
  bool stopped_ = false;
  session::CableFrameReader reader_;
  std::deque<Outgoing> outgoing_;
  std::function<void(session::SignedSignal)> onSignal_;
  std::function<void()> onClose_;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace varnex::usb

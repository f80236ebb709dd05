#pragma once

#include "session/clock.h"
#include "session/protocol_failure.h"
#include "session/signed_signal.h"
#include "usb/offline_usb_pipe.h"
#include "usb/offline_usb_transport.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::usb {

// The main-thread face of one wired display session: owns the cable transport and turns its callbacks
// into "send one signal, wait for the next", the loopback bridge's port, the media permit, the optional
// datagram path, and one stop.
//
// Main thread only; shared, so that a task waiting on it keeps it alive. The transport's callbacks hop
// to the main thread holding the pipe weakly. A peer may have at most one signal outstanding: a second
// one arriving before the first was taken stops the pipe. Releasing the pipe without stopping it closes
// the transport but does not call onClose; owners stop it first.
class CableDisplayPipe final : public OfflineUSBDisplayPipe,
                               public std::enable_shared_from_this<CableDisplayPipe> {
 public:
  // Waits for the loopback port: this many rounds of this many seconds on the continuous clock.
  static constexpr int kReadyRounds = 100;
  static constexpr double kReadyRoundSeconds = 0.03;
  // The initiator's path check: probes this many times, this many seconds apart.
  static constexpr int kProbeRounds = 5;
  static constexpr double kProbeRoundSeconds = 0.06;

  using Failure = session::ProtocolFailure;

  // Takes the accepted cable socket and starts the transport; fails with the system's errno when the
  // transport cannot be made (the socket is closed then). `clock` must outlive the pipe.
  [[nodiscard]] static std::expected<std::shared_ptr<CableDisplayPipe>, int> create(int cableSocket,
                                                                                    session::Clock& clock);
  ~CableDisplayPipe() override;

  // Told once, on the main thread, when the pipe stops.
  std::function<void()> onClose;

  void stop() override { close(); }
  // Stops the pipe once: the transport closes, a buffered signal is dropped, a waiting receive fails
  // with unavailable, onClose runs. Later calls do nothing.
  void close();
  [[nodiscard]] bool stopped() const { return stopped_; }
  // A received signal waits to be taken.
  [[nodiscard]] bool holdsSignal() const { return signal_.has_value(); }

  // Writes the signal's JSON as one signal frame; unavailable when the transport refuses it.
  [[nodiscard]] std::expected<void, Failure> send(const session::SignedSignal& signal);
  // The next signal: a buffered one at once; otherwise waits until one arrives or the pipe stops.
  // unavailable when stopped or when another receive is already waiting.
  [[nodiscard]] QCoro::Task<std::expected<session::SignedSignal, Failure>> receive();
  // The loopback bridge's port once the cable is ready; after 100 waits of 30 ms the pipe stops and the
  // answer is networkSetupTimedOut; unavailable when the pipe stops meanwhile.
  [[nodiscard]] QCoro::Task<std::expected<std::uint16_t, Failure>> ready();
  // Permits the local media flow from the loopback host candidate ports of the host's own offer;
  // networkSetupTimedOut (and no change) when it has none.
  [[nodiscard]] std::expected<void, Failure> permitMedia(std::string_view offerSDP);
  // Opens the datagram path over the cable's interface; true when it exists.
  [[nodiscard]] bool prepareDatagramMedia();
  // Arms the path probe as the responder (the host), with the digest of its signed offer as token.
  void answerDatagramProbe(std::string_view token);
  // The initiator's path check (the viewer's side; the host never runs it): true once the echo came.
  [[nodiscard]] QCoro::Task<std::expected<bool, Failure>> probeDatagramMedia(std::string token);
  // Switches media to (true) or off (false) the datagram path; unavailable when refused.
  [[nodiscard]] std::expected<void, Failure> selectDatagramMedia(bool on);
  [[nodiscard]] OfflineUSBTransport::ProbeState probeState() { return transport_->probeState(); }

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    std::optional<std::expected<session::SignedSignal, Failure>> result;
  };
  class SignalAwaiter;

  CableDisplayPipe(std::unique_ptr<OfflineUSBTransport> transport, session::Clock& clock);
  void deliver(session::SignedSignal signal);
  void resume(std::expected<session::SignedSignal, Failure> result);

  std::unique_ptr<OfflineUSBTransport> transport_;
  session::Clock& clock_;
  std::optional<session::SignedSignal> signal_;
  Waiter* waiter_ = nullptr;  // the one waiting receive; never present together with signal_
  bool stopped_ = false;
};

}  // namespace varnex::usb

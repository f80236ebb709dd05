/*
 * Bridges one wired display session to main-thread coroutines. create starts the transport with
 * two callbacks. Both hop to the main thread through a queued call and hold the pipe only weakly.
 * A received signal either fills the one-slot buffer signal_ or resumes the single receive parked
 * in waiter_. ready and probeDatagramMedia poll the transport between sleeps on the continuous
 * clock. close stops everything once and wakes any waiter with unavailable.
 */
#include "usb/cable_display_pipe.h"

#include "session/json.h"
#include "session/usb_display_invitation.h"
#include "usb/clock_sleep.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace varnex::usb {
namespace {

// Runs `job` on the main thread later, from any thread.
void toMainThread(std::function<void()> job) {
  auto* app = QCoreApplication::instance();
  // With no application instance the job is dropped and never runs.
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

}  // namespace

class CableDisplayPipe::SignalAwaiter {
 public:
  explicit SignalAwaiter(CableDisplayPipe& pipe) : pipe_(pipe) {}
  // Always suspends, so the pipe's waiter_ is set on every receive that reaches here.
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    waiter_.handle = handle;
    // The Waiter lives inside this awaiter in the coroutine frame and stays valid while the
    // coroutine is suspended.
    pipe_.waiter_ = &waiter_;
  }
  std::expected<session::SignedSignal, Failure> await_resume() {
    // A result that was never set reads as unavailable.
    return waiter_.result ? std::move(*waiter_.result) : std::unexpected(Failure::unavailable);
  }

 private:
  CableDisplayPipe& pipe_;
  Waiter waiter_;
};

std::expected<std::shared_ptr<CableDisplayPipe>, int> CableDisplayPipe::create(int cableSocket,
                                                                               session::Clock& clock) {
  auto transport = OfflineUSBTransport::create(cableSocket);
  if (!transport) return std::unexpected(transport.error());
  // Built with new because the constructor is private.
  std::shared_ptr<CableDisplayPipe> pipe(new CableDisplayPipe(std::move(*transport), clock));
  // Callbacks hold the pipe weakly, so the transport does not keep its owner alive; a signal
  // arriving after release is dropped.
  std::weak_ptr<CableDisplayPipe> weak = pipe;
  pipe->transport_->start(
      [weak](session::SignedSignal signal) {
        toMainThread([weak, signal = std::move(signal)]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          self->deliver(std::move(signal));
          // Reading is asked to resume only after the signal has been handed over on the main
          // thread.
          self->transport_->resumeReading();
        });
      },
      [weak] {
        toMainThread([weak] {
          if (const auto self = weak.lock()) self->close();
        });
      });
  return pipe;
}

CableDisplayPipe::CableDisplayPipe(std::unique_ptr<OfflineUSBTransport> transport, session::Clock& clock)
    : transport_(std::move(transport)), clock_(clock) {}

CableDisplayPipe::~CableDisplayPipe() = default;

void CableDisplayPipe::deliver(session::SignedSignal signal) {
  if (stopped_) return;
  // A second signal while one is still buffered breaks the one-outstanding rule and stops the
  // pipe.
  if (signal_) return close();
  if (!waiter_) {
    signal_ = std::move(signal);
    return;
  }
  resume(std::move(signal));
}

void CableDisplayPipe::resume(std::expected<session::SignedSignal, Failure> result) {
  // waiter_ is cleared before resuming, so the resumed task can call receive again and the pipe
  // never points into a frame that has ended.
  Waiter* waiter = std::exchange(waiter_, nullptr);
  waiter->result = std::move(result);
  waiter->handle.resume();
}

void CableDisplayPipe::close() {
  if (stopped_) return;
  // Set first, so a nested close from the resumed task or from onClose does nothing.
  stopped_ = true;
  transport_->close();
  signal_.reset();
  // The waiting task may drop its hold on the pipe when it resumes; keep it until this call ends.
  const auto keep = weak_from_this().lock();
  if (waiter_) resume(std::unexpected(Failure::unavailable));
  // Exchanged out, so onClose runs at most once even if it sets a new handler.
  if (auto done = std::exchange(onClose, nullptr)) done();
}

std::expected<void, CableDisplayPipe::Failure> CableDisplayPipe::send(const session::SignedSignal& signal) {
  // Three base64 texts always encode; a refusal would be the transport's.
  const auto text = session::encodeJson(signal.toJson());
  if (!text) return std::unexpected(Failure::unavailable);
  if (!transport_->sendSignal(std::vector<std::uint8_t>(text->begin(), text->end())))
    return std::unexpected(Failure::unavailable);
  return {};
}

QCoro::Task<std::expected<session::SignedSignal, CableDisplayPipe::Failure>> CableDisplayPipe::receive() {
  // A buffered signal is taken at once, without suspending.
  if (signal_) co_return *std::exchange(signal_, std::nullopt);
  if (stopped_ || waiter_) co_return std::unexpected(Failure::unavailable);
  // Keeps the pipe alive while suspended, even if its owner lets go.
  const auto keep = shared_from_this();
  co_return co_await SignalAwaiter(*this);
}

QCoro::Task<std::expected<std::uint16_t, CableDisplayPipe::Failure>> CableDisplayPipe::ready() {
  const auto keep = shared_from_this();
  if (stopped_) co_return std::unexpected(Failure::unavailable);
  // Checks the port once per round and sleeps 30 ms after each check; after the 100th sleep (about
  // 3 s in all) the pipe stops with networkSetupTimedOut.
  for (int round = 1;; ++round) {
    if (const auto port = transport_->loopbackPort()) co_return *port;
    co_await ClockSleep(clock_, session::ClockKind::continuous, kReadyRoundSeconds);
    if (round == kReadyRounds) {
      close();
      co_return std::unexpected(Failure::networkSetupTimedOut);
    }
    // A close during the sleep ends the wait as unavailable.
    if (stopped_) co_return std::unexpected(Failure::unavailable);
  }
}

std::expected<void, CableDisplayPipe::Failure> CableDisplayPipe::permitMedia(std::string_view offerSDP) {
  auto ports = session::USBDisplayInvitation::localMediaPorts(offerSDP);
  // No usable port leaves the transport unchanged.
  if (ports.empty()) return std::unexpected(Failure::networkSetupTimedOut);
  transport_->permitPorts(std::move(ports));
  return {};
}

bool CableDisplayPipe::prepareDatagramMedia() { return transport_->openDatagramPath(); }

void CableDisplayPipe::answerDatagramProbe(std::string_view token) { transport_->armProbe(token, true); }

QCoro::Task<std::expected<bool, CableDisplayPipe::Failure>> CableDisplayPipe::probeDatagramMedia(
    std::string token) {
  const auto keep = shared_from_this();
  // Armed as the initiator (false), unlike answerDatagramProbe.
  transport_->armProbe(token, false);
  if (stopped_) co_return std::unexpected(Failure::unavailable);
  for (int round = 1;; ++round) {
    // A send that reports success answers true at once.
    if (transport_->sendProbe()) co_return true;
    co_await ClockSleep(clock_, session::ClockKind::continuous, kProbeRoundSeconds);
    if (round == kProbeRounds) {
      const auto state = transport_->probeState();
      // After 5 rounds of 60 ms, the answer comes from the transport's state: true only when
      // datagrams are ready and the probe was confirmed.
      co_return state.datagramsReady&& state.probeConfirmed;
    }
    if (stopped_) co_return std::unexpected(Failure::unavailable);
  }
}

std::expected<void, CableDisplayPipe::Failure> CableDisplayPipe::selectDatagramMedia(bool on) {
  if (!transport_->setUseDatagrams(on)) return std::unexpected(Failure::unavailable);
  return {};
}

}  // namespace varnex::usb

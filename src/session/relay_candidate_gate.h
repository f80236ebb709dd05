#pragma once

#include "session/ice_records.h"
#include "session/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Decides which of the host's local ICE candidates reach the viewer at once and which are held back, so
// that a better route (a direct path, the Tailscale tunnel, the USB cable) gets a head start before the
// relay or the other direct routes are offered. Held candidates are released by a fallback timer, by an
// explicit release, or never (when the session closes first).
//
// One gate per live session, owned through a shared pointer by the session; the fallback timer holds it
// weakly and does nothing once it is gone. Main thread only. The clock must outlive the gate.
namespace varnex::session {

class RelayCandidateGate : public std::enable_shared_from_this<RelayCandidateGate> {
 public:
  using Emit = std::function<void(const SignalCandidate&)>;

  static constexpr std::size_t kMaxPendingRelay = 32;
  static constexpr std::size_t kMaxPendingDirect = 64;
  // Head starts on the continuous clock: the preferred direct route gets 1 s, the relay 3 s in all.
  static constexpr double kDirectHeadStartSeconds = 1.0;
  static constexpr double kRelayHeadStartSeconds = 3.0;

  struct Options {
    bool holdRelay = false;                   // hold relay candidates
    std::set<std::string> preferredTunnel{};  // tunnel addresses whose host candidates go first
    bool prefersUSB = false;                  // hold every direct candidate not marked for the USB display
    bool advertisesUSB = false;               // the offer advertises only the USB route: no candidate lines
  };

  [[nodiscard]] static std::shared_ptr<RelayCandidateGate> make(Clock& clock, Options options);
  ~RelayCandidateGate();
  RelayCandidateGate(const RelayCandidateGate&) = delete;
  RelayCandidateGate& operator=(const RelayCandidateGate&) = delete;

  // Emits the candidate at once or holds it. A held list that is full, or already holds an equal
  // candidate, drops it silently.
  void submit(const SignalCandidate& candidate, const Emit& emit);

  // The same rules applied to the candidate lines of a non-trickle offer.
  [[nodiscard]] std::string filterDescription(std::string_view description) const;

  // Starts the fallback timer when anything can be held: direct candidates go 1 s later, relay
  // candidates 3 s after the start unless `connected` is true by then. Does nothing while a timer runs.
  void startFallback(std::function<bool()> connected, Emit emit);

  // Lets direct candidates flow from now on and emits the held ones in arrival order.
  void releaseDirect(const Emit& emit);
  // Stops the timer and lets everything flow: held direct candidates first, then held relay ones.
  void releaseRelay(const Emit& emit);
  // Stops the timer and drops everything held; the released flags keep their values.
  void cancel();

  [[nodiscard]] const std::vector<SignalCandidate>& pendingRelay() const { return pendingRelay_; }
  [[nodiscard]] const std::vector<SignalCandidate>& pendingDirect() const { return pendingDirect_; }
  [[nodiscard]] bool relayReleased() const { return relayReleased_; }
  [[nodiscard]] bool directReleased() const { return directReleased_; }
  [[nodiscard]] bool hasFallback() const { return fallback_ != nullptr; }

 private:
  struct Passkey {};

 public:
  RelayCandidateGate(Passkey, Clock& clock, Options options);

 private:
  [[nodiscard]] bool holdsDirect() const { return options_.prefersUSB || !options_.preferredTunnel.empty(); }
  [[nodiscard]] bool passesDirect(const SignalCandidate& candidate) const;
  [[nodiscard]] bool keepsInDescription(std::string_view candidateLine) const;
  void scheduleRelayStep(double delaySeconds, std::function<bool()> connected, Emit emit);
  void cancelFallback();
  static void hold(std::vector<SignalCandidate>& list, std::size_t limit, const SignalCandidate& candidate);

  Clock& clock_;
  Options options_;
  std::vector<SignalCandidate> pendingRelay_;
  std::vector<SignalCandidate> pendingDirect_;
  bool relayReleased_ = false;
  bool directReleased_ = false;
  std::unique_ptr<Clock::Timer> fallback_;
  std::uint64_t cancellations_ = 0;
};

}  // namespace varnex::session

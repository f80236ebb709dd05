/*
 * Decides when a session's ICE candidates reach the peer. Relay candidates and direct ones off the
 * preferred path are held in small deduplicated lists. A fallback timer first releases the held
 * direct candidates and later the relay ones, unless the session has connected.
 * `filterDescription` applies the same rules to candidate lines already inside a session
 * description. `cancel` empties both lists and stops pending steps, and the timer callbacks check
 * the gate's lifetime and the cancel counter after every `emit`.
 */
#include "session/relay_candidate_gate.h"

#include <algorithm>
#include <utility>

namespace varnex::session {

// The gate always lives in a shared_ptr, which `weak_from_this` in the timer callbacks relies on.
std::shared_ptr<RelayCandidateGate> RelayCandidateGate::make(Clock& clock, Options options) {
  return std::make_shared<RelayCandidateGate>(Passkey{}, clock, std::move(options));
}

RelayCandidateGate::RelayCandidateGate(Passkey, Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

RelayCandidateGate::~RelayCandidateGate() { cancelFallback(); }

void RelayCandidateGate::hold(std::vector<SignalCandidate>& list, std::size_t limit,
                              const SignalCandidate& candidate) {
  // A candidate that is a duplicate, or arrives once the list is full, is dropped silently rather
  // than held.
  if (list.size() >= limit || std::ranges::find(list, candidate) != list.end()) return;
  list.push_back(candidate);
}

bool RelayCandidateGate::passesDirect(const SignalCandidate& candidate) const {
  // After release every direct candidate passes; before it, `prefersUSB` holds them all, and a
  // preferred tunnel lets through only host candidates on it.
  if (directReleased_) return true;
  if (options_.prefersUSB) return false;
  return options_.preferredTunnel.empty() ||
         SignalCandidate::isHostCandidate(candidate.sdp, options_.preferredTunnel);
}

void RelayCandidateGate::submit(const SignalCandidate& candidate, const Emit& emit) {
  const bool relay = candidate.isRelay();
  if (relay && options_.holdRelay && !relayReleased_) {
    hold(pendingRelay_, kMaxPendingRelay, candidate);
    return;
  }
  // A relay reaching this point is not being held. A wired-display candidate always passes.
  if (relay || candidate.usbDisplay == true || passesDirect(candidate)) {
    emit(candidate);
    return;
  }
  hold(pendingDirect_, kMaxPendingDirect, candidate);
}

bool RelayCandidateGate::keepsInDescription(std::string_view candidateLine) const {
  // Relay lines stay only when relays are not held. Other lines follow the tunnel rule of
  // `passesDirect`, without its USB or release checks.
  if (SignalCandidate::isRelayLine(candidateLine)) return !options_.holdRelay;
  return options_.preferredTunnel.empty() ||
         SignalCandidate::isHostCandidate(candidateLine, options_.preferredTunnel);
}

std::string RelayCandidateGate::filterDescription(std::string_view description) const {
  // With no option set, nothing would be removed, so the text is returned unchanged.
  if (!options_.advertisesUSB && !options_.holdRelay && !options_.prefersUSB &&
      options_.preferredTunnel.empty())
    return std::string(description);
  const auto separator = descriptionLineSeparator(description);
  std::string result;
  bool first = true;
  for (const auto line : splitDescription(description, separator)) {
    // Dropped whenever filtering runs, because later candidates may still be sent after the
    // description.
    if (line == "a=end-of-candidates") continue;
    if (line.starts_with("a=candidate:")) {
      // The wired-display offer carries its route out of band: no candidate line at all.
      if (options_.advertisesUSB || !keepsInDescription(line.substr(2))) continue;
    }
    if (!first) result += separator;
    result += line;
    first = false;
  }
  return result;
}

void RelayCandidateGate::startFallback(std::function<bool()> connected, Emit emit) {
  const bool relayHeld = options_.holdRelay && !relayReleased_;
  const bool directHeld = holdsDirect() && !directReleased_;
  // Does nothing when a step is already scheduled or nothing is held.
  if (fallback_ || (!relayHeld && !directHeld)) return;
  if (directHeld) {
    std::weak_ptr<RelayCandidateGate> weak = weak_from_this();
    fallback_ = clock_.after(
        ClockKind::continuous, kDirectHeadStartSeconds, [weak, connected = std::move(connected), emit = std::move(emit)]() mutable {
          const auto self = weak.lock();
          if (!self) return;
          // Cleared first, because the step is now running and `releaseDirect` may schedule again.
          self->fallback_.reset();
          const auto cancellations = self->cancellations_;
          self->releaseDirect(emit);
          // The session may have closed the gate from inside `emit`; then no relay step follows.
          if (self->options_.holdRelay && self->cancellations_ == cancellations)
            self->scheduleRelayStep(kRelayHeadStartSeconds - kDirectHeadStartSeconds, std::move(connected),
                                    std::move(emit));
        });
  } else {
    // Nothing direct is held, so the single relay step waits the full relay head start.
    scheduleRelayStep(kRelayHeadStartSeconds, std::move(connected), std::move(emit));
  }
}

void RelayCandidateGate::scheduleRelayStep(double delaySeconds, std::function<bool()> connected, Emit emit) {
  std::weak_ptr<RelayCandidateGate> weak = weak_from_this();
  fallback_ =
      clock_.after(ClockKind::continuous, delaySeconds, [weak, connected = std::move(connected), emit = std::move(emit)] {
        const auto self = weak.lock();
        if (!self) return;
        self->fallback_.reset();
        // A session that is already connected keeps its direct route: the relay is never offered.
        if (!(connected && connected())) self->releaseRelay(emit);
      });
}

void RelayCandidateGate::cancelFallback() {
  fallback_.reset();
}

void RelayCandidateGate::releaseDirect(const Emit& emit) {
  // Set before emitting, so a candidate submitted from inside `emit` passes straight through.
  directReleased_ = true;
  // Taken out first: `emit` may submit again or cancel the gate while we walk the list.
  const auto held = std::exchange(pendingDirect_, {});
  for (const auto& candidate : held) emit(candidate);
}

void RelayCandidateGate::releaseRelay(const Emit& emit) {
  cancelFallback();
  // Direct candidates still held go out before any relay.
  releaseDirect(emit);
  relayReleased_ = true;
  const auto held = std::exchange(pendingRelay_, {});
  for (const auto& candidate : held) emit(candidate);
}

void RelayCandidateGate::cancel() {
  // A fallback callback compares this counter across `emit` to see whether the gate was cancelled
  // meanwhile. The released flags are left as they are.
  ++cancellations_;
  cancelFallback();
  pendingRelay_.clear();
  pendingDirect_.clear();
}

}  // namespace varnex::session

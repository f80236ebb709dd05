/*
 * Drives RelayCandidateGate with a stepped clock and records when each ICE candidate reaches the
 * viewer. Depending on its preferences the gate emits a candidate at once or holds it;
 * startFallback arms a timer that releases held direct candidates and then held relay candidates
 * unless a connected check says otherwise. releaseDirect, releaseRelay and cancel end the holds
 * explicitly. filterDescription applies the same preferences to the candidate lines of an offer.
 */
#include "session/relay_candidate_gate.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varnex::session {
namespace {

using testing_support::SteppedClock;

// Builds a candidate with fixed values "0" and 0 for its second and third fields and an optional
// USB flag; the third field is the m-line index that the duplicate test changes.
SignalCandidate candidate(std::string line, std::optional<bool> usb = std::nullopt) {
  return SignalCandidate{std::move(line), "0", 0, usb};
}

const SignalCandidate kRelayCandidateGateHost =
    candidate("candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host");
const SignalCandidate kTunnelHost = candidate("candidate:4 1 udp 2122260223 100.101.102.103 41641 typ host");
const SignalCandidate kSrflx = candidate("candidate:2 1 udp 1686052607 198.51.100.4 50000 typ srflx");
const SignalCandidate kRelay =
    candidate("candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay raddr 198.51.100.4 rport 50000");
// The true flag marks it for the USB display, and the gate emits such candidates at once in every
// case shown.
const SignalCandidate kUsb = candidate("candidate:5 1 udp 2130706431 169.254.10.2 50001 typ host", true);

// Foundation and port both vary with i, so the gate's duplicate check sees each number as a
// distinct candidate.
SignalCandidate relayNumber(int i) {
  return candidate("candidate:r" + std::to_string(i) + " 1 udp 1 203.0.113.9 " + std::to_string(10000 + i) +
                   " typ relay");
}
// Same scheme as relayNumber, giving distinct server-reflexive, and so direct, candidates.
SignalCandidate srflxNumber(int i) {
  return candidate("candidate:s" + std::to_string(i) + " 1 udp 1 198.51.100.4 " + std::to_string(10000 + i) +
                   " typ srflx");
}

// Records what reached the viewer and when, in seconds since the test began.
struct Viewer {
  SteppedClock& clock;
  std::vector<std::pair<double, std::string>> received;
  // The callback captures this, so a Viewer must outlive any gate that still holds the callback;
  // each emit is stamped with the clock's current uptime.
  RelayCandidateGate::Emit emit() {
    return [this](const SignalCandidate& c) { received.emplace_back(clock.uptime(), c.sdp); };
  }
};

// With empty preferences nothing is held, startFallback arms no timer, and even the
// end-of-candidates line stays in the description.
TEST(RelayCandidateGate, WithoutPreferencesEverythingPassesAndNoTimerStarts) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate = RelayCandidateGate::make(clock, {});
  for (const auto& c : {kRelayCandidateGateHost, kSrflx, kRelay}) gate->submit(c, viewer.emit());
  EXPECT_EQ(viewer.received.size(), 3u);
  gate->startFallback([] { return false; }, viewer.emit());
  EXPECT_FALSE(gate->hasFallback());
  EXPECT_EQ(clock.waiting(), 0u);
  const std::string description =
      "v=0\r\na=candidate:3 1 udp 4 203.0.113.9 3478 typ relay\r\na=end-of-candidates\r\n";
  EXPECT_EQ(gate->filterDescription(description), description);
}

// The preferred tunnel host and the USB candidate go at t=0, the other direct candidates at 1 s
// and relay at 3 s after startFallback. The 0.999 + 0.001 steps show the release happens exactly
// on the boundary.
TEST(RelayCandidateGate, TunnelPreferenceTimeline) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate =
      RelayCandidateGate::make(clock, {.holdRelay = true, .preferredTunnel = {"100.101.102.103"}});

  gate->submit(kTunnelHost, viewer.emit());  // t=0: the preferred route goes at once
  gate->submit(kRelayCandidateGateHost, viewer.emit());
  gate->submit(kSrflx, viewer.emit());
  gate->submit(kRelay, viewer.emit());
  gate->submit(kUsb, viewer.emit());  // marked for the USB display: never held
  EXPECT_EQ(viewer.received,
            (std::vector<std::pair<double, std::string>>{{0, kTunnelHost.sdp}, {0, kUsb.sdp}}));

  // Started at t=0, so the 1 s and 3 s steps below fall at those absolute times.
  gate->startFallback([] { return false; }, viewer.emit());
  clock.advance(0.999);
  EXPECT_EQ(viewer.received.size(), 2u);
  clock.advance(0.001);  // t=1: the other direct candidates, in arrival order
  ASSERT_EQ(viewer.received.size(), 4u);
  EXPECT_EQ(viewer.received[2], std::make_pair(1.0, kRelayCandidateGateHost.sdp));
  EXPECT_EQ(viewer.received[3], std::make_pair(1.0, kSrflx.sdp));
  EXPECT_TRUE(gate->directReleased());

  // Once directReleased is true, a new direct candidate is emitted immediately, at the current
  // 1.0.
  gate->submit(srflxNumber(1), viewer.emit());  // direct flows freely from now on
  EXPECT_EQ(viewer.received.back(), std::make_pair(1.0, srflxNumber(1).sdp));

  clock.advance(1.999);
  // Five received: tunnel, USB, host, srflx and srflx1; relay still waits until t=3.
  EXPECT_EQ(viewer.received.size(), 5u);
  clock.advance(0.001);  // t=3: the relay fallback
  EXPECT_EQ(viewer.received.back(), std::make_pair(3.0, kRelay.sdp));
  EXPECT_TRUE(gate->relayReleased());
  EXPECT_FALSE(gate->hasFallback());

  // After the relay release a new relay candidate is no longer held either.
  gate->submit(relayNumber(1), viewer.emit());
  EXPECT_EQ(viewer.received.back().second, relayNumber(1).sdp);
}

// Without a tunnel or USB preference the host goes straight through and only relay is held. At the
// 3 s step the connected check returns true, so the relay stays pending, is never emitted and the
// timer is gone.
TEST(RelayCandidateGate, NothingReachesTheViewerOnceConnected) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  bool connected = false;
  const auto gate = RelayCandidateGate::make(clock, {.holdRelay = true});
  gate->submit(kRelayCandidateGateHost, viewer.emit());
  gate->submit(kRelay, viewer.emit());
  gate->startFallback([&] { return connected; }, viewer.emit());
  clock.advance(2.0);
  connected = true;  // the direct route came up before the relay's 3 s
  clock.advance(10.0);
  EXPECT_EQ(viewer.received, (std::vector<std::pair<double, std::string>>{{0, kRelayCandidateGateHost.sdp}}));
  EXPECT_FALSE(gate->hasFallback());
  EXPECT_FALSE(gate->relayReleased());
  EXPECT_EQ(gate->pendingRelay(), std::vector{kRelay});
}

TEST(RelayCandidateGate, RelayOnlyHoldFallsBackAfterThreeSeconds) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate = RelayCandidateGate::make(clock, {.holdRelay = true});
  gate->submit(kRelay, viewer.emit());
  gate->startFallback([] { return false; }, viewer.emit());
  // The second call leaves exactly one waiting timer on the clock.
  gate->startFallback([] { return false; }, viewer.emit());  // a running timer is not started twice
  EXPECT_EQ(clock.waiting(), 1u);
  clock.advance(2.999);
  EXPECT_TRUE(viewer.received.empty());
  clock.advance(0.001);
  EXPECT_EQ(viewer.received, (std::vector<std::pair<double, std::string>>{{3.0, kRelay.sdp}}));
}

// Under prefersUSB every non-USB direct candidate is held, the tunnel host included. Relay passes
// because holdRelay is off, so the first two received are the USB and relay candidates.
TEST(RelayCandidateGate, UsbPreferenceHoldsDirectCandidatesUntilReleased) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate = RelayCandidateGate::make(clock, {.prefersUSB = true});
  gate->submit(kUsb, viewer.emit());
  gate->submit(kTunnelHost, viewer.emit());  // a tunnel host is still direct: held under the USB preference
  gate->submit(kRelayCandidateGateHost, viewer.emit());
  gate->submit(kRelay, viewer.emit());  // relay is not held without holdRelay
  EXPECT_EQ(viewer.received.size(), 2u);
  // Held direct candidates are emitted in arrival order: tunnel host, then host.
  gate->releaseDirect(viewer.emit());
  EXPECT_EQ(viewer.received[2].second, kTunnelHost.sdp);
  EXPECT_EQ(viewer.received[3].second, kRelayCandidateGateHost.sdp);
  gate->submit(kSrflx, viewer.emit());
  EXPECT_EQ(viewer.received.back().second, kSrflx.sdp);
  // Nothing is left to hold, so no fallback starts.
  gate->startFallback([] { return false; }, viewer.emit());
  EXPECT_FALSE(gate->hasFallback());
}

// releaseRelay emits the held direct candidate before the held relay, both at the current 0.5. It
// also removes the pending timer, so advancing 10 s adds nothing.
TEST(RelayCandidateGate, ExplicitReleaseRelayEmitsDirectThenRelayAndStopsTheTimer) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate = RelayCandidateGate::make(clock, {.holdRelay = true, .prefersUSB = true});
  gate->submit(kRelay, viewer.emit());
  gate->submit(kRelayCandidateGateHost, viewer.emit());
  gate->startFallback([] { return false; }, viewer.emit());
  clock.advance(0.5);
  gate->releaseRelay(viewer.emit());  // the approved connection dropped: everything at once
  EXPECT_EQ(viewer.received, (std::vector<std::pair<double, std::string>>{{0.5, kRelayCandidateGateHost.sdp},
                                                                          {0.5, kRelay.sdp}}));
  EXPECT_EQ(clock.waiting(), 0u);
  clock.advance(10);
  EXPECT_EQ(viewer.received.size(), 2u);
}

// cancel empties both held lists and stops the timer; relayReleased stays false because nothing
// was released.
TEST(RelayCandidateGate, CancelDropsEverythingAndStopsTheTimer) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate =
      RelayCandidateGate::make(clock, {.holdRelay = true, .preferredTunnel = {"100.101.102.103"}});
  gate->submit(kRelay, viewer.emit());
  gate->submit(kSrflx, viewer.emit());
  gate->startFallback([] { return false; }, viewer.emit());
  gate->cancel();
  clock.advance(10);
  EXPECT_TRUE(viewer.received.empty());
  EXPECT_TRUE(gate->pendingRelay().empty());
  EXPECT_TRUE(gate->pendingDirect().empty());
  EXPECT_FALSE(gate->relayReleased());
}

// When the timer releases the held host, the callback cancels the gate. The relay step that would
// follow emits nothing, and no timer stays waiting.
TEST(RelayCandidateGate, ClosingFromInsideTheDirectReleaseStopsTheRelayStep) {
  SteppedClock clock{0};
  std::vector<std::string> received;
  const auto gate = RelayCandidateGate::make(clock, {.holdRelay = true, .prefersUSB = true});
  const RelayCandidateGate::Emit closeOnFirst = [&](const SignalCandidate& c) {
    received.push_back(c.sdp);
    gate->cancel();  // the session closed while handling the candidate
  };
  gate->submit(kRelay, closeOnFirst);
  gate->submit(kRelayCandidateGateHost, closeOnFirst);
  gate->startFallback([] { return false; }, closeOnFirst);
  clock.advance(10);
  EXPECT_EQ(received, std::vector{kRelayCandidateGateHost.sdp});
  EXPECT_EQ(clock.waiting(), 0u);
}

// Destroying the gate while its timer is pending leaves the timer with nothing to emit when it
// fires.
TEST(RelayCandidateGate, TheTimerDoesNothingOnceTheGateIsGone) {
  SteppedClock clock{0};
  std::vector<std::string> received;
  auto gate = RelayCandidateGate::make(clock, {.holdRelay = true});
  gate->submit(kRelay, [&](const SignalCandidate& c) { received.push_back(c.sdp); });
  gate->startFallback([] { return false; }, [&](const SignalCandidate& c) { received.push_back(c.sdp); });
  gate.reset();
  clock.advance(10);
  EXPECT_TRUE(received.empty());
}

// The relay list keeps the first 32 and the direct list the first 64; later ones are dropped
// rather than replacing older entries. With both holds on, nothing is emitted.
TEST(RelayCandidateGate, HeldListsHaveLimitsAndNoRepeats) {
  SteppedClock clock{0};
  Viewer viewer{clock, {}};
  const auto gate = RelayCandidateGate::make(clock, {.holdRelay = true, .prefersUSB = true});
  for (int i = 0; i < 33; ++i) gate->submit(relayNumber(i), viewer.emit());
  for (int i = 0; i < 65; ++i) gate->submit(srflxNumber(i), viewer.emit());
  EXPECT_EQ(gate->pendingRelay().size(), 32u);
  EXPECT_EQ(gate->pendingRelay().back(), relayNumber(31));
  EXPECT_EQ(gate->pendingDirect().size(), 64u);
  EXPECT_EQ(gate->pendingDirect().back(), srflxNumber(63));
  EXPECT_TRUE(viewer.received.empty());

  const auto other = RelayCandidateGate::make(clock, {.holdRelay = true});
  other->submit(kRelay, viewer.emit());
  // Identical text on the same m-line is not stored twice.
  other->submit(kRelay, viewer.emit());
  SignalCandidate otherLine = kRelay;
  otherLine.line = 1;  // same text on another m-line is another candidate
  other->submit(otherLine, viewer.emit());
  EXPECT_EQ(other->pendingRelay(), (std::vector{kRelay, otherLine}));
}

// Each preference set removes its own lines: with relay held, relay and end-of-candidates go; the
// tunnel preference drops the other host; advertisesUSB drops every candidate; prefersUSB drops
// only end-of-candidates.
TEST(RelayCandidateGate, FiltersOfferDescriptions) {
  SteppedClock clock{0};
  const std::string lines[] = {
      "v=0",
      "a=candidate:4 1 udp 2122260223 100.101.102.103 41641 typ host",
      "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host",
      "a=candidate:3 1 udp 41885439 203.0.113.9 3478 typ relay",
      "a=end-of-candidates",
      "a=mid:0",
      "",
  };
  // Joins the chosen entries with the separator; the final empty entry, index 6, leaves a trailing
  // separator that acts as the last line end.
  const auto join = [&](std::initializer_list<std::size_t> keep, const std::string& separator) {
    std::string out;
    bool first = true;
    for (const auto i : keep) {
      if (!first) out += separator;
      out += lines[i];
      first = false;
    }
    return out;
  };
  const std::string lf = join({0, 1, 2, 3, 4, 5, 6}, "\n");
  const std::string crlf = join({0, 1, 2, 3, 4, 5, 6}, "\r\n");

  const auto relayHeld = RelayCandidateGate::make(clock, {.holdRelay = true});
  // The filter keeps whichever line end the input used.
  EXPECT_EQ(relayHeld->filterDescription(lf), join({0, 1, 2, 5, 6}, "\n"));  // "\n" line ends stay "\n"
  EXPECT_EQ(relayHeld->filterDescription(crlf), join({0, 1, 2, 5, 6}, "\r\n"));

  const auto tunnel = RelayCandidateGate::make(clock, {.preferredTunnel = {"100.101.102.103"}});
  EXPECT_EQ(tunnel->filterDescription(crlf), join({0, 1, 3, 5, 6}, "\r\n"));  // relay not held: kept

  const auto usbOnly = RelayCandidateGate::make(clock, {.advertisesUSB = true});
  EXPECT_EQ(usbOnly->filterDescription(crlf), join({0, 5, 6}, "\r\n"));

  const auto usbPreferred = RelayCandidateGate::make(clock, {.prefersUSB = true});
  EXPECT_EQ(usbPreferred->filterDescription(crlf), join({0, 1, 2, 3, 5, 6}, "\r\n"));
}

}  // namespace
}  // namespace varnex::session

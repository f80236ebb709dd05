/*
 * Exercises the performance channel's unreliable input path: pointer sample batches, stream
 * feedback reports, input receipts and paced trackpad scroll playback. Each test builds a
 * ChannelHarness. h.send delivers reliable-channel messages. h.performance's handlers take
 * performance-channel traffic directly. h.timers.advance moves a manual clock that starts at
 * uptime 1000 and fires any playback steps that have come due. Results are read from the sink's
 * handled actions and refusals, the recorded inputs, viewerPointer, the authority's sequences and
 * the fake sender's packets. Most pointer tests send a heartbeat first and then clear the sink, so
 * only the behaviour under test is observed.
 */
#include "runtime/performance_channel.h"

#include "runtime/channel_fakes.h"
#include "session/input_receipt.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>

namespace varnex::runtime {
namespace {

using session::InputAction;
using session::PointerAction;
using session::TrackpadScrollAction;
using session::TrackpadScrollPhase;
using testing_support::actionIndex;
using testing_support::ChannelHarness;
using testing_support::kChannelSessionID;

using Packets = std::vector<std::vector<std::uint8_t>>;

// Turns text into a raw packet, so malformed JSON can be mixed into a batch alongside real
// samples.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// --- Pointer batches ---

TEST(PerformanceChannel, ABatchInjectsOnlyItsLatestAcceptedPosition) {
  ChannelHarness h;
  h.send(h.heartbeat());
  // Clears what the heartbeat produced, so the assertions below see only the batch's effect.
  h.sink.handled.clear();
  // Holds one unparseable packet, one valid JSON value that is not a sample, and two samples; only
  // sequence 2's position (0.3, 0.4) should reach the sink.
  const Packets batch{bytes("{garbage"), bytes("[]"), h.sample(1, 0.1, 0.2), h.sample(2, 0.3, 0.4)};
  h.performance->handlePointerPackets(batch);
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{PointerAction{0.3, 0.4}}));
  EXPECT_EQ(h.performance->pointerRateCount(), 4);  // undecodable packets count too
  EXPECT_EQ(h.inputs.back(), InputAction(PointerAction{0.3, 0.4}));
  // One viewer pointer entry for the whole batch, not one for each packet.
  EXPECT_EQ(h.viewerPointer.size(), 1u);
  // The accepted sample's sequence becomes the authority's last pointer sequence.
  EXPECT_EQ(h.authority->lastPointerSequence(), 2u);
}

TEST(PerformanceChannel, AtMost240PacketsAWindowAndOnlyTheNewestThatFit) {
  ChannelHarness h;
  h.send(h.heartbeat());
  // Keeps sample sequences strictly increasing across batches, numbered 1 through 238.
  std::uint64_t number = 0;
  for (int i = 0; i < 119; ++i)
    h.performance->handlePointerPackets(Packets{h.sample(++number, 0, 0), h.sample(++number, 0, 0)});
  // 119 batches of two give 238, leaving room for exactly two more packets in this window.
  ASSERT_EQ(h.performance->pointerRateCount(), 238);
  h.sink.handled.clear();

  // Of four, only the newest two are looked at: the first two would have moved to the far corner.
  const Packets batch{h.sample(number + 1, 1, 1), h.sample(number + 2, 1, 1), h.sample(number + 3, 0.5, 0.5),
                      bytes("{garbage")};
  h.performance->handlePointerPackets(batch);
  // Only two slots were left, so the count stops at 240 rather than 242; the garbage packet uses
  // one slot and the 0.5 sample is injected.
  EXPECT_EQ(h.performance->pointerRateCount(), 240);
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{PointerAction{0.5, 0.5}}));

  // With the window full, this sample is neither counted nor injected.
  h.performance->handlePointerPackets(Packets{h.sample(number + 10, 0.2, 0.2)});
  EXPECT_EQ(h.sink.handled.size(), 1u);
  EXPECT_EQ(h.performance->pointerRateCount(), 240);

  // The window restarts one second after it began.
  h.timers.advance(PerformanceChannel::kPointerWindowSeconds);
  // After a full window length the count restarts, so this sample is counted as 1 and injected.
  h.performance->handlePointerPackets(Packets{h.sample(number + 11, 0.2, 0.2)});
  EXPECT_EQ(h.sink.handled.back(), InputAction(PointerAction{0.2, 0.2}));
  EXPECT_EQ(h.performance->pointerRateCount(), 1);
}

TEST(PerformanceChannel, HeldButtonsFreezeSamplesUntilTheReleaseIsAcknowledged) {
  ChannelHarness h;
  // Pressing button 0 starts the hold that freezes samples.
  h.send(h.button(0, true, 0.1, 0.1));
  h.sink.handled.clear();
  // Lets the test prove that a frozen sample is not recorded as input either.
  const auto inputs = h.inputs.size();

  // A drag travels on the reliable channel only: samples would race the button's own positions.
  h.performance->handlePointerPackets(Packets{h.sample(1, 0.9, 0.9)});
  EXPECT_TRUE(h.sink.handled.empty());
  EXPECT_EQ(h.inputs.size(), inputs);

  // The release arrives on the reliable path; samples stay frozen until one is newer than it.
  h.send(h.button(0, false, 0.2, 0.2));
  h.sink.handled.clear();
  // A sample taken before the viewer sent its release is stale.
  auto stale = session::PointerSample{kChannelSessionID,
                                      testing_support::kChannelGeometry,
                                      2,
                                      h.authority->lastReliableInteraction() - 1,
                                      0.8,
                                      0.8};
  // Built by hand so its interaction stamp can be set one below the authority's
  // lastReliableInteraction.
  const auto staleText = *session::encodeJson(stale.toJson());
  h.performance->handlePointerPackets(Packets{bytes(staleText)});
  EXPECT_TRUE(h.sink.handled.empty());

  // A sample made by the harness after the release is accepted, showing the freeze has lifted.
  h.performance->handlePointerPackets(Packets{h.sample(3, 0.7, 0.7)});
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{PointerAction{0.7, 0.7}}));
}

// A named table row; set closes one gate on the harness before the sample is handled.
struct GateCase {
  const char* name;
  std::function<void(ChannelHarness&)> set;
  friend void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }
};

// Each row changes one condition. NoLease removes the input authority entirely instead of flipping
// a flag.
const GateCase kPointerGates[] = {
    {"Closed", [](ChannelHarness& h) { h.conditions.closed = true; }},
    {"NotApproved", [](ChannelHarness& h) { h.conditions.approved = false; }},
    {"TransportInterrupted", [](ChannelHarness& h) { h.conditions.transportInterrupted = true; }},
    {"ControlChannelClosed", [](ChannelHarness& h) { h.conditions.controlChannelOpen = false; }},
    {"DisplaySwitching", [](ChannelHarness& h) { h.conditions.displaySwitching = true; }},
    {"ChoosingLocalFile", [](ChannelHarness& h) { h.conditions.choosingLocalFile = true; }},
    {"NoLease", [](ChannelHarness& h) { h.authority.reset(); }},
};

class PointerGates : public testing::TestWithParam<GateCase> {};

TEST_P(PointerGates, StopSamplesBeforeTheyAreCounted) {
  ChannelHarness h;
  h.send(h.heartbeat());
  // Built before the gate closes, so every row feeds an identical packet.
  const auto packet = h.sample(1, 0.5, 0.5);
  GetParam().set(h);
  const auto handled = h.sink.handled.size();
  h.performance->handlePointerPackets(Packets{packet});
  EXPECT_EQ(h.sink.handled.size(), handled);
  // A zero count shows that gates are checked before counting, unlike undecodable packets, which
  // do count.
  EXPECT_EQ(h.performance->pointerRateCount(), 0);
  EXPECT_TRUE(h.viewerPointer.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PointerGates, testing::ValuesIn(kPointerGates), testing_support::NamedCase{});

TEST(PerformanceChannel, ARefusedPointerLeavesNoTrace) {
  ChannelHarness h;
  h.send(h.heartbeat());
  // Makes the sink refuse every PointerAction with unavailable.
  h.sink.refusals.emplace(actionIndex<PointerAction>(), session::ProtocolFailure::unavailable);
  h.performance->handlePointerPackets(Packets{h.sample(1, 0.5, 0.5)});
  EXPECT_TRUE(h.viewerPointer.empty());
  EXPECT_EQ(h.inputs.size(), 1u);  // the heartbeat only
}

TEST(PerformanceChannel, SamplesAreInteractiveOnlyWhileTheCapturedCursorShows) {
  ChannelHarness h;
  bool cursorVisible = false;
  // Read for each accepted sample; its answer decides whether the sample is noted as interactive.
  h.performance->capturedCursorVisible = [&] { return cursorVisible; };
  h.send(h.heartbeat());
  h.performance->handlePointerPackets(Packets{h.sample(1, 0.5, 0.5)});
  cursorVisible = true;
  h.performance->handlePointerPackets(Packets{h.sample(2, 0.6, 0.5)});
  // Both were noted at uptime 1000 because the clock never moved; only the flag follows the cursor
  // callback.
  EXPECT_EQ(h.notedInput, (std::vector<std::pair<double, bool>>{{1000, false}, {1000, true}}));
}

// --- Stream feedback ---

std::string feedback(std::string sessionID = kChannelSessionID, double loss = 0.01,
                     std::optional<bool> hideCursor = std::nullopt) {
  // Starts from the default report for the given session and overrides loss and hideCapturedCursor
  // before encoding it as JSON text.
  auto f = session::StreamFeedback::makeDefault(std::move(sessionID));
  f.loss = loss;
  f.hideCapturedCursor = hideCursor;
  return *session::encodeJson(f.toJson());
}

TEST(PerformanceChannel, FeedbackIsKeptAtMostEveryHalfSecond) {
  ChannelHarness h;
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.1));
  ASSERT_TRUE(h.performance->streamFeedback().has_value());
  // The harness clock's starting uptime is recorded as the time of the kept report.
  EXPECT_EQ(h.performance->feedbackTime(), 1000);
  h.timers.advance(0.375);
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.2));
  // Only 0.375 s had passed since the kept report, so the 0.2 report was dropped.
  EXPECT_EQ(h.performance->streamFeedback()->loss, 0.1);
  h.timers.advance(0.125);  // exactly 0.5 s after the last one kept
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.3));
  EXPECT_EQ(h.performance->streamFeedback()->loss, 0.3);
  // The spacing boundary is inclusive: at exactly 0.5 s the report is kept and its time becomes
  // 1000.5.
  EXPECT_DOUBLE_EQ(h.performance->feedbackTime(), 1000.5);
}

struct FeedbackCase {
  const char* name;
  std::string payload;
  friend void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }
};

// The rows cover a foreign session ID, loss of 1.5, text that is not JSON, and JSON without the
// required keys.
const FeedbackCase kRefusedFeedback[] = {
    {"AnotherSession", feedback("0e2c1d74-5a0b-4a55-8f7e-1c1b1c1b1c1b")},
    {"LossAboveOne", feedback(kChannelSessionID, 1.5)},
    {"NotJson", "{loss"},
    {"MissingKeys", R"({"version":1})"},
};

class RefusedFeedback : public testing::TestWithParam<FeedbackCase> {};

TEST_P(RefusedFeedback, IsDroppedWithoutMovingTheSpacing) {
  ChannelHarness h;
  h.performance->handleStreamFeedback(GetParam().payload);
  EXPECT_FALSE(h.performance->streamFeedback().has_value());
  // A refused report leaves the feedback time at 0, so it does not start the half-second spacing.
  EXPECT_EQ(h.performance->feedbackTime(), 0);
  // A good report right after is still taken.
  h.performance->handleStreamFeedback(feedback());
  EXPECT_TRUE(h.performance->streamFeedback().has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFeedback, testing::ValuesIn(kRefusedFeedback),
                         testing_support::NamedCase{});

TEST(PerformanceChannel, FeedbackWaitsForApprovalAndStopsAtClose) {
  ChannelHarness h;
  h.conditions.approved = false;
  h.performance->handleStreamFeedback(feedback());
  h.conditions.approved = true;
  // Approval returns, but the session is closed at the same moment, so this report is refused too.
  h.conditions.closed = true;
  h.performance->handleStreamFeedback(feedback());
  EXPECT_FALSE(h.performance->streamFeedback().has_value());
}

TEST(PerformanceChannel, FeedbackThatChangesTheCursorAnswerIsReported) {
  ChannelHarness h;
  // The session's answer, reduced to the feedback's part of it.
  h.performance->capturedCursorVisible = [&] {
    const auto& f = h.performance->streamFeedback();
    return !(f && f->hideCapturedCursor == true);
  };
  std::vector<bool> reported;
  // Reports only when a kept report flips the callback's answer.
  h.performance->onCapturedCursorPreference = [&](bool visible) { reported.push_back(visible); };
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.01, true));
  // The second report also hides the cursor, so the answer stays false and nothing is reported.
  h.timers.advance(0.5);
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.02, true));
  h.timers.advance(0.5);
  // The third report unhides the cursor, flipping the answer to true.
  h.performance->handleStreamFeedback(feedback(kChannelSessionID, 0.03, false));
  EXPECT_EQ(reported, (std::vector<bool>{false, true}));
}

// --- Receipts ---

struct ReceiptCase {
  // requested is copied into the key message, buffered and open set the fake sender's state, and
  // sent is the expected outcome.
  const char* name;
  std::optional<bool> requested;
  std::uint64_t buffered;
  bool open;
  bool sent;
  friend void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }
};

// A receipt goes out only below kReceiptBufferLimit on an open channel; a missing request and an
// explicit false both mean no receipt.
const ReceiptCase kReceipts[] = {
    {"Requested", true, 0, true, true},
    {"JustBelowTheBufferLimit", true, PerformanceChannel::kReceiptBufferLimit - 1, true, true},
    {"AtTheBufferLimit", true, PerformanceChannel::kReceiptBufferLimit, true, false},
    {"ChannelNotOpen", true, 0, false, false},
    {"NotRequested", std::nullopt, 0, true, false},
    {"RequestedFalse", false, 0, true, false},
};

class InputReceipts : public testing::TestWithParam<ReceiptCase> {};

TEST_P(InputReceipts, GoOutOnlyWhenAskedAndTheChannelHasRoom) {
  ChannelHarness h;
  h.performanceSent->buffered = GetParam().buffered;
  h.performanceSent->open = GetParam().open;
  auto m = h.key("KeyA", true);
  m.requestReceipt = GetParam().requested;
  // The uptime passed here becomes lastInputReceipt when a receipt is sent.
  h.performance->sendInputReceipt(m, h.timers.uptime());
  if (GetParam().sent) {
    ASSERT_EQ(h.performanceSent->sent.size(), 1u);
    const auto receipt = session::InputReceipt::fromJson(h.performanceSent->json()[0]);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_TRUE(receipt->matches(kChannelSessionID));
    EXPECT_EQ(receipt->sequence, m.sequence);
    EXPECT_EQ(h.performance->lastInputReceipt(), h.timers.uptime());
  } else {
    EXPECT_TRUE(h.performanceSent->sent.empty());
    // A receipt not sent does not hold back the next one.
    EXPECT_LT(h.performance->lastInputReceipt(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InputReceipts, testing::ValuesIn(kReceipts), testing_support::NamedCase{});

// --- Trackpad scroll playback ---

InputAction step(TrackpadScrollPhase phase, double deltaY) { return TrackpadScrollAction{phase, 0, deltaY}; }

TEST(ScrollPlayback, AStepThatArrivesWithItsGestureStartIsHeldForAtMostEightMilliseconds) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 1));
  // The third argument is the viewer's measured gap. The step arrives right after the start, so it
  // is queued instead of handled.
  h.send(h.trackpad(TrackpadScrollPhase::changed, 2, 16));
  EXPECT_EQ(h.sink.handled, std::vector<InputAction>{step(TrackpadScrollPhase::began, 1)});
  const auto& playback = h.performance->scrollPlayback();
  EXPECT_EQ(playback.waiting(), 1u);
  EXPECT_TRUE(playback.playing());
  EXPECT_DOUBLE_EQ(*playback.nextDue(), 1000 + 0.008);  // not 16 ms: the cap

  // At 7.9 ms the step is not yet due.
  h.timers.advance(0.0079);
  EXPECT_EQ(h.sink.handled.size(), 1u);
  // At 8.1 ms the capped step fires, and no timer is left waiting.
  h.timers.advance(0.0002);
  EXPECT_EQ(h.sink.handled.back(), step(TrackpadScrollPhase::changed, 2));
  EXPECT_EQ(playback.waiting(), 0u);
  EXPECT_FALSE(playback.playing());
  EXPECT_EQ(h.timers.waiting(), 0u);
}

TEST(ScrollPlayback, StepsKeepTheViewersSpacing) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 1));
  // Three steps measured 5 ms apart by the viewer, arriving in one burst.
  for (int i = 0; i < 3; ++i) h.send(h.trackpad(TrackpadScrollPhase::changed, 10 + i, 5));
  // The start went out at once; the three steps wait in order.
  ASSERT_EQ(h.performance->scrollPlayback().waiting(), 3u);
  // Due at 5 ms, then capped at 8 ms for the two that would have been 10 and 15 ms away.
  std::vector<std::size_t> handledAt;
  // The cumulative times are 4.9, 5.1, 7.9 and 8.1 ms. The first step fires at 5 ms, and the other
  // two fire together once 8 ms has passed.
  for (const double until : {0.0049, 0.0002, 0.0028, 0.0002}) {
    h.timers.advance(until);
    handledAt.push_back(h.sink.handled.size());
  }
  EXPECT_EQ(handledAt, (std::vector<std::size_t>{1, 2, 2, 4}));
  // The last step out is deltaY 12, so arrival order is kept even when due times coincide.
  EXPECT_EQ(h.sink.handled[3], step(TrackpadScrollPhase::changed, 12));
}

TEST(ScrollPlayback, AStepThatFindsNothingWaitingAndIsDueGoesAtOnce) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 1));
  h.timers.advance(0.020);  // the viewer's next step came 20 ms later, and measured 16
  h.send(h.trackpad(TrackpadScrollPhase::changed, 2, 16));
  // It was already due when it arrived, so it goes straight to the sink and no timer is armed.
  EXPECT_EQ(h.sink.handled.back(), step(TrackpadScrollPhase::changed, 2));
  EXPECT_FALSE(h.performance->scrollPlayback().playing());
  EXPECT_EQ(h.timers.waiting(), 0u);
}

TEST(ScrollPlayback, TwelveStepsWaitTheThirteenthFlushesThemAllInOrder) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 0));
  // The 50 ms gaps keep every step waiting; twelve reach the waiting limit.
  for (int i = 1; i <= 12; ++i) h.send(h.trackpad(TrackpadScrollPhase::changed, i, 50));
  EXPECT_EQ(h.performance->scrollPlayback().waiting(), ScrollPlayback::kMaxWaitingSteps);
  EXPECT_EQ(h.sink.handled.size(), 1u);

  // The thirteenth step, one past the limit, flushes all thirteen at once in arrival order.
  h.send(h.trackpad(TrackpadScrollPhase::changed, 13, 50));
  std::vector<InputAction> expected{step(TrackpadScrollPhase::began, 0)};
  for (int i = 1; i <= 13; ++i) expected.push_back(step(TrackpadScrollPhase::changed, i));
  EXPECT_EQ(h.sink.handled, expected);
  EXPECT_EQ(h.performance->scrollPlayback().waiting(), 0u);
  EXPECT_FALSE(h.performance->scrollPlayback().playing());
  // A full second later nothing more fires, so the flush left no armed timer behind.
  h.timers.advance(1);
  EXPECT_EQ(h.sink.handled.size(), expected.size());  // nothing replayed twice
}

TEST(ScrollPlayback, TheEndOfAGestureFlushesItsStepsBeforeItself) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 0));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 1, 50));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 2, 50));
  // The end of the gesture drains the two waiting steps first, then goes out itself.
  h.send(h.trackpad(TrackpadScrollPhase::ended, 0));
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{
                                step(TrackpadScrollPhase::began, 0), step(TrackpadScrollPhase::changed, 1),
                                step(TrackpadScrollPhase::changed, 2), step(TrackpadScrollPhase::ended, 0)}));
  // All four actions were recorded as inputs, flushed ones included.
  EXPECT_EQ(h.inputs.size(), 4u);
  // The pacing starts over with the next gesture: its first step is not held back by the old clock.
  h.send(h.trackpad(TrackpadScrollPhase::changed, 3, 50));
  EXPECT_EQ(h.sink.handled.back(), step(TrackpadScrollPhase::changed, 3));
}

TEST(ScrollPlayback, OnlyTheGesturesStartAsksForAReceipt) {
  ChannelHarness h;
  auto began = h.trackpad(TrackpadScrollPhase::began, 1);
  began.requestReceipt = true;
  h.send(began);
  // Waiting a second makes the next step due on arrival, so it is handled at once.
  h.timers.advance(1);
  auto changed = h.trackpad(TrackpadScrollPhase::changed, 1, 16);
  changed.requestReceipt = true;
  h.send(changed);
  ASSERT_EQ(h.performanceSent->sent.size(), 1u);
  // The changed step's request is ignored; the only receipt carries the start's sequence.
  EXPECT_EQ(h.performanceSent->json()[0]["sequence"], began.sequence);
}

struct PlaybackStopCase {
  const char* name;
  // Runs after two steps are queued and before they come due.
  std::function<void(ChannelHarness&)> meanwhile;
  friend void PrintTo(const PlaybackStopCase& c, std::ostream* os) { *os << c.name; }
};

const PlaybackStopCase kPlaybackStops[] = {
    {"LeaseRevoked", [](ChannelHarness& h) { h.authority->revoke(); }},
    // The steps' own messages renew the lease, so it can lapse only if it was about to anyway.
    {"LeaseRanOutBeforeTheStepWasDue",
     [](ChannelHarness& h) {
       // The lease was last renewed just under kLeaseSeconds ago, so it lapses within the 0.1 s
       // advance.
       h.authority.emplace(kChannelSessionID, testing_support::kChannelGeometry, true,
                           h.timers.uptime() - session::InputAuthority::kLeaseSeconds + 0.001);
     }},
    {"LeaseReplacedForAnotherDisplay",
     [](ChannelHarness& h) { h.authority.emplace(kChannelSessionID, 8, true, h.timers.uptime()); }},
    {"DisplaySwitchBegan", [](ChannelHarness& h) { h.conditions.displaySwitching = true; }},
    {"TransportInterrupted", [](ChannelHarness& h) { h.conditions.transportInterrupted = true; }},
    {"SessionClosed", [](ChannelHarness& h) { h.conditions.closed = true; }},
    {"SinkRefusesTheStep",
     [](ChannelHarness& h) {
       // Makes the sink refuse every TrackpadScrollAction.
       h.sink.refusals.emplace(actionIndex<TrackpadScrollAction>(), session::ProtocolFailure::unavailable);
     }},
};

class PlaybackStops : public testing::TestWithParam<PlaybackStopCase> {};

TEST_P(PlaybackStops, AndReleasesHeldInput) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 0));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 1, 50));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 2, 50));
  GetParam().meanwhile(h);
  h.timers.advance(0.1);
  // Only the gesture start was handled. Each stop drops the queued steps, clears the queue and
  // releases held input exactly once.
  EXPECT_EQ(h.sink.handled.size(), 1u);
  EXPECT_EQ(h.sink.releases, 1);
  EXPECT_EQ(h.performance->scrollPlayback().waiting(), 0u);
  EXPECT_FALSE(h.performance->scrollPlayback().playing());
}

INSTANTIATE_TEST_SUITE_P(Table, PlaybackStops, testing::ValuesIn(kPlaybackStops),
                         testing_support::NamedCase{});

TEST(ScrollPlayback, StoppingCancelsThePlaybackAndRestartsThePacing) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 0));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 1, 50));
  // Called directly, outside any stop condition, to show what stopping does on its own.
  h.performance->stopScrollPlayback();
  // The pending playback timer is cancelled along with the waiting step.
  EXPECT_EQ(h.timers.waiting(), 0u);
  h.timers.advance(1);
  EXPECT_EQ(h.sink.handled.size(), 1u);
  EXPECT_EQ(h.sink.releases, 0);  // stopping alone releases nothing; the caller decides
}

TEST(ScrollPlayback, APressWhileStepsWaitDropsThemAndEndsTheGesture) {
  ChannelHarness h;
  h.send(h.trackpad(TrackpadScrollPhase::began, 0));
  h.send(h.trackpad(TrackpadScrollPhase::changed, 1, 50));
  h.send(h.key("KeyA", true));
  // Advancing the clock shows the dropped step never plays later.
  h.timers.advance(1);
  // The waiting step is replaced by a cancelled phase with zero delta, and that cancel goes out
  // before the key.
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{step(TrackpadScrollPhase::began, 0),
                                                      step(TrackpadScrollPhase::cancelled, 0),
                                                      session::KeyAction{"KeyA", true}}));
}

}  // namespace
}  // namespace varnex::runtime

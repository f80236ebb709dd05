#include "session/input_authority.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnex::session {
namespace {

constexpr const char* kInputAuthoritySession = "0b7e6a5c-3f1d-4c2a-9e8b-1d2c3b4a5f60";
constexpr std::int64_t kRevision = 3;
constexpr std::uint64_t kInputAuthorityBound = std::uint64_t{1} << 53;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Result = std::expected<InputAction, ProtocolFailure>;

std::string show(const Result& result) {
  return result ? describe(*result) : std::string(caseName(result.error()));
}

InputMessage message(std::uint64_t sequence, std::string kind) {
  InputMessage m;
  m.sessionID = kInputAuthoritySession;
  m.geometryRevision = kRevision;
  m.sequence = sequence;
  m.kind = std::move(kind);
  return m;
}

InputMessage pointerMessage(std::uint64_t sequence, double x, double y) {
  auto m = message(sequence, "pointer");
  m.x = x;
  m.y = y;
  return m;
}

InputMessage buttonMessage(std::uint64_t sequence, int button, bool down) {
  auto m = message(sequence, "button");
  m.x = 0.25;
  m.y = 0.75;
  m.button = button;
  m.down = down;
  return m;
}

PointerSample sample(std::uint64_t sequence, std::uint64_t reliableSequence, double x = 0.5, double y = 0.5) {
  return PointerSample{kInputAuthoritySession, kRevision, sequence, reliableSequence, x, y};
}

std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

std::optional<InputAction> pointerAt(double x, double y) { return PointerAction{x, y}; }

// Uptime as the session runtime would pass it, stepped by the test instead of slept through.
struct SteppedClock {
  double now = 1000;
  void advance(double seconds) { now += seconds; }
};

// --- One message against a fresh authority with control --------------------------------------------

struct MessageCase {
  const char* name;
  void (*shape)(InputMessage&);  // turns a bare message of sequence 1 into the case's message
  Result expected;
  friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

const auto kUnsupported = std::unexpected(ProtocolFailure::unsupportedInput);

const MessageCase kMessageCases[] = {
    // Pointer and button coordinates: 0 and 1 are inside, anything beyond or NaN is not.
    {"PointerAtCorners", [](InputMessage& m) { m.kind = "pointer", m.x = 0.0, m.y = 1.0; },
     PointerAction{0, 1}},
    {"PointerJustLeft", [](InputMessage& m) { m.kind = "pointer", m.x = -0.000001, m.y = 0.5; },
     kUnsupported},
    {"PointerJustBelow", [](InputMessage& m) { m.kind = "pointer", m.x = 0.5, m.y = 1.000001; },
     kUnsupported},
    {"PointerNaN", [](InputMessage& m) { m.kind = "pointer", m.x = kNaN, m.y = 0.5; }, kUnsupported},
    {"PointerWithoutY", [](InputMessage& m) { m.kind = "pointer", m.x = 0.5; }, kUnsupported},
    {"ButtonPress",
     [](InputMessage& m) { m.kind = "button", m.x = 0.5, m.y = 0.5, m.button = 2, m.down = true; },
     ButtonAction{2, true, 0.5, 0.5}},
    {"ButtonThree",
     [](InputMessage& m) { m.kind = "button", m.x = 0.5, m.y = 0.5, m.button = 3, m.down = true; },
     kUnsupported},
    {"ButtonMinusOne",
     [](InputMessage& m) { m.kind = "button", m.x = 0.5, m.y = 0.5, m.button = -1, m.down = true; },
     kUnsupported},
    {"ButtonWithoutDown", [](InputMessage& m) { m.kind = "button", m.x = 0.5, m.y = 0.5, m.button = 0; },
     kUnsupported},
    {"ButtonOutsideDisplay",
     [](InputMessage& m) { m.kind = "button", m.x = 1.5, m.y = 0.5, m.button = 0, m.down = true; },
     kUnsupported},
    {"ReleaseOfButtonNotHeld",
     [](InputMessage& m) { m.kind = "button", m.x = 0.5, m.y = 0.5, m.button = 1, m.down = false; },
     ButtonAction{1, false, 0.5, 0.5}},
    // Keys: exact names of the key map only.
    {"KeyInMap", [](InputMessage& m) { m.kind = "key", m.code = "KeyA", m.down = true; },
     KeyAction{"KeyA", true}},
    {"KeyLowerCase", [](InputMessage& m) { m.kind = "key", m.code = "keya", m.down = true; }, kUnsupported},
    {"KeyNotInMap", [](InputMessage& m) { m.kind = "key", m.code = "CapsLock", m.down = true; },
     kUnsupported},
    {"KeyWithoutDown", [](InputMessage& m) { m.kind = "key", m.code = "KeyA"; }, kUnsupported},
    // Wheel and trackpad scrolling.
    {"WheelAtLimit", [](InputMessage& m) { m.kind = "scroll", m.deltaX = 1000.0, m.deltaY = -1000.0; },
     ScrollAction{1000, -1000}},
    {"WheelOverLimit", [](InputMessage& m) { m.kind = "scroll", m.deltaX = 1000.5, m.deltaY = 0.0; },
     kUnsupported},
    {"WheelInfinite",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 0.0, m.deltaY = std::numeric_limits<double>::infinity();
     },
     kUnsupported},
    {"WheelWithoutDeltaY", [](InputMessage& m) { m.kind = "scroll", m.deltaX = 1.0; }, kUnsupported},
    {"TrackpadBeganMoves",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 3.0, m.deltaY = -4.0, m.scrollPhase = TrackpadScrollPhase::began;
     },
     TrackpadScrollAction{TrackpadScrollPhase::began, 3, -4}},
    {"TrackpadEndedStill",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 0.0, m.deltaY = 0.0, m.scrollPhase = TrackpadScrollPhase::ended;
     },
     TrackpadScrollAction{TrackpadScrollPhase::ended, 0, 0}},
    {"TrackpadEndedMoving",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 0.0, m.deltaY = 0.1, m.scrollPhase = TrackpadScrollPhase::ended;
     },
     kUnsupported},
    {"TrackpadCancelledMoving",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = -2.0, m.deltaY = 0.0, m.scrollPhase = TrackpadScrollPhase::cancelled;
     },
     kUnsupported},
    {"IntervalOneMillisecond",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::changed,
       m.scrollIntervalMilliseconds = 1.0;
     },
     TrackpadScrollAction{TrackpadScrollPhase::changed, 1, 1}},
    {"IntervalFiftyMilliseconds",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::changed,
       m.scrollIntervalMilliseconds = 50.0;
     },
     TrackpadScrollAction{TrackpadScrollPhase::changed, 1, 1}},
    {"IntervalTooShort",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::changed,
       m.scrollIntervalMilliseconds = 0.5;
     },
     kUnsupported},
    {"IntervalTooLong",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::changed,
       m.scrollIntervalMilliseconds = 50.1;
     },
     kUnsupported},
    {"IntervalNaN",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::changed,
       m.scrollIntervalMilliseconds = kNaN;
     },
     kUnsupported},
    {"IntervalOnBegan",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollPhase = TrackpadScrollPhase::began,
       m.scrollIntervalMilliseconds = 16.0;
     },
     kUnsupported},
    {"IntervalWithoutPhase",
     [](InputMessage& m) {
       m.kind = "scroll", m.deltaX = 1.0, m.deltaY = 1.0, m.scrollIntervalMilliseconds = 16.0;
     },
     kUnsupported},
    {"PhaseOnPointer",
     [](InputMessage& m) {
       m.kind = "pointer", m.x = 0.5, m.y = 0.5, m.scrollPhase = TrackpadScrollPhase::began;
     },
     kUnsupported},
    {"ModifiersOnKey",
     [](InputMessage& m) {
       m.kind = "key", m.code = "KeyA", m.down = true, m.shortcutModifiers = std::vector<std::string>{};
     },
     kUnsupported},
    // Typed text counts UTF-16 code units; an emoji is a surrogate pair.
    {"Text256UnitsWithSurrogatePair",
     [](InputMessage& m) { m.kind = "text", m.text = std::string(254, 'a') + "\U0001F600"; },
     TextAction{std::string(254, 'a') + "\U0001F600"}},
    {"Text257UnitsWithSurrogatePair",
     [](InputMessage& m) { m.kind = "text", m.text = std::string(255, 'a') + "\U0001F600"; }, kUnsupported},
    {"Text256UnitsIn512Bytes", [](InputMessage& m) { m.kind = "text", m.text = repeated("\u00e9", 256); },
     TextAction{repeated("\u00e9", 256)}},
    {"TextEmpty", [](InputMessage& m) { m.kind = "text", m.text = ""; }, kUnsupported},
    {"TextWithoutText", [](InputMessage& m) { m.kind = "text"; }, kUnsupported},
    {"TextLineFeed", [](InputMessage& m) { m.kind = "text", m.text = "a\nb"; }, kUnsupported},
    {"TextDelete", [](InputMessage& m) { m.kind = "text", m.text = "\x7f"; }, kUnsupported},
    {"TextNextLineIsTypeable", [](InputMessage& m) { m.kind = "text", m.text = "a\u0085b"; },
     TextAction{"a\u0085b"}},
    // Application shortcuts: the key may not be a modifier; modifiers are the left-hand four.
    {"ShortcutCommandC",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "KeyC",
       m.shortcutModifiers = std::vector<std::string>{"MetaLeft"};
     },
     AppShortcutAction{"com.apple.Safari", "KeyC", {"MetaLeft"}}},
    {"ShortcutModifiersKeepOrder",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "ControlRight",
       m.shortcutModifiers = std::vector<std::string>{"ShiftLeft", "MetaLeft", "AltLeft"};
     },
     AppShortcutAction{"com.apple.Safari", "ControlRight", {"ShiftLeft", "MetaLeft", "AltLeft"}}},
    {"ShortcutNoModifiers",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "F5",
       m.shortcutModifiers = std::vector<std::string>{};
     },
     AppShortcutAction{"com.apple.Safari", "F5", {}}},
    {"ShortcutModifierTwice",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "KeyC",
       m.shortcutModifiers = std::vector<std::string>{"MetaLeft", "MetaLeft"};
     },
     kUnsupported},
    {"ShortcutRightHandModifier",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "KeyC",
       m.shortcutModifiers = std::vector<std::string>{"MetaRight"};
     },
     kUnsupported},
    {"ShortcutFourModifiers",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "KeyC",
       m.shortcutModifiers = std::vector<std::string>{"MetaLeft", "ShiftLeft", "AltLeft", "ControlLeft"};
     },
     kUnsupported},
    {"ShortcutModifierAsKey",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "ShiftLeft",
       m.shortcutModifiers = std::vector<std::string>{};
     },
     kUnsupported},
    {"ShortcutWithoutModifierList",
     [](InputMessage& m) { m.kind = "appShortcut", m.text = "com.apple.Safari", m.code = "KeyC"; },
     kUnsupported},
    {"ShortcutBadBundle",
     [](InputMessage& m) {
       m.kind = "appShortcut", m.text = "Safari", m.code = "KeyC",
       m.shortcutModifiers = std::vector<std::string>{};
     },
     kUnsupported},
    // Media keys and applications.
    {"MediaPlayPause", [](InputMessage& m) { m.kind = "media", m.code = "playPause"; },
     MediaAction{MacMediaAction::playPause}},
    {"MediaWrongCase", [](InputMessage& m) { m.kind = "media", m.code = "PlayPause"; }, kUnsupported},
    {"OpenDock", [](InputMessage& m) { m.kind = "openApplication", m.code = "com.apple.dock"; },
     OpenApplicationAction{"com.apple.dock"}},
    {"OpenDoubleDot", [](InputMessage& m) { m.kind = "openApplication", m.code = "com..apple"; },
     kUnsupported},
    {"ActivateFinder", [](InputMessage& m) { m.kind = "activateApplication", m.code = "com.apple.finder"; },
     ActivateApplicationAction{"com.apple.finder"}},
    {"ActivateWithoutCode", [](InputMessage& m) { m.kind = "activateApplication"; }, kUnsupported},
    {"ShowDock", [](InputMessage& m) { m.kind = "showDock"; }, ShowDockAction{}},
    {"ShowDockWithCode", [](InputMessage& m) { m.kind = "showDock", m.code = "com.apple.dock"; },
     kUnsupported},
    {"ShowDockWithText", [](InputMessage& m) { m.kind = "showDock", m.text = "x"; }, kUnsupported},
    // Heartbeats and releases look at nothing else.
    {"HeartbeatIgnoresFields", [](InputMessage& m) { m.kind = "heartbeat", m.x = 7.0, m.code = "nonsense"; },
     HeartbeatAction{}},
    {"ReleaseAll", [](InputMessage& m) { m.kind = "releaseAll"; }, ReleaseAllAction{}},
    {"UnknownKind", [](InputMessage& m) { m.kind = "gesture"; }, kUnsupported},
};

class AcceptOneMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(AcceptOneMessage, GivesTheKindsActionOrRefusal) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, /*allowsControl=*/true, clock.now);
  const double createdDeadline = authority.deadline();
  clock.advance(1);
  auto m = message(1, "");
  GetParam().shape(m);
  const auto result = authority.accept(m, clock.now);
  EXPECT_EQ(result, GetParam().expected) << show(result);
  // An accepted message advances the sequence and renews the lease; a refused one changes nothing.
  EXPECT_EQ(authority.lastSequence(), result ? 1u : 0u);
  EXPECT_EQ(authority.deadline(), result ? clock.now + InputAuthority::kLeaseSeconds : createdDeadline);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptOneMessage, testing::ValuesIn(kMessageCases),
                         testing_support::NamedCase{});

// --- Which failure wins when a message breaks several rules ------------------------------------------

struct PrecedenceCase {
  const char* name;
  bool allowsControl;
  double secondsAfterStart;  // when the message arrives; the lease is 5 s from start
  InputMessage (*build)();   // arrives after an accepted heartbeat of sequence 10
  Result expected;
  friend void PrintTo(const PrecedenceCase& c, std::ostream* os) { *os << c.name; }
};

const PrecedenceCase kPrecedenceCases[] = {
    {"LapsedLeaseBeatsWrongSession", true, 5.0,
     [] {
       auto m = pointerMessage(11, 0.5, 0.5);
       m.sessionID = "11111111-2222-3333-4444-555555555555";
       return m;
     },
     std::unexpected(ProtocolFailure::expired)},
    {"NaNTimeIsExpired", true, kNaN, [] { return pointerMessage(11, 0.5, 0.5); },
     std::unexpected(ProtocolFailure::expired)},
    {"VersionBeatsStaleSequence", true, 1.0,
     [] {
       auto m = pointerMessage(3, 0.5, 0.5);
       m.version = 2;
       return m;
     },
     std::unexpected(ProtocolFailure::wrongSession)},
    {"UpperCaseSessionIsAnotherSession", true, 1.0,
     [] {
       auto m = pointerMessage(11, 0.5, 0.5);
       m.sessionID = "0B7E6A5C-3F1D-4C2A-9E8B-1D2C3B4A5F60";
       return m;
     },
     std::unexpected(ProtocolFailure::wrongSession)},
    {"GeometryBeatsStaleSequence", true, 1.0,
     [] {
       auto m = pointerMessage(10, 0.5, 0.5);
       m.geometryRevision = kRevision + 1;
       return m;
     },
     std::unexpected(ProtocolFailure::wrongSession)},
    {"EqualSequenceIsStale", true, 1.0, [] { return pointerMessage(10, 0.5, 0.5); },
     std::unexpected(ProtocolFailure::staleSequence)},
    {"StaleBeatsBadFieldCombination", true, 1.0,
     [] {
       auto m = pointerMessage(9, 0.5, 0.5);
       m.scrollPhase = TrackpadScrollPhase::began;
       return m;
     },
     std::unexpected(ProtocolFailure::staleSequence)},
    {"SequenceAtBoundIsStale", true, 1.0, [] { return pointerMessage(kInputAuthorityBound, 0.5, 0.5); },
     std::unexpected(ProtocolFailure::staleSequence)},
    {"SequenceBelowBoundFarAheadIsAccepted", true, 1.0,
     [] { return pointerMessage(kInputAuthorityBound - 1, 0.5, 0.5); }, PointerAction{0.5, 0.5}},
    {"BadCombinationBeforeViewOnlyHeartbeat", false, 1.0,
     [] {
       auto m = message(11, "heartbeat");
       m.shortcutModifiers = std::vector<std::string>{"MetaLeft"};
       return m;
     },
     std::unexpected(ProtocolFailure::unsupportedInput)},
    {"ViewOnlyUnknownKindIsUnavailable", false, 1.0, [] { return message(11, "gesture"); },
     std::unexpected(ProtocolFailure::unavailable)},
    {"ViewOnlyPointerIsUnavailable", false, 1.0, [] { return pointerMessage(11, 0.5, 0.5); },
     std::unexpected(ProtocolFailure::unavailable)},
    {"ViewOnlyHeartbeat", false, 4.9, [] { return message(11, "heartbeat"); }, HeartbeatAction{}},
    {"ViewOnlyReleaseAll", false, 4.9, [] { return message(11, "releaseAll"); }, ReleaseAllAction{}},
};

class FailurePrecedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(FailurePrecedence, FirstFailingStepDecides) {
  SteppedClock clock;
  const double start = clock.now;
  InputAuthority authority(kInputAuthoritySession, kRevision, GetParam().allowsControl, start);
  ASSERT_TRUE(authority.accept(message(10, "heartbeat"), start));
  const double now = start + GetParam().secondsAfterStart;
  const auto result = authority.accept(GetParam().build(), now);
  EXPECT_EQ(result, GetParam().expected) << show(result);
  if (!result) {
    EXPECT_EQ(authority.lastSequence(), 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FailurePrecedence, testing::ValuesIn(kPrecedenceCases),
                         testing_support::NamedCase{});

// --- Scripted scenarios ------------------------------------------------------------------------------

TEST(InputAuthorityLease, EachAcceptedMessageRenewsForFiveSeconds) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, clock.now);
  ASSERT_TRUE(authority.accept(pointerMessage(1, 0.1, 0.1), clock.now));
  clock.advance(4.9);
  ASSERT_TRUE(authority.accept(pointerMessage(2, 0.2, 0.2), clock.now));  // renews to t + 9.9
  clock.advance(4.9);
  EXPECT_TRUE(authority.isLive(clock.now));
  EXPECT_FALSE(authority.expireIfDue(clock.now));
  ASSERT_TRUE(authority.accept(message(3, "heartbeat"), clock.now));  // heartbeats renew too
  clock.advance(5.0);
  EXPECT_FALSE(authority.isLive(clock.now));
  EXPECT_EQ(authority.accept(pointerMessage(4, 0.3, 0.3), clock.now),
            std::unexpected(ProtocolFailure::expired));
  // The lapse is reported once.
  EXPECT_TRUE(authority.expireIfDue(clock.now));
  EXPECT_FALSE(authority.expireIfDue(clock.now));
  EXPECT_TRUE(authority.revoked());
  EXPECT_FALSE(authority.isLive(clock.now - 4));  // revoked for good, even at an earlier time
}

TEST(InputAuthorityLease, RefusedMessagesAndSamplesDoNotRenew) {
  SteppedClock clock;
  const double start = clock.now;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, start);
  clock.advance(4.0);
  EXPECT_EQ(authority.accept(pointerMessage(1, 2.0, 0.5), clock.now), kUnsupported);
  EXPECT_TRUE(authority.acceptPointer(sample(1, 0), clock.now));
  clock.advance(0.9);  // t + 4.9: still live
  EXPECT_TRUE(authority.isLive(clock.now));
  clock.advance(0.1);  // t + 5: lapsed, neither the refusal nor the sample renewed it
  EXPECT_FALSE(authority.isLive(clock.now));
  EXPECT_EQ(authority.accept(pointerMessage(1, 0.5, 0.5), clock.now),
            std::unexpected(ProtocolFailure::expired));
  EXPECT_EQ(authority.acceptPointer(sample(2, 0), clock.now), std::nullopt);
  EXPECT_FALSE(authority.expireIfDue(kNaN));
  EXPECT_FALSE(authority.revoked());
}

TEST(InputAuthorityLease, RevokeEndsEverything) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, clock.now);
  authority.revoke();
  EXPECT_FALSE(authority.isLive(clock.now));
  EXPECT_EQ(authority.accept(message(1, "heartbeat"), clock.now), std::unexpected(ProtocolFailure::expired));
  EXPECT_EQ(authority.acceptPointer(sample(1, 0), clock.now), std::nullopt);
  // Already revoked: the lapse is not reported again.
  clock.advance(10);
  EXPECT_FALSE(authority.expireIfDue(clock.now));
}

TEST(InputAuthorityLease, ViewOnlyHeartbeatsRenewButNothingIsLive) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, false, clock.now);
  clock.advance(4.0);
  ASSERT_TRUE(authority.accept(message(1, "heartbeat"), clock.now));
  clock.advance(4.0);  // t + 8: alive only because the heartbeat renewed the lease
  ASSERT_TRUE(authority.accept(message(2, "releaseAll"), clock.now));
  EXPECT_FALSE(authority.isLive(clock.now));  // no control, so never live
  EXPECT_EQ(authority.acceptPointer(sample(1, 2), clock.now), std::nullopt);
  EXPECT_FALSE(authority.expireIfDue(clock.now));
}

TEST(InputAuthorityButtons, HeldButtonBlocksSamplesUntilItsRelease) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, clock.now);

  ASSERT_TRUE(authority.accept(pointerMessage(1, 0.1, 0.1), clock.now));
  EXPECT_EQ(authority.acceptPointer(sample(1, 1, 0.2, 0.2), clock.now), pointerAt(0.2, 0.2));

  clock.advance(0.1);
  ASSERT_TRUE(authority.accept(buttonMessage(2, 0, true), clock.now));
  EXPECT_EQ(authority.heldButtons(), std::set<int>{0});
  EXPECT_EQ(authority.acceptPointer(sample(2, 2), clock.now), std::nullopt);  // dragging: reliable only

  clock.advance(0.1);
  ASSERT_TRUE(authority.accept(message(3, "heartbeat"), clock.now));
  EXPECT_EQ(authority.lastReliableInteraction(), 2u);  // heartbeats are not interactions
  EXPECT_EQ(authority.acceptPointer(sample(3, 2), clock.now), std::nullopt);
  // A refused button press adds nothing to the held set.
  EXPECT_EQ(authority.accept(buttonMessage(4, 3, true), clock.now), kUnsupported);
  // Reliable pointer messages still move the pointer during the drag.
  EXPECT_EQ(authority.accept(pointerMessage(4, 0.6, 0.6), clock.now), Result(PointerAction{0.6, 0.6}));

  clock.advance(0.1);
  EXPECT_EQ(authority.accept(buttonMessage(5, 0, false), clock.now),
            Result(ButtonAction{0, false, 0.25, 0.75}));
  EXPECT_TRUE(authority.heldButtons().empty());
  // A sample taken before the release names an older reliable message.
  EXPECT_EQ(authority.acceptPointer(sample(4, 4), clock.now), std::nullopt);
  EXPECT_EQ(authority.acceptPointer(sample(5, 5, 1.0, 0.0), clock.now), pointerAt(1.0, 0.0));
  EXPECT_EQ(authority.acceptPointer(sample(5, 5), clock.now), std::nullopt);  // same sample sequence again
  EXPECT_EQ(authority.acceptPointer(sample(6, 5, 1.0000001, 0.5), clock.now), std::nullopt);
  EXPECT_EQ(authority.lastPointerSequence(), 5u);

  // releaseAll empties the held set, also in the middle of a two-button press.
  ASSERT_TRUE(authority.accept(buttonMessage(6, 0, true), clock.now));
  ASSERT_TRUE(authority.accept(buttonMessage(7, 2, true), clock.now));
  ASSERT_TRUE(authority.accept(buttonMessage(8, 2, false), clock.now));
  EXPECT_EQ(authority.heldButtons(), std::set<int>{0});
  ASSERT_TRUE(authority.accept(message(9, "releaseAll"), clock.now));
  EXPECT_TRUE(authority.heldButtons().empty());
  EXPECT_EQ(authority.acceptPointer(sample(7, 9), clock.now), pointerAt(0.5, 0.5));
  // Samples never touch the message sequence.
  EXPECT_EQ(authority.lastSequence(), 9u);
}

struct SampleCase {
  const char* name;
  PointerSample sample;  // against lastReliableInteraction 1 and lastPointerSequence 4
  bool accepted;
  friend void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }
};

const SampleCase kSampleCases[] = {
    {"Matching", sample(5, 1, 0.0, 1.0), true},
    {"FarAheadBelowBound", sample(kInputAuthorityBound - 1, 1), true},
    {"AtBound", sample(kInputAuthorityBound, 1), false},
    {"SameSequence", sample(4, 1), false},
    {"OlderReliable", sample(5, 0), false},
    {"NewerReliable", sample(5, 2), false},
    {"OtherSession", {"11111111-2222-3333-4444-555555555555", kRevision, 5, 1, 0.5, 0.5}, false},
    {"OtherGeometry", {kInputAuthoritySession, kRevision + 1, 5, 1, 0.5, 0.5}, false},
    {"XJustOutside", sample(5, 1, 1.0000001, 0.5), false},
    {"YNegative", sample(5, 1, 0.5, -0.000001), false},
    {"XNaN", sample(5, 1, kNaN, 0.5), false},
};

class PointerSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(PointerSamples, ApplyOnlyToTheCurrentReliableState) {
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, clock.now);
  ASSERT_TRUE(authority.accept(pointerMessage(1, 0.5, 0.5), clock.now));
  ASSERT_TRUE(authority.acceptPointer(sample(4, 1), clock.now));
  const auto result = authority.acceptPointer(GetParam().sample, clock.now);
  EXPECT_EQ(result.has_value(), GetParam().accepted);
  if (result) {
    EXPECT_EQ(result, pointerAt(GetParam().sample.x, GetParam().sample.y));
  }
  EXPECT_EQ(authority.lastPointerSequence(), GetParam().accepted ? GetParam().sample.sequence : 4u);
}

INSTANTIATE_TEST_SUITE_P(Table, PointerSamples, testing::ValuesIn(kSampleCases),
                         testing_support::NamedCase{});

TEST(InputAuthorityAcceptance, AcceptedStreamFromDecodedJson) {
  // The road the control channel takes: text, decode, accept.
  SteppedClock clock;
  InputAuthority authority(kInputAuthoritySession, kRevision, true, clock.now);
  const auto decoded = InputMessage::decode(
      R"({"version":1,"sessionID":"0b7e6a5c-3f1d-4c2a-9e8b-1d2c3b4a5f60","geometryRevision":3,"sequence":7,)"
      R"("kind":"appShortcut","text":"com.apple.Safari","code":"KeyT","shortcutModifiers":["MetaLeft","ShiftLeft"],)"
      R"("requestReceipt":true,"futureKey":{"a":1}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(authority.accept(*decoded, clock.now),
            Result(AppShortcutAction{"com.apple.Safari", "KeyT", {"MetaLeft", "ShiftLeft"}}));
  EXPECT_EQ(authority.lastReliableInteraction(), 7u);
}

}  // namespace
}  // namespace varnex::session

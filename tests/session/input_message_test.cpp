/*
 * Tests the wire format of input messages and pointer samples, equality and descriptions of input
 * actions, and the clock that spaces out replayed trackpad scroll steps. Decoding is checked
 * against a table of JSON texts that must or must not yield a message. Encoding is checked by the
 * exact set of keys written and by a round trip back through decode. Each scroll clock case makes
 * one call from a given previous step, and a burst sequence checks that the remembered step
 * carries from call to call.
 */
#include "session/input_message.h"

#include "support/json_keys.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

using testing_support::keysOf;
using Keys = std::set<std::string>;

// Session identifier used by the hand-built messages; the decode table spells the same text inline
// through HEAD.
constexpr const char* kInputMessageSession = "0b7e6a5c-3f1d-4c2a-9e8b-1d2c3b4a5f60";

// --- Decoding ------------------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  const char* json;
  // Whether InputMessage::decode must return a value for this text.
  bool decodes;
  // PrintTo makes gtest print only the case name rather than the raw bytes of the struct.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// HEAD holds the session and geometry keys that most cases share. It is spliced between adjacent
// raw string literals, which the compiler joins into one, and it is undefined right after the
// table so no later code sees it.
#define HEAD R"("sessionID":"0b7e6a5c-3f1d-4c2a-9e8b-1d2c3b4a5f60","geometryRevision":2)"

// The accepting cases show that decode ignores unknown keys, reads a null optional as absent,
// accepts a version other than 1 and takes a sequence up to 2^64-1. The refusing cases drop each
// required key in turn or give a wrong JSON type, a negative, fractional or 2^64 sequence, an
// unknown scroll phase, or text that is not one object.
const DecodeCase kDecodeCases[] = {
    {"Minimal", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"heartbeat"})", true},
    {"UnknownKeysIgnored", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"heartbeat","later":[1,{"x":2}]})",
     true},
    {"NullOptionalIsAbsent", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"pointer","x":null})", true},
    {"OtherVersionStillDecodes", R"({"version":2,)" HEAD R"(,"sequence":1,"kind":"heartbeat"})", true},
    {"LargestUnsignedSequence",
     R"({"version":1,)" HEAD R"(,"sequence":18446744073709551615,"kind":"heartbeat"})", true},
    {"WithoutVersion", R"({)" HEAD R"(,"sequence":1,"kind":"heartbeat"})", false},
    {"WithoutSessionID", R"({"version":1,"geometryRevision":2,"sequence":1,"kind":"heartbeat"})", false},
    {"WithoutGeometryRevision",
     R"({"version":1,"sessionID":"0b7e6a5c-3f1d-4c2a-9e8b-1d2c3b4a5f60","sequence":1,"kind":"heartbeat"})",
     false},
    {"WithoutSequence", R"({"version":1,)" HEAD R"(,"kind":"heartbeat"})", false},
    {"WithoutKind", R"({"version":1,)" HEAD R"(,"sequence":1})", false},
    {"NegativeSequence", R"({"version":1,)" HEAD R"(,"sequence":-1,"kind":"heartbeat"})", false},
    {"FractionalSequence", R"({"version":1,)" HEAD R"(,"sequence":1.5,"kind":"heartbeat"})", false},
    {"SequenceAsText", R"({"version":1,)" HEAD R"(,"sequence":"1","kind":"heartbeat"})", false},
    {"SequenceBeyond64Bits",
     R"({"version":1,)" HEAD R"(,"sequence":18446744073709551616,"kind":"heartbeat"})", false},
    {"FractionalButton", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"button","button":0.5})", false},
    {"CoordinateAsText", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"pointer","x":"0.5"})", false},
    {"DownAsNumber", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"key","down":1})", false},
    {"UnknownScrollPhase", R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"scroll","scrollPhase":"Began"})",
     false},
    {"ModifierNotText",
     R"({"version":1,)" HEAD R"(,"sequence":1,"kind":"appShortcut","shortcutModifiers":[1]})", false},
    {"NotAnObject", R"([1,2,3])", false},
    {"NotJson", R"({"version":1,)", false},
};

#undef HEAD

class InputMessageDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(InputMessageDecoding, RequiredKeysAndTypes) {
  // Only the presence of a result is checked here; field values are covered by the round trip in
  // the encoding test.
  EXPECT_EQ(InputMessage::decode(GetParam().json).has_value(), GetParam().decodes);
}

// NamedCase is the name generator, so each instance is reported under its case name.
INSTANTIATE_TEST_SUITE_P(Table, InputMessageDecoding, testing::ValuesIn(kDecodeCases),
                         testing_support::NamedCase{});

// Every optional field is set, so encoding must write all of them; kind is "scroll" yet key,
// button and text fields are filled too, so toJson writes whatever is present whatever the kind.
InputMessage fullMessage() {
  InputMessage m;
  m.sessionID = kInputMessageSession;
  m.geometryRevision = 4;
  // This is 9007199254740991, the largest integer up to which every integer is exact in a double.
  m.sequence = (std::uint64_t{1} << 53) - 1;
  m.kind = "scroll";
  m.x = 0.25;
  m.y = 1.0;
  m.button = 2;
  m.code = "KeyA";
  m.down = false;
  m.deltaX = -3.5;
  m.deltaY = 0.0;
  m.scrollPhase = TrackpadScrollPhase::changed;
  m.scrollIntervalMilliseconds = 16.5;
  m.shortcutModifiers = std::vector<std::string>{"MetaLeft", "ShiftLeft"};
  // Non-ASCII text, including a character beyond the Basic Multilingual Plane, must come back
  // unchanged.
  m.text = "h\u00e9llo \U0001F600";
  m.requestReceipt = true;
  return m;
}

TEST(InputMessageEncoding, KeySetFollowsPresentFields) {
  InputMessage minimal;
  minimal.sessionID = kInputMessageSession;
  minimal.geometryRevision = 1;
  minimal.sequence = 1;
  minimal.kind = "heartbeat";
  // Only the five required keys appear; version is written as 1 though the test never sets it.
  EXPECT_EQ(keysOf(minimal.toJson()), (Keys{"version", "sessionID", "geometryRevision", "sequence", "kind"}));
  // Keys are written in sorted order with no spaces, so a given message has one fixed text.
  EXPECT_EQ(encodeJson(minimal.toJson()),
            R"({"geometryRevision":1,"kind":"heartbeat","sequence":1,"sessionID":")" +
                std::string(kInputMessageSession) + R"(","version":1})");

  const auto full = fullMessage();
  EXPECT_EQ(keysOf(full.toJson()),
            (Keys{"version", "sessionID", "geometryRevision", "sequence", "kind", "x", "y", "button", "code",
                  "down", "deltaX", "deltaY", "scrollPhase", "scrollIntervalMilliseconds",
                  "shortcutModifiers", "text", "requestReceipt"}));
  // The scroll phase enum is written as its case name.
  EXPECT_EQ(full.toJson()["scrollPhase"], "changed");
  const auto text = encodeJson(full.toJson());
  // encodeJson returns an optional; ASSERT stops the test before an empty result is dereferenced.
  ASSERT_TRUE(text);
  // The decoded message must equal the original field by field.
  EXPECT_EQ(InputMessage::decode(*text), full);
}

// A pointer sample has no optional keys: removing any one of the six makes fromJson fail, and a
// negative reliableSequence is refused.
TEST(PointerSampleRecord, AllSixKeysRequired) {
  const PointerSample sample{kInputMessageSession, 2, 9, 7, 0.0, 1.0};
  EXPECT_EQ(keysOf(sample.toJson()),
            (Keys{"sessionID", "geometryRevision", "sequence", "reliableSequence", "x", "y"}));
  EXPECT_EQ(PointerSample::decode(*encodeJson(sample.toJson())), sample);
  // Each pass erases one key from a fresh copy, and the streamed key names the failing case.
  for (const char* key : {"sessionID", "geometryRevision", "sequence", "reliableSequence", "x", "y"}) {
    auto json = sample.toJson();
    json.erase(key);
    EXPECT_EQ(PointerSample::fromJson(json), std::nullopt) << key;
  }
  EXPECT_EQ(
      PointerSample::decode(R"({"sessionID":"s","geometryRevision":1,"sequence":1,"reliableSequence":-1,)"
                            R"("x":0,"y":0})"),
      std::nullopt);
}

// --- Actions -------------------------------------------------------------------------------------------

TEST(InputActionEquality, SameCaseAndPayload) {
  // Equality needs the same action alternative and equal members.
  const InputAction press = ButtonAction{0, true, 0.5, 0.5};
  EXPECT_EQ(press, InputAction(ButtonAction{0, true, 0.5, 0.5}));
  EXPECT_NE(press, InputAction(ButtonAction{0, false, 0.5, 0.5}));
  EXPECT_EQ(InputAction(HeartbeatAction{}), InputAction(HeartbeatAction{}));
  EXPECT_NE(InputAction(HeartbeatAction{}), InputAction(ReleaseAllAction{}));
  // Doubles compare numerically, lists element by element.
  EXPECT_EQ(InputAction(ScrollAction{0.0, -0.0}), InputAction(ScrollAction{-0.0, 0.0}));
  EXPECT_NE(InputAction(AppShortcutAction{"a.b", "KeyC", {"MetaLeft", "ShiftLeft"}}),
            InputAction(AppShortcutAction{"a.b", "KeyC", {"ShiftLeft", "MetaLeft"}}));
  // Same payload shape, different case.
  EXPECT_NE(InputAction(OpenApplicationAction{"a.b"}), InputAction(ActivateApplicationAction{"a.b"}));
  // Matching deltas do not make a plain scroll equal to a trackpad scroll.
  EXPECT_NE(InputAction(ScrollAction{1, 2}),
            InputAction(TrackpadScrollAction{TrackpadScrollPhase::began, 1, 2}));
}

TEST(InputActionDescription, NeverShowsTypedText) {
  // Only the byte length of typed text, 7 here, is shown, never its content; other actions print
  // their fields.
  EXPECT_EQ(describe(TextAction{"hunter2"}), "text(7 bytes)");
  EXPECT_EQ(describe(TrackpadScrollAction{TrackpadScrollPhase::ended, 0, 0}), "trackpadScroll(ended, 0, 0)");
}

// rawValue and trackpadScrollPhase must invert each other for all four phases, and names match
// only as spelled: "canceled" with one l is no phase.
TEST(TrackpadScrollPhaseNames, RawValuesAreCaseNames) {
  for (const auto phase : {TrackpadScrollPhase::began, TrackpadScrollPhase::changed,
                           TrackpadScrollPhase::ended, TrackpadScrollPhase::cancelled})
    EXPECT_EQ(trackpadScrollPhase(rawValue(phase)), phase);
  EXPECT_EQ(rawValue(TrackpadScrollPhase::cancelled), "cancelled");
  EXPECT_EQ(trackpadScrollPhase("canceled"), std::nullopt);
}

// --- Scroll replay clock --------------------------------------------------------------------------------

struct ClockCase {
  const char* name;
  // Due time of the previous step, absent before the first step.
  std::optional<double> last;
  // Spacing in milliseconds sent with this step, if any.
  std::optional<double> intervalMilliseconds;
  double now;
  // Expected due time, in seconds like last and now.
  double due;
  friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

// With last 10.000 and a 4 ms interval, the step is due at 10.004; if now is already 10.010, it is
// due at once. A 50 ms interval would give 10.050 but is held to now + 8 ms, 10.009. Without an
// interval the step is due at the later of now and the previous step.
const ClockCase kClockCases[] = {
    {"FirstStepWithoutInterval", std::nullopt, std::nullopt, 10.0, 10.0},
    {"FirstStepWithInterval", std::nullopt, 16.0, 10.0, 10.0},
    {"KeepsViewerSpacing", 10.000, 4.0, 10.001, 10.004},
    {"FallenBehindIsDueNow", 10.000, 4.0, 10.010, 10.010},
    {"BurstHeldAtMost8ms", 10.000, 50.0, 10.001, 10.009},
    {"NoIntervalAfterEarlierStep", 10.000, std::nullopt, 10.003, 10.003},
    {"EarlierStepAheadOfNow", 10.005, std::nullopt, 10.001, 10.005},
};

class ScrollClock : public testing::TestWithParam<ClockCase> {};

TEST_P(ScrollClock, SchedulesAndRemembers) {
  TrackpadScrollClock clock{GetParam().last};
  const double due = clock.schedule(GetParam().intervalMilliseconds, GetParam().now);
  EXPECT_NEAR(due, GetParam().due, 1e-12);
  // schedule keeps the due time it returns as last, so the next call is spaced from it.
  EXPECT_EQ(clock.last, due);
}

INSTANTIATE_TEST_SUITE_P(Table, ScrollClock, testing::ValuesIn(kClockCases), testing_support::NamedCase{});

TEST(ScrollClockSequence, BurstIsSpreadOut) {
  // Four steps of a 16 ms gesture arrive together: each is due 8 ms after arrival at most.
  TrackpadScrollClock clock;
  EXPECT_DOUBLE_EQ(clock.schedule(std::nullopt, 5.0), 5.0);
  // 5.000 + 16 ms is 5.016, held to arrival + 8 ms: 5.000 + 0.008 = 5.008.
  EXPECT_NEAR(clock.schedule(16.0, 5.0), 5.008, 1e-12);
  // 5.008 + 0.016 = 5.024, held to 5.001 + 0.008 = 5.009.
  EXPECT_NEAR(clock.schedule(16.0, 5.001), 5.009, 1e-12);
  EXPECT_NEAR(clock.schedule(16.0, 5.040), 5.040, 1e-12);  // fell behind: at once
  // 5.040 + 0.016 = 5.056, held to 5.041 + 0.008 = 5.049.
  EXPECT_NEAR(clock.schedule(16.0, 5.041), 5.049, 1e-12);
}

}  // namespace
}  // namespace varnex::session

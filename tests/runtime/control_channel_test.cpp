/*
 * Exercises the runtime control channel through a ChannelHarness that plays the viewer's messages,
 * moves a fake clock and records closes, handled actions, inputs and sent replies. Table-driven
 * suites cover the fixed one-second rate window, lease failures that either close with the
 * authority-changed text or are silently ignored, Mac control issues answered by sequence, and
 * issues reported late through sink completions. Single tests cover heartbeats renewing the lease,
 * display switches and file choosing, capability replies, text focus reports and what actually
 * reaches the sink. Assertions compare against close-reason strings and decoded MacControlReply
 * values, so they check the wire form as well as the counts.
 */
#include "runtime/control_channel.h"

#include "runtime/channel_fakes.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace varnex::runtime {
namespace {

using session::InputAction;
using session::Json;
using session::MacControlIssue;
using session::ProtocolFailure;
using session::TrackpadScrollPhase;
using testing_support::actionIndex;
using testing_support::ChannelHarness;
using testing_support::kChannelGeometry;
using testing_support::kChannelSessionID;

// Close reason for rate-limit and decoding failures; held as std::string so it compares directly
// against the recorded closes vector.
const std::string kInvalid(control_status::kInvalidControlMessage);
// Close reason for every lease failure, from a stale sequence to an expired lease or missing
// control permission.
const std::string kChanged(control_status::kAuthorityChanged);

// --- Rate limit ---

// Heartbeats sent in groups: `count` of them, then the clock moves on by `advance` seconds.
struct Burst {
  int count;
  double advance;
};
// One rate-limit scenario; the heartbeats of all bursts together make up `expected`, and only the
// last of them may close the session.
struct ControlChannelRateCase {
  const char* name;
  std::vector<Burst> bursts;
  bool lastCloses;  // whether the very last heartbeat ends the session
  // Makes gtest print the case name instead of the raw bytes of the struct.
  friend void PrintTo(const ControlChannelRateCase& c, std::ostream* os) { *os << c.name; }
};

// Worked example for the third case: 250 at t=0, 250 at t=0.5 and 1 at t=0.999 are 501 messages
// inside the window that began at 0, so it closes. In the fifth case the window restarts at t=1.0,
// so the final 500 start a fresh count.
const ControlChannelRateCase kRateCases[] = {
    {"FiveHundredInOneWindowAreHandled", {{500, 0}}, false},
    {"TheFiveHundredAndFirstEndsTheSession", {{501, 0}}, true},
    {"SpreadOverTheWindowStillCounts", {{250, 0.5}, {250, 0.499}, {1, 0}}, true},
    {"TheWindowRestartsOneSecondAfterItsStart", {{500, 1.0}, {1, 0}}, false},
    // A sliding window would still count the second 250 here; ours has restarted.
    {"TheWindowIsNotMeasuredFromTheLastMessage", {{250, 0.75}, {250, 0.25}, {500, 0}}, false},
    {"TheRestartedWindowHasItsOwnLimit", {{10, 1.0}, {501, 0}}, true},
};

class ControlRateLimit : public testing::TestWithParam<ControlChannelRateCase> {};

TEST_P(ControlRateLimit, CountsMessagesInFixedOneSecondWindows) {
  ChannelHarness h;
  int expected = 0;
  // Sums every burst first so the loop below can tell whether a close came on the final message or
  // earlier.
  for (const auto& burst : GetParam().bursts) expected += burst.count;
  int total = 0;
  for (const auto& burst : GetParam().bursts) {
    for (int i = 0; i < burst.count; ++i) {
      h.send(h.heartbeat());
      ++total;
      // A close is tolerated only on the final message; any earlier close stops the case at once
      // and reports the offending count.
      ASSERT_TRUE(h.closes.empty() || total == expected) << "closed early at message " << total;
    }
    // Moves the clock after the burst, so the next burst's messages share one timestamp.
    h.timers.advance(burst.advance);
  }
  if (GetParam().lastCloses) {
    EXPECT_EQ(h.closes, std::vector<std::string>{kInvalid});
    // The refused message was never handled.
    EXPECT_EQ(static_cast<int>(h.inputs.size()), total - 1);
  } else {
    EXPECT_TRUE(h.closes.empty());
    EXPECT_EQ(static_cast<int>(h.inputs.size()), total);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ControlRateLimit, testing::ValuesIn(kRateCases),
                         testing_support::NamedCase{});

// Counting happens before the display-switch check: 500 ignored keys fill the window and the 501st
// message, a heartbeat, still closes.
TEST(ControlChannel, MessagesThatAreIgnoredLaterStillCountTowardsTheLimit) {
  ChannelHarness h;
  h.conditions.displaySwitching = true;  // keys are ignored during a switch, but they arrived
  for (int i = 0; i < 500; ++i) h.send(h.key("KeyA", true));
  EXPECT_TRUE(h.closes.empty());
  h.send(h.heartbeat());
  EXPECT_EQ(h.closes, std::vector<std::string>{kInvalid});
}

TEST(ControlChannel, UndecodableOrOversizedMessagesEndTheSession) {
  // Three payloads: malformed JSON, a heartbeat carrying only its kind, and a string one byte
  // longer than kMaxMessageBytes.
  for (const std::string& payload : {std::string("{not json"), std::string(R"({"kind":"heartbeat"})"),
                                     std::string(ControlChannel::kMaxMessageBytes + 1, ' ')}) {
    ChannelHarness h;
    // Calls handleMessage with raw text, skipping the harness's encoding, so the decoder itself is
    // what is tested.
    h.control->handleMessage(payload);
    // substr keeps the oversized payload from flooding the failure message.
    EXPECT_EQ(h.closes, std::vector<std::string>{kInvalid}) << payload.substr(0, 40);
    EXPECT_TRUE(h.sink.handled.empty());
  }
}

// Both guards run before decoding and counting: malformed text that would otherwise close the
// session neither closes it nor raises rateCount while unapproved or after the lease is dropped.
TEST(ControlChannel, NothingIsCountedOrHandledBeforeApprovalOrWithoutALease) {
  ChannelHarness h;
  h.conditions.approved = false;
  h.control->handleMessage("{not json");
  h.conditions.approved = true;
  // Removes the lease entirely rather than revoking it.
  h.authority.reset();
  h.control->handleMessage("{not json");
  EXPECT_TRUE(h.closes.empty());
  EXPECT_EQ(h.control->rateCount(), 0);
}

// --- Failures of the lease ---

struct FailureCase {
  // One lease failure; `make` builds the offending message from the harness after two heartbeats
  // have set a last sequence.
  const char* name;
  std::function<session::InputMessage(ChannelHarness&)> make;
  // When false, the message must be dropped with no close and no state change.
  bool closes;  // otherwise ignored
  // Passed to the harness constructor; false makes a view-only session.
  bool allowsControl = true;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

const FailureCase kFailureCases[] = {
    {"WrongSessionIsIgnored",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       m.sessionID = "0e2c1d74-5a0b-4a55-8f7e-1c1b1c1b1c1b";
       return m;
     },
     false},
    {"WrongGeometryRevisionIsIgnored",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       // One revision behind the harness geometry stands for a message meant for the display
       // before a switch.
       m.geometryRevision = kChannelGeometry - 1;  // still addressed to the display before a switch
       return m;
     },
     false},
    {"WrongVersionIsIgnored",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       m.version = 2;
       return m;
     },
     false},
    {"RepeatedSequenceEndsTheSession",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       // Equal to the last accepted sequence, so the sequence does not rise.
       m.sequence = h.authority->lastSequence();
       return m;
     },
     true},
    {"OlderSequenceEndsTheSession",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       m.sequence = h.authority->lastSequence() - 1;
       return m;
     },
     true},
    {"UnsupportedFieldCombinationEndsTheSession",
     [](ChannelHarness& h) {
       auto m = h.key("KeyA", true);
       // A scroll interval on a key message is a field combination the test expects to be
       // rejected.
       m.scrollIntervalMilliseconds = 16;
       return m;
     },
     true},
    {"ExpiredLeaseEndsTheSession",
     [](ChannelHarness& h) {
       // Advancing by exactly the lease length from the last heartbeat counts as expired: reaching
       // the deadline already fails.
       h.timers.advance(session::InputAuthority::kLeaseSeconds);
       return h.key("KeyA", true);
     },
     true},
    {"PointerWithoutControlEndsTheSession",
     [](ChannelHarness& h) {
       auto m = h.message("pointer");
       m.x = 0.5;
       m.y = 0.5;
       return m;
     },
     true, false},
    {"KeyWithoutControlEndsTheSession", [](ChannelHarness& h) { return h.key("KeyA", true); }, true, false},
};

class ControlFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ControlFailures, ClosesWithThePairAgainTextOrIgnores) {
  // Builds the harness with or without control permission as the case asks.
  ChannelHarness h(GetParam().allowsControl);
  // Two heartbeats give the lease a last sequence that the repeat and older-sequence cases can
  // copy or undercut.
  h.send(h.heartbeat());
  h.send(h.heartbeat());
  // Copies the authority by value so the sequence can be compared after the failing message.
  const auto before = *h.authority;
  const auto handledBefore = h.sink.handled.size();
  const auto inputsBefore = h.inputs.size();

  h.send(GetParam().make(h));

  if (GetParam().closes) {
    EXPECT_EQ(h.closes, std::vector<std::string>{kChanged});
  } else {
    EXPECT_TRUE(h.closes.empty());
  }
  // Whether closed or ignored, the message must leave sink, inputs and the lease's last sequence
  // untouched.
  EXPECT_EQ(h.sink.handled.size(), handledBefore);
  EXPECT_EQ(h.inputs.size(), inputsBefore);
  EXPECT_EQ(h.authority->lastSequence(), before.lastSequence());
  EXPECT_TRUE(h.controlSent->sent.empty());  // a failure of the lease is never answered
}

INSTANTIATE_TEST_SUITE_P(Table, ControlFailures, testing::ValuesIn(kFailureCases),
                         testing_support::NamedCase{});

// A view-only viewer may still keep the lease alive and release held input; both reach inputs and
// nothing closes.
TEST(ControlChannel, ViewOnlySessionsStillHandleHeartbeatsAndReleases) {
  ChannelHarness h(/*allowsControl=*/false);
  h.send(h.heartbeat());
  h.send(h.message("releaseAll"));
  EXPECT_TRUE(h.closes.empty());
  EXPECT_EQ(h.inputs, (std::vector<InputAction>{session::HeartbeatAction{}, session::ReleaseAllAction{}}));
  // Heartbeats and releases are not interactive input.
  EXPECT_TRUE(h.notedInput.empty());
}

// --- Heartbeats and the lease ---

TEST(ControlChannel, HeartbeatsKeepTheLeaseAliveAcrossItsLength) {
  ChannelHarness h;
  for (int i = 0; i < 4; ++i) {
    h.timers.advance(4.9);
    h.send(h.heartbeat());
  }
  ASSERT_TRUE(h.closes.empty());
  // Four heartbeats 4.9 s apart (19.6 s in all) never let the lease lapse, and the deadline sits
  // one full lease after the last one.
  EXPECT_DOUBLE_EQ(h.authority->deadline(), h.timers.uptime() + session::InputAuthority::kLeaseSeconds);
  h.send(h.key("KeyB", true));
  EXPECT_TRUE(h.closes.empty());
  EXPECT_EQ(h.sink.handled.back(), InputAction(session::KeyAction{"KeyB", true}));

  // Silence for a whole lease: the next input finds it expired.
  h.timers.advance(session::InputAuthority::kLeaseSeconds);
  // Even a heartbeat cannot revive a lease that has already run out.
  h.send(h.heartbeat());
  EXPECT_EQ(h.closes, std::vector<std::string>{kChanged});
}

// While the display switches, a heartbeat renews the lease but its capabilities request is neither
// answered nor forwarded, and keys and releases are dropped.
TEST(ControlChannel, DuringADisplaySwitchOnlyTheLeaseIsRenewed) {
  ChannelHarness h;
  h.send(h.heartbeat());
  h.conditions.displaySwitching = true;
  h.timers.advance(3);
  const double deadline = h.authority->deadline();
  const auto lastSequence = h.authority->lastSequence();

  // The ignored key must leave both the deadline and the last sequence as they were.
  h.send(h.key("KeyA", true));  // ignored without touching the lease
  EXPECT_EQ(h.authority->deadline(), deadline);
  EXPECT_EQ(h.authority->lastSequence(), lastSequence);

  h.send(h.heartbeat(std::string(ControlChannel::kMacControlsRequest)));
  EXPECT_DOUBLE_EQ(h.authority->deadline(), h.timers.uptime() + session::InputAuthority::kLeaseSeconds);
  h.send(h.message("releaseAll"));

  EXPECT_TRUE(h.closes.empty());
  // Only the heartbeat sent before the switch reached the sink.
  EXPECT_EQ(h.sink.handled.size(), 1u);  // the first heartbeat only
  EXPECT_EQ(h.inputs.size(), 1u);
  EXPECT_EQ(h.displayChannelRequests, 0);
  EXPECT_TRUE(h.controlSent->sent.empty());
}

// While a local file is being chosen, every message releases held input; keys stop there, while
// heartbeats still renew the lease and reach inputs.
TEST(ControlChannel, WhileTheUserChoosesAFileKeysReleaseHeldInputAndGoNoFurther) {
  ChannelHarness h;
  h.conditions.choosingLocalFile = true;
  h.send(h.key("KeyA", true));
  // The sink's release counter rises once per message, heartbeat included.
  EXPECT_EQ(h.sink.releases, 1);
  EXPECT_TRUE(h.sink.handled.empty());
  EXPECT_TRUE(h.inputs.empty());
  h.timers.advance(4);
  h.send(h.heartbeat());
  EXPECT_EQ(h.sink.releases, 2);
  EXPECT_DOUBLE_EQ(h.authority->deadline(), h.timers.uptime() + session::InputAuthority::kLeaseSeconds);
  EXPECT_EQ(h.inputs, std::vector<InputAction>{session::HeartbeatAction{}});
}

// --- Capabilities ---

TEST(ControlChannel, CapabilitiesGoOutOnceAndOpenTheDisplaysChannel) {
  // Two capability requests open the displays channel twice but send capabilities once.
  ChannelHarness h;
  const std::string request(ControlChannel::kMacControlsRequest);
  h.send(h.heartbeat(request));
  h.send(h.heartbeat(request));

  EXPECT_EQ(h.displayChannelRequests, 2);  // the session creates it once; asking again is harmless
  ASSERT_EQ(h.controlSent->sent.size(), 1u);
  // The reply must equal, byte for byte, the encoded capabilities the sink reports for this
  // session.
  EXPECT_EQ(h.controlSent->sent[0], *session::encodeJson(h.sink.capabilities(kChannelSessionID).toJson()));
  const auto reply = session::MacControlReply::decode(h.controlSent->sent[0], kChannelSessionID);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, "capabilities");
  EXPECT_TRUE(h.control->sentControlCapabilities());
  // Sending capabilities also records the frontmost application the sink reports.
  EXPECT_TRUE(h.control->frontmost.observed);
  EXPECT_EQ(h.control->frontmost.lastApplicationID, "org.example.Editor");
  // Both heartbeats still count as inputs despite carrying requests.
  EXPECT_EQ(h.inputs.size(), 2u);
}

// A channel buffered above kMaxBufferedBytes gets no capabilities and nothing is marked sent, so
// the next request tries again.
TEST(ControlChannel, CapabilitiesThatDoNotFitAreRetriedOnTheNextRequest) {
  ChannelHarness h;
  const std::string request(ControlChannel::kMacControlsRequest);
  h.controlSent->buffered = ControlChannel::kMaxBufferedBytes + 1;
  h.send(h.heartbeat(request));
  EXPECT_TRUE(h.controlSent->sent.empty());
  EXPECT_FALSE(h.control->sentControlCapabilities());
  EXPECT_FALSE(h.control->frontmost.observed);

  // Exactly at the limit still sends: only a buffer above it refuses.
  h.controlSent->buffered = ControlChannel::kMaxBufferedBytes;  // at the limit is still fine
  h.send(h.heartbeat(request));
  EXPECT_EQ(h.controlSent->sent.size(), 1u);
  EXPECT_TRUE(h.control->sentControlCapabilities());
}

// Permission gates only the capabilities reply; the displays channel is requested regardless.
TEST(ControlChannel, AViewOnlyViewerGetsTheDisplaysChannelButNoCapabilities) {
  ChannelHarness h(/*allowsControl=*/false);
  h.send(h.heartbeat(std::string(ControlChannel::kMacControlsRequest)));
  EXPECT_EQ(h.displayChannelRequests, 1);
  EXPECT_TRUE(h.controlSent->sent.empty());
  EXPECT_FALSE(h.control->sentControlCapabilities());
}

// sendControl returns false while the control channel is closed or the session has ended, and
// queues one message once both are open again.
TEST(ControlChannel, RepliesAreDroppedWhenTheChannelIsClosedOrTheSessionEnded) {
  ChannelHarness h;
  const auto reply = session::MacControlReply::makeFrontmostApplication(kChannelSessionID, std::nullopt);
  h.controlSent->open = false;
  EXPECT_FALSE(h.control->sendControl(reply));
  h.controlSent->open = true;
  h.conditions.closed = true;
  EXPECT_FALSE(h.control->sendControl(reply));
  h.conditions.closed = false;
  EXPECT_TRUE(h.control->sendControl(reply));
  EXPECT_EQ(h.controlSent->sent.size(), 1u);
}

// --- Mac control issues ---

struct IssueCase {
  const char* name;
  std::function<session::InputMessage(ChannelHarness&)> make;
  // std::string::npos serves as the "no refusal" marker because it is a std::size_t.
  std::size_t refusedAction;  // variant index the sink refuses, or npos
  MacControlIssue issue;
  friend void PrintTo(const IssueCase& c, std::ostream* os) { *os << c.name; }
};

const IssueCase kIssueCases[] = {
    {"BrightnessOnADisplayWithoutIt",
     [](ChannelHarness& h) {
       auto m = h.message("media");
       m.code = "brightnessUp";
       return m;
     },
     actionIndex<session::MediaAction>(), MacControlIssue::displayBrightnessUnavailable},
    {"ApplicationThatCannotBeOpened",
     [](ChannelHarness& h) {
       auto m = h.message("openApplication");
       m.code = "org.example.Missing";
       return m;
     },
     actionIndex<session::OpenApplicationAction>(), MacControlIssue::applicationUnavailable},
    {"ActivationOutsideTheLastListSent",
     [](ChannelHarness& h) {
       // No sink refusal is configured for this case, so the issue must come from the channel's
       // own check of the last application list.
       auto m = h.message("activateApplication");
       m.code = "org.example.Editor";
       return m;
     },
     std::string::npos, MacControlIssue::applicationUnavailable},
    {"DockWithoutAKnownDisplay", [](ChannelHarness& h) { return h.message("showDock"); }, std::string::npos,
     MacControlIssue::dockDisplayUnavailable},
};

class ControlIssues : public testing::TestWithParam<IssueCase> {};

TEST_P(ControlIssues, AreAnsweredWithAnIssueForTheMessagesSequence) {
  ChannelHarness h;
  // Only cases with a refused action seed the sink's refusal map, keyed by the action's variant
  // index.
  if (GetParam().refusedAction != std::string::npos)
    h.sink.refusals.emplace(GetParam().refusedAction, GetParam().issue);
  const auto m = GetParam().make(h);
  h.send(m);

  EXPECT_TRUE(h.closes.empty());
  // A refused action is answered, not treated as input.
  EXPECT_TRUE(h.inputs.empty());
  ASSERT_EQ(h.controlSent->sent.size(), 1u);
  const auto reply = session::MacControlReply::decode(h.controlSent->sent[0], kChannelSessionID);
  ASSERT_TRUE(reply.has_value()) << h.controlSent->sent[0];
  EXPECT_EQ(reply->kind, "issue");
  // The issue names the sequence of the message that caused it.
  EXPECT_EQ(reply->sequence, m.sequence);
  EXPECT_EQ(reply->issue, GetParam().issue);
  // Checks the issue's spelling in the raw JSON, not only the decoded enum.
  EXPECT_EQ(h.controlSent->json()[0]["issue"], std::string(session::rawValue(GetParam().issue)));
  // Nothing of the refused action reached the desktop beyond ending a trackpad gesture.
  for (const auto& action : h.sink.handled)
    EXPECT_TRUE(std::holds_alternative<session::TrackpadScrollAction>(action));
}

// Each table row becomes a named instance of the issue test.
INSTANTIATE_TEST_SUITE_P(Table, ControlIssues, testing::ValuesIn(kIssueCases), testing_support::NamedCase{});

// An active-app-changed refusal is answered with the frontmost application instead of an issue,
// and the session stays open.
TEST(ControlChannel, AChangedFrontApplicationIsAnsweredWithTheFrontmostApplication) {
  ChannelHarness h;
  h.sink.refusals.emplace(actionIndex<session::AppShortcutAction>(), MacControlIssue::activeAppChanged);
  auto m = h.message("appShortcut");
  m.text = "org.example.Browser";
  m.code = "KeyT";
  m.shortcutModifiers = std::vector<std::string>{"MetaLeft"};
  h.send(m);
  ASSERT_EQ(h.controlSent->sent.size(), 1u);
  const auto reply = session::MacControlReply::decode(h.controlSent->sent[0], kChannelSessionID);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, "frontmostApplication");
  EXPECT_EQ(reply->frontmostApplication, h.sink.frontmost);
  EXPECT_TRUE(h.closes.empty());
}

// A protocol failure from the sink is treated like a lease failure and closes with the
// authority-changed text.
TEST(ControlChannel, AProtocolRefusalFromTheSinkEndsTheSession) {
  ChannelHarness h;
  h.sink.refusals.emplace(actionIndex<session::KeyAction>(), ProtocolFailure::unavailable);
  h.send(h.key("KeyA", true));
  EXPECT_EQ(h.closes, std::vector<std::string>{kChanged});
  EXPECT_TRUE(h.inputs.empty());
}

// The workspace hook sees every action with its sequence; returning handled for the dock request
// stops it reaching inputs or the sink, while proceed lets the activation through and reports it.
TEST(ControlChannel, WorkspaceRulesDecideActivationsAndDock) {
  ChannelHarness h;
  std::vector<std::uint64_t> checked;
  std::vector<std::pair<std::string, std::uint64_t>> activated;
  h.control->checkWorkspaceAction = [&](const InputAction& action, std::uint64_t sequence, double) {
    checked.push_back(sequence);
    return std::holds_alternative<session::ShowDockAction>(action)
               ? std::expected<WorkspaceDecision, MacControlIssue>(WorkspaceDecision::handled)
               : std::expected<WorkspaceDecision, MacControlIssue>(WorkspaceDecision::proceed);
  };
  h.control->applicationActivated = [&](const std::string& id, std::uint64_t sequence, double) {
    activated.emplace_back(id, sequence);
  };
  auto activate = h.message("activateApplication");
  activate.code = "org.example.Editor";
  h.send(activate);
  h.send(h.message("showDock"));  // the workspace switches displays first: nothing else happens now

  // Sequences 1 and 2 show the harness numbers messages from 1 and both messages were checked.
  EXPECT_EQ(checked, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(activated, (std::vector<std::pair<std::string, std::uint64_t>>{{"org.example.Editor", 1}}));
  EXPECT_EQ(h.inputs, std::vector<InputAction>{session::ActivateApplicationAction{"org.example.Editor"}});
  EXPECT_EQ(h.sink.handled.back(), InputAction(session::ActivateApplicationAction{"org.example.Editor"}));
}

// The running-applications request is answered through its hook alone; the heartbeat carrying it
// reaches neither inputs nor the sink.
TEST(ControlChannel, RunningApplicationRequestsGoToTheWorkspaceWithoutOnInput) {
  ChannelHarness h;
  int requests = 0;
  h.control->requestRunningApplications = [&](double) { ++requests; };
  h.send(h.heartbeat(std::string(ControlChannel::kWorkspaceAppsRequest)));
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(h.inputs.empty());
  EXPECT_TRUE(h.sink.handled.empty());
}

// --- Late completion ---

struct LateCase {
  const char* name;
  // Runs between handling the open request and calling its completion, changing lease, session or
  // channel.
  std::function<void(ChannelHarness&)> meanwhile;
  bool replies;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

// Only the first row keeps the lease alive: 2 s is inside it, while a full lease length, revoking,
// dropping the lease, closing the session or destroying the channel each suppress the reply.
const LateCase kLateCases[] = {
    {"WithinTheLease", [](ChannelHarness& h) { h.timers.advance(2); }, true},
    {"AfterTheLeaseRanOut",
     [](ChannelHarness& h) { h.timers.advance(session::InputAuthority::kLeaseSeconds); }, false},
    {"AfterTheLeaseWasRevoked", [](ChannelHarness& h) { h.authority->revoke(); }, false},
    {"WithoutALease", [](ChannelHarness& h) { h.authority.reset(); }, false},
    {"AfterTheSessionClosed", [](ChannelHarness& h) { h.conditions.closed = true; }, false},
    {"AfterTheChannelWentAway", [](ChannelHarness& h) { h.control.reset(); }, false},
};

class ControlLateIssue : public testing::TestWithParam<LateCase> {};

TEST_P(ControlLateIssue, IsReportedForTheFailedMessageOnlyWhileTheLeaseHolds) {
  ChannelHarness h;
  h.send(h.heartbeat());
  auto open = h.message("openApplication");
  open.code = "org.example.Slow";
  h.send(open);
  // A heartbeat after the open request raises the lease's sequence, so the reply below must still
  // name the open request.
  h.send(h.heartbeat());  // later messages do not change which sequence the issue names
  const auto opened =
      std::ranges::find(h.sink.handled, InputAction(session::OpenApplicationAction{"org.example.Slow"}));
  ASSERT_NE(opened, h.sink.handled.end());
  // Completions line up with handled actions, so the open request's position in handled selects
  // its completion.
  const auto completion = h.sink.completions[static_cast<std::size_t>(opened - h.sink.handled.begin())];
  ASSERT_TRUE(h.controlSent->sent.empty());

  GetParam().meanwhile(h);
  // Called after the harness may have reset the channel, so the completion must cope with the
  // channel being gone.
  completion(MacControlIssue::applicationActivationFailed);

  if (GetParam().replies) {
    ASSERT_EQ(h.controlSent->sent.size(), 1u);
    const auto reply = session::MacControlReply::decode(h.controlSent->sent[0], kChannelSessionID);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, "issue");
    EXPECT_EQ(reply->sequence, open.sequence);
    EXPECT_EQ(reply->issue, MacControlIssue::applicationActivationFailed);
  } else {
    EXPECT_TRUE(h.controlSent->sent.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ControlLateIssue, testing::ValuesIn(kLateCases),
                         testing_support::NamedCase{});

// --- Text focus ---

TEST(ControlChannel, TextFocusStartsOnceStopsAlwaysAndReportsWithRisingSequence) {
  ChannelHarness h;
  // A stop request is passed on even when reports never started.
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusOffRequest)));  // never started: still stopped
  EXPECT_EQ(h.sink.focusStops, 1);
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  // Repeated start requests start reporting once.
  EXPECT_EQ(h.sink.focusStarts, 1);
  // Starting hands the sink an emit callback that the test calls to simulate reports.
  ASSERT_TRUE(h.sink.focusEmit);

  session::TextFocusSnapshot focus;
  h.sink.focusEmit(focus);
  h.sink.focusEmit(focus);
  ASSERT_EQ(h.controlSent->sent.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    const auto reply = session::MacControlReply::decode(h.controlSent->sent[i], kChannelSessionID);
    ASSERT_TRUE(reply.has_value()) << h.controlSent->sent[i];
    EXPECT_EQ(reply->kind, "textFocus");
    // Text focus replies carry their own sequence starting at 1, separate from input sequences.
    EXPECT_EQ(reply->sequence, i + 1);
    EXPECT_EQ(reply->geometryRevision, kChannelGeometry);
  }

  // Reports stop with the lease.
  h.timers.advance(session::InputAuthority::kLeaseSeconds);
  h.sink.focusEmit(focus);
  EXPECT_EQ(h.controlSent->sent.size(), 2u);
}

TEST(ControlChannel, TextFocusReportsStopWhenTheViewerTurnsItOff) {
  ChannelHarness h;
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusOffRequest)));
  ASSERT_TRUE(h.sink.focusEmit);
  // Simulates a report that arrives after the stop request; it must not be sent.
  h.sink.focusEmit(session::TextFocusSnapshot{});  // a report already on its way
  EXPECT_TRUE(h.controlSent->sent.empty());
  EXPECT_EQ(h.sink.focusStops, 1);
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  // Reporting can start again after a stop.
  EXPECT_EQ(h.sink.focusStarts, 2);
}

// Without control permission the start request is neither passed on nor remembered.
TEST(ControlChannel, TextFocusIsNotStartedForAViewOnlyViewer) {
  ChannelHarness h(/*allowsControl=*/false);
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  EXPECT_EQ(h.sink.focusStarts, 0);
  EXPECT_FALSE(h.control->textFocusRequested());
}

TEST(ControlChannel, TextFocusReportsWaitForAnOffer) {
  ChannelHarness h;
  h.send(h.heartbeat(std::string(ControlChannel::kTextFocusRequest)));
  // Without a display revision no report is sent, and the text focus sequence is not consumed.
  h.conditions.displayRevision.reset();
  h.sink.focusEmit(session::TextFocusSnapshot{});
  EXPECT_TRUE(h.controlSent->sent.empty());
  EXPECT_EQ(h.control->textFocusSequence(), 0u);
}

// --- What reaches the sink ---

TEST(ControlChannel, PressesEndARunningTrackpadGestureFirstPointerMovesDoNot) {
  // A key press is preceded in the sink by a cancelled trackpad scroll with zero deltas, which
  // never appears in inputs; a pointer move gets no such cancel.
  ChannelHarness h;
  auto pointer = h.message("pointer");
  pointer.x = 0.25;
  pointer.y = 0.75;
  h.send(pointer);
  h.send(h.key("KeyA", true));
  const InputAction cancelled = session::TrackpadScrollAction{TrackpadScrollPhase::cancelled, 0, 0};
  EXPECT_EQ(h.sink.handled, (std::vector<InputAction>{session::PointerAction{0.25, 0.75}, cancelled,
                                                      session::KeyAction{"KeyA", true}}));
  EXPECT_EQ(h.inputs,
            (std::vector<InputAction>{session::PointerAction{0.25, 0.75}, session::KeyAction{"KeyA", true}}));
}

// A button press and release followed by a key give one viewer-pointer record and three
// interactive notes.
TEST(ControlChannel, PointerAndPressedButtonsHandTheCursorToTheViewer) {
  ChannelHarness h;
  h.send(h.button(0, true));
  h.timers.advance(0.1);
  h.send(h.button(0, false));
  h.send(h.key("KeyA", true));
  EXPECT_EQ(h.viewerPointer, std::vector<double>{1000});
  EXPECT_EQ(h.notedInput.size(), 3u);
  for (const auto& [when, interactive] : h.notedInput) EXPECT_TRUE(interactive);
}

// A receipt goes out for a message that asks only if kReceiptSpacingSeconds have passed since the
// last receipt; waiting exactly that long is enough.
TEST(ControlChannel, ReceiptsAreSentForMessagesThatAskAtMostEveryQuarterSecond) {
  ChannelHarness h;
  auto first = h.key("KeyA", true);
  first.requestReceipt = true;
  h.send(first);
  auto second = h.key("KeyA", false);
  second.requestReceipt = true;
  // Sent at the same clock time as the first, so its receipt is skipped.
  h.send(second);  // too soon
  h.timers.advance(PerformanceChannel::kReceiptSpacingSeconds);
  auto third = h.key("KeyB", true);
  third.requestReceipt = true;
  h.send(third);
  h.send(h.key("KeyB", false));  // did not ask

  const auto sent = h.performanceSent->json();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            (Json{{"kind", "inputReceipt"}, {"sessionID", kChannelSessionID}, {"sequence", first.sequence}}));
  EXPECT_EQ(sent[1]["sequence"], third.sequence);
}

}  // namespace
}  // namespace varnex::runtime

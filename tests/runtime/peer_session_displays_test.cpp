// The live session's displays channel and workspace rules on the fake peer connection: the session
// serves "varnex.displays.v1" with its own displays channel once registered, freezes input while a
// switch runs, and follows activations and Dock requests to their displays.
#include "peer_session_harness.h"
#include "rtc/fake/fake_peer_connection.h"
#include "runtime/fake/recording_session_observer.h"
#include "support/event_loop.h"
#include "support/named_case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

using rtc::DataBuffer;
using rtc::DataChannelState;
using testing::ElementsAre;
using namespace runtime::test_support;

// kLeft and kRight are the two shareable displays. kElsewhere is never in the list and stands for
// a display that cannot be shared.
const std::string kLeft = "0b8d1f4e-6c3a-4d2e-9f10-2a3b4c5d6e7f";
const std::string kRight = "1c9e2f5a-7d4b-4e3f-8a21-3b4c5d6e7f80";
const std::string kElsewhere = "2d0f3a6b-8e5c-4f40-9b32-4c5d6e7f8091";

// Left at 1920 × 1080 is the active display after SetUp. Right at 1280 × 1024 is the target of
// every switch.
std::vector<session::ShareableDisplay> twoShareableDisplays() {
  return {session::ShareableDisplay::make(kLeft, "Left", 1920, 1080),
          session::ShareableDisplay::make(kRight, "Right", 1280, 1024)};
}

// A message that does not parse becomes an empty Json rather than being dropped. The result
// therefore lines up one to one with the messages sent, and a bad message fails a field check.
std::vector<session::Json> sentJson(const rtc::FakeDataChannel& channel) {
  std::vector<session::Json> out;
  for (const auto& message : channel.sent)
    out.push_back(session::parseJson(message.textView()).value_or(session::Json()));
  return out;
}

class SessionDisplays : public testing::Test {
 protected:
  // The order matters. The displays handler is registered before connecting, so the heartbeat can
  // open that channel. The list is set before the channel reports open, so opening sends exactly
  // one list. Each drain lets queued callbacks run before the next step.
  void SetUp() override {
    testing_support::application();
    session = harness.make();
    session->registerChannelHandler("varnex.displays.v1", session->displays());
    harness.connect(*session);
    session->setObserver(observer);
    // The viewer's first "mac-controls-v1" heartbeat opens the displays channel.
    control("heartbeat", [](auto& m) { m.text = "mac-controls-v1"; });
    // This is an ASSERT because every later step dereferences the displays channel.
    ASSERT_NE(session->displayChannel(), nullptr);
    // The first geometry field is the revision. It starts at 1, and input must name 2 after the
    // switch to Right.
    EXPECT_TRUE(session->setShareableDisplays(twoShareableDisplays(), kLeft, {1, 1920, 1080}));
    fake(session->displayChannel()).simulateState(DataChannelState::open);
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }

  // Builds the control message through the harness, sends it padded as text on the control
  // channel, and drains 20 ms so the session has handled it before the test checks anything.
  void control(std::string kind, const std::function<void(session::InputMessage&)>& fill = {}) {
    const auto message = harness.message(*session, std::move(kind), fill);
    fake(session->channel()).simulateMessage(DataBuffer::text(paddedJson(message.toJson())));
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }
  // Stamps each display message with version 1, this session's ID and a sequence that rises by one
  // per call, starting at 1.
  void viewerDisplay(session::Json fields) {
    fields["version"] = 1;
    fields["sessionID"] = session->id();
    fields["sequence"] = ++displaySequence;
    fake(session->displayChannel()).simulateMessage(DataBuffer::text(*session::encodeJson(fields)));
    testing_support::drainEvents(std::chrono::milliseconds(20));
  }
  // Returns the kind of every message the session sent on the displays channel, using an empty
  // string where a message has no kind.
  std::vector<std::string> displayKinds() const {
    std::vector<std::string> kinds;
    for (const auto& j : sentJson(fake(session->displayChannel()))) kinds.push_back(j.value("kind", ""));
    return kinds;
  }
  // Picks out the control-channel messages of one kind, in the order they were sent.
  std::vector<session::Json> controlReplies(const std::string& kind) const {
    std::vector<session::Json> out;
    for (const auto& j : sentJson(fake(session->channel())))
      if (j.value("kind", "") == kind) out.push_back(j);
    return out;
  }
  // Tests compare this count before and after a message to tell whether the input reached the
  // desktop.
  std::size_t sinkActions() const { return harness.sink->handled.size(); }

  Harness harness;
  std::shared_ptr<PeerSession> session;
  // The observer both records the session's requests and supplies the answers the tests set, such
  // as applications, dockDisplay and takesAdaptive.
  std::shared_ptr<RecordingSessionObserver> observer = std::make_shared<RecordingSessionObserver>();
  std::uint64_t displaySequence = 0;
};

TEST_F(SessionDisplays, TheOpenedChannelCarriesTheListAndARequestFreezesInputUntilTheSwitchIsDone) {
  // The list went out when the channel opened.
  auto sent = sentJson(fake(session->displayChannel()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["kind"], "list");
  EXPECT_EQ(sent[0]["displayID"], kLeft);
  EXPECT_EQ(sent[0]["displays"].size(), 2u);
  // The owner takes fitted-display requests: they are offered.
  EXPECT_EQ(sent[0]["adaptiveAvailable"], true);

  // A request for Right reaches the observer, and the session answers the viewer with "switching".
  viewerDisplay({{"kind", "request"}, {"displayID", kRight}});
  EXPECT_THAT(observer->displayRequests, ElementsAre(kRight));
  EXPECT_EQ(displayKinds().back(), "switching");

  // While the switch runs a key never reaches the desktop; the heartbeat still renews the lease.
  const std::size_t before = sinkActions();
  control("key", [](auto& m) {
    m.code = "KeyA";
    m.down = true;
  });
  EXPECT_EQ(sinkActions(), before);
  EXPECT_FALSE(session->closed());

  // Reporting the change with revision 2 ends the switch, sends "changed" and moves the authority
  // to revision 2.
  ASSERT_TRUE(session->displayChanged(kRight, 7, {2, 1280, 1024}, twoShareableDisplays()));
  EXPECT_EQ(displayKinds().back(), "changed");
  EXPECT_EQ(session->activeGeometry(), (session::DisplayGeometry{2, 1280, 1024}));
  EXPECT_EQ(session->authority()->geometryRevision(), 2);

  // Input for the new geometry flows again.
  control("key", [](auto& m) {
    // The key names the new revision 2 and so is accepted. The key sent during the switch reached
    // no action at all.
    m.geometryRevision = 2;
    m.code = "KeyB";
    m.down = true;
  });
  EXPECT_GT(sinkActions(), before);
  EXPECT_TRUE(std::holds_alternative<session::KeyAction>(harness.sink->handled.back()));
}

// What the list offers follows the owner: fitted displays only where it takes their requests, and the
// extended-display key only where the session offers an extended display at all.
struct OfferCase {
  const char* name;
  bool takesAdaptive;
  // When this is empty the session offers no extended display, and the list must then leave the
  // key out rather than send false.
  std::optional<bool> extended;
  friend void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }
};
const OfferCase kOffers[] = {
    {"FittedAndExtendedNow", true, true},
    {"FittedButNoExtendedNow", true, false},
    {"FittedWithoutExtendedDisplays", true, std::nullopt},
    {"NothingFitted", false, std::nullopt},
    {"NotFittedButExtended", false, true},
};
class SessionDisplayOffers : public SessionDisplays, public testing::WithParamInterface<OfferCase> {};

TEST_P(SessionDisplayOffers, TheListAndTheAnswerToAFittedRequestFollowTheOwner) {
  const OfferCase& c = GetParam();
  observer->takesAdaptive = c.takesAdaptive;
  observer->extendedDisplay = c.extended;
  // Fitting Right beforehand means the list has an adaptiveDisplayID to carry when the owner takes
  // fitted requests.
  session->setFittedDisplayID(kRight);
  session->sendDisplayList();
  const session::Json list = sentJson(fake(session->displayChannel())).back();
  ASSERT_EQ(list["kind"], "list");
  EXPECT_EQ(list["adaptiveAvailable"], c.takesAdaptive);
  EXPECT_EQ(list.contains("adaptiveDisplayID"), c.takesAdaptive);
  EXPECT_EQ(list.contains("extendedDisplayAvailable"), c.extended.has_value());
  if (c.extended) {
    EXPECT_EQ(list["extendedDisplayAvailable"], *c.extended);
  }
  // What goes out is a list the viewer accepts.
  EXPECT_TRUE(session::DisplayControlMessage::decode(fake(session->displayChannel()).sent.back().textView(),
                                                     session->id())
                  .has_value());

  harness.timers.advance(1.0);
  viewerDisplay({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1600}, {"height", 1000}}}});
  EXPECT_EQ(observer->adaptiveDisplayRequests.size(), c.takesAdaptive ? 1u : 0u);
  // When the owner does not take fitted requests, the request never reaches it and the viewer gets
  // a rejection telling it what to enable.
  if (!c.takesAdaptive) {
    const auto last = sentJson(fake(session->displayChannel())).back();
    EXPECT_EQ(last["kind"], "rejected");
    EXPECT_EQ(last["note"], "Enable device-sized displays in Varnex Host, then try again.");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SessionDisplayOffers, testing::ValuesIn(kOffers),
                         testing_support::NamedCase{});

TEST_F(SessionDisplays, AFailedSwitchRepublishesTheListThenRejectsAndAnAdaptiveRequestReachesTheOwner) {
  viewerDisplay({{"kind", "request"}, {"displayID", kRight}});
  // After a failed switch the session first sends the list again, with Left still active, and then
  // sends the rejection, so both are the last two messages.
  ASSERT_TRUE(session->displaySwitchFailed(kLeft, 1, {1, 1920, 1080}, twoShareableDisplays()));
  const auto sent = sentJson(fake(session->displayChannel()));
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2]["kind"], "list");
  EXPECT_EQ(sent.back()["kind"], "rejected");
  EXPECT_EQ(sent.back()["note"],
            "The requested display could not be shared. Your previous display is still connected.");

  harness.timers.advance(1.0);
  viewerDisplay({{"kind", "adaptive"}, {"adaptiveSize", {{"width", 1600}, {"height", 1000}}}});
  ASSERT_EQ(observer->adaptiveDisplayRequests.size(), 1u);
  EXPECT_EQ(observer->adaptiveDisplayRequests[0].width, 1600);
  // A 200-character note arrives as 160 characters, so rejection notes are cut to that length.
  session->rejectDisplayRequest(std::string(200, 'n'));
  const auto last = sentJson(fake(session->displayChannel())).back();
  EXPECT_EQ(last["kind"], "rejected");
  EXPECT_EQ(last["note"].get<std::string>().size(), 160u);
}

TEST_F(SessionDisplays, RunningApplicationsAreAnsweredAtMostEverySpacingAndDecideWhatMayBeActivated) {
  observer->applications = {{{"org.example.Editor", "Editor"}, kLeft}};
  // The second heartbeat, 0.5 s later, gets no reply of its own, so at most one
  // runningApplications answer is sent within that spacing.
  control("heartbeat", [](auto& m) { m.text = "workspace-apps-v1"; });
  harness.timers.advance(0.5);
  control("heartbeat", [](auto& m) { m.text = "workspace-apps-v1"; });
  ASSERT_EQ(controlReplies("runningApplications").size(), 1u);
  EXPECT_EQ(controlReplies("runningApplications")[0]["runningApplications"][0]["application"]["id"],
            "org.example.Editor");

  // An application that was not in the list never reaches the desktop.
  const std::size_t before = sinkActions();
  // Only applications from the last list may be activated. This one gets an applicationUnavailable
  // issue and no action.
  control("activateApplication", [](auto& m) { m.code = "org.example.Other"; });
  EXPECT_EQ(sinkActions(), before);
  ASSERT_EQ(controlReplies("issue").size(), 1u);
  EXPECT_EQ(controlReplies("issue")[0]["issue"], "applicationUnavailable");

  control("activateApplication", [](auto& m) { m.code = "org.example.Editor"; });
  EXPECT_TRUE(std::holds_alternative<session::ActivateApplicationAction>(harness.sink->handled.back()));
  EXPECT_FALSE(session->closed());
}

TEST_F(SessionDisplays, AnActivatedApplicationOnAnotherDisplayIsFollowedThereAtTheFirstCheckItIsInFront) {
  observer->applications = {{{"org.example.Editor", "Editor"}, kRight}};
  control("heartbeat", [](auto& m) { m.text = "workspace-apps-v1"; });
  control("activateApplication", [](auto& m) { m.code = "org.example.Editor"; });
  harness.sink->frontmost = session::MacApplication{"org.example.Terminal", "Terminal"};
  // Each check follows the application only if it is in front by then.
  harness.timers.advance(0.3);  // the 0.25 s check: not in front yet
  EXPECT_TRUE(observer->displayRequests.empty());
  harness.sink->frontmost = session::MacApplication{"org.example.Editor", "Editor"};
  // At 0.6 s the Editor is in front, but no check has run since 0.25 s, so nothing is requested
  // yet.
  harness.timers.advance(0.3);
  EXPECT_TRUE(observer->displayRequests.empty());
  harness.timers.advance(0.1);  // the 0.65 s check
  EXPECT_THAT(observer->displayRequests, ElementsAre(kRight));
  EXPECT_EQ(displayKinds().back(), "switching");
}

TEST_F(SessionDisplays, ADisplayRequestAfterTheActivationEndsTheFollowUp) {
  observer->applications = {{{"org.example.Editor", "Editor"}, kRight}};
  harness.sink->frontmost = session::MacApplication{"org.example.Editor", "Editor"};
  control("heartbeat", [](auto& m) { m.text = "workspace-apps-v1"; });
  control("activateApplication", [](auto& m) { m.code = "org.example.Editor"; });
  // A display message from the viewer after the activation cancels the pending follow-up. The 1.5
  // s advance then passes every check without a request for Right.
  viewerDisplay({{"kind", "refresh"}});  // any accepted display message counts
  harness.timers.advance(1.5);
  EXPECT_TRUE(observer->displayRequests.empty());
}

TEST_F(SessionDisplays, TheDockOnAnotherDisplaySwitchesThereAndIsRevealedOnceTheSwitchIsDone) {
  observer->dockDisplay = kRight;
  const std::size_t before = sinkActions();
  // Because the Dock is on Right, the session first requests a switch there and holds back the
  // ShowDock action.
  control("showDock");
  EXPECT_EQ(sinkActions(), before);  // not yet: the Dock lives on the other display
  EXPECT_THAT(observer->displayRequests, ElementsAre(kRight));
  EXPECT_EQ(displayKinds().back(), "switching");

  // Only once the change to Right is reported does the held-back ShowDock action reach the sink.
  ASSERT_TRUE(session->displayChanged(kRight, 7, {2, 1280, 1024}, twoShareableDisplays()));
  ASSERT_GT(sinkActions(), before);
  EXPECT_TRUE(std::holds_alternative<session::ShowDockAction>(harness.sink->handled.back()));
}

TEST_F(SessionDisplays, TheDockWithoutAShareableDisplayIsUnavailable) {
  struct Case {
    const char* name;
    std::optional<std::string> dock;
  };
  // Both a missing Dock display and one outside the shareable list give the same issue. The
  // fixture carries over between iterations, so issues are counted relative to the count before
  // each message.
  for (const Case& c : {Case{"none", std::nullopt}, Case{"not shareable", kElsewhere}}) {
    SCOPED_TRACE(c.name);
    observer->dockDisplay = c.dock;
    const std::size_t issues = controlReplies("issue").size();
    control("showDock");
    ASSERT_EQ(controlReplies("issue").size(), issues + 1);
    EXPECT_EQ(controlReplies("issue").back()["issue"], "dockDisplayUnavailable");
    EXPECT_TRUE(observer->displayRequests.empty());
  }
}

}  // namespace
}  // namespace varnex::runtime

// The account link against the local account service and its control plane over real HTTP, with a
// scripted viewer of the same account, on the stepped clock: every wait and pause of the loop is a
// step of the test's clock, never a sleep.
#include "account/account_link_fixture.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace varnex::account {
namespace {

using testing_support::waitUntil;
namespace text = link_text;

session::SignalBody phoneRequest(bool persistent = true) {
  session::SignalBody body;
  body.clientName = "Ada's phone";
  if (persistent) body.persistentIdentity = true;
  return body;
}

session::SignalCandidate candidate(int n) {
  session::SignalCandidate c;
  c.sdp = "candidate:" + std::to_string(n) + " 1 udp 2122260223 192.0.2.1 " + std::to_string(50000 + n) +
          " typ host";
  c.mid = "0";
  c.line = 0;
  return c;
}

class AccountLink : public testing::Test, public LinkFixture {
 protected:
  void SetUp() override { setUpLink(); }
  void TearDown() override {
    if (link) {
      link->setEnabled(false);
      // Every job of the link (signed "end" messages too) ends before the service and the network go away.
      EXPECT_TRUE(waitUntil([&] { return link->runningJobs() == 0; }));
    }
    if (service && service->running()) {
      EXPECT_EQ(service->state()["violations"], session::Json::array());
    }
  }

  // Enables requests and runs until the first idle wait.
  void enable() {
    link->setEnabled(true);
    ASSERT_TRUE(untilWaiting());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), text::kReady);
  }
  // A request that the next pass reviews; returns once the offer is posted and the loop waits again.
  std::string requestAndOffer(session::SignalBody body = phoneRequest()) {
    const std::string requestID = viewer->request(std::move(body));
    const std::size_t offers = hostSignals("offer").size();
    advance(ServiceAccountLink::kUnsubscribedWait);
    EXPECT_TRUE(untilStatus(text::kWaitingForCode));
    EXPECT_TRUE(waitUntil([&] { return hostSignals("offer").size() == offers + 1; }));
    EXPECT_TRUE(untilWaiting());
    return requestID;
  }
  // The viewer answers; the next poll verifies it.
  void answerAndPoll(const std::string& requestID, std::optional<std::string> offerHash = std::nullopt) {
    EXPECT_EQ(viewer->answer(requestID, "viewer-answer-description", std::move(offerHash)), 200);
    advance(ServiceAccountLink::kConnectionWait);
  }
};

TEST_F(AccountLink, CodeComparisonApprovesThenTheTrustedDeviceReturnsWithoutACode) {
  enable();
  const std::string first = requestAndOffer();
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_FALSE(prepared[0].trickle);
  EXPECT_EQ(prepared[0].iceServers,
            (std::vector<session::IceServer>{{{"stun:stun.example.org:3478"}, {}, {}}}));
  const auto offer = hostSignals("offer").back();
  EXPECT_EQ(offer["body"], (session::Json{{"description", "host-offer-description"}}));

  answerAndPoll(first);
  ASSERT_TRUE(waitUntil([&] { return verifications.size() == 1; }));
  EXPECT_EQ(verifications[0].code, viewer->pairingCode(first));
  EXPECT_EQ(verifications[0].code.size(), 19u);
  EXPECT_EQ(verifications[0].deviceName, "Ada's phone");
  EXPECT_TRUE(verifications[0].mayTrust);
  EXPECT_EQ(verifications[0].requestID, first);
  EXPECT_FALSE(verifications[0].extendedDisplay);

  link->approve(first, /*trust=*/true);
  ASSERT_TRUE(untilStatus(text::kApproved));
  EXPECT_EQ(approvedAnswers, std::vector<std::string>{"viewer-answer-description"});
  const auto approvals = hostSignals("approve");
  ASSERT_EQ(approvals.size(), 1u);
  const auto connection = viewer->poll(first);
  ASSERT_TRUE(connection && connection->answer);
  EXPECT_EQ(approvals[0]["body"]["answerHash"], connection->answer->payloadDigest());
  auto grants = store->trustedDevices(kLinkHostID);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].clientID, viewer->clientID());
  EXPECT_EQ((*grants)[0].access, hostAccess);

  // The viewer goes away: the poll finds the connection closed and ends it.
  EXPECT_EQ(viewer->cancel(first), 200);
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
  EXPECT_EQ(ended[0], text::kEnded);
  ASSERT_TRUE(untilWaiting());

  // The same device asks again: the stored grant lets it in without a code.
  const std::string second = requestAndOffer();
  EXPECT_EQ(hostSignals("offer").back()["body"]["trustedReconnect"], true);
  answerAndPoll(second);
  ASSERT_TRUE(untilStatus(std::string(text::kTrustedPrefix) + "Ada's phone"));
  EXPECT_EQ(verifications.size(), 1u);
  EXPECT_EQ(approvedAnswers.size(), 2u);

  // Revoking that device ends its connection, and its next request stops at the code step.
  ASSERT_TRUE(link->revokeTrust((*grants)[0]));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(link->current());
  EXPECT_EQ(store->trustedDevices(kLinkHostID).value_or(std::vector<session::TrustedDeviceGrant>{1}).size(),
            0u);
  ASSERT_TRUE(untilWaiting());
  advance(ServiceAccountLink::kUnsubscribedWait);  // the inbox no longer lists the ended request
  ASSERT_TRUE(untilWaiting());
  const std::string third = requestAndOffer();
  EXPECT_FALSE(hostSignals("offer").back()["body"].contains("trustedReconnect"));
  answerAndPoll(third);
  ASSERT_TRUE(waitUntil([&] { return verifications.size() == 2; }));
  EXPECT_EQ(verifications[1].code, viewer->pairingCode(third));
}

TEST_F(AccountLink, RejectingTheCodePostsEndAndAStaleRejectDoesNothing) {
  enable();
  const std::string requestID = requestAndOffer();
  answerAndPoll(requestID);
  ASSERT_TRUE(waitUntil([&] { return verifications.size() == 1; }));
  link->finish(requestID);
  EXPECT_EQ(ended, std::vector<std::string>{std::string(text::kEnded)});
  ASSERT_TRUE(waitUntil([&] { return hostSignals("end").size() == 1; }));
  EXPECT_EQ(hostSignals("end")[0]["requestID"], requestID);
  EXPECT_EQ(viewer->poll(requestID)->state, "closed");
  link->finish(requestID);  // the sheet's late completion
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(approvedAnswers.empty());
}

TEST_F(AccountLink, TransientFailuresBackOffWithARegistrationBeforeEachRetry) {
  enable();
  const auto registrations = [&] { return service->requestsTo("/rest/v1/hosts").size(); };
  const std::size_t registered = registrations();
  session::Json faults = session::Json::array();
  faults.push_back({{"action", "inbox"}, {"actor", "host"}, {"status", 503}, {"times", 6}});
  service->configure({{"linkFaults", faults}});
  clock.started.clear();

  advance(ServiceAccountLink::kUnsubscribedWait);  // the idle wait ends; the inbox fails
  for (const double pause : {2.0, 4.0, 8.0, 16.0, 30.0, 30.0}) {
    // Each pause is a new timer: the clock's record grows by it.
    ASSERT_TRUE(waitUntil([&] { return !clock.started.empty() && clock.started.back().seconds == pause; }))
        << "no pause of " << pause
        << " s; pauses so far: " << ::testing::PrintToString(clock.secondsStarted());
    EXPECT_EQ(statuses.back(), text::kServiceUnavailable);
    EXPECT_EQ(inboxes.back(), std::vector<session::SignalConnection>{});
    const std::size_t before = registrations();
    clock.started.clear();
    advance(pause);
    // Each retry registers again first.
    ASSERT_TRUE(waitUntil([&] { return registrations() > before; }));
  }
  // The seventh inbox works: the loop waits, and the next failure pauses 2 s again.
  ASSERT_TRUE(untilWaiting());
  EXPECT_EQ(statuses.back(), text::kReady);
  EXPECT_EQ(enabledReports, std::vector<bool>{true});
  EXPECT_GT(registrations(), registered + 5);
  service->configure({{"linkFaults", session::Json::array({{{"action", "inbox"}, {"status", 503}}})}});
  clock.started.clear();
  advance(ServiceAccountLink::kUnsubscribedWait);
  ASSERT_TRUE(waitUntil([&] { return !clock.started.empty() && clock.started.back().seconds == 2.0; }));
}

struct InboxCut {
  const char* name;
  const char* encoding;   // the coding the control plane sends whatever was asked for
  const char* then;       // how the connection ends after half the announced answer
  bool headOnly = false;  // instead the head alone, with neither a length nor chunking, before the end
  friend void PrintTo(const InboxCut& c, std::ostream* os) { *os << c.name; }
};
const InboxCut kInboxCuts[] = {
    {"IdentityByFin", "identity", "close"}, {"GzipByFin", "gzip", "close"},
    {"GzipByRst", "gzip", "reset"},         {"DeflateByFin", "deflate", "close"},
    {"ZstdByRst", "zstd", "reset"},         {"HeadThenFin", "identity", "close", true},
};
class CutInboxAnswers : public AccountLink, public testing::WithParamInterface<InboxCut> {};
TEST_P(CutInboxAnswers, AreRetriedAsAnUncompressedCutIsAndLeaveRequestsOn) {
  enable();
  session::Json cut = {{"encoding", GetParam().encoding}, {"then", GetParam().then}};
  if (GetParam().headOnly) cut["headOnly"] = true;
  service->configure(
      {{"linkFaults", session::Json::array({{{"action", "inbox"}, {"actor", "host"}, {"cut", cut}}})}});
  clock.started.clear();
  const std::size_t inboxSignals = hostSignals("inbox").size();
  advance(ServiceAccountLink::kUnsubscribedWait);  // the idle wait ends; the inbox answer is cut
  ASSERT_TRUE(waitUntil([&] { return !clock.started.empty() && clock.started.back().seconds == 2.0; }))
      << "no retry pause; statuses: " << ::testing::PrintToString(statuses);
  EXPECT_EQ(hostSignals("inbox").size(), inboxSignals + 1);
  EXPECT_EQ(statuses.back(), text::kServiceUnavailable);
  EXPECT_TRUE(link->enabled());
  EXPECT_EQ(enabledReports, std::vector<bool>{true});
  // Every request to the control plane asked for an unencoded answer.
  for (const auto& r : service->requestsTo("/control/api/link")) EXPECT_EQ(r["acceptEncoding"], "identity");
  // The retry registers again and reads the next inbox whole.
  advance(2.0);
  ASSERT_TRUE(untilWaiting());
  EXPECT_EQ(statuses.back(), text::kReady);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(text::kCouldNotVerify)), 0);
  EXPECT_EQ(enabledReports, std::vector<bool>{true});
}
INSTANTIATE_TEST_SUITE_P(Table, CutInboxAnswers, testing::ValuesIn(kInboxCuts), testing_support::NamedCase{});

TEST_F(AccountLink, AFailureThatWillNotPassTurnsRequestsOffWithItsText) {
  enable();
  service->configure({{"linkFaults", session::Json::array({{{"action", "inbox"}, {"status", 403}}})}});
  advance(ServiceAccountLink::kUnsubscribedWait);
  ASSERT_TRUE(untilStatus(text::kCouldNotVerify));
  EXPECT_EQ(enabledReports, (std::vector<bool>{true, false}));
  EXPECT_FALSE(link->enabled());
  EXPECT_FALSE(link->notifications());
  const std::size_t inboxCount = hostSignals("inbox").size();
  advance(60);
  testing_support::drainEvents();
  EXPECT_EQ(hostSignals("inbox").size(), inboxCount);
}

TEST_F(AccountLink, TurningRequestsOffWhilePreparingPostsNoOffer) {
  enable();
  bool holding = true;
  LinkCompletion<std::string> held;
  link->prepare = [&](PrepareRequest request, LinkCompletion<std::string> done) {
    prepared.push_back(std::move(request));
    held = std::move(done);
  };
  const std::string requestID = viewer->request(phoneRequest());
  advance(ServiceAccountLink::kUnsubscribedWait);
  ASSERT_TRUE(waitUntil([&] { return prepared.size() == 1; }));
  link->setEnabled(false);
  EXPECT_EQ(ended, std::vector<std::string>{std::string(text::kEnded)});
  ASSERT_TRUE(waitUntil([&] { return hostSignals("end").size() == 1; }));
  held(LinkResult<std::string>("late-offer"));
  holding = false;
  testing_support::drainEvents();
  EXPECT_TRUE(hostSignals("offer").empty());
  EXPECT_NE(statuses.back(), text::kWaitingForCode);
  EXPECT_FALSE(holding);
  EXPECT_EQ(viewer->poll(requestID)->state, "closed");
}

struct BadAnswerCase {
  const char* name;
  bool otherKey;   // the answer is signed by another key than the request
  bool wrongHash;  // the answer names another offer
};
class BadAnswers : public AccountLink, public testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BadAnswers, EndTheConnectionWithTheConnectionText) {
  enable();
  const std::string requestID = requestAndOffer();
  if (GetParam().otherKey) viewer->useKey(*session::P256SigningKey::generate());
  answerAndPoll(requestID,
                GetParam().wrongHash ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt);
  ASSERT_TRUE(untilStatus(text::kEndedOrUnverified));
  EXPECT_EQ(ended, std::vector<std::string>{std::string(text::kEnded)});
  EXPECT_TRUE(verifications.empty());
  EXPECT_TRUE(approvedAnswers.empty());
  EXPECT_TRUE(link->enabled());
  ASSERT_TRUE(waitUntil([&] { return hostSignals("end").size() == 1; }));
}
INSTANTIATE_TEST_SUITE_P(Table, BadAnswers,
                         testing::Values(BadAnswerCase{"SignedByAnotherKey", true, false},
                                         BadAnswerCase{"WrongOfferHash", false, true}),
                         testing_support::NamedCase{});

TEST_F(AccountLink, AReplayedRequestGetsAFreshOfferThatTheReplayerCannotAnswer) {
  enable();
  const std::string requestID = requestAndOffer();
  const auto original = viewer->poll(requestID);
  ASSERT_TRUE(original);
  // The first connection ends; someone replays the viewer's signed request under its identifiers.
  link->finish();
  ASSERT_TRUE(waitUntil([&] { return hostSignals("end").size() == 1; }));
  auto replayer = makeViewer();
  replayer->useClientID(viewer->clientID());
  service->configure({{"dropConnection", requestID}});
  ASSERT_EQ(replayer->postEnvelope(original->request), 200);
  advance(ServiceAccountLink::kUnsubscribedWait);
  ASSERT_TRUE(waitUntil([&] { return hostSignals("offer").size() == 2; }));
  const auto offers = hostSignals("offer");
  EXPECT_NE(offers[0]["envelope"]["payload"], offers[1]["envelope"]["payload"]);
  // The replayer holds no key of the viewer: its answer is refused and no code is shown.
  replayer->useKey(*session::P256SigningKey::generate());
  ASSERT_TRUE(untilWaiting());
  ASSERT_EQ(replayer->answer(requestID, "replayed-answer"), 200);
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(untilStatus(text::kEndedOrUnverified));
  EXPECT_TRUE(verifications.empty());
  EXPECT_TRUE(approvedAnswers.empty());
}

TEST_F(AccountLink, TenLocalCandidatesGoOutAsEightAndTwoAfterTheOffer) {
  enable();
  link->prepare = [&](PrepareRequest request, LinkCompletion<std::string> done) {
    // The session reports its candidates while it prepares, before the offer exists.
    for (int i = 0; i < 10; ++i) request.localCandidate(candidate(i));
    prepared.push_back(request);
    later([done] { done(LinkResult<std::string>("offer-with-trickle")); });
  };
  session::SignalBody body = phoneRequest();
  body.trickle = true;
  const std::string requestID = requestAndOffer(body);
  ASSERT_TRUE(waitUntil([&] { return hostSignals("candidate").size() == 2; }));
  const auto sent = hostSignals("candidate");
  const std::string offerDigest = viewer->poll(requestID)->offer->payloadDigest();
  EXPECT_EQ(sent[0]["body"]["candidates"].size(), 8u);
  EXPECT_EQ(sent[1]["body"]["candidates"].size(), 2u);
  EXPECT_EQ(sent[0]["body"]["descriptionHash"], offerDigest);
  EXPECT_EQ(sent[1]["body"]["candidates"][1]["sdp"], candidate(9).sdp);

  // The viewer's candidates reach the session once, after its answer.
  answerAndPoll(requestID);
  ASSERT_TRUE(waitUntil([&] { return verifications.size() == 1; }));
  ASSERT_EQ(viewer->candidates(requestID, {candidate(100), candidate(101)}), 200);
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(waitUntil([&] { return delivered.size() == 2; }));
  ASSERT_TRUE(untilWaiting());
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(untilWaiting());
  EXPECT_EQ(delivered, (std::vector<session::SignalCandidate>{candidate(100), candidate(101)}));
}

TEST_F(AccountLink, ALinkDestroyedWhileACandidateBatchIsOnItsWaySendsNoMore) {
  enable();
  link->prepare = [&](PrepareRequest request, LinkCompletion<std::string> done) {
    for (int i = 0; i < 20; ++i) request.localCandidate(candidate(i));
    prepared.push_back(request);
    later([done] { done(LinkResult<std::string>("offer-with-trickle")); });
  };
  service->configure(
      {{"linkFaults", session::Json::array({{{"action", "candidate"}, {"actor", "host"}, {"hold", true}}})}});
  session::SignalBody body = phoneRequest();
  body.trickle = true;
  viewer->request(std::move(body));
  advance(ServiceAccountLink::kUnsubscribedWait);
  // The first of three batches is on its way when the link goes.
  ASSERT_TRUE(waitUntil([&] { return service->state()["held"] == 1; }));
  const auto jobs = link->jobCount();
  link.reset();
  service->configure({{"release", true}});
  ASSERT_TRUE(waitUntil([&] { return *jobs == 0; }));
  EXPECT_EQ(hostSignals("candidate").size(), 1u);
}

TEST_F(AccountLink, ANewerRequestOfTheSameDeviceReplacesAnOfferButNotAVerification) {
  enable();
  const std::string first = requestAndOffer();
  const std::string second = viewer->request(phoneRequest());
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(waitUntil([&] { return hostSignals("offer").size() == 2; }));
  EXPECT_EQ(ended, std::vector<std::string>{std::string(text::kEnded)});
  EXPECT_NE(std::ranges::find(statuses, text::kPreviousEnded), statuses.end());
  ASSERT_TRUE(link->current());
  EXPECT_EQ(link->current()->requestID, second);
  EXPECT_EQ(viewer->poll(first)->state, "closed");

  // Once the answer is verified, a newer request waits; the connection ends only when it goes away.
  ASSERT_TRUE(untilWaiting());
  answerAndPoll(second);
  ASSERT_TRUE(waitUntil([&] { return verifications.size() == 1; }));
  ASSERT_TRUE(untilWaiting());
  const std::string third = viewer->request(phoneRequest());
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(untilWaiting());
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(untilWaiting());
  EXPECT_EQ(link->current()->requestID, second);
  EXPECT_EQ(ended.size(), 1u);
  statuses.clear();
  ASSERT_EQ(viewer->cancel(second), 200);
  advance(ServiceAccountLink::kConnectionWait);
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 2; }));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), text::kPreviousEnded);
  ASSERT_TRUE(waitUntil([&] { return link->current() && link->current()->requestID == third; }));
}

struct BrokenTrustCase {
  const char* name;
  bool revoke;  // the grant is removed; otherwise the host's access settings change
};
class BrokenTrust : public AccountLink, public testing::WithParamInterface<BrokenTrustCase> {};

TEST_P(BrokenTrust, BetweenReviewAndApprovalEndsTheTrustedConnection) {
  // A device approved with trust earlier (this computer registered then).
  const auto registered = testing_support::started(store->registerHost(kLinkHostID, "Desk"));
  ASSERT_TRUE(waitUntil([&] { return registered->has_value(); }));
  ASSERT_TRUE(**registered);
  const std::string earlier = viewer->request(phoneRequest());
  const auto connection = viewer->poll(earlier);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(store->trustDevice(*connection, kLinkHostID, hostAccess));
  ASSERT_EQ(viewer->cancel(earlier), 200);

  enable();
  const std::string requestID = requestAndOffer();
  EXPECT_EQ(hostSignals("offer").back()["body"]["trustedReconnect"], true);
  if (GetParam().revoke) {
    const auto grants = store->trustedDevices(kLinkHostID);
    ASSERT_TRUE(grants && grants->size() == 1);
    ASSERT_TRUE(store->removeTrustedDevice((*grants)[0].id, kLinkHostID));
  } else {
    hostAccess.clipboard = !hostAccess.clipboard;
  }
  answerAndPoll(requestID);
  ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
  EXPECT_EQ(ended[0], text::kEnded);
  EXPECT_TRUE(approvedAnswers.empty());
  EXPECT_TRUE(verifications.empty());
  ASSERT_TRUE(waitUntil([&] { return hostSignals("end").size() == 1; }));
  EXPECT_TRUE(hostSignals("approve").empty());
  EXPECT_EQ(statuses.back(), text::kWaitingForCode);  // the trusted path adds no status of its own
}
INSTANTIATE_TEST_SUITE_P(Table, BrokenTrust,
                         testing::Values(BrokenTrustCase{"AccessChanged", false},
                                         BrokenTrustCase{"Revoked", true}),
                         testing_support::NamedCase{});

class AccountLinkWithRealtime : public AccountLink {
 protected:
  void SetUp() override {
    realtime = true;
    AccountLink::SetUp();
  }
};

TEST_F(AccountLinkWithRealtime, ABroadcastEndsTheTenSecondWaitAtOnce) {
  link->setEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return link->notifications() && link->notifications()->subscribed(); }));
  ASSERT_TRUE(waitUntil([&] {
    return link->notifications()->waiting() && !clock.started.empty() &&
           clock.started.back().seconds == ServiceAccountLink::kSubscribedWait;
  }));
  const std::string requestID = viewer->request(phoneRequest());
  // No step of the clock: the service's broadcast wakes the loop, which reviews the request.
  ASSERT_TRUE(untilStatus(text::kWaitingForCode));
  EXPECT_EQ(link->current()->requestID, requestID);
}

TEST_F(AccountLinkWithRealtime, ABroadcastWhosePassFailsForGoodTurnsRequestsOffAndClosesTheSocket) {
  link->setEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return link->notifications() && link->notifications()->subscribed(); }));
  ASSERT_TRUE(waitUntil([&] { return link->notifications()->waiting(); }));
  // The keyring stops answering while the loop waits: the pass the broadcast starts cannot sign.
  secrets.readFailure = platform::SecretStoreFailure::unavailable;
  const std::string topic = realtimeTopic(store->user()->id);
  service->realtime(
      {{"text", session::Json{{"event", "broadcast"}, {"topic", topic}, {"payload", {}}}.dump()}});
  ASSERT_TRUE(untilStatus(text::kCouldNotVerify));
  EXPECT_EQ(enabledReports, (std::vector<bool>{true, false}));
  EXPECT_FALSE(link->notifications());
  ASSERT_TRUE(waitUntil([&] { return service->state()["realtimeCloses"] == session::Json::array({1001}); }));
  secrets.readFailure.reset();
}

}  // namespace
}  // namespace varnex::account

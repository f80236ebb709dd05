/*
 * Tests HostAttachmentBridge, which takes share announcements from one data channel, serves the
 * shared folder through a local workspace, and forwards that workspace's requests to the device
 * one at a time. The fixture builds the bridge over an open fake channel with stepped timers and a
 * wall clock it can set, and records each workspace report as a URL or none plus a name. launch
 * runs a request as a coroutine and keeps its outcome slot in outcomes_, while receive and reply
 * inject device messages as already screened text. Tests cover which shares, folder names and
 * replies are served or refused, how timeouts, grant expiry and channel close end the workspace or
 * the bridge, and that the largest valid replies fit the inbound limit.
 */
#include "runtime/workspace/host_attachment_bridge.h"

#include "rtc/fake/fake_peer_connection.h"
#include "support/named_case.h"
#include "support/qt_test_loop.h"
#include "support/started_task.h"
#include "support/stepped_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace varnex::runtime {
namespace {

using attachments::AttachmentAnnouncement;
using attachments::AttachmentFailure;
using attachments::AttachmentGrant;
using attachments::AttachmentItem;
using attachments::AttachmentReply;
using attachments::AttachmentRequest;
using Outcome = HostAttachmentBridge::Outcome;

// The host and session the bridge is built for; grants made with these pass the bridge's session
// check.
constexpr const char* kHost = "host-1";
constexpr const char* kHostAttachmentBridgeSession = "session-1";

struct WorkspaceReport {
  std::optional<std::string> url;
  std::optional<std::string> name;
};

class BridgeTest : public testing::Test {
 protected:
  BridgeTest() {
    testing_support::application();
    // The fake channel starts open, so the bridge's sends are recorded in its sent list.
    channel_ = std::make_shared<rtc::FakeDataChannel>("brevont.attachments.v1", rtc::DataChannelInit{},
                                                      rtc::DataChannelState::open);
    bridge_ = HostAttachmentBridge::create(channel_, kHost, kHostAttachmentBridgeSession, timers_,
                                           [this] { return wall_; });
    bridge_->setWorkspaceHook([this](const auto& url, const auto& name) {
      // A report with no URL means no workspace is listening; a URL is recorded as its string
      // form.
      reports_.push_back({url ? std::optional(url->string()) : std::nullopt, name});
    });
  }
  ~BridgeTest() override {
    // Closing before the members go ends any workspace and settles pending requests while the
    // fixture's hooks and slots still exist.
    bridge_->close();
    testing_support::spinUntil([] { return true; });
  }

  AttachmentGrant grant(std::string name = "Photos") {
    // Each call makes a new grant stamped at the current wall_, so two calls do not give the same
    // grant.
    return AttachmentGrant::make(kHost, kHostAttachmentBridgeSession, name, wall_);
  }
  // One message as the session hands it over once it has screened it.
  void receive(const std::string& text) { bridge_->onMessage(channel_, text); }
  void share(const AttachmentGrant& g) {
    receive(attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value());
  }
  // Shares a folder and waits until its workspace listens.
  AttachmentGrant serving() {
    const auto g = grant();
    share(g);
    EXPECT_TRUE(
        testing_support::spinUntil([&] { return !reports_.empty() && reports_.back().url.has_value(); }));
    return g;
  }
  // Starts a request; its outcome lands in the returned slot once it ends. The request holds the bridge,
  // and the slot is the request's own: one still pending when the fixture goes writes nowhere it has gone.
  const std::optional<Outcome>& launch(AttachmentRequest request) {
    // started returns a shared slot that outcomes_ keeps, so the returned reference stays valid
    // even when the vector grows.
    return *outcomes_.emplace_back(testing_support::started(
        [](std::shared_ptr<HostAttachmentBridge> bridge, AttachmentRequest r) -> QCoro::Task<Outcome> {
          co_return co_await bridge->request(std::move(r));
        }(bridge_, std::move(request))));
  }
  // A stat of the root item under the given grant.
  AttachmentRequest stat(const AttachmentGrant& g) { return AttachmentRequest::make(g, "stat", "root"); }
  std::string sentID(std::size_t index) {
    // Decodes the request at that send index to get the ID a reply must answer.
    return AttachmentRequest::decode(channel_->sent.at(index).textView()).value().id;
  }
  void reply(AttachmentReply r) { receive(attachments::encode(r.toJson()).value()); }

  testing_support::SteppedClock timers_;
  double wall_ = 1'800'000'000;
  std::shared_ptr<rtc::FakeDataChannel> channel_;
  std::shared_ptr<HostAttachmentBridge> bridge_;
  std::vector<WorkspaceReport> reports_;
  std::vector<std::shared_ptr<std::optional<Outcome>>> outcomes_;
};

// A valid non-root item under a fixed ID; the tests change only its name.
AttachmentItem item(std::string name = "a") {
  return {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", std::move(name), false, 1, 2, std::string(64, 'a')};
}

TEST_F(BridgeTest, ValidShareEndsTheOldStateThenReportsTheListeningWorkspace) {
  serving();
  // The first report ends the earlier state with no URL, and the second carries the new listening
  // workspace.
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_FALSE(reports_[0].url);
  EXPECT_EQ(reports_[1].name, "Photos");
  EXPECT_TRUE(reports_[1].url->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(*reports_[1].url, bridge_->workspace()->url());
}

TEST_F(BridgeTest, SecondShareEndsTheFirstWorkspaceBeforeTheNewOne) {
  serving();
  auto first = bridge_->workspace();
  serving();
  // Sharing again stops the first workspace, reports no URL, then reports a new workspace at a
  // different URL.
  EXPECT_TRUE(first->stopped());
  ASSERT_EQ(reports_.size(), 4u);
  EXPECT_FALSE(reports_[2].url);
  EXPECT_NE(reports_[3].url, reports_[1].url);
}

struct RefusedShare {
  const char* name;
  std::function<std::string(AttachmentGrant)> announce;
};

class RefusedShares : public BridgeTest, public testing::WithParamInterface<RefusedShare> {};
// A refused share still ends the running workspace and its grant, but leaves the bridge open for a
// later valid share.
TEST_P(RefusedShares, EndTheWorkspaceAndStartNone) {
  serving();
  receive(GetParam().announce(grant()));
  EXPECT_FALSE(bridge_->workspace());
  EXPECT_FALSE(bridge_->grant());
  EXPECT_FALSE(bridge_->closed());
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_FALSE(reports_[2].url);
}
const RefusedShare kRefused[] = {
    {"OtherSession",
     [](AttachmentGrant g) {
       g.sessionID = "session-2";
       return attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value();
     }},
    {"TooFarAhead",
     [](AttachmentGrant g) {
       // Two seconds past the expiry that make sets is further ahead than the bridge allows.
       g.expiresAt += 2;
       return attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value();
     }},
    {"OtherKind",
     [](AttachmentGrant g) {
       // The grant is valid, but the announcement's kind is stop instead of share.
       return attachments::encode(AttachmentAnnouncement{"stop", g}.toJson()).value();
     }},
    {"NoGrant", [](AttachmentGrant) { return std::string(R"({"kind":"share"})"); }},
    {"NameWithSlash",
     [](AttachmentGrant g) {
       g.name = "a/b";
       return attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value();
     }},
    {"NameWithFormatCharacter",
     [](AttachmentGrant g) {
       g.name =
           "Photos\xE2\x80\xAE"
           "gpj";  // right-to-left override
       return attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value();
     }},
    {"NameDotDot",
     [](AttachmentGrant g) {
       g.name = "..";
       return attachments::encode(AttachmentAnnouncement{"share", g}.toJson()).value();
     }},
};
INSTANTIATE_TEST_SUITE_P(Table, RefusedShares, testing::ValuesIn(kRefused), testing_support::NamedCase{});

struct FolderNameCase {
  const char* name;
  std::string folder;
  bool served;
  // gtest prints only the case name when it shows this parameter.
  friend void PrintTo(const FolderNameCase& c, std::ostream* os) { *os << c.name; }
};

// Names that mislead or break paths are refused and the owner is told; emoji sequences and scripts that
// need joiners, variation selectors or soft hyphens are served.
const FolderNameCase kFolderNames[] = {
    {"Plain", "Photos", true},
    {"FamilyEmoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467 Holidays", true},
    {"VariationSelector", "\u2764\uFE0F", true},
    {"SoftHyphen", "Donau\u00ADdampf", true},
    {"NonJoiner", "\u0645\u200C\u0631", true},
    {"RightToLeftOverride", "Photos\u202Egpj", false},
    {"FirstStrongIsolate", "a\u2068b", false},
    {"C1Control", "a\u0085b", false},
    {"C0Control", "a\x01b", false},
    {"Slash", "a/b", false},
    {"Backslash", "a\\b", false},
    {"Dot", ".", false},
    {"DotDot", "..", false},
};

class FolderNames : public BridgeTest, public testing::WithParamInterface<FolderNameCase> {};
TEST_P(FolderNames, AreServedOrRefusedWithANotice) {
  int refusals = 0;
  bridge_->setRefusalHook([&] { ++refusals; });
  share(grant(GetParam().folder));
  if (GetParam().served) {
    ASSERT_TRUE(
        testing_support::spinUntil([&] { return !reports_.empty() && reports_.back().url.has_value(); }));
    EXPECT_EQ(reports_.back().name, GetParam().folder);
    EXPECT_EQ(refusals, 0);
  } else {
    // A refused name leaves no workspace, calls the refusal hook once and ends on a report without
    // a URL.
    EXPECT_FALSE(bridge_->workspace());
    EXPECT_EQ(refusals, 1);
    ASSERT_FALSE(reports_.empty());
    EXPECT_FALSE(reports_.back().url);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, FolderNames, testing::ValuesIn(kFolderNames), testing_support::NamedCase{});

// The device names the folder once more in its root item's stat: that name reaches the listing, and a
// grant that passed with a plain name is refused as a grant with the root's name would have been.
const FolderNameCase kRootNames[] = {
    {"Plain", "Photos", true},
    {"FamilyEmoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467 Holidays", true},
    {"NoncharacterFFFE", "Photos\xEF\xBF\xBE", false},
    {"RightToLeftOverride", "Photos\u202Egpj", false},
    {"LineSeparator", "Photos\u2028Private", false},
    {"ZeroWidthSpace", "Pho\u200Btos", false},
};

class RootNames : public BridgeTest, public testing::WithParamInterface<FolderNameCase> {};
TEST_P(RootNames, AreServedOrRefusedAsTheGrantsNameIs) {
  int refusals = 0;
  bridge_->setRefusalHook([&] {
    // Told after the no-workspace report, as for a refused grant.
    EXPECT_FALSE(reports_.back().url);
    ++refusals;
  });
  const auto g = serving();
  // The device's reply carries a root item, flagged as a folder, whose name is the one under test.
  auto& outcome = launch(stat(g));
  auto answer = AttachmentReply::to(sentID(0));
  answer.item = AttachmentItem{"root", GetParam().folder, true, 0, 2, std::string(64, 'a')};
  reply(answer);
  ASSERT_TRUE(outcome);
  if (GetParam().served) {
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->item->name, GetParam().folder);
    EXPECT_TRUE(bridge_->workspace());
    EXPECT_EQ(refusals, 0);
  } else {
    // A bad root name fails the request as invalid and also drops the workspace and the grant, as
    // a refused share would.
    EXPECT_EQ(outcome->error(), AttachmentFailure::invalid);
    EXPECT_FALSE(bridge_->workspace());
    EXPECT_FALSE(bridge_->grant());
    EXPECT_EQ(refusals, 1);
    EXPECT_FALSE(reports_.back().url);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, RootNames, testing::ValuesIn(kRootNames), testing_support::NamedCase{});

TEST_F(BridgeTest, AnotherItemsStatIsNotTakenForTheRoot) {
  int refusals = 0;
  bridge_->setRefusalHook([&] { ++refusals; });
  const auto g = serving();
  // Only the root's stat names the folder; a listed item's bad name is the workspace's to leave out.
  auto& outcome = launch(AttachmentRequest::make(g, "stat", item().id));
  auto answer = AttachmentReply::to(sentID(0));
  // The bad name sits on a listed item and not on the root, so it fails neither the request nor
  // the workspace.
  answer.item = item("a\u202Eb");
  reply(answer);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->has_value());
  EXPECT_TRUE(bridge_->workspace());
  EXPECT_EQ(refusals, 0);
}

TEST_F(BridgeTest, ItsChannelClosingClosesTheBridgeAndAnotherChannelIsIgnored) {
  serving();
  // A channel the viewer opened under the same label is not the session's: its traffic and its close
  // change nothing.
  auto impostor = std::make_shared<rtc::FakeDataChannel>("brevont.attachments.v1", rtc::DataChannelInit{},
                                                         rtc::DataChannelState::open);
  // Traffic from another channel, or from none, is ignored instead of being decoded, so it cannot
  // close the bridge.
  bridge_->onMessage(impostor, "{\"neither\":1}");
  bridge_->onMessage(nullptr, "{\"neither\":1}");
  bridge_->onClose(impostor);
  EXPECT_FALSE(bridge_->closed());
  EXPECT_TRUE(bridge_->workspace());
  // Only the close of the bridge's own channel ends the bridge, its workspace and the workspace's
  // URL.
  bridge_->onClose(channel_);
  EXPECT_TRUE(bridge_->closed());
  EXPECT_FALSE(bridge_->workspace());
  EXPECT_FALSE(reports_.back().url);
}

TEST_F(BridgeTest, RequestsGoOneAtATimeAndTheSeventeenthIsRefused) {
  const auto g = serving();
  // Sixteen requests are accepted, one in flight and fifteen waiting; the seventeenth fails at
  // once as revoked.
  for (int i = 0; i < 16; ++i) launch(stat(g));
  auto& seventeenth = launch(stat(g));
  ASSERT_TRUE(seventeenth);
  EXPECT_EQ(seventeenth->error(), AttachmentFailure::revoked);
  EXPECT_EQ(channel_->sent.size(), 1u);
  auto answer = AttachmentReply::to(sentID(0));
  answer.item = item();
  reply(answer);
  ASSERT_TRUE(*outcomes_[0]);
  EXPECT_EQ((*outcomes_[0])->value().item, item());
  // The second queued request is sent only after the first one's reply.
  EXPECT_EQ(channel_->sent.size(), 2u);  // the next goes only now
  EXPECT_FALSE(*outcomes_[1]);
}

TEST_F(BridgeTest, GrantMismatchFailsWithoutSending) {
  serving();
  // A freshly made grant is not the one being served, so the request fails before anything goes on
  // the channel.
  auto& outcome = launch(stat(grant()));
  EXPECT_EQ(outcome->error(), AttachmentFailure::revoked);
  EXPECT_TRUE(channel_->sent.empty());
}

TEST_F(BridgeTest, ReplyWithErrorFailsOnlyThatRequest) {
  const auto g = serving();
  auto& outcome = launch(stat(g));
  auto answer = AttachmentReply::to(sentID(0));
  answer.error = "The folder request was rejected.";
  reply(answer);
  // A device-side error fails just this request as unavailable and keeps the workspace.
  EXPECT_EQ(outcome->error(), AttachmentFailure::unavailable);
  EXPECT_TRUE(bridge_->workspace());
}

struct BrokenReply {
  const char* name;
  std::function<void(AttachmentReply&)> change;
  // Whether the broken reply fails the request and ends the workspace, or is still accepted.
  bool endsWorkspace;
};
class BrokenReplies : public BridgeTest, public testing::WithParamInterface<BrokenReply> {};
TEST_P(BrokenReplies, EndTheWorkspaceWithInvalid) {
  const auto g = serving();
  auto& outcome = launch(stat(g));
  auto answer = AttachmentReply::to(sentID(0));
  GetParam().change(answer);
  reply(answer);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->has_value(), !GetParam().endsWorkspace);
  EXPECT_EQ(!bridge_->workspace(), GetParam().endsWorkspace);
}
const BrokenReply kBroken[] = {
    {"SixtyFourItems", [](auto& r) { r.items = std::vector<AttachmentItem>(64, item()); }, false},
    {"SixtyFiveItems", [](auto& r) { r.items = std::vector<AttachmentItem>(65, item()); }, true},
    {"InvalidItem", [](auto& r) { r.item = item(".."); }, true},
    {"InvalidListedItem",
     [](auto& r) {
       // A tab in one listed item's name spoils the whole listing.
       r.items = std::vector<AttachmentItem>{item(), item("a\tb")};
     },
     true},
    {"Data9216", [](auto& r) { r.data = std::vector<std::uint8_t>(9216); }, false},
    {"Data9217", [](auto& r) { r.data = std::vector<std::uint8_t>(9217); }, true},
};
INSTANTIATE_TEST_SUITE_P(Table, BrokenReplies, testing::ValuesIn(kBroken), testing_support::NamedCase{});

TEST_F(BridgeTest, UnsolicitedReplyClosesTheBridge) {
  serving();
  // A reply to an ID that was never sent closes the bridge and its channel, and later requests are
  // refused.
  reply(AttachmentReply::to("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
  EXPECT_TRUE(bridge_->closed());
  EXPECT_EQ(channel_->closeCalls, 1);
  auto& after = launch(stat(grant()));
  EXPECT_EQ(after->error(), AttachmentFailure::revoked);
}

TEST_F(BridgeTest, UndecodableMessageClosesTheBridge) {
  // A message that is neither an announcement nor a reply closes the bridge, even before any
  // share.
  receive("{\"neither\":1}");
  EXPECT_TRUE(bridge_->closed());
}

TEST_F(BridgeTest, NoReplyWithinFifteenSecondsEndsTheWorkspaceAndFailsTheQueue) {
  const auto g = serving();
  auto& first = launch(stat(g));
  auto& second = launch(stat(g));
  // At 14.9 s nothing has settled; at 15 s the in-flight request and the one waiting behind it
  // both fail as revoked.
  timers_.advance(14.9);
  EXPECT_FALSE(first);
  timers_.advance(0.1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->error(), AttachmentFailure::revoked);
  EXPECT_EQ(second->error(), AttachmentFailure::revoked);
  EXPECT_FALSE(bridge_->workspace());
  // Only the first request ever went out; the waiting one was failed from the queue without being
  // sent.
  EXPECT_EQ(channel_->sent.size(), 1u);
  EXPECT_EQ(bridge_->queued(), 0);
}

TEST_F(BridgeTest, EachRequestGetsItsOwnFifteenSeconds) {
  const auto g = serving();
  auto& first = launch(stat(g));
  auto& second = launch(stat(g));
  // Answering at 10 s sends the second request then, so its deadline is 25 s and not 15 s.
  timers_.advance(10);
  auto answer = AttachmentReply::to(sentID(0));
  answer.item = item();
  reply(answer);
  ASSERT_TRUE(first && first->has_value());
  ASSERT_EQ(channel_->sent.size(), 2u);  // the second went out at 10 s
  timers_.advance(14.9);
  EXPECT_FALSE(second);
  EXPECT_TRUE(bridge_->workspace());
  timers_.advance(0.1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error(), AttachmentFailure::revoked);
  EXPECT_FALSE(bridge_->workspace());
}

TEST_F(BridgeTest, GrantExpiryWhileReadingEndsTheWorkspace) {
  const auto g = serving();
  // A one-byte read at offset 0, carrying the item's etag.
  auto& reading = launch(AttachmentRequest::make(g, "read", item().id, {}, 0, 1, item().etag));
  // Setting wall time to the grant's expiry and advancing the timers lets the bridge notice the
  // expiry while the read is still pending.
  wall_ = g.expiresAt;
  timers_.advance(900);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->error(), AttachmentFailure::revoked);
  EXPECT_FALSE(bridge_->workspace());
  EXPECT_FALSE(reports_.back().url);
}

TEST_F(BridgeTest, AfterCloseMessagesAreIgnoredAndRequestsRefused) {
  // A closed bridge ignores even a valid share and refuses requests without sending.
  bridge_->close();
  receive(attachments::encode(AttachmentAnnouncement{"share", grant()}.toJson()).value());
  EXPECT_FALSE(bridge_->workspace());
  EXPECT_EQ(launch(stat(grant()))->error(), AttachmentFailure::revoked);
}

TEST(AttachmentChannelLimit, TheLargestValidRepliesFitTheInboundLimit) {
  // A full page of 64 entries with 512-byte names under a folder with a 512-byte name, and a read of
  // 9,216 bytes: the largest replies of a store (names that JSON must escape aside).
  AttachmentReply page = AttachmentReply::to("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  // The root item has a 512-byte name and extreme numeric fields, so the page is as large as the
  // test can make it.
  page.item = AttachmentItem{"root", std::string(512, 'n'), true, 0, -99'999'999'999, std::string(64, 'f')};
  page.items = std::vector<AttachmentItem>(
      64, AttachmentItem{"7C9E6679-7425-40DE-944B-E07FC1F90AE7", std::string(512, 'n'), false,
                         107'374'182'400, -99'999'999'999, std::string(64, 'f')});
  // Setting a next page makes the cursor field part of the encoded size.
  page.nextPage = 63;
  const auto pageBytes = attachments::encode(page.toJson()).value().size();
  AttachmentReply read = AttachmentReply::to("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  // A full 9,216-byte read together with a 64-character digest.
  read.data = std::vector<std::uint8_t>(9216, 0xFF);
  read.sha256 = std::string(64, 'f');
  const auto readBytes = attachments::encode(read.toJson()).value().size();
  EXPECT_LE(pageBytes, HostAttachmentBridge::kMaxInboundBytes) << pageBytes;
  EXPECT_LE(readBytes, HostAttachmentBridge::kMaxInboundBytes) << readBytes;
  EXPECT_GT(pageBytes, 4096u);  // the general 4,096-byte screen would refuse both
  EXPECT_GT(readBytes, 4096u);
}

}  // namespace
}  // namespace varnex::runtime

// The checks every control-plane reply passes before the request loop sees it.
#include "account/control_plane_reply.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>

namespace varnex::account {
namespace {

// Builds count ICE server entries, each with the one given URL, so a table row sets both the size
// of the list and the URL to check.
session::Json servers(int count, const std::string& url = "stun:stun.example.org:3478") {
  session::Json list = session::Json::array();
  for (int i = 0; i < count; ++i) list.push_back({{"urls", {url}}});
  return list;
}

// Every request gets its index as its requestID, so a decoded list shows whether order was kept;
// the other fields are the same in each entry.
session::Json requests(int count) {
  session::Json request = {{"payload", "cA=="}, {"signature", "c2ln"}, {"publicKey", "a2V5"}};
  session::Json list = session::Json::array();
  for (int i = 0; i < count; ++i)
    list.push_back({{"requestID", std::to_string(i)},
                    {"hostID", "h"},
                    {"clientID", "c"},
                    {"clientName", "n"},
                    {"state", "requested"},
                    {"request", request}});
  return list;
}

struct ReplyCase {
  const char* name;
  std::string body;
  // When set, the kind decoding must fail with; when empty, the body must decode.
  std::optional<AccountErrorKind> error;  // none: accepted
};

// The rows bracket the bounds: 8 servers and 32 requests decode while 9 and 33 are rejected; a bad
// or empty URL list is rejected; text that is not JSON or a requests field that is not a list is a
// malformed reply.
const ReplyCase kReplies[] = {
    {"EmptyObject", "{}", std::nullopt},
    {"EightServersAndThirtyTwoRequests",
     session::Json{{"iceServers", servers(8)}, {"requests", requests(32)}}.dump(), std::nullopt},
    {"NineServers", session::Json{{"iceServers", servers(9)}}.dump(), AccountErrorKind::rejected},
    {"ThirtyThreeRequests", session::Json{{"requests", requests(33)}}.dump(), AccountErrorKind::rejected},
    {"StunURLWithASpace", session::Json{{"iceServers", servers(1, "stun:a b")}}.dump(),
     AccountErrorKind::rejected},
    {"ServerWithoutURLs", R"({"iceServers":[{"urls":[]}]})", AccountErrorKind::rejected},
    {"HttpURL", session::Json{{"iceServers", servers(1, "http://x")}}.dump(), AccountErrorKind::rejected},
    {"NotJson", "{", AccountErrorKind::malformedReply},
    {"RequestsNotAList", R"({"requests":{}})", AccountErrorKind::malformedReply},
};

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, AreAcceptedOrRefusedWhole) {
  const auto reply = decodeLinkReply(GetParam().body);
  if (!GetParam().error) {
    // On an unexpected failure the message prints the error kind as a number, because the enum has
    // no printer here.
    ASSERT_TRUE(reply) << static_cast<int>(reply.error().kind);
    return;
  }
  // A refused body yields no partial reply, only the error.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, *GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::ValuesIn(kReplies), testing_support::NamedCase{});

// Fields the body leaves out, here the connection, stay empty rather than defaulted.
TEST(Replies, KeepWhatTheyCarry) {
  const auto reply =
      decodeLinkReply(session::Json{{"iceServers", servers(2)}, {"requests", requests(3)}}.dump());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->iceServers && reply->requests);
  EXPECT_EQ(reply->iceServers->size(), 2u);
  // The third request carries requestID "2", which shows the list kept the order it was sent in.
  EXPECT_EQ((*reply->requests)[2].requestID, "2");
  EXPECT_FALSE(reply->connection);
}

struct HostListCase {
  const char* name;
  std::string body;
  std::size_t hosts;  // how many come back when it decodes
  bool decodes;
};

// Unknown fields such as "extra" are ignored, but the key must be spelled public_key, and online
// must be present and a boolean; any one bad host fails the whole list.
const HostListCase kHostLists[] = {
    {"TwoHosts",
     R"({"hosts":[{"id":"a","name":"Desk","public_key":"k1","online":true},)"
     R"({"id":"b","name":"Attic","public_key":"k2","online":false,"extra":1}]})",
     2, true},
    {"NoHosts", R"({"hosts":[]})", 0, true},
    {"ListMissing", "{}", 0, false},
    {"ListNotAList", R"({"hosts":{}})", 0, false},
    {"OnlineMissing", R"({"hosts":[{"id":"a","name":"Desk","public_key":"k1"}]})", 0, false},
    {"KeyInCamelCase", R"({"hosts":[{"id":"a","name":"Desk","publicKey":"k1","online":true}]})", 0, false},
    {"OnlineAsText", R"({"hosts":[{"id":"a","name":"Desk","public_key":"k1","online":"yes"}]})", 0, false},
    {"NotJson", R"({"hosts":[)", 0, false},
};

class HostLists : public testing::TestWithParam<HostListCase> {};

TEST_P(HostLists, DecodeWholeOrNotAtAll) {
  const auto& c = GetParam();
  const auto hosts = decodeHostList(c.body);
  if (!c.decodes) {
    ASSERT_FALSE(hosts);
    // Every refusal of a host list, whether bad JSON or a bad field, is reported as a malformed
    // reply.
    EXPECT_EQ(hosts.error().kind, AccountErrorKind::malformedReply);
    return;
  }
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), c.hosts);
}
INSTANTIATE_TEST_SUITE_P(Table, HostLists, testing::ValuesIn(kHostLists), testing_support::NamedCase{});

TEST(HostLists, KeepEachHostAsListed) {
  const auto hosts = decodeHostList(kHostLists[0].body);
  ASSERT_TRUE(hosts);
  // Each host keeps its id, name, key and online flag in the order of the body.
  EXPECT_EQ((*hosts)[0], (session::RegisteredHost{"a", "Desk", "k1", true}));
  EXPECT_EQ((*hosts)[1], (session::RegisteredHost{"b", "Attic", "k2", false}));
}

}  // namespace
}  // namespace varnex::account

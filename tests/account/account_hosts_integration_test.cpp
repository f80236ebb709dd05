// The owner's registered computers through the account store, against the local account service over
// real HTTP: the control plane's list ("api/hosts") and the removal of an offline computer from the
// service's host table, with every check that keeps a removal from reaching the wrong row.
#include "account/account_store_fixture.h"
#include "account/account_task.h"
#include "support/local_account_service.h"
#include "support/named_case.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnex::account {
namespace {

using testing_support::kHostID;
using testing_support::LocalAccountService;
using testing_support::waitUntil;

constexpr const char* kOwner = "owner@example.org";
// A second computer of the owner, planted in the table; its key holds "+", "/" and "=".
constexpr const char* kAtticID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kAtticKey = "MFkw+EwY/HKoZIzj0CAQY==";
constexpr const char* kAtticKeyInQuery = "MFkw%2BEwY%2FHKoZIzj0CAQY%3D%3D";
constexpr const char* kGoneID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";  // in no table

std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

class Hosts : public testing::Test, public StoreFixture {
 protected:
  void SetUp() override {
    service = std::make_unique<LocalAccountService>();
    ASSERT_TRUE(service->running());
    store = makeStore(service->baseURL(), service->publishableKey(), false, service->baseURL() + "control/");
    finish(store->requestCode(kOwner));
    const auto code = service->codeFor(kOwner);
    ASSERT_TRUE(code);
    finish(store->verifyCode(kOwner, *code));
    ASSERT_TRUE(store->user());
    ownerID = store->user()->id;
    ASSERT_TRUE(finish(store->registerHost(std::string(kHostID), "Desk")));
    // Rows of the owner and of another account.
    ASSERT_FALSE(service->sessionFor("other@example.org").empty());
    const std::string otherOwner = service->state()["users"]["other@example.org"].get<std::string>();
    service->configure(
        {{"hosts",
          {{{"id", kAtticID}, {"owner_id", ownerID}, {"name", "Attic"}, {"public_key", kAtticKey}},
           {{"id", kGoneID},
            {"owner_id", otherOwner},
            {"name", "Someone else's"},
            {"public_key", kAtticKey}}}}});
  }
  void TearDown() override {
    if (service && service->running()) {
      EXPECT_EQ(service->state()["violations"], session::Json::array());
    }
  }

  [[nodiscard]] session::Json requests(const std::string& path, const std::string& method) {
    session::Json out = session::Json::array();
    for (const auto& r : service->requestsTo(path))
      if (r["method"] == method) out.push_back(r);
    return out;
  }
  [[nodiscard]] bool tableHolds(const std::string& id) {
    const session::Json state = service->state();
    for (const auto& row : state["hosts"])
      if (row["id"] == id) return true;
    return false;
  }
  [[nodiscard]] session::RegisteredHost attic(bool online = false) const {
    return session::RegisteredHost{kAtticID, "Attic", kAtticKey, online};
  }
  // The next request to `path` is held until the test releases it: before the service reads it, or with
  // `answered`, once the service has answered it (the answer waits).
  void hold(const std::string& path, bool answered = false) {
    service->configure(
        {{"faults", session::Json::array({{{"path", path}, {answered ? "holdReply" : "hold", true}}})}});
  }

  std::unique_ptr<LocalAccountService> service;
  std::unique_ptr<ServiceAccountStore> store;
  std::string ownerID;
};

TEST_F(Hosts, ListsTheOwnersComputersAsTheControlPlaneSeesThem) {
  service->configure({{"online", {{std::string(kHostID), true}}}});
  const auto hosts = finish(store->listHosts());
  ASSERT_TRUE(hosts) << hosts.error().userText();
  const auto hostKey = store->identityPublicKey("host");
  ASSERT_TRUE(hostKey);
  EXPECT_EQ(*hosts, (std::vector<session::RegisteredHost>{{std::string(kHostID), "Desk", *hostKey, true},
                                                          {kAtticID, "Attic", kAtticKey, false}}));
  // A GET to the control plane: the bearer token and the JSON content type, no client key.
  const auto asked = requests("/control/api/hosts", "GET");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["authorization"], "Bearer " + store->storedSession()->session.accessToken);
  EXPECT_EQ(asked[0]["contentType"], "application/json");
  EXPECT_TRUE(asked[0]["apikey"].is_null());
}

TEST_F(Hosts, AListThatDoesNotDecodeOrAFailedServiceIsAnError) {
  service->configure({{"faults", session::Json::array({{{"path", "/control/api/hosts"},
                                                        {"status", 200},
                                                        {"body", R"({"hosts":[{"id":"a","name":"n"}]})"}},
                                                       {{"path", "/control/api/hosts"}, {"status", 503}}})}});
  const auto partial = finish(store->listHosts());
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, AccountErrorKind::malformedReply);
  // A removal whose listing fails fails with it, and deletes nothing.
  const auto removed = finish(store->removeHost(attic()));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, AccountErrorKind::serviceUnavailable);
  EXPECT_TRUE(requests("/rest/v1/hosts", "DELETE").empty());
  EXPECT_TRUE(tableHolds(kAtticID));
}

// The head without a length or chunking, then the connection's end: the list was cut before its first
// byte, a failure to try again, not a malformed list. The network library sends a GET once more when the
// connection ended as its reply was being read: the second is cut the same way.
TEST_F(Hosts, AListCutBeforeItsFirstByteIsATransientFailure) {
  service->configure(
      {{"faults",
        session::Json::array(
            {{{"path", "/control/api/hosts"}, {"answerText", ""}, {"framing", "close"}, {"times", 2}}})}});
  const auto hosts = finish(store->listHosts());
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().kind, AccountErrorKind::network) << hosts.error().userText();
  EXPECT_TRUE(isTransient(hosts.error()));
  EXPECT_GE(requests("/control/api/hosts", "GET").size(), 1u);
  EXPECT_LE(requests("/control/api/hosts", "GET").size(), 2u);
}

struct RemovalPage {
  const char* name;
  const char* framing;  // how the page's end is told: its last chunk, or the end of the connection
  friend void PrintTo(const RemovalPage& c, std::ostream* os) { *os << c.name; }
};
const RemovalPage kRemovalPages[] = {{"InChunks", "chunked"}, {"EndedByTheConnection", "close"}};

class RemovalAnsweredWithAPage : public Hosts, public testing::WithParamInterface<RemovalPage> {};

// The removal's answer is never read: a page without a length for its body is a removal all the same (the
// service's own answer, a 204, has no body at all). A DELETE may be sent once more when the connection
// ended as its reply was being read: the second gets the page as well.
TEST_P(RemovalAnsweredWithAPage, Succeeds) {
  service->configure({{"faults", session::Json::array({{{"path", "/rest/v1/hosts"},
                                                        {"method", "DELETE"},
                                                        {"status", 200},
                                                        {"answerText", "<html><body>Removed.</body></html>"},
                                                        {"framing", GetParam().framing},
                                                        {"times", 2}}})}});
  const auto removed = finish(store->removeHost(attic()));
  EXPECT_TRUE(removed) << removed.error().userText();
  EXPECT_GE(requests("/rest/v1/hosts", "DELETE").size(), 1u);
  EXPECT_LE(requests("/rest/v1/hosts", "DELETE").size(), 2u);
  EXPECT_FALSE(tableHolds(kAtticID));
  EXPECT_TRUE(tableHolds(std::string(kHostID)));
}

INSTANTIATE_TEST_SUITE_P(Table, RemovalAnsweredWithAPage, testing::ValuesIn(kRemovalPages),
                         testing_support::NamedCase{});

TEST_F(Hosts, WithoutAControlPlaneNothingIsAsked) {
  auto plain = makeStore(service->baseURL(), service->publishableKey());
  const std::size_t before = service->state()["requests"].size();
  const auto hosts = finish(plain->listHosts());
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().kind, AccountErrorKind::unconfigured);
  EXPECT_EQ(service->state()["requests"].size(), before);
}

struct RemovalCase {
  const char* name;
  session::RegisteredHost record;  // as the caller last saw it
  bool listedOnline = false;       // the control plane lists the attic online now
  bool signedOut = false;
  std::optional<AccountErrorKind> error = std::nullopt;  // none: removed (or already gone)
  bool asksTheList = true;
  bool deletes = false;
};

const RemovalCase kRemovals[] = {
    {"OfflineAndUnchangedIsDeleted",
     {kAtticID, "Attic", kAtticKey, false},
     false,
     false,
     std::nullopt,
     true,
     true},
    {"AlreadyGoneSendsNothing", {kGoneID, "Gone", kAtticKey, false}, false, false, std::nullopt, true, false},
    {"SeenOnlineByTheCaller",
     {kAtticID, "Attic", kAtticKey, true},
     false,
     false,
     AccountErrorKind::rejected,
     false,
     false},
    {"BackOnlineNow",
     {kAtticID, "Attic", kAtticKey, false},
     true,
     false,
     AccountErrorKind::hostOnline,
     true,
     false},
    {"ListedWithAnotherKey",
     {kAtticID, "Attic", "MFkwEwYHKoZIzj0CAQY=", false},
     false,
     false,
     AccountErrorKind::rejected,
     true,
     false},
    {"NotAnIdentifier",
     {"attic", "Attic", kAtticKey, false},
     false,
     false,
     AccountErrorKind::rejected,
     false,
     false},
    {"SignedOut",
     {kAtticID, "Attic", kAtticKey, false},
     false,
     true,
     AccountErrorKind::rejected,
     false,
     false},
};

class Removals : public Hosts, public testing::WithParamInterface<RemovalCase> {};

TEST_P(Removals, FollowEveryCheck) {
  const auto& c = GetParam();
  if (c.listedOnline) service->configure({{"online", {{std::string(kAtticID), true}}}});
  if (c.signedOut) finish(store->signOut());
  const auto removed = finish(store->removeHost(c.record));
  if (c.error) {
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, *c.error) << removed.error().userText();
  } else {
    ASSERT_TRUE(removed) << removed.error().userText();
  }
  if (c.error == AccountErrorKind::hostOnline) {
    EXPECT_EQ(
        removed.error().userText(),
        "This computer is back online. Turn off connection requests on that computer before removing it.");
  }
  EXPECT_EQ(requests("/control/api/hosts", "GET").size(), c.asksTheList ? 1u : 0u);
  const auto deletes = requests("/rest/v1/hosts", "DELETE");
  ASSERT_EQ(deletes.size(), c.deletes ? 1u : 0u);
  EXPECT_EQ(tableHolds(kAtticID), !c.deletes);
  EXPECT_TRUE(tableHolds(std::string(kHostID)));
  EXPECT_TRUE(tableHolds(kGoneID));  // another account's row
  if (!c.deletes) return;
  // Only letters and digits of the key stay as they are; the identifiers go in lower case.
  EXPECT_EQ(deletes[0]["rawQuery"], std::string("id=eq.") + kAtticID + "&owner_id=eq." + lower(ownerID) +
                                        "&public_key=eq." + kAtticKeyInQuery);
  EXPECT_EQ(deletes[0]["apikey"], service->publishableKey());
  EXPECT_EQ(deletes[0]["body"], "");
}
INSTANTIATE_TEST_SUITE_P(Table, Removals, testing::ValuesIn(kRemovals), testing_support::NamedCase{});

TEST_F(Hosts, AnotherAccountSignedInWhileTheListIsOnItsWayRemovesNothing) {
  hold("/control/api/hosts", /*answered=*/true);
  const auto removing = started(store->removeHost(attic()));
  const auto& removed = *removing;
  ASSERT_TRUE(waitUntil([&] { return service->state()["held"] == 1; }));
  finish(store->signOut());
  now += ServiceAccountStore::kCodeResendWait;  // past the pause between two codes
  finish(store->requestCode("visitor@example.org"));
  const auto code = service->codeFor("visitor@example.org");
  ASSERT_TRUE(code);
  finish(store->verifyCode("visitor@example.org", *code));
  ASSERT_TRUE(store->user());
  service->configure({{"release", true}});
  ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
  ASSERT_FALSE(*removed);
  EXPECT_EQ(removed->error().kind, AccountErrorKind::rejected) << removed->error().userText();
  EXPECT_TRUE(requests("/rest/v1/hosts", "DELETE").empty());
  EXPECT_TRUE(tableHolds(kAtticID));
}

TEST_F(Hosts, ASignOutWhileTheTokenIsRefreshedRemovesNothing) {
  hold("/control/api/hosts");
  const auto removing = started(store->removeHost(attic()));
  const auto& removed = *removing;
  ASSERT_TRUE(waitUntil([&] { return service->state()["held"] == 1; }));
  // The listing went out with a valid token; the one the deletion needs must be refreshed first.
  now += 3600;
  hold("/auth/v1/token");
  service->configure({{"release", true}});
  ASSERT_TRUE(waitUntil([&] { return service->state()["held"] == 2; }));
  finish(store->signOut());
  service->configure({{"release", true}});
  ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
  ASSERT_FALSE(*removed);
  EXPECT_EQ(removed->error().kind, AccountErrorKind::cancelled);
  EXPECT_TRUE(requests("/rest/v1/hosts", "DELETE").empty());
  EXPECT_TRUE(tableHolds(kAtticID));
}

// The token the deletion needs is refreshed after the list came, and the refresh answers with another
// account's session (a confused or hostile service): the signed-in account changed during that wait,
// so nothing is removed, under neither account.
TEST_F(Hosts, AnotherAccountBehindTheRefreshedTokenRemovesNothing) {
  hold("/control/api/hosts");
  const auto removing = started(store->removeHost(attic()));
  const auto& removed = *removing;
  ASSERT_TRUE(waitUntil([&] { return service->state()["held"] == 1; }));
  now += 3600;
  constexpr const char* kVisitorID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const session::Json visitor = {{"access_token", "visitor-token"},
                                 {"refresh_token", "visitor-refresh"},
                                 {"expires_in", 3600},
                                 {"user", {{"id", kVisitorID}, {"email", "visitor@example.org"}}}};
  service->configure(
      {{"faults",
        session::Json::array({{{"path", "/auth/v1/token"}, {"status", 200}, {"body", visitor.dump()}}})}});
  service->configure({{"release", true}});
  ASSERT_TRUE(waitUntil([&] { return removed.has_value(); }));
  ASSERT_EQ(requests("/auth/v1/token", "POST").size(), 1u);  // the wait really was a refresh
  ASSERT_TRUE(store->user());
  EXPECT_EQ(store->user()->id, kVisitorID);
  ASSERT_FALSE(*removed);
  EXPECT_EQ(removed->error().kind, AccountErrorKind::rejected) << removed->error().userText();
  EXPECT_TRUE(requests("/rest/v1/hosts", "DELETE").empty());
  EXPECT_TRUE(tableHolds(kAtticID));
}

}  // namespace
}  // namespace varnex::account

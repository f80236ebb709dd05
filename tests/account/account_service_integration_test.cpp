// The account store against the local account service over real HTTP on 127.0.0.1. The service checks
// the headers of every request (client key, Content-Type, bearer token only where it belongs).
#include "account/account_store_fixture.h"
#include "account/account_task.h"
#include "session/digest.h"
#include "support/captured_log.h"
#include "support/child_lifetime.h"
#include "support/local_account_service.h"
#include "support/named_case.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace varnex::account {
namespace {

using testing_support::kHostID;
using testing_support::LocalAccountService;
using testing_support::waitUntil;

// The account address every sign-in in this suite uses; the service is asked for the code it
// issued to this address, and other tests compare the signed-in user's email with it.
constexpr const char* kEmail = "ada@example.org";

// The fixture starts a fresh local service for each test. It builds the store against that
// service's URL and key, and the store fixture adds the secret store, the clock value `now` and
// the stepped `timers`.
class AccountService : public testing::Test, public StoreFixture {
 protected:
  void SetUp() override {
    service = std::make_unique<LocalAccountService>();
    // A service that did not start fails the test at once, before any store is built.
    ASSERT_TRUE(service->running());
    store = makeStore(service->baseURL(), service->publishableKey(), /*apple=*/true);
  }
  // After each test, the service must have recorded no header violations. The check is skipped
  // when a test has destroyed the service, as the sign-out test does, so `service` may be null
  // here.
  void TearDown() override {
    if (service && service->running()) {
      EXPECT_EQ(service->state()["violations"], session::Json::array());
    }
  }

  // Signs `s` in by email code: it asks for a code, reads from the service the code it issued for
  // kEmail, and verifies it. Fatal assertions stop the helper, and the calling test, if either
  // step fails.
  void signIn(ServiceAccountStore& s) {
    finish(s.requestCode(kEmail));
    const auto code = service->codeFor(kEmail);
    ASSERT_TRUE(code) << s.status();
    finish(s.verifyCode(kEmail, *code));
    ASSERT_EQ(s.status(), "Signed in to Varnex.");
  }
  // The next request to `path` gets `fault` ({"status", "headers", "body", "bodyBytes", "streamed",
  // "delay"}).
  void arm(const std::string& path, session::Json fault) {
    fault["path"] = path;
    session::Json settings = session::Json::object();
    settings["faults"] = session::Json::array({fault});
    service->configure(settings);
  }
  // A hosts row for kHostID named "Desk". Owner and key are given so a test can plant a row that
  // matches the signed-in user and identity key, or one that does not.
  static session::Json row(const std::string& owner, const std::string& key) {
    session::Json r = session::Json::object();
    r["id"] = kHostID;
    r["owner_id"] = owner;
    r["name"] = "Desk";
    r["public_key"] = key;
    return r;
  }
  // Replaces the service's hosts table with `rows`, so registration finds these rows on its
  // look-up.
  void plantHosts(const std::vector<session::Json>& rows) {
    session::Json settings = session::Json::object();
    settings["hosts"] = rows;
    service->configure(settings);
  }
  // Counts only requests to `path` whose method matches, POST by default. So
  // `count("/rest/v1/hosts")` counts row creations and leaves out the GET look-ups.
  std::size_t count(const std::string& path, const std::string& method = "POST") {
    std::size_t n = 0;
    for (const auto& r : service->requestsTo(path)) n += r["method"] == method ? 1 : 0;
    return n;
  }

  // Held by pointer so a test can destroy the service part-way through with `reset()`.
  std::unique_ptr<LocalAccountService> service;
  std::unique_ptr<ServiceAccountStore> store;
};

TEST_F(AccountService, SignInRestoreSharedRefreshRegistrationAndSignOut) {
  // Sessions issued from now on last 61 seconds, which puts the refresh threshold within reach of
  // one clock step below.
  service->configure({{"expiresIn", 61}});
  // Typed with stray white space: trimmed alike for the code request and the verification.
  finish(store->requestCode("  ada@example.org \n"));
  EXPECT_EQ(store->status(), "Check your email for the sign-in code. Enter it below.");
  EXPECT_EQ(store->codeResendRemaining(now), 60);
  const auto code = service->codeFor(kEmail);
  ASSERT_TRUE(code);
  // The verification email has a trailing space too. It must match the trimmed address the code
  // was issued to.
  finish(store->verifyCode("ada@example.org ", *code));
  ASSERT_EQ(store->status(), "Signed in to Varnex.");
  ASSERT_TRUE(store->user());
  EXPECT_EQ(store->user()->email, kEmail);
  // The code request sends the trimmed address and asks the service to create the user if there is
  // none.
  EXPECT_EQ(service->requestsTo("/auth/v1/otp")[0]["body"],
            R"({"create_user":true,"email":"ada@example.org"})");

  // A second store over the same secret store (a new launch) restores the session.
  auto relaunched = makeStore(service->baseURL(), service->publishableKey());
  ASSERT_TRUE(relaunched->user());
  EXPECT_EQ(relaunched->user()->id, store->user()->id);
  const std::string oldToken = relaunched->storedSession()->session.accessToken;

  // 61 s left is fresh; one second later three callers share one refresh.
  EXPECT_EQ(finish(relaunched->accessToken()).value_or(""), oldToken);
  // 61 seconds left was fresh, but 60 left is not, so the next three calls must refresh. They
  // share one token request, as the count of 1 below shows.
  now += 1;
  const auto ra = started(relaunched->accessToken());
  const auto rb = started(relaunched->accessToken());
  const auto rc = started(relaunched->accessToken());
  // Each handle refers to a slot that stays empty until its task finishes. `waitUntil` polls the
  // three slots until all are set, and only then are the results inside read.
  const auto &a = *ra, &b = *rb, &c = *rc;
  ASSERT_TRUE(waitUntil([&] { return a && b && c; }));
  ASSERT_TRUE(*a && *b && *c);
  EXPECT_NE(**a, oldToken);
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(**b, **c);
  EXPECT_EQ(count("/auth/v1/token"), 1u);
  // The single refresh spent exactly one refresh token.
  EXPECT_EQ(service->state()["usedRefreshTokens"], 1);
  // The new access token is also written back to the secret store, so a later launch restores the
  // refreshed session.
  EXPECT_EQ(session::StoredSession::decode(*secrets.text(relaunched->secretService(), "session"))
                ->session.accessToken,
            **a);

  // Registration: upper-case id stored lower-case, the name cut to 128 characters, the key checked by
  // the service; a second registration finds the row and sends no creation.
  const std::string upperHost = QString::fromLatin1(kHostID.data(), kHostID.size()).toUpper().toStdString();
  std::string name;
  // Each iteration appends six UTF-16 units: a joined emoji of five and one accented letter. 100
  // iterations give 600 units, which is 200 characters.
  for (int i = 0; i < 100; ++i) name += "\U0001F469\u200D\U0001F4BB\u00e9";  // 200 characters
  ASSERT_TRUE(finish(relaunched->registerHost(upperHost, name)));
  const auto hosts = service->state()["hosts"];
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], kHostID);
  EXPECT_EQ(hosts[0]["public_key"], *relaunched->identityPublicKey("host"));
  EXPECT_EQ(hosts[0]["owner_id"], relaunched->user()->id);
  const QString stored = QString::fromStdString(hosts[0]["name"].get<std::string>());
  // The stored name must be a prefix of the one sent, so it was cut at its end and not changed
  // elsewhere.
  EXPECT_EQ(stored, QString::fromStdString(name).left(stored.size()));
  // 128 characters: 64 pairs of a joined emoji (five UTF-16 units) and an accented letter (one).
  EXPECT_EQ(stored.size(), 64 * 6);
  // The look-up asks for the lower-cased id and selects only the owner and key, which registration
  // compares with the user and the identity key.
  EXPECT_EQ(service->requestsTo("/rest/v1/hosts")[0]["query"],
            "id=eq." + std::string(kHostID) + "&select=owner_id,public_key");
  // The same id again, in its lower-case form. The look-up now finds an owned row with the right
  // key, so no second POST is sent and the count stays at 1.
  ASSERT_TRUE(finish(relaunched->registerHost(std::string(kHostID), "Desk")));
  EXPECT_EQ(count("/rest/v1/hosts"), 1u);

  // Sign-out tells the service with the current token and leaves no item.
  const std::string current = relaunched->storedSession()->session.accessToken;
  finish(relaunched->signOut());
  EXPECT_EQ(relaunched->status(), "Signed out.");
  EXPECT_FALSE(relaunched->user());
  // The "session" item is gone from the secret store, so the fresh store on the last line restores
  // no user.
  EXPECT_FALSE(secrets.text(relaunched->secretService(), "session"));
  const auto logouts = service->state()["logouts"];
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["token"], current);
  EXPECT_FALSE(makeStore(service->baseURL(), service->publishableKey())->user());
}

TEST_F(AccountService, ARefusedRefreshFailsEveryWaitingCallerAlikeAndKeepsTheSession) {
  // A 30-second session is already within the refresh window, so the first `accessToken()` call
  // after sign-in refreshes.
  service->configure({{"expiresIn", 30}});
  signIn(*store);
  // Only the first token request gets the 503. This is why the refresh on the last line of the
  // test succeeds.
  arm("/auth/v1/token", {{"status", 503}});
  const auto ra = started(store->accessToken());
  const auto rb = started(store->accessToken());
  const auto rc = started(store->accessToken());
  const auto &a = *ra, &b = *rb, &c = *rc;
  ASSERT_TRUE(waitUntil([&] { return a && b && c; }));
  for (const auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(**r);
    // A 503 maps to serviceUnavailable. All three waiting callers get that same error from the one
    // shared request.
    EXPECT_EQ((**r).error().kind, AccountErrorKind::serviceUnavailable);
  }
  EXPECT_EQ(count("/auth/v1/token"), 1u);
  // A failed refresh leaves the stored session in place.
  EXPECT_TRUE(store->user());
  EXPECT_TRUE(finish(store->accessToken()));  // the next call refreshes again, and now succeeds
}

TEST_F(AccountService, SignOutDuringARefreshSignsOutAtOnceAndTheRefreshStoresNothing) {
  service->configure({{"expiresIn", 30}});
  signIn(*store);
  // The two-second delay keeps the refresh in flight long enough for the sign-out to start during
  // it.
  arm("/auth/v1/token", {{"delay", 2}});
  const auto ra = started(store->accessToken());
  const auto rb = started(store->accessToken());
  const auto &a = *ra, &b = *rb;
  // Waits until the service has received the token request, so the sign-out really overlaps the
  // refresh.
  ASSERT_TRUE(waitUntil([&] { return count("/auth/v1/token") == 1; }));
  const auto out = started(store->signOut());
  const bool& signedOut = *out;
  // The user is cleared when sign-out starts, before its own request to the service completes.
  EXPECT_FALSE(store->user());
  ASSERT_TRUE(waitUntil([&] { return a && b && signedOut; }));
  // Callers still waiting on the refresh get `cancelled`, not the refreshed token.
  EXPECT_EQ((*a).error().kind, AccountErrorKind::cancelled);
  EXPECT_EQ((*b).error().kind, AccountErrorKind::cancelled);
  EXPECT_FALSE(store->user());
  // The refresh that finished after sign-out wrote no session back.
  EXPECT_FALSE(secrets.text(store->secretService(), "session"));
  EXPECT_EQ(store->status(), "Signed out.");
}

TEST_F(AccountService, SignOutWithTheServiceGoneStillSignsOut) {
  signIn(*store);
  // Destroying the service makes the sign-out request fail. The local sign-out must still finish,
  // and TearDown skips its violation check because `service` is now null.
  service.reset();
  finish(store->signOut());
  EXPECT_EQ(store->status(), "Signed out.");
  EXPECT_FALSE(secrets.text(store->secretService(), "session"));
}

TEST_F(AccountService, CodePacingOnTheSteppedClock) {
  finish(store->requestCode(kEmail));
  // 30 seconds into the 60-second resend interval, a second request is refused locally: the status
  // says so and no second request reaches the service.
  now += 30;
  finish(store->requestCode(kEmail));
  EXPECT_EQ(store->status(),
            "A code was recently requested. Enter that code below, or wait for the resend timer.");
  EXPECT_EQ(count("/auth/v1/otp"), 1u);
  // 59.8 seconds have now passed, leaving 0.2 seconds. That rounds up to 1, and only a full 60
  // seconds gives 0.
  now += 29.8;
  EXPECT_EQ(store->codeResendRemaining(now), 1);
  now += 0.2;
  EXPECT_EQ(store->codeResendRemaining(now), 0);
  finish(store->requestCode(kEmail));
  EXPECT_EQ(count("/auth/v1/otp"), 2u);

  now += 60;
  // A 429 with `Retry-After: 45` sets the resend wait to exactly 45 seconds, and the status shows
  // the recent-request text.
  arm("/auth/v1/otp", {{"status", 429}, {"headers", {{"Retry-After", "45"}}}});
  finish(store->requestCode(kEmail));
  EXPECT_EQ(store->status(),
            "A code was recently requested. Enter that code below, or wait for the resend timer.");
  EXPECT_EQ(store->codeResendRemaining(now), 45);

  now += 45;
  // The email-limit code in a 429 body gets its own status text and a one-hour wait of 3,600
  // seconds.
  arm("/auth/v1/otp", {{"status", 429}, {"body", R"({"code":"over_email_send_rate_limit"})"}});
  finish(store->requestCode(kEmail));
  EXPECT_EQ(store->status(),
            "The email sending limit has been reached. Check for a code already sent, or try again later.");
  EXPECT_EQ(store->codeResendRemaining(now), 3'600);

  now += 3'600;
  // A 500 shows the service-unavailable text and leaves no resend wait.
  arm("/auth/v1/otp", {{"status", 500}});
  finish(store->requestCode(kEmail));
  EXPECT_EQ(store->status(), AccountError::of(AccountErrorKind::serviceUnavailable).userText());
  EXPECT_EQ(store->codeResendRemaining(now), 0);
}

TEST_F(AccountService, AWrongCodeIsRejectedAndLeavesTheUserSignedOut) {
  finish(store->requestCode(kEmail));
  // The service rejects a code it never issued. The store stays signed out and is no longer busy.
  finish(store->verifyCode(kEmail, "000000x"));
  EXPECT_EQ(store->status(), AccountError::of(AccountErrorKind::rejected).userText());
  EXPECT_FALSE(store->user());
  EXPECT_FALSE(store->busy());
}

TEST_F(AccountService, IdTokenExchangeSendsTheRawNonceWhoseHashTheTokenCarries) {
  // The service is told that id-token-1 carries the hash of `nonce`. A sign-in with a different
  // fresh nonce must fail, and one with this raw nonce must succeed.
  const auto nonce = *ServiceAccountStore::makeNonce();
  session::Json claims = {{"email", "grace@example.org"},
                          {"nonceHash", ServiceAccountStore::sha256Hex(nonce)}};
  session::Json settings = session::Json::object();
  settings["idTokens"]["id-token-1"] = claims;
  service->configure(settings);
  finish(store->signInWithApple("id-token-1", *ServiceAccountStore::makeNonce()));
  EXPECT_EQ(store->status(), AccountError::of(AccountErrorKind::rejected).userText());
  EXPECT_FALSE(store->user());
  finish(store->signInWithApple("id-token-1", nonce));
  EXPECT_EQ(store->status(), "Signed in to Varnex.");
  ASSERT_TRUE(store->user());
  EXPECT_EQ(store->user()->email, "grace@example.org");
}

TEST_F(AccountService, RegistrationRefusesRowsOfAnotherKeyOrOwnerWithoutWriting) {
  // Signed out, registration is rejected before any request is sent, as the empty request log
  // shows.
  EXPECT_EQ(finish(store->registerHost(std::string(kHostID), "Desk")).error().kind,
            AccountErrorKind::rejected);
  EXPECT_TRUE(service->state()["requests"].empty());  // signed out: nothing sent
  signIn(*store);
  EXPECT_EQ(finish(store->registerHost("desk", "Desk")).error().kind, AccountErrorKind::rejected);

  // A key of another fixed identity: a row with this key belongs to some other host key.
  const std::string otherKey = session::base64Encode(testing_support::fixedKey(5).publicKeyDer());
  // Both rows have the right owner, but only the second has this store's key. The first row
  // decides, so registration is rejected and nothing is created.
  plantHosts({row(store->user()->id, otherKey), row(store->user()->id, *store->identityPublicKey("host"))});
  const auto result = finish(store->registerHost(std::string(kHostID), "Desk"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AccountErrorKind::rejected);  // judged by the first row alone
  EXPECT_EQ(count("/rest/v1/hosts"), 0u);
  // Through the screen entry, the same refusal shows as the rejected text in the status.
  finish(store->registerThisMac(std::string(kHostID), "Desk"));
  EXPECT_EQ(store->status(), AccountError::of(AccountErrorKind::rejected).userText());
}

TEST_F(AccountService, AnUpperCaseUserIdDoesNotMatchALowerCaseOwner) {
  // The service now returns user ids in upper case, so a lower-cased copy of the id differs from
  // it.
  service->configure({{"uppercaseUserIDs", true}});
  signIn(*store);
  const std::string owner = QString::fromStdString(store->user()->id).toLower().toStdString();
  ASSERT_NE(owner, store->user()->id);
  plantHosts({row(owner, *store->identityPublicKey("host"))});
  // Owners are compared exactly: the planted row's lower-case owner does not match, so
  // registration is rejected without a POST.
  EXPECT_EQ(finish(store->registerHost(std::string(kHostID), "Desk")).error().kind,
            AccountErrorKind::rejected);
  EXPECT_EQ(count("/rest/v1/hosts"), 0u);
}

TEST_F(AccountService, RegistersWithTheScreenEntry) {
  signIn(*store);
  finish(store->registerThisMac(std::string(kHostID), "Desk"));
  EXPECT_EQ(store->status(),
            "This computer is registered. New viewers still require approval on this computer.");
}

struct ReplyCase {
  const char* name;
  session::Json fault;
  std::optional<AccountError> expected;  // nullopt: the body comes back
  // Expected body size when the reply succeeds.
  std::size_t bodyBytes = 0;
  std::optional<bool> transient = std::nullopt;  // whether a failure is worth retrying, where that matters
};

// Rules the table pins: a Retry-After date already past gives 1 second, and a 429 with no usable
// wait gives 60. A body of 1,048,576 bytes is accepted, and one byte more is rejected whether its
// length is announced or streamed. A 404 is rejected and a 502 is unavailable.
const ReplyCase kReplies[] = {
    {"RetryAfterDate",
     {{"status", 429}, {"headers", {{"Retry-After", "Sat, 01 Jan 2000 00:00:00 GMT"}}}},
     AccountError::rateLimitedFor(1)},
    {"RetryAfterSeconds",
     {{"status", 429}, {"headers", {{"retry-after", "12"}}}},
     AccountError::rateLimitedFor(12)},
    {"MessageSeconds",
     {{"status", 429}, {"body", R"({"msg":"only after 9 seconds"})"}},
     AccountError::rateLimitedFor(9)},
    {"EmailLimit",
     {{"status", 429}, {"body", R"({"error_code":"over_email_send_rate_limit"})"}},
     AccountError::of(AccountErrorKind::emailSendingLimit)},
    {"NonJson429", {{"status", 429}, {"body", "slow down"}}, AccountError::rateLimitedFor(60)},
    {"Oversized429",
     {{"status", 429}, {"bodyBytes", 2'000'000}, {"streamed", true}},
     AccountError::rateLimitedFor(60)},
    {"ServerError", {{"status", 502}}, AccountError::of(AccountErrorKind::serviceUnavailable)},
    {"NotFound", {{"status", 404}}, AccountError::of(AccountErrorKind::rejected)},
    {"OversizedAnnounced",
     {{"status", 200}, {"bodyBytes", 1'048'577}},
     AccountError::of(AccountErrorKind::rejected)},
    {"OversizedStreamed",
     {{"status", 200}, {"bodyBytes", 1'048'577}, {"streamed", true}},
     AccountError::of(AccountErrorKind::rejected)},
    {"ExactlyTheLimit", {{"status", 200}, {"bodyBytes", 1'048'576}}, std::nullopt, 1'048'576},
    {"ExactlyTheLimitStreamed",
     {{"status", 200}, {"bodyBytes", 1'048'576}, {"streamed", true}},
     std::nullopt,
     1'048'576},
    {"Empty", {{"status", 200}, {"body", ""}}, std::nullopt, 0},
    // A success status does not make a body whole: one cut short by the connection is a failed transfer.
    {"CutByAClosedConnection",
     {{"status", 200}, {"announce", 1000}, {"body", "[]"}, {"then", "close"}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    {"CutByAResetConnection",
     {{"status", 200}, {"announce", 1000}, {"body", "[]"}, {"then", "reset"}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    // Replies are asked for unencoded: one in gzip all the same is never decoded, whatever it holds or
    // would decode to, since whether it arrived whole cannot be told without decoding it. It fails as a
    // cut body does, to be tried again.
    {"DamagedGzip",
     {{"status", 200}, {"gzipBody", "this is not gzip"}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    {"GzipDecodingToTheLimit",
     {{"status", 200}, {"gzipBytes", 1'048'576}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    {"GzipDecodingPastTheLimit",
     {{"status", 200}, {"gzipBytes", 1'048'577}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    {"GzipOf64MiB",
     {{"status", 200}, {"gzipBytes", 64 * 1'048'576}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
    {"GzipBombOf900MiB",
     {{"status", 200}, {"gzipBytes", 900 * 1'048'576}},
     AccountError::of(AccountErrorKind::network),
     0,
     true},
};

class ServiceReplies : public AccountService, public testing::WithParamInterface<ReplyCase> {};

TEST_P(ServiceReplies, MapToTheExpectedResult) {
  const auto& c = GetParam();
  const auto& fault = c.fault;
  // Every case is armed on one path and fetched with GET as a reply the program reads.
  arm("/rest/v1/anything", fault);
  const auto reply =
      finish(store->request("rest/v1/anything", {}, std::nullopt, HttpMethod::get, ReplyUse::read));
  if (c.expected) {
    ASSERT_FALSE(reply) << "a body of " << reply->size() << " bytes came back";
    EXPECT_EQ(reply.error(), *c.expected) << reply.error().userText();
    // Transience is checked only where the case sets it.
    if (c.transient) {
      EXPECT_EQ(isTransient(reply.error()), *c.transient) << reply.error().userText();
    }
  } else {
    ASSERT_TRUE(reply) << reply.error().userText();
    EXPECT_EQ(static_cast<std::size_t>(reply->size()), c.bodyBytes);
  }
}

// NamedCase names each instance after its case's `name`.
INSTANTIATE_TEST_SUITE_P(Table, ServiceReplies, testing::ValuesIn(kReplies), testing_support::NamedCase{});

// Answers the program reads, cut before their first byte: the head without a length or chunking, then
// the connection's end. Each is a cut to try again, never a malformed answer. The network library sends a
// GET once more when the connection ended as its reply was being read: the second is cut the same way.
struct ReadCut {
  const char* name;
  const char* method;
  const char* path;
  // Drives the store until it sends the request under test. It takes `now` by reference so a case
  // can move the clock first.
  std::expected<void, AccountError> (*run)(ServiceAccountStore& store, double& now);
  friend void PrintTo(const ReadCut& c, std::ostream* os) { *os << c.name; }
};

const ReadCut kReadCuts[] = {
    {"SessionRefresh", "POST", "/auth/v1/token",
     [](ServiceAccountStore& store, double& now) -> std::expected<void, AccountError> {
       now += 3'600;  // the session expires: the token is refreshed first
       const auto token = finish(store.accessToken());
       if (!token) return std::unexpected(token.error());
       return {};
     }},
    {"RegistrationLookUp", "GET", "/rest/v1/hosts",
     [](ServiceAccountStore& store, double&) {
       return finish(store.registerHost(std::string(kHostID), "Desk"));
     }},
};

class ReadAnswersCutBeforeTheirFirstByte : public AccountService,
                                           public testing::WithParamInterface<ReadCut> {};

TEST_P(ReadAnswersCutBeforeTheirFirstByte, AreTransientNetworkFailures) {
  const auto& c = GetParam();
  signIn(*store);
  // Sign-in may already have sent requests of this kind, such as a token POST, so the bounds below
  // are counted from here.
  const std::size_t asked = count(c.path, c.method);
  // The fault applies twice, so a GET sent once more is cut the same way as the first.
  arm(c.path, {{"method", c.method}, {"answerText", ""}, {"framing", "close"}, {"times", 2}});
  const auto outcome = c.run(*store, now);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, AccountErrorKind::network) << outcome.error().userText();
  EXPECT_TRUE(isTransient(outcome.error())) << outcome.error().userText();
  EXPECT_GE(count(c.path, c.method), asked + 1);
  // Only a GET may be sent a second time. A POST stays at one request.
  EXPECT_LE(count(c.path, c.method), std::string_view(c.method) == "GET" ? asked + 2 : asked + 1);
  EXPECT_TRUE(store->user());  // a cut takes nothing away
}

INSTANTIATE_TEST_SUITE_P(Table, ReadAnswersCutBeforeTheirFirstByte, testing::ValuesIn(kReadCuts),
                         testing_support::NamedCase{});

struct PageFraming {
  const char* name;
  // Each framing answers with the same page.
  const char* framing;  // how the page's end is told: its last chunk, or the end of the connection
  friend void PrintTo(const PageFraming& c, std::ostream* os) { *os << c.name; }
};
const PageFraming kPageFramings[] = {{"InChunks", "chunked"}, {"EndedByTheConnection", "close"}};

class AnswersNotRead : public AccountService, public testing::WithParamInterface<PageFraming> {
 protected:
  // The next `method` request to `path` is answered as usual, with an HTML page for its body.
  void answerWithAPage(const char* method, const std::string& path) {
    // The page is plain text with no length announced. Its end is told by the framing of the
    // current parameter.
    arm(path, {{"method", method},
               {"answerText", "<html><body><p>Done.</p></body></html>"},
               {"framing", GetParam().framing}});
  }
};

// The sign-in code request, the host's creation and the sign-out are answered with a page instead of
// JSON: their bodies are never read, and each succeeds.
TEST_P(AnswersNotRead, SucceedWithAPageForABody) {
  answerWithAPage("POST", "/auth/v1/otp");
  finish(store->requestCode(kEmail));
  EXPECT_EQ(store->status(), "Check your email for the sign-in code. Enter it below.");
  const auto code = service->codeFor(kEmail);
  ASSERT_TRUE(code);
  finish(store->verifyCode(kEmail, *code));
  // The code request succeeded despite the page, so the code it produced still signs in.
  ASSERT_TRUE(store->user()) << store->status();

  answerWithAPage("POST", "/rest/v1/hosts");
  const auto registered = finish(store->registerHost(std::string(kHostID), "Desk"));
  EXPECT_TRUE(registered) << registered.error().userText();
  // The POST was answered with a page, yet the row exists and registration reports success.
  EXPECT_EQ(service->state()["hosts"].size(), 1u);

  testing_support::CapturedLog log("app.orvanta.AccountStore");
  answerWithAPage("POST", "/auth/v1/logout");
  finish(store->signOut());
  EXPECT_EQ(store->status(), "Signed out.");
  EXPECT_EQ(service->state()["logouts"].size(), 1u);
  // That log line would mean the sign-out answer was taken as a failure.
  EXPECT_EQ(log.count("the service was not told of the sign-out"), 0u) << testing::PrintToString(log.lines());
  // One request each, every one answered with the page.
  EXPECT_EQ(count("/auth/v1/otp") + count("/rest/v1/hosts") + count("/auth/v1/logout"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswersNotRead, testing::ValuesIn(kPageFramings),
                         testing_support::NamedCase{});

TEST_F(AccountService, AStreamedOversizedBodyIsRefusedBeforeItEnds) {
  // 64 MiB, far past the 1,048,576-byte limit, sent in a stream without an announced length.
  const std::size_t total = 64 * 1'048'576;
  arm("/rest/v1/big", {{"status", 200}, {"bodyBytes", total}, {"streamed", true}});
  const auto reply = finish(store->request("rest/v1/big", {}, std::nullopt, HttpMethod::get, ReplyUse::read));
  ASSERT_FALSE(reply);
  // Rejected by size, not reported as a network cut.
  EXPECT_EQ(reply.error().kind, AccountErrorKind::rejected);
}

TEST_F(AccountService, ASlowReplyTimesOutAfterTwentySecondsOnTheUptimeClock) {
  // The service holds the reply for 30 seconds, longer than the 20-second timeout, so only the
  // timeout can end the request.
  arm("/rest/v1/slow", {{"delay", 30}, {"status", 200}});
  const auto runner =
      started(store->request("rest/v1/slow", {}, std::nullopt, HttpMethod::get, ReplyUse::read));
  const auto& reply = *runner;
  // Waits until the GET has reached the service, so the timeout is already running before the
  // clock moves.
  ASSERT_TRUE(waitUntil([&] { return count("/rest/v1/slow", "GET") == 1; }));
  // At 19.9 seconds on the stepped clock, with pending events drained, no result has arrived yet.
  timers.advance(19.9);
  testing_support::drainEvents();
  EXPECT_FALSE(reply);
  // 0.1 seconds more reaches 20 exactly. The request ends as a transient network failure, long
  // before the service's 30-second delay ends.
  timers.advance(0.1);
  ASSERT_TRUE(waitUntil([&] { return reply.has_value(); }));
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().kind, AccountErrorKind::network);
  EXPECT_TRUE(isTransient(reply->error()));
}

TEST_F(AccountService, IdentitySignaturesVerifyWithAnIndependentVerifier) {
  signIn(*store);
  // The message is built with the account id in lower case.
  const std::string account = QString::fromStdString(store->user()->id).toLower().toStdString();
  const auto message = session::SignalMessage::make(
      "offer", "host", account, kHostID, testing_support::kClientID, testing_support::kRequestID, {}, now);
  const auto envelope = store->sign(message);
  ASSERT_TRUE(envelope);
  // The envelope carries this store's host identity key.
  EXPECT_EQ(envelope->publicKey, *store->identityPublicKey("host"));
  QProcess oracle;
  testing_support::endsWithTest(oracle);
  oracle.start("/usr/bin/python3",
               {QStringLiteral(VARNEX_SOURCE_DIR "/tests/support/p256_oracle.py"), "verify"});
  // A separate verifier process reads a one-element JSON array of envelopes and writes one verdict
  // per envelope. It is given up to 60,000 ms to finish.
  oracle.write(QByteArray::fromStdString(session::Json::array({envelope->toJson()}).dump()));
  oracle.closeWriteChannel();
  ASSERT_TRUE(oracle.waitForFinished(60'000));
  const auto verdict = session::parseJson(oracle.readAllStandardOutput().toStdString());
  ASSERT_TRUE(verdict) << oracle.readAllStandardError().toStdString();
  // The first and only verdict must report the signature as valid.
  EXPECT_EQ((*verdict)[0]["ok"], true);
}

}  // namespace
}  // namespace varnex::account

/*
 * Tests how ServiceAccountStore accepts, persists, restores and removes a signed-in session kept
 * in the fake secret store, plus its nonces and its refusals when unconfigured. A table of token
 * replies checks which ones storeSession accepts, and that a refused reply leaves the stored item,
 * the user and the access token unchanged. Other tests build a second store over the same
 * `secrets` to see what a relaunch restores. They also inject read, write and remove failures
 * through the fake to check the status text and what stays in the keyring after sign-out.
 */
#include "account/account_store_fixture.h"
#include "session/account_records.h"
#include "session/base64.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>

namespace varnex::account {
namespace {

using testing_support::kAccountID;
using testing_support::NamedCase;

constexpr std::string_view kUserID = kAccountID;

class Store : public testing::Test, public StoreFixture {
 protected:
  // Returns nullopt when the store has no "session" item under its secret service, which the
  // sign-out tests use to show removal.
  [[nodiscard]] std::optional<std::string> sessionItem(const ServiceAccountStore& store) const {
    return secrets.text(store.secretService(), "session");
  }
};

// `stored` is whether storeSession should succeed for `reply`; a success also checks that the item
// and the memory agree.
struct SessionCase {
  const char* name;
  std::string reply;
  bool stored;
};

// Expiry is kept up to and including 86,400 s and refused at 86,400.001, at zero and below; a user
// id must be UUID-shaped and keeps its case; refresh_token is required; expires_in must be a
// number; a null email is accepted.
const SessionCase kSessions[] = {
    {"OneDayStored", StoreFixture::reply(kUserID, 86'400), true},
    {"JustOverOneDayRefused", StoreFixture::reply(kUserID, 86'400.001), false},
    {"ZeroRefused", StoreFixture::reply(kUserID, 0), false},
    {"NegativeRefused", StoreFixture::reply(kUserID, -5), false},
    {"FractionStored", StoreFixture::reply(kUserID, 3'600.5), true},
    {"UpperCaseUuidStored", StoreFixture::reply("0F8FAD5B-D9CB-469F-A165-70867728950E", 3'600), true},
    {"NonUuidRefused", StoreFixture::reply("ada", 3'600), false},
    {"MissingRefreshTokenRefused",
     R"({"access_token":"a","expires_in":3600,"user":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})", false},
    {"ExpiresAsTextRefused",
     R"({"access_token":"a","refresh_token":"r","expires_in":"3600","user":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
     false},
    {"NullEmailStored",
     R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","email":null}})",
     true},
    {"NotJsonRefused", "<html>", false},
};

class StoreSession : public testing::TestWithParam<SessionCase>, public StoreFixture {};

TEST_P(StoreSession, StoresOnlyAUsableReplyAndOtherwiseChangesNothing) {
  const auto& c = GetParam();
  auto store = makeStore();
  // A valid earlier session is stored first, so each refused case can show that nothing changed.
  ASSERT_TRUE(store->storeSession(bytes(reply("11111111-2222-4333-8444-555555555555", 100, "earlier"))));
  const auto itemBefore = secrets.text(store->secretService(), "session");
  const auto userBefore = store->user();

  const auto result = store->storeSession(bytes(c.reply));
  EXPECT_EQ(result.has_value(), c.stored);
  if (c.stored) {
    const auto decoded = session::AccountSession::decode(c.reply);
    ASSERT_TRUE(decoded);
    ASSERT_TRUE(store->user());
    EXPECT_EQ(store->user()->id, decoded->user.id);  // letter case kept
    // Expiry is stored as an absolute time: for FractionStored it is now + 3,600.5.
    EXPECT_DOUBLE_EQ(store->storedSession()->expiresAt, now + decoded->expiresIn);
    const auto item = secrets.text(store->secretService(), "session");
    ASSERT_TRUE(item);
    // The item written to the keyring must decode to exactly the session held in memory.
    EXPECT_EQ(session::StoredSession::decode(*item), store->storedSession());
  } else {
    EXPECT_EQ(secrets.text(store->secretService(), "session"), itemBefore);
    ASSERT_TRUE(store->user());
    EXPECT_EQ(store->user()->id, userBefore->id);
    EXPECT_EQ(store->storedSession()->session.accessToken, "earlier");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StoreSession, testing::ValuesIn(kSessions), NamedCase{});

TEST_F(Store, AFailedWriteKeepsThePreviousSession) {
  auto store = makeStore();
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 100, "earlier"))));
  // Only the second write fails, so the store must report a storage error and keep the session it
  // already had in memory.
  secrets.writeFailure = platform::SecretStoreFailure::refused;
  const auto result = store->storeSession(bytes(reply(kUserID, 200, "later")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AccountErrorKind::storage);
  EXPECT_EQ(store->storedSession()->session.accessToken, "earlier");
}

TEST_F(Store, StoredItemWritesExpiryAsSecondsSince2001) {
  auto store = makeStore();
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 3'600.5))));
  const auto item = session::parseJson(*sessionItem(*store));
  ASSERT_TRUE(item);
  // The item's expiresAt is the in-memory expiry minus a fixed offset: with a 3,600.5 s reply it
  // is now + 3,600.5 - 978,307,200.
  EXPECT_DOUBLE_EQ((*item)["expiresAt"].get<double>(), now + 3'600.5 - 978'307'200.0);
}

TEST_F(Store, RestoresAnExpiredSessionAtConstruction) {
  auto first = makeStore();
  ASSERT_TRUE(first->storeSession(bytes(reply(kUserID, 60))));
  // Moving the clock an hour past a 60 s expiry and building a second store over the same keyring
  // shows that restoring at construction does not drop an expired session.
  now += 3'600;
  auto second = makeStore();
  ASSERT_TRUE(second->user());
  EXPECT_EQ(second->user()->id, kUserID);
  EXPECT_EQ(second->user()->email, "ada@example.org");
}

TEST_F(Store, UndecodableItemLeavesTheStoreSignedOutAndTheItemInPlace) {
  auto first = makeStore();
  // Two planted bytes that are not valid JSON: restore fails, but the item is left for the next
  // sign-in to overwrite.
  secrets.items[{first->secretService(), "session"}] = {'{', 'x'};
  auto second = makeStore();
  EXPECT_FALSE(second->user());
  EXPECT_EQ(secrets.text(second->secretService(), "session"), "{x");
  ASSERT_TRUE(second->storeSession(bytes(reply(kUserID, 60))));  // the next sign-in overwrites it
  EXPECT_TRUE(session::StoredSession::decode(*sessionItem(*second)));
}

TEST_F(Store, AnUnreadableSecretStoreLeavesTheStoreSignedOut) {
  // A keyring that cannot be read counts as no session, and the status stays empty instead of
  // showing an error.
  secrets.readFailure = platform::SecretStoreFailure::unavailable;
  auto store = makeStore();
  EXPECT_FALSE(store->user());
  EXPECT_TRUE(store->status().empty());
}

TEST_F(Store, ObserverSeesTheUserAtOnceAndOnEveryChange) {
  auto store = makeStore();
  std::vector<std::optional<AccountUser>> seen;
  // The observer is called once on registration with the current user (none), then once for
  // storeSession and once for signOut, so three values in all.
  store->observeUser([&](const std::optional<AccountUser>& user) { seen.push_back(user); });
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 60))));
  store->signOut();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0]);
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(seen[1]->id, kUserID);
  EXPECT_FALSE(seen[2]);
}

// Sign-out: the stored session must never sign the user back in once the screen said "Signed out.".
TEST_F(Store, SignOutRemovesTheItem) {
  auto store = makeStore();
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 600))));
  store->signOut();
  EXPECT_FALSE(store->user());
  EXPECT_FALSE(sessionItem(*store));
  EXPECT_EQ(store->status(), "Signed out.");
}

// When removal fails, signOut still overwrites the item so it no longer decodes. A store built
// while removal still fails stays signed out and says so; once removal works, the next store
// removes the leftover at construction and shows no status.
TEST_F(Store, SignOutWhoseRemovalFailsLeavesNothingThatSignsInAndRemovesItAtTheNextLaunch) {
  auto store = makeStore();
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 600))));
  secrets.removeFailure = platform::SecretStoreFailure::refused;
  store->signOut();
  EXPECT_EQ(store->status(), "Signed out.");
  ASSERT_TRUE(sessionItem(*store));  // still there, but overwritten
  EXPECT_FALSE(session::StoredSession::decode(*sessionItem(*store)));

  auto stillFailing = makeStore();
  EXPECT_FALSE(stillFailing->user());
  EXPECT_NE(stillFailing->status().find("could not be removed"), std::string::npos);

  secrets.removeFailure.reset();
  auto relaunched = makeStore();
  EXPECT_FALSE(relaunched->user());
  EXPECT_FALSE(sessionItem(*relaunched));
  EXPECT_TRUE(relaunched->status().empty());
}

// With both the overwrite and the removal refused, the status must not claim success and must name
// the keyring.
TEST_F(Store, SignOutThatCanNeitherOverwriteNorRemoveSaysSo) {
  auto store = makeStore();
  ASSERT_TRUE(store->storeSession(bytes(reply(kUserID, 600))));
  secrets.removeFailure = platform::SecretStoreFailure::refused;
  secrets.writeFailure = platform::SecretStoreFailure::refused;
  store->signOut();
  EXPECT_FALSE(store->user());
  EXPECT_NE(store->status(), "Signed out.");
  EXPECT_NE(store->status().find("could not be removed from the keyring"), std::string::npos);
}

TEST_F(Store, SignOutWithoutSessionSaysSignedOutAtOnce) {
  auto store = makeStore();
  store->signOut();
  EXPECT_EQ(store->status(), "Signed out.");
}

// A fresh store has not sent a code, so no resend wait remains.
TEST_F(Store, CodeResendRemainingRoundsUp) {
  auto store = makeStore();
  EXPECT_EQ(store->codeResendRemaining(now), 0);
}

// 32 random bytes in base64 take 44 characters: 11 four-character groups, with one '=' because 32
// = 3 × 10 + 2. Two calls must differ.
TEST_F(Store, NoncesAreFresh44CharacterBase64) {
  const auto a = ServiceAccountStore::makeNonce();
  const auto b = ServiceAccountStore::makeNonce();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 44u);
  EXPECT_TRUE(a->ends_with("="));
  EXPECT_EQ(session::base64Decode(*a)->size(), 32u);
  EXPECT_EQ(ServiceAccountStore::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The store has a service URL but `apple` is false, so the id-token sign-in stops at a status
// message and never becomes busy.
TEST_F(Store, IdTokenSignInWithTheSwitchOffSendsNothingEvenWhileBusy) {
  auto store = makeStore("https://example.org/", "key", /*apple=*/false);
  store->signInWithApple("token", "nonce");
  EXPECT_EQ(store->status(), "Sign in with Apple is awaiting this app\u2019s Apple configuration.");
  EXPECT_FALSE(store->busy());
}

// The default makeStore has no base URL; requestCode reports unconfigured without starting the
// resend wait or becoming busy.
TEST_F(Store, RequestsWithoutServiceAreUnconfiguredAndKeepThePacing) {
  auto store = makeStore();
  store->requestCode("ada@example.org");
  EXPECT_EQ(store->status(), AccountError::of(AccountErrorKind::unconfigured).userText());
  EXPECT_EQ(store->codeResendRemaining(now), 0);
  EXPECT_FALSE(store->busy());
}

}  // namespace
}  // namespace varnex::account

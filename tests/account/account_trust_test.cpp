/*
 * Tests the per-device trust records that ServiceAccountStore keeps in the secret store: account
 * grants in one list item per account and host, USB grants in one item per host, USB host keys,
 * per-actor identity keys and the client id. Each test begins signed in as kAccountID, because
 * lookups and writes are rejected when signed out. Tests write raw items with plant() to make
 * lists damaged, oversized or over the count, then check that reads report damagedTrustList, that
 * writes refuse without changing the item, and that reset clears it. Replacing a grant means same
 * client and same key, and the new entry goes to the end.
 */
#include "account/account_store_fixture.h"
#include "session/account_records.h"
#include "session/base64.h"
#include "session/identifier.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::account {
namespace {

using session::SignalBody;
using session::SignalConnection;
using session::SignalMessage;
using session::TrustedAccess;
using session::TrustedDeviceGrant;
using session::USBTrustedDevice;
using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kRequestID;

// Built once and reused, so connection() without a key argument and clientKeyText() both refer to
// this one key.
const session::P256SigningKey& clientKey() {
  static const session::P256SigningKey key = testing_support::fixedKey(11);
  return key;
}
// The base64 of the DER public key is the text that findTrustedGrant and setUSBHostKey take for a
// key.
std::string clientKeyText() { return session::base64Encode(clientKey().publicKeyDer()); }

// A requested connection from the fixture client whose request is signed with `key` at `now`;
// passing another key gives the same client with a different key.
SignalConnection connection(double now, const session::P256SigningKey& key = clientKey()) {
  SignalBody body;
  body.persistentIdentity = true;
  body.clientName = "Ada's phone";
  SignalConnection c;
  c.requestID = std::string(kRequestID);
  c.hostID = std::string(kHostID);
  c.clientID = std::string(kClientID);
  c.clientName = "Ada's phone";
  c.state = "requested";
  c.request = testing_support::signOrFail(
      SignalMessage::make("request", "client", kAccountID, kHostID, kClientID, kRequestID, body, now), key);
  return c;
}

// Every flag of kNarrow is false; kWide sets the first three and the last. The follow table relies
// on kNarrow being narrower than kWide.
const TrustedAccess kNarrow = TrustedAccess::make(false, false, false, false, 1, false);
const TrustedAccess kWide = TrustedAccess::make(true, true, true, false, 1, true);

class Trust : public testing::Test, public StoreFixture {
 protected:
  // The one-hour session is needed because every trust lookup and store refuses a signed-out
  // account.
  void SetUp() override {
    store = makeStore();
    ASSERT_TRUE(store->storeSession(bytes(reply(kAccountID, 3'600))));
  }

  // The account list is named by account and host, while the USB list is named by host alone.
  std::string listItem() { return "trusted-devices:" + std::string(kAccountID) + ":" + std::string(kHostID); }
  std::string usbItem() { return "usb-trusted-devices:" + std::string(kHostID); }
  std::optional<std::string> item(const std::string& name) {
    return secrets.text(store->secretService(), name);
  }
  // Writes raw bytes straight into the fake keyring, skipping the store's checks, so tests can
  // create damaged or oversized items.
  void plant(const std::string& name, const std::string& text) {
    secrets.items[{store->secretService(), name}] = std::vector<std::uint8_t>(text.begin(), text.end());
  }

  // A stored grant of the signed-in account for another device: `clientID` differs from the fixture's.
  TrustedDeviceGrant otherGrant(int n) {
    auto grant = TrustedDeviceGrant::make(connection(now), kAccountID, kHostID,
                                          *store->identityPublicKey("host"), now, kNarrow);
    EXPECT_TRUE(grant);
    grant->clientID = "client-" + std::to_string(n);
    return *grant;
  }
  std::string listOf(const std::vector<TrustedDeviceGrant>& grants) {
    // The encoder does not stop at 32 entries, so tests can plant a 33-entry list for the store to
    // reject on reading.
    return *session::encodeTrustedDeviceList(grants);
  }

  std::unique_ptr<ServiceAccountStore> store;
};

TEST_F(Trust, EmptyListsWithoutItems) {
  EXPECT_TRUE(store->trustedDevices(kHostID)->empty());
  EXPECT_TRUE(store->usbTrustedDevices(kHostID)->empty());
}

// 32 entries is the most a list may hold; a 33rd makes the whole list damaged, and the error names
// the item and the limit.
TEST_F(Trust, ThirtyTwoStoredGrantsReadAndThirtyThreeAreADamagedList) {
  std::vector<TrustedDeviceGrant> grants;
  for (int i = 0; i < 32; ++i) grants.push_back(otherGrant(i));
  plant(listItem(), listOf(grants));
  EXPECT_EQ(store->trustedDevices(kHostID)->size(), 32u);
  grants.push_back(otherGrant(32));
  plant(listItem(), listOf(grants));
  const auto read = store->trustedDevices(kHostID);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, AccountErrorKind::damagedTrustList);
  EXPECT_EQ(read.error().item, listItem());
  EXPECT_NE(read.error().userText().find("more than 32"), std::string::npos);
}

TEST_F(Trust, ByteLimitIsInclusive) {
  std::string text = listOf({otherGrant(0)});
  // The padded text is exactly kMaxTrustedDeviceListBytes long and still reads, so the limit is
  // inclusive; one more space makes it damaged.
  text.resize(session::kMaxTrustedDeviceListBytes, ' ');  // trailing white space is still one JSON array
  plant(listItem(), text);
  EXPECT_EQ(store->trustedDevices(kHostID)->size(), 1u);
  text.push_back(' ');
  plant(listItem(), text);
  const auto read = store->trustedDevices(kHostID);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, AccountErrorKind::damagedTrustList);
  EXPECT_NE(read.error().userText().find("131072 bytes"), std::string::npos);
}

TEST_F(Trust, DuplicateIdsAndBadJsonAreDamagedAndBlockStoringUntilReset) {
  auto a = otherGrant(0);
  auto b = otherGrant(1);
  // When the id is identifier text, b gets its lower-case form, so ids that differ only in case
  // count as duplicates; otherwise b gets the same id.
  b.id = session::isIdentifierText(a.id) ? QString::fromStdString(a.id).toLower().toStdString() : a.id;
  plant(listItem(), listOf({a, b}));
  const auto stored = store->trustDevice(connection(now), kHostID, kWide);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, AccountErrorKind::damagedTrustList);
  EXPECT_EQ(item(listItem()), listOf({a, b}));  // nothing discarded

  // A grant object with only a version is damaged too; resetting removes the item, after which
  // trustDevice works again.
  plant(listItem(), "[{\"version\":1}]");
  EXPECT_EQ(store->trustedDevices(kHostID).error().kind, AccountErrorKind::damagedTrustList);
  ASSERT_TRUE(store->resetTrustedDevices(kHostID));
  EXPECT_FALSE(item(listItem()));
  EXPECT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
}

TEST_F(Trust, StoringReplacesTheSameDeviceAndKeyAtTheEnd) {
  std::vector<TrustedDeviceGrant> grants;
  for (int i = 0; i < 31; ++i) grants.push_back(otherGrant(i));
  // The real grant for the fixture client is fetched and planted first, ahead of 31 others, making
  // 32 devices.
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kNarrow));
  auto first = store->trustedDevices(kHostID)->front();
  grants.insert(grants.begin(), first);
  plant(listItem(), listOf(grants));  // 32 devices, ours first

  // Storing the same client and key again replaces the entry instead of adding one: the count
  // stays 32, the new grant has a new id and kWide, goes to the end, and "client-0" moves to the
  // front.
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
  const auto after = *store->trustedDevices(kHostID);
  ASSERT_EQ(after.size(), 32u);
  EXPECT_EQ(after.back().clientID, kClientID);
  EXPECT_EQ(after.back().access, kWide);
  EXPECT_NE(after.back().id, first.id);
  EXPECT_EQ(after.front().clientID, "client-0");
}

// The list is full with 32 other devices, so a new device is refused as a storage error and the
// item stays byte-for-byte the same.
TEST_F(Trust, ThirtyThirdDistinctDeviceIsRefusedAndTheItemUntouched) {
  std::vector<TrustedDeviceGrant> grants;
  for (int i = 0; i < 32; ++i) grants.push_back(otherGrant(i));
  plant(listItem(), listOf(grants));
  const auto stored = store->trustDevice(connection(now), kHostID, kWide);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, AccountErrorKind::storage);
  EXPECT_EQ(item(listItem()), listOf(grants));
}

// Same client with a different key does not replace, so a device is matched by client and key
// together.
TEST_F(Trust, SameDeviceWithANewKeyIsASecondEntry) {
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
  const auto otherKey = testing_support::fixedKey(41);
  ASSERT_TRUE(store->trustDevice(connection(now, otherKey), kHostID, kWide));
  EXPECT_EQ(store->trustedDevices(kHostID)->size(), 2u);
}

// An upper-case host id reads the same list, and trustedDevicesAccount returns the lower-case item
// name; a host id that is not a UUID is rejected.
TEST_F(Trust, UpperCaseHostIdAddressesTheSameList) {
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
  const std::string upper = QString::fromLatin1(kHostID.data(), kHostID.size()).toUpper().toStdString();
  EXPECT_EQ(store->trustedDevices(upper)->size(), 1u);
  EXPECT_EQ(store->trustedDevicesAccount(upper), listItem());
  EXPECT_EQ(store->trustedDevices("not-a-uuid").error().kind, AccountErrorKind::rejected);
}

TEST_F(Trust, RemovingWritesTheListWithoutTheGrant) {
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
  const auto id = store->trustedDevices(kHostID)->front().id;
  ASSERT_TRUE(store->removeTrustedDevice(id, kHostID));
  // Removing the last grant writes an empty array instead of deleting the item.
  EXPECT_EQ(item(listItem()), "[]");
}

// `follows` is the last argument of trustedGrant; `matched` is whether the successful lookup
// returns a grant.
struct FollowCase {
  const char* name;
  TrustedAccess stored;
  TrustedAccess current;
  bool follows;
  bool matched;
};

// With `follows` true, a stored grant matches whatever access is current; with it false, it
// matches only when the current access is no wider than the stored one.
const FollowCase kFollow[] = {
    {"FollowingAcceptsNarrowerStoredAccess", kNarrow, kWide, true, true},
    {"NotFollowingRefusesWiderCurrentAccess", kNarrow, kWide, false, false},
    {"NotFollowingAcceptsEqualAccess", kWide, kWide, false, true},
    {"NotFollowingAcceptsNarrowerCurrentAccess", kWide, kNarrow, false, true},
    {"FollowingUsesStoredWideAccess", kWide, kNarrow, true, true},
};

class FollowSettings : public Trust, public testing::WithParamInterface<FollowCase> {};

TEST_P(FollowSettings, DecidesWhichAccessIsAsked) {
  const auto& c = GetParam();
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, c.stored));
  const auto grant = store->trustedGrant(connection(now), kHostID, c.current, c.follows);
  ASSERT_TRUE(grant);
  // The outer result holds lookup success, the inner optional holds the match.
  EXPECT_EQ(grant->has_value(), c.matched);
}

INSTANTIATE_TEST_SUITE_P(Table, FollowSettings, testing::ValuesIn(kFollow), testing_support::NamedCase{});

TEST_F(Trust, VersionTwoIsNeverMatched) {
  ASSERT_TRUE(store->trustDevice(connection(now), kHostID, kWide));
  auto grants = *store->trustedDevices(kHostID);
  const auto hostKey = *store->identityPublicKey("host");
  EXPECT_TRUE(store->trustedGrant(connection(now), kHostID, kWide, true)->has_value());
  EXPECT_TRUE(
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), true)->has_value());
  // A stored version-2 grant reads without error, but neither lookup returns it.
  grants[0].version = 2;
  plant(listItem(), listOf(grants));
  EXPECT_FALSE(store->trustedGrant(connection(now), kHostID, kWide, true)->has_value());
  EXPECT_FALSE(
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), true)->has_value());
}

// The first grant sets only the first and last flags; it matches when the last argument is false
// and not when it is true. The second grant replaces it for the same client and key and matches
// neither way, nor under another host key.
TEST_F(Trust, UsbMatchOfAnAccountGrantNeedsAllDisplaysAndAudioWhenWanted) {
  const auto hostKey = *store->identityPublicKey("host");
  ASSERT_TRUE(
      store->trustDevice(connection(now), kHostID, TrustedAccess::make(true, false, false, false, 1, true)));
  EXPECT_TRUE(
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), false)->has_value());
  EXPECT_FALSE(
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), true)->has_value());
  ASSERT_TRUE(
      store->trustDevice(connection(now), kHostID, TrustedAccess::make(true, true, false, false, 1, false)));
  EXPECT_FALSE(
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), false)->has_value());
  EXPECT_FALSE(
      store->findTrustedGrant(kAccountID, kHostID, "other", kClientID, clientKeyText(), false)->has_value());
  // Unlike trustedGrant, findTrustedGrant answers a signed-out lookup with an empty match, not an
  // error.
  store->signOut();
  const auto signedOut =
      store->findTrustedGrant(kAccountID, kHostID, hostKey, kClientID, clientKeyText(), false);
  ASSERT_TRUE(signedOut);
  EXPECT_FALSE(signedOut->has_value());
}

// After sign-out, reading, storing and matching account grants each fail as rejected.
TEST_F(Trust, SignedOutLookupsAndStoresAreRejected) {
  store->signOut();
  EXPECT_EQ(store->trustedDevices(kHostID).error().kind, AccountErrorKind::rejected);
  EXPECT_EQ(store->trustDevice(connection(now), kHostID, kWide).error().kind, AccountErrorKind::rejected);
  EXPECT_EQ(store->trustedGrant(connection(now), kHostID, kWide, true).error().kind,
            AccountErrorKind::rejected);
}

// Each n gives a distinct client id; devices with the same n and key count as the same device.
USBTrustedDevice usbDevice(int n, const std::string& key = "key") {
  auto device = USBTrustedDevice::make("usb-client-" + std::to_string(n), key, "host-key", "Phone", true);
  return device;
}

TEST_F(Trust, UsbListLimitsAndReplacement) {
  // The USB list keeps the same limits: 32 accepted, the 33rd refused as storage with the item
  // unchanged, and re-trusting client 0 with its key replaces its entry and moves it to the end.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(store->trustUSBDevice(usbDevice(i), kHostID)) << i;
  const auto before = item(usbItem());
  EXPECT_EQ(store->trustUSBDevice(usbDevice(32), kHostID).error().kind, AccountErrorKind::storage);
  EXPECT_EQ(item(usbItem()), before);
  ASSERT_TRUE(store->trustUSBDevice(usbDevice(0), kHostID));  // same client and key: replaced, at the end
  const auto devices = *store->usbTrustedDevices(kHostID);
  ASSERT_EQ(devices.size(), 32u);
  EXPECT_EQ(devices.back().clientID, "usb-client-0");

  auto tooMany = devices;
  tooMany.push_back(usbDevice(40));
  // Saving writes 33 entries without a check; only the next read reports the list as damaged, and
  // reset empties it.
  ASSERT_TRUE(store->saveUSBTrustedDevices(tooMany, kHostID));  // saving does not check; reading does
  EXPECT_EQ(store->usbTrustedDevices(kHostID).error().kind, AccountErrorKind::damagedTrustList);
  ASSERT_TRUE(store->resetUSBTrustedDevices(kHostID));
  EXPECT_TRUE(store->usbTrustedDevices(kHostID)->empty());
  ASSERT_TRUE(store->trustUSBDevice(usbDevice(1), kHostID));
  ASSERT_TRUE(store->removeUSBTrustedDevice(store->usbTrustedDevices(kHostID)->front().id, kHostID));
  EXPECT_EQ(item(usbItem()), "[]");
}

// Setting a USB host key rejects base64 that is not a key, text that is not base64, and a host id
// that is not a UUID. Reading returns an empty optional, not an error, for a missing item, a
// 1,025-character value, two planted non-text bytes or a bad host id.
TEST_F(Trust, UsbHostKey) {
  const std::string itemName = "usb-host:" + std::string(kHostID);
  EXPECT_FALSE(store->usbHostKey(kHostID)->has_value());
  EXPECT_EQ(store->setUSBHostKey(session::base64Encode(std::string_view("not a key")), kHostID).error().kind,
            AccountErrorKind::rejected);
  EXPECT_EQ(store->setUSBHostKey("***", kHostID).error().kind, AccountErrorKind::rejected);
  EXPECT_EQ(store->setUSBHostKey(clientKeyText(), "not-a-uuid").error().kind, AccountErrorKind::rejected);
  EXPECT_FALSE(item(itemName));
  ASSERT_TRUE(store->setUSBHostKey(clientKeyText(), kHostID));
  EXPECT_EQ(store->usbHostKey(kHostID)->value_or(""), clientKeyText());
  plant(itemName, std::string(1'025, 'A'));
  EXPECT_FALSE(store->usbHostKey(kHostID)->has_value());
  plant(itemName, "\xff\xfe");
  EXPECT_FALSE(store->usbHostKey(kHostID)->has_value());
  EXPECT_FALSE(store->usbHostKey("nope")->has_value());
}

// ---- identity keys

TEST_F(Trust, IdentityIsCreatedOnceAsA32ByteScalar) {
  // The identity is created on first use and kept as 32 raw bytes under "host-identity"; later
  // calls return the same key, and the "client" actor has its own.
  const auto first = store->identityPublicKey("host");
  ASSERT_TRUE(first);
  const auto stored = secrets.items.at({store->secretService(), "host-identity"});
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(store->identityPublicKey("host"), first);
  EXPECT_NE(store->identityPublicKey("client"), first);
}

TEST_F(Trust, SigningUsesTheActorsIdentityForTheSignedInAccountOnly) {
  // The envelope is signed with the sending actor's identity and opens when the expected account,
  // host, actor, kind, client, request and key all match. Upper-casing the account id makes the
  // message miss the signed-in account, so it is rejected.
  const auto message =
      SignalMessage::make("offer", "client", kAccountID, kHostID, kClientID, kRequestID, {}, now);
  const auto envelope = store->sign(message);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->publicKey, *store->identityPublicKey("client"));
  EXPECT_TRUE(envelope->open(
      {kAccountID, kHostID, "client", "offer", kClientID, kRequestID, envelope->publicKey}, now));

  auto upper = message;
  upper.accountID = QString::fromLatin1(kAccountID.data(), kAccountID.size()).toUpper().toStdString();
  EXPECT_EQ(store->sign(upper).error().kind, AccountErrorKind::rejected);
}

TEST_F(Trust, SigningSignedOutCreatesNoKey) {
  // The signed-out check comes before the key lookup, so no identity item is created.
  store->signOut();
  const auto message =
      SignalMessage::make("offer", "host", kAccountID, kHostID, kClientID, kRequestID, {}, now);
  EXPECT_EQ(store->sign(message).error().kind, AccountErrorKind::rejected);
  EXPECT_FALSE(secrets.items.contains({store->secretService(), "host-identity"}));
}

TEST_F(Trust, ADamagedIdentityIsReportedLeftAloneAndCanBeReset) {
  // A 31-byte item is reported as damaged on every attempt and never overwritten; only
  // resetIdentity replaces it, after which signing works.
  plant("host-identity", std::string(31, '\x01'));
  const auto message =
      SignalMessage::make("offer", "host", kAccountID, kHostID, kClientID, kRequestID, {}, now);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto signedMessage = store->sign(message);
    ASSERT_FALSE(signedMessage);
    EXPECT_EQ(signedMessage.error().kind, AccountErrorKind::damagedIdentity);
    EXPECT_NE(signedMessage.error().userText().find("host-identity"), std::string::npos);
  }
  EXPECT_EQ(item("host-identity"), std::string(31, '\x01'));
  plant("host-identity", std::string(32, '\xff'));  // above the curve order
  EXPECT_EQ(store->identityKey("host").error().kind, AccountErrorKind::damagedIdentity);
  ASSERT_TRUE(store->resetIdentity("host"));
  EXPECT_TRUE(store->sign(message));
}

TEST_F(Trust, ABadClientIdIsReplacedByALowerCaseOne) {
  // A stored id that is not a UUID is replaced by a fresh lower-case UUID, written back and
  // returned again on the next call; a valid upper-case id is kept as it is.
  plant("client-id", "not a uuid");
  const auto id = store->clientID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(session::isIdentifierText(*id));
  EXPECT_EQ(*id, QString::fromStdString(*id).toLower().toStdString());
  EXPECT_EQ(item("client-id"), *id);
  EXPECT_EQ(store->clientID(), id);
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  plant("client-id", upper);
  EXPECT_EQ(store->clientID(), upper);  // a valid stored value is returned as stored
}

}  // namespace
}  // namespace varnex::account

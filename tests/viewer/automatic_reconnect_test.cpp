/*
 * Tests for the saved automatic-reconnect target and the state that decides when it may be used,
 * plus the UTF-8 repair helper. `AutomaticReconnectTarget::make` builds a target from an account
 * ID and a registered host, lowercasing both IDs. `isValid`, `encoded` and `decode` check, write
 * and read it as JSON with a byte cap. `matches` compares the target against a listed host and a
 * signed-in account. `AutomaticReconnectState::claim` returns the first online host that matches,
 * but only when the conditions allow it, and at most once until `beginForeground` resets it or
 * `stop` ends it.
 */
#include "viewer/automatic_reconnect.h"

#include "session/base64.h"
#include "session/p256.h"
#include "support/named_case.h"
#include "viewer/utf8_repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace varnex::viewer {
namespace {

using session::RegisteredHost;

// A P-256 public key in base64 whose text holds a "/", from the first private scalar that gives one,
// so the escaping is exercised on every run.
std::string keyWithSlash() {
  // Tries private scalars 1, 2, 3 and so on with only the last byte set, skipping any that
  // `fromRawScalar` refuses. The first public key whose base64 DER holds a "/" is kept in the
  // static, so the search runs once per process.
  static const std::string key = [] {
    for (std::uint8_t n = 1;; ++n) {
      session::P256Scalar scalar{};
      scalar.back() = n;
      const auto signing = session::P256SigningKey::fromRawScalar(scalar);
      if (!signing) continue;
      auto text = session::base64Encode(signing->publicKeyDer());
      if (text.find('/') != std::string::npos) return text;
    }
  }();
  return key;
}

constexpr const char* kAccount = "5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kHostID = "0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b";

// Every host made here shares one name and the slash-holding key; only the online flag and the ID
// vary.
RegisteredHost host(bool online = true, std::string id = kHostID) {
  return {std::move(id), "Studio desk", keyWithSlash(), online};
}

// Dereferences the result of `make`, relying on these fixed IDs and host being accepted.
AutomaticReconnectTarget target() { return *AutomaticReconnectTarget::make(kAccount, host()); }

TEST(AutomaticReconnectTarget, MakeLowercasesIdentifiersAndMatchesThemInAnyCase) {
  const auto made = AutomaticReconnectTarget::make("5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B",
                                                   host(true, "0B7F3A2E-1C4D-4E5F-8A9B-0C1D2E3F4A5B"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->accountID, kAccount);
  EXPECT_EQ(made->hostID, kHostID);
  EXPECT_EQ(made->hostName, "Studio desk");
  // A target built from uppercase IDs still matches an uppercase account passed to `matches`, and
  // an offline host still matches, since being online is left to `claim`.
  EXPECT_TRUE(made->matches(host(), "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"));
  EXPECT_TRUE(made->matches(host(false, "0B7F3A2E-1C4D-4E5F-8A9B-0C1D2E3F4A5B"), kAccount));
  // Another account, another host, or another key never match.
  EXPECT_FALSE(made->matches(host(), "6f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(made->matches(host(true, "1b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b"), kAccount));
  // A freshly generated key gives the same host ID a different public key, which is enough to stop
  // the match.
  auto rekeyed = host();
  rekeyed.public_key = session::base64Encode(session::P256SigningKey::generate()->publicKeyDer());
  EXPECT_FALSE(made->matches(rekeyed, kAccount));
  EXPECT_FALSE(AutomaticReconnectTarget::make("not-a-uuid", host()).has_value());
}

// `change` edits a valid target in one field; `valid` is whether the result must pass `isValid`.
struct ValidityCase {
  const char* name;
  std::function<void(AutomaticReconnectTarget&)> change;
  bool valid;
};

// Host names are measured in bytes: 126 letters plus a two-byte sequence is 128 bytes and passes,
// 127 letters plus the same sequence is 129 and fails. Key entries fail on length, on content that
// is not a key, on an inserted line break or on a dropped final character.
const ValidityCase kValidity[] = {
    {"AsMade", [](auto&) {}, true},
    {"UppercaseAccount", [](auto& t) { t.accountID = "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"; }, true},
    {"AccountNotUuid", [](auto& t) { t.accountID = "5f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"; }, false},
    {"HostNotUuid", [](auto& t) { t.hostID = "host-1"; }, false},
    {"Name128Bytes", [](auto& t) { t.hostName = std::string(126, 'n') + "\xC3\xA9"; }, true},
    {"Name129Bytes", [](auto& t) { t.hostName = std::string(127, 'n') + "\xC3\xA9"; }, false},
    {"NameEmpty", [](auto& t) { t.hostName.clear(); }, false},
    {"NameWithTab", [](auto& t) { t.hostName = "Studio\tdesk"; }, false},
    {"NameWithLeftToRightMark", [](auto& t) { t.hostName = "Studio\xE2\x80\x8E"; }, false},
    {"Key1025Bytes", [](auto& t) { t.publicKey = std::string(1025, 'A'); }, false},
    {"KeyBase64OfOtherBytes", [](auto& t) { t.publicKey = session::base64Encode(std::string("not a key")); },
     false},
    {"KeyWithLineBreak", [](auto& t) { t.publicKey.insert(64, "\n"); }, false},
    {"KeyWithoutPadding", [](auto& t) { t.publicKey = t.publicKey.substr(0, t.publicKey.size() - 1); },
     false},
};

class TargetValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(TargetValidity, ChecksEveryField) {
  auto t = target();
  GetParam().change(t);
  EXPECT_EQ(t.isValid(), GetParam().valid);
  // An invalid target is never written and never matches; a valid one reads back equal.
  EXPECT_EQ(t.encoded().empty(), !GetParam().valid);
  if (GetParam().valid) {
    // A valid target must come back from its own encoding equal in every field.
    EXPECT_EQ(AutomaticReconnectTarget::decode(t.encoded()), t);
  } else {
    EXPECT_FALSE(t.matches(host(), kAccount));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TargetValidity, testing::ValuesIn(kValidity), testing_support::NamedCase{});

TEST(AutomaticReconnectTarget, EncodedSortsKeysAndEscapesEverySlash) {
  const auto t = target();
  std::string escapedKey;
  // The expected key writes each "/" as "\/". The expected text lists the keys in sorted order:
  // accountID, hostID, hostName, publicKey.
  for (const char c : t.publicKey) escapedKey += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(t.encoded(), std::string(R"({"accountID":")") + kAccount + R"(","hostID":")" + kHostID +
                             R"(","hostName":"Studio desk","publicKey":")" + escapedKey + R"("})");
  EXPECT_EQ(AutomaticReconnectTarget::decode(t.encoded()), t);
}

struct DecodeCase {
  const char* name;
  std::string text;
  bool decodes;
};

std::string padded(std::size_t total) {
  // A valid target's text with an unknown key grown until the whole is `total` bytes.
  std::string text = target().encoded();
  // Drops the closing brace so one more key can be appended before the object is closed again.
  text.pop_back();
  text += R"(,"zz":")";
  // Leaves exactly two bytes for the closing quote and brace. Example: if the text is 300 bytes
  // here and `total` is 400, 98 letters bring it to 398 and the two closing bytes to 400.
  text += std::string(total - text.size() - 2, 'z');
  text += "\"}";
  return text;
}

// Decoding accepts unescaped slashes and ignores unknown keys, but refuses text that is not an
// object, lacks a field, has a non-text name or runs past `kMaxJsonBytes`; exactly the cap still
// decodes.
const std::vector<DecodeCase> kDecodes{
    {"Empty", "", false},
    {"NotAnObject", "[]", false},
    {"MissingName",
     R"({"accountID":"5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b","hostID":"0b7f3a2e-1c4d-4e5f-8a9b-0c1d2e3f4a5b","publicKey":"x"})",
     false},
    {"NameNotText",
     std::string(R"({"accountID":")") + kAccount + R"(","hostID":")" + kHostID +
         R"(","hostName":7,"publicKey":")" + keyWithSlash() + "\"}",
     false},
    {"UnescapedSlashes",
     std::string(R"({"accountID":")") + kAccount + R"(","hostID":")" + kHostID +
         R"(","hostName":"a/b","publicKey":")" + keyWithSlash() + "\"}",
     true},
    {"UnknownKeyAtCap", padded(AutomaticReconnectTarget::kMaxJsonBytes), true},
    {"UnknownKeyOverCap", padded(AutomaticReconnectTarget::kMaxJsonBytes + 1), false},
};

class TargetDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(TargetDecoding, ReadsOnlyWhatFitsAndIsValid) {
  EXPECT_EQ(AutomaticReconnectTarget::decode(GetParam().text).has_value(), GetParam().decodes);
}

INSTANTIATE_TEST_SUITE_P(Table, TargetDecoding, testing::ValuesIn(kDecodes), testing_support::NamedCase{});

TEST(AutomaticReconnectTarget, ADecodedUppercaseTargetIsValidButNeverClaimed) {
  auto upper = target();
  upper.accountID = "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
  // Decoding keeps the uppercase account ID as written, but such a target never matches, so
  // `claim` finds nothing and leaves `attempted` false.
  const auto decoded = AutomaticReconnectTarget::decode(upper.encoded());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->accountID, upper.accountID);  // read back exactly
  EXPECT_FALSE(decoded->matches(host(), upper.accountID));
  AutomaticReconnectState state;
  const std::vector hosts{host()};
  EXPECT_FALSE(state.claim(decoded, hosts, upper.accountID, {true, true, false, false}).has_value());
  EXPECT_FALSE(state.attempted);
}

struct ClaimCase {
  const char* name;
  ReconnectConditions conditions;
  std::vector<RegisteredHost> hosts;
  std::optional<std::string> account;
  bool withTarget;
  bool claimed;
};

// Among the conditions tried below, this combination is the only one that lets a claim succeed.
constexpr ReconnectConditions kGo{.enabled = true, .active = true, .blocked = false, .hasConnection = false};

// Each case changes one input from "Allowed": a condition, the sign-in, the saved target, the host
// list, the host's online flag or the account.
const std::vector<ClaimCase> kClaims{
    {"Allowed", kGo, {host()}, kAccount, true, true},
    {"AccountInUppercase", kGo, {host()}, "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B", true, true},
    {"Disabled", {false, true, false, false}, {host()}, kAccount, true, false},
    {"Inactive", {true, false, false, false}, {host()}, kAccount, true, false},
    {"Blocked", {true, true, true, false}, {host()}, kAccount, true, false},
    {"AlreadyConnected", {true, true, false, true}, {host()}, kAccount, true, false},
    {"SignedOut", kGo, {host()}, std::nullopt, true, false},
    {"NoTarget", kGo, {host()}, kAccount, false, false},
    {"NoHosts", kGo, {}, kAccount, true, false},
    {"HostOffline", kGo, {host(false)}, kAccount, true, false},
    {"OtherAccount", kGo, {host()}, "6f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b", true, false},
};

class ReconnectClaim : public testing::TestWithParam<ClaimCase> {};

TEST_P(ReconnectClaim, GivesTheHostOnlyWhenEverythingAllows) {
  const auto& c = GetParam();
  AutomaticReconnectState state;
  const auto saved = c.withTarget ? std::optional(target()) : std::nullopt;
  const auto claimed = state.claim(saved, c.hosts, c.account, c.conditions);
  EXPECT_EQ(claimed.has_value(), c.claimed);
  EXPECT_EQ(state.attempted, c.claimed);  // a claim that finds nothing leaves the next one free
}

INSTANTIATE_TEST_SUITE_P(Table, ReconnectClaim, testing::ValuesIn(kClaims), testing_support::NamedCase{});

// The offline entry is skipped and the first online entry wins. A second claim in the same
// foreground gets nothing, `beginForeground` allows one more, and `stop` blocks claims even after
// a new foreground.
TEST(AutomaticReconnectState, OneClaimPerForegroundAndTheFirstOnlineEntryWins) {
  auto offline = host(false);
  offline.name = "offline copy";
  auto first = host();
  first.name = "first online";
  auto second = host();
  second.name = "second online";
  const std::vector hosts{offline, first, second};
  AutomaticReconnectState state;
  const std::optional<std::string> account = kAccount;
  EXPECT_EQ(state.claim(target(), hosts, account, kGo), first);
  EXPECT_FALSE(state.claim(target(), hosts, account, kGo).has_value());
  state.beginForeground();
  EXPECT_EQ(state.claim(target(), hosts, account, kGo), first);
  state.beginForeground();
  state.stop();
  EXPECT_FALSE(state.claim(target(), hosts, account, kGo).has_value());
}

struct RepairCase {
  const char* name;
  std::string bytes;
  std::string text;
};

// Each case's name says which ill-formed input it holds; as the names show, a surrogate and a
// value above the last scalar become three and four replacements.
const RepairCase kRepairs[] = {
    {"Valid", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
    {"InvalidLeadThenLetter",
     "\xFF"
     "A",
     "\xEF\xBF\xBD"
     "A"},
    {"TruncatedAtEnd", "a\xE2\x82", "a\xEF\xBF\xBD"},
    {"TruncatedFourByteBeforeLetter",
     "\xF0\x9F\x98"
     "A",
     "\xEF\xBF\xBD"
     "A"},
    {"SurrogateIsThreeReplacements", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"OverlongSlash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"LoneContinuation",
     "\x80"
     "b",
     "\xEF\xBF\xBD"
     "b"},
    {"AboveLastScalar", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

class Utf8Repair : public testing::TestWithParam<RepairCase> {};

// The span overload and the pointer-pair overload must give the same repaired text for every case.
TEST_P(Utf8Repair, ReplacesEachIllFormedPart) {
  const auto& bytes = GetParam().bytes;
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data());
  EXPECT_EQ(repairedUtf8String(std::span(start, bytes.size())), GetParam().text);
  EXPECT_EQ(repairedUtf8String(start, start + bytes.size()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Repair, testing::ValuesIn(kRepairs), testing_support::NamedCase{});

TEST(Utf8Repair, AMissingStartGivesTheEmptyText) {
  const std::uint8_t byte = 'a';
  // A null start with a non-null end gives the empty text.
  EXPECT_EQ(repairedUtf8String(nullptr, &byte + 1), "");
}

}  // namespace
}  // namespace varnex::viewer

/*
 * Checks the attachment record types: how a grant is made and judged valid, how an item is judged
 * valid, and how grants, requests, replies and announcements go to JSON and back. The two case
 * tables each start from one well-formed record, change one thing, and compare valid() with the
 * expected verdict. The round-trip tests decode what was encoded and compare with operator==, so
 * they also fix which fields equality weighs and how.
 */
#include "attachments/attachment_records.h"

#include "session/text.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnex::attachments {
namespace {

// A fixed wall time in seconds, so expiry cases are exact offsets from it rather than from the
// real clock.
constexpr double kNow = 1'800'000'000;
// A well-formed 64-character lowercase hex digest, used wherever an item or request needs an etag
// that passes the checks.
const std::string kEmptyDigest = AttachmentReply::sha256Hex({});

// Every grant here is made for host-1 and session-1, and the validity checks pass those same two
// values, so only a case's change to the grant can make them disagree.
AttachmentGrant grant() { return AttachmentGrant::make("host-1", "session-1", "Photos", kNow); }

// Two grants made back to back must differ in id, so make draws fresh identifiers on each call.
TEST(AttachmentGrant, MadeGrantHasFreshUppercaseIdentifiersAndLivesNineHundredSeconds) {
  const auto a = grant();
  const auto b = grant();
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.id, a.sourceID);
  EXPECT_NE(a.sourceID, a.generation);
  // An identifier counts as uppercase when it equals its own ASCII-uppercased form.
  EXPECT_EQ(a.id, session::asciiUppercased(a.id));
  EXPECT_DOUBLE_EQ(a.expiresAt, kNow + 900);
  EXPECT_TRUE(a.readOnly);
  EXPECT_TRUE(a.valid("host-1", "session-1", kNow));
}

// make cuts a name by characters, not bytes, while valid() caps it separately at 512 bytes, so a
// cut name can still fail.
TEST(AttachmentGrant, NameKeepsTheFirst128CharactersNotBytes) {
  // "e" + combining acute is one character of two scalars and three bytes.
  std::string decomposed;
  for (int i = 0; i < 130; ++i) decomposed += "e\xCC\x81";
  const auto made = AttachmentGrant::make("h", "s", decomposed, kNow);
  // 128 kept characters of three bytes each are 384 bytes; the other two characters are dropped.
  EXPECT_EQ(made.name.size(), 128u * 3);
  // 128 four-byte emoji make 512 bytes and pass; 129 of them are cut to the same 128.
  std::string emoji;
  for (int i = 0; i < 129; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(AttachmentGrant::make("h", "s", emoji, kNow).name.size(), 512u);
  // Flags are two scalars of four bytes each: 128 of them exceed 512 bytes and fail the check.
  std::string flags;
  for (int i = 0; i < 128; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const auto big = AttachmentGrant::make("h", "s", flags, kNow);
  EXPECT_EQ(big.name.size(), 1024u);
  // 128 flags at eight bytes each are 1024 bytes: make keeps them all, and only valid() rejects
  // them.
  EXPECT_FALSE(big.valid("h", "s", kNow));
}

struct GrantCase {
  const char* name;
  std::function<void(AttachmentGrant&, double&)> change;
  bool valid;
};

// Expiry equal to now fails, 901 seconds ahead passes and 902 fails, so valid() accepts an expiry
// up to one second past the 900 a fresh grant gets. A name must be 1 to 512 bytes.
const GrantCase kGrantCases[] = {
    {"AsMade", [](auto&, auto&) {}, true},
    {"ExpiresNow", [](auto& g, auto& now) { now = g.expiresAt; }, false},
    {"Exactly901Ahead", [](auto& g, auto& now) { g.expiresAt = now + 901; }, true},
    {"902Ahead", [](auto& g, auto& now) { g.expiresAt = now + 902; }, false},
    {"OtherHost", [](auto& g, auto&) { g.hostID = "host-2"; }, false},
    {"OtherSession", [](auto& g, auto&) { g.sessionID = "session-2"; }, false},
    {"NotReadOnly", [](auto& g, auto&) { g.readOnly = false; }, false},
    {"Name512Bytes", [](auto& g, auto&) { g.name = std::string(512, 'n'); }, true},
    {"Name513Bytes", [](auto& g, auto&) { g.name = std::string(513, 'n'); }, false},
    {"EmptyName", [](auto& g, auto&) { g.name = ""; }, false},
};

class GrantValidity : public testing::TestWithParam<GrantCase> {};
// Each case changes a fresh grant, the clock or both, then checks against the unchanged host and
// session.
TEST_P(GrantValidity, Table) {
  auto g = grant();
  double now = kNow;
  GetParam().change(g, now);
  EXPECT_EQ(g.valid("host-1", "session-1", now), GetParam().valid);
}
INSTANTIATE_TEST_SUITE_P(Table, GrantValidity, testing::ValuesIn(kGrantCases), testing_support::NamedCase{});

// A lowercased id reads back equal, so ids compare without case; a composed and a decomposed name
// compare equal, so names compare after normalization; a shift of expiresAt by 1e-6 seconds and a
// fresh generation each make the grants unequal.
TEST(AttachmentGrant, EqualityTakesEveryFieldAndIdentifierCaseDoesNotMatter) {
  const auto g = grant();
  auto json = g.toJson();
  json["id"] = session::lowercased(g.id);
  const auto read = AttachmentGrant::fromJson(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, g);
  auto later = g;
  later.expiresAt += 1e-6;
  EXPECT_FALSE(later == g);
  auto composedName = g;
  composedName.name = "caf\xC3\xA9";
  auto decomposedName = g;
  decomposedName.name = "cafe\xCC\x81";
  EXPECT_EQ(composedName, decomposedName);
  auto otherGeneration = g;
  otherGeneration.generation = grant().generation;
  EXPECT_FALSE(otherGeneration == g);
}

struct ItemCase {
  const char* name;
  std::function<void(AttachmentItem&)> change;
  bool valid;
};

// An id is a UUID in either case or exactly lowercase root; a folder must have size 0; size runs
// from 0 to 107,374,182,400 bytes (100 times 1024 cubed) inclusive; modified must be finite; the
// etag must be exactly 64 lowercase hex characters; a name may not be . or .., hold a slash,
// backslash, tab or DEL, or pass 512 bytes.
const ItemCase kItemCases[] = {
    {"File", [](auto&) {}, true},
    {"Root", [](auto& i) { i.id = "root"; }, true},
    {"LowercaseUuid", [](auto& i) { i.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"; }, true},
    {"RootInCapitals", [](auto& i) { i.id = "ROOT"; }, false},
    {"RootWithDigit", [](auto& i) { i.id = "root1"; }, false},
    {"FolderSize1", [](auto& i) { i.directory = true, i.size = 1; }, false},
    {"FolderSize0", [](auto& i) { i.directory = true, i.size = 0; }, true},
    {"FileSize0", [](auto& i) { i.size = 0; }, true},
    {"SizeMinus1", [](auto& i) { i.size = -1; }, false},
    {"Size100GiB", [](auto& i) { i.size = 107'374'182'400; }, true},
    {"SizeOver100GiB", [](auto& i) { i.size = 107'374'182'401; }, false},
    {"Modified1e11", [](auto& i) { i.modified = 100'000'000'000; }, false},
    {"ModifiedInfinite", [](auto& i) { i.modified = std::numeric_limits<double>::infinity(); }, false},
    {"ModifiedNaN", [](auto& i) { i.modified = std::nan(""); }, false},
    {"ModifiedMinusJustBelow", [](auto& i) { i.modified = -99'999'999'999; }, true},
    {"EtagUppercase", [](auto& i) { i.etag = std::string(64, 'A'); }, false},
    {"Etag63", [](auto& i) { i.etag.pop_back(); }, false},
    {"Etag65", [](auto& i) { i.etag += "0"; }, false},
    {"NameDot", [](auto& i) { i.name = "."; }, false},
    {"NameDotDot", [](auto& i) { i.name = ".."; }, false},
    {"NameSlash", [](auto& i) { i.name = "a/b"; }, false},
    {"NameBackslash", [](auto& i) { i.name = "a\\b"; }, false},
    {"NameTab", [](auto& i) { i.name = "a\tb"; }, false},
    {"NameDelete", [](auto& i) { i.name = "a\x7F"; }, false},
    {"NameNextLineIsAllowed", [](auto& i) { i.name = "a\xC2\x85"; }, true},
    {"Name513Bytes", [](auto& i) { i.name = std::string(513, 'n'); }, false},
};

class ItemValidity : public testing::TestWithParam<ItemCase> {};
TEST_P(ItemValidity, Table) {
  // The baseline every case changes: a 10-byte file with an uppercase UUID id and a valid etag.
  AttachmentItem item{
      "7C9E6679-7425-40DE-944B-E07FC1F90AE7", "report.pdf", false, 10, 1'700'000'000, kEmptyDigest};
  GetParam().change(item);
  EXPECT_EQ(item.valid(), GetParam().valid);
}
INSTANTIATE_TEST_SUITE_P(Table, ItemValidity, testing::ValuesIn(kItemCases), testing_support::NamedCase{});

// Optional fields left unset are left out of the JSON entirely, not written as null.
TEST(AttachmentReply, BareReplyEncodesItsIdentifierAlone) {
  const auto text = encode(AttachmentReply::to("7C9E6679-7425-40DE-944B-E07FC1F90AE7").toJson());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})");
}

// Bytes 0, 1 and 255 make the base64 text AAH/; every optional field is set, so equality after
// decoding covers all of them.
TEST(AttachmentReply, RoundTripsEveryFieldWithBase64Data) {
  auto reply = AttachmentReply::to("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  reply.item = AttachmentItem{"root", "Photos", true, 0, 5, kEmptyDigest};
  reply.items =
      std::vector<AttachmentItem>{{"7C9E6679-7425-40DE-944B-E07FC1F90AE8", "a", false, 3, 6, kEmptyDigest}};
  reply.nextPage = 1;
  reply.data = std::vector<std::uint8_t>{0, 1, 255};
  reply.sha256 = AttachmentReply::sha256Hex(*reply.data);
  const auto json = reply.toJson();
  EXPECT_EQ(json["data"], "AAH/");
  const auto read = AttachmentReply::decode(*encode(json));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, reply);
}

// Compares with the standard SHA-256 of an empty message, which also fixes the output as lowercase
// hex.
TEST(AttachmentReply, DigestOfNoBytesIsTheEmptyMessageDigest) {
  EXPECT_EQ(kEmptyDigest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// fromJson ignores unknown keys, requires version, reads null as absent, and rejects a number
// given as a string.
TEST(AttachmentRequest, ReadsWithAnExtraKeyButNotWithoutVersion) {
  const auto request = AttachmentRequest::make(grant(), "read", "root", {}, 0, 10, kEmptyDigest);
  auto json = request.toJson();
  json["extra"] = 1;
  const auto read = AttachmentRequest::fromJson(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, request);
  json.erase("version");
  EXPECT_FALSE(AttachmentRequest::fromJson(json));
  auto nullPage = request.toJson();
  nullPage["page"] = nullptr;  // a null reads as absent
  EXPECT_TRUE(AttachmentRequest::fromJson(nullPage));
  auto wrongType = request.toJson();
  wrongType["offset"] = "0";
  EXPECT_FALSE(AttachmentRequest::fromJson(wrongType));
}

// Each decoder rejects the other's messages: an object with only an id is no announcement, and a
// share is no reply.
TEST(AttachmentAnnouncement, ShareCarriesTheGrantAndAReplyIsNotAnAnnouncement) {
  const AttachmentAnnouncement share{"share", grant()};
  const auto read = AttachmentAnnouncement::decode(*encode(share.toJson()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, share);
  EXPECT_FALSE(AttachmentAnnouncement::decode(R"({"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})"));
  EXPECT_FALSE(AttachmentReply::decode(*encode(share.toJson())));
}

// The sentences are fixed word for word; the read-store fixture builds its expected errors from
// the same function.
TEST(AttachmentFailure, Sentences) {
  EXPECT_EQ(errorDescription(AttachmentFailure::revoked),
            "This folder grant ended. Share the folder again on the mobile device.");
  EXPECT_EQ(errorDescription(AttachmentFailure::invalid), "The folder request was rejected.");
  EXPECT_EQ(errorDescription(AttachmentFailure::unavailable),
            "The folder is unavailable. Check its connection and keep Varnex open.");
  EXPECT_EQ(errorDescription(AttachmentFailure::changed),
            "The item changed locally. Refresh the folder and open it again.");
  EXPECT_EQ(errorDescription(AttachmentFailure::capacity),
            "This folder exceeds the current workspace limit. Choose a smaller subfolder.");
}

}  // namespace
}  // namespace varnex::attachments

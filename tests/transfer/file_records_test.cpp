/*
 * Checks the validation and JSON coding of the file-transfer records: FileManifest::valid against
 * boundary values of id, name, size and digest, FileReceiveAvailability::decode against the
 * expected session "s1", and round trips of FileMessage and FileReply through toJson,
 * session::encodeJson and decode. Each table is a vector of named cases fed to a TEST_P through
 * ValuesIn, and testing_support::NamedCase turns each case name into the test name. Every manifest
 * case starts from one valid baseline and changes a single field, so a failing case points at the
 * rule for that field.
 */
#include "transfer/file_records.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::transfer {
namespace {

// Digest of zero bytes, used as the baseline's sha256; the Plain case passes only if hashHex
// produces a form that valid() accepts.
const std::string kDigest = hashHex(std::vector<std::uint8_t>{});
constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// PrintTo makes gtest print the case name when a parameter fails, instead of dumping the struct's
// bytes.
struct ManifestCase {
  const char* name;
  FileManifest manifest;
  bool valid;
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
};

// Starts from the baseline, which the Plain case shows is valid, and lets the lambda change one
// field; the lambda runs before with returns, so it may capture locals of the caller by reference.
FileManifest with(auto change) {
  FileManifest manifest{kId, "report.pdf", 10, kDigest};
  change(manifest);
  return manifest;
}

std::vector<ManifestCase> manifestCases() {
  // Captured by reference in two lambdas below; with calls each lambda at once, inside
  // manifestCases, so the reference never outlives this string.
  const std::string e9 = "\xC3\xA9";  // two bytes in UTF-8
  // Taken together the cases say: the id must be hyphenated UUID text in either case, the name at
  // most 240 bytes and not empty, ".", "..", prefixed by the staging prefix, or holding
  // separators, control or override characters, the size between 0 and the maximum inclusive, and
  // the digest exactly the baseline length in lowercase hex.
  return {
      {"Plain", with([](auto&) {}), true},
      {"UppercaseId", with([](auto& m) { m.id = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"; }), true},
      {"IdNotUuid", with([](auto& m) { m.id = "7c9e6679742540de944be07fc1f90ae7"; }), false},
      {"Name240Bytes", with([](auto& m) { m.name = std::string(240, 'n'); }), true},
      {"Name241Bytes", with([](auto& m) { m.name = std::string(241, 'n'); }), false},
      {"MultiByteNameCountsBytes", with([&](auto& m) {
         // 120 copies of the two-byte sequence make 240 bytes, matching Name240Bytes, while 121
         // copies make 242 and are refused, so the limit counts bytes rather than characters.
         m.name.clear();
         for (int i = 0; i < 120; ++i) m.name += e9;
       }),
       true},
      {"MultiByteNameOverLimit", with([&](auto& m) {
         m.name.clear();
         for (int i = 0; i < 121; ++i) m.name += e9;
       }),
       false},
      {"EmptyName", with([](auto& m) { m.name = ""; }), false},
      {"Dot", with([](auto& m) { m.name = "."; }), false},
      {"DotDot", with([](auto& m) { m.name = ".."; }), false},
      {"StagingPrefix", with([](auto& m) { m.name = ".brevont-x"; }), false},
      {"StagingPrefixLater", with([](auto& m) { m.name = "a.brevont-x"; }), true},
      {"Slash", with([](auto& m) { m.name = "a/b"; }), false},
      {"Backslash", with([](auto& m) { m.name = "a\\b"; }), false},
      {"Tab", with([](auto& m) { m.name = "a\tb"; }), false},
      {"Delete", with([](auto& m) { m.name = "a\x7F"; }), false},
      {"C1Control", with([](auto& m) { m.name = "a\u0085b"; }), false},
      {"RightToLeftOverride", with([](auto& m) { m.name = "invoice\u202Efdp.exe"; }), false},
      {"FamilyEmoji", with([](auto& m) { m.name = "\U0001F468\u200D\U0001F469\u200D\U0001F467.jpg"; }), true},
      {"SizeZero", with([](auto& m) { m.size = 0; }), true},
      {"SizeAtMaximum", with([](auto& m) { m.size = 107'374'182'400; }), true},
      {"SizeOverMaximum", with([](auto& m) { m.size = 107'374'182'401; }), false},
      {"NegativeSize", with([](auto& m) { m.size = -1; }), false},
      {"UppercaseDigest", with([](auto& m) { m.sha256 = std::string(64, 'A'); }), false},
      {"Digest63", with([](auto& m) { m.sha256.pop_back(); }), false},
      {"Digest65", with([](auto& m) { m.sha256 += "0"; }), false},
  };
}

class ManifestCheck : public testing::TestWithParam<ManifestCase> {};
// Only the boolean outcome of valid() is compared; no reason for a refusal is checked.
TEST_P(ManifestCheck, Valid) { EXPECT_EQ(GetParam().manifest.valid(), GetParam().valid); }
INSTANTIATE_TEST_SUITE_P(Table, ManifestCheck, testing::ValuesIn(manifestCases()),
                         testing_support::NamedCase{});

struct AvailabilityCase {
  const char* name;
  std::string text;
  bool accepted;
  friend void PrintTo(const AvailabilityCase& c, std::ostream* os) { *os << c.name; }
};

// The head must end in its closing brace, which is dropped. For the 49-byte available record, open
// is 48 + 8 = 56 bytes, so a total of 512 gets 512 - 56 - 2 = 454 'p's. The total must be at least
// open.size() + 2.
std::string padded(std::string head, std::size_t total) {
  // Pads with an ignored key so that the whole text is exactly `total` bytes.
  const std::string open = head.substr(0, head.size() - 1) + R"(,"pad":")";
  return open + std::string(total - open.size() - 2, 'p') + "\"}";
}

std::vector<AvailabilityCase> availabilityCases() {
  // Lowercase grant text; the decoded record keeps it in uppercase, as the test below checks.
  const std::string grant = R"("grantID":"0f8fad5b-d9cb-469f-a165-70867728950e")";
  // Left open with a trailing comma so that each case appends its own keys and the closing brace.
  const std::string destination = R"({"version":1,"sessionID":"s1","kind":"destination",)";
  // Cases show that a grant is allowed only for destination records, a folder needs a grant and
  // holds 1 to 96 bytes without format characters, the session must equal "s1", the version must
  // be 1, and the whole text may be at most 512 bytes.
  return {
      {"Available", R"({"version":1,"sessionID":"s1","kind":"available"})", true},
      {"AvailableWithGrant", R"({"version":1,"sessionID":"s1","kind":"available",)" + grant + "}", false},
      {"DestinationGrantOnly", destination + grant + "}", true},
      {"DestinationBare", R"({"version":1,"sessionID":"s1","kind":"destination"})", true},
      {"DestinationWithFolder", destination + grant + R"(,"exportFolder":"Downloads","supportsPause":true})",
       true},
      {"FolderWithoutGrant", destination + R"("exportFolder":"Downloads"})", false},
      {"FolderWithFormatCharacter", destination + grant + R"(,"exportFolder":"Down\u200eloads"})", false},
      {"Folder96Bytes", destination + grant + R"(,"exportFolder":")" + std::string(96, 'f') + "\"}", true},
      {"Folder97Bytes", destination + grant + R"(,"exportFolder":")" + std::string(97, 'f') + "\"}", false},
      {"EmptyFolder", destination + grant + R"(,"exportFolder":""})", false},
      {"OtherSession", R"({"version":1,"sessionID":"s2","kind":"available"})", false},
      {"Version2", R"({"version":2,"sessionID":"s1","kind":"available"})", false},
      {"UnknownKind", R"({"version":1,"sessionID":"s1","kind":"other"})", false},
      {"MalformedGrant", destination + R"("grantID":"nope"})", false},
      {"Exactly512Bytes", padded(R"({"version":1,"sessionID":"s1","kind":"available"})", 512), true},
      {"Over512Bytes", padded(R"({"version":1,"sessionID":"s1","kind":"available"})", 513), false},
  };
}

class AvailabilityDecoding : public testing::TestWithParam<AvailabilityCase> {};
TEST_P(AvailabilityDecoding, Accepted) {
  // Checks only whether a record comes back, not the decoded fields.
  EXPECT_EQ(FileReceiveAvailability::decode(GetParam().text, "s1").has_value(), GetParam().accepted);
}
INSTANTIATE_TEST_SUITE_P(Table, AvailabilityDecoding, testing::ValuesIn(availabilityCases()),
                         testing_support::NamedCase{});

TEST(FileRecordsTest, AvailabilityKeepsGrantInUppercase) {
  const auto record = FileReceiveAvailability::decode(
      R"({"version":1,"sessionID":"s1","kind":"destination","grantID":"0f8fad5b-d9cb-469f-a165-70867728950e","supportsPause":true})",
      "s1");
  ASSERT_TRUE(record);
  // The lowercase grant in the input is stored uppercased.
  EXPECT_EQ(record->grantID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(record->supportsPause, true);
  EXPECT_EQ(FileReceiveAvailability::channel, "varnex.file-delivery.v1");
}

TEST(FileRecordsTest, MessageRoundTripAndRefusals) {
  FileMessage message;
  message.sessionID = "s1";
  message.direction = FileTransferDirection::macToMobile;
  message.kind = "begin";
  message.transferID = kId;
  message.manifest = FileManifest{kId, "a.txt", 3, kDigest};
  message.grantID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const auto text = *session::encodeJson(message.toJson());
  // The direction is written as hyphenated text rather than as a number or enum name.
  EXPECT_NE(text.find(R"("direction":"mac-to-mobile")"), std::string::npos);
  // Equality covers every field, including the nested manifest and the uppercase grant, so decode
  // has to restore all of them.
  EXPECT_EQ(FileMessage::decode(text), message);

  // Both an omitted direction and an explicit null offset decode to empty values instead of
  // failing.
  const auto noDirection =
      FileMessage::decode(R"({"version":1,"sessionID":"s","kind":"commit","transferID":"x","offset":null})");
  ASSERT_TRUE(noDirection);
  EXPECT_FALSE(noDirection->direction);
  EXPECT_FALSE(noDirection->offset);
  // Each text is refused for one reason: no transferID, an unknown direction, a grant that is not
  // a UUID, a manifest lacking most of its fields, and a version written as a string.
  for (const char* bad :
       {R"({"version":1,"sessionID":"s","kind":"commit"})",
        R"({"version":1,"sessionID":"s","kind":"commit","transferID":"x","direction":"sideways"})",
        R"({"version":1,"sessionID":"s","kind":"commit","transferID":"x","grantID":"nope"})",
        R"({"version":1,"sessionID":"s","kind":"begin","transferID":"x","manifest":{"id":"x"}})",
        R"({"version":"1","sessionID":"s","kind":"commit","transferID":"x"})"})
    EXPECT_FALSE(FileMessage::decode(bad)) << bad;
}

TEST(FileRecordsTest, ReplyAlwaysCarriesOffset) {
  const FileReply reply{"", FileTransferDirection::mobileToMac, "error", 0,
                        std::string(sentence(TransferFailure::storage))};
  // The expected text shows the keys in alphabetical order and the offset present even when it is
  // 0 and the transferID is empty.
  EXPECT_EQ(
      *session::encodeJson(reply.toJson()),
      R"({"direction":"mobile-to-mac","error":"The transfer could not be verified or saved. No destination file was replaced.","offset":0,"status":"error","transferID":""})");
  EXPECT_EQ(FileReply::decode(*session::encodeJson(reply.toJson())), reply);
  // A reply without direction or offset is refused.
  EXPECT_FALSE(FileReply::decode(R"({"transferID":"","status":"ready"})"));
  // sentence maps each failure kind to the text shown to the user.
  EXPECT_EQ(sentence(TransferFailure::conflict),
            "A file with this name already exists. Choose another name.");
}

}  // namespace
}  // namespace varnex::transfer

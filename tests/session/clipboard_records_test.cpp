/*
 * Tests the clipboard record types. ClipboardPayload::make checks a mime type and bytes against
 * per-type rules. ClipboardPayload::image passes PNG bytes through or hands other image bytes to a
 * supplied converter. ClipboardRequest and ClipboardReply round-trip through JSON with identifiers
 * in uppercase, and sentence gives the text shown for each failure. PNG inputs come from buildPng;
 * in the cases, the first two PngSpec fields are width and height, the third goes with the byte
 * limit and the fourth with animation.
 */
#include "session/clipboard_records.h"
#include "session/text.h"
#include "support/named_case.h"
#include "support/png_builder.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

using testing_support::buildPng;
using testing_support::PngSpec;

// Copies the characters of text as raw bytes, for both UTF-8 samples and record data.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One payload rule per case: the mime type and bytes passed to make, and whether make must accept
// them.
struct ClipboardRecordsPayloadCase {
  const char* name;
  std::string mime;
  std::vector<std::uint8_t> data;
  bool accepted;
  friend void PrintTo(const ClipboardRecordsPayloadCase& c, std::ostream* os) { *os << c.name; }
};

// The table covers the following rules. Text is accepted up to exactly 65536 bytes but not when
// empty, and must be valid UTF-8: 0xC3 followed by 0x28 is a lead byte without its continuation.
// The mime type must match exactly, with no parameters or uppercase, and image/png is the only
// image type. PNGs may reach 4096 by 4096 pixels and 1048576 bytes but not zero width. They may
// not contain more than one animation frame, a broken body after the signature, or text bytes.
std::vector<ClipboardRecordsPayloadCase> payloadCases() {
  return {
      {"TextAtLimit", "text/plain", std::vector<std::uint8_t>(65'536, 'a'), true},
      {"TextOverLimit", "text/plain", std::vector<std::uint8_t>(65'537, 'a'), false},
      {"EmptyText", "text/plain", {}, false},
      {"MultiByteText", "text/plain", bytes("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), true},
      {"InvalidUtf8", "text/plain", {0xC3, 0x28}, false},
      {"MimeWithCharset", "text/plain; charset=utf-8", bytes("a"), false},
      {"UppercaseMime", "TEXT/PLAIN", bytes("a"), false},
      {"OtherImageType", "image/jpeg", buildPng({}), false},
      {"SmallPng", "image/png", buildPng({}), true},
      {"LargestPng", "image/png", buildPng({4096, 4096, 1'048'576, 0}), true},
      {"PngOneByteTooLarge", "image/png", buildPng({4096, 4096, 1'048'577, 0}), false},
      {"PngTooWide", "image/png", buildPng({4097, 1, 0, 0}), false},
      {"PngTooTall", "image/png", buildPng({1, 4097, 0, 0}), false},
      {"PngZeroWidth", "image/png", buildPng({0, 1, 0, 0}), false},
      {"AnimatedPng", "image/png", buildPng({16, 16, 0, 3}), false},
      {"SingleFrameAnimationControl", "image/png", buildPng({16, 16, 0, 1}), true},
      {"PngSignatureThenGarbage", "image/png", bytes("\x89PNG\r\n\x1A\nnot a png at all"), false},
      {"TextUnderImageMime", "image/png", bytes("hello"), false},
  };
}

class PayloadValidation : public testing::TestWithParam<ClipboardRecordsPayloadCase> {};

// Any refusal must be invalid, and an accepted payload must keep the mime type and bytes exactly
// as given.
TEST_P(PayloadValidation, AcceptsOnlyWhatTheRulesAllow) {
  const auto& c = GetParam();
  const auto payload = ClipboardPayload::make(c.mime, c.data);
  EXPECT_EQ(payload.has_value(), c.accepted);
  if (payload) {
    EXPECT_EQ(payload->mime(), c.mime);
    EXPECT_EQ(payload->data(), c.data);
  } else {
    EXPECT_EQ(payload.error(), ClipboardFailure::invalid);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PayloadValidation, testing::ValuesIn(payloadCases()),
                         testing_support::NamedCase{});

TEST(ClipboardPayloadTest, CorruptHeaderChecksumIsRefused) {
  auto png = buildPng({});
  png[20] ^= 0x01;  // inside IHDR: the CRC no longer matches
  EXPECT_FALSE(ClipboardPayload::make("image/png", png));
}

// The image path returns PNG input as it is, without conversion. Any other input of up to 2097152
// bytes goes to the converter, and one byte more is refused before the converter runs. The
// converter's output must itself pass the PNG rules, so oversized output or a converter failure is
// refused.
TEST(ClipboardPayloadTest, ImagePassesPngThroughAndBoundsConversion) {
  int conversions = 0;
  const auto converter = [&](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
    ++conversions;
    return buildPng({8, 8, 0, 0});
  };
  const auto png = buildPng({2, 2, 5000, 0});
  const auto passed = ClipboardPayload::image(png, converter);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data(), png);  // never re-encoded
  EXPECT_EQ(conversions, 0);

  // The repeated 'I' bytes are not PNG, so they go to the converter, whose 8 by 8 PNG is then
  // accepted.
  EXPECT_TRUE(ClipboardPayload::image(std::vector<std::uint8_t>(2'097'152, 'I'), converter));
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(ClipboardPayload::image(std::vector<std::uint8_t>(2'097'153, 'I'), converter).error(),
            ClipboardFailure::invalid);
  EXPECT_EQ(conversions, 1);  // refused before any decoding

  const auto tooLarge = [](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
    return buildPng({100, 100, 1'048'577, 0});
  };
  // A converted image larger than 1048576 bytes fails the PNG size limit, so the whole call is
  // refused.
  EXPECT_FALSE(ClipboardPayload::image(bytes("II*\0tiff"), tooLarge));
  const auto unreadable = [](std::span<const std::uint8_t>) -> std::optional<std::vector<std::uint8_t>> {
    return {};
  };
  EXPECT_FALSE(ClipboardPayload::image(bytes("II*\0tiff"), unreadable));
}

// limit reports the byte ceiling per mime type, 0 for unsupported ones, and digest returns
// lowercase hex.
TEST(ClipboardPayloadTest, LimitsAndDigest) {
  EXPECT_EQ(ClipboardPayload::limit("text/plain"), 65'536u);
  EXPECT_EQ(ClipboardPayload::limit("image/png"), 1'048'576u);
  EXPECT_EQ(ClipboardPayload::limit("image/tiff"), 0u);
  EXPECT_EQ(ClipboardPayload::digest(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// make sets version 1 and a fresh uppercase ID on every call. decode accepts lowercase IDs and
// stores id and transferID in uppercase. It ignores unknown fields such as extra and decodes the
// base64 data field into bytes.
TEST(ClipboardRecordsTest, RequestWritesUppercaseIdentifiersAndReadsEitherCase) {
  const auto request =
      ClipboardRequest::make("session-1", "readChunk", "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(request.version, 1);
  EXPECT_EQ(request.id, asciiUppercased(request.id));
  EXPECT_NE(ClipboardRequest::make("s", "read").id, ClipboardRequest::make("s", "read").id);

  const auto decoded = ClipboardRequest::decode(
      R"({"version":1,"sessionID":"s","id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"begin",)"
      R"("transferID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","mime":"text/plain","size":3,"offset":0,"data":"YWJj","extra":true})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(decoded->transferID, "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  EXPECT_EQ(decoded->data, bytes("abc"));
  // Encoding a decoded request and decoding it again gives an equal record.
  EXPECT_EQ(ClipboardRequest::decode(*encodeJson(decoded->toJson())), decoded);
}

// Each request breaks one rule: no version, an ID that is not a UUID, a size given as a string,
// base64 containing a space, a bad transferID, a fractional offset, or a JSON array. A reply
// lacking an id, or with broken JSON, is refused as well.
TEST(ClipboardRecordsTest, MalformedRecordsDoNotDecode) {
  const char* id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  for (const std::string& bad : {
           std::string(R"({"sessionID":"s","id":")") + id + R"(","kind":"read"})",  // no version
           std::string(R"({"version":1,"sessionID":"s","id":"not-a-uuid","kind":"read"})"),
           std::string(R"({"version":1,"sessionID":"s","id":")") + id + R"(","kind":"read","size":"3"})",
           std::string(R"({"version":1,"sessionID":"s","id":")") + id + R"(","kind":"read","data":"YW Jj"})",
           std::string(R"({"version":1,"sessionID":"s","id":")") + id +
               R"(","kind":"read","transferID":"x"})",
           std::string(R"({"version":1,"sessionID":"s","id":")") + id + R"(","kind":"read","offset":1.5})",
           std::string(R"([1,2])"),
       })
    EXPECT_FALSE(ClipboardRequest::decode(bad)) << bad;
  EXPECT_FALSE(ClipboardReply::decode(R"({"error":"x"})"));
  EXPECT_FALSE(ClipboardReply::decode(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","size":-})"));
}

TEST(ClipboardRecordsTest, ReplyShapes) {
  ClipboardReply cancel;
  cancel.id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(*encodeJson(cancel.toJson()), R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");

  // A full chunk of 0xFF bytes is all "/" in base64: the reply must still fit the channel's limit,
  // which it does only because "/" is never escaped.
  ClipboardReply chunk = cancel;
  chunk.transferID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
  chunk.offset = 0;
  chunk.data = std::vector<std::uint8_t>(ClipboardPayload::chunkSize, 0xFF);
  chunk.sha256 = ClipboardPayload::digest(*chunk.data);
  const auto text = *encodeJson(chunk.toJson());
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_LE(text.size(), 16'384u);
  // The chunk reply decodes back to an equal record, data and digest included.
  EXPECT_EQ(ClipboardReply::decode(text), chunk);
}

// These fixed texts are what the exchange puts in reply errors, so the exchange tests compare
// against sentence() output.
TEST(ClipboardRecordsTest, FailureSentences) {
  EXPECT_EQ(sentence(ClipboardFailure::unavailable), "No supported text or image is available.");
  EXPECT_EQ(sentence(ClipboardFailure::invalid), "Clipboard content exceeds the supported format or size.");
  EXPECT_EQ(sentence(ClipboardFailure::busy), "Finish or cancel the current clipboard action first.");
  EXPECT_EQ(sentence(ClipboardFailure::changed),
            "The Mac clipboard changed during transfer. Send again to replace its new contents.");
  EXPECT_EQ(sentence(ClipboardFailure::revoked), "Clipboard access ended.");
}

}  // namespace
}  // namespace varnex::session

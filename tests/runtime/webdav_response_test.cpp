/*
 * Checks decideAnswer, which takes a method, an attachment item and lower-cased headers and
 * returns one of three outcomes: a plain answer with status and header lines, a file answer with
 * status, header lines and a half-open byte span, or a PROPFIND outcome telling whether depth is
 * one. Tables cover byte ranges on a 1000-byte file and the If-Match and If-None-Match rules;
 * further tests cover If-Range, folders and depth. The rest pin the text builders byte for byte:
 * the response head, HTTP dates, percent-encoded hrefs, XML escaping, the multistatus body
 * assembled from propfindEntry pieces, and parseDecimal.
 */
#include "runtime/workspace/webdav_response.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnex::runtime {
namespace {

using attachments::AttachmentItem;

const std::string kWebdavResponseSecret =
    "6F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C116F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C12";
// A 64-character tag; kQuoted is its double-quoted form, the only form that matches in If-Match
// and If-Range below.
const std::string kTag(64, 'a');
const std::string kQuoted = "\"" + kTag + "\"";

// A plain file named "f" of the given size, carrying kTag and a fixed modification time.
AttachmentItem file(std::int64_t size) {
  return {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "f", false, size, 1'797'314'704, kTag};
}

struct RangeCase {
  const char* name;
  std::string range;
  std::string status;
  // start and end form a half-open span, so Content-Range shows end minus one: bytes=0-499 gives 0
  // to 500 and "bytes 0-499/1000".
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Out-of-bounds spans are clamped, not refused: bytes=-200 takes 800 to 1000, a suffix longer than
// the file starts at 0, and an end past the size stops at 1000. A start at the size, a backwards
// span, several ranges, another unit, a zero suffix, a number beyond 64 bits, a space or an
// over-long value each give 416.
const RangeCase kRanges[] = {
    {"FirstHalf", "bytes=0-499", "206 Partial Content", 0, 500},
    {"Suffix200", "bytes=-200", "206 Partial Content", 800, 1000},
    {"SuffixLongerThanFile", "bytes=-5000", "206 Partial Content", 0, 1000},
    {"OpenEnded", "bytes=900-", "206 Partial Content", 900, 1000},
    {"EndPastSize", "bytes=500-5000", "206 Partial Content", 500, 1000},
    {"LastByte", "bytes=999-999", "206 Partial Content", 999, 1000},
    {"PlusSign", "bytes=+10-+19", "206 Partial Content", 10, 20},
    {"StartAtSize", "bytes=1000-", "416 Range Not Satisfiable"},
    {"Backwards", "bytes=5-4", "416 Range Not Satisfiable"},
    {"TwoRanges", "bytes=0-1,5-6", "416 Range Not Satisfiable"},
    {"OtherUnit", "items=0-5", "416 Range Not Satisfiable"},
    {"SuffixZero", "bytes=-0", "416 Range Not Satisfiable"},
    {"NoNumbers", "bytes=-", "416 Range Not Satisfiable"},
    {"Overflow", "bytes=0-99999999999999999999", "416 Range Not Satisfiable"},
    {"Spaces", "bytes= 0-1", "416 Range Not Satisfiable"},
    {"TooLong", "bytes=0-" + std::string(121, '9'), "416 Range Not Satisfiable"},
};

class Ranges : public testing::TestWithParam<RangeCase> {};
TEST_P(Ranges, OfAThousandByteFile) {
  const auto& c = GetParam();
  const auto decision = decideAnswer("GET", file(1000), {{"range", c.range}});
  // Only 206 cases come back as a file answer; every refusal here is compared whole as a plain
  // answer.
  if (c.status.starts_with("206")) {
    const auto& answer = std::get<WebDavFileAnswer>(decision);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.start, c.start);
    EXPECT_EQ(answer.end, c.end);
    // The Content-Range line must be the last of the extra headers.
    EXPECT_TRUE(answer.extraHeaders.ends_with("Content-Range: bytes " + std::to_string(c.start) + "-" +
                                              std::to_string(c.end - 1) + "/1000\r\n"))
        << answer.extraHeaders;
  } else {
    EXPECT_EQ(std::get<WebDavPlainAnswer>(decision),
              (WebDavPlainAnswer{"416 Range Not Satisfiable", "Content-Range: bytes */1000\r\n"}));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, Ranges, testing::ValuesIn(kRanges), testing_support::NamedCase{});

TEST(WebDavDecision, WholeFileHeadersAndEmptyFiles) {
  // With no headers, HEAD gets the whole file with type, Accept-Ranges and the quoted ETag,
  // spanning 0 to 1000.
  EXPECT_EQ(std::get<WebDavFileAnswer>(decideAnswer("HEAD", file(1000), {})),
            (WebDavFileAnswer{
                "200 OK",
                "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + kQuoted + "\r\n",
                0, 1000}));
  // An empty file is served whole with an empty span, but any range on it is 416, since no start
  // lies below size 0.
  EXPECT_EQ(std::get<WebDavFileAnswer>(decideAnswer("GET", file(0), {})).end, 0);
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("GET", file(0), {{"range", "bytes=0-"}})).extraHeaders,
            "Content-Range: bytes */0\r\n");
}

// A Range applies only when If-Range equals the quoted current tag; an unquoted tag, a weak tag or
// a date each fall back to the whole file with 200.
TEST(WebDavDecision, IfRangeKeepsTheRangeOnlyForTheCurrentQuotedTag) {
  const auto kept = decideAnswer("GET", file(1000), {{"range", "bytes=0-9"}, {"if-range", kQuoted}});
  EXPECT_EQ(std::get<WebDavFileAnswer>(kept).status, "206 Partial Content");
  for (const std::string& other :
       std::vector<std::string>{kTag, "W/" + kQuoted, "Tue, 15 Dec 2026 06:05:04 GMT"}) {
    const auto whole = decideAnswer("GET", file(1000), {{"range", "bytes=0-9"}, {"if-range", other}});
    EXPECT_EQ(std::get<WebDavFileAnswer>(whole).status, "200 OK") << other;
  }
}

struct PreconditionCase {
  const char* name;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string status;  // of the plain answer, or of the file answer when the preconditions pass
  friend void PrintTo(const PreconditionCase& c, std::ostream* os) { *os << c.name; }
};

// If-Match compares strongly: * or the exact quoted tag anywhere in a comma list passes, spaces
// around commas allowed, while unquoted, weak or empty values give 412. If-None-Match compares
// weakly, so a W/ tag matches; a match gives 304 for GET and HEAD but 412 for PROPFIND. If-Match
// is decided first, and when both pass a Range still yields 206.
const PreconditionCase kPreconditions[] = {
    {"IfMatchStar", "GET", {{"if-match", "*"}}, "200 OK"},
    {"IfMatchStarPropfind", "PROPFIND", {{"if-match", "*"}, {"depth", "0"}}, "207"},
    {"IfMatchTag", "GET", {{"if-match", kQuoted}}, "200 OK"},
    {"IfMatchInList", "HEAD", {{"if-match", "\"b\", " + kQuoted + " ,\"c\""}}, "200 OK"},
    {"IfMatchOtherTag", "GET", {{"if-match", "\"b\""}}, "412 Precondition Failed"},
    {"IfMatchUnquoted", "GET", {{"if-match", kTag}}, "412 Precondition Failed"},
    {"IfMatchWeakNeverMatches", "GET", {{"if-match", "W/" + kQuoted}}, "412 Precondition Failed"},
    {"IfMatchEmptyList", "GET", {{"if-match", ""}}, "412 Precondition Failed"},
    {"IfNoneMatchStar", "GET", {{"if-none-match", "*"}}, "304 Not Modified"},
    {"IfNoneMatchTag", "HEAD", {{"if-none-match", kQuoted}}, "304 Not Modified"},
    {"IfNoneMatchWeakTag", "GET", {{"if-none-match", "\"b\", W/" + kQuoted}}, "304 Not Modified"},
    {"IfNoneMatchOther", "GET", {{"if-none-match", "\"b\""}}, "200 OK"},
    {"IfNoneMatchPropfind", "PROPFIND", {{"if-none-match", "*"}, {"depth", "0"}}, "412 Precondition Failed"},
    {"IfMatchFailsBeforeIfNoneMatch",
     "GET",
     {{"if-match", "\"b\""}, {"if-none-match", "\"b\""}},
     "412 Precondition Failed"},
    {"BothPassWithRange",
     "GET",
     {{"if-match", "*"}, {"if-none-match", "\"b\""}, {"range", "bytes=0-0"}},
     "206 Partial Content"},
};

class Preconditions : public testing::TestWithParam<PreconditionCase> {};
TEST_P(Preconditions, FollowTheEntityTagRules) {
  const auto& c = GetParam();
  // file(5) carries kTag, so kQuoted is the current tag in every case.
  const auto decision = decideAnswer(c.method, file(5), c.headers);
  std::string status;
  if (const auto* plain = std::get_if<WebDavPlainAnswer>(&decision)) {
    status = plain->status;
    // A 304 carries only the ETag line.
    if (status.starts_with("304")) {
      EXPECT_EQ(plain->extraHeaders, "ETag: " + kQuoted + "\r\n");
    }
  } else if (const auto* answer = std::get_if<WebDavFileAnswer>(&decision)) {
    status = answer->status;
  } else {
    status = "207";
  }
  EXPECT_EQ(status, c.status);
}
INSTANTIATE_TEST_SUITE_P(Table, Preconditions, testing::ValuesIn(kPreconditions),
                         testing_support::NamedCase{});

TEST(WebDavDecision, IfMatchDepthAndFolders) {
  auto folder = file(0);
  folder.directory = true;
  EXPECT_EQ(std::get<WebDavFileAnswer>(decideAnswer("GET", file(5), {{"if-match", kQuoted}})).status,
            "200 OK");
  for (const std::string& tag : std::vector<std::string>{kTag, "W/" + kQuoted})
    EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("GET", file(5), {{"if-match", tag}})).status,
              "412 Precondition Failed");
  // Preconditions run before the depth check: a non-matching If-Match on a folder gives 412, not
  // 403.
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("PROPFIND", folder, {{"if-match", "x"}})).status,
            "412 Precondition Failed");
  // On a folder only depth 1 is accepted; a missing depth, infinity and 2 all give 403, while a
  // file accepts depth 0 with depthOne false.
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("PROPFIND", folder, {})).status, "403 Forbidden");
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("PROPFIND", folder, {{"depth", "infinity"}})).status,
            "403 Forbidden");
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("PROPFIND", folder, {{"depth", "2"}})).status,
            "403 Forbidden");
  EXPECT_EQ(std::get<WebDavPropfind>(decideAnswer("PROPFIND", folder, {{"depth", "1"}})).depthOne, true);
  EXPECT_EQ(std::get<WebDavPropfind>(decideAnswer("PROPFIND", file(3), {{"depth", "0"}})).depthOne, false);
  // GET and HEAD on a folder give 405, even with a Range header.
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("GET", folder, {})).status, "405 Method Not Allowed");
  EXPECT_EQ(std::get<WebDavPlainAnswer>(decideAnswer("HEAD", folder, {{"range", "bytes=0-1"}})).status,
            "405 Method Not Allowed");
}

TEST(WebDavResponse, HeadHasTheFiveFixedLines) {
  // Each head carries Content-Length, Connection: close, Cache-Control: no-store and the nosniff
  // line, then any extra lines, then the blank line.
  EXPECT_EQ(responseHead("404 Not Found", 0, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_EQ(responseHead("503 Service Unavailable", 0, "Retry-After: 2\r\n"),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nCache-Control: "
            "no-store\r\nX-Content-Type-Options: nosniff\r\nRetry-After: 2\r\n\r\n");
  // A 304 may announce only the length a 200 would have had: it announces none.
  EXPECT_EQ(responseHead("304 Not Modified", 0, "ETag: \"a\"\r\n"),
            "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nETag: \"a\"\r\n\r\n");
}

TEST(WebDavResponse, HttpDates) {
  EXPECT_EQ(httpDate(1'797'314'704), "Tue, 15 Dec 2026 06:05:04 GMT");
  // Fractional seconds are dropped, so 1797314704.9 prints like 1797314704.
  EXPECT_EQ(httpDate(1'797'314'704.9), "Tue, 15 Dec 2026 06:05:04 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Only four-digit years have the date form; the property is left out otherwise.
  EXPECT_EQ(httpDate(-62'135'596'800), "Mon, 01 Jan 0001 00:00:00 GMT");
  // One second before the year-one midnight, a time past year 9999, a huge double and NaN all give
  // an empty string.
  EXPECT_EQ(httpDate(-62'135'596'801), "");
  EXPECT_EQ(httpDate(-70'000'000'000), "");
  EXPECT_EQ(httpDate(99'999'999'999), "Wed, 16 Nov 5138 09:46:39 GMT");
  EXPECT_EQ(httpDate(253'402'300'800), "");
  EXPECT_EQ(httpDate(1e300), "");
  EXPECT_EQ(httpDate(std::nan("")), "");
  // A folder whose time falls outside that range gets no getlastmodified element at all.
  AttachmentItem old{"root", "Photos", true, 0, -70'000'000'000, std::string(64, '1')};
  EXPECT_EQ(propfindEntry(old, {}, kWebdavResponseSecret).find("getlastmodified"), std::string::npos);
}

TEST(WebDavResponse, NamesInHrefs) {
  // Space, ';' and ? # % / " are escaped while the other sub-delimiters and unreserved characters
  // stay; each byte of a multibyte UTF-8 name is escaped in upper-case hex, and invalid UTF-8
  // gives an empty string.
  EXPECT_EQ(percentEncodeName("a b"), "a%20b");
  EXPECT_EQ(percentEncodeName("x;y"), "x%3By");
  EXPECT_EQ(percentEncodeName("&'()*+,=:@!$-._~"), "&'()*+,=:@!$-._~");
  EXPECT_EQ(percentEncodeName("?#%/\""), "%3F%23%25%2F%22");
  EXPECT_EQ(percentEncodeName("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percentEncodeName("\xFF"), "");
  // Only <, >, & and " are replaced; the apostrophe is left as it is.
  EXPECT_EQ(xmlEscaped("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;'");
}

// The root with no names gets the bare secret path with a trailing slash; folders keep a trailing
// slash and a collection type, files get neither. A name is percent-encoded for the href and then
// XML-escaped, so "&" shows as &amp; in both href and displayname, and each quoted tag appears
// with &quot;. Times 86400 and 60 print as one day and one minute after the epoch.
TEST(WebDavResponse, MultistatusOfAFolderWithChildrenByteForByte) {
  AttachmentItem root{"root", "Photos", true, 0, 1'797'314'704, std::string(64, '1')};
  AttachmentItem folder{"7C9E6679-7425-40DE-944B-E07FC1F90AE1", "a b", true, 0, 0, std::string(64, '2')};
  AttachmentItem semi{"7C9E6679-7425-40DE-944B-E07FC1F90AE2", "x;y", false, 12, 86'400, std::string(64, '3')};
  AttachmentItem amp{"7C9E6679-7425-40DE-944B-E07FC1F90AE3", "&", false, 0, 60, std::string(64, '4')};
  const std::string body = std::string(kMultistatusOpening) + propfindEntry(root, {}, kWebdavResponseSecret) +
                           propfindEntry(folder, {"a b"}, kWebdavResponseSecret) +
                           propfindEntry(semi, {"x;y"}, kWebdavResponseSecret) +
                           propfindEntry(amp, {"&"}, kWebdavResponseSecret) +
                           std::string(kMultistatusClosing);
  // Every entry ends with a read-only privilege set and a 200 propstat status.
  const std::string tail =
      "<D:current-user-privilege-set><D:privilege><D:read/></D:privilege></D:current-user-privilege-set></"
      "D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  const std::string expected =
      R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)"
      "<D:response><D:href>/" +
      kWebdavResponseSecret +
      "/</D:href><D:propstat><D:prop><D:displayname>Photos</D:displayname>"
      "<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>0</D:getcontentlength>"
      "<D:getlastmodified>Tue, 15 Dec 2026 06:05:04 GMT</D:getlastmodified><D:getetag>&quot;" +
      std::string(64, '1') + "&quot;</D:getetag>" + tail + "<D:response><D:href>/" + kWebdavResponseSecret +
      "/a%20b/</D:href><D:propstat><D:prop><D:displayname>a b</D:displayname>"
      "<D:resourcetype><D:collection/></D:resourcetype><D:getcontentlength>0</D:getcontentlength>"
      "<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified><D:getetag>&quot;" +
      std::string(64, '2') + "&quot;</D:getetag>" + tail + "<D:response><D:href>/" + kWebdavResponseSecret +
      "/x%3By</D:href><D:propstat><D:prop><D:displayname>x;y</D:displayname>"
      "<D:resourcetype></D:resourcetype><D:getcontentlength>12</D:getcontentlength>"
      "<D:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT</D:getlastmodified><D:getetag>&quot;" +
      std::string(64, '3') + "&quot;</D:getetag>" + tail + "<D:response><D:href>/" + kWebdavResponseSecret +
      "/&amp;</D:href><D:propstat><D:prop><D:displayname>&amp;</D:displayname>"
      "<D:resourcetype></D:resourcetype><D:getcontentlength>0</D:getcontentlength>"
      "<D:getlastmodified>Thu, 01 Jan 1970 00:01:00 GMT</D:getlastmodified><D:getetag>&quot;" +
      std::string(64, '4') + "&quot;</D:getetag>" + tail + "</D:multistatus>";
  EXPECT_EQ(body, expected);
}

TEST(WebDavResponse, DecimalParsing) {
  // An optional sign and decimal digits are accepted over the whole int64 range; one past the
  // maximum, a trailing space, a bare sign and a hex prefix are rejected.
  EXPECT_EQ(parseDecimal("+5"), 5);
  EXPECT_EQ(parseDecimal("-5"), -5);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseDecimal("9223372036854775808"));
  EXPECT_FALSE(parseDecimal("1 "));
  EXPECT_FALSE(parseDecimal("+"));
  EXPECT_FALSE(parseDecimal("0x1"));
}

}  // namespace
}  // namespace varnex::runtime

/*
 * Checks how a raw request head, meaning the request line plus header lines, becomes either a
 * request for the folder reached through the secret first segment or a ready answer with a status
 * and header lines. The table fixes which answer wins when several problems meet: a query string
 * gives 404 even when a header line is also broken. Other tests pin header normalisation, the
 * header lines each refusal carries, the size limit and where a head ends in a buffer.
 */
#include "runtime/workspace/webdav_head.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

const std::string kSecret = "6F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C116F1C7E7A-3B0E-4C2B-9A55-3F1F0D2B8C12";
// Slashes on both sides make the path name the folder itself; the bare secret without its trailing
// slash is answered 404.
const std::string kRoot = "/" + kSecret + "/";

// Builds count path segments, e.g. names(2) is "n0/n1/", to probe the name limit: 32 names still
// reach the folder, 33 are refused with 503.
std::string names(int count) {
  std::string path;
  for (int i = 0; i < count; ++i) path += "n" + std::to_string(i) + "/";
  return path;
}

// Expected outcome: an answer's status, or "request" with the decoded names.
struct HeadCase {
  const char* name;
  std::string head;
  std::string status;  // empty: the request goes on to the folder
  // Left empty when the case does not check the decoded names.
  std::vector<std::string> names{};
};

const std::string k503 = "503 Service Unavailable";
const std::string k404 = "404 Not Found";
const std::string k403 = "403 Forbidden";

// HTTP/1.0 is accepted and HTTP/2 is not, and doubled spaces between request-line parts are
// tolerated while a fourth part is not. Any Origin header or a lower-case method gives 403. A
// header name repeated in any case gives 503 even before the method is judged, and OPTIONS is
// answered 200 before its path is decoded.
std::vector<HeadCase> headCases() {
  return {
      {"FolderItself", "GET " + kRoot + " HTTP/1.1\r\nHost: x", ""},
      {"Http10", "PROPFIND " + kRoot + " HTTP/1.0", ""},
      {"Http2", "GET " + kRoot + " HTTP/2", k503},
      {"TwoSpacesBetweenParts", "GET  " + kRoot + "  HTTP/1.1", ""},
      {"FourParts", "GET " + kRoot + " HTTP/1.1 x", k503},
      {"BareSecret", "GET /" + kSecret + " HTTP/1.1", k404},
      {"OtherPath", "GET /elsewhere/ HTTP/1.1", k404},
      {"Query", "GET " + kRoot + "a?x=1 HTTP/1.1", k404},
      {"Fragment", "GET " + kRoot + "a#x HTTP/1.1", k404},
      {"QueryBeforeHeaderChecks", "GET " + kRoot + "?a HTTP/1.1\r\nbroken", k404},
      {"HeaderWithoutColon", "GET " + kRoot + " HTTP/1.1\r\nbroken", k503},
      {"RepeatedDepth", "PROPFIND " + kRoot + " HTTP/1.1\r\nDepth: 1\r\ndepth: 0", k503},
      {"RepeatedHeaderBeforeMethod", "MKCOL " + kRoot + " HTTP/1.1\r\nA: 1\r\na: 2", k503},
      {"SpaceBeforeColonIsAnotherName", "GET " + kRoot + " HTTP/1.1\r\nDepth: 1\r\nDepth : 0", ""},
      {"Origin", "GET " + kRoot + " HTTP/1.1\r\nOrigin: http://evil", k403},
      {"OriginAnyCaseOnOptions", "OPTIONS " + kRoot + " HTTP/1.1\r\nORIGIN: x", k403},
      {"LowerCaseMethod", "get " + kRoot + " HTTP/1.1", k403},
      {"Put", "PUT " + kRoot + "a HTTP/1.1", k403},
      {"Delete", "DELETE " + kRoot + "a HTTP/1.1", k403},
      {"Mkcol", "MKCOL " + kRoot + "a HTTP/1.1", k403},
      {"OptionsOnMissingPath", "OPTIONS " + kRoot + "no/such/%ZZ HTTP/1.1", "200 OK"},
      {"ThirtyTwoNames", "GET " + kRoot + names(32) + " HTTP/1.1", ""},
      {"ThirtyThreeNames", "GET " + kRoot + names(33) + " HTTP/1.1", k503},
      {"RepeatedSlashes", "GET " + kRoot + "//a///b// HTTP/1.1", "", {"a", "b"}},
      {"EscapedSpaceAndPlus", "GET " + kRoot + "a%20b/c+d HTTP/1.1", "", {"a b", "c+d"}},
      {"DecomposedAccent", "GET " + kRoot + "e%CC%81 HTTP/1.1", "", {"e\xCC\x81"}},
      {"EscapedSlash", "GET " + kRoot + "a%2Fb HTTP/1.1", k503},
      {"EscapedBackslash", "GET " + kRoot + "a%5Cb HTTP/1.1", k503},
      {"DotDot", "GET " + kRoot + "a/.. HTTP/1.1", k503},
      {"EscapedDotDot", "GET " + kRoot + "%2E%2E HTTP/1.1", k503},
      {"Dot", "GET " + kRoot + ". HTTP/1.1", k503},
      {"Nul", "GET " + kRoot + "a%00 HTTP/1.1", k503},
      {"LonePercent", "GET " + kRoot + "100% HTTP/1.1", k503},
      {"NotUtf8Escape", "GET " + kRoot + "%FF HTTP/1.1", k503},
      {"HeadNotUtf8", "GET " + kRoot + " HTTP/1.1\r\nX: \xFF", k503},
  };
}

class HeadTable : public testing::TestWithParam<HeadCase> {};
TEST_P(HeadTable, AnswersInTheFixedOrder) {
  const auto& c = GetParam();
  const auto parsed = parseRequestHead(c.head, kSecret);
  if (c.status.empty()) {
    const auto* request = std::get_if<WebDavRequest>(&parsed);
    // The streamed status shows which refusal came back instead of a request.
    ASSERT_NE(request, nullptr) << std::get<WebDavAnswer>(parsed).status;
    if (!c.names.empty()) {
      EXPECT_EQ(request->names, c.names);
    }
  } else {
    const auto* answer = std::get_if<WebDavAnswer>(&parsed);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->status, c.status);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, HeadTable, testing::ValuesIn(headCases()), testing_support::NamedCase{});

// Everything around the 1 is dropped, including the tab, the spaces and the two bytes after the
// last space; a space before the colon stays in the name, so "name " is stored and "name" is not.
TEST(WebDavHead, HeadersAreLowerCasedAndTrimmedOfHorizontalSpace) {
  const auto parsed = parseRequestHead(
      "PROPFIND " + kRoot + "a HTTP/1.1\r\nDEPTH:\t 1 \xC2\xA0\r\nIf-Match:  \"x\"\r\nName :v", kSecret);
  const auto& request = std::get<WebDavRequest>(parsed);
  EXPECT_EQ(request.method, "PROPFIND");
  EXPECT_EQ(request.headers.at("depth"), "1");
  EXPECT_EQ(request.headers.at("if-match"), "\"x\"");
  EXPECT_EQ(request.headers.at("name "), "v");
  EXPECT_FALSE(request.headers.contains("name"));
}

// A plain OPTIONS gets 200 with DAV and Allow lines, a bad escape gets 503 with Retry-After: 2,
// and a wrong path gets 404 with no extra lines.
TEST(WebDavHead, RefusalsCarryTheirHeaderLines) {
  EXPECT_EQ(std::get<WebDavAnswer>(parseRequestHead("OPTIONS " + kRoot + " HTTP/1.1", kSecret)),
            (WebDavAnswer{"200 OK", "DAV: 1\r\nAllow: OPTIONS, PROPFIND, HEAD, GET\r\n"}));
  EXPECT_EQ(std::get<WebDavAnswer>(parseRequestHead("GET " + kRoot + "%2F HTTP/1.1", kSecret)),
            (WebDavAnswer{"503 Service Unavailable", "Retry-After: 2\r\n"}));
  EXPECT_EQ(std::get<WebDavAnswer>(parseRequestHead("GET / HTTP/1.1", kSecret)),
            (WebDavAnswer{"404 Not Found", ""}));
}

TEST(WebDavHead, HeadOf16383BytesIsReadAndOf16384Refused) {
  // Pads one X header with 'x' so the whole head is exactly size bytes; 16383 bytes still parse,
  // and one more byte is refused with 503.
  auto head = [](std::size_t size) {
    std::string text = "GET " + kRoot + " HTTP/1.1\r\nX: ";
    text += std::string(size - text.size(), 'x');
    return text;
  };
  EXPECT_TRUE(std::holds_alternative<WebDavRequest>(parseRequestHead(head(16'383), kSecret)));
  EXPECT_EQ(std::get<WebDavAnswer>(parseRequestHead(head(16'384), kSecret)).status, k503);
}

TEST(WebDavHead, FindsTheFirstBlankLine) {
  // 14 is the length of the request line, the offset where the first CRLF CRLF starts; the later
  // one in the body is ignored, and a buffer ending in CRLF CR has no end yet.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
  EXPECT_FALSE(findHeadEnd("GET / HTTP/1.1\r\n\r"));
}

}  // namespace
}  // namespace varnex::runtime

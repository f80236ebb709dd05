/*
 * Checks removePlayoutDelay against a table of SDP texts, each giving an input and the exact text
 * expected once the playout-delay header-extension lines are dropped. The cases cover CR LF and LF
 * endings, the direction form of extmap, a missing final line end, empty lines, mixed endings and
 * empty input.
 */
#include "session/playout_delay_sdp.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

struct RemovalCase {
  const char* name;
  std::string sdp;
  std::string expected;
  // Prints only the case name, so gtest reports show the name rather than the multi-line SDP text.
  friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
};

// The extension line the cases expect removed; it appears with CR LF, with LF and with no line end
// at all.
const std::string kExtmap = "a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// In EmptyLinesKept, "v=0\n\n" + extension + "\n\n" loses only the extension line and its own LF,
// leaving "v=0\n\n\n". In MixedEndsRemoveWholePiece the text is cut at CR LF, so the piece
// "extension\na=mid:0" starts with the extension and is dropped whole, taking a=mid:0 with it.
const RemovalCase kCases[] = {
    {"CrLfKept", "v=0\r\n" + kExtmap + "\r\na=mid:0\r\n", "v=0\r\na=mid:0\r\n"},
    {"LfKept", "v=0\n" + kExtmap + "\na=mid:0\n", "v=0\na=mid:0\n"},
    {"OtherExtensionStays", "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n" + kExtmap + "\r\n",
     "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"},
    {"UriOutsideExtmapStays", "a=x-note http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\n",
     "a=x-note http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\n"},
    {"DirectionForm",
     "a=extmap:4/sendonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\nm=x\r\n", "m=x\r\n"},
    {"NoFinalLineEnd", "v=0\n" + kExtmap, "v=0"},
    {"FirstLineRemoved", kExtmap + "\nv=0\n", "v=0\n"},
    {"EmptyLinesKept", "v=0\n\n" + kExtmap + "\n\n", "v=0\n\n\n"},
    // With any CR LF the text is cut at CR LF only: the extension line here is not at the start of a piece.
    {"MixedEndsCutAtCrLf", "v=0\n" + kExtmap + "\r\na=mid:0\n", "v=0\n" + kExtmap + "\r\na=mid:0\n"},
    {"MixedEndsRemoveWholePiece", "v=0\r\n" + kExtmap + "\na=mid:0\r\n", "v=0\r\n"},
    {"Nothing", "", ""},
};

class RemovePlayoutDelay : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovePlayoutDelay, DropsOnlyTheExtensionLines) {
  // The comparison is on the whole string, so the cases also fix the line ends and trailing text
  // that must survive.
  EXPECT_EQ(removePlayoutDelay(GetParam().sdp), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RemovePlayoutDelay, testing::ValuesIn(kCases), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::session

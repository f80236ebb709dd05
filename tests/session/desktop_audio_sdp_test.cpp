/*
 * Tests DesktopAudioSDP::enableStereoOpus. It takes an SDP description and a receiving flag and
 * returns the description with the Opus format line of the first audio section set for stereo:
 * sprop-stereo=1 when sending, stereo=1 when receiving. Every case compares bytes exactly, and
 * feeding a rewritten result back in must return it unchanged. Descriptions are assembled from
 * kHead, an audio section built by audioWith and kVideo, joined with CRLF or LF.
 */
#include "session/desktop_audio_sdp.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::session {
namespace {

// Joins lines with `separator` after each one, the way descriptions end with a separator.
std::string lines(const std::vector<std::string>& list, std::string_view separator = "\r\n") {
  std::string text;
  for (const auto& line : list) text += line + std::string(separator);
  return text;
}

// Session-level lines carrying no media section, placed before the sections so tests can check
// that only lines after an audio m-line are searched.
const std::vector<std::string> kHead = {"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
                                        "a=group:BUNDLE 0 1"};
// A video section with its own rtpmap and fmtp for payload 96; no case expects these lines to
// change.
const std::vector<std::string> kVideo = {"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:1",
                                         "a=rtpmap:96 H264/90000",
                                         "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The description of the example: an audio section with Opus on payload type 111, then video.
std::vector<std::string> audioWith(std::initializer_list<std::string> attributes) {
  // The audio m-line lists payloads 111 and 0. The case supplies the attribute lines, and the
  // video section always follows, so the audio section ends at its m-line.
  std::vector<std::string> section = {"m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "c=IN IP4 0.0.0.0", "a=mid:0"};
  section.insert(section.end(), attributes);
  return concat({kHead, section, kVideo});
}

struct RewriteCase {
  const char* name;
  std::string input;
  bool receiving;
  std::string expected;
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }
};

// The fmtp parameters are written with a space after the semicolon. In the result they are
// rejoined without spaces and sprop-stereo=1 is appended last, while the PCMU mapping stays as it
// was.
const std::string kExampleBefore = lines(audioWith(
    {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10; useinbandfec=1", "a=rtpmap:0 PCMU/8000"}));
const std::string kExampleAfter =
    lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;sprop-stereo=1",
                     "a=rtpmap:0 PCMU/8000"}));

// The cases cover the following rules. The first rtpmap in the first audio section naming Opus, in
// any case, at 48000/2 selects the payload type, taken exactly as written, so 0111 stays 0111. The
// first fmtp of that type, which needs the space after it, is split on semicolons. Pieces are
// trimmed of ASCII and Unicode spaces but not zero-width characters, and empty ones are dropped.
// Every entry of the target name is removed, matching case-sensitively, before name=1 is appended.
// Without an fmtp, one is inserted straight after the rtpmap. Trailing separators are kept as they
// were.
const RewriteCase kRewrites[] = {
    {"ExampleCrlf", kExampleBefore, false, kExampleAfter},
    {"ExampleLf",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10; useinbandfec=1"}), "\n"), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;sprop-stereo=1"}),
           "\n")},
    {"ExampleReceiving", kExampleBefore, true,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1",
                      "a=rtpmap:0 PCMU/8000"}))},
    {"NoTrailingSeparatorStaysWithout",
     "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10", false,
     "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;sprop-stereo=1"},
    {"SeveralTrailingSeparatorsKept", "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\n\n\n", false,
     "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n\n\n"},
    {"InsertedDirectlyAfterRtpmap",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 transport-cc", "a=rtpmap:0 PCMU/8000"})),
     false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1", "a=rtcp-fb:111 transport-cc",
                      "a=rtpmap:0 PCMU/8000"}))},
    {"InsertedDirectlyAfterRtpmapLf",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 nack"}), "\n"), true,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 stereo=1", "a=rtcp-fb:111 nack"}), "\n")},
    {"FormatLineBeforeRtpmapReplacedInPlace",
     lines(audioWith({"a=fmtp:111 useinbandfec=1", "a=rtcp-fb:111 nack", "a=rtpmap:111 opus/48000/2"})),
     false,
     lines(audioWith(
         {"a=fmtp:111 useinbandfec=1;sprop-stereo=1", "a=rtcp-fb:111 nack", "a=rtpmap:111 opus/48000/2"}))},
    {"UpperCaseOpus", lines(audioWith({"a=rtpmap:109 OPUS/48000/2", "a=fmtp:109 useinbandfec=1"})), false,
     lines(audioWith({"a=rtpmap:109 OPUS/48000/2", "a=fmtp:109 useinbandfec=1;sprop-stereo=1"}))},
    {"PayloadTypeTakenAsWritten",
     lines(audioWith({"a=rtpmap:0111 Opus/48000/2", "a=fmtp:111 useinbandfec=1"})), false,
     lines(audioWith(
         {"a=rtpmap:0111 Opus/48000/2", "a=fmtp:0111 sprop-stereo=1", "a=fmtp:111 useinbandfec=1"}))},
    {"PrefixNeedsTheSpace", lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:1111 x=1"})), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1", "a=fmtp:1111 x=1"}))},
    {"FirstOpusMappingWins",
     lines(audioWith({"a=rtpmap:63 red/48000/2", "a=rtpmap:111 opus/48000/2", "a=rtpmap:112 opus/48000/2"})),
     false,
     lines(audioWith({"a=rtpmap:63 red/48000/2", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1",
                      "a=rtpmap:112 opus/48000/2"}))},
    {"OnlyFirstFormatLineOfThePayloadType",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 a=1", "a=fmtp:111 b=2"})), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 a=1;sprop-stereo=1", "a=fmtp:111 b=2"}))},
    {"ExistingSpropStereoZeroDropped",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=0;minptime=10;useinbandfec=1"})),
     false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;sprop-stereo=1"}))},
    {"EveryOldValueDroppedOtherNameKept",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 stereo=0;sprop-stereo=0; sprop-stereo=1"})),
     false, lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 stereo=0;sprop-stereo=1"}))},
    {"ReceivingKeepsSpropStereo",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1;stereo=0;useinbandfec=1"})),
     true,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1;useinbandfec=1;stereo=1"}))},
    {"ParameterNamesMatchCaseSensitively",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 SPROP-STEREO=0"})), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 SPROP-STEREO=0;sprop-stereo=1"}))},
    {"EmptyPiecesAndUnicodeSpacesTrimmed",
     lines(audioWith(
         {"a=rtpmap:111 opus/48000/2", "a=fmtp:111 ;;\tminptime=10 ;\u00a0useinbandfec=1\u3000; \u2009;"})),
     false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1;sprop-stereo=1"}))},
    {"FormatCharactersAreNotSpaces",
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 \u200bminptime=10\u200b"})), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 \u200bminptime=10\u200b;sprop-stereo=1"}))},
    {"EmptyFormatLine", lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 "})), false,
     lines(audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1"}))},
    {"OnlyFirstAudioSection",
     lines(concat(
         {audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10"}),
          {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10"}})),
     false,
     lines(concat(
         {audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;sprop-stereo=1"}),
          {"m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10"}}))},
    {"FormatLineOfALaterSectionIgnored",
     lines(concat(
         {audioWith({"a=rtpmap:111 opus/48000/2"}), {"m=application 9 UDP/DTLS/SCTP", "a=fmtp:111 x=1"}})),
     false,
     lines(concat({audioWith({"a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1"}),
                   {"m=application 9 UDP/DTLS/SCTP", "a=fmtp:111 x=1"}}))},
    {"VideoBeforeAudio",
     lines(concat({kHead, kVideo, {"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}})), false,
     lines(concat({kHead,
                   kVideo,
                   {"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 sprop-stereo=1"}}))},
    {"BareLineFeedStaysInsideACrlfLine",
     "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 nack\nx=y\r\n", false,
     "v=0\r\nm=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n"
     "a=rtcp-fb:111 nack\nx=y\r\n"},
};

class StereoOpusRewrite : public testing::TestWithParam<RewriteCase> {};

// The rewrite must equal the expected text byte for byte, separators and spacing included.
TEST_P(StereoOpusRewrite, RewritesByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(DesktopAudioSDP::enableStereoOpus(c.input, c.receiving), c.expected);
}

// The expected output already holds the target parameter, so rewriting it again must change
// nothing. This guards against duplicate entries or extra fmtp lines.
TEST_P(StereoOpusRewrite, RewritingAgainChangesNothing) {
  const auto& c = GetParam();
  EXPECT_EQ(DesktopAudioSDP::enableStereoOpus(c.expected, c.receiving), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StereoOpusRewrite, testing::ValuesIn(kRewrites),
                         testing_support::NamedCase{});

struct UnchangedCase {
  const char* name;
  std::string input;
  friend void PrintTo(const UnchangedCase& c, std::ostream* os) { *os << c.name; }
};

// These inputs must come back untouched. They have no audio section, an m=audiox line, no Opus
// mapping, mono Opus, or a trailing space after /2. Others have Opus only in a second audio
// section, an Opus mapping before any audio section, or no separator at all. Lone carriage returns
// do not count as separators, so the whole text stays one line.
const UnchangedCase kUnchanged[] = {
    {"Empty", ""},
    {"NoAudioSection", lines(concat({kHead, kVideo}))},
    {"NoAudioSectionLf", lines(concat({kHead, kVideo}), "\n")},
    {"AudioLineWithoutSpace",
     lines(concat({kHead, {"m=audiox 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}}))},
    {"NoOpusInAudio", lines(audioWith({"a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000"}))},
    {"MonoOpus", lines(audioWith({"a=rtpmap:111 opus/48000/1", "a=fmtp:111 minptime=10"}), "\n")},
    {"OpusWithTrailingSpace", lines(audioWith({"a=rtpmap:111 opus/48000/2 "}))},
    {"OpusOnlyInASecondAudioSection",
     lines(concat(
         {audioWith({"a=rtpmap:0 PCMU/8000"}), {"m=audio 9 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}}))},
    {"OpusMappingOutsideAudio",
     lines(concat({kHead, {"a=rtpmap:111 opus/48000/2", "m=audio 9 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"}}))},
    {"NoSeparatorsAtAll", "m=audio 9 RTP/AVP 111"},
    // One CRLF makes CRLF the only separator, so this audio line is hidden inside the first line.
    {"CrlfAnywhereChoosesCrlf", "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\r\n"},
    {"LoneCarriageReturns", "v=0\rm=audio 9 RTP/AVP 111\ra=rtpmap:111 opus/48000/2\r"},
};

class StereoOpusUnchanged : public testing::TestWithParam<UnchangedCase> {};

TEST_P(StereoOpusUnchanged, ReturnsTheInputByteForByte) {
  // Both flag values are tried, since an input that needs no rewrite must stay unchanged whether
  // sending or receiving.
  for (const bool receiving : {false, true}) {
    EXPECT_EQ(DesktopAudioSDP::enableStereoOpus(GetParam().input, receiving), GetParam().input);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StereoOpusUnchanged, testing::ValuesIn(kUnchanged),
                         testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::session

/*
 * Checks the three-byte playout-delay payload and the switch that sets how its header extension is
 * negotiated on a transceiver. The payload test pins the packing, clamping and round trip. The
 * negotiation tests use a fake transceiver to show that only the playout entry changes, that a
 * transceiver without it is left untouched, and that a refused change comes back as an error.
 */
#include "rtc/fake/fake_peer_connection.h"
#include "rtc/offline_usb_webrtc.h"
#include "rtc/playout_delay_extension.h"
#include "support/gstreamer_sanitizer.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

TEST(PlayoutDelayPayload, EncodesTwelveBitTensOfMilliseconds) {
  // 10 ms and 80 ms: units 1 and 8.
  EXPECT_EQ(encodePlayoutDelay(kHostPlayoutDelay), (std::array<std::uint8_t, 3>{0x00, 0x10, 0x08}));
  // 40950 ms is 4095 units, the largest twelve-bit value, so both halves are filled with ones.
  EXPECT_EQ(encodePlayoutDelay({40950, 40950}), (std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}));
  // Out-of-range values are clamped: -5 becomes unit 0 and 99999 becomes unit 4095, giving 0x000
  // and 0xfff.
  EXPECT_EQ(encodePlayoutDelay({-5, 99999}), (std::array<std::uint8_t, 3>{0x00, 0x0f, 0xff}));
  EXPECT_EQ(encodePlayoutDelay({200, 100}), encodePlayoutDelay({200, 200}));  // maximum raised to minimum
  const auto round = encodePlayoutDelay({1230, 2560});
  EXPECT_EQ(decodePlayoutDelay(round), (PlayoutDelay{1230, 2560}));
  // A two-byte payload decodes to nothing.
  EXPECT_FALSE(decodePlayoutDelay(std::array<std::uint8_t, 2>{0, 1}));
}

// gtest builds a new fixture for each test, so every test starts from its own send-only video
// transceiver.
class PlayoutNegotiation : public testing::Test {
 protected:
  FakeRtpTransceiver video{
      MediaKind::video, TransceiverInit{TransceiverDirection::sendOnly, {"S"}, "desktop", {}, {}}, {}};
};

TEST_F(PlayoutNegotiation, TurnsOnlyThePlayoutDelayEntrySendOnlyOrStopped) {
  const RtpHeaderExtension mid{"urn:ietf:params:rtp-hdrext:sdes:mid", TransceiverDirection::recvOnly};
  const RtpHeaderExtension time{"http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
                                TransceiverDirection::sendRecv};
  const RtpHeaderExtension playout{std::string(OfflineUSBWebRTC::playoutDelayURI),
                                   TransceiverDirection::sendRecv};
  video.simulateHeaderExtensions({mid, playout, time});

  // Only the playout-delay entry moves to sendOnly; the other two keep their directions, and all
  // three keep their order.
  ASSERT_TRUE(OfflineUSBWebRTC::setPlayoutNegotiation(true, video));
  auto expected = std::vector{mid, playout, time};
  expected[1].direction = TransceiverDirection::sendOnly;
  EXPECT_EQ(video.headerExtensionsToNegotiate(), expected);

  ASSERT_TRUE(OfflineUSBWebRTC::setPlayoutNegotiation(false, video));
  expected[1].direction = TransceiverDirection::stopped;
  EXPECT_EQ(video.headerExtensionsToNegotiate(), expected);
}

TEST_F(PlayoutNegotiation, LeavesATransceiverWithoutTheEntryAlone) {
  FakeRtpTransceiver audio{MediaKind::audio, TransceiverInit{}, {}};
  // Any write to this transceiver would be refused, so success here shows that nothing was
  // written.
  audio.refuseNextChange = true;  // would fail if anything were written
  EXPECT_TRUE(OfflineUSBWebRTC::setPlayoutNegotiation(true, audio));
  EXPECT_TRUE(audio.headerExtensionsToNegotiate().empty());
}

TEST_F(PlayoutNegotiation, PassesOnARefusal) {
  video.refuseNextChange = true;
  const auto result = OfflineUSBWebRTC::setPlayoutNegotiation(true, video);
  // The transceiver's refusal comes back as the call's error, with its kind kept.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RtcErrorKind::invalidParameter);
}

}  // namespace
}  // namespace varnex::rtc

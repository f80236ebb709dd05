// Reading the RTP session's transport-wide feedback structure and placing our estimate on the selected
// candidate pair.
#include "rtc/transport_feedback.h"
#include "support/gstreamer_sanitizer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <vector>

namespace varnex::rtc {
namespace {

// One "RTPTWCCPacket" as the RTP session writes it.
GstStructure* packet(guint seqnum, guint64 local, guint64 remote, guint size, bool lost) {
  // Builds one packet entry with the fields the parser reads, with payload type fixed at 96; the
  // caller owns the returned structure.
  return gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "local-ts", G_TYPE_UINT64, local,
                           "remote-ts", G_TYPE_UINT64, remote, "payload-type", G_TYPE_UCHAR, 96, "size",
                           G_TYPE_UINT, size, "lost", G_TYPE_BOOLEAN, lost ? TRUE : FALSE, nullptr);
}

// The session's layout: a GValueArray of structures under "packets".
GstStructure* feedback(std::initializer_list<GstStructure*> packets, const char* name = "RTPTWCCPackets") {
  // GValueArray is deprecated in GLib, so the warnings are silenced around the code that builds
  // it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(0);
  for (GstStructure* item : packets) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    // take_boxed hands the packet structure to the GValue without copying, so callers must not
    // free what they pass in.
    g_value_take_boxed(&value, item);
    // Appending copies the value into the array, so unsetting the local GValue next frees only
    // that copy.
    g_value_array_append(array, &value);
    g_value_unset(&value);
  }
  GstStructure* structure = gst_structure_new_empty(name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, g_value_array_get_type());
  g_value_take_boxed(&value, array);
  // The structure takes the value and the array with it, so freeing the returned structure
  // releases everything built here.
  gst_structure_take_value(structure, "packets", &value);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return structure;
}

TEST(TransportFeedbackPackets, SendAndArrivalTimesInSecondsLossesWithoutArrivalUnmatchedLeftOut) {
  gst_init(nullptr, nullptr);
  // Times are in nanoseconds: 1'000'000'000 becomes 1.0 s and 1'004'500'000 becomes 1.0045 s.
  // Packet 8 is lost and has no arrival time.
  GstStructure* structure = feedback({packet(7, 1'000'000'000, 5'000'000'000, 1000, false),
                                      packet(8, 1'002'000'000, GST_CLOCK_TIME_NONE, 1100, true),
                                      // Not matched to anything we sent: no send time.
                                      packet(9, GST_CLOCK_TIME_NONE, 5'010'000'000, 900, false),
                                      packet(10, 1'004'500'000, 5'012'000'000, 1200, false)});
  // The result is read after the structure is freed below, so the parsed packets hold their own
  // values.
  const auto packets = transportFeedbackPackets(structure);
  gst_structure_free(structure);
  ASSERT_TRUE(packets);
  // Packet 9 has no send time and is dropped, leaving packets 7, 8 and 10.
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_DOUBLE_EQ((*packets)[0].sendTime, 1.0);
  EXPECT_DOUBLE_EQ(*(*packets)[0].arrivalTime, 5.0);
  // The byte count adds the fixed per-packet overhead to the payload size: 1000 +
  // kPacketOverheadBytes.
  EXPECT_EQ((*packets)[0].bytes, 1000 + kPacketOverheadBytes);
  EXPECT_DOUBLE_EQ((*packets)[1].sendTime, 1.002);
  // The lost packet is kept, with an empty arrival time.
  EXPECT_FALSE((*packets)[1].arrivalTime);
  EXPECT_DOUBLE_EQ((*packets)[2].sendTime, 1.0045);
  EXPECT_DOUBLE_EQ(*(*packets)[2].arrivalTime, 5.012);
}

TEST(TransportFeedbackPackets, OtherStructuresAreNotFeedback) {
  gst_init(nullptr, nullptr);
  // A null structure is not feedback.
  EXPECT_FALSE(transportFeedbackPackets(nullptr));
  GstStructure* other = feedback({packet(1, 1, 2, 3, false)}, "GstForceKeyUnit");
  // The right layout under another structure name is still rejected.
  EXPECT_FALSE(transportFeedbackPackets(other));
  gst_structure_free(other);
  GstStructure* bare = gst_structure_new_empty("RTPTWCCPackets");
  // The right name without a packets field is rejected too.
  EXPECT_FALSE(transportFeedbackPackets(bare));
  gst_structure_free(bare);
  GstStructure* empty = feedback({});
  const auto none = transportFeedbackPackets(empty);
  gst_structure_free(empty);
  // An empty packets array is feedback with zero packets, which the caller can tell apart from no
  // feedback at all.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TransportFeedbackPackets, APacketWithoutPayloadIsAProbesPadding) {
  gst_init(nullptr, nullptr);
  GstStructure* structure = feedback({packet(1, 1'000'000'000, 2'000'000'000, 0, false),
                                      packet(2, 1'000'100'000, 2'000'300'000, 1100, false)});
  const auto packets = transportFeedbackPackets(structure);
  gst_structure_free(structure);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  // A zero-byte payload marks the packet as probe padding, and its size becomes the fixed probe
  // wire size instead of 0 + kPacketOverheadBytes.
  EXPECT_TRUE((*packets)[0].padding);
  EXPECT_EQ((*packets)[0].bytes, kProbePacketWireBytes);
  EXPECT_FALSE((*packets)[1].padding);
  EXPECT_EQ((*packets)[1].bytes, 1100 + kPacketOverheadBytes);
}

TEST(PaddingPacket, IsAnRtpPacketWithOnlyPaddingAndTheTransportWideExtension) {
  gst_init(nullptr, nullptr);
  // The arguments are SSRC, payload type, sequence number, timestamp and one-byte extension id.
  // 65535 is the largest value a 16-bit sequence field holds.
  const auto bytes = paddingPacket(0x11223344, 96, 65535, 90000, 3);
  // The built packet's length is tied to kProbePacketWireBytes, so changing either one alone fails
  // here.
  EXPECT_EQ(bytes.size() + kPacketOverheadBytes - 12 - 8, kProbePacketWireBytes);
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp));
  EXPECT_EQ(gst_rtp_buffer_get_ssrc(&rtp), 0x11223344u);
  EXPECT_EQ(gst_rtp_buffer_get_payload_type(&rtp), 96);
  EXPECT_EQ(gst_rtp_buffer_get_seq(&rtp), 65535);
  EXPECT_EQ(gst_rtp_buffer_get_timestamp(&rtp), 90000u);
  EXPECT_FALSE(gst_rtp_buffer_get_marker(&rtp));
  EXPECT_TRUE(gst_rtp_buffer_get_padding(&rtp));
  EXPECT_EQ(gst_rtp_buffer_get_payload_len(&rtp), 0u);
  gpointer data = nullptr;
  guint size = 0;
  // The extension sits under the id passed in, 3, with a two-byte value; nothing sits under id 2.
  EXPECT_TRUE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 3, 0, &data, &size));
  EXPECT_EQ(size, 2u);
  EXPECT_FALSE(gst_rtp_buffer_get_extension_onebyte_header(&rtp, 2, 0, &data, &size));
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_unref(buffer);
}

// The receiving half of a viewer's video path (depayloader and decoder) fed a real encoder's RTP stream
// with a cluster of padding packets between every two pictures, numbered into the sequence as the
// sender does: every picture still decodes, and nothing is reported wrong.
TEST(PaddingPacket, TheDepayloaderAndDecoderIgnoreItBetweenPictures) {
  gst_init(nullptr, nullptr);
  constexpr int kPictures = 6;
  GstElement* encode = gst_parse_launch(
      "videotestsrc num-buffers=6 pattern=ball ! video/x-raw,width=96,height=64,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=3 ! video/x-h264,profile=constrained-baseline ! "
      "rtph264pay config-interval=-1 aggregate-mode=zero-latency mtu=400 pt=96 ! "
      "appsink name=out sync=false",
      nullptr);
  ASSERT_NE(encode, nullptr);
  GstElement* out = gst_bin_get_by_name(GST_BIN(encode), "out");
  ASSERT_NE(gst_element_set_state(encode, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer*> media;
  // Pulling returns null once the encoder pipeline reaches end of stream after its six buffers.
  // Each buffer takes its own reference before the sample is released.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    media.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
  }
  gst_element_set_state(encode, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(encode);
  // The captured packets must outnumber the pictures, so the decoder side also sees packets that
  // are not the last of a picture.
  ASSERT_GT(media.size(), static_cast<std::size_t>(kPictures));

  GstElement* decode = gst_parse_launch(
      "appsrc name=in format=time "
      "caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96\" ! "
      "rtph264depay ! avdec_h264 ! appsink name=pictures sync=false",
      nullptr);
  ASSERT_NE(decode, nullptr);
  GstElement* in = gst_bin_get_by_name(GST_BIN(decode), "in");
  GstElement* pictures = gst_bin_get_by_name(GST_BIN(decode), "pictures");
  ASSERT_NE(gst_element_set_state(decode, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // shift counts the padding packets inserted so far, so each later media packet moves up by that
  // many and the sequence stays unbroken. The 16-bit arithmetic wraps as RTP sequence numbers do.
  std::uint16_t shift = 0;
  int paddingSent = 0;
  for (GstBuffer* buffer : media) {
    // The reference held in media goes to make_writable and then to the appsrc, which takes
    // ownership, so no buffer in media is unreferenced afterwards.
    GstBuffer* renumbered = gst_buffer_make_writable(buffer);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtp_buffer_map(renumbered, GST_MAP_READWRITE, &rtp));
    const auto sequence = static_cast<std::uint16_t>(gst_rtp_buffer_get_seq(&rtp) + shift);
    gst_rtp_buffer_set_seq(&rtp, sequence);
    const bool marker = gst_rtp_buffer_get_marker(&rtp);
    const auto ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    const auto timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), renumbered), GST_FLOW_OK);
    // Padding goes only after a marker packet, the last packet of a picture, so it never falls
    // inside a picture.
    if (!marker) continue;
    for (int i = 1; i <= 5; ++i) {
      // Five padding packets take the next five sequence numbers and reuse the picture's SSRC and
      // timestamp. For example, a marker at 10 gives padding 11 to 15, and the next media packet
      // becomes 16 once shift grows by 5.
      const auto bytes = paddingPacket(ssrc, 96, static_cast<std::uint16_t>(sequence + i), timestamp, 2);
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(bytes.data(), bytes.size())),
                GST_FLOW_OK);
      ++paddingSent;
    }
    shift = static_cast<std::uint16_t>(shift + 5);
  }
  // End of stream lets the pull loop below stop after the last decoded picture instead of waiting.
  ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(in)), GST_FLOW_OK);
  int decoded = 0;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(pictures))) {
    ++decoded;
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(decode);
  // Pops any queued error or warning without waiting; if one is found, the failure names its
  // source element.
  GstMessage* error =
      gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
  EXPECT_EQ(error, nullptr) << (error != nullptr ? GST_MESSAGE_SRC_NAME(error) : "");
  if (error != nullptr) gst_message_unref(error);
  gst_object_unref(bus);
  gst_element_set_state(decode, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(pictures);
  gst_object_unref(decode);
  // At least five pictures must have been followed by padding for the check to mean anything.
  EXPECT_GE(paddingSent, 5 * (kPictures - 1));
  EXPECT_EQ(decoded, kPictures);
}

TEST(AvailableOutgoingBitrate, GoesOnTheSelectedPairOnly) {
  StatsReport report;
  report.objects = {StatsObject{"T01", "transport", {{"selectedCandidatePairId", std::string("CP2")}}},
                    StatsObject{"CP1", "candidate-pair", {}}, StatsObject{"CP2", "candidate-pair", {}}};
  // The bitrate is written only onto the pair named by the transport's selectedCandidatePairId,
  // here CP2.
  EXPECT_TRUE(setAvailableOutgoingBitrate(report, 3'000'000));
  EXPECT_FALSE(report.find("CP1")->number("availableOutgoingBitrate"));
  EXPECT_EQ(report.find("CP2")->number("availableOutgoingBitrate"), 3'000'000);

  StatsReport unselected;
  unselected.objects = {StatsObject{"T01", "transport", {}}, StatsObject{"CP1", "candidate-pair", {}}};
  // Without that id the call reports failure and writes nothing on any pair.
  EXPECT_FALSE(setAvailableOutgoingBitrate(unselected, 3'000'000));
  EXPECT_FALSE(unselected.find("CP1")->number("availableOutgoingBitrate"));
}

}  // namespace
}  // namespace varnex::rtc

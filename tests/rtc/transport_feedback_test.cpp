// Reading the RTP session's transport-wide feedback structure and placing our estimate on the selected
// candidate pair.
#include "rtc/transport_feedback.h"
#include "support/gstreamer_sanitizer.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

// One "RTPTWCCPacket" as the RTP session writes it.
GstStructure* packet(guint seqnum, guint64 local, guint64 remote, guint size, bool lost) {
  return gst_structure_new("RTPTWCCPacket", "seqnum", G_TYPE_UINT, seqnum, "local-ts", G_TYPE_UINT64, local,
                           "remote-ts", G_TYPE_UINT64, remote, "payload-type", G_TYPE_UCHAR, 96, "size",
                           G_TYPE_UINT, size, "lost", G_TYPE_BOOLEAN, lost ? TRUE : FALSE, nullptr);
}

// The session's layout: a GValueArray of structures under "packets".
GstStructure* feedback(std::initializer_list<GstStructure*> packets, const char* name = "RTPTWCCPackets") {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(0);
  for (GstStructure* item : packets) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_STRUCTURE);
    g_value_take_boxed(&value, item);
    g_value_array_append(array, &value);
    g_value_unset(&value);
  }
  GstStructure* structure = gst_structure_new_empty(name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, g_value_array_get_type());
  g_value_take_boxed(&value, array);
  gst_structure_take_value(structure, "packets", &value);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return structure;
}

TEST(TransportFeedbackPackets, SendAndArrivalTimesInSecondsLossesWithoutArrivalUnmatchedLeftOut) {
  gst_init(nullptr, nullptr);
  GstStructure* structure = feedback({packet(7, 1'000'000'000, 5'000'000'000, 1000, false),
                                      packet(8, 1'002'000'000, GST_CLOCK_TIME_NONE, 1100, true),
                                      // Not matched to anything we sent: no send time.
                                      packet(9, GST_CLOCK_TIME_NONE, 5'010'000'000, 900, false),
                                      packet(10, 1'004'500'000, 5'012'000'000, 1200, false)});
  const auto packets = transportFeedbackPackets(structure);
  gst_structure_free(structure);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_DOUBLE_EQ((*packets)[0].sendTime, 1.0);
  EXPECT_DOUBLE_EQ(*(*packets)[0].arrivalTime, 5.0);
  EXPECT_EQ((*packets)[0].bytes, 1000 + kPacketOverheadBytes);
  EXPECT_DOUBLE_EQ((*packets)[1].sendTime, 1.002);
  EXPECT_FALSE((*packets)[1].arrivalTime);
  EXPECT_DOUBLE_EQ((*packets)[2].sendTime, 1.0045);
  EXPECT_DOUBLE_EQ(*(*packets)[2].arrivalTime, 5.012);
}

TEST(TransportFeedbackPackets, OtherStructuresAreNotFeedback) {
  gst_init(nullptr, nullptr);
  EXPECT_FALSE(transportFeedbackPackets(nullptr));
  GstStructure* other = feedback({packet(1, 1, 2, 3, false)}, "GstForceKeyUnit");
  EXPECT_FALSE(transportFeedbackPackets(other));
  gst_structure_free(other);
  GstStructure* bare = gst_structure_new_empty("RTPTWCCPackets");
  EXPECT_FALSE(transportFeedbackPackets(bare));
  gst_structure_free(bare);
  GstStructure* empty = feedback({});
  const auto none = transportFeedbackPackets(empty);
  gst_structure_free(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AvailableOutgoingBitrate, GoesOnTheSelectedPairOnly) {
  StatsReport report;
  report.objects = {StatsObject{"T01", "transport", {{"selectedCandidatePairId", std::string("CP2")}}},
                    StatsObject{"CP1", "candidate-pair", {}}, StatsObject{"CP2", "candidate-pair", {}}};
  EXPECT_TRUE(setAvailableOutgoingBitrate(report, 3'000'000));
  EXPECT_FALSE(report.find("CP1")->number("availableOutgoingBitrate"));
  EXPECT_EQ(report.find("CP2")->number("availableOutgoingBitrate"), 3'000'000);

  StatsReport unselected;
  unselected.objects = {StatsObject{"T01", "transport", {}}, StatsObject{"CP1", "candidate-pair", {}}};
  EXPECT_FALSE(setAvailableOutgoingBitrate(unselected, 3'000'000));
  EXPECT_FALSE(unselected.find("CP1")->number("availableOutgoingBitrate"));
}

}  // namespace
}  // namespace varnex::rtc

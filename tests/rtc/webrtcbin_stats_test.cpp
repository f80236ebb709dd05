/*
 * Checks how the library's stats report is merged with our own counters. The video outbound entry
 * is rebuilt from encoder counts. The selected candidate pair is renamed and filled from the
 * chosen local and remote candidates. Because the pair id is derived from those candidates, a
 * different path gives a different id.
 */
#include "rtc/webrtcbin_stats.h"
#include "support/gstreamer_sanitizer.h"

#include <gtest/gtest.h>

namespace varnex::rtc {
namespace {

TEST(WebrtcbinStats, NamesTheSelectedPairFromItsCandidatesAndUsesOurCounters) {
  StatsReport report;
  // What webrtcbin 1.22 gives: a stuck outbound video, a transport pointing nowhere useful, its own pair.
  report.objects.push_back(StatsObject{"rtp-out", "outbound-rtp", {{"kind", std::string("audio")}}});
  report.objects.push_back(StatsObject{"stuck", "outbound-rtp", {{"bytesSent", 1.0}}});
  report.objects.push_back(
      StatsObject{"t", "transport", {{"selectedCandidatePairId", std::string("swapped")}}});
  report.objects.push_back(StatsObject{"swapped", "candidate-pair", {}});
  report.objects.push_back(StatsObject{"rr", "remote-inbound-rtp", {{"roundTripTime", 0.012}}});

  OwnCounters counters;
  // Of these encoder counts, the test checks 120 frames encoded, 0.6 s encode time, 90000 bytes
  // sent and a frame height of 720.
  counters.video = EncoderCounters{120, 0.6, 90000, 100, 1280, 720, 2};
  counters.videoFramesPerSecond = 30;
  counters.local = SelectedCandidate{"127.0.0.1", 40000, "host", "udp"};
  counters.remote = SelectedCandidate{"127.0.0.1", 40002, "host", "udp"};
  counters.transportBytesSent = 100000;
  counters.transportBytesReceived = 5000;
  mergeOwnCounters(report, counters);

  const StatsObject* outbound = nullptr;
  const StatsObject* transport = nullptr;
  int videoOutbound = 0;
  for (const auto& object : report.objects) {
    // Exactly one video outbound entry must remain after the merge, carrying the counters.
    if (object.type == "outbound-rtp" && object.text("kind") == "video") {
      outbound = &object;
      ++videoOutbound;
    }
    if (object.type == "transport") transport = &object;
  }
  EXPECT_EQ(videoOutbound, 1);
  ASSERT_NE(outbound, nullptr);
  EXPECT_EQ(outbound->number("framesEncoded"), 120.0);
  EXPECT_EQ(outbound->number("totalEncodeTime"), 0.6);
  EXPECT_EQ(outbound->number("bytesSent"), 90000.0);
  EXPECT_EQ(outbound->number("frameHeight"), 720.0);
  EXPECT_EQ(outbound->number("framesPerSecond"), 30.0);
  EXPECT_NE(report.find("rtp-out"), nullptr);  // audio is left as it was
  // The library's own pair, the one its transport named, is removed.
  EXPECT_EQ(report.find("swapped"), nullptr);

  ASSERT_NE(transport, nullptr);
  const auto pairId = transport->text("selectedCandidatePairId");
  ASSERT_TRUE(pairId);
  EXPECT_EQ(*pairId, "candidate-pair-local-host-127.0.0.1-40000_remote-host-127.0.0.1-40002");
  const auto* pair = report.find(*pairId);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->number("bytesSent"), 100000.0);
  EXPECT_EQ(pair->number("bytesReceived"), 5000.0);
  // The round-trip time comes from the remote-inbound-rtp entry's roundTripTime, 0.012 s.
  EXPECT_EQ(pair->number("currentRoundTripTime"), 0.012);
  // The pair's remoteCandidateId leads to a candidate entry built from the remote counters.
  const auto* remote = report.find(pair->text("remoteCandidateId").value_or(""));
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->number("port"), 40002.0);
  EXPECT_EQ(remote->text("candidateType"), "host");

  // Another path is another pair id, which is how the session notices a change.
  counters.remote->port = 40004;
  mergeOwnCounters(report, counters);
  // Merging again with port 40004 drops the old pair id.
  EXPECT_EQ(report.find(*pairId), nullptr);
  EXPECT_NE(report.find("candidate-pair-local-host-127.0.0.1-40000_remote-host-127.0.0.1-40004"), nullptr);
}

TEST(WebrtcbinStats, WithoutASelectedPairTheTransportNamesNone) {
  StatsReport report;
  mergeOwnCounters(report, OwnCounters{});
  // Empty counters still yield a transport entry and nothing else.
  ASSERT_EQ(report.objects.size(), 1u);
  EXPECT_EQ(report.objects[0].type, "transport");
  EXPECT_FALSE(report.objects[0].text("selectedCandidatePairId"));
}

TEST(WebrtcbinStats, CamelCasesLibraryNames) {
  // Each dash is dropped and the letter after it upper-cased; a name without dashes is unchanged.
  EXPECT_EQ(camelCase("bytes-sent"), "bytesSent");
  EXPECT_EQ(camelCase("selected-candidate-pair-id"), "selectedCandidatePairId");
  EXPECT_EQ(camelCase("ssrc"), "ssrc");
}

}  // namespace
}  // namespace varnex::rtc

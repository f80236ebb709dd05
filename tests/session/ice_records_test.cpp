#include "session/adaptive_desktop_size.h"
#include "session/ice_records.h"

#include <gtest/gtest.h>

namespace varnex::session {
namespace {

TEST(IceRecords, AbsentOptionalsHaveNoKey) {
  EXPECT_EQ(encodeJson(IceServer{{"stun:example.org:3478"}, {}, {}}.toJson()), R"({"urls":["stun:example.org:3478"]})");
  EXPECT_EQ(encodeJson(SignalCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", {}, 0, {}}.toJson()),
            R"({"line":0,"sdp":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"})");
}

TEST(IceRecords, DecodeRoundTripAndStructureFailures) {
  const SignalCandidate candidate{"candidate:x", "0", 3, true};
  EXPECT_EQ(SignalCandidate::fromJson(candidate.toJson()), candidate);
  const IceServer server{{"turn:a", "stun:b"}, "user", "secret"};
  EXPECT_EQ(IceServer::fromJson(server.toJson()), server);
  for (const char* bad : {R"({"sdp":"c"})", R"({"sdp":"c","line":1.5})", R"({"sdp":"c","line":2147483648})",
                          R"({"sdp":1,"line":0})", R"({"sdp":"c","line":0,"usbDisplay":"yes"})"})
    EXPECT_EQ(SignalCandidate::fromJson(*parseJson(bad)), std::nullopt) << bad;
  for (const char* bad : {R"({"urls":"stun:a"})", R"({"urls":["stun:a",1]})", R"({"urls":[],"username":5})"})
    EXPECT_EQ(IceServer::fromJson(*parseJson(bad)), std::nullopt) << bad;
}

TEST(AdaptiveDesktopSize, ValidityBoundaries) {
  EXPECT_TRUE((AdaptiveDesktopSize{320, 320}.isValid()));
  EXPECT_TRUE((AdaptiveDesktopSize{1920, 1041}.isValid()));   // 1,998,720 points
  EXPECT_FALSE((AdaptiveDesktopSize{1920, 1042}.isValid()));  // 2,000,640 points
  EXPECT_FALSE((AdaptiveDesktopSize{319, 800}.isValid()));
  EXPECT_FALSE((AdaptiveDesktopSize{800, 1921}.isValid()));
  EXPECT_EQ(encodeJson(AdaptiveDesktopSize{800, 600}.toJson()), R"({"height":600,"width":800})");
}

}  // namespace
}  // namespace varnex::session

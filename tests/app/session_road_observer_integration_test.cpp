// What a live session of the program's own road tells its peer session about the display offers: the
// controller's choices (a handler for fitted-display requests, a provider for the extended display)
// are what the display list sent to the viewer is built from. A real road on a private Xvfb. The
// sessions start GStreamer, whose process-long allocations are recognised by their frames: the desktop
// is the program's own environment, so this program alone gets the slow unwinder (tests/app/CMakeLists).

#include "app/runtime_session_road.h"
#include "runtime/peer_session_observer.h"
#include "support/named_case.h"
#include "support/qt_application.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace varnex::app {
namespace {

struct RoadOfferCase {
  const char* name;
  bool adaptiveHandler;               // the controller takes fitted-display requests
  std::optional<bool> extendedOffer;  // what the controller's provider answers; none: no provider
  friend void PrintTo(const RoadOfferCase& c, std::ostream* os) { *os << c.name; }
};
const RoadOfferCase kRoadOfferCases[] = {
    {"NothingOffered", false, std::nullopt},
    {"FittedDisplaysOnly", true, std::nullopt},
    {"ExtendedDisplayAvailable", false, true},
    {"ExtendedDisplayUnavailable", true, false},
};

// The X server the road connects to, for the whole program.
class RoadDesktop final : public ::testing::Environment {
 public:
  void SetUp() override {
    testing_support::qtApplication();
    server = testing_support::XvfbServer::start(640, 480);
  }
  void TearDown() override { server.reset(); }
  inline static std::unique_ptr<testing_support::XvfbServer> server;
};
const auto* const kRoadDesktop = ::testing::AddGlobalTestEnvironment(new RoadDesktop);

class SessionRoadOffers : public ::testing::TestWithParam<RoadOfferCase> {};

TEST_P(SessionRoadOffers, FollowTheControllersChoices) {
  ASSERT_NE(RoadDesktop::server, nullptr);
  RuntimeRoadOptions options;
  options.x11Display = RoadDesktop::server->displayName();
  options.localAddresses = {"127.0.0.1"};
  auto road = RuntimeSessionRoad::create(std::move(options));
  ASSERT_TRUE(road.has_value()) << platform::describe(road.error()).data();
  SessionConfiguration configuration;
  configuration.displayID = 1;
  std::shared_ptr<LiveSession> session = (*road)->makeSession(configuration);
  ASSERT_NE(session, nullptr);
  // The peer session asks its observer, which the road's live session is.
  auto* observer = dynamic_cast<runtime::PeerSessionObserver*>(session.get());
  ASSERT_NE(observer, nullptr);

  const RoadOfferCase& c = GetParam();
  if (c.adaptiveHandler) session->onAdaptiveDisplayRequest = [](const session::AdaptiveDesktopSize&) {};
  if (c.extendedOffer) session->extendedDisplayAvailable = [answer = *c.extendedOffer] { return answer; };
  EXPECT_EQ(observer->takesAdaptiveDisplayRequests(), c.adaptiveHandler);
  EXPECT_EQ(observer->extendedDisplayAvailable(), c.extendedOffer);
  session->close("Sharing stopped.");
}
INSTANTIATE_TEST_SUITE_P(Table, SessionRoadOffers, ::testing::ValuesIn(kRoadOfferCases),
                         testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::app

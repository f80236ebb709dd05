/*
 * Checks the eight-stage connection setup sequence. Raw integers 0 to 7 map to stages, each with a
 * percent and a fraction. A table drives a ConnectionSetupProgress from a start stage through
 * advance, approvalVerified and transportOpened, then compares the whole value. A seeded random
 * walk checks the ordering invariants over many mixed call sequences.
 */
#include "viewer/connection_setup_progress.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace varnex::viewer {
namespace {

using Stage = ConnectionSetupStage;

TEST(ConnectionSetupStage, PercentagesAndFractionsOfEveryStage) {
  // These match raw / 7 × 100 rounded to the nearest integer: raw 3 gives 42.86, listed as 43, and
  // raw 6 gives 85.71, listed as 86.
  const int expected[] = {0, 14, 29, 43, 57, 71, 86, 100};
  for (int raw = 0; raw < 8; ++raw) {
    const auto stage = connectionSetupStage(raw);
    ASSERT_TRUE(stage.has_value()) << raw;
    // kConnectionSetupStages is indexed in the same order as the raw values, so array position and
    // raw value name the same stage.
    EXPECT_EQ(kConnectionSetupStages[static_cast<std::size_t>(raw)], *stage);
    EXPECT_EQ(percent(*stage), expected[raw]) << raw;
    EXPECT_DOUBLE_EQ(fraction(*stage), raw / 7.0);
  }
  // Out-of-range values on either side give an empty optional rather than a clamped stage.
  EXPECT_FALSE(connectionSetupStage(8).has_value());
  EXPECT_FALSE(connectionSetupStage(-1).has_value());
}

// start goes to the constructor, steps then mutates the object, and expected is compared with
// operator== over stage and both flags.
struct ProgressCase {
  const char* name;
  Stage start;
  std::function<void(ConnectionSetupProgress&)> steps;
  ConnectionSetupProgress expected;
};

// Sets every field explicitly, so a case's expectation pins the two flags as well as the stage.
ConnectionSetupProgress at(Stage stage, bool approved, bool open) {
  ConnectionSetupProgress p;
  p.stage = stage;
  p.approved = approved;
  p.transportOpen = open;
  return p;
}

// The table shows that a start at connected is demoted to findingMac. advance only moves forward
// and never reaches connected. Approval at findingRoute jumps to openingDesktop.
// transportOpened(false) connects at once and also sets approved, while transportOpened(true) only
// records the open transport.
const ProgressCase kCases[] = {
    {"NobodyStartsConnected", Stage::connected, [](auto&) {}, at(Stage::findingMac, false, false)},
    {"AdvanceForward", Stage::findingMac, [](auto& p) { p.advance(Stage::findingRoute); },
     at(Stage::findingRoute, false, false)},
    {"AdvanceBackIgnored", Stage::findingRoute, [](auto& p) { p.advance(Stage::waitingForHost); },
     at(Stage::findingRoute, false, false)},
    {"AdvanceToSameIgnored", Stage::findingRoute, [](auto& p) { p.advance(Stage::findingRoute); },
     at(Stage::findingRoute, false, false)},
    {"AdvanceToConnectedIgnored", Stage::openingDesktop, [](auto& p) { p.advance(Stage::connected); },
     at(Stage::openingDesktop, false, false)},
    {"ApprovalAtFindingRouteOpensDesktop", Stage::findingRoute, [](auto& p) { p.approvalVerified(); },
     at(Stage::openingDesktop, true, false)},
    {"ApprovalWithTransportOpenConnects", Stage::openingDesktop,
     [](auto& p) {
       // Transport first and approval second: the stage becomes connected on the call that
       // completes both facts.
       p.transportOpened(true);
       p.approvalVerified();
     },
     at(Stage::connected, true, true)},
    {"TransportWithoutAccountApprovalConnects", Stage::findingMac, [](auto& p) { p.transportOpened(false); },
     at(Stage::connected, true, true)},
    {"TransportBeforeAccountApprovalWaits", Stage::securingConnection,
     [](auto& p) { p.transportOpened(true); }, at(Stage::securingConnection, false, true)},
};

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, Steps) {
  ConnectionSetupProgress p(GetParam().start);
  GetParam().steps(p);
  // On failure, the stage is printed as an integer followed by both flags.
  EXPECT_EQ(p, GetParam().expected) << static_cast<int>(p.stage) << " " << p.approved << p.transportOpen;
}

INSTANTIATE_TEST_SUITE_P(Table, Progress, testing::ValuesIn(kCases), testing_support::NamedCase{});

// Any sequence of the three operations: the stage never goes back, the two facts are never cleared, and
// connected is reached exactly when both facts hold.
TEST(ConnectionSetupProgress, NeverGoesBackOverGeneratedSequences) {
  // A fixed seed makes any failing run/step pair reproducible.
  std::mt19937 random(17);
  for (int run = 0; run < 500; ++run) {
    // Any of the eight stages can be the start, including connected, which the constructor
    // demotes.
    ConnectionSetupProgress p(*connectionSetupStage(static_cast<int>(random() % 8)));
    for (int step = 0; step < 12; ++step) {
      const auto before = p;
      switch (random() % 3) {
        case 0:
          p.advance(*connectionSetupStage(static_cast<int>(random() % 8)));
          break;
        case 1:
          p.approvalVerified();
          break;
        default:
          p.transportOpened(random() % 2 == 0);
          break;
      }
      // Stages compare by their order, so this catches any backward move.
      ASSERT_GE(p.stage, before.stage) << run << "/" << step;
      ASSERT_TRUE(p.approved || !before.approved);
      ASSERT_TRUE(p.transportOpen || !before.transportOpen);
      // Both directions are checked: connected never appears without both facts, and both facts
      // always produce connected.
      ASSERT_EQ(p.stage == Stage::connected, p.approved && p.transportOpen) << run << "/" << step;
      ASSERT_GE(percent(p.stage), percent(before.stage));
    }
  }
}

}  // namespace
}  // namespace varnex::viewer

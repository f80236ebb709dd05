// The thermal state from a scripted thermal-zone tree.
#include "platform/thermal_state.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace varnex::platform {
namespace {

namespace fs = std::filesystem;

// One trip point, written as the pair of files trip_point_N_type and trip_point_N_temp.
struct Trip {
  const char* type;
  long long milliCelsius;
};
struct Zone {
  long long milliCelsius;
  std::vector<Trip> trips;
};
struct ThermalCase {
  const char* name;
  std::vector<Zone> zones;
  ThermalState expected;
};

// The expected states follow the highest trip reached: passive gives fair, hot gives serious,
// critical gives critical. Active trips and zones with no trips stay nominal. For example, 96000
// is at or above hot (95000) but below critical (105000), so the result is serious. The worst zone
// decides.
const ThermalCase kCases[] = {
    {"NoZones", {}, ThermalState::nominal},
    {"Cool",
     {{45'000, {{"passive", 85'000}, {"hot", 95'000}, {"critical", 105'000}}}},
     ThermalState::nominal},
    {"Throttling", {{85'000, {{"passive", 85'000}, {"critical", 105'000}}}}, ThermalState::fair},
    {"Hot", {{96'000, {{"passive", 85'000}, {"hot", 95'000}, {"critical", 105'000}}}}, ThermalState::serious},
    {"Critical", {{106'000, {{"critical", 105'000}}}}, ThermalState::critical},
    {"WorstZoneCounts",
     {Zone{40'000, {{"critical", 105'000}}}, Zone{97'000, {{"hot", 95'000}}}},
     ThermalState::serious},
    {"ActiveFanTripIgnored", {{70'000, {{"active", 60'000}}}}, ThermalState::nominal},
    {"ZoneWithoutTrips", {{120'000, {}}}, ThermalState::nominal},
};

class Thermal : public ::testing::TestWithParam<ThermalCase> {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char pattern[] = "/tmp/varnex-thermal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // Runs even after a failed expectation, so no tree is left behind.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(Thermal, WorstZoneAgainstItsTripPoints) {
  int index = 0;
  for (const auto& zone : GetParam().zones) {
    // Zones become thermal_zone0, thermal_zone1 and so on, in table order.
    const auto folder = root_ / ("thermal_zone" + std::to_string(index++));
    fs::create_directories(folder);
    std::ofstream(folder / "temp") << zone.milliCelsius << "\n";
    // Trip indices restart at 0 in each zone.
    int trip = 0;
    for (const auto& point : zone.trips) {
      std::ofstream(folder / ("trip_point_" + std::to_string(trip) + "_type")) << point.type << "\n";
      std::ofstream(folder / ("trip_point_" + std::to_string(trip) + "_temp")) << point.milliCelsius << "\n";
      ++trip;
    }
  }
  // A directory not named thermal_zone must not change the result.
  fs::create_directories(root_ / "cooling_device0");  // not a zone
  EXPECT_EQ(readThermalState(root_), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Thermal, ::testing::ValuesIn(kCases), testing_support::NamedCase{});

// A missing tree counts as nominal, not as a failure.
TEST(ThermalState, MissingTreeIsNominal) {
  EXPECT_EQ(readThermalState("/nonexistent/varnex/thermal"), ThermalState::nominal);
}

}  // namespace
}  // namespace varnex::platform

#include "rtc/frame_rate_ceiling.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace varnex::rtc {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisecond = 1'000'000;

// Capture timestamps: `count` pictures at `fps` from `start`, each moved by the next jitter in turn.
std::vector<std::int64_t> capture(double fps, int count, std::vector<std::int64_t> jitter = {0},
                                  std::int64_t start = kSecond) {
  std::vector<std::int64_t> times;
  for (int i = 0; i < count; ++i) {
    times.push_back(start + static_cast<std::int64_t>(i * 1e9 / fps) +
                    jitter[static_cast<std::size_t>(i) % jitter.size()]);
  }
  return times;
}

// A timer that fires up to 8 ms late or early, never a whole half frame at 60.
const std::vector<std::int64_t> kTimerJitter{0, 6 * kMillisecond,  -5 * kMillisecond, 7 * kMillisecond,
                                             0, -7 * kMillisecond, 3 * kMillisecond};

struct CeilingCase {
  const char* name;
  double ceiling;
  std::function<std::vector<std::int64_t>()> timestamps;
  int minimumAdmitted;
  int maximumAdmitted;
  friend void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }
};

const CeilingCase kCases[] = {
    {"SixtyWithTimerJitterPassesWhole", 60, [] { return capture(60, 600, kTimerJitter); }, 600, 600},
    {"ThirtyWithFifteenMillisecondJitterPassesWhole", 30,
     [] {
       return capture(30, 300, {15 * kMillisecond, -15 * kMillisecond, 0});
     },
     300, 300},
    {"TwiceTheCeilingIsHalved", 60, [] { return capture(120, 1200); }, 599, 601},
    {"SlightlyAboveTheCeilingIsHeldToIt", 60,
     [] {
       return capture(75, 750, {0, 3 * kMillisecond, -3 * kMillisecond});
     },
     595, 601},
    {"AQuarterOfTheCapture", 15, [] { return capture(60, 600, kTimerJitter); }, 149, 151},
    {"APauseBanksNoBurst", 60,
     [] {
       auto times = capture(60, 60);
       const auto after = capture(240, 240, {0}, 4 * kSecond);  // three seconds later, four times faster
       times.insert(times.end(), after.begin(), after.end());
       return times;
     },
     118, 121},
};

class FrameRateCeilingTable : public testing::TestWithParam<CeilingCase> {};

TEST_P(FrameRateCeilingTable, AdmitsTheCaptureUpToTheCeilingOnAverageAndNeverAboveIt) {
  FrameRateCeiling ceiling;
  ceiling.setMaximum(GetParam().ceiling);
  std::vector<std::int64_t> admitted;
  for (const auto at : GetParam().timestamps()) {
    if (ceiling.admit(at)) admitted.push_back(at);
  }
  const int count = static_cast<int>(admitted.size());
  EXPECT_GE(count, GetParam().minimumAdmitted);
  EXPECT_LE(count, GetParam().maximumAdmitted);
  // In any one second, at most one picture more than the ceiling (the one-interval slack).
  for (std::size_t first = 0; first < admitted.size(); ++first) {
    const auto end = std::lower_bound(admitted.begin(), admitted.end(), admitted[first] + kSecond);
    EXPECT_LE(end - (admitted.begin() + static_cast<std::ptrdiff_t>(first)), GetParam().ceiling + 1)
        << "one second from picture " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameRateCeilingTable, testing::ValuesIn(kCases),
                         testing_support::NamedCase{});

TEST(FrameRateCeiling, ALoweredCeilingAppliesFromTheNextPictureAndNonsenseIsIgnored) {
  FrameRateCeiling ceiling;
  EXPECT_EQ(ceiling.maximum(), 60);
  ceiling.setMaximum(0);
  ceiling.setMaximum(-5);
  ceiling.setMaximum(std::numeric_limits<double>::quiet_NaN());
  ceiling.setMaximum(std::numeric_limits<double>::infinity());
  EXPECT_EQ(ceiling.maximum(), 60);
  ceiling.setMaximum(1000);
  EXPECT_EQ(ceiling.maximum(), 240);

  ceiling.setMaximum(60);
  const auto times = capture(60, 120);
  int admitted = 0;
  for (int i = 0; i < 60; ++i) admitted += ceiling.admit(times[static_cast<std::size_t>(i)]) ? 1 : 0;
  EXPECT_EQ(admitted, 60);
  ceiling.setMaximum(10);
  admitted = 0;
  for (int i = 60; i < 120; ++i) admitted += ceiling.admit(times[static_cast<std::size_t>(i)]) ? 1 : 0;
  EXPECT_GE(admitted, 9);
  EXPECT_LE(admitted, 11);
}

}  // namespace
}  // namespace varnex::rtc

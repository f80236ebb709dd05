// Ordering of output names as a file manager shows them.
#include "platform/audio_server.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varnex::platform {
namespace {

struct OrderCase {
  const char* name;
  std::vector<std::string> sorted;
};

// Each list is already in its expected order: numbers by value, case ignored, leading zeros by
// value, a bare prefix first, digits before letters.
const OrderCase kOrders[] = {
    {"NumbersByValue", {"Output 2", "Output 10", "Output 100"}}, {"CaseIgnored", {"alpha", "Beta", "gamma"}},
    {"LeadingZerosByValue", {"Mic 1", "Mic 002", "Mic 3"}},      {"PrefixFirst", {"Mic", "Mic 1", "Mic A"}},
    {"DigitsBeforeLetters", {"1 Studio", "A Studio"}},
};

class NaturalOrder : public ::testing::TestWithParam<OrderCase> {};

// The list is reversed and then sorted, so it comes back in order only if naturalNameLess ranks
// every pair; the loop also checks that no name is less than itself.
TEST_P(NaturalOrder, SortsLikeAFileManager) {
  auto shuffled = GetParam().sorted;
  std::reverse(shuffled.begin(), shuffled.end());
  std::stable_sort(shuffled.begin(), shuffled.end(),
                   [](const std::string& a, const std::string& b) { return naturalNameLess(a, b); });
  EXPECT_EQ(shuffled, GetParam().sorted);
  for (const auto& name : GetParam().sorted) EXPECT_FALSE(naturalNameLess(name, name));
}

INSTANTIATE_TEST_SUITE_P(Table, NaturalOrder, ::testing::ValuesIn(kOrders), testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::platform

#pragma once

#include <gtest/gtest.h>

#include <string>

namespace varnex::testing_support {

// Names a parameterised test after the `name` field of its case: INSTANTIATE_TEST_SUITE_P(Table, Suite,
// testing::ValuesIn(kCases), NamedCase{});
struct NamedCase {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
    return std::string(param.param.name);
  }
};

}  // namespace varnex::testing_support

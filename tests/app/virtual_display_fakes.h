#pragma once

#include "platform/virtual_display.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// A virtual display that only records its removal; it accepts 60 Hz only.
struct FakeVirtualDisplay final : platform::VirtualDisplay {
  std::uint32_t id;
  bool* invalidated;
  FakeVirtualDisplay(std::uint32_t n, bool* flag) : id(n), invalidated(flag) {}
  std::uint32_t displayID() const override { return *invalidated ? 0 : id; }
  int maximumFrameRate() const override { return 60; }
  bool setRefreshRate(int hertz) override { return hertz == 60; }
  void invalidate() override { *invalidated = true; }
};

// Makes fake displays numbered from 40 up, records each size, and refuses on demand.
struct FakeVirtualDisplayFactory final : platform::VirtualDisplayFactory {
  bool isSupported = true;
  bool refuse = false;
  std::vector<std::pair<std::int32_t, std::int32_t>> made;
  std::map<std::uint32_t, bool> invalidated;
  std::uint32_t next = 40;
  bool supported() override { return isSupported; }
  std::expected<std::unique_ptr<platform::VirtualDisplay>, platform::VirtualDisplayError> create(
      std::int32_t w, std::int32_t h, bool) override {
    if (refuse) return std::unexpected(platform::VirtualDisplayError::notCreated);
    made.emplace_back(w, h);
    const std::uint32_t id = next++;
    invalidated[id] = false;
    return std::make_unique<FakeVirtualDisplay>(id, &invalidated[id]);
  }
};

}  // namespace varnex::testing_support

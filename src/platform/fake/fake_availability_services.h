#pragma once

#include "platform/display_wake.h"
#include "platform/idle_sleep_inhibitor.h"
#include "platform/login_item.h"
#include "platform/power_source.h"
#include "platform/session_lock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnex::platform {

// In-memory stand-ins for the availability services. Each records what it was asked in public fields
// and answers as a test sets it.

struct FakePowerSource final : PowerSource {
  PowerSupply supply = PowerSupply::mains;
  int reads = 0;
  PowerSupply providingSupply() override {
    ++reads;
    return supply;
  }
};

struct FakeIdleSleepInhibitor final : IdleSleepInhibitor {
  struct Record {
    std::string who;
    std::string why;
  };
  std::vector<Record> taken;                 // every successful inhibition, in order
  std::shared_ptr<int> held = std::make_shared<int>(0);  // holds alive now
  std::optional<PowerFailure> failure;       // the next calls fail with this

  std::expected<std::unique_ptr<Hold>, PowerFailure> inhibitIdleSleep(std::string_view who,
                                                                      std::string_view why) override {
    if (failure) return std::unexpected(*failure);
    taken.push_back({std::string(who), std::string(why)});
    ++*held;
    return std::make_unique<CountedHold>(held);
  }

 private:
  struct CountedHold final : Hold {
    explicit CountedHold(std::shared_ptr<int> count) : count_(std::move(count)) {}
    ~CountedHold() override { --*count_; }
    std::shared_ptr<int> count_;
  };
};

struct FakeDisplayWake final : DisplayWake {
  int declarations = 0;  // every call, failed or not
  std::optional<PowerFailure> failure;
  std::expected<void, PowerFailure> declareUserActivity() override {
    ++declarations;
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

struct FakeSessionLock final : SessionLock {
  LockState lockState = LockState::unlocked;
  LockState state() override { return lockState; }
};

struct FakeLoginItem final : LoginItem {
  LoginItemStatus current = LoginItemStatus::notRegistered;
  bool needsApproval = false;  // a registration waits for approval
  std::optional<std::string> failure;
  std::vector<bool> calls;  // true for register, false for unregister
  LoginItemStatus status() const override { return current; }
  std::expected<void, std::string> registerItem() override {
    calls.push_back(true);
    if (failure) return std::unexpected(*failure);
    current = needsApproval ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
    return {};
  }
  std::expected<void, std::string> unregisterItem() override {
    calls.push_back(false);
    if (failure) return std::unexpected(*failure);
    current = LoginItemStatus::notRegistered;
    return {};
  }
};

}  // namespace varnex::platform

#pragma once

#include "support/private_keyring.h"

#include <gtest/gtest.h>

#include <memory>

namespace varnex::testing_support {

// The test program's one private keyring, started before its first test and ended after its last.
class PrivateKeyringEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { keyring_ = std::make_unique<PrivateKeyring>(); }
  void TearDown() override { keyring_.reset(); }
  [[nodiscard]] static bool ready() {
    return instance_ != nullptr && instance_->keyring_ && instance_->keyring_->ready();
  }

  static PrivateKeyringEnvironment* install() {
    instance_ = new PrivateKeyringEnvironment;
    ::testing::AddGlobalTestEnvironment(instance_);
    return instance_;
  }

 private:
  inline static PrivateKeyringEnvironment* instance_ = nullptr;
  std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace varnex::testing_support

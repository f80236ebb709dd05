#pragma once

#include "platform/screen_capture.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace varnex::testing_support {

// The X server's own screen captures, each of which a test can make stop by itself as a capture does
// whose display the server no longer hands over: the capture ends, no frame follows, and its owner
// hears `captureFailed` once. A later start captures again. Main thread only.
class ScreenCaptureFaults {
 public:
  // Where the program makes its captures: the X server's capture, wrapped.
  [[nodiscard]] platform::ScreenCaptureFactory factory() {
    return [captures = captures_](const std::string& x11Display)
               -> std::expected<std::unique_ptr<platform::ScreenCapture>, platform::PlatformError> {
      auto real = platform::createScreenCapture(x11Display);
      if (!real) return std::unexpected(real.error());
      return std::make_unique<Faulting>(std::move(*real), captures);
    };
  }
  // Makes the newest capture that runs stop by itself; false when none runs.
  bool failNewest() {
    for (auto it = captures_->rbegin(); it != captures_->rend(); ++it) {
      if ((*it)->fail()) return true;
    }
    return false;
  }

 private:
  class Faulting final : public platform::ScreenCapture {
   public:
    Faulting(std::unique_ptr<platform::ScreenCapture> real, std::shared_ptr<std::vector<Faulting*>> captures)
        : real_(std::move(real)), captures_(std::move(captures)) {
      captures_->push_back(this);
    }
    ~Faulting() override { std::erase(*captures_, this); }

    std::expected<void, platform::PlatformError> start(const platform::PixelRect& region,
                                                       const platform::CaptureSettings& settings,
                                                       FrameSink sink, StopHandler onStopped) override {
      auto started = real_->start(region, settings, std::move(sink), onStopped);
      stopped_ = started ? std::move(onStopped) : nullptr;
      return started;
    }
    void update(const platform::CaptureSettings& settings) override { real_->update(settings); }
    void resendLatestFrame() override { real_->resendLatestFrame(); }
    void stop() override {
      stopped_ = nullptr;
      real_->stop();
    }
    [[nodiscard]] std::uint64_t capturedFrameCount() const override { return real_->capturedFrameCount(); }

    // The capture ends after its last frame and tells its owner, as a failing X capture does.
    bool fail() {
      if (!stopped_) return false;
      StopHandler report = std::exchange(stopped_, nullptr);
      real_->stop();
      report(platform::PlatformError::captureFailed);
      return true;
    }

   private:
    std::unique_ptr<platform::ScreenCapture> real_;
    std::shared_ptr<std::vector<Faulting*>> captures_;  // shared: a capture may outlive the test's object
    StopHandler stopped_;                               // the running capture's owner, until it stops
  };

  // The captures that exist, oldest first.
  std::shared_ptr<std::vector<Faulting*>> captures_ = std::make_shared<std::vector<Faulting*>>();
};

}  // namespace varnex::testing_support

#pragma once

#include "app/adaptive_display_model.h"
#include "platform/virtual_display.h"
#include "session/clock.h"

#include <QSettings>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnex::app {

// Settings keys of the adaptive display (Booleans, false when absent).
inline constexpr char kDeviceFittedDisplayKey[] = "varnex.host.deviceFittedDisplay";
inline constexpr char kExtendedDisplayPreviewKey[] = "varnex.host.extendedDisplayPreview";
inline constexpr char kHighRefreshPreviewKey[] = "varnex.host.highRefreshPreview";

namespace adaptive_status {
inline constexpr char kIntro[] = "Create a separate desktop shaped for your viewing area.";
inline constexpr char kCreating[] = "Creating the adaptive display…";
inline constexpr char kFailed[] =
    "The adaptive display could not be prepared. Check that the X server can add displays, or use your "
    "existing display.";
inline constexpr char kRemoved[] =
    "Adaptive display removed. Select an existing display before reconnecting.";
}  // namespace adaptive_status

// The adaptive display on this desktop: the two stored permissions (displays fitted to a device, the
// extended display preview), one virtual display made by hand from its settings window, and the making
// of a session's fitted display, which is returned only once the display list shows it at the asked
// size. Main thread only; created once by the program and kept for its life.
class AdaptiveDisplaySettings final : public AdaptiveDisplayModel {
 public:
  // The display list's entry for a display number, read afresh at each call; none while not listed.
  using ListedLookup = std::function<std::optional<ListedDisplay>(std::uint32_t displayID)>;

  // `factory` may be null: virtual displays are then unsupported.
  AdaptiveDisplaySettings(std::shared_ptr<QSettings> settings, platform::VirtualDisplayFactory* factory,
                          session::Clock& timers, ListedLookup listed);
  ~AdaptiveDisplaySettings() override;

  bool busy() const override { return busy_; }
  bool active() const override { return active_; }
  bool allowsDeviceFit() const override { return allowsDeviceFit_; }
  bool allowsExtension() const override { return allowsExtension_; }
  bool hasDisplay() const override { return display_ != nullptr; }
  std::optional<std::uint32_t> displayID() const override;
  bool virtualDisplaysSupported() const override { return factory_ != nullptr && factory_->supported(); }
  void invalidateDisplay() override { remove(); }
  void makeFittedDisplay(std::int64_t width, std::int64_t height,
                         std::function<void(FittedResult)> done) override;

  [[nodiscard]] const std::string& status() const { return status_; }
  [[nodiscard]] bool highRefreshPreview() const;
  void setHighRefreshPreview(bool on);
  // The settings window's toggles; refused (no change, no write, no callback) while unsupported or busy.
  void setAllowsDeviceFit(bool allowed);
  void setAllowsExtension(bool allowed);
  // Makes the window's own virtual display; does nothing while unsupported, busy, already made, or for a
  // size outside the limits. Reports through `status`, `willChange` and `didChange`.
  void create(std::int64_t width, std::int64_t height);
  void remove();

  // Called after any published value changed (busy, active, permissions, status), for the window.
  std::function<void()> onPublishedChange;

  // A display of width x height, verified in the display list; up to 15 looks 100 ms apart.
  void makeDisplay(std::int64_t width, std::int64_t height, std::function<void(FittedResult)> done);

 private:
  struct Attempt;
  void check(std::shared_ptr<Attempt> attempt);
  void publish();

  std::shared_ptr<QSettings> settings_;
  platform::VirtualDisplayFactory* factory_;
  session::Clock& timers_;
  ListedLookup listed_;
  bool busy_ = false;
  bool active_ = false;
  bool allowsDeviceFit_ = false;
  bool allowsExtension_ = false;
  std::string status_ = adaptive_status::kIntro;
  std::shared_ptr<VirtualDisplay> display_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace varnex::app

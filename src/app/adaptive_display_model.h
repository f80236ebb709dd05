#pragma once

#include "app/display_catalogue.h"
#include "runtime/virtual_display.h"
#include "session/protocol_failure.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace varnex::app {

using runtime::VirtualDisplay;

// A virtual display fitted to a viewer, with the screen the display list shows for it.
struct FittedDisplay {
  std::shared_ptr<VirtualDisplay> owner;
  ListedDisplay screen;
};

// Virtual-display options and the standing virtual display. Main thread only.
class AdaptiveDisplayModel {
 public:
  virtual ~AdaptiveDisplayModel() = default;
  [[nodiscard]] virtual bool busy() const = 0;             // a virtual display is being made or changed
  [[nodiscard]] virtual bool active() const = 0;           // the model's own virtual display exists
  [[nodiscard]] virtual bool allowsDeviceFit() const = 0;  // displays fitted to a device are allowed
  [[nodiscard]] virtual bool allowsExtension() const = 0;  // extended displays are allowed
  [[nodiscard]] virtual bool hasDisplay() const = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> displayID() const = 0;  // the standing display's
  // Whether this desktop can make virtual displays at all.
  [[nodiscard]] virtual bool virtualDisplaysSupported() const = 0;
  virtual void invalidateDisplay() = 0;  // removes the standing virtual display, if any

  using FittedResult = std::expected<FittedDisplay, session::ProtocolFailure>;
  // Makes a virtual display of `width` x `height` points for one session; `done` runs later on the main
  // thread once the display list shows it, or with the reason it could not be made.
  virtual void makeFittedDisplay(std::int64_t width, std::int64_t height,
                                 std::function<void(FittedResult)> done) = 0;

  std::function<void()> willChange;
  std::function<void(std::optional<std::uint32_t> displayID)> didChange;
  std::function<void()> onDeviceFitPolicyChange;
  std::function<void()> onExtensionPolicyChange;
};

}  // namespace varnex::app

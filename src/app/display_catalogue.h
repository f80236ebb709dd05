#pragma once

#include "runtime/listed_display.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnex::app {

using runtime::ListedDisplay;

enum class DisplayListingError { unavailable };

// Lists the desktop's displays and says when their arrangement changes. Main thread only.
class DisplayCatalogue {
 public:
  virtual ~DisplayCatalogue() = default;
  using Listing = std::expected<std::vector<ListedDisplay>, DisplayListingError>;
  // The answer always arrives later on the main thread, never inside the call; none arrives once the
  // catalogue is gone.
  virtual void listDisplays(std::function<void(Listing)> done) = 0;
  // Whether the display is attached and on now (asks the display server; false when it cannot tell).
  [[nodiscard]] virtual bool isOnline(std::uint32_t displayID) = 0;

  // Called on the main thread after the displays were added, removed, resized or rearranged.
  std::function<void()> onScreensChanged;
};

}  // namespace varnex::app

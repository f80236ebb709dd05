/*
 * Gives each virtual-display error its user text and lists the modes a display of a given size
 * offers, starting from its own size at 60 Hz.
 */
#include "platform/virtual_display.h"

#include <array>
#include <utility>

namespace varnex::platform {

std::string_view describe(VirtualDisplayError error) {
  switch (error) {
    case VirtualDisplayError::unsupported:
      return "Adaptive display is unavailable or the requested size is unsupported.";
    case VirtualDisplayError::notCreated:
      return "The X server could not create the adaptive display. You can keep sharing your existing "
             "display.";
  }
  // Reached only for a value outside the two named errors, which gets the unsupported text.
  return "Adaptive display is unavailable or the requested size is unsupported.";
}

std::vector<VirtualDisplayMode> virtualDisplayModes(std::int32_t width, std::int32_t height,
                                                    bool highRefresh) {
  // Landscape sizes; a portrait display gets them turned.
  constexpr std::array<std::pair<std::int32_t, std::int32_t>, 4> kStandard{
      {{3840, 2000}, {3200, 1800}, {2560, 1440}, {1920, 1080}}};
  // A square size counts as landscape, so the standard sizes stay unturned.
  const bool portrait = height > width;
  std::vector<VirtualDisplayMode> modes{{width, height, 60}};
  for (auto [w, h] : kStandard) {
    if (portrait) std::swap(w, h);
    // Keeps the own size from being listed twice: 1080x1920 turns 1920x1080 into 1080x1920, skips
    // it, and yields four modes.
    if (w == width && h == height) continue;
    modes.push_back({w, h, 60});
  }
  if (highRefresh) modes.push_back({width, height, 120});
  return modes;
}

}  // namespace varnex::platform

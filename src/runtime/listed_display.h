#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varnex::runtime {

// One display of a listing.
struct ListedDisplay {
  std::uint32_t displayID = 0;
  std::optional<std::string> identifier;  // lower-case UUID text; absent: never offered
  std::string screenName;                 // the name shown to the user; empty: the generic "Display"
  int width = 0;                          // pixels
  int height = 0;
  bool online = true;
  bool main = false;  // the desktop's main display
  int x = 0;          // origin on the desktop, pixels
  int y = 0;
  double refreshRate = 0;  // hertz; 0 when the display server does not say
  friend bool operator==(const ListedDisplay&, const ListedDisplay&) = default;
};

}  // namespace varnex::runtime

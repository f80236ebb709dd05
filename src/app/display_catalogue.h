#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnex::app {

// One display of a listing.
struct ListedDisplay {
  std::uint32_t displayID = 0;
  std::optional<std::string> identifier;  // lower-case UUID text; absent: never offered
  std::string screenName;                 // the name shown to the user
  int width = 0;                          // pixels
  int height = 0;
  bool online = true;
};

enum class DisplayListingError { unavailable };

// Lists the desktop's displays. Main thread only; the answer always arrives later on the main thread,
// never inside the call.
class DisplayCatalogue {
 public:
  virtual ~DisplayCatalogue() = default;
  using Listing = std::expected<std::vector<ListedDisplay>, DisplayListingError>;
  virtual void listDisplays(std::function<void(Listing)> done) = 0;
};

}  // namespace varnex::app

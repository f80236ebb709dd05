/*
 * Finds one display by identifier or by number: each lookup fetches the whole list from
 * `displays()` and returns the first match, or nullopt when the list fails or nothing matches.
 */
#include "platform/display_server.h"

namespace varnex::platform {

std::optional<DisplayInfo> DisplayServer::display(std::string_view id) {
  auto list = displays();
  if (!list) return std::nullopt;
  for (auto& d : *list) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

std::optional<DisplayInfo> DisplayServer::displayNumbered(std::uint32_t number) {
  auto list = displays();
  if (!list) return std::nullopt;
  for (auto& d : *list) {
    if (d.number == number) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace varnex::platform

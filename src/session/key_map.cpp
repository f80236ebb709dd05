#include "session/key_map.h"

namespace varnex::session {

const std::map<std::string, std::uint16_t, std::less<>>& KeyMap::table() {
  // A function-local static is initialised exactly once even when threads arrive together.
  static const std::map<std::string, std::uint16_t, std::less<>> built = [] {
    std::map<std::string, std::uint16_t, std::less<>> map;
    for (const auto& [name, code] : kEntries) map.emplace(name, code);
    return map;
  }();
  return built;
}

std::optional<std::uint16_t> KeyMap::virtualKeyCode(std::string_view name) {
  const auto& map = table();
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnex::session

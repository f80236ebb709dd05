#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnex::rtc {

using StatsValue = std::variant<double, std::string>;

// One statistics object, named and typed as the W3C statistics ("outbound-rtp", "transport",
// "candidate-pair", "local-candidate", "remote-candidate", "codec", ...) with camel-case value names.
struct StatsObject {
  std::string id;
  std::string type;
  std::map<std::string, StatsValue, std::less<>> values;

  [[nodiscard]] std::optional<std::string> text(std::string_view key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second)) return *value;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<double> number(std::string_view key) const {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    if (const auto* value = std::get_if<double>(&found->second)) return *value;
    return std::nullopt;
  }
};

// One normalised report, objects in the report's own order.
struct StatsReport {
  std::vector<StatsObject> objects;

  [[nodiscard]] const StatsObject* find(std::string_view id) const {
    for (const auto& object : objects) {
      if (object.id == id) return &object;
    }
    return nullptr;
  }
};

}  // namespace varnex::rtc

/*
 * Turns the kernel's thermal zones under the given root into one ThermalState, the worst that any
 * zone reaches. readThermalState walks the thermal_zone entries, and zoneState compares a zone's
 * temperature with each of its trip points, ranking the reached ones by type. Numbers come from
 * the first line of a file, and any file that is missing or does not parse counts as no heat.
 */
#include "platform/thermal_state.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace varnex::platform {
namespace {

std::optional<std::string> readLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> readNumber(const std::filesystem::path& file) {
  const auto line = readLine(file);
  if (!line) return std::nullopt;
  long long value = 0;
  const auto* end = line->data() + line->size();
  const auto [at, error] = std::from_chars(line->data(), end, value);
  // A line with no leading digits is rejected, while text after the number is ignored.
  if (error != std::errc() || at == line->data()) return std::nullopt;
  return value;
}

ThermalState zoneState(const std::filesystem::path& zone) {
  const auto temperature = readNumber(zone / "temp");  // millidegrees Celsius
  if (!temperature) return ThermalState::nominal;
  ThermalState state = ThermalState::nominal;
  // Trip points are numbered from 0 without gaps.
  for (int trip = 0; trip < 64; ++trip) {
    const std::string stem = "trip_point_" + std::to_string(trip);
    const auto type = readLine(zone / (stem + "_type"));
    const auto limit = readNumber(zone / (stem + "_temp"));
    if (!type || !limit) break;
    // A trip point that is unset (zero or below) or not yet reached is skipped; a temp of 85000
    // against a hot limit of 80000 gives serious.
    if (*limit <= 0 || *temperature < *limit) continue;
    if (*type == "critical") {
      state = std::max(state, ThermalState::critical);
    } else if (*type == "hot") {
      state = std::max(state, ThermalState::serious);
    } else if (*type == "passive") {
      state = std::max(state, ThermalState::fair);
    }
  }
  return state;
}

}  // namespace

ThermalState readThermalState(const std::filesystem::path& root) {
  std::error_code error;
  ThermalState worst = ThermalState::nominal;
  // A root that cannot be listed sets error and leaves the loop empty, so the result is nominal.
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    worst = std::max(worst, zoneState(entry.path()));
  }
  return worst;
}

}  // namespace varnex::platform

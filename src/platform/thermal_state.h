#pragma once

#include <filesystem>

namespace varnex::platform {

// How hot the machine runs, in the four steps a stream policy cares about.
enum class ThermalState { nominal, fair, serious, critical };

// The worst state over the kernel's thermal zones under `root` (normally /sys/class/thermal): a zone at
// or above its critical trip point is critical, at or above a hot trip point serious, at or above a
// passive (throttling) trip point fair. Nominal where there are no zones or none can be read. Any thread;
// reads a few small files.
[[nodiscard]] ThermalState readThermalState(const std::filesystem::path& root = "/sys/class/thermal");

}  // namespace varnex::platform

#pragma once

#include <optional>
#include <string_view>

namespace varnex::session {

// The host's answer to a viewer that asks for the wired-display route.
enum class USBDisplayAvailability { supported, ready };

[[nodiscard]] constexpr std::string_view rawValue(USBDisplayAvailability value) {
  switch (value) {
    case USBDisplayAvailability::supported: return "supported";
    case USBDisplayAvailability::ready: return "ready";
  }
  return "supported";
}

[[nodiscard]] constexpr std::optional<USBDisplayAvailability> usbDisplayAvailability(std::string_view raw) {
  if (raw == "supported") return USBDisplayAvailability::supported;
  if (raw == "ready") return USBDisplayAvailability::ready;
  return std::nullopt;
}

}  // namespace varnex::session

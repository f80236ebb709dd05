#pragma once

#include "runtime/text_focus_monitor.h"

#include <QDBusConnection>

#include <memory>

namespace varnex::runtime {

// The text-focus reader this desktop allows: AtspiTextFocusReader when the session bus hands out an
// accessibility bus that takes a connection, else NoTextFocusReader (no session bus, no accessibility
// service: the viewer is told text focus is not tracked).
//
// Main thread, once, while the program starts: asking for the accessibility bus may start it, which
// blocks for at most kAccessibilityBusTimeoutMs.
inline constexpr int kAccessibilityBusTimeoutMs = 2000;

[[nodiscard]] std::unique_ptr<TextFocusReader> makeTextFocusReader(const QDBusConnection& sessionBus);
// The same on the process's own session bus.
[[nodiscard]] std::unique_ptr<TextFocusReader> makeTextFocusReader();

}  // namespace varnex::runtime

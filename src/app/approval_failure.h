#pragma once

#include <string_view>

namespace varnex::app {

// Why an approval did not end in sharing. Each caller ends the attempt in its own way; only a locked
// desktop has a text of its own.
enum class ApprovalFailure {
  desktopLocked,         // the login session is locked
  unavailable,           // the session, its display or the virtual display is gone or not allowed
  answerRefused,         // the session refused the viewer's answer
  virtualDisplayFailed,  // the virtual display for an extended-display request could not be made
  captureFailed,         // the display could not be captured
};

// The user text for failures that carry one; empty for the others.
[[nodiscard]] constexpr std::string_view userText(ApprovalFailure failure) {
  switch (failure) {
    case ApprovalFailure::desktopLocked:
      return "This computer is locked. Unlock it on the computer, then reconnect from your device.";
    case ApprovalFailure::unavailable:
    case ApprovalFailure::answerRefused:
    case ApprovalFailure::virtualDisplayFailed:
    case ApprovalFailure::captureFailed:
      return {};
  }
  return {};
}

// The case's name, for the log only.
[[nodiscard]] constexpr std::string_view caseName(ApprovalFailure failure) {
  switch (failure) {
    case ApprovalFailure::desktopLocked:
      return "the desktop is locked";
    case ApprovalFailure::unavailable:
      return "the session or its display is no longer available";
    case ApprovalFailure::answerRefused:
      return "the answer was refused";
    case ApprovalFailure::virtualDisplayFailed:
      return "the virtual display could not be made";
    case ApprovalFailure::captureFailed:
      return "the display could not be captured";
  }
  return "unknown";
}

}  // namespace varnex::app

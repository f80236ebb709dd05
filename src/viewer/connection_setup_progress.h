#pragma once

#include <array>
#include <cstdint>
#include <optional>

// How far a viewer's connection setup has come: eight stages that only move forward, the last reached
// only once the host approved the viewer and the session's transport is open.
namespace varnex::viewer {

enum class ConnectionSetupStage : std::int8_t {
  findingMac = 0,
  requestingAccess = 1,
  waitingForHost = 2,
  securingConnection = 3,
  findingRoute = 4,
  waitingForApproval = 5,
  openingDesktop = 6,
  connected = 7,
};

inline constexpr std::array kConnectionSetupStages{
    ConnectionSetupStage::findingMac,     ConnectionSetupStage::requestingAccess,
    ConnectionSetupStage::waitingForHost, ConnectionSetupStage::securingConnection,
    ConnectionSetupStage::findingRoute,   ConnectionSetupStage::waitingForApproval,
    ConnectionSetupStage::openingDesktop, ConnectionSetupStage::connected,
};

// The stage of a raw value 0 to 7; nullopt outside.
[[nodiscard]] std::optional<ConnectionSetupStage> connectionSetupStage(int rawValue);
// rawValue / 7, from 0 to 1.
[[nodiscard]] double fraction(ConnectionSetupStage stage);
// The nearest whole percentage of the fraction (halves away from zero): 0, 14, 29, 43, 57, 71, 86, 100.
[[nodiscard]] int percent(ConnectionSetupStage stage);

struct ConnectionSetupProgress {
  ConnectionSetupStage stage = ConnectionSetupStage::findingMac;
  bool approved = false;       // the host approved the viewer
  bool transportOpen = false;  // the session's transport is open

  ConnectionSetupProgress() = default;
  // Starts at `start`, except that nobody starts connected: that gives findingMac.
  explicit ConnectionSetupProgress(ConnectionSetupStage start);

  // Moves to a later stage short of connected; anything else is ignored.
  void advance(ConnectionSetupStage to);
  // The host approved: at least openingDesktop, and connected once the transport is open too.
  void approvalVerified();
  // The transport opened; without account approval to wait for, that counts as approved as well.
  void transportOpened(bool requiresAccountApproval);

  friend bool operator==(const ConnectionSetupProgress&, const ConnectionSetupProgress&) = default;
};

}  // namespace varnex::viewer

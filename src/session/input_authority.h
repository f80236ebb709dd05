#pragma once

#include "session/input_message.h"
#include "session/protocol_failure.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

namespace varnex::session {

// Decides, message by message, whether the viewer's input may touch the desktop. It holds a lease that
// every accepted message renews, the sequence numbers already seen, and the mouse buttons the viewer
// holds down. Nothing reaches the input injector by any other road.
//
// A plain value: the owner (one live session, on its main thread) calls it and keeps the changed value.
// Times are uptime seconds passed in by the caller.
class InputAuthority {
 public:
  static constexpr double kLeaseSeconds = 5;
  static constexpr std::size_t kMaxTypedTextUnits = 256;  // UTF-16 code units
  static constexpr double kMaxScrollDelta = 1000;
  static constexpr double kMinScrollIntervalMilliseconds = 1;
  static constexpr double kMaxScrollIntervalMilliseconds = 50;
  static constexpr std::size_t kMaxShortcutModifiers = 3;

  InputAuthority(std::string sessionID, std::int64_t geometryRevision, bool allowsControl, double now);

  [[nodiscard]] const std::string& sessionID() const { return sessionID_; }
  [[nodiscard]] std::int64_t geometryRevision() const { return geometryRevision_; }
  [[nodiscard]] bool allowsControl() const { return allowsControl_; }
  [[nodiscard]] std::uint64_t lastSequence() const { return lastSequence_; }
  [[nodiscard]] std::uint64_t lastReliableInteraction() const { return lastReliableInteraction_; }
  [[nodiscard]] std::uint64_t lastPointerSequence() const { return lastPointerSequence_; }
  [[nodiscard]] const std::set<int>& heldButtons() const { return heldButtons_; }
  [[nodiscard]] double deadline() const { return deadline_; }
  [[nodiscard]] bool revoked() const { return revoked_; }

  // Ends the lease for good; a session that wants input again needs a new authority.
  void revoke() { revoked_ = true; }
  [[nodiscard]] bool isLive(double now) const;
  // Revokes a lapsed lease. True only for the call that ends it, so the caller reports the ending once.
  bool expireIfDue(double now);

  // The action to perform, or why not. A refused message changes nothing, not even the last sequence.
  [[nodiscard]] std::expected<InputAction, ProtocolFailure> accept(const InputMessage& message, double now);
  // A pointer sample applies only while no button is held and the viewer's last reliable input is the
  // last one accepted; otherwise nullopt and nothing changes. Samples never renew the lease.
  [[nodiscard]] std::optional<InputAction> acceptPointer(const PointerSample& sample, double now);

 private:
  [[nodiscard]] bool leaseRunning(double now) const;
  // Step 10 of acceptance: the kind's own conditions. `held` is updated for buttons.
  [[nodiscard]] std::expected<InputAction, ProtocolFailure> actionFor(const InputMessage& message,
                                                                      std::set<int>& held) const;

  std::string sessionID_;
  std::int64_t geometryRevision_;
  bool allowsControl_;
  std::uint64_t lastSequence_ = 0;
  std::uint64_t lastReliableInteraction_ = 0;
  std::uint64_t lastPointerSequence_ = 0;
  std::set<int> heldButtons_;
  double deadline_;
  bool revoked_ = false;
};

}  // namespace varnex::session

/*
 * Tracks connection setup as a stage that only moves forward, and maps stages to fractions and
 * percentages of seven steps.
 */
#include "viewer/connection_setup_progress.h"

#include <cmath>

namespace varnex::viewer {

std::optional<ConnectionSetupStage> connectionSetupStage(int rawValue) {
  if (rawValue < 0 || rawValue > 7) return std::nullopt;
  return static_cast<ConnectionSetupStage>(rawValue);
}

// For example, waitingForApproval (5) gives 5/7, about 0.714, and percent 71.
double fraction(ConnectionSetupStage stage) { return static_cast<double>(stage) / 7.0; }

int percent(ConnectionSetupStage stage) { return static_cast<int>(std::round(fraction(stage) * 100)); }

ConnectionSetupProgress::ConnectionSetupProgress(ConnectionSetupStage start)
    : stage(start == ConnectionSetupStage::connected ? ConnectionSetupStage::findingMac : start) {}

void ConnectionSetupProgress::advance(ConnectionSetupStage to) {
  // Connected is never set here; only approvalVerified and transportOpened reach it.
  if (to > stage && to != ConnectionSetupStage::connected) stage = to;
}

void ConnectionSetupProgress::approvalVerified() {
  approved = true;
  if (stage < ConnectionSetupStage::openingDesktop) stage = ConnectionSetupStage::openingDesktop;
  // Connected needs both flags, whichever of the two calls comes last.
  if (transportOpen) stage = ConnectionSetupStage::connected;
}

void ConnectionSetupProgress::transportOpened(bool requiresAccountApproval) {
  transportOpen = true;
  if (!requiresAccountApproval) approved = true;
  if (approved) stage = ConnectionSetupStage::connected;
}

}  // namespace varnex::viewer

/*
 * Holds the optional updater and gates it on whether a viewer is connected. The constructor
 * decides once whether an updater exists, while the refusal check asks connectionOpen_ again on
 * every call. addMenuItems inserts two actions, and validate recomputes their enabled and checked
 * states from the item-state methods each time the menu is about to show.
 */
#include "app/update_gate.h"

#include <QAction>
#include <QMenu>

namespace varnex::app {

UpdateGate::UpdateGate(std::optional<std::string> bundleIdentifier,
                       std::function<std::unique_ptr<SoftwareUpdater>()> makeUpdater,
                       std::function<bool()> connectionOpen)
    : connectionOpen_(std::move(connectionOpen)) {
  // Other builds (a test or a differently named package) never offer updates.
  if (bundleIdentifier == std::string_view(kBundleIdentifier) && makeUpdater) updater_ = makeUpdater();
}

UpdateGate::~UpdateGate() = default;

std::expected<void, UpdateRefusal> UpdateGate::refuseUpdateDuringConnection() const {
  // An empty connectionOpen_ counts as no connection.
  if (connectionOpen_ && connectionOpen_()) return std::unexpected(UpdateRefusal{});
  return {};
}

void UpdateGate::checkForUpdates() {
  if (updater_) updater_->checkForUpdates();
}

void UpdateGate::toggleAutomaticUpdateChecks() {
  if (updater_) updater_->setAutomaticallyChecksForUpdates(!updater_->automaticallyChecksForUpdates());
}

UpdateGate::ItemState UpdateGate::checkForUpdatesItem() const {
  if (!refuseUpdateDuringConnection()) return {};
  return {updater_ && updater_->canCheckForUpdates(), false};
}

UpdateGate::ItemState UpdateGate::automaticChecksItem() const {
  return {updater_ != nullptr, updater_ && updater_->automaticallyChecksForUpdates()};
}

void UpdateGate::addMenuItems(QMenu& menu, QAction* after) {
  if (!updater_) return;
  const QList<QAction*> actions = menu.actions();
  const qsizetype at = actions.indexOf(after);
  // With actions [A, B, C] and after = A, before is B and the new items go between A and B; if
  // after is last or not in the menu, before is null and the items are appended.
  QAction* before = at >= 0 && at + 1 < actions.size() ? actions[at + 1] : nullptr;
  menu.insertSeparator(before);
  // Parented to the menu, which deletes them; the QPointer members then read null and validate
  // skips them.
  check_ = new QAction(QStringLiteral("Check for Updates…"), &menu);
  automatic_ = new QAction(QStringLiteral("Check for Updates Automatically"), &menu);
  automatic_->setCheckable(true);
  menu.insertAction(before, check_);
  menu.insertAction(before, automatic_);
  menu.insertSeparator(before);
  connect(check_, &QAction::triggered, this, &UpdateGate::checkForUpdates);
  connect(automatic_, &QAction::triggered, this, [this] {
    toggleAutomaticUpdateChecks();
    validate();
  });
  connect(&menu, &QMenu::aboutToShow, this, &UpdateGate::validate);
  validate();
}

void UpdateGate::validate() {
  if (check_) check_->setEnabled(checkForUpdatesItem().enabled);
  if (automatic_) {
    const ItemState state = automaticChecksItem();
    automatic_->setEnabled(state.enabled);
    automatic_->setChecked(state.checked);
  }
}

}  // namespace varnex::app

#pragma once

#include <QObject>
#include <QPointer>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QMenu;

namespace varnex::app {

// What the updater is told when it may not go on: a platform error with this domain, code and text.
struct UpdateRefusal {
  static constexpr char kDomain[] = "app.orvanta.host.update";
  static constexpr int kCode = 1;
  static constexpr char kText[] = "Check for updates after the current connection ends.";
};

// A software-update framework the program could drive. Linux has none, so the program never makes
// one; tests drive the gate with a fake.
class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  [[nodiscard]] virtual bool canCheckForUpdates() const = 0;
  virtual void checkForUpdates() = 0;  // user-initiated
  [[nodiscard]] virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
};

// Whether the program may update itself: an updater exists only for the program's own bundle
// identifier, and no check starts and no found update proceeds while a viewer is connected. Owns the
// updater and the two menu items. Main thread only.
class UpdateGate final : public QObject {
  Q_OBJECT

 public:
  static constexpr char kBundleIdentifier[] = "app.orvanta.host";

  // `makeUpdater` is asked only when `bundleIdentifier` is ours; `connectionOpen` says whether a viewer
  // is connected now (a session held and not closed).
  UpdateGate(std::optional<std::string> bundleIdentifier,
             std::function<std::unique_ptr<SoftwareUpdater>()> makeUpdater,
             std::function<bool()> connectionOpen);
  ~UpdateGate() override;

  [[nodiscard]] bool hasUpdater() const { return updater_ != nullptr; }

  [[nodiscard]] std::expected<void, UpdateRefusal> refuseUpdateDuringConnection() const;
  // The updater's two questions: may a check run now, may a found update proceed to installation.
  [[nodiscard]] std::expected<void, UpdateRefusal> mayPerformUpdateCheck() const {
    return refuseUpdateDuringConnection();
  }
  [[nodiscard]] std::expected<void, UpdateRefusal> mayProceedWithUpdate() const {
    return refuseUpdateDuringConnection();
  }

  void checkForUpdates();
  void toggleAutomaticUpdateChecks();

  struct ItemState {
    bool enabled = false;
    bool checked = false;
  };
  [[nodiscard]] ItemState checkForUpdatesItem() const;
  [[nodiscard]] ItemState automaticChecksItem() const;

  // With an updater: a separator, "Check for Updates…", "Check for Updates Automatically" and a
  // separator, after `after`; each showing of the menu validates them again. Without one: nothing.
  void addMenuItems(QMenu& menu, QAction* after);
  [[nodiscard]] QAction* checkAction() const { return check_; }
  [[nodiscard]] QAction* automaticAction() const { return automatic_; }

 private:
  void validate();

  std::unique_ptr<SoftwareUpdater> updater_;
  std::function<bool()> connectionOpen_;
  QPointer<QAction> check_;
  QPointer<QAction> automatic_;
};

}  // namespace varnex::app

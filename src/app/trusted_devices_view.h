#pragma once

#include "app/settings_screens.h"
#include "session/trust_records.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace varnex::app {

// The trusted-devices screen: the account devices and USB phones that may reconnect without a new
// approval, each with "Revoke", and the switch that lets them follow the host's enabled features. It
// never touches the stores itself: every action is one of the controller's callbacks. Reloads each time
// it is shown. Main thread only.
class TrustedDevicesView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kFollowHostSettingsKey[] = "varnex.host.trustedDevicesFollowHostSettings";
  static constexpr char kReadFailed[] = "Some trusted devices could not be read from the keyring.";
  static constexpr char kRevokeFailed[] =
      "Could not save revocation. Connection requests have been turned off; try again before enabling "
      "them.";
  static constexpr char kRevoked[] = "Access revoked. This device needs a new approval to reconnect.";
  static constexpr char kUSBRevokeFailed[] = "Could not save revocation. USB sharing has been paused.";
  static constexpr char kUSBRevoked[] = "USB access revoked.";

  explicit TrustedDevicesView(TrustedDevicesInputs inputs, QWidget* parent = nullptr);

  // One line for an access record: the display scope, then each right granted.
  [[nodiscard]] static QString accessSummary(const session::TrustedAccess& access);

  // Reads both lists again; a failure keeps the rows shown so far and sets the status.
  void reload();
  void revoke(const session::TrustedDeviceGrant& grant);
  void revokeUSB(const session::USBTrustedDevice& device);

  [[nodiscard]] bool followHostSettings() const { return follow_; }
  [[nodiscard]] const std::vector<session::TrustedDeviceGrant>& grants() const { return grants_; }
  [[nodiscard]] const std::vector<session::USBTrustedDevice>& usbGrants() const { return usbGrants_; }
  [[nodiscard]] QString status() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Reloads and says whether both lists were read.
  bool readLists();
  void setStatus(const QString& text);
  void rebuildRows();
  QWidget* row(const QString& symbol, const QString& name, const QStringList& lines,
               const QString& accessibleName, std::function<void()> revokeAction);

  TrustedDevicesInputs inputs_;
  bool follow_ = false;
  std::vector<session::TrustedDeviceGrant> grants_;
  std::vector<session::USBTrustedDevice> usbGrants_;
  QCheckBox* switch_ = nullptr;
  QWidget* scroll_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QWidget* empty_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace varnex::app

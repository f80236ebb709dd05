#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace varnex::app {

class HostAvailabilityModel;

// The availability window's screen, "Available while you're away": start at login, resume on launch,
// keep-awake, display wake and the tunnel check. Its switches show the model's values, so a change the
// model refuses springs back. Refreshes the login state and checks the tunnel each time it is shown.
// Main thread only; the model outlives it.
class HostAvailabilityView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 560;
  static constexpr char kTunnelDownloadURL[] = "https://tailscale.com/download/linux";

  HostAvailabilityView(HostAvailabilityModel& model, std::function<void()> done, QWidget* parent = nullptr);

  [[nodiscard]] bool tunnelConnected() const { return tunnelConnected_; }
  void checkTunnel();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  HostAvailabilityModel& model_;
  bool tunnelConnected_ = false;
  QCheckBox* login_ = nullptr;
  QPushButton* loginSettings_ = nullptr;
  QCheckBox* resume_ = nullptr;
  QCheckBox* keepAwake_ = nullptr;
  QLabel* powerStatus_ = nullptr;
  QCheckBox* wakeDisplay_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* tunnelIcon_ = nullptr;
  QLabel* tunnelText_ = nullptr;
};

}  // namespace varnex::app

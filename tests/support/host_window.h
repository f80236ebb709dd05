#pragma once

// The program's controller and main window for the tests that drive it end to end: its settings in a
// temporary folder, its own services, its window's buttons clicked as a person clicks them.

#include "app/host_delegate.h"
#include "app/host_services.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>

namespace varnex::testing_support {

class HostWindowTest : public ::testing::Test {
 protected:
  void TearDown() override { delegate_.reset(); }

  // The program's own services, gathering only on `address` (the tests' viewers are on this machine).
  static app::ServiceOptions servicesOn(std::string address = "127.0.0.1") {
    app::ServiceOptions options;
    options.localAddresses = {std::move(address)};
    return options;
  }
  // Makes the controller and launches it, as the program does once its event loop is about to run.
  void launch(app::HostServices services) {
    delegate_ = std::make_unique<app::HostDelegate>(settings_, std::move(services));
    delegate_->applicationDidFinishLaunching();
  }
  void launch() { launch(app::makeDefaultServices(servicesOn())); }

  // Clicks the window's button named `text` as a person does: one of that name must be on screen.
  void click(const QString& text) {
    bool named = false;
    for (QPushButton* b : delegate_->window()->findChildren<QPushButton*>()) {
      if (b->text() != text) continue;
      named = true;
      if (!b->isVisible()) continue;
      QTest::mouseClick(b, Qt::LeftButton);
      return;
    }
    FAIL() << (named ? "no visible button " : "no button ") << text.toStdString();
  }
  [[nodiscard]] QString status() const { return delegate_->controls().status->text(); }

  // Waits until the displays are settled: a device-sized display can be made and no earlier session's
  // display is still going (a request meanwhile is refused, and a phone would try again). `what` names
  // the display the test needs, for the failure.
  void waitForDisplaysSettled(const char* what) {
    app::HostDelegate& d = *delegate_;
    ASSERT_TRUE(waitUntil(
        [&] {
          return d.extendedDisplayAvailable() && !d.displayChanging() && d.retiringAdaptiveIDs().empty();
        },
        std::chrono::seconds(60)))
        << "no " << what << " here";
  }

  // "Show advanced local pairing", "1. Create invitation", and the wait until the window shows the
  // invitation.
  void createInvitation() {
    click(QStringLiteral("Show advanced local pairing"));
    click(QStringLiteral("1. Create invitation"));
    const app::HostControls& c = delegate_->controls();
    ASSERT_TRUE(waitUntil([&] { return !c.invitation->toPlainText().isEmpty(); }, std::chrono::seconds(20)))
        << status().toStdString();
  }
  // The viewer's answer in its field, then "3. Approve and share".
  void approve(const QString& answer) {
    delegate_->controls().answer->setPlainText(answer);
    click(QStringLiteral("3. Approve and share"));
  }

  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_ =
      std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  std::unique_ptr<app::HostDelegate> delegate_;
};

}  // namespace varnex::testing_support

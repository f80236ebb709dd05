#pragma once

#include <QApplication>
#include <QByteArray>

namespace varnex::testing_support {

// The one QApplication of a test program, made on first use. Without a display the tests draw on
// Qt's offscreen platform, which lays out and renders widgets exactly as on screen.
inline QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "varnex-test";
  static char* argv[] = {name, nullptr};
  static QApplication* application = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *application;
}

}  // namespace varnex::testing_support

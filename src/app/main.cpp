#include "app/app_log.h"
#include "app/host_delegate.h"
#include "app/host_services.h"

#include <QApplication>
#include <QSettings>

#include <memory>

int main(int argc, char** argv) {
  qCInfo(varnex::app::lcCableDisplay) << "starting";
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Varnex Host"));
  QApplication::setOrganizationName(QStringLiteral("varnex"));
  QApplication::setDesktopFileName(QStringLiteral("varnex-host"));
  // The tray item and the menus keep the program running after the window is closed.
  QApplication::setQuitOnLastWindowClosed(false);

  // The user's settings: an INI file in the XDG config folder, ~/.config/varnex/host.ini.
  auto settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                              QStringLiteral("varnex"), QStringLiteral("host"));
  varnex::app::HostDelegate delegate(settings, varnex::app::makeDefaultServices());
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}

#include "app/app_log.h"
#include "app/freed_memory.h"
#include "app/host_delegate.h"
#include "app/host_services.h"
#include "app/single_instance.h"

#include <QApplication>
#include <QSettings>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  varnex::app::boundMallocArenas();  // before any thread starts
  qCInfo(varnex::app::lcCableDisplay) << "starting";
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Varnex Host"));
  QApplication::setOrganizationName(QStringLiteral("varnex"));
  QApplication::setDesktopFileName(QStringLiteral("varnex-host"));
  // The tray item and the menus keep the program running after the window is closed.
  QApplication::setQuitOnLastWindowClosed(false);

  // One host per user and display: a second launch brings the first one's window forward and leaves.
  varnex::app::SingleInstance instance(varnex::app::SingleInstance::displayName(),
                                       varnex::app::SingleInstance::runtimeFolder());
  if (instance.claim() == varnex::app::SingleInstance::Outcome::alreadyRunning) {
    std::puts("Varnex Host is already running on this display; its window was brought forward.");
    return 0;
  }

  // The user's settings: an INI file in the XDG config folder, ~/.config/varnex/host.ini.
  auto settings = std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                              QStringLiteral("varnex"), QStringLiteral("host"));
  varnex::app::ServiceOptions options;
  options.settings = settings;
  varnex::app::HostDelegate delegate(settings, varnex::app::makeDefaultServices(options));
  delegate.applicationDidFinishLaunching();
  instance.onRaise = [&delegate] { delegate.showWindow(); };
  return QApplication::exec();
}

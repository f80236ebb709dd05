#include "app/logind_sleep_events.h"

#include "app/app_log.h"

namespace varnex::app {

LogindSleepEvents::LogindSleepEvents(QDBusConnection bus) {
  if (!bus.isConnected()) {
    qCInfo(lcHost) << "no system bus: sleep and wake are not reported";
    return;
  }
  // Naming the service makes the bus library deliver the signal only from the current owner of that
  // name, which only the login manager may own on a system bus.
  available_ =
      bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                  QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
  if (!available_) qCWarning(lcHost) << "cannot follow the login manager's sleep signal";
}

void LogindSleepEvents::prepareForSleep(bool start) {
  if (start) {
    if (willSleep) willSleep();
  } else if (didWake) {
    didWake();
  }
}

}  // namespace varnex::app

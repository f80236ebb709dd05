#include "platform/linux/logind_sleep_events.h"

#include <QLoggingCategory>

namespace varnex::platform {

namespace {
Q_LOGGING_CATEGORY(sleepLog, "app.orvanta.Sleep")
}  // namespace

LogindSleepEvents::LogindSleepEvents(QDBusConnection bus) {
  if (!bus.isConnected()) {
    qCInfo(sleepLog) << "no system bus: sleep and wake are not reported";
    return;
  }
  // Naming the service makes the bus library deliver the signal only from the current owner of that
  // name, which only the login manager may own on a system bus.
  available_ =
      bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                  QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
  if (!available_) qCWarning(sleepLog) << "cannot follow the login manager's sleep signal";
}

void LogindSleepEvents::prepareForSleep(bool start) {
  if (start) {
    if (willSleep) willSleep();
  } else if (didWake) {
    didWake();
  }
}

}  // namespace varnex::platform

#pragma once

#include "platform/sleep_events.h"

#include <QDBusConnection>
#include <QObject>

namespace varnex::platform {

// Sleep and wake from the login manager: its "PrepareForSleep" signal on the system bus says true
// before a suspend or hibernation and false after the resume. Only the owner of the login manager's
// well-known name is listened to; the same signal from any other peer on the bus is ignored.
// Main thread only.
class LogindSleepEvents final : public QObject, public SystemSleepEvents {
  Q_OBJECT

 public:
  static constexpr char kService[] = "org.freedesktop.login1";
  static constexpr char kPath[] = "/org/freedesktop/login1";
  static constexpr char kInterface[] = "org.freedesktop.login1.Manager";

  // Listens on `bus`; the program passes the system bus. Unavailable when the bus is not connected.
  explicit LogindSleepEvents(QDBusConnection bus);
  bool available() const override { return available_; }

 private Q_SLOTS:
  void prepareForSleep(bool start);

 private:
  bool available_ = false;
};

}  // namespace varnex::platform

#include "app/host_id.h"

#include "session/identifier.h"

namespace varnex::app {

QString loadHostID(QSettings& settings) {
  const QVariant stored = settings.value(QLatin1String(kHostIDKey));
  if (stored.isValid() && stored.canConvert<QString>()) {
    // The identifier must stay what was handed out before, so a stored value is never rewritten.
    return stored.toString().toLower();
  }
  const QString fresh = QString::fromStdString(session::makeLowercaseUUID());
  settings.setValue(QLatin1String(kHostIDKey), fresh);
  settings.sync();
  return fresh;
}

}  // namespace varnex::app

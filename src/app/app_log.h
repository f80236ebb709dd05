#pragma once

#include <QLoggingCategory>

namespace varnex::app {

// The display-switching, virtual-display and wired-display paths of the controller log here.
Q_DECLARE_LOGGING_CATEGORY(lcCableDisplay)
// Launch, windows and the tray item.
Q_DECLARE_LOGGING_CATEGORY(lcHost)

}  // namespace varnex::app

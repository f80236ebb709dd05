/*
 * Defines the two logging categories the header declares, under their category names.
 */
#include "app/app_log.h"

namespace varnex::app {

Q_LOGGING_CATEGORY(lcCableDisplay, "app.orvanta.CableDisplay")
Q_LOGGING_CATEGORY(lcHost, "app.orvanta.Host")

}  // namespace varnex::app

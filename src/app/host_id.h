#pragma once

#include <QSettings>
#include <QString>

namespace varnex::app {

inline constexpr char kHostIDKey[] = "hostID";

// This computer's identifier: the text stored under "hostID", lower-cased (the stored text is left as
// it is). On first launch a new random UUID is stored, in lower case, and returned.
[[nodiscard]] QString loadHostID(QSettings& settings);

}  // namespace varnex::app

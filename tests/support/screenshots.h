#pragma once

#include <QString>

namespace varnex::testing_support {

// Where the window tests leave their screenshots (looked at by people, not compared by the tests).
inline const QString kScreenshots = QStringLiteral(VARNEX_SOURCE_DIR "/build/artifacts/screenshots");

}  // namespace varnex::testing_support

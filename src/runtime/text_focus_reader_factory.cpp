#include "runtime/text_focus_reader_factory.h"

#include "runtime/atspi_text_focus_reader.h"

namespace varnex::runtime {

std::unique_ptr<TextFocusReader> makeTextFocusReader(const QDBusConnection& sessionBus) {
  const auto address = atspi::accessibilityBusAddress(sessionBus, kAccessibilityBusTimeoutMs);
  if (!address) {
    qCInfo(textFocusLog) << "no accessibility bus on the session bus: text focus is not tracked";
    return std::make_unique<NoTextFocusReader>();
  }
  // An address whose bus takes no connection (a launcher that died and left its answer behind) is no
  // better than none.
  const QString probe = QStringLiteral("varnex-text-focus-probe");
  const bool reachable = QDBusConnection::connectToBus(*address, probe).isConnected();
  QDBusConnection::disconnectFromBus(probe);
  if (!reachable) {
    qCInfo(textFocusLog) << "the accessibility bus takes no connection: text focus is not tracked";
    return std::make_unique<NoTextFocusReader>();
  }
  return std::make_unique<AtspiTextFocusReader>(sessionBus, *address);
}

std::unique_ptr<TextFocusReader> makeTextFocusReader() {
  return makeTextFocusReader(QDBusConnection::sessionBus());
}

}  // namespace varnex::runtime

#include "platform/linux/atspi_text_focus_reader.h"
#include "platform/linux/main_thread.h"
#include "platform/text_focus_reader.h"

#include <QCoreApplication>

#include <utility>

namespace varnex::platform {

using session::TextFocusSnapshot;

void NoTextFocusReader::read(std::int64_t, const PixelRect&, Done done) {
  // Answered through the event loop like any read, so the monitor's one-read-at-a-time rule holds.
  TextFocusSnapshot none{TextFocusSnapshot::State::none, 0, std::nullopt, std::nullopt};
  if (QCoreApplication::instance() != nullptr) {
    postToMainThread([done = std::move(done), none] { done(none); });
  } else {
    done(none);
  }
}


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

}  // namespace varnex::platform

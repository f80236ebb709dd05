/*
 * Builds the host's service set from classes that refuse or report nothing: displays and fitted
 * displays answer empty or refused on a later event-loop turn, settings windows show a title with
 * the unavailable note, and makeUnavailableServices fills each HostServices slot. Deferred answers
 * are posted with a QObject member as their context, so an answer still queued when its owner is
 * destroyed is dropped rather than calling back into freed state.
 */
#include "app/unavailable_services.h"
#include "platform/system_clock.h"

#include "app/varnex_theme.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace varnex::app {
namespace {

// Lays out the heading, the note and a stretch that pushes the optional Done button to the bottom;
// an empty done leaves the screen without a button.
QWidget* unavailableScreen(const QString& title, std::function<void()> done) {
  auto* screen = new QWidget;
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(28, 28, 28, 28);
  layout->setSpacing(12);
  auto* heading = new QLabel(title);
  heading->setFont(themeFont(kTitle2Size, QFont::DemiBold));
  auto* note = new QLabel(QString::fromLatin1(kUnavailableNote));
  note->setFont(themeFont(13));
  note->setStyleSheet(QStringLiteral("color: %1;").arg(VarnexTheme::secondary().name()));
  note->setWordWrap(true);
  layout->addWidget(heading);
  layout->addWidget(note);
  layout->addStretch(1);
  if (done) {
    auto* button = new QPushButton(QStringLiteral("Done"));
    // The screen is the connection context, so the click handler, which owns done, goes away with
    // the screen.
    QObject::connect(button, &QPushButton::clicked, screen, [done = std::move(done)] { done(); });
    layout->addWidget(button, 0, Qt::AlignCenter);
  }
  return screen;
}

}  // namespace

void EmptyDisplayCatalogue::listDisplays(std::function<void(Listing)> done) {
  // A delay of 0 makes the empty listing arrive after listDisplays returns, as an asynchronous
  // catalogue would; callers must not expect done to have run before then.
  QTimer::singleShot(0, &context_, [done = std::move(done)] { done(Listing{}); });
}

void UnavailableAdaptiveDisplay::makeFittedDisplay(std::int64_t, std::int64_t,
                                                   std::function<void(FittedResult)> done) {
  QTimer::singleShot(0, &context_, [done = std::move(done)] {
    done(std::unexpected(session::ProtocolFailure::unavailable));
  });
}

QWidget* UnavailableSettingsScreens::makeAccountView(std::function<void()>) {
  // The account window adds its own "Done" button below the account screen.
  return unavailableScreen(QStringLiteral("Varnex account"), nullptr);
}

QWidget* UnavailableSettingsScreens::makeTrustedDevicesView(TrustedDevicesInputs inputs) {
  // Of the inputs, only done is used here.
  return unavailableScreen(QStringLiteral("Trusted devices"), std::move(inputs.done));
}

QWidget* UnavailableSettingsScreens::makeAvailabilityView(HostAvailability&, std::function<void()> done) {
  return unavailableScreen(QStringLiteral("Availability"), std::move(done));
}

QWidget* UnavailableSettingsScreens::makeAdaptiveDisplayView(std::function<void()> done) {
  return unavailableScreen(QStringLiteral("Adaptive display"), std::move(done));
}

// Factory slots return a new object on each call and ignore their arguments; timers come from the
// platform's system clock rather than from a class of this file.
HostServices makeUnavailableServices() {
  HostServices services;
  services.makeAdaptiveDisplay = [] { return std::make_unique<UnavailableAdaptiveDisplay>(); };
  services.makeAvailability = [](std::shared_ptr<QSettings>) { return std::make_unique<UnavailableAvailability>(); };
  services.makeAccountStore = [] { return std::make_unique<SignedOutAccountStore>(); };
  services.makeAccountLink = [](account::AccountStore&, const std::string&, const std::string&) {
    return std::make_unique<UnavailableAccountLink>();
  };
  services.displays = std::make_unique<EmptyDisplayCatalogue>();
  services.permissions = std::make_unique<UngatedDesktopPermissions>();
  services.microphones = std::make_unique<NoMicrophoneDevices>();
  services.sessions = std::make_unique<UnavailableSessionRoad>();
  services.files = std::make_unique<UnavailableFileActions>();
  services.screens = std::make_unique<UnavailableSettingsScreens>();
  services.trustLists = std::make_unique<NoTrustLists>();
  services.sleep = std::make_unique<NoSleepEvents>();
  services.timers = platform::systemClock();
  return services;
}

}  // namespace varnex::app

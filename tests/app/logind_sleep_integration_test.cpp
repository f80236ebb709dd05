// Sleep and wake over a real D-Bus daemon of the test's own, where the test plays the login manager:
// it owns the login manager's name and emits "PrepareForSleep" as logind does around a suspend.

#include "platform/linux/logind_sleep_events.h"

#include "app/delegate_fixture.h"
#include "support/private_system_bus.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QStandardPaths>

namespace varnex::app {
namespace {

// Sends PrepareForSleep from the given connection, using the login manager's path and interface.
// true announces a suspend and false the wake after it.
void emitPrepareForSleep(QDBusConnection& from, bool start) {
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(platform::LogindSleepEvents::kPath),
                                                   QString::fromLatin1(platform::LogindSleepEvents::kInterface),
                                                   QStringLiteral("PrepareForSleep"));
  // The signal's single boolean argument.
  signal << start;
  ASSERT_TRUE(from.send(signal));
  // A round trip to the daemon: the signal has been routed before the next step.
  ASSERT_TRUE(from.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
}

// Runs the event loop in 50 ms slices for up to 5 s until ready holds. It returns a final check,
// so a condition met right at the deadline still counts.
bool waitFor(const std::function<bool()>& ready) {
  QDeadlineTimer deadline(5000);
  while (!ready() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return ready();
}

class LogindSleep : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    // The private bus needs the dbus-daemon executable. Failing here gives an install hint instead
    // of a later bus error.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        << "dbus-daemon is missing: run scripts/install-deps";
    DelegateFixture::SetUp();
    bus_ = std::make_unique<testing_support::PrivateSystemBus>();
    ASSERT_FALSE(bus_->address().isEmpty()) << "the bus daemon did not start";
    logind_ = bus_->connect(QStringLiteral("logind"));
    ASSERT_TRUE(logind_.isConnected());
    // The "logind" connection owns the login manager's service name, so signals it emits come from
    // the peer the sleep events listen to.
    ASSERT_TRUE(logind_.registerService(QString::fromLatin1(platform::LogindSleepEvents::kService)));
  }
  // The delegate is torn down first, then the sleep service with its connection, and the bus
  // daemon last, so nothing uses the bus after it stops.
  void TearDown() override {
    DelegateFixture::TearDown();
    services_.sleep.reset();
    bus_.reset();
  }

  std::unique_ptr<testing_support::PrivateSystemBus> bus_;
  // Starts with an empty name, unconnected, and is replaced in SetUp.
  QDBusConnection logind_{QString()};
};

TEST_F(LogindSleep, SleepAndWakeFromTheLoginManagerReachTheControllerInOrder) {
  // The real LogindSleepEvents, on its own "host" connection, is installed before launch in place
  // of the fixture's sleep service.
  services_.sleep = std::make_unique<platform::LogindSleepEvents>(bus_->connect(QStringLiteral("host")));
  ASSERT_TRUE(services_.sleep->available());
  account_->current = account::AccountUser{"0e7d0a56-5f4b-4a53-9d77-6c1d0f6f1a01", ""};
  auto catalogue = std::make_unique<testing::FakeDisplayCatalogue>();
  testing::FakeDisplayCatalogue* displays = catalogue.get();
  services_.displays = std::move(catalogue);
  HostDelegate& d = launch();
  displays->answerOldest(std::vector<ListedDisplay>{
      {1, "11111111-1111-5111-8111-111111111111", "Left", 1920, 1080, true, true}});
  d.controls().acceptRequests->click();
  ASSERT_TRUE(link_->isEnabled);
  ASSERT_NE(startLiveSession(), nullptr);
  journal_.entries.clear();

  emitPrepareForSleep(logind_, true);
  // Signals arrive over the bus asynchronously, so the test waits for the session to end (no peer)
  // instead of checking at once.
  ASSERT_TRUE(waitFor([&] { return d.peer() == nullptr; }));
  // The window may be activated meanwhile, which only reads the permissions.
  std::erase_if(journal_.entries, [](const std::string& e) { return e.starts_with("permissions."); });
  // The close's teardown follows the close.
  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"link.disable", "session.close",
                                                        "availability.endDisplayActivity", "link.finish"}));
  EXPECT_EQ(status(), QStringLiteral("Computer sleeping. The previous connection has ended."));
  ASSERT_TRUE(d.wakeResume().has_value());

  const int listings = displays->listings;
  emitPrepareForSleep(logind_, false);
  // The wake is seen when the controller asks for one more listing. Answering that listing resumes
  // sharing.
  ASSERT_TRUE(waitFor([&] { return displays->listings == listings + 1; }));
  displays->answerOldest(std::vector<ListedDisplay>{
      {1, "11111111-1111-5111-8111-111111111111", "Left", 1920, 1080, true, true}});
  EXPECT_TRUE(link_->isEnabled);  // resumed
}

// The impostor's sleep signal is sent first, and only logind's wake must be heard. The extra
// processEvents gives a late sleep callback a chance to show up before the comparison.
TEST_F(LogindSleep, SameSignalFromAnotherPeerIsIgnored) {
  platform::LogindSleepEvents events(bus_->connect(QStringLiteral("host")));
  std::vector<std::string> heard;
  events.willSleep = [&] { heard.push_back("sleep"); };
  events.didWake = [&] { heard.push_back("wake"); };
  QDBusConnection impostor = bus_->connect(QStringLiteral("impostor"));
  emitPrepareForSleep(impostor, true);
  emitPrepareForSleep(logind_, false);
  ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(heard, std::vector<std::string>{"wake"});
}

// A bus address that points nowhere gives a disconnected connection, and the events then report
// themselves unavailable. The named connection is removed at the end.
TEST(LogindSleepWithoutBus, IsUnavailableAndNeverCalls) {
  testing_support::qtApplication();
  const QDBusConnection none =
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none"));
  platform::LogindSleepEvents events(none);
  EXPECT_FALSE(events.available());
  QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

}  // namespace
}  // namespace varnex::app

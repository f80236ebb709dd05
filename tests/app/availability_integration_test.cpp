// The availability model on the Linux services it uses, over a private system bus where
// python3-dbusmock plays logind and UPower: the keep-awake inhibitor as logind lists it, the power
// source as UPower reports it, this session's lock hint on the approval road, and the XDG autostart
// entry in a temporary config folder. Time moves on the stepped clock.

#include "app/delegate_fixture.h"
#include "app/host_availability_model.h"
#include "platform/fake/fake_availability_services.h"
#include "platform/linux/availability_backends.h"
#include "support/private_system_bus.h"
#include "support/stepped_clock.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QPlainTextEdit>
#include <QStandardPaths>

#include <chrono>

namespace varnex::app {
namespace {

using Model = HostAvailabilityModel;
using testing_support::waitUntil;

// Well-known bus names and object paths that the dbusmock logind and upower templates register on
// the private bus.
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");

// One row of ListInhibitors; the uid and pid that follow each row are read and dropped.
struct Inhibitor {
  QString what, who, why, mode;
};

// One bus with the two stand-ins for the whole test program (starting them takes seconds), ended after
// the last test so no stand-in outlives the program.
class SystemBusEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    testing_support::qtApplication();
    bus = std::make_unique<testing_support::PrivateSystemBus>();
    if (bus->running()) {
      bus->startMock(QStringLiteral("logind"), kLogind);
      bus->startMock(QStringLiteral("upower"), kUPower);
    }
  }
  void TearDown() override { bus.reset(); }
  inline static std::unique_ptr<testing_support::PrivateSystemBus> bus;
};
// Assigning at namespace scope registers the environment during static initialisation, before
// gtest runs any test; gtest owns the pointer.
const auto* const kSystemBus = ::testing::AddGlobalTestEnvironment(new SystemBusEnvironment);

// Dereferences without checking, so it is only valid between the environment's SetUp and TearDown.
testing_support::PrivateSystemBus& systemBus() { return *SystemBusEnvironment::bus; }

class OnSystemServices : public testing::DelegateFixture {
 protected:
  void SetUp() override {
    // Missing tools fail here with a clear message rather than later as bus errors.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty());
    ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock/__init__.py")))
        << "python3-dbusmock is missing: run scripts/install-deps";
    DelegateFixture::SetUp();
    ASSERT_TRUE(systemBus().running());
    bus_ = systemBus().connect(QStringLiteral("availability-test"));
    ASSERT_TRUE(bus_.isConnected());
    // value() is false both when the name is absent and when the call fails.
    ASSERT_TRUE(bus_.interface()->isServiceRegistered(kLogind).value()) << "the logind stand-in is not up";
    ASSERT_TRUE(bus_.interface()->isServiceRegistered(kUPower).value()) << "the UPower stand-in is not up";
    setOnBattery(false);
  }

  // The model on the bus's logind and UPower; `session` names the logind session whose lock it reads.
  std::unique_ptr<Model> makeModel(const std::string& session = "auto") {
    // Real Linux backends on the private bus; only display wake is a fake.
    AvailabilityServices services;
    services.power = std::make_unique<platform::UPowerPowerSource>(bus_);
    services.inhibitor = std::make_unique<platform::LogindIdleSleepInhibitor>(bus_);
    services.lock = std::make_unique<platform::LogindSessionLock>(bus_, session);
    services.displayWake = std::make_unique<platform::FakeDisplayWake>();
    // The program path holds a space, "$", quotes and "%", so the StartAtLogin test can check how
    // the Exec line escapes them.
    services.loginItem = std::make_unique<platform::XdgAutostartLoginItem>(
        std::filesystem::path(dir_.filePath(QStringLiteral("autostart")).toStdString()),
        std::filesystem::path(
            dir_.filePath(QStringLiteral("Varnex $HOME \"x\" 100%/varnex-host")).toStdString()));
    // settings_ comes from DelegateFixture.
    return std::make_unique<Model>(settings_, clock_, std::move(services));
  }

  void setOnBattery(bool onBattery) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        kUPower, kUPowerPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Properties.Set takes interface, property and a variant; wrapping in QDBusVariant makes the
    // value go out with D-Bus type v.
    set << kUPower << QStringLiteral("OnBattery") << QVariant::fromValue(QDBusVariant(onBattery));
    const QDBusMessage reply = bus_.call(set);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
  }

  // What logind's stand-in lists now.
  std::vector<Inhibitor> inhibitors() {
    QDBusMessage list =
        QDBusMessage::createMethodCall(kLogind, kLogindPath, QStringLiteral("org.freedesktop.login1.Manager"),
                                       QStringLiteral("ListInhibitors"));
    const QDBusMessage reply = bus_.call(list);
    std::vector<Inhibitor> found;
    // An error reply or an empty reply yields an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
    const auto argument = reply.arguments().front().value<QDBusArgument>();
    // The reply is an array of structures, each four strings followed by two unsigned integers.
    argument.beginArray();
    while (!argument.atEnd()) {
      Inhibitor i;
      uint uid = 0, pid = 0;
      argument.beginStructure();
      argument >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
      argument.endStructure();
      found.push_back(i);
    }
    argument.endArray();
    return found;
  }
  // The inhibitor list settles once the stand-in has seen the descriptor close; this waits for it.
  bool inhibitorCountBecomes(std::size_t count) {
    return waitUntil([&] { return inhibitors().size() == count; }, std::chrono::seconds(20));
  }

  // Adds a logind session of the stand-in and returns its object path.
  QString addSession(const QString& id) {
    QDBusMessage add = QDBusMessage::createMethodCall(
        kLogind, kLogindPath, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddSession"));
    // AddSession arguments: session id, seat, uid, user name and the active flag.
    add << id << QStringLiteral("seat0") << 1000u << QStringLiteral("owner") << true;
    const QDBusMessage reply = bus_.call(add);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.type() != QDBusMessage::ReplyMessage) return {};
    const QVariant path = reply.arguments().front();
    // Accepts the created path whether the reply carries it as an object path or as a plain
    // string.
    return path.canConvert<QDBusObjectPath>() && !path.value<QDBusObjectPath>().path().isEmpty()
               ? path.value<QDBusObjectPath>().path()
               : path.toString();
  }
  void setLockedHint(const QString& path, bool locked) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        kLogind, path, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetLockedHint"));
    set << locked;
    ASSERT_EQ(bus_.call(set).type(), QDBusMessage::ReplyMessage);
  }

  // Shared with the model; advance() moves the time its periodic checks run on.
  std::shared_ptr<testing_support::SteppedClock> clock_ = std::make_shared<testing_support::SteppedClock>();
  QTemporaryDir dir_;
  // Disconnected until SetUp assigns the private bus connection.
  QDBusConnection bus_{QString()};
};

TEST_F(OnSystemServices,
       KeepAwakeHoldsAnIdleInhibitorOnlyOnMainsWhileAcceptingAndDropsItOnBatteryWithinATick) {
  auto model = makeModel();
  ASSERT_TRUE(inhibitorCountBecomes(0));
  model->setKeepAwake(true);
  // Keep-awake alone takes nothing; an inhibitor needs accepting as well.
  EXPECT_EQ(inhibitors().size(), 0u) << "not accepting yet";

  model->setAccepting(true);
  ASSERT_TRUE(inhibitorCountBecomes(1));
  const Inhibitor taken = inhibitors().front();
  EXPECT_EQ(taken.what, QStringLiteral("idle"));
  EXPECT_EQ(taken.who, QStringLiteral("Varnex Host"));
  EXPECT_EQ(taken.why, QStringLiteral("Varnex is accepting approved remote connections"));
  EXPECT_EQ(taken.mode, QStringLiteral("block"));
  EXPECT_EQ(model->powerStatus(), Model::kKeepingAwake);
  clock_->advance(10);
  EXPECT_EQ(inhibitors().size(), 1u) << "one inhibitor, however many ticks";

  setOnBattery(true);
  // Power is read every kPowerInterval, so one interval is enough for the model to notice battery.
  clock_->advance(Model::kPowerInterval);
  EXPECT_TRUE(inhibitorCountBecomes(0));
  EXPECT_EQ(model->powerStatus(), Model::kOnBattery);

  setOnBattery(false);
  clock_->advance(Model::kPowerInterval);
  EXPECT_TRUE(inhibitorCountBecomes(1));
  model->setAccepting(false);
  EXPECT_TRUE(inhibitorCountBecomes(0));
  EXPECT_EQ(model->powerStatus(), Model::kNormalSleep);

  model->setAccepting(true);
  EXPECT_TRUE(inhibitorCountBecomes(1));
  // stop() releases the inhibitor even while still accepting.
  model->stop();
  EXPECT_TRUE(inhibitorCountBecomes(0));
}

TEST_F(OnSystemServices, ALockedSessionRefusesApprovalWithItsText) {
  const QString path = addSession(QStringLiteral("locktest"));
  ASSERT_FALSE(path.isEmpty());
  auto model = makeModel("locktest");
  EXPECT_FALSE(model->locked());
  setLockedHint(path, true);
  // The hint is read anew on each call, so the change shows at once.
  EXPECT_TRUE(model->locked());

  // The controller's approval road, with this model in the availability slot.
  std::unique_ptr<HostAvailability> held = std::move(model);
  // The factory hands the model over once; held is empty after the move.
  services_.makeAvailability = [&held](std::shared_ptr<QSettings>) { return std::move(held); };
  launch();
  const auto locked = approval();
  ASSERT_TRUE(locked->has_value());
  // The approval finished, and finished with a failure.
  ASSERT_FALSE(**locked);
  EXPECT_EQ((*locked)->error(), ApprovalFailure::desktopLocked);
  EXPECT_EQ(userText((*locked)->error()),
            "This computer is locked. Unlock it on the computer, then reconnect from your device.");

  // Unlocked, the road goes on to its next check (no session here).
  setLockedHint(path, false);
  const auto unlocked = approval();
  ASSERT_TRUE(unlocked->has_value());
  ASSERT_FALSE(**unlocked);
  // With the lock cleared, the next check fails because there is no viewer session.
  EXPECT_EQ((*unlocked)->error(), ApprovalFailure::unavailable);
}

TEST_F(OnSystemServices, ASessionThatCannotBeFoundCountsAsUnlockedAndTheStatusLineSaysSoOnce) {
  std::unique_ptr<HostAvailability> held = makeModel("nosuchsession");
  services_.makeAvailability = [&held](std::shared_ptr<QSettings>) { return std::move(held); };
  launch();
  const auto result = approval();
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error(), ApprovalFailure::unavailable) << "not held back by a lock";
  // The status line reports the unknown lock instead of blocking approval.
  EXPECT_EQ(status(), QString::fromLatin1(Model::kLockUnknown));
}

TEST_F(OnSystemServices, StartAtLoginWritesTheAutostartEntryAndTurningItOffRemovesIt) {
  auto model = makeModel();
  const QString entry = dir_.filePath(QStringLiteral("autostart/varnex-host.desktop"));
  EXPECT_FALSE(model->loginEnabled());
  model->setLoginEnabled(true);
  EXPECT_TRUE(model->loginEnabled());
  // kLoginOn is the message after turning start at login on successfully.
  EXPECT_EQ(model->message(), Model::kLoginOn);
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  file.close();
  // The file must begin with the group header and declare an application entry.
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
  EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
  // The program path as one quoted argument: "$" and '"' escaped, "%" doubled, nothing expanded.
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"") + dir_.path() +
                            QStringLiteral("/Varnex \\\\$HOME \\\\\"x\\\\\" 100%%/varnex-host\"\n")))
      << text.toStdString();

  // A fresh model (the next launch) reads it back.
  EXPECT_TRUE(makeModel()->loginEnabled());

  // Turning it off deletes the entry rather than rewriting it.
  model->setLoginEnabled(false);
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(model->loginEnabled());
  EXPECT_EQ(model->message(), Model::kLoginOff);
}

TEST_F(OnSystemServices, AnEntryTheDesktopHidOrAFolderThatCannotBeWrittenIsReported) {
  auto model = makeModel();
  model->setLoginEnabled(true);
  QFile file(dir_.filePath(QStringLiteral("autostart/varnex-host.desktop")));
  ASSERT_TRUE(file.open(QIODevice::Append));
  // Hidden=true is how the XDG autostart format marks an entry as off, so the refresh reports
  // login as disabled.
  file.write("Hidden=true\n");
  file.close();
  model->refreshLogin();
  EXPECT_FALSE(model->loginEnabled());

  // A file where the folder should be: the entry cannot be written.
  auto blocked = makeModel();
  // A plain file in place of the autostart folder makes creating the entry fail, and the model
  // reports kLoginFailed.
  ASSERT_TRUE(QDir(dir_.filePath(QStringLiteral("autostart"))).removeRecursively());
  QFile blocker(dir_.filePath(QStringLiteral("autostart")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  blocked->setLoginEnabled(true);
  EXPECT_FALSE(blocked->loginEnabled());
  EXPECT_EQ(blocked->message(), Model::kLoginFailed);
}

}  // namespace
}  // namespace varnex::app

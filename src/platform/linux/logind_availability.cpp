/*
 * Answers three power and session questions over D-Bus with blocking calls: it takes an idle-sleep
 * inhibitor from logind, reads whether the current logind session is locked, and asks UPower
 * whether the machine runs on battery. Each query first checks that the bus is connected. On a
 * failed or empty reply it reports unknown, unreachable or refused rather than throwing. Property
 * reads go through the property helper, which wraps org.freedesktop.DBus.Properties.Get. The
 * inhibitor lasts as long as the returned hold object, because it owns the descriptor logind hands
 * back.
 */
#include "platform/linux/availability_backends.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QLoggingCategory>

#include <cstdlib>

namespace varnex::platform {
namespace {

Q_LOGGING_CATEGORY(powerLog, "app.orvanta.Power")

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// Builds the QString from the explicit length, so the view does not need a terminating null.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Properties.Get of one property; nothing when the call fails.
std::optional<QVariant> property(QDBusConnection& bus, const QString& service, const QString& path,
                                 const QString& interface, const QString& name) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(kProperties),
                                                     QStringLiteral("Get"));
  call << interface << name;
  const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qCDebug(powerLog) << "cannot read" << name << "of" << path << reply.errorMessage();
    return std::nullopt;
  }
  // Get wraps the value in a variant, so it is unwrapped here. A reply of any other shape yields
  // an invalid QVariant, which the callers' type checks turn into unknown.
  return reply.arguments().front().value<QDBusVariant>().variant();
}

// Keeps the descriptor from the Inhibit reply open for as long as the caller owns the hold.
class DescriptorHold final : public IdleSleepInhibitor::Hold {
 public:
  explicit DescriptorHold(QDBusUnixFileDescriptor fd) : fd_(std::move(fd)) {}
  // Destroying the descriptor closes it, and logind drops the inhibitor.

 private:
  QDBusUnixFileDescriptor fd_;
};

}  // namespace

std::expected<std::unique_ptr<IdleSleepInhibitor::Hold>, PowerFailure> LogindIdleSleepInhibitor::inhibitIdleSleep(
    std::string_view who, std::string_view why) {
  // With no connection, no call is attempted.
  if (!bus_.isConnected()) return std::unexpected(PowerFailure::serviceUnreachable);
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath),
                                                     QString::fromLatin1(kManager), QStringLiteral("Inhibit"));
  // "idle" keeps the system from sleeping because nobody uses it; a suspend the user asks for still
  // happens, and the screen may still blank.
  call << QStringLiteral("idle") << text(who) << text(why) << QStringLiteral("block");
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qCWarning(powerLog) << "the login manager refused the idle inhibitor:" << reply.errorMessage();
    // An error named in the org.freedesktop.DBus.Error. space, such as
    // org.freedesktop.DBus.Error.ServiceUnknown, counts as the service being unreachable. Any
    // other error name, or a successful reply with no arguments, counts as refused.
    return std::unexpected(reply.type() == QDBusMessage::ErrorMessage &&
                                   reply.errorName().startsWith(QStringLiteral("org.freedesktop.DBus.Error."))
                               ? PowerFailure::serviceUnreachable
                               : PowerFailure::refused);
  }
  auto fd = reply.arguments().front().value<QDBusUnixFileDescriptor>();
  // A reply whose first argument holds no usable descriptor is also refused, since there is
  // nothing to hold.
  if (!fd.isValid()) return std::unexpected(PowerFailure::refused);
  return std::make_unique<DescriptorHold>(std::move(fd));
}

std::string LogindSessionLock::currentSessionID() {
  const char* id = std::getenv("XDG_SESSION_ID");
  // An unset or empty XDG_SESSION_ID gives the literal session name "auto".
  return id && *id ? std::string(id) : std::string("auto");
}

// Takes two round trips: GetSession maps the session name to an object path, then LockedHint is
// read on that path. A failure at either step gives unknown.
LockState LogindSessionLock::state() {
  if (!bus_.isConnected()) return LockState::unknown;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kLogind), QString::fromLatin1(kLogindPath),
                                                     QString::fromLatin1(kManager), QStringLiteral("GetSession"));
  call << QString::fromStdString(sessionID_);
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    qCDebug(powerLog) << "no login session" << sessionID_.c_str() << reply.errorMessage();
    return LockState::unknown;
  }
  const QString path = reply.arguments().front().value<QDBusObjectPath>().path();
  const auto locked = property(bus_, QString::fromLatin1(kLogind), path, QString::fromLatin1(kSession),
                               QStringLiteral("LockedHint"));
  // A missing hint, or one that is not a boolean, gives unknown rather than a guess.
  if (!locked || locked->typeId() != QMetaType::Bool) return LockState::unknown;
  return locked->toBool() ? LockState::locked : LockState::unlocked;
}

PowerSupply UPowerPowerSource::providingSupply() {
  if (!bus_.isConnected()) return PowerSupply::unknown;
  const auto onBattery =
      property(bus_, QStringLiteral("org.freedesktop.UPower"), QStringLiteral("/org/freedesktop/UPower"),
               QStringLiteral("org.freedesktop.UPower"), QStringLiteral("OnBattery"));
  // OnBattery true gives battery, false gives mains, and a missing or non-boolean value gives
  // unknown.
  if (!onBattery || onBattery->typeId() != QMetaType::Bool) return PowerSupply::unknown;
  return onBattery->toBool() ? PowerSupply::battery : PowerSupply::mains;
}

}  // namespace varnex::platform

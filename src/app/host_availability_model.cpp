/*
 * Keeps the host's availability settings and drives the desktop services behind them. The
 * constructor reads the stored switches from QSettings and reads the login item's status. It
 * passes the display watch's callbacks on to the controller and starts a self-renewing 5-second
 * timer on the clock's uptime. Each tick re-evaluates keep-awake through updatePower and asks the
 * display watch to check again. Each setter writes its switch to settings, changes the published
 * fields and calls publish, which runs every observer whose context object still exists; set()
 * publishes only when the value really changes. stop() ends the timer and lets go of both the
 * keep-awake hold and the display-wake state.
 */
#include "app/host_availability_model.h"

#include "app/app_log.h"
#include "session/json.h"

#include <QByteArray>
#include <QVariant>

namespace varnex::app {

HostAvailabilityModel::HostAvailabilityModel(std::shared_ptr<QSettings> settings,
                                             std::shared_ptr<session::Clock> clock,
                                             AvailabilityServices services)
    : settings_(std::move(settings)), clock_(std::move(clock)), services_(std::move(services)) {
  // Resume counts as on only when a stored record parses, so a missing, oversized or corrupt
  // record starts the switch off.
  resumeEnabled_ = loadResumeSettings().has_value();
  keepAwake_ = settings_->value(QLatin1String(kAwakeKey), false).toBool();
  wakeDisplay_ = settings_->value(QLatin1String(kWakeDisplayKey), false).toBool();
  // refreshLogin publishes, but no observer can be registered yet, so here it only fills the two
  // login fields.
  refreshLogin();
  if (services_.displaySleep) {
    // Passed on to the controller, which decides what sleeping displays mean.
    services_.displaySleep->displaysDidSleep = [this] {
      // The lambdas capture the model itself; the watch lives in services_, which the model owns,
      // so the callbacks cannot outlive it.
      if (displaysDidSleep) displaysDidSleep();
    };
    services_.displaySleep->displaysDidWake = [this] {
      if (displaysDidWake) displaysDidWake();
    };
  }
  // The power source is not read here: nothing is accepted yet. The first tick, or the controller's
  // report that requests are on, evaluates it.
  schedulePower();
}

HostAvailabilityModel::~HostAvailabilityModel() = default;

void HostAvailabilityModel::schedulePower() {
  // The timer belongs to the model, so a tick can never outlive it.
  timer_ = clock_->after(session::ClockKind::uptime, kPowerInterval, [this] {
    // The next tick is scheduled before the work is done, so the period stays 5 s of uptime
    // however long updatePower or the check take.
    schedulePower();
    updatePower();
    if (services_.displaySleep) services_.displaySleep->check();
  });
}

void HostAvailabilityModel::observe(QObject* context, std::function<void()> changed) {
  // The context is held as a QPointer, so a destroyed context becomes null and is dropped at the
  // next publish instead of being called.
  observers_.emplace_back(context, std::move(changed));
}

void HostAvailabilityModel::publish() {
  // Entries whose context has been destroyed are removed before the loop, so the stored list does
  // not grow with dead windows.
  std::erase_if(observers_, [](const auto& o) { return o.first.isNull(); });
  const auto observers = observers_;  // an observer may add another
  for (const auto& [context, changed] : observers) {
    // The context is checked again because an earlier observer's callback may have destroyed a
    // later context during this loop.
    if (context && changed) changed();
  }
}

// Returns none for a missing key, a value that is not a byte array, a record over 8191 bytes or
// text that fails to parse; otherwise it returns whatever fromJson makes of the parsed value.
std::optional<session::HostResumeSettings> HostAvailabilityModel::loadResumeSettings() const {
  const QVariant stored = settings_->value(QString::fromUtf8(session::kHostResumeSettingsKey.data(),
                                                             qsizetype(session::kHostResumeSettingsKey.size())));
  if (!stored.isValid() || stored.typeId() != QMetaType::QByteArray) return std::nullopt;
  const QByteArray data = stored.toByteArray();
  // The size limit is applied before parsing, so an 8192-byte record is rejected without being
  // read, while one of 8191 bytes is parsed.
  if (static_cast<std::size_t>(data.size()) > kMaxResumeRecordBytes) return std::nullopt;
  const auto json = session::parseJson(std::string_view(data.constData(), static_cast<std::size_t>(data.size())));
  if (!json) return std::nullopt;
  return session::HostResumeSettings::fromJson(*json);
}

// Turning off removes the stored record at once. Turning on asks the controller's resumeSnapshot
// callback, encodes the result and stores it. With no callback, no snapshot or a failed encoding,
// nothing is stored and the account message is shown.
void HostAvailabilityModel::setResumeEnabled(bool enabled) {
  const QString key = QString::fromUtf8(session::kHostResumeSettingsKey.data(),
                                        qsizetype(session::kHostResumeSettingsKey.size()));
  if (!enabled) {
    // The flag is cleared through set(), so the window is only told when resume was on before.
    settings_->remove(key);
    set(resumeEnabled_, false);
    return;
  }
  std::optional<session::HostResumeSettings> snapshot;
  if (resumeSnapshot) snapshot = resumeSnapshot();
  std::optional<std::string> encoded;
  if (snapshot) {
    if (auto text = session::encodeJson(snapshot->toJson())) encoded = std::move(*text);
  }
  if (!encoded) {
    // resumeEnabled keeps its value; publishing anyway makes the window's switch spring back.
    message_ = kResumeNeedsAccount;
    // The message changes, so the publish also reaches the view, and the view's refresh puts the
    // switch back to the unchanged flag.
    publish();
    return;
  }
  // The record is stored as raw bytes, which is the only form loadResumeSettings accepts back.
  settings_->setValue(key, QByteArray::fromStdString(*encoded));
  // The flag is written directly rather than through set(), so the flag and the message reach
  // observers in one publish.
  resumeEnabled_ = true;
  message_ = kResumeOn;
  publish();
}

void HostAvailabilityModel::refreshLogin() {
  using platform::LoginItemStatus;
  // A computer without a login item reads as not registered, so both login fields become false.
  const LoginItemStatus status =
      services_.loginItem ? services_.loginItem->status() : LoginItemStatus::notRegistered;
  // A login item that still needs approval counts as enabled: the switch shows on while the window
  // also offers its settings button.
  loginEnabled_ = status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
  loginNeedsApproval_ = status == LoginItemStatus::requiresApproval;
  publish();
}

void HostAvailabilityModel::setLoginEnabled(bool enabled) {
  // The result starts as a failure, so a missing login item takes the same path as a refused
  // change.
  std::expected<void, std::string> done = std::unexpected(std::string("no login item on this computer"));
  if (services_.loginItem) done = enabled ? services_.loginItem->registerItem() : services_.loginItem->unregisterItem();
  // The status is re-read before the message is chosen, so the message describes the state the
  // system reports now, not the state that was asked for.
  refreshLogin();
  if (!done) {
    qCWarning(lcHost) << "login startup could not be changed:" << done.error().c_str();
    message_ = kLoginFailed;
  } else {
    // Needing approval takes precedence over on, and on over off. For example, a registration the
    // system holds for approval shows the approval text, even though loginEnabled is true.
    message_ = loginNeedsApproval_ ? kLoginNeedsApproval : loginEnabled_ ? kLoginOn : kLoginOff;
  }
  publish();
}

void HostAvailabilityModel::setKeepAwake(bool enabled) {
  keepAwake_ = enabled;
  // The new value is saved before publishing, and updatePower then takes or releases the hold at
  // once instead of waiting for the next tick.
  settings_->setValue(QLatin1String(kAwakeKey), enabled);
  publish();
  updatePower();
}

void HostAvailabilityModel::setAccepting(bool accepting) {
  // This does not publish by itself; updatePower publishes through set() only when the power text
  // changes.
  accepting_ = accepting;
  updatePower();
}

void HostAvailabilityModel::releaseKeepAwake() { keepAwakeHold_.reset(); }

// Checks run in a fixed order: not accepting or keep-awake off gives normal sleep; a supply other
// than mains gives the battery text; otherwise a hold is taken if none is held. A hold already
// held is kept across ticks and not taken again.
void HostAvailabilityModel::updatePower() {
  if (!accepting_ || !keepAwake_) {
    releaseKeepAwake();
    // The hold is released before the text is set, so an observer that reads holdsKeepAwake sees
    // the released state.
    return set(powerStatus_, std::string(kNormalSleep));
  }
  const platform::PowerSupply supply =
      services_.power ? services_.power->providingSupply() : platform::PowerSupply::unknown;
  if (supply != platform::PowerSupply::mains) {
    // A battery, a UPS on its battery, or a power source that cannot be read.
    releaseKeepAwake();
    return set(powerStatus_, std::string(kOnBattery));
  }
  if (!keepAwakeHold_) {
    // A missing inhibitor service is treated as an unreachable service, so it takes the same
    // failure text as a refusal.
    auto hold = services_.inhibitor
                    ? services_.inhibitor->inhibitIdleSleep(kInhibitorWho, kInhibitorWhy)
                    : std::unexpected(platform::PowerFailure::serviceUnreachable);
    if (!hold) {
      // Tried again at the next tick.
      return set(powerStatus_, std::string(kKeepAwakeFailed));
    }
    // The hold is moved into the model, so it stays held until released or until the model is
    // destroyed.
    keepAwakeHold_ = std::move(*hold);
  }
  set(powerStatus_, std::string(kKeepingAwake));
}

void HostAvailabilityModel::setWakeDisplay(bool enabled) {
  wakeDisplay_ = enabled;
  settings_->setValue(QLatin1String(kWakeDisplayKey), enabled);
  // Turning the switch off also clears the wake spacing, so turning it on again can wake the
  // displays at once.
  if (!enabled) endDisplayActivity();
  publish();
}

void HostAvailabilityModel::wakeDisplays(bool force) {
  // There are three gates in order: the user's switch, sleeping displays (unless forced), and at
  // least 5 s of uptime since the last attempt.
  if (!wakeDisplay_) return;
  if (!force && !displaysSleeping_) return;
  const double now = clock_->uptime();
  // lastDisplayWake_ starts at minus infinity, so the first attempt always passes. For example,
  // after an attempt at uptime 100.0, a call at 103.0 returns here and a call at 105.0 goes ahead.
  if (now - lastDisplayWake_ < kDisplayWakeSpacing) return;
  lastDisplayWake_ = now;  // the spacing counts from a failed attempt too
  auto declared = services_.displayWake ? services_.displayWake->declareUserActivity()
                                        : std::unexpected(platform::PowerFailure::serviceUnreachable);
  // On failure the message goes through set(), so repeated failures with the same text do not
  // publish again.
  if (!declared) {
    set(message_, std::string(kWakeFailed));
    return;
  }
  displayActivity_ = true;
}

void HostAvailabilityModel::endDisplayActivity() {
  // The X server keeps no activity hold to release: forgetting it is the whole release.
  displayActivity_ = false;
  // Setting the last wake to minus infinity lets the next call pass the spacing check whenever it
  // comes.
  lastDisplayWake_ = -std::numeric_limits<double>::infinity();
}

void HostAvailabilityModel::stop() {
  // accepting_ is cleared first, so a later updatePower call (for example, from setKeepAwake)
  // releases the hold instead of taking one again. stop itself publishes nothing.
  accepting_ = false;
  timer_.reset();
  releaseKeepAwake();
  endDisplayActivity();
}

bool HostAvailabilityModel::locked() const {
  // A missing lock service reads as unknown, which counts as unlocked. The notice is sent at most
  // once per model; the mutable flag lets this const method record that it was sent.
  const platform::LockState state = services_.lock ? services_.lock->state() : platform::LockState::unknown;
  if (state == platform::LockState::unknown && !lockNoticeGiven_) {
    lockNoticeGiven_ = true;
    qCInfo(lcHost) << "the session's lock state cannot be read; it counts as unlocked";
    if (onNotice) onNotice(kLockUnknown);
  }
  return state == platform::LockState::locked;
}

bool HostAvailabilityModel::tunnelConnected() const {
  // The result is false both when no address function was given and when it returns an empty set.
  return services_.tunnelAddresses && !services_.tunnelAddresses().empty();
}

}  // namespace varnex::app

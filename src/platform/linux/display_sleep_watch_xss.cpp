#include "platform/display_sleep_watch.h"
#include "platform/linux/display_power.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"

#include <QObject>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace varnex::platform::linux_x11 {
namespace {

// A connection of its own that hears the screen saver go on and off (MIT-SCREEN-SAVER) and, where the
// server manages the displays' power (DPMS: a real display's server does, Xvfb and the dummy driver do
// not), reads their power level when asked. A server may have either alone: without the screen saver
// extension the power level read on the owner's tick is all there is.
class XssDisplaySleepWatch final : public QObject, public DisplaySleepWatch {
 public:
  // `extensions` says which of the two the server has; `saverEventBase` is the screen saver extension's
  // first event where it has that one.
  XssDisplaySleepWatch(std::unique_ptr<X11Connection> connection, const DisplayPowerAnswers& extensions,
                       int saverEventBase)
      : connection_(std::move(connection)), saverEventBase_(saverEventBase), answers_(extensions) {
    if (!answers_.hasScreenSaver) return;  // no events to hear
    Display* display = connection_->get();
    XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
    XFlush(display);
    notifier_ = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  }
  ~XssDisplaySleepWatch() override { delete notifier_; }

  void check() override {
    Display* display = connection_->get();
    if (answers_.hasScreenSaver) {
      XScreenSaverInfo info{};
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info) != 0) {
        // Events the round trip queued are older than the answer.
        takeQueuedEvents();
        answers_.screenSaverOn = info.state == ScreenSaverOn;
      }
    }
    if (answers_.dpmsCapable) readDpmsInfo(display, answers_);
    takeQueuedEvents();
    report();
  }

  bool sleeping() const override { return reported_; }

 private:
  void readEvents() {
    Display* display = connection_->get();
    XEventsQueued(display, QueuedAfterReading);
    takeQueuedEvents();
    report();
  }

  // Only what Xlib has read already: never blocks.
  void takeQueuedEvents() {
    Display* display = connection_->get();
    while (XEventsQueued(display, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (!answers_.hasScreenSaver || event.type != saverEventBase_ + ScreenSaverNotify) continue;
      const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
      // "Cycle" asks a saver to change its picture: the saver is still on.
      answers_.screenSaverOn = notify.state != ScreenSaverOff;
    }
  }

  void report() {
    const bool asleep = displaysAsleep(answers_);
    if (asleep == reported_) return;
    reported_ = asleep;
    // The owner may end the watch from its callback: nothing touches it afterwards.
    const auto callback = asleep ? displaysDidSleep : displaysDidWake;
    if (callback) callback();
  }

  std::unique_ptr<X11Connection> connection_;
  int saverEventBase_;
  QSocketNotifier* notifier_ = nullptr;
  DisplayPowerAnswers answers_;  // as last heard or read
  bool reported_ = false;
};

}  // namespace

std::expected<std::unique_ptr<DisplaySleepWatch>, PlatformError> createXssDisplaySleepWatch(
    std::string_view name) {
  auto connection = X11Connection::open(name);
  if (!connection) return std::unexpected(connection.error());
  Display* display = (*connection)->get();
  int eventBase = 0;
  int errorBase = 0;
  DisplayPowerAnswers answers;
  answers.hasScreenSaver = XScreenSaverQueryExtension(display, &eventBase, &errorBase) != 0;
  answers.dpmsCapable = queryDpmsCapable(display);
  if (!sleepWatchable(answers)) return std::unexpected(PlatformError::extensionMissing);
  return std::make_unique<XssDisplaySleepWatch>(std::move(*connection), answers, eventBase);
}

}  // namespace varnex::platform::linux_x11

#include "platform/display_sleep_watch.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_connection.h"

#include <QObject>
#include <QSocketNotifier>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace varnex::platform::linux_x11 {
namespace {

// A connection of its own that hears the screen saver go on and off (MIT-SCREEN-SAVER) and, where the
// server manages the displays' power (DPMS: a real display's server does, Xvfb and the dummy driver do
// not), reads their power level when asked.
class XssDisplaySleepWatch final : public QObject, public DisplaySleepWatch {
 public:
  XssDisplaySleepWatch(std::unique_ptr<X11Connection> connection, int saverEventBase)
      : connection_(std::move(connection)), saverEventBase_(saverEventBase) {
    Display* display = connection_->get();
    int dpmsEvent = 0;
    int dpmsError = 0;
    dpms_ = DPMSQueryExtension(display, &dpmsEvent, &dpmsError) && DPMSCapable(display);
    XScreenSaverSelectInput(display, DefaultRootWindow(display), ScreenSaverNotifyMask);
    XFlush(display);
    notifier_ = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  }
  ~XssDisplaySleepWatch() override { delete notifier_; }

  void check() override {
    Display* display = connection_->get();
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info) != 0) {
      // Events the round trip queued are older than the answer.
      takeQueuedEvents();
      saverOn_ = info.state == ScreenSaverOn;
    }
    displaysOff_ = false;
    if (dpms_) {
      CARD16 level = DPMSModeOn;
      BOOL enabled = False;
      if (DPMSInfo(display, &level, &enabled) && enabled) displaysOff_ = level != DPMSModeOn;
    }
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
      if (event.type != saverEventBase_ + ScreenSaverNotify) continue;
      const auto& notify = reinterpret_cast<const XScreenSaverNotifyEvent&>(event);
      // "Cycle" asks a saver to change its picture: the saver is still on.
      saverOn_ = notify.state != ScreenSaverOff;
    }
  }

  void report() {
    const bool asleep = saverOn_ || displaysOff_;
    if (asleep == reported_) return;
    reported_ = asleep;
    // The owner may end the watch from its callback: nothing touches it afterwards.
    const auto callback = asleep ? displaysDidSleep : displaysDidWake;
    if (callback) callback();
  }

  std::unique_ptr<X11Connection> connection_;
  int saverEventBase_;
  bool dpms_ = false;
  QSocketNotifier* notifier_ = nullptr;
  bool saverOn_ = false;
  bool displaysOff_ = false;
  bool reported_ = false;
};

}  // namespace

std::expected<std::unique_ptr<DisplaySleepWatch>, PlatformError> createXssDisplaySleepWatch(
    std::string_view name) {
  auto connection = X11Connection::open(name);
  if (!connection) return std::unexpected(connection.error());
  int eventBase = 0;
  int errorBase = 0;
  if (!XScreenSaverQueryExtension((*connection)->get(), &eventBase, &errorBase)) {
    return std::unexpected(PlatformError::extensionMissing);
  }
  return std::make_unique<XssDisplaySleepWatch>(std::move(*connection), eventBase);
}

}  // namespace varnex::platform::linux_x11

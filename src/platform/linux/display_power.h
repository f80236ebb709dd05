#pragma once

// The X server's display power management (DPMS) and screen saver (MIT-SCREEN-SAVER) as the display
// wake and the display sleep watch read them. The decisions take the server's answers as a plain value:
// desktops differ in which extensions they have and whether DPMS is enabled (`xset -dpms` is common),
// and no test server has DPMS at all (Xvfb and the dummy driver), so those answers are tried here as
// values. The Xlib side only reads the answers and sends what the decisions ask for.

#include "platform/idle_sleep_inhibitor.h"
#include "platform/linux/x11_connection.h"

#include <X11/extensions/dpmsconst.h>

#include <cstdint>
#include <expected>

namespace varnex::platform::linux_x11 {

// What the server answered. A field the server was not asked about keeps its default.
struct DisplayPowerAnswers {
  bool dpmsCapable = false;  // the DPMS extension is there and the server can power the displays down
  bool dpmsEnabled = false;  // DPMSInfo's state; while disabled the server refuses to force a level
  std::uint16_t powerLevel = DPMSModeOn;  // DPMSInfo's level: DPMSModeOn, Standby, Suspend or Off
  bool hasScreenSaver = false;            // the MIT-SCREEN-SAVER extension is there
  bool screenSaverOn = false;             // the saver's state ("cycle" counts as on)
};

// Whether a wake forces the displays' power level on (DPMSForceLevel(DPMSModeOn)) besides resetting the
// screen saver (the core ForceScreenSaver(Reset), as a key press would, which every server takes): only
// where DPMS is enabled, since the server answers that request with BadMatch otherwise and the displays
// are on anyway then.
[[nodiscard]] bool forcesDpmsOn(const DisplayPowerAnswers& answers);

// Whether the wake failed, given the errors of a batch taken after the wake's requests and the serial of
// the wake's first request (Xlib's `NextRequest` before sending it). Only the wake's own requests count:
// a failure of what came before them (reading DPMSInfo, say) does not keep the displays asleep.
[[nodiscard]] bool wakeFailed(const X11Connection::Errors& errors, unsigned long firstWakeSerial);

// Asleep: the screen saver is on, or DPMS is enabled and has the displays in standby, suspend or off.
[[nodiscard]] bool displaysAsleep(const DisplayPowerAnswers& answers);

// Whether there is anything to watch: the screen saver's events, or DPMS's power level read on a tick.
[[nodiscard]] bool sleepWatchable(const DisplayPowerAnswers& answers);

// Xlib side.

// Whether the server has DPMS and can power its displays down.
[[nodiscard]] bool queryDpmsCapable(Display* display);

// Reads DPMSInfo's state and level into `answers`; a refused query reads as disabled, so nothing is
// forced and the level tells nothing.
void readDpmsInfo(Display* display, DisplayPowerAnswers& answers);

// Wakes the displays as a key press would: reads DPMS's state where the server has it, resets the screen
// saver, forces the displays on where `forcesDpmsOn` says so and waits for the server's answer. `refused`
// when one of those requests failed.
[[nodiscard]] std::expected<void, PowerFailure> wakeDisplays(X11Connection& connection, bool dpmsCapable);

}  // namespace varnex::platform::linux_x11

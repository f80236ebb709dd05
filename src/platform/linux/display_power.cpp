#include "platform/linux/display_power.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace varnex::platform::linux_x11 {

bool forcesDpmsOn(const DisplayPowerAnswers& answers) { return answers.dpmsCapable && answers.dpmsEnabled; }

bool wakeFailed(const X11Connection::Errors& errors, unsigned long firstWakeSerial) {
  // Errors arrive in request order, so the last one tells whether any came from the wake's requests.
  return errors.firstCode != 0 && errors.lastSerial >= firstWakeSerial;
}

bool displaysAsleep(const DisplayPowerAnswers& answers) {
  if (answers.hasScreenSaver && answers.screenSaverOn) return true;
  return answers.dpmsCapable && answers.dpmsEnabled && answers.powerLevel != DPMSModeOn;
}

bool sleepWatchable(const DisplayPowerAnswers& answers) {
  return answers.hasScreenSaver || answers.dpmsCapable;
}

bool queryDpmsCapable(Display* display) {
  int event = 0;
  int error = 0;
  return DPMSQueryExtension(display, &event, &error) && DPMSCapable(display);
}

void readDpmsInfo(Display* display, DisplayPowerAnswers& answers) {
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  if (DPMSInfo(display, &level, &enabled)) {
    answers.dpmsEnabled = enabled != False;
    answers.powerLevel = level;
  } else {
    answers.dpmsEnabled = false;
    answers.powerLevel = DPMSModeOn;
  }
}

std::expected<void, PowerFailure> wakeDisplays(X11Connection& connection, bool dpmsCapable) {
  Display* display = connection.get();
  DisplayPowerAnswers answers{.dpmsCapable = dpmsCapable};
  // Read each time: the user may turn DPMS on or off at any moment (`xset +dpms`, `xset -dpms`).
  if (dpmsCapable) readDpmsInfo(display, answers);
  const unsigned long firstWakeSerial = NextRequest(display);
  XResetScreenSaver(display);
  if (forcesDpmsOn(answers)) DPMSForceLevel(display, DPMSModeOn);
  if (wakeFailed(connection.syncAndTakeErrors(), firstWakeSerial))
    return std::unexpected(PowerFailure::refused);
  return {};
}

}  // namespace varnex::platform::linux_x11

#pragma once

#include "support/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

namespace varnex::testing_support {

// Runs the event loop until `done` holds; fails the test after a few real seconds, which only a broken
// build reaches (every wait that a test means is on a stepped clock).
inline bool spinUntil(const std::function<bool()>& done) {
  application();
  QElapsedTimer guard;
  guard.start();
  while (!done()) {
    if (guard.elapsed() > 10'000) {
      ADD_FAILURE() << "the event loop did not reach the expected state";
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs the event loop until `done` holds, for at most `seconds` of real time (a guard for waits on real
// processes, such as a mount or a WebDAV client); says whether it held.
inline bool spinFor(const std::function<bool()>& done, int seconds) {
  application();
  return waitUntil(done, std::chrono::seconds(seconds));
}

}  // namespace varnex::testing_support

#pragma once

#include <cstdint>
#include <functional>

namespace varnex::platform::linux_x11 {

// Desktop changes this program must undo even when it is ended by SIGTERM, SIGINT or SIGHUP (a moved
// main display, a virtual display). Signal handlers may not call Xlib, so the handler only writes the
// signal's number to a pipe; a watcher thread then runs every registered undo, each with its own X
// connection, and ends the process with the signal's default action.
//
// `add` returns a ticket for `remove`; an undo that its owner has run itself is removed first, under the
// same lock the watcher holds while it runs them, so an undo never runs twice.
class TerminationRestore {
 public:
  static std::uint64_t add(std::function<void()> undo);
  static void remove(std::uint64_t ticket);
};

}  // namespace varnex::platform::linux_x11

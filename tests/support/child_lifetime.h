#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace varnex::testing_support {

// Call in a child a test forked, before exec: the kernel ends the child with SIGKILL when the test
// process ends for any reason, a crash or a time-out's kill included, so no X server, bus, keyring or
// sound server outlives its test. `parent` is the test's pid taken before the fork: a parent that died
// before the signal was armed ends the child at once. The signal follows the forking thread, and tests
// start their children from the main thread.
inline void endWithTestProcess(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
}

// The same for a child started through a QProcess; call before start(). (A template, so that this header
// stays free of Qt for the files that include X11's headers first.)
template <class Process>
void endsWithTest(Process& process) {
  process.setChildProcessModifier([parent = ::getpid()] { endWithTestProcess(parent); });
}

}  // namespace varnex::testing_support

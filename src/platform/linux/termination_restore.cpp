#include "platform/linux/termination_restore.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace varnex::platform::linux_x11 {
namespace {

struct Book {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> undos;
  std::uint64_t next = 1;
};

Book& book() {
  static Book* b = new Book;  // never destroyed: the watcher may use it while the process exits
  return *b;
}

int pipeEnds[2] = {-1, -1};

void onSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  // Only an async-signal-safe write here; a full pipe means a signal is already on its way.
  if (write(pipeEnds[1], &byte, 1) != 1) {
  }
}

void watch() {
  unsigned char byte = 0;
  while (read(pipeEnds[0], &byte, 1) != 1) {
  }
  {
    auto& b = book();
    std::lock_guard lock(b.mutex);
    for (auto& [ticket, undo] : b.undos) undo();
    b.undos.clear();
  }
  const int number = byte;
  signal(number, SIG_DFL);
  raise(number);
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction previous {};
      sigaction(number, nullptr, &previous);
      // A signal the process was told to ignore stays ignored.
      if (previous.sa_handler == SIG_IGN) continue;
      sigaction(number, &action, nullptr);
    }
  });
}

}  // namespace

std::uint64_t TerminationRestore::add(std::function<void()> undo) {
  installOnce();
  auto& b = book();
  std::lock_guard lock(b.mutex);
  const std::uint64_t ticket = b.next++;
  b.undos.emplace(ticket, std::move(undo));
  return ticket;
}

void TerminationRestore::remove(std::uint64_t ticket) {
  auto& b = book();
  std::lock_guard lock(b.mutex);
  b.undos.erase(ticket);
}

}  // namespace varnex::platform::linux_x11

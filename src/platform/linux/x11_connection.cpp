/*
 * Opens Xlib connections and sends their X protocol errors to per-connection records instead of
 * Xlib's default handler, which ends the process. One process-wide handler, installed before the
 * first open, looks up each error's Display in a shared, mutex-guarded table. A connection is
 * added to that table when it opens and removed when it is destroyed. Between those points its
 * owner reads and clears the record after an XSync round trip.
 */
#include "platform/linux/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace varnex::platform::linux_x11 {
namespace {

// Xlib has one error handler per process. Ours records errors of our own connections and hands the
// others to the handler it replaced, so another library's X use keeps its own behaviour.
struct ErrorBook {
  std::mutex mutex;
  // Holds an entry only while its connection is open; errors on any Display not found here go to
  // the previous handler.
  std::unordered_map<Display*, X11Connection::Errors> errors;  // every connection opened here
  // The handler in place before ours, possibly null; set once under the mutex.
  XErrorHandler previous = nullptr;
};

// A function-local static, built on first use with thread-safe initialisation, so the handler and
// the connections share one table.
ErrorBook& errorBook() {
  static ErrorBook book;
  return book;
}

int recordError(Display* display, XErrorEvent* event) {
  auto& book = errorBook();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(book.mutex);
    const auto found = book.errors.find(display);
    if (found != book.errors.end()) {
      auto& errors = found->second;
      // A zero code means nothing has been recorded since the last take, because X error codes are
      // nonzero; later errors only move lastSerial.
      if (errors.firstCode == 0) {
        errors.firstCode = event->error_code;
        errors.firstSerial = event->serial;
      }
      errors.lastSerial = event->serial;
      return 0;
    }
    previous = book.previous;
  }
  // Called after the lock is released so a foreign handler never runs while holding our mutex;
  // with no previous handler the error is dropped.
  return previous != nullptr ? previous(display, event) : 0;
}

void installErrorHandler() {
  static std::once_flag once;
  // Installing only once keeps `previous` from ever becoming recordError itself, which would make
  // errors of unknown displays call it again and again.
  std::call_once(once, [] {
    auto& book = errorBook();
    std::lock_guard lock(book.mutex);
    book.previous = XSetErrorHandler(recordError);
  });
}

}  // namespace

std::expected<std::unique_ptr<X11Connection>, PlatformError> X11Connection::open(std::string_view name) {
  installErrorHandler();
  const std::string text(name);
  Display* display = XOpenDisplay(text.empty() ? nullptr : text.c_str());
  if (display == nullptr) return std::unexpected(PlatformError::noDisplayServer);
  {
    auto& book = errorBook();
    std::lock_guard lock(book.mutex);
    // Registered before the caller can send any request, so even the first request's errors are
    // recorded; a reused Display address starts from an empty record.
    book.errors[display] = {};
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  // The display is closed before its entry is erased, so any errors raised while closing are still
  // recorded rather than passed to the previous handler.
  XCloseDisplay(display_);
  auto& book = errorBook();
  std::lock_guard lock(book.mutex);
  book.errors.erase(display_);
}

int X11Connection::syncAndTakeError() { return syncAndTakeErrors().firstCode; }

X11Connection::Errors X11Connection::syncAndTakeErrors() {
  // False keeps queued events; the round trip makes every error of earlier requests reach
  // recordError before the record is read.
  XSync(display_, False);
  auto& book = errorBook();
  std::lock_guard lock(book.mutex);
  // Returns the record and resets it to all zeros in one step under the lock.
  return std::exchange(book.errors[display_], {});
}

std::expected<std::unique_ptr<X11Connection>, PlatformError> X11Connection::openWithRandr15(
    std::string_view name) {
  auto connection = open(name);
  if (!connection) return connection;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  Display* display = (*connection)->get();
  if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
      major * 100 + minor < 105) {
    // Returning here destroys the opened connection, which closes the display.
    return std::unexpected(PlatformError::extensionMissing);
  }
  return connection;
}

}  // namespace varnex::platform::linux_x11

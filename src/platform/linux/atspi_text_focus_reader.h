#pragma once

#include "platform/text_focus_reader.h"
#include "session/text_focus.h"

#include <QDBusConnection>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(textFocusLog)

// Text focus through AT-SPI2, the accessibility service of Linux desktops: applications publish their
// widgets on a bus of their own (the accessibility bus, whose address the session bus hands out), and we
// ask the frontmost application's widgets which one has the keyboard focus, what it is and where.
//
// Why Qt DBus here rather than libatspi in the platform layer: libatspi keeps process-wide state tied to
// the GLib main context, which Qt runs on the main thread, while our reads must run on a worker thread
// of their own with a short time limit on every call (a hung application must cost little). Plain D-Bus
// calls on a connection used only by that worker give exactly that, and the runtime already has Qt.
namespace varnex::platform {

namespace atspi {

// The parts of AT-SPI2's D-Bus interface the reader uses (the numbers are the interface's own).
inline constexpr std::uint32_t kRoleComboBox = 11;
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kRoleText = 61;
inline constexpr std::uint32_t kRoleEntry = 79;

inline constexpr int kStateActive = 1;
inline constexpr int kStateEditable = 7;
inline constexpr int kStateEnabled = 8;
inline constexpr int kStateFocused = 12;
inline constexpr int kStateShowing = 25;
inline constexpr int kStateManagesDescendants = 31;

// Roles that take typed text: single-line fields (entry, password text), multi-line text (text) and
// combo boxes. Whether one is editable right now is its state's business.
[[nodiscard]] bool isTextFieldRole(std::uint32_t role);

// A box as AT-SPI2 reports extents: pixels of the X screen, origin at its top-left.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The insertion point drawn before the character at the caret's offset: the left edge of that
// character's box. At the end of the text some toolkits have no box with a height there; the right edge
// of the character before it stands in. The insertion point is widened to 2 pixels and clipped to the
// field's frame; nullopt when neither box has a height or nothing is left after clipping.
[[nodiscard]] std::optional<session::GlobalRect> caretFrame(const std::optional<Box>& atOffset,
                                                            const std::optional<Box>& beforeOffset,
                                                            const session::GlobalRect& field);

// The accessibility bus's address, as the session bus's "org.a11y.Bus" service tells it (asking may
// start the service). nullopt when the session bus has no such service or it does not answer in time.
[[nodiscard]] std::optional<QString> accessibilityBusAddress(const QDBusConnection& sessionBus,
                                                             int timeoutMs);

}  // namespace atspi

// Reads the focused text field of an application through AT-SPI2 (see the namespace comment). A read
// finds the application of the process on the accessibility bus, its focused accessible (the last one
// while it keeps the focus, else by a bounded walk through the showing widgets of its active window),
// checks it is an enabled, editable text role, and reads its frame and the insertion point after the
// selection (or the caret) in screen coordinates.
//
// Results: "none" when the process is 0, nothing is focused, the focus is not in an editable text field,
// or the field is not on the display; "unavailable" when the accessibility bus cannot be reached, the
// application is not on it (it publishes no accessibility), or it does not answer in time.
//
// Created and destroyed on the main thread, which calls every method. The reads run one after another on
// the worker thread "app.orvanta.text-focus", each D-Bus call limited to kCallTimeoutMs; results come back
// to the main thread through its event loop. Destroying the reader waits for a read under way (at most a
// few call time-outs) and drops results not yet delivered.
class AtspiTextFocusReader final : public TextFocusReader {
 public:
  static constexpr int kCallTimeoutMs = 40;
  // A walk through an application's widgets in search of the focus stops after this many of them and
  // reports the focus unreadable: a few hundred widgets take a few milliseconds, and an application
  // showing more is usually a document whose focus we would not find in time anyway.
  static constexpr int kMaxSearchedAccessibles = 400;

  // `busAddress`: the accessibility bus, as `sessionBus` handed it out (atspi::accessibilityBusAddress).
  // When that bus goes away, reads ask the session bus for its new address.
  AtspiTextFocusReader(QDBusConnection sessionBus, QString busAddress);
  ~AtspiTextFocusReader() override;
  AtspiTextFocusReader(const AtspiTextFocusReader&) = delete;
  AtspiTextFocusReader& operator=(const AtspiTextFocusReader&) = delete;

  [[nodiscard]] bool tracksFocus() const override { return true; }
  void read(std::int64_t processID, const PixelRect& display, Done done) override;
  void forgetPrevious() override;

 private:
  class Worker;

  QObject home_;  // main thread: results are delivered in its name
  QThread thread_;
  QObject* workerContext_;          // lives on thread_; jobs are posted in its name
  std::unique_ptr<Worker> worker_;  // touched only on thread_
};

// The reader `makeTextFocusReader()` picks, asked of a given session bus (tests pass a private one).
[[nodiscard]] std::unique_ptr<TextFocusReader> makeTextFocusReader(const QDBusConnection& sessionBus);

}  // namespace varnex::platform

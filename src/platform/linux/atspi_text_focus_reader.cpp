/*
 * Answers which text field of a given process has the keyboard focus, and where its frame and
 * insertion point lie, by querying AT-SPI2 over D-Bus. The public reader posts each request to a
 * worker object on its own thread; the Worker connects to the accessibility bus, finds the
 * process's applications in the registry, locates the focused accessible, checks its role and
 * states, and reads extents and caret through blocking calls with short time-outs. Results travel
 * back to the main thread through postToMainThread. The Worker keeps caches of bus-name owners,
 * the last focused accessible and the last editable field, which decide when the snapshot
 * identifier advances.
 */
#include "platform/linux/atspi_text_focus_reader.h"
#include "platform/linux/main_thread.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QMetaObject>

#include <algorithm>
#include <array>
#include <atomic>
#include <expected>
#include <map>
#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(textFocusLog, "app.orvanta.TextFocus")

namespace varnex::platform {

using session::GlobalRect;
using session::TextFocusRect;
using session::TextFocusSnapshot;
using State = TextFocusSnapshot::State;

namespace atspi {

bool isTextFieldRole(std::uint32_t role) {
  return role == kRoleText || role == kRoleEntry || role == kRolePasswordText || role == kRoleComboBox;
}

// Example: atOffset {100, 50, 8, 16} in field {90, 45, 200, 30} gives the insertion {100, 50, 0,
// 16}, then left 100, top 50, right min(102, 290) = 102, bottom min(66, 75) = 66, so the result is
// {100, 50, 2, 16}.
std::optional<GlobalRect> caretFrame(const std::optional<Box>& atOffset,
                                     const std::optional<Box>& beforeOffset, const GlobalRect& field) {
  std::optional<GlobalRect> insertion;
  if (atOffset && atOffset->height > 0) {
    insertion = GlobalRect{static_cast<double>(atOffset->x), static_cast<double>(atOffset->y), 0,
                           static_cast<double>(atOffset->height)};
  } else if (beforeOffset && beforeOffset->height > 0) {
    // The fallback places the insertion at the right edge of the previous character: a box {100,
    // 50, 8, 16} puts it at x 108.
    insertion =
        GlobalRect{static_cast<double>(beforeOffset->x) + beforeOffset->width,
                   static_cast<double>(beforeOffset->y), 0, static_cast<double>(beforeOffset->height)};
  } else {
    return std::nullopt;
  }
  const double left = std::max(insertion->x, field.x);
  const double top = std::max(insertion->y, field.y);
  const double right = std::min(insertion->x + 2.0, field.x + field.width);
  const double bottom = std::min(insertion->y + insertion->height, field.y + field.height);
  // An insertion at x 295 in a field ending at 290 gives left 295 and right 290, so nothing is
  // left and nullopt follows.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return GlobalRect{left, top, right - left, bottom - top};
}

// Blocks the calling thread for up to timeoutMs; an error reply, a reply without exactly one
// argument, or an empty address all give nullopt.
std::optional<QString> accessibilityBusAddress(const QDBusConnection& sessionBus, int timeoutMs) {
  if (!sessionBus.isConnected()) return std::nullopt;
  const auto request =
      QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                     QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
  const QDBusMessage reply = sessionBus.call(request, QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
  QString address = reply.arguments().front().toString();
  if (address.isEmpty()) return std::nullopt;
  return address;
}

}  // namespace atspi

namespace {

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
const QString kText = QStringLiteral("org.a11y.atspi.Text");
constexpr std::uint32_t kScreenCoordinates = 0;
// Bounds the session-bus request made whenever the accessibility bus must be looked up again.
constexpr int kAddressTimeoutMs = 500;

// One accessible: the bus name of its application and its object path there.
struct Ref {
  QString bus;
  QString path;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// The state set as the interface sends it: two 32-bit words, bit n of the set at bit n % 32 of word n / 32.
struct States {
  std::array<std::uint32_t, 2> words{};
  [[nodiscard]] bool has(int state) const {
    return ((words[static_cast<std::size_t>(state / 32)] >> (state % 32)) & 1U) != 0;
  }
};

struct Focused {
  Ref ref;
  States states;
};

// A read that could not complete: the bus or the application did not answer, or answered nonsense.
struct Unreadable {};

template <typename T>
using Answer = std::expected<T, Unreadable>;

// Decodes a GetChildren reply; anything that is not a D-Bus argument with signature a(so) gives
// nullopt, and an empty array gives an empty list.
std::optional<std::vector<Ref>> refList(const QVariant& value) {
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("a(so)")) return std::nullopt;
  std::vector<Ref> refs;
  argument.beginArray();
  while (!argument.atEnd()) {
    QString bus;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> bus >> path;
    argument.endStructure();
    refs.push_back({bus, path.path()});
  }
  argument.endArray();
  return refs;
}

std::optional<atspi::Box> boxOfStructure(const QVariant& value) {
  if (value.userType() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("(iiii)")) return std::nullopt;
  atspi::Box box;
  argument.beginStructure();
  argument >> box.x >> box.y >> box.width >> box.height;
  argument.endStructure();
  return box;
}

// Accepts only a value that arrived as a D-Bus int32; an unsigned or other type fails instead of
// being converted.
std::optional<std::int32_t> int32Of(const QVariant& value) {
  if (value.userType() != QMetaType::Int) return std::nullopt;
  return value.toInt();
}

}  // namespace

// The reader's state and its D-Bus work; lives on the reader's thread.
class AtspiTextFocusReader::Worker {
 public:
  Worker(QDBusConnection sessionBus, QString address)
      : sessionBus_(std::move(sessionBus)), address_(std::move(address)) {}
  ~Worker() { disconnect(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  TextFocusSnapshot read(std::int64_t processID, const PixelRect& display);
  void forgetPrevious() { previous_.reset(); }

 private:
  // Clearing previous_ means the next editable result, even on the same field, gets a new
  // identifier.
  TextFocusSnapshot none() {
    previous_.reset();
    return {State::none, identifier_, std::nullopt, std::nullopt};
  }
  // Leaves previous_ alone, so a passing failure does not change the identifier of a field that
  // stays focused.
  [[nodiscard]] TextFocusSnapshot unavailable() const {
    return {State::unavailable, identifier_, std::nullopt, std::nullopt};
  }

  bool connected();
  void disconnect();
  Answer<QList<QVariant>> call(const Ref& target, const QString& interface, const QString& method,
                               const QList<QVariant>& arguments = {});
  Answer<States> states(const Ref& target);
  Answer<std::vector<Ref>> children(const Ref& target);
  Answer<std::vector<Ref>> applicationsOf(std::int64_t processID);
  Answer<std::optional<Focused>> focusIn(const std::vector<Ref>& applications);
  Answer<std::optional<Focused>> searchFocus(const Ref& application);
  std::optional<GlobalRect> caret(const Ref& field, const GlobalRect& frame);
  std::optional<atspi::Box> characterBox(const Ref& field, std::int32_t offset);

  QDBusConnection sessionBus_;
  QString address_;
  // Qt registers connections by name process-wide, so each attempt gets its own name from the
  // serial below.
  QString connectionName_;
  std::optional<QDBusConnection> bus_;
  std::map<QString, std::int64_t> processOfBusName_;  // unique bus names are never reused on one bus
  std::optional<Ref> lastFocused_;                    // any role: spares a search while the focus stays
  std::optional<Ref> previous_;                       // the field of the last editable result
  // Advanced whenever an editable result concerns a different field than previous_; 0 before the
  // first.
  std::uint64_t identifier_ = 0;
};

// Reuses a live connection; otherwise drops a dead one and its address, fetches an address if none
// is known, and opens a new named connection. Returns false when no address or connection could be
// had, which read reports as unavailable.
bool AtspiTextFocusReader::Worker::connected() {
  if (bus_ && bus_->isConnected()) return true;
  if (bus_) {
    // The bus went away (its launcher restarted, or the session is ending): a new one has a new address.
    qCWarning(textFocusLog) << "the accessibility bus closed; asking the session bus for it again";
    disconnect();
    address_.clear();
  }
  if (address_.isEmpty()) {
    address_ = atspi::accessibilityBusAddress(sessionBus_, kAddressTimeoutMs).value_or(QString());
    if (address_.isEmpty()) return false;
  }
  static std::atomic<int> serial{0};
  connectionName_ = QStringLiteral("varnex-text-focus-%1").arg(serial.fetch_add(1));
  auto connection = QDBusConnection::connectToBus(address_, connectionName_);
  if (connection.isConnected()) {
    bus_ = std::move(connection);
    return true;
  }
  // This address leads nowhere: the next read asks for the bus again.
  QDBusConnection::disconnectFromBus(connectionName_);
  address_.clear();
  return false;
}

// The caches hold bus names and accessibles of this bus only, so they go with the connection.
void AtspiTextFocusReader::Worker::disconnect() {
  if (!bus_) return;
  bus_.reset();
  QDBusConnection::disconnectFromBus(connectionName_);
  processOfBusName_.clear();
  lastFocused_.reset();
}

// Requires a connected bus_; blocks for up to kCallTimeoutMs, and an error reply or time-out
// becomes Unreadable.
Answer<QList<QVariant>> AtspiTextFocusReader::Worker::call(const Ref& target, const QString& interface,
                                                           const QString& method,
                                                           const QList<QVariant>& arguments) {
  auto request = QDBusMessage::createMethodCall(target.bus, target.path, interface, method);
  request.setArguments(arguments);
  const QDBusMessage reply = bus_->call(request, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) return std::unexpected(Unreadable{});
  return reply.arguments();
}

Answer<States> AtspiTextFocusReader::Worker::states(const Ref& target) {
  const auto reply = call(target, kAccessible, QStringLiteral("GetState"));
  if (!reply || reply->size() != 1) return std::unexpected(Unreadable{});
  const auto words = qdbus_cast<QList<std::uint32_t>>(reply->front());
  if (words.size() != 2) return std::unexpected(Unreadable{});
  return States{{words[0], words[1]}};
}

Answer<std::vector<Ref>> AtspiTextFocusReader::Worker::children(const Ref& target) {
  const auto reply = call(target, kAccessible, QStringLiteral("GetChildren"));
  if (!reply || reply->size() != 1) return std::unexpected(Unreadable{});
  auto refs = refList(reply->front());
  if (!refs) return std::unexpected(Unreadable{});
  return std::move(*refs);
}

// Rebuilds the owner cache from the current registry list, so names no longer listed are
// forgotten, and names whose process lookup failed stay uncached and are asked again next time.
// Example: processID 1234, cache {:1.5 → 1234}, registry lists :1.5 and :1.9 (answers 999): result
// [:1.5], cache {:1.5 → 1234, :1.9 → 999}.
Answer<std::vector<Ref>> AtspiTextFocusReader::Worker::applicationsOf(std::int64_t processID) {
  // The registry's root lists every application on the bus; the bus daemon knows the process behind
  // each connection.
  const auto all = children(
      {QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")});
  if (!all) return std::unexpected(Unreadable{});
  std::map<QString, std::int64_t> known;
  std::vector<Ref> matching;
  for (const Ref& application : *all) {
    auto process = processOfBusName_.find(application.bus);
    std::int64_t owner = 0;
    if (process != processOfBusName_.end()) {
      owner = process->second;
    } else {
      const auto reply =
          call({QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus")},
               QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"),
               {application.bus});
      if (!reply || reply->size() != 1) continue;  // gone since the list was made, or not a local process
      owner = static_cast<std::int64_t>(reply->front().toUInt());
    }
    known[application.bus] = owner;
    if (owner == processID) matching.push_back(application);
  }
  processOfBusName_ = std::move(known);
  return matching;
}

// Tries the remembered accessible first, if its application is among those given and it still
// reports focused; otherwise searches each application in turn. A later application's focus wins
// over an earlier unreadable one; Unreadable comes back only when nothing was found and some
// search failed.
Answer<std::optional<Focused>> AtspiTextFocusReader::Worker::focusIn(const std::vector<Ref>& applications) {
  if (lastFocused_) {
    const bool ours =
        std::ranges::any_of(applications, [&](const Ref& a) { return a.bus == lastFocused_->bus; });
    if (ours) {
      if (const auto s = states(*lastFocused_); s && s->has(atspi::kStateFocused)) {
        return Focused{*lastFocused_, *s};
      }
    }
  }
  lastFocused_.reset();
  bool unreadable = false;
  for (const Ref& application : applications) {
    const auto found = searchFocus(application);
    if (!found) {
      unreadable = true;
      continue;
    }
    if (*found) {
      lastFocused_ = (*found)->ref;
      return found;
    }
  }
  if (unreadable) return std::unexpected(Unreadable{});
  return std::nullopt;
}

Answer<std::optional<Focused>> AtspiTextFocusReader::Worker::searchFocus(const Ref& application) {
  const auto windows = children(application);
  if (!windows) return std::unexpected(Unreadable{});
  struct Visit {
    Ref ref;
    std::optional<States> known;
  };
  // The focus is in the active window; a toolkit that marks no window active has all of them searched.
  std::vector<Visit> active;
  std::vector<Visit> inactive;
  // One budget covers the windows and every descendant whose states are read; running out makes
  // the whole search Unreadable rather than a partial answer.
  int budget = kMaxSearchedAccessibles;
  for (const Ref& window : *windows) {
    if (--budget < 0) return std::unexpected(Unreadable{});
    const auto s = states(window);
    if (!s) continue;  // closed while we looked
    if (s->has(atspi::kStateFocused)) return Focused{window, *s};
    (s->has(atspi::kStateActive) ? active : inactive).push_back({window, *s});
  }
  // Active windows only, when there are any; their states are already known and carried in the
  // visits.
  std::vector<Visit> pending = active.empty() ? std::move(inactive) : std::move(active);
  // The stack is popped from the back, so reversing makes windows be visited in the order the
  // application lists them.
  std::ranges::reverse(pending);
  // Depth first through what is showing. Lists and tables that manage their descendants are not
  // entered: their children are made on demand and can be countless.
  while (!pending.empty()) {
    const Visit visit = std::move(pending.back());
    pending.pop_back();
    States s;
    if (visit.known) {
      s = *visit.known;
    } else {
      if (--budget < 0) return std::unexpected(Unreadable{});
      const auto read = states(visit.ref);
      if (!read) continue;
      if (read->has(atspi::kStateFocused)) return Focused{visit.ref, *read};
      s = *read;
    }
    if (!s.has(atspi::kStateShowing) || s.has(atspi::kStateManagesDescendants)) continue;
    const auto below = children(visit.ref);
    if (!below) continue;
    // Caps the stack itself, so a widget with very many children ends the search before they are
    // pushed.
    if (pending.size() + below->size() > static_cast<std::size_t>(kMaxSearchedAccessibles)) {
      return std::unexpected(Unreadable{});
    }
    // Pushed in reverse so the first child is popped first, keeping the walk in the listed order.
    for (auto child = below->rbegin(); child != below->rend(); ++child)
      pending.push_back({*child, std::nullopt});
  }
  return std::nullopt;
}

// GetCharacterExtents answers with four separate int32 arguments; any other shape gives nullopt.
std::optional<atspi::Box> AtspiTextFocusReader::Worker::characterBox(const Ref& field, std::int32_t offset) {
  const auto reply = call(field, kText, QStringLiteral("GetCharacterExtents"), {offset, kScreenCoordinates});
  if (!reply || reply->size() != 4) return std::nullopt;
  const auto x = int32Of((*reply)[0]);
  const auto y = int32Of((*reply)[1]);
  const auto width = int32Of((*reply)[2]);
  const auto height = int32Of((*reply)[3]);
  if (!x || !y || !width || !height) return std::nullopt;
  return atspi::Box{*x, *y, *width, *height};
}

std::optional<GlobalRect> AtspiTextFocusReader::Worker::caret(const Ref& field, const GlobalRect& frame) {
  // The insertion point after the selection, as the viewer keeps in view where typing goes on; without a
  // selection, the caret.
  const auto offsetReply = call(field, QStringLiteral("org.freedesktop.DBus.Properties"),
                                QStringLiteral("Get"), {kText, QStringLiteral("CaretOffset")});
  if (!offsetReply || offsetReply->size() != 1) return std::nullopt;
  // Properties.Get wraps the value in a variant, which is unwrapped before the int32 check.
  const auto caretOffset = int32Of(qdbus_cast<QDBusVariant>(offsetReply->front()).variant());
  if (!caretOffset) return std::nullopt;
  const auto count = call(field, kText, QStringLiteral("GetNSelections"));
  if (!count || count->size() != 1) return std::nullopt;
  const auto selections = int32Of(count->front());
  if (!selections) return std::nullopt;
  std::int32_t insertion = *caretOffset;
  if (*selections > 0) {
    const auto range = call(field, kText, QStringLiteral("GetSelection"), {std::int32_t{0}});
    if (!range || range->size() != 2) return std::nullopt;
    const auto start = int32Of((*range)[0]);
    const auto end = int32Of((*range)[1]);
    if (!start || !end || *start < 0 || *end < 0) return std::nullopt;
    // The larger end is used whatever the selection's direction: a selection from 7 back to 3
    // gives 7.
    insertion = std::max(*start, *end);
  }
  if (insertion < 0) return std::nullopt;  // the field has no caret
  const auto atOffset = characterBox(field, insertion);
  std::optional<atspi::Box> before;
  // The previous character is read only when the one at the insertion has no usable box and there
  // is a previous character.
  if ((!atOffset || atOffset->height <= 0) && insertion > 0) before = characterBox(field, insertion - 1);
  return atspi::caretFrame(atOffset, before, frame);
}

// Order matters: connection, application, focus, then role and states, and only then extents and
// caret. Failures to reach or read give unavailable, while a missing or non-editable focus gives
// none and clears previous_.
TextFocusSnapshot AtspiTextFocusReader::Worker::read(std::int64_t processID,
                                                     const PixelRect& display) {
  if (processID < 1) return none();
  if (!connected()) return unavailable();
  const auto applications = applicationsOf(processID);
  // An application that is not on the bus publishes no accessibility: its focus cannot be read.
  if (!applications || applications->empty()) return unavailable();
  const auto focus = focusIn(*applications);
  if (!focus) return unavailable();
  if (!*focus) return none();
  const Ref element = (*focus)->ref;
  const States& states = (*focus)->states;

  const auto roleReply = call(element, kAccessible, QStringLiteral("GetRole"));
  if (!roleReply || roleReply->size() != 1 || roleReply->front().userType() != QMetaType::UInt) {
    return unavailable();
  }
  if (!atspi::isTextFieldRole(roleReply->front().toUInt())) return none();
  // States come from the focus search, so no further GetState call is made here.
  if (!states.has(atspi::kStateEnabled) || !states.has(atspi::kStateEditable)) return none();

  const auto extentsReply = call(element, kComponent, QStringLiteral("GetExtents"), {kScreenCoordinates});
  if (!extentsReply || extentsReply->size() != 1) return unavailable();
  const auto extents = boxOfStructure(extentsReply->front());
  if (!extents) return unavailable();
  const GlobalRect frame{static_cast<double>(extents->x), static_cast<double>(extents->y),
                         static_cast<double>(extents->width), static_cast<double>(extents->height)};
  const GlobalRect bounds{static_cast<double>(display.origin.x), static_cast<double>(display.origin.y),
                          static_cast<double>(display.size.width), static_cast<double>(display.size.height)};
  // Normalized against the display's bounds; no result means the field is not on this display,
  // reported as none.
  const auto field = TextFocusSnapshot::normalized(frame, bounds);
  if (!field) return none();

  // Example: reads of field A, A, then B give identifiers 1, 1, 2; a none in between would make
  // the next A count as new.
  if (previous_ != element) {
    ++identifier_;
    previous_ = element;
  }
  std::optional<TextFocusRect> caretRect;
  // A missing caret still yields an editable snapshot, just without a caret rectangle.
  if (const auto insertion = caret(element, frame))
    caretRect = TextFocusSnapshot::normalized(*insertion, bounds);
  return {State::editable, identifier_, field, caretRect};
}

// Jobs posted in workerContext_'s name run on thread_, because the context object is moved there
// before the thread starts.
AtspiTextFocusReader::AtspiTextFocusReader(QDBusConnection sessionBus, QString busAddress)
    : workerContext_(new QObject),
      worker_(std::make_unique<Worker>(std::move(sessionBus), std::move(busAddress))) {
  thread_.setObjectName(QStringLiteral("app.orvanta.text-focus"));
  workerContext_->moveToThread(&thread_);
  thread_.start();
}

// The order matters: the thread stops first, so no job is running when the context and then the
// Worker are destroyed.
AtspiTextFocusReader::~AtspiTextFocusReader() {
  // Jobs still queued on the thread are dropped with its context; results posted to home_ are dropped
  // with it. The worker (and its connection) goes only after the thread stopped using it.
  thread_.quit();
  thread_.wait();
  delete workerContext_;
  worker_.reset();
}

// Captures raw pointers to the worker and home_; both outlive every job, as the destructor stops
// the thread before freeing either. The snapshot is copied into the main-thread callback.
void AtspiTextFocusReader::read(std::int64_t processID, const PixelRect& display, Done done) {
  QMetaObject::invokeMethod(
      workerContext_,
      [worker = worker_.get(), home = &home_, processID, display, done = std::move(done)]() mutable {
        TextFocusSnapshot snapshot = worker->read(processID, display);
        postToMainThread(home, [done = std::move(done), snapshot](QObject&) { done(snapshot); });
      },
      Qt::QueuedConnection);
}

// Queued like reads, so it takes effect after reads already requested and before later ones.
void AtspiTextFocusReader::forgetPrevious() {
  QMetaObject::invokeMethod(
      workerContext_, [worker = worker_.get()] { worker->forgetPrevious(); }, Qt::QueuedConnection);
}

}  // namespace varnex::platform

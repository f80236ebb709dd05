/*
 * Wraps the test viewer so that a window or a line-based command reader can answer one invitation,
 * follow the session and send input. `answer` sets the session up and then starts a 50 ms poll. On
 * each tick `check` reads the control channel's state, the frame count and the ICE state, and
 * `emitOnce` turns the first sign of each stage into a single `onEvent` line, guarded by its own
 * flag. The input methods build a typed input message and send it through the viewer. `runCommand`
 * turns one text line into one of those calls, and `webCodeForEvdevKey` maps evdev numbers to web
 * codes that the host's key table accepts.
 */
#include "support/try_viewer/try_viewer.h"

#include "platform/linux/x11_key_table.h"

#include <array>
#include <chrono>
#include <sstream>
#include <utility>

namespace varnex::try_viewer {
namespace {

// Only the local addresses are taken from the options; every other field keeps the library's
// default.
rtc::PeerConnectionConfiguration configurationFor(const TryViewer::Options& options) {
  rtc::PeerConnectionConfiguration configuration;
  configuration.localAddresses = options.localAddresses;
  return configuration;
}

// Seconds since the Unix epoch as a double, handed to the viewer's `answer`, whose failure covers
// an expired invitation.
double wallClockNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Label looked up among the host's channels in `check`; its open and closed states mark the start
// and end of the session.
constexpr const char* kControlChannel = "brevont.control.v1";

}  // namespace

// `factory_` is declared before `viewer_`, so it is already constructed when the viewer takes it.
// The timer is only set up here and starts after a successful `answer`.
TryViewer::TryViewer(const Options& options) : viewer_(factory_, configurationFor(options)) {
  // Session events are noticed by looking: the test viewer records, it does not call back.
  poll_.setInterval(50);
  connect(&poll_, &QTimer::timeout, this, [this] { check(); });
}

TryViewer::~TryViewer() = default;

// The checks run in order, and the poll starts only once all three pass, so a failed answer never
// produces events.
std::expected<std::string, std::string> TryViewer::answer(const std::string& invitation) {
  if (!viewer_.peer().connection) return std::unexpected("the peer connection could not be made");
  auto answered = viewer_.answer(invitation, wallClockNow());
  if (!answered) return std::unexpected("the invitation could not be read: it is damaged, or it has expired");
  if (!viewer_.watchVideo()) return std::unexpected("the invitation offers no video");
  poll_.start();
  viewer_.keepAlive();
  return *answered;
}

// The flag is set even when no handler is installed, so an event missed while `onEvent` was empty
// is not replayed later.
void TryViewer::emitOnce(bool& flag, const std::string& line) {
  if (flag) return;
  flag = true;
  if (onEvent) onEvent(line);
}

// Example: on one tick the control channel is open and emits "connected". On a later tick
// `frames()` is above zero and the picture is 1600 by 1200, which emits "picture 1600x1200". Each
// of these is emitted only on its first occurrence.
void TryViewer::check() {
  const auto ice = viewer_.connection().iceConnectionState();
  auto* control = viewer_.hostChannel(kControlChannel);
  const bool controlOpen = control != nullptr && control->channel().state() == rtc::DataChannelState::open;
  if (controlOpen) emitOnce(connected_, "connected");
  // The picture is asked for only after a frame has arrived; if it is still empty, the next tick
  // tries again.
  if (viewer_.frames() > 0) {
    const auto shown = viewer_.picture();
    if (shown)
      emitOnce(pictured_, "picture " + std::to_string(shown->width) + "x" + std::to_string(shown->height));
  }
  // A closed control channel or a disconnected ICE state ends the session only after `connected_`
  // is set, whereas failed or closed ICE ends it at any time.
  const bool channelClosed =
      connected_ && control != nullptr && control->channel().state() == rtc::DataChannelState::closed;
  const bool iceEnded = ice == rtc::IceConnectionState::failed || ice == rtc::IceConnectionState::closed ||
                        (connected_ && ice == rtc::IceConnectionState::disconnected);
  // Stopping the timer makes "closed" the last event; if both conditions hold together, it is
  // still emitted once.
  if (channelClosed || iceEnded) {
    poll_.stop();
    emitOnce(closed_, "closed");
  }
}

// False until an offer has been read, and false when the offer does not grant control.
bool TryViewer::controlAllowed() const {
  const auto& offer = viewer_.offer();
  return offer && offer->control;
}

// Each input method returns the viewer's send result; range checks for the headless reader are
// done in `runCommand`.
bool TryViewer::pointer(double x, double y) {
  return viewer_.sendInput(viewer_.input("pointer", [&](session::InputMessage& m) {
    m.x = x;
    m.y = y;
  }));
}

bool TryViewer::button(int button, bool down) {
  return viewer_.sendInput(viewer_.input("button", [&](session::InputMessage& m) {
    m.button = button;
    m.down = down;
  }));
}

bool TryViewer::key(const std::string& webCode, bool down) {
  return viewer_.sendInput(viewer_.input("key", [&](session::InputMessage& m) {
    m.code = webCode;
    m.down = down;
  }));
}

bool TryViewer::scroll(double deltaX, double deltaY) {
  return viewer_.sendInput(viewer_.input("scroll", [&](session::InputMessage& m) {
    m.deltaX = deltaX;
    m.deltaY = deltaY;
  }));
}

// Keys missing from the table, or whose code the host's key table lacks, yield nothing.
std::optional<std::string> webCodeForEvdevKey(int key) {
  // Linux input event codes (linux/input-event-codes.h) of a US keyboard.
  static constexpr std::array<std::pair<int, const char*>, 79> kKeys{{
      {1, "Escape"},       {2, "Digit1"},        {3, "Digit2"},        {4, "Digit3"},
      {5, "Digit4"},       {6, "Digit5"},        {7, "Digit6"},        {8, "Digit7"},
      {9, "Digit8"},       {10, "Digit9"},       {11, "Digit0"},       {12, "Minus"},
      {13, "Equal"},       {14, "Backspace"},    {15, "Tab"},          {16, "KeyQ"},
      {17, "KeyW"},        {18, "KeyE"},         {19, "KeyR"},         {20, "KeyT"},
      {21, "KeyY"},        {22, "KeyU"},         {23, "KeyI"},         {24, "KeyO"},
      {25, "KeyP"},        {26, "BracketLeft"},  {27, "BracketRight"}, {28, "Enter"},
      {29, "ControlLeft"}, {30, "KeyA"},         {31, "KeyS"},         {32, "KeyD"},
      {33, "KeyF"},        {34, "KeyG"},         {35, "KeyH"},         {36, "KeyJ"},
      {37, "KeyK"},        {38, "KeyL"},         {39, "Semicolon"},    {40, "Quote"},
      {41, "Backquote"},   {42, "ShiftLeft"},    {43, "Backslash"},    {44, "KeyZ"},
      {45, "KeyX"},        {46, "KeyC"},         {47, "KeyV"},         {48, "KeyB"},
      {49, "KeyN"},        {50, "KeyM"},         {51, "Comma"},        {52, "Period"},
      {53, "Slash"},       {54, "ShiftRight"},   {56, "AltLeft"},      {57, "Space"},
      {58, "CapsLock"},    {59, "F1"},           {60, "F2"},           {61, "F3"},
      {62, "F4"},          {63, "F5"},           {64, "F6"},           {65, "F7"},
      {66, "F8"},          {67, "F9"},           {68, "F10"},          {87, "F11"},
      {88, "F12"},         {97, "ControlRight"}, {100, "AltRight"},    {102, "Home"},
      {103, "ArrowUp"},    {104, "PageUp"},      {105, "ArrowLeft"},   {106, "ArrowRight"},
      {107, "End"},        {108, "ArrowDown"},   {109, "PageDown"},
  }};
  // Linear scan of the table's 79 pairs; each number appears once, so the first match decides.
  for (const auto& [number, code] : kKeys) {
    // Only what the host's key table takes: anything else would be refused as unsupported input.
    if (number == key && platform::linux_x11::keySymbolForWebCode(code)) return std::string(code);
  }
  return std::nullopt;
}

// Example: "button 0 down" reads command "button" and number 0, then `upOrDown` reads "down" and
// `button(0, true)` is sent. "pointer 1.2 0.5" fails the range check and sends nothing. Words
// after the expected ones are ignored.
bool runCommand(TryViewer& viewer, std::string_view line) {
  std::istringstream words{std::string(line)};
  std::string command;
  words >> command;
  // `down` is set even for a word other than up or down, but the false result short-circuits the
  // `&&` before anything is sent.
  auto upOrDown = [&](bool& down) {
    std::string word;
    words >> word;
    down = word == "down";
    return word == "down" || word == "up";
  };
  if (command == "pointer") {
    double x = -1, y = -1;
    words >> x >> y;
    // `words` turns false when an extraction failed, for example "pointer 0.5" with no y.
    return words && x >= 0 && x <= 1 && y >= 0 && y <= 1 && viewer.pointer(x, y);
  }
  if (command == "button") {
    int number = -1;
    bool down = false;
    words >> number;
    // Only button numbers 0 to 2 are passed on.
    return words && number >= 0 && number <= 2 && upOrDown(down) && viewer.button(number, down);
  }
  if (command == "key") {
    std::string code;
    bool down = false;
    words >> code;
    // The code string is sent as read, without looking it up in the key table.
    return words && upOrDown(down) && viewer.key(code, down);
  }
  if (command == "scroll") {
    double dx = 0, dy = 0;
    words >> dx >> dy;
    return words && viewer.scroll(dx, dy);
  }
  // An empty line or an unknown command sends nothing.
  return false;
}

}  // namespace varnex::try_viewer

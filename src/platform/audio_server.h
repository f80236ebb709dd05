#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The desktop's sound server as the live session uses it: a tap that takes the sound of every other
// program away from the speakers and hands it to us, the list of outputs the viewer's microphone can be
// played on, and a playback stream to one of them. All audio here is 48 kHz, 2 channels, signed 16-bit
// little-endian, interleaved.
namespace varnex::platform {

enum class AudioServerError {
  unavailable,     // no sound server to connect to, or it went away
  deviceNotFound,  // no output of the wanted kind with that identifier, or the stream ended elsewhere
  refused,         // the server refused an operation (loading the tap, opening a stream)
};

[[nodiscard]] std::string_view describe(AudioServerError error);

struct AudioOutputDevice {
  std::string name;      // what the user sees
  std::string uid;       // stable across restarts of the server: the output's own name
  std::uint32_t id = 0;  // the server's current index
  friend bool operator==(const AudioOutputDevice&, const AudioOutputDevice&) = default;
};

// Captured desktop sound, on the sound server's thread; the span is valid only during the call.
using PcmSink = std::function<void(std::span<const std::int16_t> interleaved)>;
// Fills at most `interleaved.size() / 2` frames for playback and returns how many it filled; the rest
// of the buffer is played as silence. On the sound server's thread.
using PcmRender = std::function<std::size_t(std::span<std::int16_t> interleaved)>;

// A running desktop tap: while it runs, every other program's playback goes to a private output of
// ours, whose sound reaches the sink instead of (or, when asked, as well as) the speakers; programs that
// start playing later follow.
// `stop` puts every stream back where it was and removes the private output; the destructor stops.
// Main thread (or any single owner thread).
class DesktopAudioTap {
 public:
  virtual ~DesktopAudioTap() = default;
  // Idempotent.
  virtual void stop() = 0;
  // The private output's name while running (for tests and logs).
  [[nodiscard]] virtual std::string outputName() const = 0;
};

// A playback stream to one output. Opened on the default output, it moves to each new default and plays
// on. It ends by itself, once, calling `onEnded` on the sound server's thread, when a chosen output
// disappears, when the server kills the default output's stream (its output went and no other is left),
// or when the server goes away. `stop` ends it without calling `onEnded`; the destructor stops.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual void stop() = 0;
};

// One connection per operation; every call blocks only for the server's answer. Main thread.
class AudioServer {
 public:
  virtual ~AudioServer() = default;

  // Starts the tap. This process's own streams are never tapped (the viewer's microphone played here
  // must not go back to the viewer). With `keepLocalPlayback` the tapped sound also goes on playing on
  // what was the default output when the tap started (desktop audio shared, not taken away); without it
  // the tapped programs fall silent here (remote-only audio).
  [[nodiscard]] virtual std::expected<std::unique_ptr<DesktopAudioTap>, AudioServerError> startDesktopTap(
      PcmSink sink, bool keepLocalPlayback) = 0;

  // Outputs that play on this computer (virtualDevices false: its sound cards) or virtual outputs whose
  // recording side programs can pick as a microphone (true). Our own tap's output is never listed.
  // Sorted by name, numbers by value; empty when the server cannot be reached.
  [[nodiscard]] virtual std::vector<AudioOutputDevice> outputDevices(bool virtualDevices) = 0;

  // Plays on the output `uid` of the given kind, or on the default output when `uid` is absent.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioPlayback>, AudioServerError> startPlayback(
      const std::optional<std::string>& uid, bool virtualDevices, PcmRender render,
      std::function<void()> onEnded) = 0;

  // Removes what a tap of an earlier run of the program left behind when that run died without
  // stopping it. Returns how many it removed.
  virtual std::size_t removeLeftoverTaps() = 0;
};

// PulseAudio's native protocol (also served by PipeWire's Pulse server); the server is the one the
// environment names (PULSE_SERVER) or the user's own.
[[nodiscard]] std::unique_ptr<AudioServer> makeAudioServer();

// Orders names as a file manager does: case-insensitive, runs of digits compared by value.
[[nodiscard]] bool naturalNameLess(std::string_view a, std::string_view b);

}  // namespace varnex::platform

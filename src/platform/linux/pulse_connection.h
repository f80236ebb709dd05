#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <memory>
#include <string>

// One connection to a PulseAudio server with its own threaded main loop. Callbacks of the server run on
// the loop's thread with the loop locked; the owner's thread takes the lock (`Lock`) around every call
// into libpulse and waits for an operation's answer with `wait`.
namespace varnex::platform::pulse {

class Connection {
 public:
  // Connected and ready, or nullptr when no server answers.
  [[nodiscard]] static std::unique_ptr<Connection> open(const std::string& clientName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    explicit Lock(Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  [[nodiscard]] pa_context* context() const { return context_; }
  [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_; }
  // Whether the server is still there. Under the lock.
  [[nodiscard]] bool alive() const;
  // Waits, under the lock, until the operation is done or the connection dies; unrefs it. False when
  // `operation` is null or the connection died first.
  bool wait(pa_operation* operation);
  // Wakes `wait` (for callbacks).
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  static void contextState(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// Reads one property of a proplist as text, empty when absent.
[[nodiscard]] std::string property(const pa_proplist* list, const char* key);

}  // namespace varnex::platform::pulse

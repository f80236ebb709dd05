/*
 * Opens a PulseAudio context on its own threaded main loop and blocks until the server reports it
 * ready. The context's state callback and `signal` wake the owner's thread out of
 * `pa_threaded_mainloop_wait`, both in `open` and in `wait`. Teardown takes the loop's lock only
 * once the loop thread has started.
 */
#include "platform/linux/pulse_connection.h"

namespace varnex::platform::pulse {

std::unique_ptr<Connection> Connection::open(const std::string& clientName) {
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_threaded_mainloop_new();
  // Each early return destroys the partly built connection; the destructor frees only what is
  // non-null, and skips locking while `started_` is false.
  if (connection->loop_ == nullptr) return nullptr;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName.c_str());
  connection->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->loop_),
                                                      clientName.c_str(), properties);
  pa_proplist_free(properties);
  if (connection->context_ == nullptr) return nullptr;
  // Every state change then signals the loop, which is what ends the waits below.
  pa_context_set_state_callback(connection->context_, &Connection::contextState, connection.get());
  // No autospawn: a desktop without a sound server simply has no desktop audio.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;
  connection->started_ = true;
  // Held while reading the state, so a change cannot slip in between the check and the wait; the
  // wait releases the lock while it sleeps.
  Lock lock(*connection);
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return nullptr;  // the destructor runs after the lock is released
    pa_threaded_mainloop_wait(connection->loop_);
  }
  return connection;
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    // Cleared first so that disconnecting cannot signal through a pointer to the object being
    // destroyed.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

void Connection::contextState(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

bool Connection::alive() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::wait(pa_operation* operation) {
  if (operation == nullptr) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    // A dead connection may never finish the operation, so the loop gives up rather than waiting
    // forever.
    if (!alive()) break;
    pa_threaded_mainloop_wait(loop_);
  }
  // Cancelled, or still running after the connection died, both count as not done.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

std::string property(const pa_proplist* list, const char* key) {
  if (list == nullptr) return {};
  const char* value = pa_proplist_gets(list, key);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace varnex::platform::pulse

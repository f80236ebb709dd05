#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <functional>
#include <memory>
#include <string>

// Small helpers around the GStreamer C API shared by the webrtcbin implementation files.
namespace varnex::rtc {

Q_DECLARE_LOGGING_CATEGORY(rtcLog)

// Initialises GStreamer once per process and registers our own elements (the playout-delay header
// extension). Safe to call from any thread, any number of times.
void ensureGstreamer();

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// An element from the registry, or nullptr when the plugin is missing (logged).
GstElement* makeElement(const char* factory, const char* name = nullptr);

// A promise whose reply is handed to `onReply` on the thread that answers it (a library thread).
GstPromise* promiseWithReply(std::function<void(GstPromise* promise)> onReply);

// The text of a GError field "error" in a promise reply, or empty when there is none.
std::string promiseError(GstPromise* promise);

}  // namespace varnex::rtc

#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <atomic>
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

// Owners for the reference-counted values that are not GstObjects.
struct GstMiniObjectUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
  void operator()(GstPromise* promise) const { gst_promise_unref(promise); }
  void operator()(GstEvent* event) const { gst_event_unref(event); }
  void operator()(GstBuffer* buffer) const { gst_buffer_unref(buffer); }
};
using GstCapsPtr = std::unique_ptr<GstCaps, GstMiniObjectUnref>;
using GstSamplePtr = std::unique_ptr<GstSample, GstMiniObjectUnref>;
using GstPromisePtr = std::unique_ptr<GstPromise, GstMiniObjectUnref>;
using GstEventPtr = std::unique_ptr<GstEvent, GstMiniObjectUnref>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstMiniObjectUnref>;

struct GArrayUnref {
  void operator()(GArray* array) const { g_array_unref(array); }
};
using GArrayPtr = std::unique_ptr<GArray, GArrayUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Takes ownership of a newly made element, sinking its floating reference.
template <class T>
[[nodiscard]] GstPtr<T> adoptFloating(T* object) {
  return GstPtr<T>(object != nullptr ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// Adds a media source's `bin` to a connection's `pipeline` and links the bin's "src" pad to `sinkPad`.
// Once per source: false when `attached` was already set, when there is no bin or when the link fails.
[[nodiscard]] bool attachSourceBin(GstElement* bin, std::atomic<bool>& attached, GstElement* pipeline,
                                   GstPad* sinkPad);

// An element from the registry, or nullptr when the plugin is missing (logged).
GstElement* makeElement(const char* factory, const char* name = nullptr);

// A promise whose reply is handed to `onReply` on the thread that answers it (a library thread).
GstPromise* promiseWithReply(std::function<void(GstPromise* promise)> onReply);

// The text of a GError field "error" in a promise reply, or empty when there is none.
std::string promiseError(GstPromise* promise);

}  // namespace varnex::rtc

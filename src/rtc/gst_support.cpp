#include "rtc/gst_support.h"

#include "rtc/playout_delay_extension.h"

#include <openssl/crypto.h>

#include <mutex>

namespace varnex::rtc {
namespace {

// OpenSSL frees its per-thread state from an exit handler. GStreamer's pooled streaming threads (DTLS
// runs OpenSSL on them) can end their idle wait at that very moment and free the same state again on
// their way out: a double free as the process ends. The process's end returns the memory anyway, so
// the exit handler is left out; this runs while static objects are made, before anything uses OpenSSL.
[[maybe_unused]] const bool kNoOpenSslCleanupAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

Q_LOGGING_CATEGORY(rtcLog, "app.orvanta.PeerConnection")

void ensureGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    registerPlayoutDelayExtension();
  });
}

GstElement* makeElement(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) qCWarning(rtcLog, "GStreamer element %s is missing", factory);
  return element;
}

GstPromise* promiseWithReply(std::function<void(GstPromise* promise)> onReply) {
  using Callback = std::function<void(GstPromise*)>;
  auto* box = new Callback(std::move(onReply));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) { (*static_cast<Callback*>(data))(promise); }, box,
      [](gpointer data) { delete static_cast<Callback*>(data); });
}

bool attachSourceBin(GstElement* bin, std::atomic<bool>& attached, GstElement* pipeline, GstPad* sinkPad) {
  if (bin == nullptr || attached.exchange(true)) return false;
  gst_bin_add(GST_BIN(pipeline), bin);
  const GstPtr<GstPad> src(gst_element_get_static_pad(bin, "src"));
  const bool linked = gst_pad_link(src.get(), sinkPad) == GST_PAD_LINK_OK;
  gst_element_sync_state_with_parent(bin);
  return linked;
}

std::string promiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "the request was interrupted";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace varnex::rtc

#include "rtc/webrtcbin_close.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace varnex::rtc {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `deadline` passes. The progress it waits for happens on the library's
// streaming threads, never on this one.
void waitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done() && Clock::now() < deadline) g_usleep(1000);
}

std::vector<GstElement*> elementsMadeBy(GstElement* bin, const char* factoryName) {
  std::vector<GstElement*> found;
  GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr &&
        g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factoryName) == 0)
      found.push_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return found;
}

GstPadProbeReturn countPushed(GstPad*, GstPadProbeInfo*, gpointer pushed) {
  static_cast<std::atomic<int>*>(pushed)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// An end of stream into a DTLS encoder makes it send close_notify (and nothing more: it forwards the end
// of stream only once the peer has closed too). Returns once the record has left, or after the wait.
void closeDtls(GstElement* encoder) {
  GstPad* src = gst_element_get_static_pad(encoder, "src");
  if (src == nullptr) return;
  std::atomic<int> pushed{0};
  const gulong probe = gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      countPushed, &pushed, nullptr);
  GstIterator* sinks = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  bool sent = false;
  if (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    sent = gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos()) != FALSE;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
  if (sent) waitUntil(Clock::now() + kDtlsCloseWait, [&] { return pushed.load() > 0; });
  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);
}

}  // namespace

void sendCloseToPeer(GstElement* webrtc, const std::vector<std::shared_ptr<WebrtcbinDataChannel>>& channels,
                     bool connected) {
  if (webrtc == nullptr || !connected) return;
  for (const auto& channel : channels) channel->close();
  // The peer answers each reset with its own, which closes the channel here.
  waitUntil(Clock::now() + kStreamResetWait, [&] {
    return std::ranges::all_of(channels,
                               [](const auto& c) { return c->state() == DataChannelState::closed; });
  });
  for (GstElement* encoder : elementsMadeBy(webrtc, "dtlsenc")) {
    closeDtls(encoder);
    gst_object_unref(encoder);
  }
}

}  // namespace varnex::rtc

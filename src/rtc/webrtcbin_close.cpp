#include "rtc/webrtcbin_close.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// DTLS record content type of an alert; the only alert this side sends on purpose is close_notify. The
// record header is in the clear, so the first byte of a datagram tells the alert from application data
// (SCTP packets queued before the end of stream leave first, and must not count as the close).
constexpr std::uint8_t kAlertRecord = 21;

struct CloseProgress {
  std::atomic<bool> alertQueued{false};
  std::atomic<bool> padIdle{false};
};

bool startsWithAlert(GstBuffer* buffer) {
  std::uint8_t first = 0;
  return gst_buffer_extract(buffer, 0, &first, 1) == 1 && first == kAlertRecord;
}

// Probe data: a heap-held reference, released by GLib with the probe.
using HeldProgress = std::shared_ptr<CloseProgress>;

gpointer holdProgress(const HeldProgress& progress) { return new HeldProgress(progress); }

void releaseProgress(gpointer data) { delete static_cast<HeldProgress*>(data); }

GstPadProbeReturn noteAlert(GstPad*, GstPadProbeInfo* info, gpointer data) {
  CloseProgress* progress = static_cast<HeldProgress*>(data)->get();
  // The info's data is a buffer or a list, told apart by the probe's type only.
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (startsWithAlert(GST_PAD_PROBE_INFO_BUFFER(info))) progress->alertQueued = true;
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      if (startsWithAlert(gst_buffer_list_get(list, i))) progress->alertQueued = true;
  }
  return GST_PAD_PROBE_OK;
}

// Called once the pad pushes nothing: the alert seen by `noteAlert` has passed through the ICE sink's
// send by then, since a push returns only after the sink's render.
GstPadProbeReturn noteIdle(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<HeldProgress*>(data))->padIdle = true;
  return GST_PAD_PROBE_REMOVE;
}

// Waits until `pad` pushes nothing (at once when it is idle), or until `deadline`. The probe may still
// run on the streaming thread after the wait gives up, so it holds its own reference to the progress.
void waitForIdle(GstPad* pad, Clock::time_point deadline) {
  const auto progress = std::make_shared<CloseProgress>();
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, noteIdle, holdProgress(progress), releaseProgress);
  waitUntil(deadline, [&] { return progress->padIdle.load(); });
}

// An end of stream into a DTLS encoder makes it queue close_notify (and nothing more: it forwards the end
// of stream only once the peer has closed too); its own task pushes the queue. Returns once the alert has
// been handed to the ICE sink, or after the wait. A probe may still run on the streaming thread after the
// wait gives up, so each holds its own reference to the progress.
void closeDtls(GstElement* encoder) {
  GstPad* src = gst_element_get_static_pad(encoder, "src");
  if (src == nullptr) return;
  const auto progress = std::make_shared<CloseProgress>();
  const gulong probe = gst_pad_add_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      noteAlert, holdProgress(progress), releaseProgress);
  GstIterator* sinks = gst_element_iterate_sink_pads(encoder);
  GValue item = G_VALUE_INIT;
  bool sent = false;
  if (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    sent = gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_eos()) != FALSE;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
  const auto deadline = Clock::now() + kDtlsCloseWait;
  if (sent) waitUntil(deadline, [&] { return progress->alertQueued.load(); });
  if (progress->alertQueued) waitForIdle(src, deadline);
  gst_pad_remove_probe(src, probe);
  gst_object_unref(src);
}

GstPadProbeReturn dropData(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

}  // namespace

void stopInboundData(GstElement* webrtc) {
  if (webrtc == nullptr) return;
  for (GstElement* decoder : elementsMadeBy(webrtc, "sctpdec")) {
    if (GstPad* sink = gst_element_get_static_pad(decoder, "sink")) {
      gst_pad_add_probe(
          sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          dropData, nullptr, nullptr);
      // A packet already in the decoder when the probe went in finishes first: once the pad is idle,
      // nothing more reaches the association.
      waitForIdle(sink, Clock::now() + kInboundStopWait);
      gst_object_unref(sink);
    }
    gst_object_unref(decoder);
  }
}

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

#pragma once

#include <gst/gst.h>

#include <map>
#include <string>
#include <vector>

// Reading GStreamer's leak tracer: which tracked objects are alive now. The tracer must be chosen
// (GST_TRACERS) before GStreamer starts, so a program sets it first thing.
namespace varnex::testing_support {

// The active leak tracer, a reference the caller owns; null when the process did not choose it.
inline GstTracer* leakTracer() {
  GList* tracers = gst_tracing_get_active_tracers();
  GstTracer* found = nullptr;
  for (GList* item = tracers; item != nullptr; item = item->next) {
    if (found == nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer") == 0)
      found = GST_TRACER(gst_object_ref(item->data));
  }
  g_list_free_full(tracers, gst_object_unref);
  return found;
}

struct LiveObject {
  std::string type;
  unsigned references = 0;
};

// The tracked objects alive now. A tracer that gives no answer shows as one "(no answer from the
// tracer)" entry, so a check for "nothing alive" cannot pass on it.
inline std::vector<LiveObject> liveObjects(GstTracer* tracer) {
  GstStructure* info = nullptr;
  g_signal_emit_by_name(tracer, "get-live-objects", &info);
  if (info == nullptr) return {{"(no answer from the tracer)", 0}};
  std::vector<LiveObject> alive;
  const GValue* list = gst_structure_get_value(info, "live-objects-list");
  for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); ++i) {
    const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
    const GValue* object = gst_structure_get_value(entry, "object");
    guint references = 0;
    gst_structure_get_uint(entry, "ref-count", &references);
    alive.push_back({object != nullptr && G_VALUE_HOLDS_OBJECT(object)
                         ? G_OBJECT_TYPE_NAME(g_value_get_object(object))
                         : "(not an object)",
                     references});
  }
  gst_structure_free(info);
  return alive;
}

inline std::map<std::string, int> countByType(const std::vector<LiveObject>& objects) {
  std::map<std::string, int> counts;
  for (const auto& object : objects) ++counts[object.type];
  return counts;
}

// " Type xN" for each type, or " none".
inline std::string describe(const std::map<std::string, int>& counts) {
  std::string text;
  for (const auto& [type, count] : counts) text += " " + type + " x" + std::to_string(count);
  return text.empty() ? " none" : text;
}

}  // namespace varnex::testing_support

/*
 * Keeps each label's handler and limits in a map with a transparent comparator, so lookups by
 * string_view need no temporary string. A label with no route gives no handler, the default text
 * size and no bound of its own.
 */
#include "runtime/data_channel_registry.h"

#include <utility>

namespace varnex::runtime {

void DataChannelRegistry::add(std::string label, std::shared_ptr<DataChannelHandler> handler,
                              std::size_t maxTextBytes, std::size_t maxUnhandled) {
  // Adding a label again replaces its handler and both of its limits.
  routes_.insert_or_assign(std::move(label), Route{std::move(handler), maxTextBytes, maxUnhandled});
}

DataChannelHandler* DataChannelRegistry::find(std::string_view label) const {
  const auto found = routes_.find(label);
  return found == routes_.end() ? nullptr : found->second.handler.get();
}

std::size_t DataChannelRegistry::maxTextBytes(std::string_view label) const {
  const auto found = routes_.find(label);
  return found == routes_.end() ? kDefaultMaxTextBytes : found->second.maxTextBytes;
}

std::size_t DataChannelRegistry::maxUnhandled(std::string_view label) const {
  const auto found = routes_.find(label);
  return found == routes_.end() ? kNoOwnBound : found->second.maxUnhandled;
}

}  // namespace varnex::runtime

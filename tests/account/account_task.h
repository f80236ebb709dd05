#pragma once

#include "support/event_loop.h"
#include "support/started_task.h"

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace varnex::account {

using testing_support::started;

// Runs the event loop until the coroutine ends (bounded generously for a loaded machine).
template <class T>
T finish(QCoro::Task<T> task) {
  const auto out = started(std::move(task));
  if (!testing_support::waitUntil([&] { return out->has_value(); }, std::chrono::seconds(60)))
    ADD_FAILURE() << "the operation did not end";
  return std::move(*out).value();
}

inline void finish(QCoro::Task<> task) {
  const auto ended = started(std::move(task));
  if (!testing_support::waitUntil([&] { return *ended; }, std::chrono::seconds(60)))
    ADD_FAILURE() << "the operation did not end";
}

}  // namespace varnex::account

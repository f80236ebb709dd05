#pragma once

#include "support/event_loop.h"

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace varnex::account {

template <class T>
QCoro::Task<> collectInto(QCoro::Task<T> task, std::optional<T>* out) {
  *out = co_await std::move(task);
}

inline QCoro::Task<> finishInto(QCoro::Task<> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

// Runs the event loop until the coroutine ends (bounded generously for a loaded machine).
template <class T>
T finish(QCoro::Task<T> task) {
  std::optional<T> out;
  auto runner = collectInto(std::move(task), &out);
  if (!testing_support::waitUntil([&] { return out.has_value(); }, std::chrono::seconds(60)))
    ADD_FAILURE() << "the operation did not end";
  return std::move(out).value();
}

inline void finish(QCoro::Task<> task) {
  bool done = false;
  auto runner = finishInto(std::move(task), &done);
  if (!testing_support::waitUntil([&] { return done; }, std::chrono::seconds(60)))
    ADD_FAILURE() << "the operation did not end";
}

}  // namespace varnex::account

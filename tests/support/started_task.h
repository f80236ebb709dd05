#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

// Starts a task whose end a test waits for, keeping its result where the task itself holds it.
//
// A QCoro task that is still waiting when its Task object goes away is not cancelled: it runs on when
// whatever it waits for comes. A test that returns, or fails an assertion, with such a task pending leaves
// it to be woken later (by TearDown stopping the part it waits on, or by the next case's event loop), so
// what it writes must not live in the test body's frame. These keep it in shared state the coroutine
// holds: the test reads it through the returned pointer, and a late write lands in memory still owned.
namespace varnex::testing_support {

// The task's result once it has ended; empty until then.
template <class T>
[[nodiscard]] std::shared_ptr<std::optional<T>> started(QCoro::Task<T> task) {
  auto result = std::make_shared<std::optional<T>>();
  [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
    out->emplace(co_await std::move(running));
  }(std::move(task), result);
  return result;
}

// Whether the task has ended.
[[nodiscard]] inline std::shared_ptr<bool> started(QCoro::Task<> task) {
  auto ended = std::make_shared<bool>(false);
  [](QCoro::Task<> running, std::shared_ptr<bool> out) -> QCoro::Task<> {
    co_await std::move(running);
    *out = true;
  }(std::move(task), ended);
  return ended;
}

}  // namespace varnex::testing_support

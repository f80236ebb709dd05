#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

// Hops to the Qt main thread. Work posted from another thread (GStreamer's streaming threads, capture
// and worker threads) holds its target weakly and does nothing once the target is gone: a QObject through
// a QPointer, a shared owner through a std::weak_ptr. Without an application object (nothing can run the
// job) the job is dropped.
namespace varnex::platform {

// True on the thread of the application object, or when there is none yet.
[[nodiscard]] inline bool onMainThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  return application == nullptr || QThread::currentThread() == application->thread();
}

// Runs `job()` later on the main thread. For work whose target guards itself (a completion the caller
// built with its own weak guard) and for work that must not run inside the call that started it.
template <std::invocable Job>
void postToMainThread(Job&& job) {
  auto* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, std::forward<Job>(job), Qt::QueuedConnection);
}

// Runs `job(*target)` later on the main thread, unless the shared owner `target` is gone by then.
template <class Target, class Job>
  requires std::invocable<Job&, Target&>
void postToMainThread(std::weak_ptr<Target> target, Job&& job) {
  postToMainThread([target = std::move(target), job = std::forward<Job>(job)]() mutable {
    if (auto strong = target.lock()) job(*strong);
  });
}

// Runs `job(*target)` later on the main thread, unless the QObject `target` is destroyed by then.
template <class Target, class Job>
  requires std::derived_from<Target, QObject> && std::invocable<Job&, Target&>
void postToMainThread(Target* target, Job&& job) {
  postToMainThread([target = QPointer<Target>(target), job = std::forward<Job>(job)]() mutable {
    if (target) job(*target);
  });
}

}  // namespace varnex::platform

// At the entry points documented as main-thread only: stops a debug build that calls them from another
// thread; compiled out of release builds, like Q_ASSERT.
#define VARNEX_ASSERT_MAIN_THREAD() \
  Q_ASSERT_X(::varnex::platform::onMainThread(), Q_FUNC_INFO, "called off the main thread")

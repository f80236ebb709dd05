#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <memory>
#include <utility>

namespace varnex::rtc {

// Runs `job(*target)` later on the Qt main thread, unless `target` is gone by then. Safe on any thread;
// the media library's callbacks use it to hand events to main-thread state. Without an application object
// (nothing can run the job) the job is dropped.
template <class Target, class Job>
void postToMainThread(std::weak_ptr<Target> target, Job&& job) {
  auto* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(
      application,
      [target = std::move(target), job = std::forward<Job>(job)]() mutable {
        if (auto strong = target.lock()) job(*strong);
      },
      Qt::QueuedConnection);
}

}  // namespace varnex::rtc

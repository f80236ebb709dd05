/*
 * Runs the files channel's incoming messages through the file receiver on a pool thread, one at a
 * time, and sends each reply back on the text channel from the main thread. handleMessage checks
 * the session's conditions and the busy flag, then hands a copy of the payload to the pool. The
 * reply comes back through a queued call on the application object. The shared self_ pointer is
 * the only link that pool work keeps to the channel; the destructor nulls it so a late reply is
 * dropped.
 */
#include "runtime/file_channel.h"

#include "session/json.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <string>

namespace varnex::runtime {

// self_ starts out pointing at this and is shared with every pool task, so the tasks can outlive
// the channel.
FileChannel::FileChannel(std::shared_ptr<transfer::FileReceiver> receiver,
                         std::shared_ptr<TextChannel> channel)
    : receiver_(std::move(receiver)),
      channel_(std::move(channel)),
      self_(std::make_shared<FileChannel*>(this)) {}

FileChannel::~FileChannel() { *self_ = nullptr; }

void FileChannel::handleMessage(std::string_view payload) {
  const TransferConditions now = conditions ? conditions() : TransferConditions{};
  // A message while busy_ is set ends the session instead of being queued, as does one before
  // approval, without authority, after close or with no receiver.
  if (now.closed || !now.approved || !now.authority || !receiver_ || busy_) {
    if (closeSession) closeSession(transfer_status::kFileQueueExceeded);
    return;
  }
  // Only the reply callback on the main thread clears this, so a second message before that reply
  // takes the close path above.
  busy_ = true;
  // The receiver serialises its own work; the pool thread only keeps the disk off the main thread.
  QThreadPool::globalInstance()->start([receiver = receiver_, self = self_, message = std::string(payload)] {
    transfer::FileReply reply = receiver->consume(message);
    OPENSSL_thread_stop();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, reply = std::move(reply)] {
          FileChannel* channel = *self;
          if (channel == nullptr) return;
          channel->busy_ = false;
          // busy_ is cleared first, so the flag drops even when a closed session means the reply
          // is never sent.
          if (channel->conditions && channel->conditions().closed) return;
          const auto text = session::encodeJson(reply.toJson());
          if (!text) return;
          if (!channel->channel_ || !channel->channel_->sendText(*text)) {
            // Not sent: the viewer waits for this reply in vain and its own time limit ends the file.
          }
          // The saved status is reported whether or not the send above succeeded.
          if (reply.status == "complete" && channel->onStatus) channel->onStatus(transfer_status::kFileSaved);
        },
        Qt::QueuedConnection);
  });
}

void FileChannel::close() {
  if (!receiver_) return;
  receiver_->revoke();
  // The cancel runs on a pool thread so that dropping a staged file stays off the main thread;
  // revoke above already stopped further writes synchronously.
  QThreadPool::globalInstance()->start([receiver = receiver_] {
    receiver->cancel();
    OPENSSL_thread_stop();
  });
}

}  // namespace varnex::runtime

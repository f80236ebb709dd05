/*
 * Sends one file or folder at a time to the device over a text channel as request and reply. The
 * sequence is begin, then base64 chunks with their hash, optional pause and resume checkpoints,
 * and commit, with a cancel after a failure once the device accepted. send has a pool thread
 * prepare a snapshot of the item, then deliver walks the sequence while request keeps a single
 * reply pending, matched by transfer ID in receive and bounded by a timer. togglePause, cancel and
 * close act on the running send through cancelled_, the state and the rendezvous it waits on. A
 * liveness watch lets each coroutine end quietly when the sender is destroyed mid-wait.
 */
#include "runtime/host_file_sender.h"

#include "platform/linux/main_thread.h"
#include "session/base64.h"
#include "session/clipboard_records.h"
#include "transfer/folder_archive.h"
#include "transfer/unique_fd.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace varnex::runtime {

using transfer::FileManifest;
using transfer::FileMessage;
using transfer::FileReply;
using transfer::FileSnapshot;
using transfer::FileTransferDirection;
using transfer::SnapshotError;

// A rejection shows the device's own text when it sent one; the return after the switch covers
// values outside the enumeration.
std::string userText(HostFileSendError error, const std::optional<std::string>& deviceText) {
  switch (error) {
    case HostFileSendError::rejected:
      return deviceText.value_or("The device rejected this transfer.");
    case HostFileSendError::unavailable:
      return "The device file connection is unavailable. Reconnect and try again.";
    case HostFileSendError::invalidReply:
      return "The device returned an invalid transfer checkpoint.";
    case HostFileSendError::cancelled:
      return "Transfer cancelled.";
    case HostFileSendError::preparation:
      return "Varnex could not read or stage this file. Check access and free storage.";
  }
  return "The device file connection is unavailable. Reconnect and try again.";
}

namespace {

constexpr std::string_view kCancelledText = "Transfer cancelled.";


}  // namespace

// The snapshot job of one send, made on a pool thread. Its result comes back to the main thread through
// the event loop; the job outlives the sender if it has to, and then only hands its result to the waiting
// send, which discards it.
struct HostFileSender::SnapshotJob : std::enable_shared_from_this<SnapshotJob> {
  // Requested by cancel, close and the destructor; prepare is handed its token.
  std::stop_source stop;
  Rendezvous<std::expected<FileSnapshot, SnapshotError>> done;

  void start(std::filesystem::path url, std::string id, std::filesystem::path temporaryDirectory) {
    QThreadPool::globalInstance()->start([self = shared_from_this(), url = std::move(url), id = std::move(id),
                                          temporaryDirectory = std::move(temporaryDirectory)] {
      auto result = FileSnapshot::prepare(url, id, temporaryDirectory, self->stop.get_token());
      // Pool threads outlive the job: hand back the hashing library's per-thread state now instead of
      // holding it for as long as the thread idles.
      OPENSSL_thread_stop();
      // Only a weak pointer travels with the post, so the queued result does not by itself keep
      // the job alive.
      platform::postToMainThread(std::weak_ptr(self), [result = std::move(result)](auto& job) mutable {
        job.done.deliver(std::move(result));
      });
    });
  }
};

// Per-send state, owned by the send coroutine and passed by reference to deliver; finish releases
// its file and snapshot.
struct HostFileSender::Transfer {
  std::string id;
  std::optional<std::string> grantID;
  std::optional<FileSnapshot> snapshot;
  transfer::UniqueFd file;
  bool accepted = false;  // the device answered "begin"; from then on a failure sends "cancel"
};

HostFileSender::HostFileSender(std::shared_ptr<TextChannel> channel, std::string sessionID,
                               session::Clock& timers, std::filesystem::path temporaryDirectory)
    : channel_(std::move(channel)),
      sessionID_(std::move(sessionID)),
      timers_(timers),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

HostFileSender::~HostFileSender() {
  // Ending liveness first makes every suspended coroutine see !alive when the deliveries below
  // resume it, so none of them touches this sender again.
  liveness_.end();
  if (preparation_) preparation_->stop.request_stop();
  replyTimeout_.reset();
  auto waiter = std::exchange(resumeWaiter_, nullptr);
  auto pending = std::exchange(pending_, std::nullopt);
  if (waiter) waiter->deliver({});
  if (pending) pending->waiter->deliver(std::unexpected(Failure{userText(HostFileSendError::unavailable)}));
}

// Every state change goes through here, so onState sees each published state.
void HostFileSender::setState(HostFileTransferState state) {
  state_ = std::move(state);
  if (onState) onState(state_);
}

// Every outgoing message carries this session and the host-to-device direction that receive
// requires of replies.
FileMessage HostFileSender::message(const std::string& transferID, std::string kind) const {
  FileMessage out;
  out.sessionID = sessionID_;
  out.direction = FileTransferDirection::macToMobile;
  out.kind = std::move(kind);
  out.transferID = transferID;
  return out;
}

QCoro::Task<bool> HostFileSender::send(std::filesystem::path url, std::optional<std::string> grantID,
                                       bool supportsPause, std::stop_token stop) {
  VARNEX_ASSERT_MAIN_THREAD();
  // A call while busy returns false and leaves the running send alone.
  if (state_.busy) co_return false;
  const auto alive = liveness_.watch();
  // Clears a flag that an earlier cancel or close left set.
  cancelled_ = false;
  {
    auto state = state_;
    state.busy = true;
    state.name = transfer::itemName(url);
    state.transferredBytes = 0;
    state.totalBytes = 0;
    state.status = "Preparing an original-file snapshot…";
    setState(std::move(state));
  }
  Transfer transfer;
  transfer.id = session::makeUppercaseUUID();
  transfer.grantID = std::move(grantID);
  auto job = std::make_shared<SnapshotJob>();
  // Kept so that cancel and close can stop the preparation; finish drops it.
  preparation_ = job;
  job->start(url, transfer.id, temporaryDirectory_);
  auto snapshot = co_await job->done.wait();
  // The sender was destroyed while the snapshot was made, and finish can no longer run, so the
  // snapshot is discarded here.
  if (!alive) {
    if (snapshot) snapshot->discard();
    co_return false;
  }
  Outcome<void> outcome;
  if (!snapshot) {
    outcome = std::unexpected(
        Failure{snapshot.error().description(), snapshot.error().kind == SnapshotError::Kind::cancelled});
  } else {
    transfer.snapshot = std::move(*snapshot);
    outcome = co_await deliver(transfer, supportsPause, stop, alive);
    // Gone during delivery: the open file and staged snapshot are released here directly, without
    // touching the destroyed sender.
    if (!alive) {
      transfer.file.reset();
      transfer.snapshot->discard();
      co_return false;
    }
  }
  if (outcome) {
    finish(transfer);
    co_return true;
  }
  // Only after the device answered begin does it hold anything to cancel; before that no cancel is
  // sent.
  if (transfer.accepted) {
    transfer.file.reset();
    (void)co_await request(message(transfer.id, "cancel"));  // best effort: its reply and errors are ignored
    if (!alive) {
      transfer.snapshot->discard();
      co_return false;
    }
  }
  auto state = state_;
  // A cancellation shows the same text whether it came from the flag or from the failure; other
  // failures show their own text.
  state.status =
      cancelled_ || outcome.error().cancellation ? std::string(kCancelledText) : outcome.error().text;
  setState(std::move(state));
  // finish runs on every path where the sender still exists, so busy clears and the snapshot is
  // discarded.
  finish(transfer);
  co_return false;
}

QCoro::Task<HostFileSender::Outcome<void>> HostFileSender::deliver(Transfer& transfer, bool supportsPause,
                                                                   std::stop_token stop,
                                                                   session::Liveness::Watch alive) {
  // Returned whenever the sender vanished during an await; send checks alive itself and never
  // shows it.
  const Failure gone{std::string(kCancelledText), true};
  const auto invalidReply = std::unexpected(Failure{userText(HostFileSendError::invalidReply)});
  // A cancel that arrived while the snapshot was prepared ends the send before begin goes out.
  if (cancelled_) co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
  const FileManifest manifest = transfer.snapshot->manifest();
  // A name starting with a dot is refused as a preparation failure before anything reaches the
  // device.
  if (manifest.name.starts_with('.'))
    co_return std::unexpected(Failure{userText(HostFileSendError::preparation)});
  {
    auto state = state_;
    state.name = manifest.name;
    state.totalBytes = static_cast<std::uint64_t>(manifest.size);
    state.status = "Preparing " + manifest.name + "…";
    setState(std::move(state));
  }

  auto begin = message(transfer.id, "begin");
  begin.manifest = manifest;
  begin.grantID = transfer.grantID;
  auto began = co_await request(std::move(begin));
  if (!alive) co_return std::unexpected(gone);
  if (!began) co_return std::unexpected(began.error());
  // The device must accept from offset 0; any other answer counts as an invalid checkpoint.
  if (began->status != "ready" || began->offset != 0) co_return invalidReply;
  // From here on, a failure makes send issue a cancel to the device.
  transfer.accepted = true;
  {
    auto state = state_;
    state.canPause = supportsPause;
    setState(std::move(state));
  }

  transfer.file =
      transfer::UniqueFd(::open(transfer.snapshot->url().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!transfer.file) co_return std::unexpected(Failure{std::strerror(errno)});
  std::vector<std::uint8_t> buffer(chunkSize);
  std::int64_t offset = 0;
  // The first chunk is read before the loop so that each pass sends one chunk while reading the
  // next.
  auto next = readChunk(transfer, offset, buffer);
  while (true) {
    if (!next) co_return std::unexpected(next.error());
    // A zero-byte read marks the end, so an empty file goes straight to commit.
    if (next->bytes == 0) break;
    // The pace hook, when set, is awaited before each chunk, and the sender may be gone once it
    // returns.
    if (pace) {
      co_await pace();
      if (!alive) co_return std::unexpected(gone);
    }
    // Pausing takes effect only here, between chunks, after the previous chunk was confirmed; the
    // loop repeats if pause is switched on again during the checkpoint round trip.
    while (state_.paused && !cancelled_) {
      auto paused = co_await pauseAtCheckpoint(transfer.id, offset, alive);
      if (!alive) co_return std::unexpected(gone);
      if (!paused) co_return paused;
    }
    // A stop through the token shows the plain cancelled text.
    if (stop.stop_requested()) co_return std::unexpected(Failure{std::string(kCancelledText), true});
    if (cancelled_) co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
    const std::int64_t got = next->bytes;
    // The request is under way once this returns: it sent the chunk and now waits for the reply.
    auto confirmation = request(transfer.id, "chunk", std::move(next->text));
    // Meanwhile the next chunk is read and encoded, so that it can leave as soon as the reply comes
    // instead of after the work the round trip could have hidden. It goes nowhere before that reply.
    next = readChunk(transfer, offset + got, buffer);
    // A read failure of the chunk read meanwhile is only acted on at the top of the next pass,
    // after this reply.
    auto confirmed = co_await std::move(confirmation);
    if (!alive) co_return std::unexpected(gone);
    if (!confirmed) co_return std::unexpected(confirmed.error());
    // The device must confirm exactly the bytes sent so far: at offset 0 with 1000 bytes read, the
    // reply must say 1000, or the send fails as an invalid checkpoint.
    if (confirmed->status != "ready" || confirmed->offset != offset + got) co_return invalidReply;
    recordProgress(offset + got);
    offset += got;
  }

  // A pause requested during the last chunk is honoured before commit, with the checkpoint at the
  // full size.
  while (state_.paused && !cancelled_) {
    auto paused = co_await pauseAtCheckpoint(transfer.id, offset, alive);
    if (!alive) co_return std::unexpected(gone);
    if (!paused) co_return paused;
  }
  if (cancelled_) co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
  {
    auto state = state_;
    state.status = "Verifying " + manifest.name + "…";
    // Pausing is disabled once verification starts.
    state.canPause = false;
    setState(std::move(state));
  }
  auto committed = co_await request(message(transfer.id, "commit"));
  if (!alive) co_return std::unexpected(gone);
  if (!committed) co_return std::unexpected(committed.error());
  // The commit reply must report completion at exactly the manifest's size.
  if (committed->status != "complete" || committed->offset != manifest.size) co_return invalidReply;
  {
    auto state = state_;
    state.transferredBytes = static_cast<std::uint64_t>(manifest.size);
    state.status = manifest.name + " · Verified and saved on your device";
    // A folder's links, special files and names holding "\\" never reach the device: say so.
    if (const auto leftOut = transfer.snapshot->leftOut(); leftOut > 0)
      state.status += " · " + std::to_string(leftOut) + (leftOut == 1 ? " item" : " items") + " left out";
    setState(std::move(state));
  }
  transfer.file.reset();
  co_return Outcome<void>{};
}

QCoro::Task<HostFileSender::Outcome<void>> HostFileSender::pauseAtCheckpoint(const std::string& transferID,
                                                                             std::int64_t offset,
                                                                             session::Liveness::Watch alive) {
  const Failure gone{std::string(kCancelledText), true};
  const auto invalidReply = std::unexpected(Failure{userText(HostFileSendError::invalidReply)});
  // The caller's check may be stale: the pause may have been withdrawn or a cancel may have come
  // since.
  if (!state_.paused || cancelled_) co_return Outcome<void>{};
  auto pause = message(transferID, "pause");
  pause.offset = offset;
  // The device is told the offset to hold at and must echo it back.
  auto paused = co_await request(std::move(pause));
  if (!alive) co_return std::unexpected(gone);
  if (!paused) co_return std::unexpected(paused.error());
  if (paused->status != "ready" || paused->offset != offset) co_return invalidReply;
  if (cancelled_) co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
  // If the user resumed while the pause request was in flight, no wait happens and resume goes out
  // at once.
  if (state_.paused) {
    auto state = state_;
    state.status = "Paused · " + state_.name;
    setState(std::move(state));
    auto waiter = std::make_shared<Rendezvous<std::monostate>>();
    // togglePause, cancel, close and the destructor deliver to this waiter; the checks after it
    // tell which one did.
    resumeWaiter_ = waiter;
    co_await waiter->wait();
    if (!alive) co_return std::unexpected(gone);
    if (cancelled_) co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
  }
  auto resume = message(transferID, "resume");
  resume.offset = offset;
  auto resumed = co_await request(std::move(resume));
  if (!alive) co_return std::unexpected(gone);
  if (!resumed) co_return std::unexpected(resumed.error());
  if (resumed->status != "ready" || resumed->offset != offset) co_return invalidReply;
  co_return Outcome<void>{};
}

HostFileSender::Outcome<HostFileSender::ChunkText> HostFileSender::readChunk(
    const Transfer& transfer, std::int64_t offset, std::vector<std::uint8_t>& buffer) const {
  ssize_t got = -1;
  // pread at an explicit offset needs no file position and is retried when a signal interrupts it.
  do got = ::pread(transfer.file.get(), buffer.data(), buffer.size(), offset);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(Failure{std::strerror(errno)});
  // An empty ChunkText, with zero bytes, marks the end of the file.
  if (got == 0) return ChunkText{};
  const auto chunk = std::span(buffer).first(static_cast<std::size_t>(got));
  auto step = message(transfer.id, "chunk");
  step.offset = offset;
  step.data = session::base64Encode(chunk);
  step.sha256 = transfer::hashHex(chunk);
  auto text = session::encodeJson(step.toJson());
  // A chunk whose message cannot be encoded reports the connection as unavailable.
  if (!text) return std::unexpected(Failure{userText(HostFileSendError::unavailable)});
  return ChunkText{std::move(*text), got};
}

QCoro::Task<HostFileSender::Outcome<FileReply>> HostFileSender::request(FileMessage outgoing) {
  // Encodes, then forwards to the text overload, which keeps the kind for its cancel and timeout
  // rules.
  auto text = session::encodeJson(outgoing.toJson());
  if (!text) co_return std::unexpected(Failure{userText(HostFileSendError::unavailable)});
  co_return co_await request(outgoing.transferID, outgoing.kind, std::move(*text));
}

QCoro::Task<HostFileSender::Outcome<FileReply>> HostFileSender::request(std::string transferID,
                                                                        std::string kind, std::string text) {
  const Failure unavailable{userText(HostFileSendError::unavailable)};
  // After a cancel, only a cancel message may still go out, so send's cancel to the device gets
  // through.
  if (cancelled_ && kind != "cancel")
    co_return std::unexpected(Failure{userText(HostFileSendError::cancelled), true});
  // Refused without sending while a reply is pending, the channel is closed or its buffer holds
  // more than maximumBuffered, so at most one request is outstanding.
  if (!channel_->isOpen() || pending_ || channel_->bufferedAmount() > maximumBuffered)
    co_return std::unexpected(unavailable);
  if (text.size() > maximumMessageBytes) co_return std::unexpected(unavailable);
  // Each request gets a fresh token, so a timer armed for an earlier request cannot time out a
  // later one.
  const std::uint64_t token = nextToken_++;
  auto waiter = std::make_shared<ReplyWaiter>();
  pending_ = Pending{std::move(transferID), token, waiter};
  if (!channel_->sendText(text)) {
    pending_.reset();
    co_return std::unexpected(unavailable);
  }
  // The timer is armed only if nothing cleared or replaced pending_ during sendText.
  if (pending_ && pending_->token == token) {
    // Commit waits up to commitTimeout, every other kind replyTimeout.
    const double wait = kind == "commit" ? commitTimeout : replyTimeout;
    // Assigning replyTimeout_ replaces any earlier timer; the callback checks liveness and the
    // token before failing the request.
    replyTimeout_ = timers_.after(session::ClockKind::continuous, wait, [this, watch = liveness_.watch(), token] {
      if (!watch || !pending_ || pending_->token != token) return;
      auto timedOut = std::exchange(pending_, std::nullopt);
      replyTimeout_.reset();
      timedOut->waiter->deliver(std::unexpected(Failure{userText(HostFileSendError::unavailable)}));
    });
  }
  co_return co_await waiter->wait();
}

void HostFileSender::receive(std::string_view text) {
  VARNEX_ASSERT_MAIN_THREAD();
  // Oversized, undecodable, wrong-direction or unrelated replies are dropped silently, leaving the
  // pending request to its timer.
  if (text.size() > maximumReplyBytes) return;
  const auto reply = FileReply::decode(text);
  if (!reply || reply->direction != FileTransferDirection::macToMobile) return;
  if (!pending_ || reply->transferID != pending_->transferID) return;
  if (reply->status != "ready" && reply->status != "complete" && reply->status != "cancelled" &&
      reply->status != "error")
    return;
  // pending_ is taken out before delivering, so the resumed coroutine can issue its next request
  // at once.
  auto answered = std::exchange(pending_, std::nullopt);
  replyTimeout_.reset();
  // An error reply becomes a rejection carrying the device's own text when present.
  if (reply->status == "error") {
    answered->waiter->deliver(std::unexpected(Failure{userText(HostFileSendError::rejected, reply->error)}));
  } else {
    answered->waiter->deliver(*reply);
  }
}

void HostFileSender::recordProgress(std::int64_t confirmed) {
  // A zero total is treated as 1 so the division cannot be by zero.
  const auto total = static_cast<double>(state_.totalBytes == 0 ? 1 : state_.totalBytes);
  const auto percent = static_cast<std::int64_t>(static_cast<double>(confirmed) / total * 100);
  const auto before = static_cast<std::int64_t>(static_cast<double>(state_.transferredBytes) / total * 100);
  // State is published only when the whole percentage changes: with 1,000,000 total bytes, neither
  // 5,000 nor 9,000 confirmed bytes is published (both 0%), while 10,000 gives 1%.
  if (percent == before) return;
  auto state = state_;
  state.transferredBytes = static_cast<std::uint64_t>(confirmed);
  // While paused, the status keeps its pause text and only the byte count moves.
  if (!state.paused) state.status = state.name + " · " + std::to_string(percent) + "%";
  setState(std::move(state));
}

void HostFileSender::finish(Transfer& transfer) {
  // Releases the preparation job, the file and the staged snapshot and clears busy, canPause and
  // paused, so the next send starts from a clean state.
  preparation_.reset();
  transfer.file.reset();
  if (transfer.snapshot) transfer.snapshot->discard();
  auto state = state_;
  state.busy = false;
  state.canPause = false;
  state.paused = false;
  setState(std::move(state));
}

void HostFileSender::togglePause() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Ignored unless pausing is allowed, which deliver enables only from an accepted begin until
  // verification.
  if (!state_.canPause || cancelled_) return;
  auto state = state_;
  // Resuming wakes the checkpoint's waiter; if the pause was not reached yet, clearing paused
  // alone keeps the loop from pausing.
  if (state.paused) {
    auto waiter = std::exchange(resumeWaiter_, nullptr);
    state.status = "Resuming…";
    state.paused = false;
    setState(std::move(state));
    if (waiter) waiter->deliver({});
  } else {
    // Only sets the flag; deliver acts on it after the current chunk is confirmed.
    state.status = "Pausing after the current chunk…";
    state.canPause = true;
    state.paused = true;
    setState(std::move(state));
  }
}

void HostFileSender::cancel() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Does nothing between sends, so it cannot mark the next send in advance.
  if (!state_.busy) return;
  cancelled_ = true;
  // A running preparation is stopped; a pending request is not interrupted and ends by its reply
  // or timer, after which the flag stops the send.
  if (preparation_) preparation_->stop.request_stop();
  auto waiter = std::exchange(resumeWaiter_, nullptr);
  auto state = state_;
  state.status = "Cancelling…";
  state.canPause = false;
  setState(std::move(state));
  // Waking a paused send lets it see cancelled_ and end.
  if (waiter) waiter->deliver({});
}

void HostFileSender::close() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Unlike cancel, this acts even when idle and fails the pending request at once, without waiting
  // for a reply or the timer.
  cancelled_ = true;
  if (preparation_) preparation_->stop.request_stop();
  replyTimeout_.reset();
  auto waiter = std::exchange(resumeWaiter_, nullptr);
  auto pending = std::exchange(pending_, std::nullopt);
  if (waiter) waiter->deliver({});
  if (pending) pending->waiter->deliver(std::unexpected(Failure{userText(HostFileSendError::unavailable)}));
}

}  // namespace varnex::runtime

/*
 * Runs the viewer's clipboard operations as coroutines. `download` pulls with read and readChunk
 * requests, and `upload` pushes with begin, writeChunk and finish. Each step goes through
 * `request`, which keeps one request pending, arms its timeout and awaits a rendezvous that
 * `receive`, `cancel` or the destructor completes. The generation counter is a ticket that
 * `cancel` invalidates, and liveness watches let coroutines resumed after destruction return
 * without touching members.
 */
#include "runtime/clipboard_client.h"
#include "platform/linux/main_thread.h"
#include "runtime/first_characters.h"

namespace varnex::runtime {

using session::ClipboardFailure;
using session::ClipboardPayload;
using session::ClipboardReply;
using session::ClipboardRequest;

namespace {

ClipboardClientError failure(ClipboardFailure failure) {
  return ClipboardClientError{ClipboardClientError::Kind::failure, failure, {}};
}
ClipboardClientError cancellation() {
  return ClipboardClientError{ClipboardClientError::Kind::cancelled, ClipboardFailure::revoked, {}};
}

}  // namespace

// This final return runs only for a `kind` outside the three enumerators.
std::string ClipboardClientError::description() const {
  switch (kind) {
    case Kind::failure:
      return std::string(session::sentence(failure));
    case Kind::cancelled:
      return "The operation was cancelled.";
    case Kind::host:
      return hostText;
  }
  return hostText;
}

ClipboardClient::ClipboardClient(std::string sessionID, std::function<bool(std::string_view)> send,
                                 session::Clock& timers)
    : sessionID_(std::move(sessionID)), send_(std::move(send)), timers_(timers) {}

// Liveness ends first, so the coroutine woken by the cancellation below sees its watch dead and
// touches nothing of this object.
ClipboardClient::~ClipboardClient() {
  liveness_.end();
  timeout_.reset();
  if (auto pending = std::exchange(pending_, std::nullopt))
    pending->waiter->deliver(std::unexpected(cancellation()));
}

QCoro::Task<ClipboardClient::Reply> ClipboardClient::request(ClipboardRequest outgoing,
                                                             std::uint64_t ticket) {
  VARNEX_ASSERT_MAIN_THREAD();
  const auto revoked = std::unexpected(failure(ClipboardFailure::revoked));
  // One request at a time: a stale ticket, a closed client or a request still pending all fail as
  // revoked without sending.
  if (closed_ || ticket != generation_ || pending_) co_return revoked;
  const auto text = session::encodeJson(outgoing.toJson());
  if (!text || text->size() > maximumMessageBytes) co_return revoked;
  const auto alive = liveness_.watch();
  auto waiter = std::make_shared<Rendezvous<Reply>>();
  // Pending is set before sending because `send_` could lead to `receive` or `cancel` before it
  // returns. The id checks after the send make sure only this request is cleared or given a timer.
  pending_ = Pending{outgoing.id, waiter};
  if (!send_(*text)) {
    if (pending_ && pending_->id == outgoing.id) pending_.reset();
    co_return revoked;
  }
  if (pending_ && pending_->id == outgoing.id) {
    timeout_ = timers_.after(session::ClockKind::uptime, replyTimeout,
                             [this, watch = liveness_.watch(), id = outgoing.id] {
                               // A timeout goes through `cancel`, so an unanswered request ends as
                               // `cancelled` and the host is told to release.
                               if (watch && pending_ && pending_->id == id) cancel();
                             });
  }
  auto reply = co_await waiter->wait();
  if (!alive) co_return std::unexpected(cancellation());
  if (!reply) co_return reply;
  // A reply delivered just before a `cancel` or `close` still counts as revoked once this
  // coroutine resumes.
  if (closed_ || generation_ != ticket) co_return revoked;
  if (reply->data && reply->data->size() > ClipboardPayload::chunkSize) co_return revoked;
  // A host error sentence becomes a `host` error, cut to 250 characters.
  if (reply->error)
    co_return std::unexpected(ClipboardClientError{
        ClipboardClientError::Kind::host, ClipboardFailure::revoked,
        firstCharacters(*reply->error, ClipboardClientError::maximumHostTextCharacters)});
  co_return reply;
}

void ClipboardClient::receive(std::string_view text) {
  VARNEX_ASSERT_MAIN_THREAD();
  if (closed_ || text.size() > maximumMessageBytes) return;
  auto reply = ClipboardReply::decode(text);
  // Anything other than the reply to the pending id is dropped, such as a late answer to a
  // timed-out request or to `release`'s cancel.
  if (!reply || !pending_ || pending_->id != reply->id) return;
  auto answered = std::exchange(pending_, std::nullopt);
  timeout_.reset();
  answered->waiter->deliver(std::move(*reply));
}

// The release step: a fire-and-forget "cancel" (naming the transfer when there is one) whose reply is
// ignored when it comes.
void ClipboardClient::release() {
  // Taking `transferID_` out means a second release names no transfer.
  const auto request = ClipboardRequest::make(sessionID_, "cancel", std::exchange(transferID_, std::nullopt));
  if (const auto text = session::encodeJson(request.toJson())) (void)send_(*text);
}

void ClipboardClient::cancel() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Bumping the generation makes the running operation's later requests fail at the ticket check.
  ++generation_;
  timeout_.reset();
  auto pending = std::exchange(pending_, std::nullopt);
  release();
  if (pending) pending->waiter->deliver(std::unexpected(cancellation()));
}

void ClipboardClient::close() {
  VARNEX_ASSERT_MAIN_THREAD();
  // Cancel runs while the client is still open, so its release is sent and the waiter woken. Only
  // after that are further requests and replies refused.
  cancel();
  closed_ = true;
}

QCoro::Task<std::expected<ClipboardPayload, ClipboardClientError>> ClipboardClient::download() {
  if (busy_) co_return std::unexpected(failure(ClipboardFailure::busy));
  busy_ = true;
  const auto alive = liveness_.watch();
  auto result = co_await pull(generation_);
  // After destruction the result is returned without releasing or clearing `busy_`. Otherwise
  // release runs on success and failure alike.
  if (!alive) co_return result;
  release();
  busy_ = false;
  co_return result;
}

QCoro::Task<std::expected<void, ClipboardClientError>> ClipboardClient::upload(ClipboardPayload payload) {
  if (busy_) co_return std::unexpected(failure(ClipboardFailure::busy));
  busy_ = true;
  const auto alive = liveness_.watch();
  auto result = co_await push(payload, generation_);
  if (!alive) co_return result;
  release();
  busy_ = false;
  co_return result;
}

QCoro::Task<std::expected<ClipboardPayload, ClipboardClientError>> ClipboardClient::pull(
    std::uint64_t ticket) {
  const auto alive = liveness_.watch();
  const auto invalid = std::unexpected(failure(ClipboardFailure::invalid));
  auto read = co_await request(ClipboardRequest::make(sessionID_, "read"), ticket);
  if (!alive || !read) co_return std::unexpected(read ? cancellation() : read.error());
  // The read reply must name a transfer, a MIME type, a size from 1 to that type's limit, and a
  // 64-character digest. A size of 0 is invalid, not empty content.
  if (!read->transferID || !read->mime || !read->size || *read->size < 1 ||
      static_cast<std::uint64_t>(*read->size) > ClipboardPayload::limit(*read->mime) || !read->sha256 ||
      read->sha256->size() != 64)
    co_return invalid;
  transferID_ = read->transferID;
  const auto size = static_cast<std::size_t>(*read->size);
  std::vector<std::uint8_t> content;
  while (content.size() < size) {
    const auto offset = static_cast<std::int64_t>(content.size());
    auto chunk = co_await request(
        ClipboardRequest::make(sessionID_, "readChunk", transferID_, {}, {}, {}, offset), ticket);
    if (!alive || !chunk) co_return std::unexpected(chunk ? cancellation() : chunk.error());
    // Each chunk must echo the transfer and the requested offset, carry non-empty data within the
    // announced size, and match its own digest. The non-empty rule keeps the loop moving forward.
    if (!chunk->transferID || chunk->transferID != transferID_ || chunk->offset != offset || !chunk->data ||
        chunk->data->empty() || content.size() + chunk->data->size() > size ||
        chunk->sha256 != ClipboardPayload::digest(*chunk->data))
      co_return invalid;
    content.insert(content.end(), chunk->data->begin(), chunk->data->end());
    if (onProgress) onProgress(static_cast<std::int64_t>(content.size()), *read->size);
  }
  if (ClipboardPayload::digest(content) != *read->sha256) co_return invalid;
  auto payload = ClipboardPayload::make(*read->mime, std::move(content));
  if (!payload) co_return std::unexpected(failure(payload.error()));
  co_return std::move(*payload);
}

QCoro::Task<std::expected<void, ClipboardClientError>> ClipboardClient::push(const ClipboardPayload& payload,
                                                                             std::uint64_t ticket) {
  const auto alive = liveness_.watch();
  const auto invalid = std::unexpected(failure(ClipboardFailure::invalid));
  const auto& bytes = payload.data();
  const auto size = static_cast<std::int64_t>(bytes.size());
  auto begun = co_await request(
      ClipboardRequest::make(sessionID_, "begin", {}, payload.mime(), size, ClipboardPayload::digest(bytes)),
      ticket);
  if (!alive || !begun) co_return std::unexpected(begun ? cancellation() : begun.error());
  if (!begun->transferID) co_return invalid;
  transferID_ = begun->transferID;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Slices are at most `chunkSize` bytes, so content of two and a half chunks goes out as two
    // full slices and one half slice.
    const auto chunk =
        std::span(bytes).subspan(sent, std::min(ClipboardPayload::chunkSize, bytes.size() - sent));
    const auto end = static_cast<std::int64_t>(sent + chunk.size());
    auto written = co_await request(
        ClipboardRequest::make(sessionID_, "writeChunk", transferID_, {}, {}, ClipboardPayload::digest(chunk),
                               static_cast<std::int64_t>(sent),
                               std::vector<std::uint8_t>(chunk.begin(), chunk.end())),
        ticket);
    if (!alive || !written) co_return std::unexpected(written ? cancellation() : written.error());
    // The host must confirm the offset just past this slice; for the first full slice that is
    // `chunkSize`.
    if (!written->transferID || written->transferID != transferID_ || written->offset != end)
      co_return invalid;
    sent += chunk.size();
    if (onProgress) onProgress(end, size);
  }
  auto finished = co_await request(ClipboardRequest::make(sessionID_, "finish", transferID_), ticket);
  if (!alive || !finished) co_return std::unexpected(finished ? cancellation() : finished.error());
  // Cleared so that the release which follows sends a cancel naming no transfer.
  transferID_.reset();
  co_return std::expected<void, ClipboardClientError>{};
}

}  // namespace varnex::runtime

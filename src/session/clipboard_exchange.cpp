/*
 * Serves a viewer's clipboard requests against the desktop clipboard using only the three
 * functions the owner passes in. consume drops a lapsed transfer, rejects revoked, wrong-version,
 * wrong-session and replayed requests, records the request id, then sends "read" and "begin" to
 * start and every other kind to continueTransfer. At most one transfer lives in current_. It keeps
 * the clipboard revision seen when it started, so a read or a finished write is refused with
 * changed if the clipboard moved in between.
 */
#include "session/clipboard_exchange.h"

#include "session/digest.h"

#include <algorithm>

namespace varnex::session {
namespace {

// Requires from + count to stay within data; readChunk clamps count to the bytes left after from.
std::span<const std::uint8_t> bytesOf(const std::vector<std::uint8_t>& data, std::size_t from,
                                      std::size_t count) {
  return std::span(data).subspan(from, count);
}

}  // namespace

ClipboardExchange::ClipboardExchange(std::string sessionID, Read read, Revision revision, Write write)
    : sessionID_(std::move(sessionID)),
      read_(std::move(read)),
      revision_(std::move(revision)),
      write_(std::move(write)) {}

// consume calls this first, so a lapsed transfer is gone before the request is judged: started at
// 10 s, the deadline is 70 s, and a request at exactly 70 s finds no transfer.
void ClipboardExchange::expire(double now) {
  if (current_ && now >= current_->deadline) current_.reset();
}

void ClipboardExchange::close() {
  // Nothing in this class clears revoked_, so the close is final; recent_ no longer matters
  // because every later request fails before the replay check.
  revoked_ = true;
  current_.reset();
  recent_.clear();
}

ClipboardReply ClipboardExchange::consume(const ClipboardRequest& request, double now) {
  ClipboardReply reply;
  reply.id = request.id;
  // Every check returns from this one lambda, so each early exit ends up as the single outcome
  // handled below.
  const auto outcome = [&]() -> std::expected<void, ClipboardFailure> {
    expire(now);
    if (revoked_) return std::unexpected(ClipboardFailure::revoked);
    // A replayed id is refused before it is recorded, as are wrong versions and sessions, so
    // rejected requests never evict an accepted id.
    if (request.version != 1 || request.sessionID != sessionID_ ||
        std::find(recent_.begin(), recent_.end(), request.id) != recent_.end())
      return std::unexpected(ClipboardFailure::invalid);
    // Replay detection covers the latest recentLimit (128) accepted ids; the 129th pushes out the
    // oldest.
    if (recent_.size() == recentLimit) recent_.pop_front();
    recent_.push_back(request.id);
    // A cancel with a transferID goes on to continueTransfer, which checks that the id matches.
    if (request.kind == "cancel" && !request.transferID) {
      current_.reset();
      return {};
    }
    if (request.kind == "read" || request.kind == "begin") return start(request, now, reply);
    return continueTransfer(request, reply);
  }();
  if (!outcome) {
    // A busy request leaves the running transfer alone; any other failure ends it, whichever transfer
    // the request named, so a confused peer has to start over.
    if (outcome.error() != ClipboardFailure::busy) current_.reset();
    reply.error = std::string(sentence(outcome.error()));
  }
  return reply;
}

std::expected<void, ClipboardFailure> ClipboardExchange::start(const ClipboardRequest& request, double now,
                                                               ClipboardReply& reply) {
  if (current_) return std::unexpected(ClipboardFailure::busy);
  Transfer transfer;
  transfer.id = makeUppercaseUUID();
  // Taken before read_ and compared again after it, so content read while the clipboard was
  // changing is refused with changed.
  transfer.revision = revision_();
  transfer.deadline = now + transferLifetime;
  // A read copies the whole clipboard into the transfer now, and every later readChunk serves from
  // this copy.
  if (request.kind == "read") {
    auto payload = read_();
    if (!payload) return std::unexpected(payload.error());
    if (revision_() != transfer.revision) return std::unexpected(ClipboardFailure::changed);
    transfer.reading = true;
    transfer.mime = payload->mime();
    transfer.size = static_cast<std::int64_t>(payload->data().size());
    transfer.hash = ClipboardPayload::digest(payload->data());
    transfer.data = payload->data();
  } else {
    // A begin only announces a write. An unknown mime has limit 0, so every positive size fails;
    // the content arrives later through writeChunk.
    if (!request.mime || !request.size || *request.size <= 0 || !request.sha256 ||
        static_cast<std::uint64_t>(*request.size) > ClipboardPayload::limit(*request.mime) ||
        !isLowercaseSha256Hex(*request.sha256))
      return std::unexpected(ClipboardFailure::invalid);
    transfer.mime = *request.mime;
    transfer.size = *request.size;
    transfer.hash = *request.sha256;
  }
  current_ = std::move(transfer);
  reply.transferID = current_->id;
  reply.mime = current_->mime;
  reply.size = current_->size;
  reply.sha256 = current_->hash;
  return {};
}

std::expected<void, ClipboardFailure> ClipboardExchange::continueTransfer(const ClipboardRequest& request,
                                                                          ClipboardReply& reply) {
  // An expired, cancelled or never-started transfer, or a different id, is answered with revoked.
  if (!current_ || request.transferID != current_->id) return std::unexpected(ClipboardFailure::revoked);
  reply.transferID = current_->id;
  if (request.kind == "cancel") {
    current_.reset();
    return {};
  }
  if (request.kind == "readChunk") {
    // Offsets need not be multiples of chunkSize; any offset from 0 to size - 1 is served.
    if (!current_->reading || !request.offset || *request.offset < 0 || *request.offset >= current_->size)
      return std::unexpected(ClipboardFailure::invalid);
    const auto from = static_cast<std::size_t>(*request.offset);
    // With 20,000 bytes the chunks at 0, 9216 and 18432 hold 9216, 9216 and 1568 bytes.
    const auto count = std::min(ClipboardPayload::chunkSize, current_->data.size() - from);
    const auto chunk = bytesOf(current_->data, from, count);
    reply.offset = *request.offset;
    reply.data = std::vector<std::uint8_t>(chunk.begin(), chunk.end());
    // The digest covers this chunk only, so the viewer can check each piece as it arrives.
    reply.sha256 = ClipboardPayload::digest(chunk);
    return {};
  }
  if (request.kind == "writeChunk") return writeChunk(request, reply);
  if (request.kind == "finish") {
    auto finished = finish();
    // A failed finish keeps current_ here, and consume then resets it because the failure is not
    // busy.
    if (finished) current_.reset();
    return finished;
  }
  return std::unexpected(ClipboardFailure::invalid);
}

std::expected<void, ClipboardFailure> ClipboardExchange::writeChunk(const ClipboardRequest& request,
                                                                    ClipboardReply& reply) {
  Transfer& transfer = *current_;
  const auto received = static_cast<std::int64_t>(transfer.data.size());
  // The offset must equal the bytes received so far, so chunks arrive in order with no gaps or
  // overlaps: with size 10,000 and 9216 received, the next chunk starts at 9216 and holds at most
  // 784 bytes.
  if (transfer.reading || request.offset != received || !request.data || request.data->empty() ||
      request.data->size() > ClipboardPayload::chunkSize ||
      received + static_cast<std::int64_t>(request.data->size()) > transfer.size ||
      request.sha256 != ClipboardPayload::digest(*request.data))
    return std::unexpected(ClipboardFailure::invalid);
  transfer.data.insert(transfer.data.end(), request.data->begin(), request.data->end());
  // The reply offset is where the next chunk must start.
  reply.offset = static_cast<std::int64_t>(transfer.data.size());
  return {};
}

std::expected<void, ClipboardFailure> ClipboardExchange::finish() {
  const Transfer& transfer = *current_;
  if (transfer.reading || static_cast<std::int64_t>(transfer.data.size()) != transfer.size ||
      ClipboardPayload::digest(transfer.data) != transfer.hash)
    return std::unexpected(ClipboardFailure::invalid);
  // Format rules (UTF-8 text, one PNG image of bounded size) are applied only here, once all bytes
  // are in.
  auto payload = ClipboardPayload::make(transfer.mime, transfer.data);
  if (!payload) return std::unexpected(payload.error());
  if (revision_() != transfer.revision) return std::unexpected(ClipboardFailure::changed);
  // write_ compares the revision once more when it writes, which covers a change after the check
  // above.
  return write_(*payload, transfer.revision);
}

}  // namespace varnex::session

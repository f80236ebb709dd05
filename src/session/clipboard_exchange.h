#pragma once

#include "session/clipboard_records.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The host's side of the clipboard protocol: serves a viewer's requests against the desktop clipboard,
// one transfer at a time, each transfer lapsing 60 s after it starts. Never touches the clipboard itself:
// the owner passes three functions over it. Not thread-safe; the live session calls everything on the
// main thread and the functions run inside `consume`.
namespace varnex::session {

class ClipboardExchange {
 public:
  using Read = std::function<std::expected<ClipboardPayload, ClipboardFailure>()>;
  using Revision = std::function<std::int64_t()>;
  // Puts the payload on the clipboard only while its revision still equals `expectedRevision`
  // (`changed` otherwise); `unavailable` when the clipboard refuses the write.
  using Write = std::function<std::expected<void, ClipboardFailure>(const ClipboardPayload&,
                                                                    std::int64_t expectedRevision)>;

  static constexpr double transferLifetime = 60;  // seconds from the start; chunks never extend it
  static constexpr std::size_t recentLimit = 128;

  ClipboardExchange(std::string sessionID, Read read, Revision revision, Write write);

  // The reply to one decoded request; `now` is the uptime in seconds. Every failure is in the reply.
  [[nodiscard]] ClipboardReply consume(const ClipboardRequest& request, double now);
  // Drops the transfer once `now` has reached its deadline.
  void expire(double now);
  // Ends clipboard access for good: every later request is answered with `revoked`.
  void close();

  [[nodiscard]] bool hasTransfer() const { return current_.has_value(); }

 private:
  struct Transfer {
    std::string id;
    bool reading = false;
    std::string mime;
    std::int64_t size = 0;
    std::string hash;
    std::int64_t revision = 0;
    double deadline = 0;
    std::vector<std::uint8_t> data;
  };

  std::expected<void, ClipboardFailure> start(const ClipboardRequest& request, double now,
                                              ClipboardReply& reply);
  std::expected<void, ClipboardFailure> continueTransfer(const ClipboardRequest& request,
                                                         ClipboardReply& reply);
  std::expected<void, ClipboardFailure> writeChunk(const ClipboardRequest& request, ClipboardReply& reply);
  std::expected<void, ClipboardFailure> finish();

  std::string sessionID_;
  Read read_;
  Revision revision_;
  Write write_;
  std::optional<Transfer> current_;
  bool revoked_ = false;
  std::deque<std::string> recent_;  // ids of the latest accepted requests, oldest first
};

}  // namespace varnex::session

#pragma once

#include "runtime/rendezvous.h"
#include "session/clock.h"
#include "session/liveness.h"
#include "session/clipboard_records.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The viewer's side of the clipboard protocol: pulls the host's clipboard content or pushes content onto
// it, one request in flight at a time, each reply awaited at most 10 s, every chunk and the whole content
// checked by SHA-256, and every operation ending by telling the host to release its transfer. The host
// never creates one; it is the peer that tests drive the clipboard exchange with. Main thread only.
namespace varnex::runtime {

struct ClipboardClientError {
  static constexpr std::string_view hostErrorDomain = "VarnexClipboard";
  static constexpr int hostErrorCode = 1;
  static constexpr std::size_t maximumHostTextCharacters = 250;

  enum class Kind {
    failure,    // one of the protocol's failures, in `failure`
    cancelled,  // no reply in time, or cancelled while a request waited
    host,       // the host answered with an error sentence, kept (cut) in `hostText`
  };
  Kind kind = Kind::failure;
  session::ClipboardFailure failure = session::ClipboardFailure::revoked;
  std::string hostText;

  [[nodiscard]] std::string description() const;
  friend bool operator==(const ClipboardClientError&, const ClipboardClientError&) = default;
};

class ClipboardClient {
 public:
  static constexpr double replyTimeout = 10;
  static constexpr std::size_t maximumMessageBytes = 16'384;

  // `send` puts one text message on the clipboard channel and says whether it could.
  ClipboardClient(std::string sessionID, std::function<bool(std::string_view)> send, session::Clock& timers);
  ~ClipboardClient();
  ClipboardClient(const ClipboardClient&) = delete;
  ClipboardClient& operator=(const ClipboardClient&) = delete;

  std::function<void(std::int64_t done, std::int64_t total)> onProgress;  // after each chunk

  [[nodiscard]] bool busy() const { return busy_; }

  [[nodiscard]] QCoro::Task<std::expected<session::ClipboardPayload, ClipboardClientError>> download();
  [[nodiscard]] QCoro::Task<std::expected<void, ClipboardClientError>> upload(
      session::ClipboardPayload payload);
  // One message received on the clipboard channel.
  void receive(std::string_view text);
  void cancel();
  void close();

 private:
  using Reply = std::expected<session::ClipboardReply, ClipboardClientError>;
  struct Pending {
    std::string id;
    std::shared_ptr<Rendezvous<Reply>> waiter;
  };

  QCoro::Task<Reply> request(session::ClipboardRequest request, std::uint64_t ticket);
  QCoro::Task<std::expected<session::ClipboardPayload, ClipboardClientError>> pull(std::uint64_t ticket);
  QCoro::Task<std::expected<void, ClipboardClientError>> push(const session::ClipboardPayload& payload,
                                                              std::uint64_t ticket);
  void release();

  const std::string sessionID_;
  std::function<bool(std::string_view)> send_;
  session::Clock& timers_;
  bool busy_ = false;
  std::optional<Pending> pending_;
  std::unique_ptr<session::Clock::Timer> timeout_;
  std::optional<std::string> transferID_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  session::Liveness liveness_;
};

}  // namespace varnex::runtime

/*
 * Runs one I/O thread that polls an eventfd for posted jobs, the cable TCP socket, the loopback
 * UDP socket and, once opened, the datagram socket, and keeps all socket state on that thread.
 * Public operations reach it through post, which does not wait, or call, which waits on a future
 * or runs inline when already on the thread. Cable bytes become frames: a signal pauses reading
 * until resumeReading, and media goes to the accepted loopback peer. Loopback datagrams from a
 * permitted port become media frames on the cable, or plain datagrams once the probed path is
 * switched on. Fatal socket errors end in closeOnThread.
 */
#include "usb/offline_usb_transport.h"

#include "session/json.h"
#include "usb/descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varnex::usb {
namespace {

// Datagrams are read into a buffer large enough for any UDP packet, so an oversized one is seen whole
// (and dropped) instead of cut.
constexpr std::size_t kReceiveBuffer = 65'536;
// Datagrams read per wake-up from one socket before the others get their turn.
constexpr int kDatagramsPerRound = 64;

// Keeps the existing flags and adds O_NONBLOCK; false when either fcntl fails, leaving errno set
// for the caller.
bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// EINTR counts as would-block here, so an interrupted call waits for the next poll round instead
// of closing the transport.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool isLoopbackPeer(const sockaddr_in& address) { return address.sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

// Compares address and port only; receiveFromLoopback has already skipped anything that is not
// AF_INET.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// The cable socket is owned from entry: each failure goes through fail, which closes it, so the
// caller must not close it afterwards.
std::expected<std::unique_ptr<OfflineUSBTransport>, int> OfflineUSBTransport::create(int cableSocket) {
  int cable = cableSocket;
  const auto fail = [&](int error) {
    closeDescriptor(cable);
    return std::unexpected(error);
  };
  if (cable < 0) return fail(EBADF);
  if (!setNonBlocking(cable)) return fail(errno);
  int loopback = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (loopback < 0) return fail(errno);
  const int on = 1;
  // Delivery errors of the local flow (its port closed) come back on the error queue.
  setsockopt(loopback, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(loopback, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before closeDescriptor, whose close could overwrite it.
    const int error = errno;
    closeDescriptor(loopback);
    return fail(error);
  }
  // post adds 1 to this counter to wake poll, and run reads it back to zero.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    closeDescriptor(loopback);
    return fail(error);
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<OfflineUSBTransport>(new OfflineUSBTransport(cable, loopback, wake));
}

// If getsockname fails, loopbackPort_ stays 0 and loopbackPort() answers nullopt. The thread
// starts only after the descriptors and the port are set, because run reads them at once.
OfflineUSBTransport::OfflineUSBTransport(int cable, int loopback, int wake)
    : cable_(cable), loopback_(loopback), wake_(wake) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(loopback_, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
    loopbackPort_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { run(); });
}

OfflineUSBTransport::~OfflineUSBTransport() {
  // Teardown is posted so that the sockets are closed on the thread that polls them. The callbacks
  // are cleared first, so closeOnThread calls no onClose. wake_ is closed only after join, once
  // nothing polls it.
  post([this] {
    onClose_ = nullptr;  // the owner is going away: nobody to tell
    onSignal_ = nullptr;
    if (!stopped_) closeOnThread();
    std::lock_guard guard(mutex_);
    quit_ = true;
  });
  if (thread_.joinable()) thread_.join();
  closeDescriptor(wake_);
}

// --- posting onto the I/O thread

void OfflineUSBTransport::post(std::function<void()> job) {
  {
    std::lock_guard guard(mutex_);
    // The push happens under the lock, and the eventfd write after it wakes the poll; the write's
    // result is ignored.
    posted_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

template <class Result>
Result OfflineUSBTransport::call(std::function<Result()> job) {
  bool onThread = false;
  {
    std::lock_guard guard(mutex_);
    // threadID_ is read under the lock because run sets it from the I/O thread.
    onThread = std::this_thread::get_id() == threadID_;
  }
  // A job called from the I/O thread, for example from onSignal, runs inline: posting it and
  // waiting would block the thread on itself.
  if (onThread) return job();
  std::packaged_task<Result()> task(std::move(job));
  auto result = task.get_future();
  // The task lives on this stack frame and is captured by reference; result.get() blocks until the
  // I/O thread has run it, and rethrows any exception the job threw.
  post([&task] { task(); });
  return result.get();
}

// Each job is popped under the lock and run outside it, so a job may post further jobs, which this
// same loop then runs.
void OfflineUSBTransport::runPosted() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard guard(mutex_);
      if (posted_.empty()) return;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
  }
}

void OfflineUSBTransport::run() {
  {
    std::lock_guard guard(mutex_);
    // Set before the first job runs, so call recognises this thread from the start.
    threadID_ = std::this_thread::get_id();
  }
  for (;;) {
    runPosted();
    {
      std::lock_guard guard(mutex_);
      // The thread ends only when quit_ is set and the queue is empty, so jobs queued before the
      // destructor's still run.
      if (quit_ && posted_.empty()) return;
    }
    // There are four slots, and closed sockets (-1) are left out. The cable asks for POLLIN only
    // while reading_ is set and for POLLOUT only while output is queued, so an idle writable
    // socket does not spin the loop.
    std::array<pollfd, 4> fds{};
    std::size_t count = 0;
    fds[count++] = {wake_, POLLIN, 0};
    const std::size_t cableAt = count;
    if (cable_ >= 0)
      fds[count++] = {cable_, static_cast<short>((reading_ ? POLLIN : 0) | (outgoing_.empty() ? 0 : POLLOUT)),
                      0};
    const std::size_t loopbackAt = count;
    if (loopback_ >= 0) fds[count++] = {loopback_, POLLIN, 0};
    const std::size_t datagramsAt = count;
    if (datagrams_ >= 0) fds[count++] = {datagrams_, POLLIN, 0};
    const int cableFD = cable_, loopbackFD = loopback_, datagramsFD = datagrams_;
    // Poll waits with no timeout. Any error other than EINTR closes the transport, and the loop
    // goes on so that queued jobs, including the destructor's quit, still run.
    if (poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      closeOnThread();
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // A single read resets the counter, so many posts fold into one wake-up.
      std::uint64_t value = 0;
      [[maybe_unused]] const auto got = read(wake_, &value, sizeof value);
    }
    // Each handler first checks that its socket is still the one polled: an earlier handler of this
    // round may have closed the transport or replaced the path.
    if (cableFD >= 0 && cable_ == cableFD) {
      const short events = fds[cableAt].revents;
      // An error or hang-up with no pending data closes at once. When POLLIN is also set, the data
      // is read first, and readCable then meets the end and closes.
      if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (events & POLLIN) == 0) {
        closeOnThread();
      } else {
        // flushCable may close the transport, which is why the read below checks cable_ again.
        if ((events & POLLOUT) != 0) flushCable();
        if ((events & POLLIN) != 0 && cable_ == cableFD) readCable();
      }
    }
    if (loopbackFD >= 0 && loopback_ == loopbackFD) {
      // Queued delivery errors are drained before reading, so a refused peer port clears
      // localPeer_ first.
      if ((fds[loopbackAt].revents & POLLERR) != 0) loopbackErrors();
      if ((fds[loopbackAt].revents & POLLIN) != 0 && loopback_ == loopbackFD) receiveFromLoopback();
    }
    // POLLERR is included so that receiveDatagrams' recv surfaces the pending error and
    // dropDatagrams runs.
    if (datagramsFD >= 0 && datagrams_ == datagramsFD && (fds[datagramsAt].revents & (POLLIN | POLLERR)) != 0)
      receiveDatagrams();
  }
}

// --- operations

void OfflineUSBTransport::start(std::function<void(session::SignedSignal)> onSignal,
                                std::function<void()> onClose) {
  // The lambda is mutable so the callbacks can be moved out of its captures. A transport closed
  // before start keeps no callbacks.
  post([this, onSignal = std::move(onSignal), onClose = std::move(onClose)]() mutable {
    if (stopped_) return;
    onSignal_ = std::move(onSignal);
    onClose_ = std::move(onClose);
    // An accepted connection is connected already: it is ready as soon as the transport runs.
    cableReady_ = true;
    reading_ = true;
  });
}

std::optional<std::uint16_t> OfflineUSBTransport::loopbackPort() {
  return call<std::optional<std::uint16_t>>([this]() -> std::optional<std::uint16_t> {
    // Nullopt before start, after close, or when the bound port could not be read.
    if (!cableReady_ || stopped_ || loopbackPort_ == 0) return std::nullopt;
    return loopbackPort_;
  });
}

bool OfflineUSBTransport::sendSignal(std::vector<std::uint8_t> bytes) {
  // bytes is captured by reference; call waits for the job to finish, so the vector outlives it.
  return call<bool>([this, &bytes] {
    if (!cableReady_ || stopped_ || bytes.empty() ||
        bytes.size() > session::CableFrameLimits::kMaxSignalBytes)
      return false;
    // True means queued: the frame may still wait in outgoing_, and a later send error closes the
    // transport instead of showing up here.
    writeFrame(session::CableFrameKind::signal, bytes);
    return true;
  });
}

void OfflineUSBTransport::resumeReading() {
  post([this] {
    // Only sets the flag; the next poll round, woken by this post, asks for POLLIN on the cable
    // again.
    if (!stopped_) reading_ = true;
  });
}

void OfflineUSBTransport::permitPorts(std::set<std::uint16_t> ports) {
  call<bool>([this, &ports] {
    // Only the choice of a new local peer reads this set; an already accepted peer stays even when
    // its port is removed.
    permittedPorts_ = std::move(ports);
    return true;
  });
}

void OfflineUSBTransport::armProbe(std::string_view token, bool responder) {
  std::string text(kProbePrefix);
  text += token;
  // The probe payload is kProbePrefix followed by the token. Re-arming clears the confirmation, so
  // the probe must be confirmed again.
  call<bool>([this, &text, responder] {
    probe_ = std::vector<std::uint8_t>(text.begin(), text.end());
    probeResponder_ = responder;
    probeConfirmed_ = false;
    return true;
  });
}

bool OfflineUSBTransport::sendProbe() {
  return call<bool>([this] {
    // Once the probe is confirmed, nothing more is sent; the answer tracks whether the datagram
    // path still exists.
    if (probeConfirmed_) return datagramsReady_;
    // The send result is ignored; the caller repeats sendProbe until receiveDatagrams sees a
    // matching datagram.
    if (datagramsReady_ && probe_ && datagrams_ >= 0) [[maybe_unused]]
      const auto sent = send(datagrams_, probe_->data(), probe_->size(), MSG_DONTWAIT);
    return false;
  });
}

bool OfflineUSBTransport::setUseDatagrams(bool on) {
  return call<bool>([this, on] {
    if (stopped_) return false;
    // Turning the path off also discards the probe and the socket, so switching back needs
    // openDatagramPath and a fresh probe.
    if (!on) {
      useDatagrams_ = false;
      probe_.reset();
      closeDatagrams();
      return true;
    }
    if (!datagramsReady_ || !probeConfirmed_) return false;
    useDatagrams_ = true;
    // Once the probe is cleared, every later datagram is forwarded as media instead of being
    // checked against the probe.
    probe_.reset();
    return true;
  });
}

OfflineUSBTransport::ProbeState OfflineUSBTransport::probeState() {
  return call<ProbeState>([this] { return ProbeState{datagramsReady_, probeConfirmed_}; });
}

void OfflineUSBTransport::close() {
  post([this] {
    if (!stopped_) closeOnThread();
  });
}

bool OfflineUSBTransport::openDatagramPath() {
  // The UDP socket reuses the cable connection's own local and remote addresses and ports, so
  // datagrams travel between the same two endpoints.
  return call<bool>([this] {
    if (stopped_ || cable_ < 0) return false;
    sockaddr_storage local{}, remote{};
    socklen_t localLength = sizeof local, remoteLength = sizeof remote;
    if (getsockname(cable_, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(cable_, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0)
      return false;
    // Non-IP families or mismatched families give false.
    if (remote.ss_family != local.ss_family || (remote.ss_family != AF_INET && remote.ss_family != AF_INET6))
      return false;
    if (remote.ss_family == AF_INET6) {
      // A link-local peer names the cable's interface by its scope; our own endpoint takes the same one,
      // which binds the datagrams to that interface.
      auto& r = reinterpret_cast<sockaddr_in6&>(remote);
      auto& l = reinterpret_cast<sockaddr_in6&>(local);
      if (IN6_IS_ADDR_LINKLOCAL(&r.sin6_addr)) {
        // A link-local peer without a scope cannot be tied to an interface.
        if (r.sin6_scope_id == 0) return false;
        if (IN6_IS_ADDR_LINKLOCAL(&l.sin6_addr)) l.sin6_scope_id = r.sin6_scope_id;
      }
    }
    // A path that is already open answers true, after the cable checks above have passed again.
    if (datagrams_ >= 0) return true;
    int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (remote.ss_family == AF_INET6)
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    else
      setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0) {
      closeDescriptor(fd);
      return false;
    }
    datagrams_ = fd;
    // A connected UDP socket is usable at once.
    datagramsReady_ = true;
    return true;
  });
}

// --- I/O thread

void OfflineUSBTransport::closeOnThread() {
  // stopped_ is set first, so guarded operations refuse from here on, even those called from
  // onClose. The cable is shut down before it is closed, so the far end sees the end. onClose is
  // taken out before it runs, so it runs at most once, and it runs last, after all state is
  // cleared.
  stopped_ = true;
  closeDatagrams();
  closeDescriptor(loopback_);
  localPeer_.reset();
  if (cable_ >= 0) shutdown(cable_, SHUT_RDWR);
  closeDescriptor(cable_);
  outgoing_.clear();
  reading_ = false;
  auto onClose = std::exchange(onClose_, nullptr);
  onSignal_ = nullptr;
  if (onClose) onClose();
}

void OfflineUSBTransport::readCable() {
  // Exactly what the current header or body still lacks, so nothing behind a signal is taken.
  while (reading_ && cable_ >= 0) {
    // recv takes at most wanted bytes. take reports an error (close), no frame yet, or a whole
    // frame. The loop stops once a signal clears reading_.
    const std::size_t wanted = reader_.wanted();
    std::vector<std::uint8_t> buffer(wanted);
    const ssize_t got = recv(cable_, buffer.data(), wanted, MSG_DONTWAIT);
    if (got < 0 && wouldBlock(errno)) return;
    // A return of 0 means the far end closed; any other error also closes.
    if (got <= 0) return closeOnThread();
    auto step = reader_.take(std::span(buffer.data(), static_cast<std::size_t>(got)));
    if (!step) return closeOnThread();
    if (*step) deliverFrame(std::move(**step));
  }
}

void OfflineUSBTransport::deliverFrame(session::CableFrame frame) {
  if (frame.kind == session::CableFrameKind::media) {
    // Media frames on the cable are dropped while media travels as datagrams.
    if (!useDatagrams_) forwardToPeer(frame.payload);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  const auto json = session::parseJson(text);
  auto signal = json ? session::SignedSignal::fromJson(*json) : std::nullopt;
  // A signal frame that is not valid JSON or not a valid signed signal closes the whole transport.
  if (!signal) return closeOnThread();
  reading_ = false;  // one signal at a time: the pipe resumes reading once it has it
  if (onSignal_) onSignal_(std::move(*signal));
}

void OfflineUSBTransport::writeFrame(session::CableFrameKind kind, std::span<const std::uint8_t> payload) {
  // A frame that fails to encode is dropped silently. mediaBytes lets flushCable release
  // pendingToCable_ once the frame has fully left.
  auto frame = session::encodeCableFrame(kind, payload);
  if (!frame) return;
  const std::size_t media = kind == session::CableFrameKind::media ? payload.size() : 0;
  outgoing_.push_back(Outgoing{std::move(*frame), 0, media});
  flushCable();
}

void OfflineUSBTransport::flushCable() {
  // Partial sends keep their offset in sent. For example, with a 1,000-byte frame, a send of 600
  // returns; the next POLLOUT sends the remaining 400, then pops the frame. MSG_NOSIGNAL makes a
  // closed peer give EPIPE instead of SIGPIPE.
  while (!outgoing_.empty() && cable_ >= 0) {
    auto& next = outgoing_.front();
    const ssize_t sent = send(cable_, next.bytes.data() + next.sent, next.bytes.size() - next.sent,
                              MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && wouldBlock(errno)) return;
    if (sent < 0) return closeOnThread();
    next.sent += static_cast<std::size_t>(sent);
    if (next.sent < next.bytes.size()) return;
    pendingToCable_ -= next.mediaBytes;
    outgoing_.pop_front();
  }
}

void OfflineUSBTransport::receiveFromLoopback() {
  // MSG_TRUNC makes recvfrom return a datagram's full length even when it exceeds the buffer; the
  // span below is capped to the buffer.
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // After 64 datagrams the handler returns, so the other sockets get their turn; the rest stay
  // readable for the next poll.
  for (int round = 0; round < kDatagramsPerRound && loopback_ >= 0; ++round) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = recvfrom(loopback_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
      if (wouldBlock(errno)) return;
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH) {
        // A delivery error of the local flow: that flow failed; the transport stays open.
        loopbackErrors();
        continue;
      }
      return closeOnThread();  // the listener failed
    }
    if (from.sin_family != AF_INET) continue;
    if (!localPeer_) {
      if (stopped_ || !isLoopbackPeer(from) || !permittedPorts_.contains(ntohs(from.sin_port))) continue;
      localPeer_ = from;
    } else if (!sameEndpoint(*localPeer_, from)) {
      continue;  // a second flow is refused while one is accepted
    }
    forwardToCable(std::span(buffer.data(), std::min(static_cast<std::size_t>(got), buffer.size())));
  }
}

void OfflineUSBTransport::loopbackErrors() {
  if (loopback_ < 0) return;
  for (;;) {
    sockaddr_in offender{};
    // Each recvmsg takes one queued error and fills in offender, and the loop ends when the queue
    // is empty. The control data and payload are not examined.
    std::array<char, 512> control{};
    std::array<std::uint8_t, 64> data{};
    iovec io{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &offender;
    message.msg_namelen = sizeof offender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (recvmsg(loopback_, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    // The name is where the failed packet went: the accepted flow's port has gone away.
    if (localPeer_ && sameEndpoint(*localPeer_, offender)) localPeer_.reset();
  }
}

void OfflineUSBTransport::forwardToCable(std::span<const std::uint8_t> packet) {
  // The in-flight limit is kMaxInFlightBytes = 196,608. For example, with 190,000 bytes queued, a
  // 7,000-byte packet is dropped (197,000 > 196,608) and a 6,000-byte packet is queued.
  if (!cableReady_ || stopped_ || packet.empty() || packet.size() > session::CableFrameLimits::kMaxMediaBytes)
    return;
  if (pendingToCable_ + packet.size() > kMaxInFlightBytes) return;
  // The datagram route bypasses pendingToCable_, because nothing is queued here.
  if (useDatagrams_ && datagrams_ >= 0) {
    // A datagram is handed to the system at once; a send error is ignored.
    [[maybe_unused]] const auto sent = send(datagrams_, packet.data(), packet.size(), MSG_DONTWAIT);
    return;
  }
  // The count is raised before writeFrame; flushCable lowers it once the frame is fully sent.
  pendingToCable_ += packet.size();
  writeFrame(session::CableFrameKind::media, packet);
}

void OfflineUSBTransport::forwardToPeer(std::span<const std::uint8_t> packet) {
  // Media is dropped until a local flow has been accepted, because there is no destination yet.
  if (!localPeer_ || loopback_ < 0 || packet.empty() ||
      packet.size() > session::CableFrameLimits::kMaxMediaBytes)
    return;
  if (pendingToPeer_ + packet.size() > kMaxInFlightBytes) return;
  pendingToPeer_ += packet.size();
  // UDP sends complete (or fail, ignored) within the call.
  [[maybe_unused]] const auto sent =
      sendto(loopback_, packet.data(), packet.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&*localPeer_), sizeof *localPeer_);
  pendingToPeer_ -= packet.size();
}

void OfflineUSBTransport::receiveDatagrams() {
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // The snapshot stops the loop when the datagram socket is closed or replaced during the round.
  const int fd = datagrams_;
  for (int round = 0; round < kDatagramsPerRound && !stopped_ && datagrams_ == fd; ++round) {
    const ssize_t got = recv(datagrams_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (wouldBlock(errno)) return;
      // A socket error drops the path: if media already uses it, the whole transport closes;
      // otherwise only the datagram socket goes and the cable carries on.
      return dropDatagrams();
    }
    const auto size = static_cast<std::size_t>(got);
    const std::span content(buffer.data(), std::min(size, buffer.size()));
    // A datagram equal byte for byte to the armed probe confirms the path. A responder echoes it
    // so that the sending end confirms too.
    if (probe_ && size == probe_->size() && std::equal(content.begin(), content.end(), probe_->begin())) {
      probeConfirmed_ = true;
      if (probeResponder_) [[maybe_unused]]
        const auto echoed = send(datagrams_, content.data(), content.size(), MSG_DONTWAIT);
      continue;
    }
    // An oversized datagram is passed as an empty span, which forwardToPeer drops. Datagrams
    // received before the path is switched on are discarded.
    if (useDatagrams_) forwardToPeer(size > buffer.size() ? std::span<const std::uint8_t>{} : content);
  }
}

void OfflineUSBTransport::dropDatagrams() {
  if (useDatagrams_) return closeOnThread();
  closeDatagrams();
}

void OfflineUSBTransport::closeDatagrams() {
  closeDescriptor(datagrams_);
  // Clearing the flag makes sendProbe and setUseDatagrams(true) refuse until openDatagramPath
  // succeeds again.
  datagramsReady_ = false;
}

}  // namespace varnex::usb

/*
 * Drives the attached-folder workspace end to end. Each fixture fills a temporary tree, wraps it
 * in an in-memory phone channel whose store answers as the device would, shares it through a
 * HostAttachmentBridge, and waits until the workspace hook reports a URL carrying the secret.
 * Tests then talk to the loopback port either with hand-written HTTP bytes on nonblocking sockets
 * or with curl, cadaver and rclone run as child processes while the Qt event loop keeps serving.
 * Time-based limits are driven by a SteppedClock, so the tests advance time instead of sleeping.
 * Subclasses add entries through populate() or alter device replies through the channel's tamper
 * hook.
 */
#include "runtime/workspace/host_attachment_bridge.h"
#include "runtime/workspace/webdav_response.h"

#include "platform/system_clock.h"
#include "session/json.h"
#include "support/attachment_phone.h"
#include "support/child_lifetime.h"
#include "support/named_case.h"
#include "support/qt_test_loop.h"
#include "support/stepped_clock.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

// The attached-folder workspace served over real loopback sockets, with a read store of a temporary tree
// playing the device behind an in-memory channel: raw requests for the checks in their order, and the
// real clients a desktop would use (curl, cadaver, rclone).
namespace varnex::runtime {
namespace {

namespace fs = std::filesystem;

// 100,000 bytes with a known pattern, so range and whole-file reads can be compared byte for byte
// against a recomputed copy.
std::string bigContent() {
  std::string bytes(100'000, '\0');
  // Byte i is (i * 131) % 251, so the pattern repeats every 251 bytes. For example, i = 2 gives
  // 262 % 251 = 11.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

using testing_support::spinFor;

// The result of one client run; exitCode stays -1 when the program did not start or did not exit
// normally.
struct Client {
  int exitCode = -1;
  std::string out;
};

// Runs a client program while the event loop serves it.
Client run(const QString& program, const QStringList& arguments, const std::string& input = {},
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  // The client must not block this thread, because the workspace answers through the same event
  // loop; spinFor keeps processing events while it waits.
  QProcess process;
  testing_support::endsWithTest(process);
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  // A program that is not installed gives an empty Client, so callers see exit code -1 and no
  // output.
  if (!process.waitForStarted(10'000)) return {};
  if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
  // Closing stdin lets clients that read commands from it, such as cadaver, reach the end of their
  // script.
  process.closeWriteChannel();
  const bool finished = spinFor([&] { return process.state() == QProcess::NotRunning; }, 60);
  // A client still running after 60 s is killed; the following waitForFinished reaps it before its
  // output is read.
  if (!finished) process.kill();
  process.waitForFinished(5'000);
  const QByteArray out = process.readAllStandardOutput();
  // A crash or kill counts as -1, so only a normal exit reports the program's own code.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, out.toStdString()};
}

// Fixture that shares a fresh copy of the same six-entry tree for each test and tears the bridge
// down afterwards.
class WorkspaceTest : public testing::Test {
 protected:
  // Each test gets a directory named after the process id, removed first so leftovers from a
  // previous run with that id cannot change the listing.
  void SetUp() override {
    testing_support::application();
    root_ = fs::temp_directory_path() / ("varnex-workspace-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = root_ / "Shared";
    fs::create_directories(folder_ / "a b");
    write(folder_ / "a b" / "inner.txt", "inside");
    write(folder_ / "x;y", "semicolon");
    write(folder_ / "&", "ampersand");
    write(folder_ / "e\xCC\x81.txt", "decomposed");
    write(folder_ / "empty", "");
    write(folder_ / "big.bin", bigContent());
    // Runs before share(), so entries added by subclasses are already on disk when the device is
    // first asked.
    populate();

    phone_ = std::make_shared<testing_support::AttachmentPhoneChannel>(folder_, "host", "session");
    // The channel must have built a read store over the folder; without it no request could be
    // answered.
    ASSERT_TRUE(phone_->store);
    bridge_ = HostAttachmentBridge::create(phone_, "host", "session", timers_,
                                           [] { return platform::systemClock()->wallTime(); });
    // The hook receives a null URL when no workspace exists, which is stored as the empty string;
    // the tests rely on that to tell the two states apart.
    bridge_->setWorkspaceHook([this](const auto& url, const auto&) { url_ = url ? url->string() : ""; });
    phone_->handler = bridge_;
    // Sharing is asynchronous: the URL arrives through the hook only after the event loop has run,
    // so the wait follows.
    phone_->share();
    ASSERT_TRUE(spinFor([&] { return !url_.empty(); }, 10));
    workspace_ = bridge_->workspace();
    // Every request path must start with this secret; target() and under() build paths from it.
    secret_ = workspace_->secret();
  }
  // Further entries of the shared folder, made before it is shared.
  virtual void populate() {}
  // Closing the bridge first, then running queued events, lets the close finish before the tree it
  // serves is deleted.
  void TearDown() override {
    bridge_->close();
    QCoreApplication::processEvents();
    fs::remove_all(root_);
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  int connectRaw() { return connectRaw(workspace_->port()); }
  int connectRaw(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }
  // Loops until every byte has gone out, as a nonblocking send may take only part. MSG_NOSIGNAL
  // turns writing to a connection the server already closed into an error instead of a SIGPIPE.
  void sendRaw(int fd, const std::string& bytes) {
    std::size_t at = 0;
    ASSERT_TRUE(spinFor(
        [&] {
          const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
          if (n > 0) at += static_cast<std::size_t>(n);
          return at == bytes.size();
        },
        10));
  }
  // Everything the server sends until it closes (or resets) the connection.
  std::string readToEnd(int fd, int seconds = 10) {
    std::string got;
    const bool ended = spinFor(
        [&] {
          char buffer[65536];
          const auto n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        seconds);
    EXPECT_TRUE(ended) << "the server kept the connection open";
    ::close(fd);
    return got;
  }
  // One request on a fresh connection; the server closes after each answer, so reading to the end
  // yields exactly one response.
  std::string exchange(const std::string& request) {
    const int fd = connectRaw();
    sendRaw(fd, request);
    return readToEnd(fd);
  }
  std::string target(const std::string& path = "") { return "/" + secret_ + "/" + path; }
  // Everything before the first CRLF; a response with no CRLF comes back whole.
  static std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }

  testing_support::SteppedClock timers_;
  fs::path root_;
  fs::path folder_;
  std::shared_ptr<testing_support::AttachmentPhoneChannel> phone_;
  std::shared_ptr<HostAttachmentBridge> bridge_;
  std::shared_ptr<AttachmentWorkspace> workspace_;
  std::string url_;
  std::string secret_;
};

// One row of the raw-request table. asksDevice tells whether the request must reach the device,
// that is, whether the channel's request counter grows.
struct RawCase {
  const char* name;
  std::function<std::string(const std::string& secret)> request;
  std::string status;
  bool asksDevice;
};

// Builds a complete GET head with a Host header, an optional block of extra header lines that each
// end in CRLF, and the blank line that ends the head.
std::string get(const std::string& path, const std::string& headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}
std::string under(const std::string& secret, const std::string& rest) { return "/" + secret + "/" + rest; }
// Joins count copies of "n/", so names(32) gives a path of 32 names, which still reaches the
// device, while names(33) is refused before any device request.
std::string names(int count) {
  std::string path;
  for (int i = 0; i < count; ++i) path += "n/";
  return path;
}

// Rows run against a fresh fixture each, and together pin down which checks answer without asking
// the device. Query and fragment give 404, a lowercase method and an Origin header give 403, and a
// duplicate Depth header gives 503. "Depth : 1", with a space before the colon, is not taken as a
// second Depth header, so that PROPFIND reaches the device and gets 207.
const RawCase kRaw[] = {
    {"FileWhole", [](auto& s) { return get(under(s, "x;y")); }, "HTTP/1.1 200 OK", true},
    {"FolderGet", [](auto& s) { return get(under(s, "")); }, "HTTP/1.1 405 Method Not Allowed", true},
    {"BareSecret", [](auto& s) { return get("/" + s); }, "HTTP/1.1 404 Not Found", false},
    {"Question", [](auto& s) { return get(under(s, "x;y?a=1")); }, "HTTP/1.1 404 Not Found", false},
    {"Hash", [](auto& s) { return get(under(s, "x;y#a")); }, "HTTP/1.1 404 Not Found", false},
    {"LowerCaseMethod", [](auto& s) { return "get " + under(s, "") + " HTTP/1.1\r\n\r\n"; },
     "HTTP/1.1 403 Forbidden", false},
    {"DuplicateHeader", [](auto& s) { return get(under(s, ""), "Depth: 1\r\nDEPTH: 1\r\n"); },
     "HTTP/1.1 503 Service Unavailable", false},
    {"NameSpaceColon",
     [](auto& s) { return "PROPFIND " + under(s, "") + " HTTP/1.1\r\nDepth: 0\r\nDepth : 1\r\n\r\n"; },
     "HTTP/1.1 207 Multi-Status", true},
    {"Origin", [](auto& s) { return get(under(s, ""), "Origin: http://example.invalid\r\n"); },
     "HTTP/1.1 403 Forbidden", false},
    {"ThirtyTwoNames", [](auto& s) { return get(under(s, names(32))); }, "HTTP/1.1 503 Service Unavailable",
     true},
    {"ThirtyThreeNames", [](auto& s) { return get(under(s, names(33))); }, "HTTP/1.1 503 Service Unavailable",
     false},
    {"EscapedSlash", [](auto& s) { return get(under(s, "a%2Fb")); }, "HTTP/1.1 503 Service Unavailable",
     false},
    {"DotDot", [](auto& s) { return get(under(s, "a%20b/../x;y")); }, "HTTP/1.1 503 Service Unavailable",
     false},
    {"Nul", [](auto& s) { return get(under(s, "x%00")); }, "HTTP/1.1 503 Service Unavailable", false},
    {"Missing", [](auto& s) { return get(under(s, "nothing")); }, "HTTP/1.1 503 Service Unavailable", true},
    {"BufferOf16384",
     [](auto& s) {
       // The head string ends in "X: ", and the fill plus the final CRLFCRLF make the whole
       // request exactly 16,384 bytes: head.size() + (16,384 − head.size() − 4) + 4.
       std::string head = "OPTIONS " + under(s, "") + " HTTP/1.1\r\nX: ";
       return head + std::string(16'384 - head.size() - 4, 'x') + "\r\n\r\n";
     },
     "HTTP/1.1 200 OK", false},
    {"BufferOf16385",
     [](auto& s) {
       std::string head = "OPTIONS " + under(s, "") + " HTTP/1.1\r\nX: ";
       // The same construction one byte longer, 16,385 in all, which is answered with 503 without
       // asking the device.
       return head + std::string(16'385 - head.size() - 4, 'x') + "\r\n\r\n";
     },
     "HTTP/1.1 503 Service Unavailable", false},
};

class RawRequests : public WorkspaceTest, public testing::WithParamInterface<RawCase> {};
// Besides the status and whether the device was asked, every response, refusals included, must
// carry the three closing and caching headers in exactly this order.
TEST_P(RawRequests, AreCheckedInOrder) {
  const int before = phone_->requests;
  const auto response = exchange(GetParam().request(secret_));
  EXPECT_EQ(statusLine(response), GetParam().status) << response.substr(0, 300);
  EXPECT_EQ(phone_->requests > before, GetParam().asksDevice);
  EXPECT_NE(
      response.find("Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"),
      std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(Table, RawRequests, testing::ValuesIn(kRaw), testing_support::NamedCase{});

// The idle limit is exactly five stepped seconds: at 4.9 s the connection is still open, and after
// the further 0.1 s the server closes it without sending a byte.
TEST_F(WorkspaceTest, SilentClientIsCutAfterFiveSeconds) {
  const int fd = connectRaw();
  ASSERT_TRUE(spinFor([&] { return workspace_->openConnections() == 1; }, 10));
  timers_.advance(4.9);
  EXPECT_EQ(workspace_->openConnections(), 1u);
  timers_.advance(0.1);
  EXPECT_EQ(readToEnd(fd), "");
  EXPECT_TRUE(spinFor([&] { return workspace_->openConnections() == 0; }, 10));
}

// Fills every head slot with a connection that has sent only one byte, then shows a complete
// request still gets served.
TEST_F(WorkspaceTest, TricklingHeadsDoNotStarveARealRequest) {
  // A local process without the secret holds every head slot with a partial head.
  std::vector<int> held;
  // Each trickler sends a single "G", which is a partial head that never completes.
  for (std::size_t i = 0; i < AttachmentWorkspace::kMaxHeadConnections; ++i) {
    held.push_back(connectRaw());
    sendRaw(held.back(), "G");
    // Accepted one by one, as the listener's backlog is shorter than the head slots.
    ASSERT_TRUE(spinFor([&] { return workspace_->headConnections() == held.size(); }, 10));
  }
  // None of the tricklers counts as serving, because none has finished a head.
  EXPECT_EQ(workspace_->servingConnections(), 0u);
  // The file manager's request is served at once, with no time passing; the oldest trickler gave way.
  const auto response = exchange(get(target("x;y")));
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_TRUE(response.ends_with("semicolon"));
  // The first trickler opened is the one closed to make room for the real request.
  EXPECT_EQ(readToEnd(held.front()), "");
  ASSERT_TRUE(spinFor([&] { return workspace_->openConnections() == held.size() - 1; }, 10));
  // The rest are still cut at five seconds.
  timers_.advance(AttachmentWorkspace::kHeadSeconds);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(readToEnd(held[i]), "") << i;
  EXPECT_TRUE(spinFor([&] { return workspace_->openConnections() == 0; }, 10));
}

// holdReplies keeps each device reply back, so all kMaxConnections serving slots stay busy and the
// extra request has to wait.
TEST_F(WorkspaceTest, RequestBeyondTheServingSlotsWaitsItsTurn) {
  phone_->holdReplies = true;
  std::vector<int> busy;
  for (std::size_t i = 0; i < AttachmentWorkspace::kMaxConnections; ++i) {
    busy.push_back(connectRaw());
    sendRaw(busy.back(), get(target("x;y")));
  }
  ASSERT_TRUE(spinFor([&] { return workspace_->servingConnections() == busy.size(); }, 10));
  const int waiting = connectRaw();
  sendRaw(waiting, get(target("&")));
  // The waiting connection is open and its head has been read, since no head connections remain,
  // yet it holds no serving slot.
  ASSERT_TRUE(spinFor([&] { return workspace_->openConnections() == busy.size() + 1; }, 10));
  ASSERT_TRUE(spinFor([&] { return workspace_->headConnections() == 0; }, 10));
  EXPECT_EQ(workspace_->servingConnections(), busy.size());
  EXPECT_EQ(phone_->heldReplies(), 1u);  // the device sees one request at a time

  phone_->holdReplies = false;
  // Once replies flow again, every busy connection finishes, and then the waiting one is served
  // with its own file.
  phone_->releaseHeld();
  for (const int fd : busy) {
    const auto response = readToEnd(fd);
    EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(response.ends_with("semicolon"));
  }
  const auto last = readToEnd(waiting);
  EXPECT_EQ(statusLine(last), "HTTP/1.1 200 OK");
  EXPECT_TRUE(last.ends_with("ampersand"));
  EXPECT_TRUE(spinFor([&] { return workspace_->openConnections() == 0; }, 10));
  EXPECT_EQ(workspace_->servingConnections(), 0u);
}

// After stop(), the open connection is closed without a response, and a new connect to the same
// port fails because the listener is gone.
TEST_F(WorkspaceTest, StopCutsOpenConnectionsAndRefusesNewOnes) {
  const int fd = connectRaw();
  ASSERT_TRUE(spinFor([&] { return workspace_->openConnections() == 1; }, 10));
  workspace_->stop();
  EXPECT_EQ(readToEnd(fd), "");
  const int after = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(workspace_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(after, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(after);
}

TEST_F(WorkspaceTest, IfMatchAndIfRangeThroughTheServer) {
  // HEAD returns the entity tag without a body; the value is read from after "ETag: " up to the
  // end of its line.
  const auto head = exchange("HEAD " + target("big.bin") + " HTTP/1.1\r\n\r\n");
  const auto at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  const std::string tag = head.substr(at + 6, head.find("\r\n", at) - at - 6);
  EXPECT_EQ(statusLine(exchange(get(target("big.bin"), "If-Match: " + tag + "\r\nRange: bytes=0-0\r\n"))),
            "HTTP/1.1 206 Partial Content");
  // tag.substr(1, 64) drops the tag's first character, so the If-Match value no longer equals the
  // tag and the precondition fails.
  EXPECT_EQ(statusLine(exchange(get(target("big.bin"), "If-Match: " + tag.substr(1, 64) + "\r\n"))),
            "HTTP/1.1 412 Precondition Failed");
  EXPECT_EQ(statusLine(exchange(get(target("big.bin"), "If-Match: *\r\nRange: bytes=0-0\r\n"))),
            "HTTP/1.1 206 Partial Content");
  const auto notModified = exchange(get(target("big.bin"), "If-None-Match: \"x\", " + tag + "\r\n"));
  EXPECT_EQ(statusLine(notModified), "HTTP/1.1 304 Not Modified");
  EXPECT_TRUE(notModified.ends_with("\r\n\r\n"));  // no body
  // Nor a length: "0" would claim the item is empty, which only the 200's own length may say.
  EXPECT_EQ(notModified.find("Content-Length"), std::string::npos) << notModified;
  EXPECT_NE(notModified.find("\r\nETag: " + tag + "\r\n"), std::string::npos) << notModified;
  // A stale If-Range value makes the server ignore the Range and send the whole 100,000-byte file
  // with 200.
  const auto whole = exchange(get(target("big.bin"), "Range: bytes=0-9\r\nIf-Range: \"old\"\r\n"));
  EXPECT_EQ(statusLine(whole), "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), bigContent());
}

TEST_F(WorkspaceTest, WrongDigestEndsTheBodyShort) {
  // Replaces the digest of every reply that carries data with a value the test expects not to
  // match, so the server has to notice the mismatch.
  phone_->tamper = [](attachments::AttachmentReply& reply) {
    if (reply.data && !reply.data->empty()) reply.sha256 = std::string(64, '0');
  };
  const auto response = exchange(get(target("big.bin")));
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  // The status line has already gone out as 200, so the mismatch can only show as a body shorter
  // than the file's 100,000 bytes.
  EXPECT_LT(response.size() - response.find("\r\n\r\n") - 4, 100'000u);
}

TEST_F(WorkspaceTest, PropfindBodyIsDrainedSoTheConnectionEndsWithoutAReset) {
  // A client that sends its body late (after waiting for "100 Continue", as curl does with large bodies)
  // must not meet a closed socket: the reset would destroy whatever of the answer it has not read yet.
  const std::string body(60'000, ' ');
  const int fd = connectRaw();
  sendRaw(fd, "PROPFIND " + target() +
                  " HTTP/1.1\r\nDepth: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  std::string response;
  ASSERT_TRUE(spinFor(
      [&] {
        char buffer[65536];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) response.append(buffer, static_cast<std::size_t>(n));
        // Reading stops as soon as the multistatus is complete; the connection is still open
        // because the announced body has not been sent yet.
        return response.ends_with("</D:multistatus>");
      },
      10));
  EXPECT_EQ(statusLine(response), "HTTP/1.1 207 Multi-Status");
  QCoreApplication::processEvents();
  // The server keeps the connection open after answering, waiting to read the announced
  // 60,000-byte body.
  EXPECT_EQ(workspace_->openConnections(), 1u);  // still reading the body
  sendRaw(fd, body);
  ssize_t last = -1;
  ASSERT_TRUE(spinFor(
      [&] {
        char buffer[4096];
        last = ::recv(fd, buffer, sizeof buffer, 0);
        return last == 0 || (last < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      10));
  // A return of 0 means an orderly close after the body was drained; a reset would end the read
  // with an error instead.
  EXPECT_EQ(last, 0) << "the connection was reset: " << std::strerror(errno);
  ::close(fd);
}

// The request announces 100 body bytes but never sends them, so the server must give up on its own
// after a bounded wait.
TEST_F(WorkspaceTest, BodyThatNeverComesIsWaitedForTwoSecondsAtMost) {
  const int fd = connectRaw();
  sendRaw(fd, "PROPFIND " + target() + " HTTP/1.1\r\nDepth: 0\r\nContent-Length: 100\r\n\r\n");
  std::string response;
  ASSERT_TRUE(spinFor(
      [&] {
        char buffer[65536];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) response.append(buffer, static_cast<std::size_t>(n));
        return response.ends_with("</D:multistatus>");
      },
      10));
  EXPECT_EQ(statusLine(response), "HTTP/1.1 207 Multi-Status");
  // Steps of 0.1 s until the server lets go: not before 2 s, and not much later (the wait begins once
  // the server has seen its answer written, a step or so after the client read it).
  double stepped = 0;
  // Each pass steps the clock 0.1 s, with event processing on both sides so writes and timer
  // firings are handled. The loop stops at 10 s so a server that never lets go cannot hang the
  // test.
  while (workspace_->openConnections() > 0 && stepped < 10) {
    QCoreApplication::processEvents();
    timers_.advance(0.1);
    stepped += 0.1;
    QCoreApplication::processEvents();
  }
  // The lower bound of 1.95 rather than 2.0 allows for rounding in twenty additions of 0.1.
  EXPECT_GE(stepped, 1.95);
  EXPECT_LE(stepped, 3.0);
  EXPECT_EQ(readToEnd(fd), "");
  EXPECT_TRUE(spinFor([&] { return workspace_->openConnections() == 0; }, 10));
}

// curl sends an allprop body. The hrefs must percent-encode the space and the semicolon, keep the
// ampersand but escape it as &amp; in XML, and encode the decomposed name's bytes.
TEST_F(WorkspaceTest, CurlPropfindWithABodyGetsItsMultistatus) {
  const std::string body = R"(<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>)";
  const auto client =
      run("curl", {"-s", "-i", "-X", "PROPFIND", "-H", "Depth: 1", "-H", "Content-Type: application/xml",
                   "--data-binary", QString::fromStdString(body), QString::fromStdString(url_)});
  ASSERT_EQ(client.exitCode, 0) << client.out;
  EXPECT_TRUE(client.out.starts_with("HTTP/1.1 207 Multi-Status\r\n")) << client.out.substr(0, 200);
  for (const std::string href : {"/a%20b/</D:href>", "/x%3By</D:href>", "/&amp;</D:href>",
                                 "/e%CC%81.txt</D:href>", "/empty</D:href>", "/big.bin</D:href>"})
    EXPECT_NE(client.out.find(secret_ + href), std::string::npos) << href;
}

TEST_F(WorkspaceTest, CurlReadsRangesAndWholeFiles) {
  // curl's -r 9000-9999 asks for 1,000 bytes, compared against the same slice of the recomputed
  // content.
  const auto part = run("curl", {"-s", "-f", "-r", "9000-9999", QString::fromStdString(url_ + "big.bin")});
  EXPECT_EQ(part.out, bigContent().substr(9000, 1000));
  const auto whole = run("curl", {"-s", "-f", QString::fromStdString(url_ + "a%20b/inner.txt")});
  EXPECT_EQ(whole.out, "inside");
  // The request uses the composed spelling while the file on disk uses the decomposed one.
  const auto composed = run("curl", {"-s", "-f", QString::fromStdString(url_ + "%C3%A9.txt")});
  EXPECT_EQ(composed.out, "decomposed");  // a composed name finds the decomposed entry
  // An empty file is checked by its status code alone, since its body is empty either way.
  const auto empty = run("curl", {"-s", "-f", "-w", "%{http_code}", QString::fromStdString(url_ + "empty")});
  EXPECT_EQ(empty.out, "200");
}

TEST_F(WorkspaceTest, CadaverListsAndFetches) {
  const auto out = root_ / "fetched";
  const auto client = run("cadaver", {QString::fromStdString(url_)},
                          "ls\ncd \"a b\"\nget inner.txt " + out.string() + "\nquit\n");
  EXPECT_NE(client.out.find("x;y"), std::string::npos) << client.out;
  EXPECT_NE(client.out.find("big.bin"), std::string::npos) << client.out;
  std::ifstream fetched(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fetched), {}), "inside");
}

TEST_F(WorkspaceTest, RcloneListsAndCats) {
  // RCLONE_CONFIG=/dev/null stops any user configuration from being read, and the
  // RCLONE_CONFIG_SHARED_* variables define a webdav remote named "shared" that points at the
  // workspace URL.
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("RCLONE_CONFIG", "/dev/null");
  environment.insert("RCLONE_CONFIG_SHARED_TYPE", "webdav");
  environment.insert("RCLONE_CONFIG_SHARED_URL", QString::fromStdString(url_));
  const auto listing = run("rclone", {"lsjson", "-R", "shared:"}, {}, environment);
  ASSERT_EQ(listing.exitCode, 0) << listing.out;
  const auto json = session::parseJson(listing.out);
  ASSERT_TRUE(json && json->is_array()) << listing.out;
  std::map<std::string, std::int64_t> sizes;
  // Maps each path to its size. "x;y" and "&" hold 9 bytes each ("semicolon" and "ampersand"), and
  // "a b/inner.txt" holds 6 ("inside").
  for (const auto& entry : *json) sizes[entry["Path"].get<std::string>()] = entry["Size"].get<std::int64_t>();
  EXPECT_EQ(sizes["big.bin"], 100'000);
  EXPECT_EQ(sizes["empty"], 0);
  EXPECT_EQ(sizes["x;y"], 9);
  EXPECT_EQ(sizes["&"], 9);
  EXPECT_EQ(sizes["a b/inner.txt"], 6);
  // Either spelling of the accented name is accepted, as long as one of them is listed.
  EXPECT_TRUE(sizes.contains("e\xCC\x81.txt") || sizes.contains("\xC3\xA9.txt"));
  const auto cat = run("rclone", {"cat", "shared:big.bin"}, {}, environment);
  EXPECT_EQ(cat.out, bigContent());
}

// A folder the device lists with names a file manager must not meet, or not meet twice.
class HostileNamesTest : public WorkspaceTest {
 protected:
  // Adds five names to the six of the base tree, for eleven entries in all. Three of the added
  // names must be left out, and one name duplicates an existing name, as its comment says.
  void populate() override {
    write(folder_ / "\xC3\xA9.txt", "composed");  // canonically equal to the decomposed "e\u0301.txt"
    write(folder_ / "bad\xEF\xBF\xBE", "noncharacter");
    write(folder_ / "invoice\xE2\x80\xAEtxt.exe", "override");
    write(folder_ / "c1\xC2\x85name", "next line");
    write(folder_ / kFamily, "family");
  }
  static constexpr const char* kFamily =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7.txt";

  // A PROPFIND of the shared folder itself, with Depth 1 unless other headers are given.
  std::string propfind(const std::string& headers = "Depth: 1\r\n") {
    return exchange("PROPFIND " + target() + " HTTP/1.1\r\n" + headers + "\r\n");
  }
  // The hrefs of a multistatus body, read by a real XML parser; empty with a failure when it is not XML.
  static std::vector<std::string> hrefs(const std::string& response) {
    const auto body = QByteArray::fromStdString(response.substr(response.find("\r\n\r\n") + 4));
    QXmlStreamReader reader(body);
    std::vector<std::string> found;
    while (!reader.atEnd()) {
      if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == u"href")
        found.push_back(reader.readElementText().toStdString());
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return reader.hasError() ? std::vector<std::string>{} : found;
  }
};

TEST_F(HostileNamesTest, ListingIsValidXmlWithoutMisleadingOrDuplicateNames) {
  const auto response = propfind();
  ASSERT_EQ(statusLine(response), "HTTP/1.1 207 Multi-Status");
  const auto listed = hrefs(response);
  const auto has = [&](const std::string& tail) {
    // Counts exact href matches, so a name listed twice gives 2 rather than passing as present.
    return std::count(listed.begin(), listed.end(), target(tail));
  };
  EXPECT_EQ(has(percentEncodeName(kFamily)), 1);  // joiners are kept
  EXPECT_EQ(has("x%3By"), 1);
  EXPECT_EQ(has("%C3%A9.txt") + has("e%CC%81.txt"), 1);  // one of the two canonically equal names
  for (const auto* left : {"bad%EF%BF%BE", "invoice%E2%80%AEtxt.exe", "c1%C2%85name"})
    EXPECT_EQ(has(left), 0);
  // Of the eleven entries, three hostile names and one of the two equal names are left out, which
  // leaves seven, plus the folder's own href for eight.
  EXPECT_EQ(listed.size(), 8u);  // the folder and its seven plain, distinct entries
  EXPECT_EQ(workspace_->leftOutItems(), 4u);
}

TEST_F(HostileNamesTest, EachListedNameServesItsOwnBytesAndLeftOutNamesNone) {
  const auto listed = hrefs(propfind());
  // The test does not require a particular one of the two equal names to be listed, so it requests
  // whichever one was, and expects that one's own content.
  const bool composedListed = std::count(listed.begin(), listed.end(), target("%C3%A9.txt")) == 1;
  const std::string listedName = composedListed ? "%C3%A9.txt" : "e%CC%81.txt";
  const auto served = exchange(get(target(listedName)));
  EXPECT_EQ(statusLine(served), "HTTP/1.1 200 OK");
  EXPECT_TRUE(served.ends_with(composedListed ? "\r\n\r\ncomposed" : "\r\n\r\ndecomposed")) << served;
  EXPECT_TRUE(exchange(get(target(percentEncodeName(kFamily)))).ends_with("\r\n\r\nfamily"));
  // A left-out name cannot be fetched either; it gets the same 503 as a missing item.
  for (const auto* left : {"bad%EF%BF%BE", "invoice%E2%80%AEtxt.exe", "c1%C2%85name"})
    EXPECT_EQ(statusLine(exchange(get(target(left)))), "HTTP/1.1 503 Service Unavailable") << left;
}

TEST_F(HostileNamesTest, TimeWithoutAnHttpDateLeavesThePropertyOut) {
  // Gives "x;y" a modification time far before the epoch and every other item 86,400 seconds. The
  // second value formats as one day after 1 Jan 1970, the date the test looks for.
  phone_->tamper = [](attachments::AttachmentReply& reply) {
    if (reply.items)
      for (auto& item : *reply.items) item.modified = item.name == "x;y" ? -70'000'000'000 : 86'400;
  };
  const auto response = propfind();
  ASSERT_EQ(statusLine(response), "HTTP/1.1 207 Multi-Status");
  EXPECT_EQ(hrefs(response).size(), 8u);
  // The search for getlastmodified is limited to the text between x;y's displayname and the end of
  // that response element, so other entries' dates do not count.
  const auto entry = response.find("<D:displayname>x;y</D:displayname>");
  ASSERT_NE(entry, std::string::npos);
  const auto entryEnd = response.find("</D:response>", entry);
  EXPECT_EQ(response.substr(entry, entryEnd - entry).find("getlastmodified"), std::string::npos);
  EXPECT_NE(response.find("<D:getlastmodified>Fri, 02 Jan 1970 00:00:00 GMT</D:getlastmodified>"),
            std::string::npos);
}

// Long names deep in the folder: each entry's href carries the whole path.
class LongListingTest : public HostileNamesTest {
 protected:
  // Three nested folders with 200-character names, holding 400 files each named by its index
  // followed by 236 'n's. This makes every href carry more than 600 characters of parent path.
  void populate() override {
    deep_ = folder_;
    for (int level = 0; level < 3; ++level) deep_ /= std::string(200, static_cast<char>('a' + level));
    fs::create_directories(deep_);
    for (int i = 0; i < kFiles; ++i) write(deep_ / (std::to_string(i) + std::string(236, 'n')), "x");
  }
  static constexpr int kFiles = 400;
  fs::path deep_;
};

// Checks that a listing far larger than one piece is sent with a Content-Length equal to the body
// actually received, and that it holds all 400 files plus the folder itself.
TEST_F(LongListingTest, ListingIsWrittenInPiecesWithItsExactLength) {
  const std::string path =
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/";
  const auto response = exchange("PROPFIND " + target(path) + " HTTP/1.1\r\nDepth: 1\r\n\r\n");
  ASSERT_EQ(statusLine(response), "HTTP/1.1 207 Multi-Status");
  const auto bodyStart = response.find("\r\n\r\n") + 4;
  const auto lengthAt = response.find("Content-Length: ") + 16;
  const auto announced = std::stoull(response.substr(lengthAt, response.find("\r\n", lengthAt) - lengthAt));
  EXPECT_EQ(response.size() - bodyStart, announced);
  EXPECT_GT(announced, 8 * AttachmentWorkspace::kListingPieceBytes);
  EXPECT_EQ(hrefs(response).size(), static_cast<std::size_t>(kFiles + 1));
  // No more than one piece and one entry was ever held for the socket.
  EXPECT_LE(workspace_->largestListingPiece(), AttachmentWorkspace::kListingPieceBytes + 4'096);
}

// The device names its root item, the shared folder itself, with a name no listed item could have.
struct RootNameCase {
  const char* name;
  std::string rootName;
  // gtest prints the case name instead of the raw bytes of the root name.
  friend void PrintTo(const RootNameCase& c, std::ostream* os) { *os << c.name; }
};
const RootNameCase kHostileRoots[] = {
    {"NoncharacterFFFE", "Shared\xEF\xBF\xBE"},
    {"RightToLeftOverride", "Shared\u202Etxt.exe"},
    {"LineSeparator", "Shared\u2028Other"},
};

class HostileRootNames : public WorkspaceTest, public testing::WithParamInterface<RootNameCase> {
 protected:
  void renameRoot() {
    phone_->tamper = [name = GetParam().rootName](attachments::AttachmentReply& reply) {
      // Only the reply describing the root item is renamed; replies about other items pass through
      // unchanged.
      if (reply.item && reply.item->id == attachments::kRootID) reply.item->name = name;
    };
  }
};

// A hostile root name must end the workspace rather than be served. The refusal hook fires exactly
// once, the bridge drops its workspace, the held workspace reports stopped, and the URL hook
// reports no workspace.
TEST_P(HostileRootNames, EndTheWorkspaceAndAreRefusedAsAGrantsName) {
  int refusals = 0;
  bridge_->setRefusalHook([&] { ++refusals; });
  renameRoot();
  const auto response = exchange("PROPFIND " + target() + " HTTP/1.1\r\nDepth: 1\r\n\r\n");
  EXPECT_NE(statusLine(response), "HTTP/1.1 207 Multi-Status");
  // The hostile name must not leak into whatever response was sent.
  EXPECT_EQ(response.find(GetParam().rootName), std::string::npos) << response;
  EXPECT_EQ(refusals, 1);
  EXPECT_FALSE(bridge_->workspace());
  EXPECT_TRUE(workspace_->stopped());
  EXPECT_EQ(url_, "");  // the no-workspace report
}

TEST_P(HostileRootNames, AreNeverListedByTheWorkspaceItself) {
  // The workspace alone, asking the device directly: its own check refuses the root, whatever carries
  // its requests.
  auto store = phone_->store.get();
  // A second workspace over the same store's grant, whose fetch function reads the store directly
  // and renames the root, so no bridge or channel is involved.
  auto direct = AttachmentWorkspace::create(
      store->grant(),
      [store, name = GetParam().rootName](
          attachments::AttachmentRequest request) -> QCoro::Task<AttachmentWorkspace::Outcome> {
        auto reply = store->consume(request);
        if (reply.item && reply.item->id == attachments::kRootID) reply.item->name = name;
        co_return reply;
      },
      timers_, [] { return platform::systemClock()->wallTime(); });
  ASSERT_TRUE(direct);
  direct->start();
  // The direct workspace has its own port and secret, so the request is built from those instead
  // of the fixture's target().
  const int fd = connectRaw(direct->port());
  sendRaw(fd, "PROPFIND /" + direct->secret() + "/ HTTP/1.1\r\nDepth: 0\r\n\r\n");
  const auto response = readToEnd(fd);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(response.find(GetParam().rootName), std::string::npos) << response;
  direct->stop();
  // Its plain name again: the same workspace lists the root.
  phone_->tamper = nullptr;
  // The fixture's own workspace, asked without any tamper, still answers Depth 0 on the root with
  // 207.
  EXPECT_EQ(statusLine(exchange("PROPFIND " + target() + " HTTP/1.1\r\nDepth: 0\r\n\r\n")),
            "HTTP/1.1 207 Multi-Status");
}
INSTANTIATE_TEST_SUITE_P(Table, HostileRootNames, testing::ValuesIn(kHostileRoots),
                         testing_support::NamedCase{});

}  // namespace
}  // namespace varnex::runtime

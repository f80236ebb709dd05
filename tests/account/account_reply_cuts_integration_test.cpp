// Account replies cut short, in every content coding, against a raw HTTP server on 127.0.0.1 that sends
// the coding whether or not it was asked for: a cut body is a transient network failure, never a success
// with part of the body (or none of it), however it was encoded and whichever way the connection ended.
// An answer the program ignores is whole whatever it holds.
#include "account/account_requests.h"
#include "account/account_task.h"
#include "support/cutting_http_server.h"
#include "support/named_case.h"
#include "support/stepped_clock.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include <string>

namespace varnex::account {
namespace {

using testing_support::ContentCoding;
using testing_support::CuttingHttpServer;
using testing_support::ReplyEnd;

// 2,560 bytes of JSON, as a list reply of the service might be.
QByteArray cutTestBody() {
  std::string text = R"([{"id":")";
  text += std::string(2'560 - text.size() - 3, 'a');
  text += R"("}])";
  return QByteArray::fromStdString(text);
}

struct CutCase {
  std::string name;
  ContentCoding coding;
  ReplyEnd end;
  HttpMethod method;
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<CutCase> cutCases() {
  std::vector<CutCase> cases;
  const std::pair<ContentCoding, const char*> codings[] = {{ContentCoding::identity, "Identity"},
                                                           {ContentCoding::gzip, "Gzip"},
                                                           {ContentCoding::deflate, "Deflate"},
                                                           {ContentCoding::zstd, "Zstd"}};
  const std::pair<ReplyEnd, const char*> ends[] = {
      {ReplyEnd::fin, "CutByFin"}, {ReplyEnd::reset, "CutByRst"}, {ReplyEnd::chunkedFin, "ChunkedCutByFin"}};
  const std::pair<HttpMethod, const char*> methods[] = {{HttpMethod::get, "Get"}, {HttpMethod::post, "Post"}};
  for (const auto& [coding, codingName] : codings)
    for (const auto& [end, endName] : ends)
      for (const auto& [method, methodName] : methods)
        cases.push_back({std::string(codingName) + endName + methodName, coding, end, method});
  // Whole HTTP framing around a cut stream: only a decoder could tell, and none is asked for.
  for (const auto& [method, methodName] : methods)
    cases.push_back({std::string("GzipCutInsideWholeFraming") + methodName, ContentCoding::gzip,
                     ReplyEnd::cutInsideWhole, method});
  // Whole chunked framing around half a document: what the network library hands over when it takes a
  // chunked body cut by the connection for a whole one, which it does now and then.
  for (const auto& [method, methodName] : methods)
    cases.push_back({std::string("IdentityHalfDocumentInWholeChunks") + methodName, ContentCoding::identity,
                     ReplyEnd::chunkedCutInsideWhole, method});
  // Cut before the first body byte. A head without length or chunking ended by the connection comes as
  // whole and empty every time; a chunked head ended so comes now as a failure, now as whole and empty
  // (which the whole chunked framing around nothing gives every time).
  const std::pair<ReplyEnd, const char*> emptyEnds[] = {
      {ReplyEnd::headThenFin, "HeadThenFin"},
      {ReplyEnd::chunkedHeadThenFin, "ChunkedHeadThenFin"},
      {ReplyEnd::chunkedHeadThenReset, "ChunkedHeadThenRst"},
      {ReplyEnd::nothingInWholeChunks, "NothingInWholeChunks"}};
  for (const auto& [end, endName] : emptyEnds)
    for (const auto& [method, methodName] : methods)
      cases.push_back({std::string("Identity") + endName + methodName, ContentCoding::identity, end, method});
  return cases;
}

class RawReplyServer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.listening()); }
  std::expected<std::string, AccountError> send(HttpMethod method, ReplyUse use = ReplyUse::read) {
    AccountRequests requests(network, "test-publishable-key", AccountTime{[] { return 1.8e9; }, &timers});
    return finish(requests.send(QUrl(QString::fromStdString(server.baseURL())), "rest/v1/anything",
                                method == HttpMethod::post ? session::Json{{"a", 1}} : session::Json{},
                                std::string("token"), method, use));
  }

  QCoreApplication& application = testing_support::application();  // before any Qt object below
  testing_support::SteppedClock timers;
  QNetworkAccessManager network;
  CuttingHttpServer server;
};

class AccountReplyCuts : public RawReplyServer, public testing::WithParamInterface<CutCase> {};

TEST_P(AccountReplyCuts, AreTransientNetworkFailures) {
  const auto& c = GetParam();
  server.answerWith({c.coding, c.end, cutTestBody()});
  const auto reply = send(c.method);
  ASSERT_FALSE(reply) << "a body of " << reply->size() << " bytes came back as whole";
  EXPECT_EQ(reply.error().kind, AccountErrorKind::network) << reply.error().userText();
  EXPECT_TRUE(isTransient(reply.error())) << reply.error().userText();
  // Qt's network access sends an idempotent request once more when the connection ended as the reply
  // was being read (whether it does depends on where the cut met its read): one or two requests.
  ASSERT_GE(server.requests().size(), 1u);
  ASSERT_LE(server.requests().size(), c.method == HttpMethod::get ? 2u : 1u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, c.method == HttpMethod::get ? "GET" : "POST");
    // Each request asked for no coding at all.
    EXPECT_EQ(request.acceptEncoding, "identity") << request.head.toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AccountReplyCuts, testing::ValuesIn(cutCases()),
                         testing_support::NamedCase{});

TEST_F(RawReplyServer, AWholeUnencodedReplyComesBackWhole) {
  server.answerWith({ContentCoding::identity, ReplyEnd::whole, cutTestBody()});
  for (const auto method : {HttpMethod::get, HttpMethod::post}) {
    const auto reply = send(method);
    ASSERT_TRUE(reply) << reply.error().userText();
    EXPECT_EQ(*reply, cutTestBody().toStdString());
  }
}

// A 204 says by its status that there is no body: nothing of it was cut, although no length was announced.
TEST_F(RawReplyServer, ANoContentAnswerIsWholeAndEmpty) {
  server.answerWith({ContentCoding::identity, ReplyEnd::headThenFin, {}, 204});
  for (const auto method : {HttpMethod::get, HttpMethod::post}) {
    const auto reply = send(method);
    ASSERT_TRUE(reply) << reply.error().userText();
    EXPECT_EQ(*reply, "");
  }
}

struct IgnoredCase {
  std::string name;
  ReplyEnd end;
  HttpMethod method;
  QByteArray body;
  friend void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<IgnoredCase> ignoredCases() {
  const QByteArray page = "<html><body><p>Sent.</p></body></html>\n";
  const std::pair<ReplyEnd, const char*> ends[] = {{ReplyEnd::wholeInChunks, "InWholeChunks"},
                                                   {ReplyEnd::wholeByClose, "EndedByTheConnection"}};
  const std::pair<HttpMethod, const char*> methods[] = {{HttpMethod::post, "Post"},
                                                        {HttpMethod::del, "Delete"}};
  std::vector<IgnoredCase> cases;
  for (const auto& [end, endName] : ends)
    for (const auto& [method, methodName] : methods) {
      cases.push_back({std::string("HtmlPage") + endName + methodName, end, method, page});
      cases.push_back({std::string("Empty") + endName + methodName, end, method, {}});
    }
  return cases;
}

class IgnoredAnswers : public RawReplyServer, public testing::WithParamInterface<IgnoredCase> {};

// An answer the program does not read (a sign-in code sent, a row made or removed, a sign-out) may be a
// text or HTML page: without an announced length it is taken as whole, since nothing tells otherwise and
// nothing of it is used.
TEST_P(IgnoredAnswers, AreWholeWhateverTheyHold) {
  const auto& c = GetParam();
  server.answerWith({ContentCoding::identity, c.end, c.body, 200, "text/html; charset=utf-8"});
  const auto ignored = send(c.method, ReplyUse::ignored);
  ASSERT_TRUE(ignored) << ignored.error().userText();
  EXPECT_EQ(*ignored, c.body.toStdString());
  // A DELETE, idempotent, is sent once more when the connection ended as the reply was being read.
  ASSERT_GE(server.requests().size(), 1u);
  ASSERT_LE(server.requests().size(), c.method == HttpMethod::del ? 2u : 1u);
  for (const auto& request : server.requests())
    EXPECT_EQ(request.method, c.method == HttpMethod::post ? "POST" : "DELETE");
  // The same answer to a request whose answer is read holds no whole document: it is a cut.
  const auto read = send(c.method, ReplyUse::read);
  ASSERT_FALSE(read) << "a body of " << read->size() << " bytes came back as whole";
  EXPECT_EQ(read.error().kind, AccountErrorKind::network) << read.error().userText();
  EXPECT_TRUE(isTransient(read.error())) << read.error().userText();
}

INSTANTIATE_TEST_SUITE_P(Table, IgnoredAnswers, testing::ValuesIn(ignoredCases()),
                         testing_support::NamedCase{});

TEST_F(RawReplyServer, AWholeReplyInACodingNotAskedForIsNotReadButRetried) {
  for (const auto coding : {ContentCoding::gzip, ContentCoding::deflate, ContentCoding::zstd}) {
    server.answerWith({coding, ReplyEnd::whole, cutTestBody()});
    const auto reply = send(HttpMethod::get);
    ASSERT_FALSE(reply) << testing_support::cutting_http::codingName(coding);
    EXPECT_EQ(reply.error().kind, AccountErrorKind::network);
    EXPECT_TRUE(isTransient(reply.error()));
  }
}

}  // namespace
}  // namespace varnex::account

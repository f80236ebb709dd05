#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A raw HTTP/1.1 server on 127.0.0.1 that answers every request with one scripted reply: a body in a
// content coding (gzip, deflate, zstd or none), announced whole and cut short by an orderly close (FIN)
// or a reset (RST), sent in chunks and closed before the last, ended by the connection without a length,
// or sent whole. Its encoders are written by hand (stored deflate blocks, raw zstd blocks), so the streams
// are valid but need no compression library. It records each request's head, so a test sees what the
// client asked for. Main thread; the event loop serves it.
namespace varnex::testing_support {

enum class ContentCoding { identity, gzip, deflate, zstd };
enum class ReplyEnd {
  whole,           // the whole encoded body, then a close
  fin,             // half the announced encoded body, then an orderly close
  reset,           // half the announced encoded body, then a reset
  cutInsideWhole,  // half the encoded stream, announced as all there is: whole HTTP framing, a cut stream
  chunkedFin,      // no length: half the encoded body in one chunk, then an orderly close before the last
  chunkedCutInsideWhole,  // no length: half the encoded body in one chunk and the last chunk, then a close
  headThenFin,            // no length, no chunking: the head alone, then an orderly close
  chunkedHeadThenFin,     // no length: the chunked head alone, then an orderly close before any chunk
  chunkedHeadThenReset,   // no length: the chunked head alone, then a reset before any chunk
  nothingInWholeChunks,   // no length: the chunked head and at once the last chunk, then a close
  wholeByClose,           // no length, no chunking: the whole encoded body, ended by an orderly close
  wholeInChunks           // no length: the whole encoded body in one chunk and the last chunk, then a close
};

namespace cutting_http {

inline std::uint32_t crc32Of(const QByteArray& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::uint32_t adler32Of(const QByteArray& data) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : data) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

inline void appendLittle(QByteArray& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Deflate (RFC 1951) in stored blocks.
inline QByteArray storedDeflate(const QByteArray& data) {
  QByteArray out;
  qsizetype at = 0;
  do {
    const qsizetype length = std::min<qsizetype>(65'535, data.size() - at);
    const bool last = at + length == data.size();
    out.append(static_cast<char>(last ? 1 : 0));
    appendLittle(out, static_cast<std::uint64_t>(length), 2);
    appendLittle(out, static_cast<std::uint64_t>(~length & 0xFFFF), 2);
    out.append(data.mid(at, length));
    at += length;
  } while (at < data.size());
  return out;
}

inline QByteArray encoded(ContentCoding coding, const QByteArray& data) {
  switch (coding) {
    case ContentCoding::identity:
      return data;
    case ContentCoding::gzip: {
      QByteArray out = QByteArray::fromHex("1f8b08000000000000ff");
      out.append(storedDeflate(data));
      appendLittle(out, crc32Of(data), 4);
      appendLittle(out, static_cast<std::uint64_t>(data.size()), 4);
      return out;
    }
    case ContentCoding::deflate: {  // HTTP's "deflate" is the zlib format (RFC 1950)
      QByteArray out = QByteArray::fromHex("7801");
      out.append(storedDeflate(data));
      const std::uint32_t sum = adler32Of(data);
      for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((sum >> shift) & 0xFF));
      return out;
    }
    case ContentCoding::zstd: {  // one frame of raw blocks, single segment, a two-byte content size
      QByteArray out = QByteArray::fromHex("28b52ffd60");
      appendLittle(out, static_cast<std::uint64_t>(data.size() - 256), 2);
      qsizetype at = 0;
      while (at < data.size()) {
        const qsizetype length = std::min<qsizetype>(16'384, data.size() - at);
        const bool last = at + length == data.size();
        appendLittle(out, (static_cast<std::uint64_t>(length) << 3) | (last ? 1u : 0u), 3);
        out.append(data.mid(at, length));
        at += length;
      }
      return out;
    }
  }
  return data;
}

inline const char* codingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::identity:
      return "identity";
    case ContentCoding::gzip:
      return "gzip";
    case ContentCoding::deflate:
      return "deflate";
    case ContentCoding::zstd:
      return "zstd";
  }
  return "identity";
}

}  // namespace cutting_http

class CuttingHttpServer {
 public:
  struct Reply {
    ContentCoding coding = ContentCoding::identity;
    ReplyEnd end = ReplyEnd::whole;
    QByteArray body;  // before encoding; 256 bytes at least (the zstd frame's size field)
    int status = 200;
    QByteArray contentType = "application/json";
  };
  struct SeenRequest {
    QByteArray method;
    QByteArray acceptEncoding;  // empty when the header is absent
    QByteArray head;
  };

  CuttingHttpServer() {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { acceptAll(); });
    listening_ = server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
  }

  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] std::string baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/";
  }
  [[nodiscard]] const std::vector<SeenRequest>& requests() const { return requests_; }

  // What every later request is answered with.
  void answerWith(Reply reply) { reply_ = std::move(reply); }

 private:
  void acceptAll() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const QByteArray head = buffer->left(headEnd);
        qsizetype bodyLength = 0;
        for (const QByteArray& line : head.split('\n')) {
          const QByteArray trimmed = line.trimmed();
          if (trimmed.toLower().startsWith("content-length:"))
            bodyLength = trimmed.mid(15).trimmed().toLongLong();
        }
        if (buffer->size() < headEnd + 4 + bodyLength) return;  // the request's body is still coming
        SeenRequest seen{head.left(head.indexOf(' ')), {}, head};
        for (const QByteArray& line : head.split('\n')) {
          const QByteArray trimmed = line.trimmed();
          if (trimmed.toLower().startsWith("accept-encoding:"))
            seen.acceptEncoding = trimmed.mid(16).trimmed();
        }
        requests_.push_back(seen);
        buffer->clear();
        QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
        answer(socket);
      });
    }
  }

  void answer(QTcpSocket* socket) {
    using enum ReplyEnd;
    const ReplyEnd end = reply_.end;
    const QByteArray stream = cutting_http::encoded(reply_.coding, reply_.body);
    const qsizetype half = stream.size() / 2;
    QByteArray sent = stream.left(half);
    if (end == whole || end == wholeByClose || end == wholeInChunks) sent = stream;
    if (end == headThenFin || end == chunkedHeadThenFin || end == chunkedHeadThenReset ||
        end == nothingInWholeChunks)
      sent.clear();
    const qsizetype announced = end == cutInsideWhole ? half : stream.size();
    const bool chunked = end == chunkedFin || end == chunkedCutInsideWhole || end == chunkedHeadThenFin ||
                         end == chunkedHeadThenReset || end == nothingInWholeChunks || end == wholeInChunks;
    const bool lastChunk =
        end == chunkedCutInsideWhole || end == nothingInWholeChunks || end == wholeInChunks;
    const bool unframed = end == headThenFin || end == wholeByClose;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply_.status) +
                      " Scripted\r\nContent-Type: " + reply_.contentType + "\r\nConnection: close\r\n";
    if (reply_.coding != ContentCoding::identity)
      head += QByteArray("Content-Encoding: ") + cutting_http::codingName(reply_.coding) + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!sent.isEmpty()) head += QByteArray::number(sent.size(), 16) + "\r\n" + sent + "\r\n";
      if (lastChunk) head += "0\r\n\r\n";
    } else if (unframed) {
      head += "\r\n" + sent;
    } else {
      head += "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n" + sent;
    }
    socket->write(head);
    socket->flush();
    if (end == reset || end == chunkedHeadThenReset) {
      // No linger: the close sends a reset instead of a FIN.
      const ::linger noLinger{1, 0};
      ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
                   sizeof noLinger);
      socket->abort();
      socket->deleteLater();
      return;
    }
    socket->disconnectFromHost();
  }

  QTcpServer server_;
  bool listening_ = false;
  Reply reply_;
  std::vector<SeenRequest> requests_;
};

}  // namespace varnex::testing_support

#include "platform/pasteboard.h"

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QObject>
#include <QStringDecoder>

#include <optional>
#include <utility>
#include <vector>

// The X11 CLIPBOARD selection through Qt's clipboard. X has no change counter, so this one counts the
// selection's owner changes that Qt reports (another client taking the selection, or our own writes).
namespace varnex::platform {
namespace {

using session::ClipboardFailure;
using session::ClipboardPayload;

constexpr auto kPng = "image/png";

std::vector<std::uint8_t> bytesOf(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()),
          reinterpret_cast<const std::uint8_t*>(data.constData()) + data.size()};
}

QByteArray arrayOf(std::span<const std::uint8_t> data) {
  return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// Decodes one image of any format Qt reads and encodes it as PNG.
std::optional<std::vector<std::uint8_t>> encodePng(std::span<const std::uint8_t> bytes) {
  QImage image;
  if (!image.loadFromData(arrayOf(bytes)) || image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return bytesOf(png);
}

class QtPasteboard final : public HostPasteboard {
 public:
  QtPasteboard() {
    if (QClipboard* board = clipboard()) {
      QObject::connect(board, &QClipboard::changed, &context_, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) ++changes_;
      });
    }
  }

  std::expected<ClipboardPayload, ClipboardFailure> readItem() override {
    QClipboard* board = clipboard();
    const QMimeData* content = board ? board->mimeData(QClipboard::Clipboard) : nullptr;
    if (content == nullptr) return std::unexpected(ClipboardFailure::unavailable);
    // PNG first, then any other image format a client offers; an image hides text offered with it.
    std::optional<QString> imageFormat;
    if (content->hasFormat(QString::fromLatin1(kPng))) {
      imageFormat = QString::fromLatin1(kPng);
    } else {
      for (const QString& format : content->formats()) {
        if (format.startsWith(QStringLiteral("image/"))) {
          imageFormat = format;
          break;
        }
      }
    }
    if (imageFormat) return ClipboardPayload::image(bytesOf(content->data(*imageFormat)), encodePng);
    if (content->hasText()) {
      const QByteArray text = content->text().toUtf8();
      return ClipboardPayload::make("text/plain", bytesOf(text));
    }
    return std::unexpected(ClipboardFailure::unavailable);
  }

  std::int64_t changeCount() override { return changes_; }

  std::expected<void, ClipboardFailure> writeItem(std::string_view mime, std::span<const std::uint8_t> data,
                                                  std::int64_t expectedChangeCount) override {
    QClipboard* board = clipboard();
    if (board == nullptr) return std::unexpected(ClipboardFailure::unavailable);
    if (changes_ != expectedChangeCount) return std::unexpected(ClipboardFailure::changed);
    // Everything is prepared and checked before the selection is taken: a failure up to here leaves
    // the user's clipboard as it was.
    auto item = std::make_unique<QMimeData>();
    if (mime == kPng) {
      QImage check;
      if (!check.loadFromData(arrayOf(data), "PNG") || check.isNull())
        return std::unexpected(ClipboardFailure::unavailable);
      item->setData(QString::fromLatin1(kPng), arrayOf(data));
    } else {
      QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString text = decode(arrayOf(data));
      if (decode.hasError()) return std::unexpected(ClipboardFailure::unavailable);
      item->setText(text);
    }
    board->setMimeData(item.release(), QClipboard::Clipboard);
    if (!board->ownsClipboard()) return std::unexpected(ClipboardFailure::unavailable);
    return {};
  }

 private:
  static QClipboard* clipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr
               ? QGuiApplication::clipboard()
               : nullptr;
  }

  QObject context_;  // ends the change connection with the pasteboard
  std::int64_t changes_ = 0;
};

}  // namespace

std::unique_ptr<HostPasteboard> createSystemPasteboard() { return std::make_unique<QtPasteboard>(); }

}  // namespace varnex::platform

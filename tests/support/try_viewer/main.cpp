// varnex-try-viewer: the project's test viewer with a small front end, to try the host on one machine
// (not a product viewer). It answers the host's invitation, prints the answer (and copies it), shows
// the decoded desktop in a window and sends the window's mouse and keyboard as the viewer's input.
//
//   varnex-try-viewer [--invitation FILE|-] [--answer FILE] [--address IP]... [--headless]
//
// Without --invitation the invitation is read from the clipboard. With --headless there is no window:
// input commands are read from standard input, one per line ("pointer 0.5 0.5", "button 0 down",
// "key KeyA up", "scroll 0 -3"), and the session's events are printed ("connected", "picture WxH",
// "closed").

#include "support/gstreamer_sanitizer.h"
#include "support/try_viewer/try_viewer.h"

#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

using varnex::try_viewer::TryViewer;

// The decoded desktop, letterboxed in the window; the mouse and keys over it go to the host.
class DesktopWindow final : public QWidget {
 public:
  explicit DesktopWindow(TryViewer& viewer) : viewer_(viewer) {
    setWindowTitle(QStringLiteral("Varnex try-viewer (test viewer)"));
    setAccessibleName(QStringLiteral("Shared desktop"));
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    resize(960, 600);
    connect(&repaint_, &QTimer::timeout, this, [this] {
      if (auto shown = viewer_.picture()) {
        image_ = QImage(shown->width, shown->height, QImage::Format_RGB32);
        for (int row = 0; row < shown->height; ++row) {
          std::copy_n(shown->pixels.begin() + static_cast<std::ptrdiff_t>(row) * shown->width, shown->width,
                      reinterpret_cast<std::uint32_t*>(image_.scanLine(row)));
        }
        update();
      }
    });
    repaint_.start(33);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull()) {
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter,
                       QStringLiteral("Waiting for the host: paste the answer there, then approve."));
      return;
    }
    painter.drawImage(pictureRect(), image_);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (auto at = fraction(event->position())) static_cast<void>(viewer_.pointer(at->x(), at->y()));
  }
  void mousePressEvent(QMouseEvent* event) override { sendButton(event, true); }
  void mouseReleaseEvent(QMouseEvent* event) override { sendButton(event, false); }
  void wheelEvent(QWheelEvent* event) override {
    // One notch (120) as three lines.
    const QPoint notches = event->angleDelta();
    static_cast<void>(viewer_.scroll(notches.x() / 40.0, notches.y() / 40.0));
  }
  void keyPressEvent(QKeyEvent* event) override { sendKey(event, true); }
  void keyReleaseEvent(QKeyEvent* event) override { sendKey(event, false); }

 private:
  [[nodiscard]] QRectF pictureRect() const {
    if (image_.isNull()) return {};
    QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
  }
  [[nodiscard]] std::optional<QPointF> fraction(QPointF at) const {
    const QRectF shown = pictureRect();
    if (shown.isEmpty() || !shown.contains(at)) return std::nullopt;
    return QPointF((at.x() - shown.left()) / shown.width(), (at.y() - shown.top()) / shown.height());
  }
  void sendButton(QMouseEvent* event, bool down) {
    int number = -1;
    if (event->button() == Qt::LeftButton) number = 0;
    if (event->button() == Qt::MiddleButton) number = 1;
    if (event->button() == Qt::RightButton) number = 2;
    auto at = fraction(event->position());
    if (number < 0 || !at) return;
    static_cast<void>(viewer_.pointer(at->x(), at->y()));
    static_cast<void>(viewer_.button(number, down));
  }
  void sendKey(QKeyEvent* event, bool down) {
    if (event->isAutoRepeat()) return;
    // On X11 the native scan code is the X key code: the evdev number plus 8.
    if (auto code = varnex::try_viewer::webCodeForEvdevKey(static_cast<int>(event->nativeScanCode()) - 8))
      static_cast<void>(viewer_.key(*code, down));
  }

  TryViewer& viewer_;
  QTimer repaint_;
  QImage image_;
};

std::optional<std::string> readInvitation(const QString& source, bool headless) {
  if (source == QStringLiteral("-")) {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return text;
  }
  if (!source.isEmpty()) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll().toStdString();
  }
  if (headless) return std::nullopt;
  return QApplication::clipboard()->text().toStdString();
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) headless = headless || std::string(argv[i]) == "--headless";
  if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varnex-try-viewer"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "The project's test viewer: answers a Varnex Host invitation and shows the shared desktop."));
  parser.addHelpOption();
  const QCommandLineOption invitationOption(
      QStringLiteral("invitation"), QStringLiteral("Read the invitation from FILE (- for standard input)."),
      QStringLiteral("FILE"));
  const QCommandLineOption answerOption(
      QStringLiteral("answer"), QStringLiteral("Also write the answer to FILE."), QStringLiteral("FILE"));
  const QCommandLineOption addressOption(
      QStringLiteral("address"), QStringLiteral("Gather candidates on this local address only (repeatable)."),
      QStringLiteral("IP"));
  const QCommandLineOption headlessOption(
      QStringLiteral("headless"), QStringLiteral("No window: read input commands from standard input."));
  parser.addOptions({invitationOption, answerOption, addressOption, headlessOption});
  parser.process(application);

  const auto invitation = readInvitation(parser.value(invitationOption), headless);
  if (!invitation || trimmed(*invitation).empty()) {
    std::cerr
        << "try-viewer: no invitation. On the host press \"1. Create invitation\" and \"Copy invitation\", "
           "or pass --invitation FILE.\n";
    return 2;
  }

  TryViewer::Options options;
  for (const QString& address : parser.values(addressOption))
    options.localAddresses.push_back(address.toStdString());
  TryViewer viewer(options);
  viewer.onEvent = [&](const std::string& line) {
    std::cout << line << std::endl;
    if (line == "closed" && headless) QTimer::singleShot(0, &application, [] { QCoreApplication::exit(0); });
    if (line == "closed" && !headless) std::cerr << "try-viewer: the host ended the session.\n";
  };

  const auto answer = viewer.answer(trimmed(*invitation));
  if (!answer) {
    std::cerr << "try-viewer: " << answer.error() << ".\n";
    return 1;
  }
  // The file first: whoever reads the printed answer may look for the file at once.
  if (parser.isSet(answerOption)) {
    QFile file(parser.value(answerOption));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(answer->c_str()) < 0) {
      std::cerr << "try-viewer: could not write the answer to " << parser.value(answerOption).toStdString()
                << ".\n";
      return 1;
    }
  }
  std::cout << *answer << std::endl;
  if (!headless) {
    // The window keeps the clipboard's content alive for as long as it runs.
    QApplication::clipboard()->setText(QString::fromStdString(*answer));
    std::cerr << "try-viewer: the answer is printed above and copied. Paste it into the host's answer field, "
                 "then press \"3. Approve and share\".\n";
    if (!viewer.controlAllowed()) {
      std::cerr << "try-viewer: the host did not allow keyboard and pointer control, so input is not sent.\n";
    }
  }

  std::unique_ptr<DesktopWindow> window;
  std::unique_ptr<QSocketNotifier> commands;
  std::string pending;
  if (headless) {
    commands = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(commands.get(), &QSocketNotifier::activated, &application, [&] {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        // Standard input closed: the person (or test) driving us is done.
        commands->setEnabled(false);
        QCoreApplication::exit(0);
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = trimmed(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (line.empty()) continue;
        const bool sent = varnex::try_viewer::runCommand(viewer, line);
        std::cout << (sent ? "sent " : "refused ") << line << std::endl;
      }
    });
  } else {
    window = std::make_unique<DesktopWindow>(viewer);
    window->show();
  }
  return QApplication::exec();
}

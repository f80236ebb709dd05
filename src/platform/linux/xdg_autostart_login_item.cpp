#include "platform/linux/availability_backends.h"

#include <QFile>
#include <QSaveFile>
#include <QSettings>

#include <cstdlib>
#include <system_error>

namespace varnex::platform {
namespace {

QString qPath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

std::filesystem::path XdgAutostartLoginItem::userAutostartFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& program) {
  // Inside double quotes the format reserves '"', '`', '$' and '\' (each escaped with a backslash), and
  // the key's value is itself an escaped string, so every backslash is doubled once more. A literal
  // '%' must be written "%%" so it is not read as a field code.
  std::string quoted = "\"";
  for (const char c : program.string()) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      case '\n':
      case '\r':
        // A line break would end the key: such a path cannot be written, so it is cut here and the
        // program would not start; no known program path holds one.
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Varnex Host\n"
         "Comment=Keeps this computer available to your devices\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItemStatus XdgAutostartLoginItem::status() const {
  std::error_code error;
  if (!std::filesystem::is_regular_file(entryPath(), error)) return LoginItemStatus::notRegistered;
  // A session skips an entry marked Hidden (the user removed it in the desktop's settings).
  QSettings entry(qPath(entryPath()), QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  const bool hidden = entry.value(QStringLiteral("Hidden")).toString() == QStringLiteral("true");
  return hidden ? LoginItemStatus::notRegistered : LoginItemStatus::enabled;
}

std::expected<void, std::string> XdgAutostartLoginItem::registerItem() {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return std::unexpected("cannot create " + folder_.string() + ": " + error.message());
  // Written whole or not at all: a half-written entry would start nothing, or something else.
  QSaveFile file(qPath(entryPath()));
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString().toStdString());
  const std::string text = entryText(program_);
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
      !file.commit()) {
    return std::unexpected(file.errorString().toStdString());
  }
  return {};
}

std::expected<void, std::string> XdgAutostartLoginItem::unregisterItem() {
  std::error_code error;
  std::filesystem::remove(entryPath(), error);
  if (error) return std::unexpected("cannot remove " + entryPath().string() + ": " + error.message());
  return {};
}

}  // namespace varnex::platform

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading of XDG desktop entries (the ".desktop" files that describe installed applications) and the
// argument list their Exec line stands for. Plain functions: no file access, no environment.
namespace varnex::runtime {

// The keys of a "[Desktop Entry]" group this program uses, string escapes already resolved.
struct DesktopEntry {
  std::string type;     // "Application" for applications
  std::string name;     // the name for the locale asked for, else the plain Name
  std::string exec;     // still quoted and with its field codes
  std::string tryExec;  // a program that must exist for the entry to count
  std::string path;     // the working directory to start in, or empty
  std::string icon;
  std::string startupWMClass;  // the WM_CLASS its windows carry, when the entry says
  std::vector<std::string> onlyShowIn;
  std::vector<std::string> notShowIn;
  bool noDisplay = false;
  bool hidden = false;  // the entry is deleted: as if the file did not exist
  bool terminal = false;
  bool dbusActivatable = false;
};

// Parses a desktop file's text. `locale` is the message locale ("de_DE.UTF-8@euro"; empty for none)
// that picks the localised Name. None when there is no "[Desktop Entry]" group or a line of that group
// is malformed.
[[nodiscard]] std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view locale);

// Why an Exec line cannot be run.
enum class ExecLineError {
  empty,              // no program
  unbalancedQuote,    // a quoted argument without its closing quote, or text glued to a quote
  reservedCharacter,  // a shell character outside quotes, or an unescaped one inside
  unknownFieldCode,   // a "%" code the desktop-entry format does not list
  fieldCodeInQuotes,  // a "%" code inside a quoted argument
};

// The argument list an Exec line stands for when the application is started without files: quoting
// resolved, %f %F %u %U and the deprecated codes dropped, %i, %c and %k replaced from the entry,
// %% kept as "%". Nothing is ever handed to a shell: a line that a shell would read differently from
// the desktop-entry format's rules (an unquoted "$", ";", "|", backquote...) is refused whole.
[[nodiscard]] std::expected<std::vector<std::string>, ExecLineError> execArguments(const DesktopEntry& entry,
                                                                                   std::string_view filePath);

}  // namespace varnex::runtime

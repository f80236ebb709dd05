/*
 * Reads the text of a desktop-entry file into a DesktopEntry and turns its Exec line into a
 * program's argument list. parseDesktopEntry goes line by line and keeps keys only from the single
 * [Desktop Entry] group, with their escapes undone. It then fills the entry, choosing Name by the
 * best matching locale. execArguments works from that entry's exec, name and icon: it splits on
 * spaces, applies the quoting rules, and expands or drops field codes. It reports the first rule
 * broken as an ExecLineError rather than returning partial arguments.
 */
#include "runtime/desktop_entry.h"

#include <map>

namespace varnex::runtime {
namespace {

// The trailing '\r' is also stripped, so files with CRLF line ends parse the same.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The string escapes of the desktop-entry format; an unknown escape is kept as written, so the Exec
// quoting rules see it.
std::string unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as written.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[i + 1]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(value[i + 1]);
        break;
    }
    // Skips the escape's second character, which the switch has already consumed.
    ++i;
  }
  return out;
}

bool boolean(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key) {
  const auto found = keys.find(key);
  // Only "true" or "1" count; any other value, or a missing key, reads as false.
  return found != keys.end() && (found->second == "true" || found->second == "1");
}

std::vector<std::string> list(const std::map<std::string, std::string, std::less<>>& keys,
                              std::string_view key) {
  std::vector<std::string> items;
  const auto found = keys.find(key);
  if (found == keys.end()) return items;
  std::string item;
  const std::string& value = found->second;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // "\;" is a literal semicolon inside an item, and empty items are skipped: "A;;B\;C;" gives
    // "A" and "B;C".
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ';') {
      item.push_back(';');
      ++i;
    } else if (value[i] == ';') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item.push_back(value[i]);
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

// The localised keys to try, best first: lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang.
std::vector<std::string> localeCandidates(std::string_view locale) {
  // For example, "de_AT.UTF-8@euro" becomes modifier "euro", lang "de" and country "AT", giving
  // de_AT@euro, de_AT, de@euro, de; the encoding after '.' is ignored.
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view lang = locale;
  std::string_view country;
  if (const auto underscore = locale.find('_'); underscore != std::string_view::npos) {
    lang = locale.substr(0, underscore);
    country = locale.substr(underscore + 1);
  }
  std::vector<std::string> candidates;
  // An empty, "C" or "POSIX" locale yields no candidates, so the plain Name stands.
  if (lang.empty() || lang == "C" || lang == "POSIX") return candidates;
  const std::string l(lang);
  if (!country.empty() && !modifier.empty())
    candidates.push_back(l + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) candidates.push_back(l + "_" + std::string(country));
  if (!modifier.empty()) candidates.push_back(l + "@" + std::string(modifier));
  candidates.push_back(l);
  return candidates;
}

// Characters that an unquoted Exec argument may not contain. A space is not among them because it
// separates arguments.
bool isReservedOutsideQuotes(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view locale) {
  std::map<std::string, std::string, std::less<>> keys;
  bool inEntry = false;
  bool seenEntry = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a newline empties the text and ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A group header not closed by ']' rejects the whole file.
      if (line.back() != ']') return std::nullopt;
      const bool entryGroup = line == "[Desktop Entry]";
      if (entryGroup && seenEntry) return std::nullopt;  // the group may appear only once
      // Keys of any other group are skipped until a later header.
      inEntry = entryGroup;
      seenEntry = seenEntry || entryGroup;
      continue;
    }
    if (!inEntry) continue;
    const auto equals = line.find('=');
    // Inside the group, any non-blank, non-comment line without '=', or with an empty key, rejects
    // the file.
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    const std::string key(trimmed(line.substr(0, equals)));
    // The first value of a key counts, as in every reader of the format.
    keys.emplace(key, unescaped(trimmed(line.substr(equals + 1))));
  }
  if (!seenEntry) return std::nullopt;

  const auto value = [&](std::string_view key) {
    const auto found = keys.find(key);
    return found == keys.end() ? std::string{} : found->second;
  };
  DesktopEntry entry;
  entry.type = value("Type");
  entry.name = value("Name");
  // The first candidate that has a key wins: locale "de_AT" tries Name[de_AT] and then Name[de].
  for (const auto& candidate : localeCandidates(locale)) {
    if (const auto found = keys.find("Name[" + candidate + "]"); found != keys.end()) {
      entry.name = found->second;
      break;
    }
  }
  entry.exec = value("Exec");
  entry.tryExec = value("TryExec");
  entry.path = value("Path");
  entry.icon = value("Icon");
  entry.startupWMClass = value("StartupWMClass");
  entry.onlyShowIn = list(keys, "OnlyShowIn");
  entry.notShowIn = list(keys, "NotShowIn");
  entry.noDisplay = boolean(keys, "NoDisplay");
  entry.hidden = boolean(keys, "Hidden");
  entry.terminal = boolean(keys, "Terminal");
  entry.dbusActivatable = boolean(keys, "DBusActivatable");
  return entry;
}

std::expected<std::vector<std::string>, ExecLineError> execArguments(const DesktopEntry& entry,
                                                                     std::string_view filePath) {
  const std::string_view line = entry.exec;
  std::vector<std::string> arguments;
  std::size_t i = 0;
  // Runs of spaces between arguments produce no empty arguments.
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string argument;
    // Inside double quotes, a backslash may only escape ", `, $ or \; a bare ` or $ is reserved,
    // and '%' must be doubled because field codes are not allowed there.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == line.size()) return std::unexpected(ExecLineError::unbalancedQuote);
          const char escaped = line[i++];
          if (escaped != '"' && escaped != '`' && escaped != '$' && escaped != '\\')
            return std::unexpected(ExecLineError::reservedCharacter);
          argument.push_back(escaped);
        } else if (c == '`' || c == '$') {
          return std::unexpected(ExecLineError::reservedCharacter);
        } else if (c == '%') {
          if (i == line.size() || line[i] != '%') return std::unexpected(ExecLineError::fieldCodeInQuotes);
          argument.push_back('%');
          ++i;
        } else {
          argument.push_back(c);
        }
      }
      // The quote must close and be followed by a space or the end of the line, so "a"b fails. A
      // quoted "" still yields an empty argument.
      if (!closed || (i < line.size() && line[i] != ' '))
        return std::unexpected(ExecLineError::unbalancedQuote);
      arguments.push_back(std::move(argument));
      continue;
    }
    bool onlyDroppedCodes = false;  // the argument was nothing but codes that stand for no text here
    bool iconCode = false;
    while (i < line.size() && line[i] != ' ') {
      const char c = line[i++];
      // A double quote that begins partway through an unquoted argument is an error.
      if (c == '"') return std::unexpected(ExecLineError::unbalancedQuote);
      if (isReservedOutsideQuotes(c)) return std::unexpected(ExecLineError::reservedCharacter);
      if (c != '%') {
        argument.push_back(c);
        onlyDroppedCodes = false;
        continue;
      }
      // A '%' at the very end of the line has no code letter.
      if (i == line.size()) return std::unexpected(ExecLineError::unknownFieldCode);
      const char code = line[i++];
      switch (code) {
        case 'f':
        case 'F':
        case 'u':
        case 'U':
        case 'd':
        case 'D':
        case 'n':
        case 'N':
        case 'v':
        case 'm':
          // These codes expand to nothing here. The flag stays set only while nothing else is in
          // the argument, so "%f" alone vanishes, while "--file=%f" becomes "--file=".
          onlyDroppedCodes = argument.empty();
          break;
        case 'i':
          // The flag is set only when %i is the whole argument. Inside other text it expands to
          // nothing, so "x%i" gives "x".
          iconCode = argument.empty() && (i == line.size() || line[i] == ' ');
          onlyDroppedCodes = argument.empty();
          break;
        case 'c':
          // This is the Name chosen for the locale when the entry was parsed.
          argument += entry.name;
          onlyDroppedCodes = false;
          break;
        case 'k':
          argument += filePath;
          onlyDroppedCodes = false;
          break;
        case '%':
          argument.push_back('%');
          onlyDroppedCodes = false;
          break;
        default:
          return std::unexpected(ExecLineError::unknownFieldCode);
      }
    }
    // A standalone %i becomes the two arguments "--icon" and the Icon value, or nothing when the
    // entry has no icon.
    if (iconCode) {
      if (!entry.icon.empty()) {
        arguments.emplace_back("--icon");
        arguments.push_back(entry.icon);
      }
      continue;
    }
    // An argument made only of dropped codes is left out rather than passed as an empty string.
    if (onlyDroppedCodes && argument.empty()) continue;
    arguments.push_back(std::move(argument));
  }
  // Fails when nothing remains or the program name is empty: an Exec of only "%f", or one that
  // starts with "", gives this error.
  if (arguments.empty() || arguments.front().empty()) return std::unexpected(ExecLineError::empty);
  return arguments;
}

}  // namespace varnex::runtime

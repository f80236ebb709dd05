/*
 * Builds a catalog of startable applications from XDG desktop entries, gives each a bundle
 * identifier, and maps open windows back to those applications.
 * XdgDataDirectories::fromEnvironment finds the data directories; scan walks each one's
 * "applications" folder, lets the first directory win for each desktop id, and keeps every
 * startable entry in known_ for window matching. A capped, name-sorted subset goes into
 * applications_, with its file path in paths_. launch re-reads that file before starting it.
 * activate, runningApplications and frontmostApplication work from a WindowList snapshot and
 * resolve each window through applicationOf.
 */
#include "runtime/application_catalog.h"

#include "platform/linux/main_thread.h"
#include "runtime/desktop_entry.h"
#include "session/json.h"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace varnex::runtime {
namespace {

using session::MacApplication;
using session::MacControlIssue;

// A desktop file is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxDesktopFileBytes = 256 * 1024;

// Unset and empty variables both give an empty string.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string{} : std::string(value);
}

// Empty pieces are dropped: "a::b:" splits into "a" and "b", and an empty text gives no parts.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find(separator);
    if (end != 0) parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// The size is checked before reading; a missing file, a stat error or a size above
// kMaxDesktopFileBytes gives nullopt.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxDesktopFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string executable(const std::string& program) {
  // Empty when the program is not found as an executable.
  return QStandardPaths::findExecutable(QString::fromStdString(program)).toStdString();
}

bool intersects(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // True when any item of a also appears in b; an empty a gives false.
  return std::ranges::any_of(a, [&](const std::string& item) { return std::ranges::count(b, item) > 0; });
}

// What starting the entry runs; none when the entry is not an application this program may start.
std::optional<LaunchCommand> commandFor(const DesktopEntry& entry, const std::string& path,
                                        const XdgDataDirectories& directories) {
  // Only visible application entries with a name qualify.
  if (entry.type != "Application" || entry.hidden || entry.noDisplay || entry.name.empty())
    return std::nullopt;
  // A terminal program needs a terminal emulator to host it, which the desktop-entry rules leave open.
  if (entry.terminal) return std::nullopt;
  // With OnlyShowIn set and no current desktop known, the entry is excluded.
  if (!entry.onlyShowIn.empty() && !intersects(entry.onlyShowIn, directories.currentDesktops))
    return std::nullopt;
  if (intersects(entry.notShowIn, directories.currentDesktops)) return std::nullopt;
  // TryExec must resolve to an executable, or the entry is treated as not installed.
  if (!entry.tryExec.empty() && executable(entry.tryExec).empty()) return std::nullopt;
  auto arguments = execArguments(entry, path);
  if (!arguments) return std::nullopt;
  LaunchCommand command;
  // The program is resolved to its full path now; a program that cannot be found disqualifies the
  // entry.
  command.program = executable(arguments->front());
  if (command.program.empty()) return std::nullopt;
  command.arguments.assign(arguments->begin() + 1, arguments->end());
  command.workingDirectory = entry.path;
  return command;
}

// parsed is filled only when a command was produced.
std::optional<LaunchCommand> commandForFile(const std::string& path, const XdgDataDirectories& directories,
                                            DesktopEntry* parsed = nullptr) {
  const auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  auto entry = parseDesktopEntry(*text, directories.locale);
  if (!entry) return std::nullopt;
  auto command = commandFor(*entry, path, directories);
  if (command && parsed != nullptr) *parsed = std::move(*entry);
  return command;
}

// Works byte by byte: each byte outside [A-Za-z0-9-] becomes '-', so "org.gnome.Foo" gives
// "org-gnome-Foo" and a two-byte UTF-8 character gives two dashes.
std::string validIdentifierCharacters(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '-');
  }
  return out;
}

// For example prefix "window." and class "Firefox" give "window.Firefox", kept only if it passes
// the bundle-identifier check.
std::optional<std::string> prefixed(std::string_view prefix, std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string identifier = std::string(prefix) + validIdentifierCharacters(text);
  if (!MacApplication::isValidBundleIdentifier(identifier)) return std::nullopt;
  return identifier;
}

// ASCII only; other bytes are left unchanged.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Names sort as the user's language sorts them; without a language setting (the C locale, which
// compares code units), as English does.
QCollator nameCollator() {
  const QLocale system = QLocale::system();
  QCollator collator(system.language() == QLocale::C ? QLocale(QLocale::English) : system);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  return collator;
}

// Posts the failure to the main thread's event loop, so the caller's completion never runs inside the
// call that started the request.
void reportLater(const ApplicationCatalog::Completion& completion, MacControlIssue issue) {
  // Without a completion there is nothing to report.
  if (!completion) return;
  // Without a Qt application there is no event loop to post to, so the completion runs at once.
  if (QCoreApplication::instance() != nullptr) {
    platform::postToMainThread([completion, issue] { completion(issue); });
  } else {
    completion(issue);
  }
}

// Returns only whether the process started; its exit status is never seen.
bool startDetached(const LaunchCommand& command) {
  QProcess process;
  process.setProgram(QString::fromStdString(command.program));
  QStringList arguments;
  for (const auto& argument : command.arguments) arguments.push_back(QString::fromStdString(argument));
  process.setArguments(arguments);
  if (!command.workingDirectory.empty())
    process.setWorkingDirectory(QString::fromStdString(command.workingDirectory));
  // The application lives on its own; it must not hold this program's terminal or log pipes open.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

// Intersection area, computed in 64 bits so coordinate plus size cannot overflow. For
// (0,0,100,100) and (50,50,100,100): left 50, top 50, right 100, bottom 100, area 2500. Rectangles
// that only touch give 0.
std::int64_t overlap(const platform::PixelRect& a, const platform::PixelRect& b) {
  const std::int64_t left = std::max(a.origin.x, b.origin.x);
  const std::int64_t top = std::max(a.origin.y, b.origin.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.origin.x} + a.size.width,
                                                    std::int64_t{b.origin.x} + b.size.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.origin.y} + a.size.height,
                                                     std::int64_t{b.origin.y} + b.size.height);
  if (right <= left || bottom <= top) return 0;
  return (right - left) * (bottom - top);
}

}  // namespace

XdgDataDirectories XdgDataDirectories::fromEnvironment() {
  XdgDataDirectories directories;
  directories.home = environment("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored like an unset one; with HOME also unset, home stays empty
  // and scan skips it.
  if (directories.home.empty() || directories.home.front() != '/') {
    const std::string home = environment("HOME");
    directories.home = home.empty() ? std::string{} : home + "/.local/share";
  }
  for (auto& dir : split(environment("XDG_DATA_DIRS"), ':')) {
    // front() is safe because split drops empty pieces.
    if (dir.front() == '/') directories.system.push_back(std::move(dir));  // relative entries are invalid
  }
  // Used when XDG_DATA_DIRS is unset or holds only relative entries.
  if (directories.system.empty()) directories.system = {"/usr/local/share", "/usr/share"};
  // The first non-empty of LC_ALL, LC_MESSAGES and LANG wins.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    directories.locale = environment(name);
    if (!directories.locale.empty()) break;
  }
  directories.currentDesktops = split(environment("XDG_CURRENT_DESKTOP"), ':');
  return directories;
}

std::optional<std::string> bundleIdentifierForDesktopID(std::string_view desktopID) {
  // A desktop id that is already a valid identifier is used as is; otherwise it is sanitized
  // behind "desktop.".
  if (MacApplication::isValidBundleIdentifier(desktopID)) return std::string(desktopID);
  return prefixed("desktop.", desktopID);
}

std::optional<std::string> bundleIdentifierForWindowClass(std::string_view className) {
  return prefixed("window.", className);
}

ApplicationCatalog ApplicationCatalog::scan(const XdgDataDirectories& directories) {
  ApplicationCatalog catalog;
  catalog.directories_ = directories;
  // The default launcher; launch calls it through launcher_.
  catalog.launcher_ = startDetached;
  std::vector<std::string> roots;
  if (!directories.home.empty()) roots.push_back(directories.home);
  roots.insert(roots.end(), directories.system.begin(), directories.system.end());

  std::set<std::string, std::less<>> claimed;  // desktop ids seen: the first data directory wins
  std::set<std::string, std::less<>> identifiers;
  // Running size of the published list, counting each encoded application plus 2 bytes.
  std::size_t bytes = 0;
  for (const auto& root : roots) {
    const std::filesystem::path folder = std::filesystem::path(root) / "applications";
    std::vector<std::pair<std::string, std::string>> files;  // desktop id, path
    std::error_code error;
    auto it = std::filesystem::recursive_directory_iterator(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    if (error) continue;
    // An iteration error ends the walk of this root; files already gathered are still used.
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const auto name = it->path().filename().string();
      // Hidden files are skipped and hidden folders are not descended into.
      if (name.starts_with('.')) {
        if (it->is_directory(error)) it.disable_recursion_pending();
        continue;
      }
      // A file named exactly ".desktop" has no id and is skipped.
      if (!name.ends_with(".desktop") || name.size() == 8) continue;
      // The desktop-file id: the path below "applications" with "/" made "-".
      std::string id = std::filesystem::relative(it->path(), folder, error).string();
      if (error) continue;
      id.resize(id.size() - 8);
      std::ranges::replace(id, '/', '-');
      files.emplace_back(std::move(id), it->path().string());
    }
    // Sorting by id, then path, makes the result independent of directory iteration order.
    std::ranges::sort(files);
    for (const auto& [desktopID, path] : files) {
      // The id is claimed before the entry is checked, so an unstartable entry in an earlier
      // directory hides later ones with the same id.
      if (!claimed.insert(desktopID).second) continue;  // also when the first one was hidden
      DesktopEntry entry;
      if (!commandForFile(path, directories, &entry)) continue;
      const auto identifier = bundleIdentifierForDesktopID(desktopID);
      if (!identifier) continue;
      const MacApplication application{*identifier, entry.name};
      // Two desktop ids can sanitize to the same identifier; only the first is kept.
      if (!application.isValid() || !identifiers.insert(*identifier).second) continue;
      // known_ receives every startable entry, even past the limits below, so windows still match
      // it.
      catalog.known_.push_back({application, path, desktopID, entry.startupWMClass});
      // continue rather than break, so later entries still reach known_.
      if (catalog.applications_.size() >= kMaxApplications) continue;
      const auto encoded = session::encodeJson(application.toJson());
      if (!encoded) continue;
      const std::size_t size = encoded->size() + 2;
      // An entry that would exceed the byte limit is skipped, but a smaller later one may still
      // fit.
      if (bytes + size > kMaxApplicationBytes) continue;
      bytes += size;
      catalog.applications_.push_back(application);
      catalog.paths_.emplace(*identifier, path);
    }
  }
  const QCollator collator = nameCollator();
  // The stable sort keeps scan order among names the collator finds equal.
  std::ranges::stable_sort(catalog.applications_, [&](const MacApplication& a, const MacApplication& b) {
    return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
  });
  return catalog;
}

std::optional<std::string> ApplicationCatalog::pathOf(std::string_view identifier) const {
  const auto found = paths_.find(identifier);
  if (found == paths_.end()) return std::nullopt;
  return found->second;
}

std::expected<void, MacControlIssue> ApplicationCatalog::launch(std::string_view identifier,
                                                                Completion completion) const {
  const auto path = pathOf(identifier);
  // Only published applications have a path, so an entry kept only in known_ cannot be launched.
  if (!path) return std::unexpected(MacControlIssue::applicationUnavailable);
  // The file is read again: what starts is what the entry says now, and only while it still describes
  // a startable application under the same id (it may have been hidden or replaced since the scan).
  const auto command = commandForFile(*path, directories_);
  if (!command) return std::unexpected(MacControlIssue::applicationUnavailable);
  // The call still succeeds when the start fails; that failure reaches the caller through the
  // completion. On success the completion is not called here.
  if (!launcher_ || !launcher_(*command)) reportLater(completion, MacControlIssue::applicationUnavailable);
  return {};
}

std::expected<void, MacControlIssue> ApplicationCatalog::activate(platform::WindowList& windows,
                                                                  std::string_view identifier,
                                                                  Completion completion) const {
  const auto list = windows.windows();
  if (!list) return std::unexpected(MacControlIssue::applicationUnavailable);
  const std::int64_t self = getpid();
  for (const auto& window : *list) {
    // Non-regular windows and this program's own windows are never matched.
    if (!window.regular || window.processID == self) continue;
    const auto application = applicationOf(window);
    if (!application || application->id != identifier) continue;
    // Only the first matching window in list order is activated.
    if (!windows.activate(window.id)) reportLater(completion, MacControlIssue::applicationActivationFailed);
    return {};
  }
  return std::unexpected(MacControlIssue::applicationUnavailable);
}

const ApplicationCatalog::Entry* ApplicationCatalog::entryForWindow(
    const platform::DesktopWindow& window) const {
  // Returns the first entry in known_ order that satisfies matches.
  const auto find = [&](auto&& matches) -> const Entry* {
    const auto found = std::ranges::find_if(known_, matches);
    return found == known_.end() ? nullptr : &*found;
  };
  // Matching runs from strictest to loosest: the window's application id against the desktop id,
  // StartupWMClass against class or instance, the lowercased desktop id, then its last dot
  // segment.
  if (!window.applicationID.empty()) {
    if (const Entry* e = find([&](const Entry& k) { return k.desktopID == window.applicationID; })) return e;
  }
  const auto isClass = [&](std::string_view text) {
    return !text.empty() && (text == window.className || text == window.instanceName);
  };
  if (const Entry* e = find([&](const Entry& k) { return isClass(k.startupWMClass); })) return e;
  const std::string className = lowercase(window.className);
  const std::string instanceName = lowercase(window.instanceName);
  const auto isLowerClass = [&](const std::string& text) {
    return !text.empty() && (text == className || text == instanceName);
  };
  // For example desktop id "Firefox" matches class "firefox".
  if (const Entry* e = find([&](const Entry& k) { return isLowerClass(lowercase(k.desktopID)); })) return e;
  // Reverse-domain ids name their program last ("org.gnome.Calculator" for class "gnome-calculator" is
  // not caught, but "org.gnome.Nautilus" for "Nautilus" is).
  return find([&](const Entry& k) {
    const auto dot = k.desktopID.rfind('.');
    return dot != std::string::npos && isLowerClass(lowercase(k.desktopID.substr(dot + 1)));
  });
}

std::optional<MacApplication> ApplicationCatalog::applicationOf(const platform::DesktopWindow& window) const {
  if (const Entry* entry = entryForWindow(window)) return entry->application;
  // The class is preferred over the instance; when both are empty, prefixed returns nullopt.
  const std::string& className = window.className.empty() ? window.instanceName : window.className;
  const auto identifier = bundleIdentifierForWindowClass(className);
  if (!identifier) return std::nullopt;
  // An unlisted window's application is named after its raw class.
  MacApplication application{*identifier, className};
  if (!application.isValid()) return std::nullopt;
  return application;
}

std::vector<session::RunningMacApplication> ApplicationCatalog::runningApplications(
    platform::WindowList& windows, const std::vector<platform::DisplayInfo>& displays,
    const std::map<std::uint32_t, std::string>& displayIDs) const {
  std::vector<session::RunningMacApplication> running;
  const auto list = windows.windows();
  if (!list) return running;
  const std::int64_t self = getpid();
  std::map<std::string, std::size_t, std::less<>> index;  // identifier → position in `running`
  std::set<std::string, std::less<>> placed;              // applications whose display is decided
  for (const auto& window : *list) {
    if (!window.regular || window.processID == self) continue;
    const auto application = applicationOf(window);
    if (!application) continue;
    // emplace keeps the first position for an identifier, so later windows of the same application
    // update that one row.
    auto [at, added] = index.emplace(application->id, running.size());
    if (added) running.push_back({*application, std::nullopt});
    // The application's frontmost shown window of a useful size decides its display.
    if (placed.contains(application->id) || !window.viewable || window.bounds.size.width < kMinWindowWidth ||
        window.bounds.size.height < kMinWindowHeight)
      continue;
    // best starts at 0, so a window overlapping no display leaves the application unplaced and a
    // later window may decide it.
    std::int64_t best = 0;
    const platform::DisplayInfo* chosen = nullptr;
    for (const auto& display : displays) {
      const auto area = overlap(window.bounds, display.bounds);
      if (area > best) {
        best = area;
        chosen = &display;
      }
    }
    if (chosen == nullptr) continue;
    placed.insert(application->id);
    // A display with no id in displayIDs still marks the application placed, leaving displayID
    // empty.
    if (const auto id = displayIDs.find(chosen->number); id != displayIDs.end())
      running[at->second].displayID = id->second;
  }
  // Invalid rows are removed only after every window was seen.
  std::erase_if(running, [](const session::RunningMacApplication& r) { return !r.isValid(); });
  QCollator collator = nameCollator();
  collator.setNumericMode(true);  // "App 9" before "App 10", as file managers order names
  std::ranges::stable_sort(running, [&](const auto& a, const auto& b) {
    return collator.compare(QString::fromStdString(a.application.name),
                            QString::fromStdString(b.application.name)) < 0;
  });
  // The limit is applied after sorting, so the names that sort last are dropped.
  if (running.size() > kMaxRunningApplications) running.resize(kMaxRunningApplications);
  return running;
}

std::optional<MacApplication> ApplicationCatalog::frontmostApplication(platform::WindowList& windows) const {
  const auto active = windows.activeWindow();
  // An active window id of 0 is treated as no active window.
  if (!active || *active == 0) return std::nullopt;
  const auto list = windows.windows();
  if (!list) return std::nullopt;
  // Finds the window in the list whose id equals the active one.
  const auto window = std::ranges::find(*list, *active, &platform::DesktopWindow::id);
  if (window == list->end()) return std::nullopt;
  return applicationOf(*window);
}

}  // namespace varnex::runtime

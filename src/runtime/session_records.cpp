/*
 * Builds and writes the session's on-disk records: the network-usage sample, with its account
 * hashed and its end time as a UTC date-time, and the stream-quality array. Both writers share the
 * same helpers. Missing folders are made owner-only, and each file is written to a hidden
 * temporary beside its target, flushed and renamed over it, so a reader sees either the old file
 * or the whole new one. The XDG lookups give the folders the caller passes in.
 */
#include "runtime/session_records.h"

#include "session/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace varnex::runtime {
namespace {

constexpr std::string_view kAccountPrefix = "Kestrel tally marker q9:";
constexpr std::string_view kApplicationFolder = "app.orvanta.host";
constexpr std::string_view kUsageFolder = "Network Usage";
constexpr std::string_view kQualityFile = "varnex-host-stream-quality.json";

// Writes `text` to a private temporary file beside `target` and renames it over `target`.
bool replaceAtomically(const std::filesystem::path& target, std::string_view text) {
  // The temporary has a hidden name in the target's own folder, e.g. ".x.json.XXXXXX" for x.json,
  // so the rename stays on one file system. mkstemp fills in the X's and creates the file with
  // owner-only access.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // A failed or zero-byte write stops the loop, and the short count then fails the check below.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename so the renamed file is not left empty after a crash. On
  // any failure the temporary is removed and the target stays as it was.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed || ::rename(pattern.c_str(), target.c_str()) != 0) {
    ::unlink(pattern.c_str());
    return false;
  }
  return true;
}

// Makes every missing folder of `folder` with 0700; folders that exist keep their modes.
bool makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    // Each prefix is created in turn, and one that already exists is accepted whatever it is. The
    // final stat checks that the whole path is a folder.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::filesystem::path> homeFolder(const char* variable, const char* fallback) {
  // A variable counts only when it holds an absolute path. A relative or empty value falls through
  // to HOME, and a HOME that is not absolute gives none.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / fallback;
  }
  return std::nullopt;
}

}  // namespace

session::Json NetworkUsageSample::toJson() const {
  return session::Json{{"version", version},   {"sessionID", sessionID},
                       {"account", account},   {"endedAt", internetDateTime(endedAt)},
                       {"seconds", seconds},   {"sent", sent},
                       {"received", received}, {"direct", direct},
                       {"relay", relay},       {"egress", egress}};
}

std::string usageAccountHash(std::string_view accountID) {
  std::string text(kAccountPrefix);
  // Lower-casing byte by byte makes "ABC" and "abc" give the same hash.
  for (const char c : accountID)
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return session::sha256Hex(text);
}

std::string internetDateTime(double secondsSince1970) {
  // Fractions are cut off, so 1.9 seconds after 1970 is written as 1970-01-01T00:00:01Z.
  const auto whole = static_cast<std::time_t>(secondsSince1970);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::optional<NetworkUsageSample> makeNetworkUsageSample(const std::string& sessionID,
                                                         const std::optional<std::string>& accountID,
                                                         const std::optional<double>& usageStartedAt,
                                                         const session::IceRouteUsage& usage, double now) {
  // Nothing is recorded without an account or a start time, or when sent plus received bytes come
  // to zero or less. The negated test also rejects NaN.
  if (!accountID || !usageStartedAt || !(usage.sentBytes + usage.receivedBytes > 0)) return std::nullopt;
  NetworkUsageSample sample;
  sample.sessionID = sessionID;
  sample.account = usageAccountHash(*accountID);
  sample.endedAt = now;
  // A clock that moved back gives 0 seconds rather than a negative duration.
  sample.seconds = std::max(0.0, now - *usageStartedAt);
  sample.sent = usage.sentBytes;
  sample.received = usage.receivedBytes;
  sample.direct = usage.directBytes;
  sample.relay = usage.relayBytes;
  sample.egress = usage.egressBytes;
  return sample;
}

std::expected<std::filesystem::path, RecordError> writeNetworkUsage(const NetworkUsageSample& sample,
                                                                    const std::filesystem::path& dataHome) {
  // The identifier becomes a file name: it must stay one.
  if (sample.sessionID.empty() || sample.sessionID.find('/') != std::string::npos ||
      sample.sessionID == "." || sample.sessionID == "..") {
    // An empty name, one with a slash, "." or ".." would not name a file inside the folder, so
    // they are refused before anything is made.
    return std::unexpected(RecordError::write);
  }
  const auto folder = dataHome / kApplicationFolder / kUsageFolder;
  if (!makeFolders(folder)) return std::unexpected(RecordError::folder);
  const auto file = folder / (sample.sessionID + ".json");
  if (!replaceAtomically(file, sample.toJson().dump())) return std::unexpected(RecordError::write);
  // Permissions are set after the rename, so on this error the file is already in place.
  if (::chmod(file.c_str(), 0600) != 0) return std::unexpected(RecordError::mode);
  return file;
}

bool writeQualitySamples(const std::deque<session::Json>& samples, const std::filesystem::path& cacheHome) {
  session::Json array = session::Json::array();
  for (const auto& sample : samples) array.push_back(sample);
  std::string text;
  try {
    text = array.dump();  // objects keep their keys sorted
  } catch (const session::Json::exception&) {
    return false;  // text that is not UTF-8 cannot be written as JSON
  }
  // The folder is made only after the text has serialised, so a failed dump leaves nothing on
  // disk.
  if (!makeFolders(cacheHome)) return false;
  return replaceAtomically(cacheHome / kQualityFile, text);
}

std::optional<std::filesystem::path> xdgDataHome() { return homeFolder("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> xdgCacheHome() { return homeFolder("XDG_CACHE_HOME", ".cache"); }

}  // namespace varnex::runtime

#pragma once

#include "session/ice_route_usage.h"
#include "session/json.h"

#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The two records a session may leave on disk, each only when asked to: the network-usage record (one
// JSON file per session, written at close, under the user's data folder, naming no account) and the
// stream-quality file (the session's last 30 statistics samples, rewritten every pass, in the cache
// folder). Plain functions; the session calls them on the main thread.
namespace varnex::runtime {

enum class RecordError {
  folder,  // the folder could not be made
  write,   // the file could not be written
  mode,    // the file was written but its permissions could not be set
};

// One session's usage: how long a selected candidate pair was in use and the bytes that went over it.
struct NetworkUsageSample {
  std::int64_t version = 1;
  std::string sessionID;
  std::string account;  // usageAccountHash of the signed-in account
  double endedAt = 0;   // seconds since 1970; written as an internet date-time in UTC
  double seconds = 0;   // never below 0
  double sent = 0;
  double received = 0;
  double direct = 0;
  double relay = 0;
  double egress = 0;

  // Exactly the ten keys above.
  [[nodiscard]] session::Json toJson() const;
};

// SHA-256 of a fixed prefix and the lower-cased account identifier, as 64 lower-case hex digits: the
// same account gives the same value in any letter case, and the value names no account.
[[nodiscard]] std::string usageAccountHash(std::string_view accountID);

// "2026-12-16T13:31:06Z" (whole seconds, UTC).
[[nodiscard]] std::string internetDateTime(double secondsSince1970);

// The record for a session that ends now, or none when there is nothing to record: no account (the
// user did not opt in), no pair ever selected, or no bytes counted.
[[nodiscard]] std::optional<NetworkUsageSample> makeNetworkUsageSample(
    const std::string& sessionID, const std::optional<std::string>& accountID,
    const std::optional<double>& usageStartedAt, const session::IceRouteUsage& usage, double now);

// <data home>/app.orvanta.host/Network Usage/<session id>.json, folders made 0700 where missing (an
// existing folder is left as it is), the file replaced atomically and made 0600.
[[nodiscard]] std::expected<std::filesystem::path, RecordError> writeNetworkUsage(
    const NetworkUsageSample& sample, const std::filesystem::path& dataHome);

// <cache home>/varnex-host-stream-quality.json: the samples as one compact array with sorted keys,
// replaced atomically. False when it could not be written (the caller ignores it).
bool writeQualitySamples(const std::deque<session::Json>& samples, const std::filesystem::path& cacheHome);

// The XDG data and cache homes: $XDG_DATA_HOME / $XDG_CACHE_HOME when absolute, else under $HOME
// (.local/share, .cache); none without either.
[[nodiscard]] std::optional<std::filesystem::path> xdgDataHome();
[[nodiscard]] std::optional<std::filesystem::path> xdgCacheHome();

}  // namespace varnex::runtime

#pragma once

#include "transfer/file_snapshot.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace varnex::transfer {

// Writes one standard ZIP archive of the folder at `folder` to the new file `archive`. Entries are
// relative and sit under the folder's own name ("Photos/a.jpg"), whatever form the path was given in
// ("Photos/", "Photos/."). Every directory is opened relative to its parent without following links, and
// files are opened the same way, without blocking, when their bytes are read, so the archive never reaches
// outside the folder and never waits on a pipe or device swapped in after the walk. Symbolic links,
// special files and names holding "\" (a separator to some extractors, which could write outside their
// folder) are left out; the result is how many items were left out. `afterWalk`, when set, runs between
// the walk and the reading of the files (tests change the folder in that window).
[[nodiscard]] std::expected<std::size_t, SnapshotError> writeFolderArchive(
    const std::filesystem::path& folder, const std::filesystem::path& archive, std::stop_token stop,
    const std::function<void()>& afterWalk = {});

// The name a chosen item goes by: its last path component, ignoring a trailing "/" or "/.".
[[nodiscard]] std::string itemName(const std::filesystem::path& source);

}  // namespace varnex::transfer

#pragma once

#include "transfer/file_snapshot.h"

#include <expected>
#include <filesystem>
#include <stop_token>

namespace varnex::transfer {

// Writes one standard ZIP archive of the folder at `folder` to the new file `archive`. Entries sit under
// the folder's own name, as the platform's folder upload does. Every directory is opened relative to its
// parent without following links, and files are opened the same way when their bytes are read, so the
// archive never reaches outside the folder: symbolic links and special files are left out.
[[nodiscard]] std::expected<void, SnapshotError> writeFolderArchive(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& archive,
                                                                    std::stop_token stop);

}  // namespace varnex::transfer

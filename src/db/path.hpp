#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "db/store_error.hpp"

namespace db {

// The directory of the store that `db_path` names below `data_dir`. Both "/"
// and "\" separate components; empty and "." components name nothing, so an
// empty `db_path` names `data_dir` itself. Refuses (Kind::RefusedPath) a path
// that is absolute, rooted, has a drive or other prefix, has a ".."
// component, contains a NUL character, or has a component that the store
// engine takes for one of its own files (LOCK, CURRENT, LOG, LOG.old,
// MANIFEST-<digits>, <digits>.log|.ldb|.sst|.dbtmp). Touches no disk.
std::expected<std::filesystem::path, StoreError> store_directory(
    const std::filesystem::path& data_dir, std::string_view db_path);

// Whether a file of this name in a store directory holds store data: a table
// (<digits>.ldb or .sst) or a write-ahead log (<digits>.log).
bool is_data_file_name(std::string_view name);

}  // namespace db

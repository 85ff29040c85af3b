#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "rpc/status.hpp"

namespace db {

// The directory of the store that `db_path` names below `data_dir`. Both "/"
// and "\" separate components; empty and "." components name nothing, so an
// empty `db_path` names `data_dir` itself. Fails with InvalidArgument for a
// path that is absolute, rooted, has a drive or other prefix, has a ".."
// component, contains a NUL character, or has a component that the store
// engine takes for one of its own files (LOCK, CURRENT, LOG, LOG.old,
// MANIFEST-<digits>, <digits>.log|.ldb|.sst|.dbtmp). Touches no disk.
std::expected<std::filesystem::path, rpc::Status> store_directory(
    const std::filesystem::path& data_dir, std::string_view db_path);

}  // namespace db

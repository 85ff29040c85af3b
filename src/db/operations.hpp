#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/store_error.hpp"
#include "runtime/task.hpp"

namespace db {

// The key-value operations on the store that `db_path` names below
// `data_dir` (see open_store). Keys and values are byte strings; listings are
// in unsigned byte-wise key order. Each operation opens the store, does its
// work and closes it; writes are on disk when they are reported done. The
// single-key operations, the batch and the listings' walks do their work on
// the blocking pool, where it runs to its end even when the caller stops
// waiting. Failures: those of open_store, Kind::Engine when the store fails
// a read or write, Kind::Join when the blocking work fails.

// Stores `value` under `key`, replacing any value held there.
runtime::Task<std::expected<void, StoreError>> insert_item(std::filesystem::path data_dir,
                                                           std::string db_path, std::string key,
                                                           std::string value);

// The value held under `key`, or none when the key is absent.
runtime::Task<std::expected<std::optional<std::string>, StoreError>> get_item(
    std::filesystem::path data_dir, std::string db_path, std::string key);

// Removes `key` and gives the value it held, or none when it was absent (then
// nothing changes).
runtime::Task<std::expected<std::optional<std::string>, StoreError>> remove_item(
    std::filesystem::path data_dir, std::string db_path, std::string key);

// Stores the pairs one by one in list order and gives how many were stored.
// The first failing write ends the batch: the pairs before it stay stored.
runtime::Task<std::expected<std::size_t, StoreError>> insert_batch(
    std::filesystem::path data_dir, std::string db_path,
    std::vector<std::pair<std::string, std::string>> pairs);

// Every key, in key order, walked on the blocking pool. An entry that cannot
// be read is left out and the walk goes on; a "Database error: ..." line on
// standard error tells of it. Fails only when the store cannot be opened.
runtime::Task<std::expected<std::vector<std::string>, StoreError>> get_all_keys(
    std::filesystem::path data_dir, std::string db_path);

// Every value, in the order of their keys; otherwise as get_all_keys.
runtime::Task<std::expected<std::vector<std::string>, StoreError>> get_all_values(
    std::filesystem::path data_dir, std::string db_path);

}  // namespace db

#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "db/operations.hpp"
#include "db/store.hpp"
#include "db/store_error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console_line.hpp"

namespace db {

namespace {

enum class Part { Keys, Values };

// Walks the whole store in key order on the blocking pool, where the store
// also closes. The engine steps over an entry it cannot read and goes on; the
// damage is printed once on standard error so that the shorter list is not
// silent.
runtime::Task<std::expected<std::vector<std::string>, StoreError>> list(
    std::filesystem::path data_dir, std::string db_path, Part part) {
  auto store = co_await open_store(std::move(data_dir), std::move(db_path));
  if (!store) co_return std::unexpected(store.error());
  auto walk = [store = std::move(*store), part]() mutable -> std::vector<std::string> {
    std::vector<std::string> items;
    std::unique_ptr<leveldb::Iterator> entry(store.engine().NewIterator(leveldb::ReadOptions()));
    for (entry->SeekToFirst(); entry->Valid(); entry->Next()) {
      items.push_back((part == Part::Keys ? entry->key() : entry->value()).ToString());
    }
    if (const auto status = entry->status(); !status.ok()) {
      runtime::write_line(STDERR_FILENO, engine_error(status.ToString()).text);
    }
    entry.reset();
    Store closing = std::move(store);
    return items;
  };
  auto listed = co_await runtime::spawn_blocking(std::move(walk));
  if (!listed) co_return std::unexpected(join_error(listed.error()));
  co_return std::move(*listed);
}

}  // namespace

runtime::Task<std::expected<std::vector<std::string>, StoreError>> get_all_keys(
    std::filesystem::path data_dir, std::string db_path) {
  return list(std::move(data_dir), std::move(db_path), Part::Keys);
}

runtime::Task<std::expected<std::vector<std::string>, StoreError>> get_all_values(
    std::filesystem::path data_dir, std::string db_path) {
  return list(std::move(data_dir), std::move(db_path), Part::Values);
}

}  // namespace db

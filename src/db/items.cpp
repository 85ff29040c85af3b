/*
 * Implements the single-key operations and the batch on a LevelDB store. Each one awaits
 * open_store, packs its arguments into a work closure and hands both to on_pool, which runs the
 * closure on the blocking pool and closes the store there. Errors from opening, from the engine
 * and from the pool all come back as StoreError.
 */
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <utility>

#include "db/operations.hpp"
#include "db/store.hpp"
#include "db/store_error.hpp"
#include "runtime/blocking.hpp"

namespace db {

namespace {

// Every write reaches the disk before it is reported done.
leveldb::WriteOptions synced() {
  leveldb::WriteOptions options;
  options.sync = true;
  return options;
}

StoreError failed(const leveldb::Status& status) {
  return engine_error(status.ToString());
}

// Runs `work` on the open store on the blocking pool. The work owns the
// store, which closes there as the work ends, also when the caller has
// stopped waiting; only then can the next operation open it.
template <class R, class Work>
runtime::Task<std::expected<R, StoreError>> on_pool(Store store, Work work) {
  auto job = [store = std::move(store),
              work = std::move(work)]() mutable -> std::expected<R, StoreError> {
    auto result = work(store.engine());
    // Moved into a local, the store closes as this call returns rather than when the job object is
    // destroyed, so a job that is kept longer does not hold up the next operation.
    Store closing = std::move(store);
    return result;
  };
  auto outcome = co_await runtime::spawn_blocking(std::move(job));
  // Two failures are kept apart: the outer one means the job itself did not complete, while the
  // work's own error travels inside the value returned below.
  if (!outcome) co_return std::unexpected(join_error(outcome.error()));
  co_return std::move(*outcome);
}

// The value under `key`, none when it is absent.
std::expected<std::optional<std::string>, StoreError> read(leveldb::DB& engine,
                                                           const std::string& key) {
  std::string value;
  const auto status = engine.Get(leveldb::ReadOptions(), key, &value);
  // An absent key is a normal answer, so it must be tested before ok(), which is false for it too.
  if (status.IsNotFound()) return std::nullopt;
  if (!status.ok()) return std::unexpected(failed(status));
  return value;
}

}  // namespace

runtime::Task<std::expected<void, StoreError>> insert_item(std::filesystem::path data_dir,
                                                           std::string db_path, std::string key,
                                                           std::string value) {
  auto store = co_await open_store(std::move(data_dir), std::move(db_path));
  if (!store) co_return std::unexpected(store.error());
  // The closure owns the key and value because it can outlive this coroutine when the caller stops
  // waiting.
  auto work = [key = std::move(key),
               value = std::move(value)](leveldb::DB& engine) -> std::expected<void, StoreError> {
    const auto status = engine.Put(synced(), key, value);
    if (!status.ok()) return std::unexpected(failed(status));
    return {};
  };
  co_return co_await on_pool<void>(std::move(*store), std::move(work));
}

runtime::Task<std::expected<std::optional<std::string>, StoreError>> get_item(
    std::filesystem::path data_dir, std::string db_path, std::string key) {
  // Opening creates a store where none exists, so a lookup on a new path gives none and leaves an
  // empty store behind.
  auto store = co_await open_store(std::move(data_dir), std::move(db_path));
  if (!store) co_return std::unexpected(store.error());
  auto work = [key = std::move(key)](leveldb::DB& engine) { return read(engine, key); };
  co_return co_await on_pool<std::optional<std::string>>(std::move(*store), std::move(work));
}

runtime::Task<std::expected<std::optional<std::string>, StoreError>> remove_item(
    std::filesystem::path data_dir, std::string db_path, std::string key) {
  auto store = co_await open_store(std::move(data_dir), std::move(db_path));
  if (!store) co_return std::unexpected(store.error());
  auto work = [key = std::move(key)](
                  leveldb::DB& engine) -> std::expected<std::optional<std::string>, StoreError> {
    auto held = read(engine, key);
    // A read error and an absent key both return here, before any delete. The store stays held
    // from this read to the delete, so no other operation can change the value in between.
    if (!held || !*held) return held;
    const auto status = engine.Delete(synced(), key);
    if (!status.ok()) return std::unexpected(failed(status));
    return held;
  };
  co_return co_await on_pool<std::optional<std::string>>(std::move(*store), std::move(work));
}

runtime::Task<std::expected<std::size_t, StoreError>> insert_batch(
    std::filesystem::path data_dir, std::string db_path,
    std::vector<std::pair<std::string, std::string>> pairs) {
  auto store = co_await open_store(std::move(data_dir), std::move(db_path));
  if (!store) co_return std::unexpected(store.error());
  auto work =
      [pairs = std::move(pairs)](leveldb::DB& engine) -> std::expected<std::size_t, StoreError> {
    // Each pair is its own synced write. If the third of five fails, two stay stored and the
    // caller gets the error without that count; an empty list gives 0.
    std::size_t stored = 0;
    for (const auto& [key, value] : pairs) {
      const auto status = engine.Put(synced(), key, value);
      if (!status.ok()) return std::unexpected(failed(status));
      ++stored;
    }
    return stored;
  };
  co_return co_await on_pool<std::size_t>(std::move(*store), std::move(work));
}

}  // namespace db

#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "db/store_error.hpp"
#include "runtime/task.hpp"

namespace leveldb {
class DB;
class Logger;
}  // namespace leveldb

namespace db {

// One open store. Only one operation of this process holds a given store at
// a time; closing it (destruction) lets the next one in.
class Store {
 public:
  struct Turn;

  Store(std::unique_ptr<Turn> turn, std::unique_ptr<leveldb::Logger> log,
        std::unique_ptr<leveldb::DB> engine);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  leveldb::DB& engine() const { return *engine_; }

 private:
  // Destroyed in reverse order: the engine closes before its log and the
  // turn end.
  std::unique_ptr<Turn> turn_;
  std::unique_ptr<leveldb::Logger> log_;
  std::unique_ptr<leveldb::DB> engine_;
};

// Opens the store that `db_path` names below `data_dir`. A directory that
// holds no store data (a table or a write-ahead log) gets a new, empty store,
// and its directories are created when missing; one that does is only ever
// opened, never made anew, so a damaged store keeps its data. Waits while
// another operation of this process has the same store open. Fails with
// Kind::RefusedPath for a refused `db_path` (nothing is touched then) and
// with Kind::Engine when the store cannot be opened: another process holds
// it, it is the data directory itself (held by the root store), or its files
// are damaged; a store that fails to open is left exactly as it was.
runtime::Task<std::expected<Store, StoreError>> open_store(std::filesystem::path data_dir,
                                                           std::string db_path);

}  // namespace db

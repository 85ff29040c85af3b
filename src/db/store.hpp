#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace leveldb {
class DB;
}

namespace db {

// One open store. Only one operation of this process holds a given store at
// a time; closing it (destruction) lets the next one in.
class Store {
 public:
  struct Turn;

  Store(std::unique_ptr<Turn> turn, std::unique_ptr<leveldb::DB> engine);
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  leveldb::DB& engine() const { return *engine_; }

 private:
  // Destroyed in reverse order: the engine closes before the turn ends.
  std::unique_ptr<Turn> turn_;
  std::unique_ptr<leveldb::DB> engine_;
};

// Opens the store that `db_path` names below `data_dir`, creating it and its
// directories when missing. Waits while another operation of this process
// has the same store open. Fails with InvalidArgument for a refused
// `db_path` (nothing is touched then) and with Internal "Database error: ..."
// when the store cannot be opened: another process holds it, it is the data
// directory itself (held by the root store), or its files are damaged.
runtime::Task<std::expected<Store, rpc::Status>> open_store(std::filesystem::path data_dir,
                                                            std::string db_path);

}  // namespace db

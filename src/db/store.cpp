/*
 * Opens LevelDB stores so that one operation at a time holds a given directory. open_store works
 * out the directory, waits for that directory's lock from the process-wide StoreLocks, and only
 * then creates the directories and opens the engine. Lock and guard travel in a Turn inside the
 * Store, so moving the store moves the turn too. When a later step fails, the local turn is
 * destroyed and the next operation gets in.
 */
#include "db/store.hpp"

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include "db/path.hpp"
#include "db/status.hpp"
#include "runtime/sync.hpp"

namespace db {

namespace {

using StoreLock = runtime::Mutex<std::monostate>;

// One lock per store directory, alive while some operation holds or awaits
// it, so that two operations on one store take turns instead of the second
// failing on the engine's lock file.
class StoreLocks {
 public:
  std::shared_ptr<StoreLock> lock_for(const std::filesystem::path& dir) {
    std::lock_guard hold(mutex_);
    // Sweeps out locks that no operation holds or awaits, so the map does not grow with each
    // directory ever opened.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[dir];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<StoreLock>();
      slot = lock;
    }
    return lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<StoreLock>> locks_;
};

StoreLocks& store_locks() {
  static StoreLocks locks;
  return locks;
}

}  // namespace

// The guard is declared last and so destroyed first, releasing the mutex while the lock still
// exists.
struct Store::Turn {
  std::shared_ptr<StoreLock> lock;
  runtime::MutexGuard<std::monostate> guard;
};

Store::Store(std::unique_ptr<Turn> turn, std::unique_ptr<leveldb::DB> engine)
    : turn_(std::move(turn)), engine_(std::move(engine)) {}
// Defaulted here because Turn is incomplete in the header, where unique_ptr could not delete it.
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

runtime::Task<std::expected<Store, rpc::Status>> open_store(std::filesystem::path data_dir,
                                                            std::string db_path) {
  auto dir = store_directory(data_dir, db_path);
  if (!dir) co_return std::unexpected(dir.error());

  std::error_code error;
  auto key = std::filesystem::absolute(*dir, error);
  // Normalizing makes "/d/./s" and "/d/s" share one lock; if no absolute path can be had, the path
  // as given is the key.
  auto lock = store_locks().lock_for(error ? *dir : key.lexically_normal());
  auto guard = co_await lock->lock();
  auto turn = std::make_unique<Store::Turn>(Store::Turn{std::move(lock), std::move(guard)});

  std::filesystem::create_directories(*dir, error);
  if (error) {
    co_return std::unexpected(
        database_error_status("IO error: " + dir->string() + ": " + error.message()));
  }
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* engine = nullptr;
  const auto status = leveldb::DB::Open(options, dir->string(), &engine);
  if (!status.ok()) co_return std::unexpected(database_error_status(status.ToString()));
  co_return Store(std::move(turn), std::unique_ptr<leveldb::DB>(engine));
}

}  // namespace db

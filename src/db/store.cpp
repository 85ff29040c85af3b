#include "db/store.hpp"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "db/path.hpp"
#include "runtime/quote.hpp"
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

// The engine's log of one open store. Its lines wait in memory until the
// store has opened and only then go to the LOG file (the previous one kept
// as LOG.old), so that an opening that fails leaves the directory as it was.
class OpeningLog final : public leveldb::Logger {
 public:
  void Logv(const char* format, std::va_list arguments) override {
    std::lock_guard hold(mutex_);
    if (file_) {
      file_->Logv(format, arguments);
      return;
    }
    if (opened_) return;
    std::va_list measured;
    va_copy(measured, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    if (length < 0) return;
    std::string line(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    waiting_.push_back(std::move(line));
  }

  // The store has opened: from here on the lines go to its LOG file.
  void store_opened(const std::filesystem::path& dir) {
    auto* env = leveldb::Env::Default();
    const auto name = (dir / "LOG").string();
    (void)env->RenameFile(name, (dir / "LOG.old").string());
    leveldb::Logger* file = nullptr;
    const bool created = env->NewLogger(name, &file).ok();
    std::lock_guard hold(mutex_);
    opened_ = true;
    if (!created) return;
    file_.reset(file);
    for (const auto& line : waiting_) write_line(*file_, "%s", line.c_str());
    waiting_.clear();
  }

 private:
  static void write_line(leveldb::Logger& file, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    file.Logv(format, arguments);
    va_end(arguments);
  }

  std::mutex mutex_;
  bool opened_ = false;
  std::vector<std::string> waiting_;
  std::unique_ptr<leveldb::Logger> file_;
};

// Whether `dir` holds a table or a write-ahead log. A directory that cannot
// be read counts as one that does: it is never made a new store.
bool holds_store_data(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return error != std::errc::no_such_file_or_directory;
  for (const auto& entry : entries) {
    if (is_data_file_name(entry.path().filename().string())) return true;
  }
  return false;
}

// How error texts show the store directory: the part below the data
// directory is the caller's own input, so it is bounded.
std::string shown_directory(const std::filesystem::path& data_dir,
                            const std::filesystem::path& dir) {
  const auto full = dir.string();
  const auto root = data_dir.string();
  if (!full.starts_with(root)) return runtime::echo_bound(full);
  auto below = std::string_view(full).substr(root.size());
  const auto separator = below.starts_with('/') ? 1 : 0;
  return root + std::string(below.substr(0, separator)) +
         runtime::echo_bound(below.substr(separator));
}

// `text` with every mention of the directory `dir` as `shown`.
std::string with_directory_shown(std::string text, const std::string& dir,
                                 const std::string& shown) {
  if (dir == shown) return text;
  for (auto at = text.find(dir); at != std::string::npos; at = text.find(dir, at + shown.size())) {
    text.replace(at, dir.size(), shown);
  }
  return text;
}

}  // namespace

// The guard is declared last and so destroyed first, releasing the mutex while the lock still
// exists.
struct Store::Turn {
  std::shared_ptr<StoreLock> lock;
  runtime::MutexGuard<std::monostate> guard;
};

Store::Store(std::unique_ptr<Turn> turn, std::unique_ptr<leveldb::Logger> log,
             std::unique_ptr<leveldb::DB> engine)
    : turn_(std::move(turn)), log_(std::move(log)), engine_(std::move(engine)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

runtime::Task<std::expected<Store, StoreError>> open_store(std::filesystem::path data_dir,
                                                           std::string db_path) {
  auto dir = store_directory(data_dir, db_path);
  if (!dir) co_return std::unexpected(dir.error());

  std::error_code error;
  auto key = std::filesystem::absolute(*dir, error);
  auto lock = store_locks().lock_for(error ? *dir : key.lexically_normal());
  auto guard = co_await lock->lock();
  auto turn = std::make_unique<Store::Turn>(Store::Turn{std::move(lock), std::move(guard)});

  // Only an error names the directory.
  const auto shown = [&] { return shown_directory(data_dir, *dir); };
  std::filesystem::create_directories(*dir, error);
  if (error) {
    co_return std::unexpected(engine_error("IO error: " + shown() + ": " + error.message()));
  }
  // Made anew, a store whose CURRENT file is gone would drop every table that
  // the new one does not list: its data would be lost for good. The engine
  // reads create_if_missing only without CURRENT, so only then is the
  // directory listed.
  const bool has_current = std::filesystem::exists(*dir / "CURRENT", error);
  if (!has_current && holds_store_data(*dir)) {
    co_return std::unexpected(
        engine_error("Corruption: " + shown() + "/CURRENT: missing, though the store holds data"));
  }
  auto log = std::make_unique<OpeningLog>();
  leveldb::Options options;
  options.create_if_missing = !has_current;
  options.info_log = log.get();
  leveldb::DB* engine = nullptr;
  const auto status = leveldb::DB::Open(options, dir->string(), &engine);
  if (!status.ok()) {
    co_return std::unexpected(
        engine_error(with_directory_shown(status.ToString(), dir->string(), shown())));
  }
  log->store_opened(*dir);
  co_return Store(std::move(turn), std::move(log), std::unique_ptr<leveldb::DB>(engine));
}

}  // namespace db

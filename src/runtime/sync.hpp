#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/detail/rw_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

// Shared access to the value of an RwLock; releases on destruction.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::exchange(other.core_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  ~ReadGuard() { release(); }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class>
  friend class RwLock;
  ReadGuard(detail::RwCore* core, const T* value) : core_(core), value_(value) {}
  void release() {
    if (core_) std::exchange(core_, nullptr)->release_read();
  }

  detail::RwCore* core_;
  const T* value_;
};

// Exclusive access to the value of an RwLock or Mutex; releases on destruction.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::exchange(other.core_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  ~WriteGuard() { release(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  template <class>
  friend class RwLock;
  template <class>
  friend class Mutex;
  WriteGuard(detail::RwCore* core, T* value) : core_(core), value_(value) {}
  void release() {
    if (core_) std::exchange(core_, nullptr)->release_write();
  }

  detail::RwCore* core_;
  T* value_;
};

template <class T>
using MutexGuard = WriteGuard<T>;

// An asynchronous reader-writer lock around a T. Fair: waiting tasks are
// served in the order they asked, and a waiting writer holds back the readers
// that ask after it. Not re-entrant. A task aborted while it waits leaves the
// queue. A guard must not outlive its lock.
template <class T>
class RwLock {
 public:
  RwLock() : RwLock(T{}) {}
  explicit RwLock(T value) : core_(std::make_shared<detail::RwCore>()), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Waits for shared access; throws operation_aborted when cancelled.
  Task<ReadGuard<T>> read() {
    co_await core_->read();
    co_return ReadGuard<T>(core_.get(), &value_);
  }

  // Waits for exclusive access; throws operation_aborted when cancelled.
  Task<WriteGuard<T>> write() {
    co_await core_->write();
    co_return WriteGuard<T>(core_.get(), &value_);
  }

  // Access without waiting, or nullopt when it would have to wait.
  std::optional<ReadGuard<T>> try_read() {
    if (!core_->try_read()) return std::nullopt;
    return ReadGuard<T>(core_.get(), &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_write()) return std::nullopt;
    return WriteGuard<T>(core_.get(), &value_);
  }

  // How many tasks wait for the lock just now (for diagnosis and tests).
  std::size_t waiters() const { return core_->waiters(); }

 private:
  std::shared_ptr<detail::RwCore> core_;
  T value_;
};

// An asynchronous mutex around a T, fair and not re-entrant like RwLock.
template <class T>
class Mutex {
 public:
  Mutex() : Mutex(T{}) {}
  explicit Mutex(T value) : core_(std::make_shared<detail::RwCore>()), value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock; throws operation_aborted when cancelled.
  Task<MutexGuard<T>> lock() {
    co_await core_->write();
    co_return MutexGuard<T>(core_.get(), &value_);
  }

  std::optional<MutexGuard<T>> try_lock() {
    if (!core_->try_write()) return std::nullopt;
    return MutexGuard<T>(core_.get(), &value_);
  }

  // How many tasks wait for the lock just now (for diagnosis and tests).
  std::size_t waiters() const { return core_->waiters(); }

 private:
  std::shared_ptr<detail::RwCore> core_;
  T value_;
};

}  // namespace runtime

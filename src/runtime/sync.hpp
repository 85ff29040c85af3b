#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/rw_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

template <class T>
class RwLock;

namespace detail {

// A lock held over a value: shared when Value is const, exclusive otherwise.
// Releases on destruction.
template <class Value>
class Guard {
 public:
  Guard(Guard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::exchange(other.core_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  ~Guard() { release(); }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

 private:
  template <class>
  friend class runtime::RwLock;
  Guard(RwCore* core, Value* value) : core_(core), value_(value) {}
  void release() {
    if (!core_) return;
    if constexpr (std::is_const_v<Value>) {
      std::exchange(core_, nullptr)->release_read();
    } else {
      std::exchange(core_, nullptr)->release_write();
    }
  }

  RwCore* core_;
  Value* value_;
};

}  // namespace detail

// Shared access to the value of an RwLock.
template <class T>
using ReadGuard = detail::Guard<const T>;

// Exclusive access to the value of an RwLock or Mutex.
template <class T>
using WriteGuard = detail::Guard<T>;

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
    if (!core_->try_read()) co_await core_->wait_read();
    co_return ReadGuard<T>(core_.get(), &value_);
  }

  // Waits for exclusive access; throws operation_aborted when cancelled.
  Task<WriteGuard<T>> write() {
    if (!core_->try_write()) co_await core_->wait_write();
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

// A value shared between tasks behind its lock: the one spelling of such a
// cell.
template <class T>
using Shared = std::shared_ptr<RwLock<T>>;

// A new Shared cell holding `value`.
template <class T>
Shared<T> make_shared_cell(T value) {
  return std::make_shared<RwLock<T>>(std::move(value));
}

// An asynchronous mutex around a T, fair and not re-entrant like RwLock.
template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : lock_(std::move(value)) {}

  // Waits for the lock; throws operation_aborted when cancelled.
  Task<MutexGuard<T>> lock() { return lock_.write(); }

  std::optional<MutexGuard<T>> try_lock() { return lock_.try_write(); }

  // How many tasks wait for the lock just now (for diagnosis and tests).
  std::size_t waiters() const { return lock_.waiters(); }

 private:
  RwLock<T> lock_;
};

}  // namespace runtime

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "runtime/detail/sender_handle.hpp"
#include "runtime/detail/wait_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

// The receiver fell behind: `skipped` items were dropped for it, and its next
// recv gives the oldest item still held.
struct Lagged {
  std::uint64_t skipped;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and the receiver has seen every item.
struct Closed {
  bool operator==(const Closed&) const = default;
};
using RecvError = std::variant<Lagged, Closed>;

namespace detail {

template <class T>
class BroadcastState final : public WaitCore {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t send(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    if (items_.size() > capacity_) {
      items_.pop_front();
      ++first_;
    }
    ++end_;
    wake_locked(0);
    return receivers_;
  }

  std::uint64_t attach_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return end_;
  }
  void detach_receiver() {
    std::lock_guard lock(mutex_);
    --receivers_;
  }
  void attach_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void detach_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) wake_locked(0);
  }

  // The item at `next` for a receiver, or why there is none; nullopt when it
  // has to wait.
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    if (next < first_) {
      auto skipped = first_ - next;
      next = first_;
      return std::unexpected(RecvError(Lagged{skipped}));
    }
    if (next < end_) return items_[static_cast<std::size_t>(next++ - first_)];
    if (senders_ == 0) return std::unexpected(RecvError(Closed{}));
    return std::nullopt;
  }

  Task<void> wait_beyond(std::uint64_t next) { return wait(0, next); }

 private:
  bool admit_locked(int, std::uint64_t next) override { return end_ > next || senders_ == 0; }

  const std::size_t capacity_;
  std::deque<T> items_;
  std::uint64_t first_ = 0;  // sequence number of items_.front()
  std::uint64_t end_ = 0;    // sequence number of the next item sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
};

}  // namespace detail

// A broadcast channel that keeps the newest `capacity` items. Every receiver
// sees each item sent after it subscribed, unless it falls more than
// `capacity` items behind. The Broadcast object counts as one sender: the
// receivers see Closed once it and every Sender copy are gone.
template <class T>
class Broadcast {
 public:
  class Receiver;

  class Sender {
   public:
    // Stores `value` for the receivers without waiting (the oldest item goes
    // when full); returns how many receivers there are.
    std::size_t send(T value) const { return state_->send(std::move(value)); }

    // A receiver of the items sent from now on.
    Receiver subscribe() const { return Receiver(state_.shared()); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
    detail::SenderHandle<detail::BroadcastState<T>> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        if (state_) state_->detach_receiver();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) state_->detach_receiver();
    }

    // The next item, Lagged when items were dropped for this receiver, or
    // Closed. Cancelling it loses no item. Throws operation_aborted when
    // cancelled.
    Task<std::expected<T, RecvError>> recv() {
      for (;;) {
        if (auto result = state_->poll(next_)) co_return std::move(*result);
        co_await state_->wait_beyond(next_);
      }
    }

    // A new receiver of the items sent from now on.
    Receiver resubscribe() const { return Receiver(state_); }

   private:
    friend class Sender;
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)), next_(state_->attach_receiver()) {}
    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity)
      : sender_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  std::size_t send(T value) const { return sender_.send(std::move(value)); }
  Sender sender() const { return sender_; }
  Receiver subscribe() const { return sender_.subscribe(); }

 private:
  Sender sender_;
};

}  // namespace runtime

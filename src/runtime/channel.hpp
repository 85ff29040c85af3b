#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/ring.hpp"
#include "runtime/detail/sender_handle.hpp"
#include "runtime/detail/wait_core.hpp"
#include "runtime/task.hpp"

namespace runtime {

// send() failed because the receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

// try_send() failed: the channel is full, or the receiver is gone.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed } kind;
  T value;
};

namespace detail {

template <class T>
class ChannelState final : public WaitCore {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queue 0: senders waiting for room; a sender let through holds a reserved
  // place. Queue 1: the receiver waiting for an item or the end.
  static constexpr int kSenders = 0;
  static constexpr int kReceiver = 1;

  std::expected<void, TrySendError<T>> try_send(T& value) {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return fail(TrySendError<T>::Kind::Closed, value);
    if (has_waiters_locked(kSenders) || items_.size() + reserved_ >= capacity_) {
      return fail(TrySendError<T>::Kind::Full, value);
    }
    push_locked(value);
    return {};
  }

  // Puts `value` into the place a waiting sender was given.
  bool send_reserved(T& value) {
    std::lock_guard lock(mutex_);
    --reserved_;
    if (receiver_closed_) {
      wake_locked(kSenders);
      return false;
    }
    push_locked(value);
    return true;
  }

  std::optional<std::optional<T>> poll() {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      T value = std::move(items_.front());
      items_.pop_front();
      wake_locked(kSenders);
      return std::optional<T>(std::move(value));
    }
    if (senders_ == 0 || receiver_closed_) return std::optional<T>();
    return std::nullopt;
  }

  Task<void> wait_room() { return wait(kSenders); }
  Task<void> wait_item() { return wait(kReceiver); }

  void attach_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void detach_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) wake_locked(kReceiver);
  }
  // No more sends; items already queued can still be received.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    wake_locked(kSenders);
    wake_locked(kReceiver);
  }
  void drop_receiver() {
    Ring<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(items_);
    wake_locked(kSenders);
  }

 private:
  std::expected<void, TrySendError<T>> fail(typename TrySendError<T>::Kind kind, T& value) {
    return std::unexpected(TrySendError<T>{kind, std::move(value)});
  }
  void push_locked(T& value) {
    items_.push_back(std::move(value));
    wake_locked(kReceiver);
  }
  bool admit_locked(int queue, std::uint64_t) override {
    if (queue == kReceiver) return !items_.empty() || senders_ == 0 || receiver_closed_;
    if (!receiver_closed_ && items_.size() + reserved_ >= capacity_) return false;
    ++reserved_;
    return true;
  }

  const std::size_t capacity_;
  Ring<T> items_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of a bounded channel; copies share the channel.
template <class T>
class Sender {
 public:
  // Waits for room and queues `value`; fails, giving it back, when the
  // receiver is gone. Senders are served in the order they came. A send
  // cancelled while waiting queues nothing; throws operation_aborted then.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    return send_on(state_.shared(), std::move(value));
  }

  // Queues `value` when there is room now, or gives it back.
  std::expected<void, TrySendError<T>> try_send(T value) const { return state_->try_send(value); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Task<std::expected<void, SendError<T>>> send_on(
      std::shared_ptr<detail::ChannelState<T>> state, T value) {
    auto direct = state->try_send(value);
    if (direct) co_return std::expected<void, SendError<T>>();
    if (direct.error().kind == TrySendError<T>::Kind::Closed) {
      co_return std::unexpected(SendError<T>{std::move(direct.error().value)});
    }
    value = std::move(direct.error().value);
    co_await state->wait_room();
    if (!state->send_reserved(value)) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>();
  }

  detail::SenderHandle<detail::ChannelState<T>> state_;
};

// The receiving end of a bounded channel (one per channel). Dropping it
// closes the channel: senders fail from then on.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or nullopt once every sender is gone (or close() was
  // called) and nothing is left. A recv cancelled while waiting takes no item;
  // throws operation_aborted then.
  Task<std::optional<T>> recv() const { return recv_on(state_); }

  // Stops further sends; the items already queued can still be received.
  void close() const { state_->close_receiver(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      if (auto item = state->poll()) co_return std::move(*item);
      co_await state->wait_item();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds up to `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime

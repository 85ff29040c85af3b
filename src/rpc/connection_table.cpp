#include "rpc/connection_table.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "runtime/select.hpp"

namespace rpc::detail {

namespace {

constexpr std::size_t kSweepBatch = 32;

}  // namespace

// ConnectionSlot

ConnectionSlot::ConnectionSlot() = default;

ConnectionSlot::~ConnectionSlot() {
  if (table_) table_->remove(*this);
}

void ConnectionSlot::bind(boost::asio::any_io_executor strand) {
  std::optional<CloseReason> pending;
  {
    std::lock_guard lock(mutex_);
    strand_ = strand;
    pending.swap(pending_);
  }
  if (pending) close(*pending);
}

void ConnectionSlot::expect_within(runtime::Duration within) {
  if (table_) table_->arm(*this, runtime::now() + within);
}

void ConnectionSlot::clear_deadline() {
  deadline_.store(kNever, std::memory_order_release);
}

void ConnectionSlot::request_began() {
  open_requests_.fetch_add(1, std::memory_order_acq_rel);
}

void ConnectionSlot::request_ended() {
  served_.store(true, std::memory_order_release);
  idle_since_.store(ticks(runtime::now()), std::memory_order_release);
  open_requests_.fetch_sub(1, std::memory_order_acq_rel);
}

void ConnectionSlot::close(CloseReason reason) {
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (!strand_) {
      pending_ = reason;
      return;
    }
    strand = strand_;
  }
  boost::asio::post(strand, [self = shared_from_this(), reason] {
    if (self->closer_) self->closer_(reason);
  });
}

// ConnectionTable

std::shared_ptr<ConnectionSlot> ConnectionTable::admit() {
  std::shared_ptr<ConnectionSlot> victim;
  auto reason = CloseReason::Evicted;
  auto slot = std::make_shared<ConnectionSlot>();
  const auto now = runtime::now();
  {
    std::lock_guard lock(mutex_);
    if (slots_.size() - evicting_ >= limits_.max_connections) {
      auto picked = pick_idle_locked();
      if (!picked) return nullptr;
      ConnectionSlot& picked_slot = ***picked;
      if (picked_slot.served_.load(std::memory_order_acquire) && evicting_ < kGentleEvictions) {
        reason = CloseReason::EvictedGently;
      }
      picked_slot.evicting_ = true;
      ++evicting_;
      victim = picked_slot.weak_from_this().lock();
    }
    slot->table_ = shared_from_this();
    slot->limits_ = limits_;
    slot->idle_since_.store(ConnectionSlot::ticks(now), std::memory_order_relaxed);
    slot->entry_ = slots_.insert(slots_.end(), slot.get());
  }
  // Outside the lock: the slot posts to the victim's strand.
  if (victim) victim->close(reason);
  slot->expect_within(limits_.handshake);
  return slot;
}

std::optional<std::list<ConnectionSlot*>::iterator> ConnectionTable::pick_idle_locked() {
  std::optional<std::list<ConnectionSlot*>::iterator> best;
  auto rank = [](const ConnectionSlot& slot) {
    return std::pair(slot.served_.load(std::memory_order_acquire),
                     slot.idle_since_.load(std::memory_order_acquire));
  };
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const ConnectionSlot& slot = **it;
    if (slot.evicting_ || !slot.idle()) continue;
    if (!best || rank(slot) < rank(***best)) best = it;
  }
  return best;
}

void ConnectionTable::remove(ConnectionSlot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.evicting_) --evicting_;
  slots_.erase(slot.entry_);
}

void ConnectionTable::arm(ConnectionSlot& slot, runtime::TimePoint at) {
  std::lock_guard lock(mutex_);
  slot.deadline_.store(ConnectionSlot::ticks(at), std::memory_order_release);
  if (at < next_sweep_) {
    next_sweep_ = std::max(at, last_sweep_ + kSweepGap);
    rearmed_.notify_all();
  }
}

runtime::Task<void> ConnectionTable::sweep(std::shared_ptr<ConnectionTable> table) {
  co_await table->sweep_forever();
}

runtime::Task<void> ConnectionTable::sweep_forever() {
  for (;;) {
    runtime::TimePoint due;
    Notifier::Ticket ticket;
    {
      std::lock_guard lock(mutex_);
      due = next_sweep_;
      ticket = rearmed_.ticket();
    }
    if (due == runtime::TimePoint::max()) {
      co_await rearmed_.wait(ticket);
      continue;
    }
    if (runtime::now() < due) {
      // Woken early when a connection sets a deadline before `due`.
      co_await runtime::select_random(runtime::sleep_until(due), rearmed_.wait(ticket));
      continue;
    }
    std::vector<std::shared_ptr<ConnectionSlot>> expired;
    {
      std::lock_guard lock(mutex_);
      const auto now = runtime::now();
      const auto now_ticks = ConnectionSlot::ticks(now);
      auto next = ConnectionSlot::kNever;
      for (ConnectionSlot* slot : slots_) {
        auto deadline = slot->deadline_.load(std::memory_order_acquire);
        if (deadline <= now_ticks) {
          // Asked once; a connection that moved on meanwhile is left alone.
          if (slot->deadline_.compare_exchange_strong(deadline, ConnectionSlot::kNever)) {
            if (auto held = slot->weak_from_this().lock()) expired.push_back(std::move(held));
          }
        } else {
          next = std::min(next, deadline);
        }
      }
      last_sweep_ = now;
      next_sweep_ = next == ConnectionSlot::kNever
                        ? runtime::TimePoint::max()
                        : std::max(runtime::TimePoint(runtime::Duration(next)), now + kSweepGap);
    }
    for (std::size_t i = 0; i < expired.size(); ++i) {
      expired[i]->close(CloseReason::Expired);
      // A crowd expires together: the workers serve others between batches
      // of its closes instead of after all of them.
      if (i % kSweepBatch == kSweepBatch - 1) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      }
    }
  }
}

}  // namespace rpc::detail

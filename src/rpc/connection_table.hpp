#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "rpc/notifier.hpp"
#include "rpc/server_limits.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace rpc::detail {

class ConnectionTable;

// Why a connection is asked to close: it outlived the deadline of the phase
// it is in; or the server is full and it serves nothing, so it closes at
// once, or, for a client that has been served before, once it has been told
// to leave and has had a moment to go.
enum class CloseReason { Expired, Evicted, EvictedGently };

// One open connection as the server's bound and deadlines see it. The
// connection reports its requests and phases from its own strand; the accept
// loop and the sweeper read that from theirs and ask it to close.
class ConnectionSlot : public std::enable_shared_from_this<ConnectionSlot> {
 public:
  // A connection outside any table: no deadline, never asked to close.
  ConnectionSlot();
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  const ServerLimits& limits() const { return limits_; }

  // On the connection's strand, once it runs: where close requests go, and
  // how the connection closes. The closer is replaced as the socket moves
  // from one stage of the connection to the next.
  void bind(boost::asio::any_io_executor strand);
  void set_closer(std::function<void(CloseReason)> closer) { closer_ = std::move(closer); }

  // The connection must reach its next step within `within`, or be closed.
  void expect_within(runtime::Duration within);
  void clear_deadline();

  // A request (an HTTP/2 stream) began or ended; a connection serving none
  // is idle, and once one has ended it counts as having served.
  void request_began();
  void request_ended();

  // From any thread: runs the closer on the connection's strand (at once
  // when the connection binds, if it has not yet).
  void close(CloseReason reason);

 private:
  friend class ConnectionTable;
  using Ticks = runtime::Duration::rep;
  static constexpr Ticks kNever = runtime::TimePoint::max().time_since_epoch().count();

  static Ticks ticks(runtime::TimePoint at) { return at.time_since_epoch().count(); }
  bool idle() const { return open_requests_.load(std::memory_order_acquire) == 0; }

  std::shared_ptr<ConnectionTable> table_;
  std::list<ConnectionSlot*>::iterator entry_;
  ServerLimits limits_;

  std::atomic<Ticks> deadline_{kNever};
  std::atomic<int> open_requests_{0};
  std::atomic<bool> served_{false};
  std::atomic<Ticks> idle_since_{0};
  bool evicting_ = false;  // guarded by the table's mutex

  std::mutex mutex_;  // guards strand_ and pending_
  boost::asio::any_io_executor strand_;
  std::optional<CloseReason> pending_;

  std::function<void(CloseReason)> closer_;  // on the strand only
};

// The open connections of one listener: admits new ones up to the bound,
// making room by closing an idle one, and closes those past their deadline.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  // `limits.max_connections` is the bound as the process can hold it.
  explicit ConnectionTable(const ServerLimits& limits) : limits_(limits) {}

  // A slot for a connection just accepted, with its handshake deadline set.
  // At the bound an idle connection is asked to close to make room: first
  // the one waiting longest that has never served a request, else the one
  // idle longest. Null when every connection is serving.
  std::shared_ptr<ConnectionSlot> admit();

  // Closes the connections of `table` whose deadline has passed, a moment
  // after it has (sweeps are at least `kSweepGap` apart), for as long as it
  // runs.
  static runtime::Task<void> sweep(std::shared_ptr<ConnectionTable> table);

 private:
  friend class ConnectionSlot;
  void remove(ConnectionSlot& slot);
  void arm(ConnectionSlot& slot, runtime::TimePoint at);
  std::optional<std::list<ConnectionSlot*>::iterator> pick_idle_locked();
  runtime::Task<void> sweep_forever();

  const ServerLimits limits_;
  std::mutex mutex_;
  std::list<ConnectionSlot*> slots_;
  std::size_t evicting_ = 0;
  runtime::TimePoint next_sweep_ = runtime::TimePoint::max();
  runtime::TimePoint last_sweep_{};
  Notifier rearmed_;
};

// Sweeps of the deadlines are at least this far apart, so that connections
// whose deadlines are spread out cost one pass over the table a second, not
// one each; a connection is closed at most this long after its deadline.
inline constexpr runtime::Duration kSweepGap = std::chrono::seconds(1);

// Connections asked to leave gently at a time: each keeps its descriptor for
// a moment beyond the bound, so a crowd that cycles fast is closed at once.
inline constexpr std::size_t kGentleEvictions = 16;

}  // namespace rpc::detail

/*
 * Keeps one shared connection for a channel and replaces it once it can take no more calls.
 * connect() opens the first session and wraps it in a lease. A call that gets nothing from
 * usable_lease() goes through wait_until_ready() and parks in wait_for_session(), until
 * reconnect() hands the parked callers one shared result. After construction, lease_,
 * reconnecting_ and waiters_ change only under mutex_, which is not held across a co_await.
 */
#include "rpc/client/channel.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rpc/client/http2_session.hpp"
#include "rpc/client/waiter.hpp"

namespace rpc {

namespace asio = boost::asio;

namespace {

// Sessions run over the io_context itself, not over the strand of the task
// that happened to connect, and their completions run where they arrive.
asio::any_io_executor session_executor(const asio::any_io_executor& executor) {
  asio::any_io_executor base = executor;
  // target() gives null unless the executor holds exactly that type, so both kinds of strand are
  // tried; any other executor is kept as it came.
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    base = strand->get_inner_executor();
  else if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    base = strand->get_inner_executor();
  return asio::prefer(base, asio::execution::blocking.possibly);
}

}  // namespace

// The header only declares this type. The constructor has to be public for make_shared, but only
// code that sees this definition can build the key it asks for.
struct Channel::Private {};

Channel::Channel(const Private&, asio::any_io_executor executor, Endpoint endpoint,
                 ChannelOptions options, std::shared_ptr<client_detail::SessionLease> lease)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      options_(options),
      lease_(std::move(lease)) {}

Channel::~Channel() = default;

runtime::Task<std::expected<std::shared_ptr<Channel>, TransportError>> Channel::connect(
    std::string endpoint, ChannelOptions options) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) co_return std::unexpected(TransportError(std::move(parsed.error())));
  auto executor = session_executor(co_await asio::this_coro::executor);
  auto session = co_await client_detail::Http2Session::open(executor, *parsed);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::make_shared<Channel>(
      Private{}, executor, std::move(*parsed), options,
      std::make_shared<client_detail::SessionLease>(std::move(*session)));
}

bool Channel::connected() const {
  std::lock_guard lock(mutex_);
  return lease_ && lease_->session()->usable();
}

// Returns a share of the lease, so the session is not closed for want of holders after the unlock.
// The connection may still drop before the caller uses it; the call then ends with Unavailable.
std::shared_ptr<client_detail::SessionLease> Channel::usable_lease() const {
  std::lock_guard lock(mutex_);
  if (lease_ && lease_->session()->usable()) return lease_;
  return nullptr;
}

runtime::Task<std::expected<std::shared_ptr<client_detail::SessionLease>, Status>>
Channel::wait_until_ready() {
  auto park = [self = shared_from_this()](std::shared_ptr<LeaseWaiter> waiter) {
    self->wait_for_session(std::move(waiter));
  };
  auto lease = co_await client_detail::wait_for<std::shared_ptr<client_detail::SessionLease>>(park);
  // A null lease is how reconnect() reports failure; the reason for the failure does not travel
  // with it.
  if (!lease)
    co_return std::unexpected(Status(
        StatusCode::Unknown, fmt::format("Service was not ready: {}", TransportError::text())));
  co_return lease;
}

void Channel::wait_for_session(std::shared_ptr<LeaseWaiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    // Checked again under the lock, because another caller's attempt may have succeeded since
    // usable_lease() found nothing.
    if (lease_ && lease_->session()->usable()) {
      waiter->complete_with([&] { return lease_; });
      return;
    }
    // Queued under the same lock that reconnect() takes to empty the list, so a waiter cannot slip
    // in unseen. With three callers, the first finds reconnecting_ false and starts the attempt;
    // the other two find it true and just wait.
    waiters_.push_back(std::move(waiter));
    // Callers that find the connection gone share one attempt to connect again.
    if (std::exchange(reconnecting_, true)) return;
  }
  asio::co_spawn(asio::require(executor_, asio::execution::blocking.never),
                 reconnect(shared_from_this()), asio::detached);
}

// Holding `self` by value keeps the channel alive while the detached coroutine runs.
runtime::Task<void> Channel::reconnect(std::shared_ptr<Channel> self) {
  auto session = co_await client_detail::Http2Session::open(self->executor_, self->endpoint_);
  std::shared_ptr<client_detail::SessionLease> lease;
  if (session) lease = std::make_shared<client_detail::SessionLease>(std::move(*session));
  std::vector<std::shared_ptr<LeaseWaiter>> waiters;
  std::shared_ptr<client_detail::SessionLease> lost;  // closes its session after the unlock
  {
    // All three fields change in one step: a later caller sees either the new lease or a cleared
    // flag that lets it start another attempt. After a failure `lease` is null, and the waiters
    // are woken with that instead of staying parked.
    std::lock_guard lock(self->mutex_);
    self->reconnecting_ = false;
    lost = std::exchange(self->lease_, lease);
    waiters = std::exchange(self->waiters_, {});
  }
  for (auto& waiter : waiters) waiter->complete_with([&] { return lease; });
}

}  // namespace rpc

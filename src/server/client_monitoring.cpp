#include "server/client_monitoring.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/console_line.hpp"
#include "runtime/time.hpp"

namespace server {

namespace {

using gen_proto::ondara_manager::ClientMonitoringItem;
using gen_proto::ondara_manager::ClientMonitoringStream;
using Sender = runtime::Sender<ClientMonitoringItem>;
using Transitions = runtime::Mutex<shared::SessionManager::DeviceRestart>;
using TransitionGuard = runtime::MutexGuard<shared::SessionManager::DeviceRestart>;

constexpr std::size_t kStreamCapacity = 128;
constexpr auto kCheckInterval = std::chrono::seconds(1);

// What the tasks of a session need. Each open session's monitor holds one,
// so it leaves out the context's paths and version strings.
struct SessionState {
  std::shared_ptr<runtime::RwLock<shared::SessionManager>> session_manager;
  std::shared_ptr<runtime::RwLock<bool>> device_loop_check;
  std::shared_ptr<runtime::RwLock<device_ops::DeviceRegistry>> device_registry;
};

runtime::Task<std::shared_ptr<Transitions>> transitions_of(const ManagerContext& context) {
  auto manager = co_await context.session_manager->read();
  co_return manager->transitions_handle();
}

// Cancels the restart sweep in flight, if any, and waits for its end: a
// device's start ends at its next suspension point.
runtime::Task<void> cancel_restart(TransitionGuard& transition) {
  auto restart = std::exchange(*transition, std::nullopt);
  if (!restart) co_return;
  restart->abort();
  (void)co_await restart->join();
}

// The second half of an opening. It runs as a task of its own that owns the
// transition guard, so a caller that goes away cannot leave the devices
// half stopped while the flag says a session is open.
runtime::Task<void> stop_devices_for_session(
    SessionState context, [[maybe_unused]] std::shared_ptr<Transitions> transitions,
    TransitionGuard transition, [[maybe_unused]] runtime::Sender<std::monostate> running) {
  // A device that never answers, or a bridge that hangs, would otherwise
  // keep every new session waiting behind the restart.
  co_await cancel_restart(transition);
  {
    auto flag = co_await context.device_loop_check->write();
    *flag = true;
  }
  auto registry = co_await context.device_registry->read();
  for (const auto& entry : *registry) co_await entry.second->stop();
}

runtime::Task<void> start_devices(SessionState context) {
  auto registry = co_await context.device_registry->read();
  for (const auto& entry : *registry) co_await entry.second->start();
}

// Only the removal that takes the last session waits for the openings in
// flight: a burst of removals never queues up in front of a new session.
runtime::Task<void> remove_session(const SessionState& context, std::uint64_t client_id) {
  auto manager = co_await context.session_manager->read();
  if (!manager->destroy_session(client_id)) co_return;
  auto transition = co_await manager->transitions_handle()->lock();
  // An opening that came in meanwhile keeps the devices stopped.
  if (!manager->is_empty()) co_return;
  runtime::print_line(
      "[MyOndaraManager] 🔓︎ No client connected, stopping device loop check status");
  {
    auto flag = co_await context.device_loop_check->write();
    *flag = false;
  }
  // The restart runs on its own, so that the next opening can cancel it.
  co_await cancel_restart(transition);
  *transition = runtime::spawn(start_devices(context));
}

// Watches one session's stream and removes the session once the stream has
// been dropped. Its sending end keeps the stream open until then.
runtime::Task<void> monitor_client_connection(SessionState context, [[maybe_unused]] Sender sender,
                                              ClientMonitoringStream::Watch stream,
                                              std::uint64_t client_id) {
  do {
    co_await runtime::sleep(kCheckInterval);
  } while (!stream.is_closed());
  runtime::print_line(
      fmt::format("[MyOndaraManager] 🔓︎ Disconnected Connect ClientID:{}", client_id));
  co_await remove_session(context, client_id);
}

}  // namespace

runtime::Task<ClientMonitoringStream> open_client_session(ManagerContext context) {
  auto transitions = co_await transitions_of(context);
  auto transition = co_await transitions->lock();
  shared::NewSession session;
  {
    auto manager = co_await context.session_manager->read();
    session = manager->create_session();
  }
  // From here to the spawn of the monitor nothing suspends, so a cancelled
  // caller cannot leave a session that no monitor will remove.
  auto [sender, receiver] = runtime::channel<ClientMonitoringItem>(kStreamCapacity);
  ClientMonitoringStream stream(std::move(receiver));
  ::ondara_manager::ClientMonitoringResponse reply;
  reply.mutable_client_info()->set_client_id(session.client_id);
  reply.mutable_client_info()->set_session_id(session.session_id);
  (void)sender.try_send(ClientMonitoringItem(std::move(reply)));
  const SessionState state{context.session_manager, context.device_loop_check,
                           context.device_registry};
  runtime::spawn(
      monitor_client_connection(state, std::move(sender), stream.watch(), session.client_id));

  // The sweep's end is awaited through a channel that closes with it; a
  // cancelled wait leaves the sweep running.
  auto [sweep_running, sweep_done] = runtime::channel<std::monostate>(1);
  runtime::spawn(stop_devices_for_session(state, std::move(transitions), std::move(transition),
                                          std::move(sweep_running)));
  co_await sweep_done.recv();
  co_return stream;
}

}  // namespace server

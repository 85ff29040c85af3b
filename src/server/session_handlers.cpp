#include <fmt/format.h>

#include <utility>

#include "rpc/client/status_text.hpp"
#include "runtime/console_line.hpp"
#include "server/client_monitoring.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

MyOndaraManager::MyOndaraManager(ManagerContext context) : context_(std::move(context)) {}

runtime::Task<std::expected<std::uint64_t, rpc::Status>> MyOndaraManager::validate_session(
    std::string_view session_id) const {
  std::expected<std::uint64_t, rpc::Status> outcome;
  {
    auto manager = co_await context_.session_manager->read();
    outcome = co_await manager->validate_session(session_id);
  }
  if (outcome) {
    runtime::print_line(fmt::format("🔍 Validated session for client_id: {}", *outcome));
  } else {
    runtime::print_line(fmt::format("❌ Invalid session: {}", rpc::status_text(outcome.error())));
  }
  co_return outcome;
}

Outcome<ClientMonitoringStream> MyOndaraManager::start_client_monitoring(pb::Empty) const {
  co_return co_await open_client_session(context_);
}

}  // namespace server

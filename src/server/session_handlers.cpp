#include <fmt/format.h>

#include <utility>

#include "rpc/client/status_text.hpp"
#include "runtime/console_line.hpp"
#include "server/client_monitoring.hpp"
#include "server/error_status.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

MyOndaraManager::MyOndaraManager(ManagerContext context) : context_(std::move(context)) {}

runtime::Task<std::expected<std::uint64_t, rpc::Status>> MyOndaraManager::validate_session(
    std::string_view session_id) const {
  std::optional<std::uint64_t> client_id;
  {
    auto manager = co_await context_.session_manager->read();
    client_id = manager->validate_session(session_id);
  }
  if (!client_id) {
    auto refused = invalid_session_status();
    runtime::print_line(fmt::format("❌ Invalid session: {}", rpc::status_text(refused)));
    co_return std::unexpected(std::move(refused));
  }
  runtime::print_line(fmt::format("🔍 Validated session for client_id: {}", *client_id));
  co_return *client_id;
}

Outcome<ClientMonitoringStream> MyOndaraManager::start_client_monitoring(pb::Empty) const {
  co_return co_await open_client_session(context_);
}

}  // namespace server

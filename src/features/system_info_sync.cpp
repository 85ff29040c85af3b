#include "features/system_info_sync.hpp"

#include <utility>

#include "gen_proto/text_form.hpp"
#include "runtime/console_line.hpp"
#include "runtime/time.hpp"
#include "shared/global_instances.hpp"

namespace features {

SystemInfoSyncContext SystemInfoSyncContext::process_wide() {
  return SystemInfoSyncContext{shared::active_clients(), io_client::system_info_client()};
}

runtime::Task<void> system_info_sync_task(SystemInfoSyncContext context) {
  runtime::print_line("--- [SystemInfoSync] Starting system info sync feature... ---");
  co_await io_client::SystemInfoClient::connect(context.slot, context.active_clients);
  while (true) {
    std::expected<std::optional<systeminfo::SystemInfoReply>, rpc::Status> info;
    {
      auto component = co_await context.slot->read();
      info = co_await component->get_info();
    }
    if (!info) co_return;
    if (*info) {
      runtime::print_line("--- [SystemInfoSync] System Info: " + gen_proto::text_form(**info) +
                          " ---");
    } else {
      runtime::print_line("--- [SystemInfoSync] System Info is none ---");
    }
    co_await runtime::sleep(kSystemInfoPause);
  }
}

runtime::JoinHandle<void> start_system_info_sync(SystemInfoSyncContext context) {
  return runtime::spawn(system_info_sync_task(std::move(context)));
}

runtime::JoinHandle<void> start_system_info_sync() {
  return start_system_info_sync(SystemInfoSyncContext::process_wide());
}

}  // namespace features

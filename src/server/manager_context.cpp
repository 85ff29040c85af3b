#include "server/manager_context.hpp"

#include "platform/autostart_entry.hpp"
#include "platform/process_info.hpp"
#include "shared/global_instances.hpp"

namespace server {

ManagerContext ManagerContext::process_wide() {
  return ManagerContext{
      .session_manager = shared::session_manager(),
      .device_loop_check = shared::device_loop_check(),
      .device_registry = device_ops::device_registry(),
      .db_root = shared::db_root(),
      .autostart_dir = platform::default_autostart_dir(),
      .current_exe = platform::current_exe,
      .version = shared::version(),
  };
}

}  // namespace server

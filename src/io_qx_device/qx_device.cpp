#include "io_qx_device/qx_device.hpp"

#include <fmt/format.h>

#include <utility>

#include "io_qx_device/device_records.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxDevice::QxDevice(io_hid::DeviceInfo device_info, DeviceEnv env)
    : device_info_(std::move(device_info)),
      device_key_(io_qx_device::device_key(device_info_.vendor_id, device_info_.product_id)),
      device_id_(std::make_shared<runtime::RwLock<std::optional<std::uint32_t>>>()),
      listener_task_(new_task_slot()),
      light_mode_(std::make_shared<runtime::RwLock<LightMode>>(LightMode::Other)),
      light_task_(new_task_slot()),
      restart_task_(new_task_slot()),
      env_(std::move(env)) {}

runtime::Task<void> QxDevice::set_loop_check_status(bool is_start) const {
  if (is_start) {
    co_await start();
  } else {
    co_await stop();
  }
}

runtime::Task<void> QxDevice::start() const {
  co_await stop();
  co_await start_listener();
  const auto id = co_await query_device_id();
  if (!id) co_return;
  const auto mode = co_await query_light_mode();
  co_await set_light_mode(mode);
  runtime::print_line(fmt::format("🚀 Detected USB HID Device; ID: {}, Light Mode: {}",
                                 shared::debug(id), shared::debug(mode)));
}

// The listener first, since it spawns restarts; then the pending restart,
// since it starts a light task; the light task last. Each has ended before
// the next is taken out, so none is left running behind the stop.
runtime::Task<void> QxDevice::stop() const {
  co_await abort_task(listener_task_);
  co_await abort_task(restart_task_);
  co_await abort_light_task();
}

runtime::Task<void> QxDevice::destroy() const {
  co_await stop();
  const auto guard = co_await device_id_->read();
  runtime::print_line(fmt::format("💥 ID:{} USB HID Device is destroyed", shared::debug(*guard)));
}

runtime::Task<std::optional<std::uint32_t>> QxDevice::device_id() const {
  co_return *co_await device_id_->read();
}

runtime::Task<LightMode> QxDevice::light_mode() const {
  co_return *co_await light_mode_->read();
}

runtime::Task<QxDevice::RunningTasks> QxDevice::running_tasks() const {
  RunningTasks running;
  running.listener = co_await is_running(listener_task_);
  running.light = co_await is_running(light_task_);
  running.restart = co_await is_running(restart_task_);
  co_return running;
}

}  // namespace io_qx_device

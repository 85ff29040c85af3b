#include "io_qx_device/qx_device.hpp"

#include <fmt/format.h>

#include <utility>

#include "io_qx_device/device_records.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxDevice::QxDevice(device_ops::DeviceInfo device_info, DeviceEnv env)
    : device_info_(std::move(device_info)),
      device_key_(io_qx_device::device_key(device_info_.vendor_id, device_info_.product_id)),
      device_id_(runtime::make_shared_cell(std::optional<std::uint32_t>())),
      listener_task_(new_task_slot()),
      light_(tasks_, LightMode::Other, env.os_version_class, env.timings.restart_delay),
      env_(std::move(env)) {}

runtime::Task<void> QxDevice::set_loop_check_status(bool is_start) const {
  if (is_start) {
    co_await start();
  } else {
    co_await stop();
  }
}

runtime::Task<std::optional<LightMode>> QxDevice::detect() const {
  co_await start_listener();
  const auto id = co_await query_device_id();
  if (!id) co_return std::nullopt;
  const auto mode = co_await query_light_mode();
  runtime::print_line(fmt::format("🚀 Detected USB HID Device; ID: {}, Light Mode: {}",
                                  shared::debug(id), shared::debug(mode)));
  co_return mode;
}

runtime::Task<void> QxDevice::start() const {
  co_await stop();
  const auto mode = co_await detect();
  if (mode) co_await set_light_mode(*mode);
}

runtime::Task<void> QxDevice::stop() const {
  co_await tasks_.stop();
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
  co_return co_await light_.mode();
}

runtime::Task<QxDevice::RunningTasks> QxDevice::running_tasks() const {
  RunningTasks running;
  running.listener = co_await is_running(listener_task_);
  const auto light = co_await light_.running();
  running.light = light.light;
  running.restart = light.restart;
  co_return running;
}

}  // namespace io_qx_device

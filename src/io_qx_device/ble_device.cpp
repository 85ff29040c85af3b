#include <fmt/format.h>

#include <utility>

#include "io_qx_device/qx_hid_ble.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxHidBle::QxHidBle(device_ops::DeviceInfo device_info, DeviceEnv env)
    : device_info_(std::move(device_info)),
      device_id_(runtime::make_shared_cell(std::optional<std::uint32_t>())),
      device_ready_(runtime::make_shared_cell(std::uint8_t{0})),
      times_ready_(runtime::make_shared_cell(std::uint64_t{0})),
      mode_asked_at_(runtime::make_shared_cell(std::uint64_t{0})),
      reply_queue_(runtime::make_shared_cell(std::deque<std::vector<std::uint8_t>>())),
      listener_task_(new_task_slot()),
      init_task_(new_task_slot()),
      init_restart_task_(new_task_slot()),
      loop_check_(runtime::make_shared_cell(false)),
      light_(tasks_, LightMode::Other, env.os_version_class, env.timings.restart_delay),
      env_(std::move(env)) {}

runtime::Task<void> QxHidBle::set_loop_check_status(bool is_start) const {
  *co_await loop_check_->write() = is_start;
  if (is_start) {
    co_await start();
  } else {
    co_await abort_init_task();
  }
}

runtime::Task<void> QxHidBle::start() const {
  co_await stop();
  // A listener left from an overlapping start would queue every reply twice.
  co_await replace_task(listener_task_, tasks_, listen_reports(clone()));
  co_await start_init_task();
}

runtime::Task<void> QxHidBle::stop() const {
  co_await tasks_.stop();
  *co_await device_ready_->write() = 0;
}

runtime::Task<void> QxHidBle::destroy() const {
  co_await stop();
  const auto guard = co_await device_id_->read();
  runtime::print_line(fmt::format("💥 ID:{} BLE HID Device is destroyed", shared::debug(*guard)));
}

runtime::Task<std::optional<std::uint32_t>> QxHidBle::device_id() const {
  co_return *co_await device_id_->read();
}

runtime::Task<bool> QxHidBle::device_ready() const {
  co_return *co_await device_ready_->read() != 0;
}

runtime::Task<std::size_t> QxHidBle::queued_replies() const {
  co_return (co_await reply_queue_->read())->size();
}

runtime::Task<LightMode> QxHidBle::light_mode() const {
  co_return co_await light_.mode();
}

runtime::Task<QxHidBle::RunningTasks> QxHidBle::running_tasks() const {
  RunningTasks running;
  running.listener = co_await is_running(listener_task_);
  running.init = co_await is_running(init_task_);
  running.init_restart = co_await is_running(init_restart_task_);
  const auto light = co_await light_.running();
  running.light = light.light;
  running.light_restart = light.restart;
  co_return running;
}

}  // namespace io_qx_device

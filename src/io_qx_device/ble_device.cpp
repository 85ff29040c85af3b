#include <fmt/format.h>

#include <utility>

#include "io_qx_device/qx_hid_ble.hpp"
#include "runtime/console_line.hpp"

namespace io_qx_device {

QxHidBle::QxHidBle(io_hid::DeviceInfo device_info, DeviceEnv env, BleTimings timings)
    : device_info_(std::move(device_info)),
      device_id_(std::make_shared<runtime::RwLock<std::optional<std::uint32_t>>>()),
      device_ready_(std::make_shared<runtime::RwLock<std::uint8_t>>(0)),
      reply_queue_(std::make_shared<runtime::RwLock<std::deque<std::vector<std::uint8_t>>>>()),
      listener_task_(new_task_slot()),
      init_task_(new_task_slot()),
      init_restart_task_(new_task_slot()),
      loop_check_(std::make_shared<runtime::RwLock<bool>>(false)),
      light_mode_(std::make_shared<runtime::RwLock<LightMode>>(LightMode::Other)),
      light_task_(new_task_slot()),
      light_restart_task_(new_task_slot()),
      env_(std::move(env)),
      timings_(timings) {}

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
  co_await replace_task(listener_task_, listen_reports(clone()));
  co_await start_init_task();
}

runtime::Task<void> QxHidBle::abort_tasks(std::vector<const TaskSlot*> slots) const {
  for (const auto* slot : slots) co_await abort_task(*slot);
}

// The restarts first, since they start the init and light tasks; then the
// init task, since it starts the light task; the listener last. A listener
// that was handling a vendor command may have scheduled a restart before it
// ended, and a short restart may have fired already: the second pass ends
// what they began, so no task outlives the stop.
runtime::Task<void> QxHidBle::stop() const {
  std::vector<const TaskSlot*> first{&init_restart_task_, &light_restart_task_, &init_task_,
                                     &light_task_, &listener_task_};
  co_await abort_tasks(std::move(first));
  std::vector<const TaskSlot*> second{&init_restart_task_, &light_restart_task_, &init_task_,
                                      &light_task_};
  co_await abort_tasks(std::move(second));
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
  co_return *co_await light_mode_->read();
}

runtime::Task<QxHidBle::RunningTasks> QxHidBle::running_tasks() const {
  RunningTasks running;
  running.listener = co_await is_running(listener_task_);
  running.init = co_await is_running(init_task_);
  running.init_restart = co_await is_running(init_restart_task_);
  running.light = co_await is_running(light_task_);
  running.light_restart = co_await is_running(light_restart_task_);
  co_return running;
}

}  // namespace io_qx_device

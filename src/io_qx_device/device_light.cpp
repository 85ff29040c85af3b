#include "io_qx_device/device_light.hpp"

#include <utility>

#include "runtime/time.hpp"

namespace io_qx_device {

template <class Mode>
DeviceLight<Mode>::DeviceLight(TaskGroup group, Mode mode,
                               runtime::Shared<std::uint8_t> os_version_class,
                               std::chrono::milliseconds restart_delay)
    : group_(std::move(group)),
      mode_(runtime::make_shared_cell(mode)),
      light_task_(new_task_slot()),
      restart_task_(new_task_slot()),
      os_version_class_(std::move(os_version_class)),
      restart_delay_(restart_delay) {}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::light_task(runtime::Shared<std::uint8_t> os_version_class,
                                                  LightMode mode, Frames frames) {
  if (mode == LightMode::Other) co_return;
  const std::uint8_t os_class = *co_await os_version_class->read();
  if (os_class != 0) co_return;
  co_await frames(mode);
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::start_light_task(LightMode mode, Frames frames) const {
  if (mode == LightMode::Other) {
    co_await abort_light_task();
    co_return;
  }
  co_await replace_task(light_task_, group_,
                        light_task(os_version_class_, mode, std::move(frames)));
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::abort_light_task() const {
  co_await abort_task(light_task_);
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::set_light_mode(Mode mode, LightMode light,
                                                      Frames frames) const {
  // A pending restart would bring back the mode it captured instead.
  auto restart = co_await restart_task_->write();
  co_await abort_and_wait(std::exchange(*restart, nullptr));
  *co_await mode_->write() = mode;
  co_await start_light_task(light, std::move(frames));
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::pause(std::optional<Mode> reset, RestartMode restart_mode,
                                             Frames frames) const {
  auto restart = co_await restart_task_->write();
  // The pending restart first, since it starts a light task; then the light.
  co_await abort_and_wait(std::exchange(*restart, nullptr));
  co_await abort_light_task();
  if (reset) *co_await mode_->write() = *reset;
  const Mode stored = *co_await mode_->read();
  const LightMode light = co_await restart_mode(stored);
  *restart = group_.spawn(delayed_restart(*this, light, std::move(frames)));
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::pause_until_set(Mode reset) const {
  const auto restart = co_await restart_task_->write();
  co_await abort_light_task();
  *co_await mode_->write() = reset;
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::delayed_restart(DeviceLight self, LightMode mode,
                                                       Frames frames) {
  co_await runtime::sleep(self.restart_delay_);
  co_await self.start_light_task(mode, std::move(frames));
}

template <class Mode>
runtime::Task<Mode> DeviceLight<Mode>::mode() const {
  co_return *co_await mode_->read();
}

template <class Mode>
runtime::Task<void> DeviceLight<Mode>::store_mode(Mode mode) const {
  *co_await mode_->write() = mode;
}

template <class Mode>
runtime::Task<typename DeviceLight<Mode>::Running> DeviceLight<Mode>::running() const {
  const auto restart = co_await restart_task_->read();
  Running running;
  running.restart = *restart && !(*restart)->is_finished();
  running.light = co_await is_running(light_task_);
  co_return running;
}

runtime::Task<LightMode> the_stored_mode(LightMode mode) {
  co_return mode;
}

template class DeviceLight<LightMode>;
template class DeviceLight<SlotModes>;

}  // namespace io_qx_device

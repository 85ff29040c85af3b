#include <utility>

#include "io_qx_device/qx_dongle.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

namespace {

// Clears the flag before its lock goes, on every way out of the status
// query, an abort included, so that the light task never waits for ever.
struct BusyReset {
  const runtime::WriteGuard<std::uint8_t>& busy;
  ~BusyReset() { *busy = 0; }
};

}  // namespace

runtime::Task<void> QxDongle::abort_status_monitor() const {
  co_await abort_task(status_monitor_);
}

runtime::Task<void> QxDongle::start_status_monitor() const {
  // Two monitors would interleave their handshakes.
  co_await replace_task(status_monitor_, tasks_, status_monitor(clone()));
}

runtime::Task<void> QxDongle::delayed_monitor_restart(QxDongle self) {
  co_await runtime::sleep(self.env_.timings.restart_delay);
  co_await self.start_status_monitor();
}

runtime::Task<void> QxDongle::status_monitor(QxDongle self) {
  for (;;) co_await self.monitor_cycle();
}

runtime::Task<void> QxDongle::monitor_cycle() const {
  SlotStatuses now;
  {
    const auto busy = co_await busy_->write();
    *busy = 1;
    const BusyReset reset{busy};
    now = co_await query_status();
  }
  const bool keyboard_was_online = (co_await keyboard_state_->read())->online;
  const bool mouse_was_online = (co_await mouse_state_->read())->online;
  // Held to the end of the cycle's pause, so that a stop's reset of the
  // records waits for this cycle.
  auto keyboard_record = co_await keyboard_state_->write();
  auto mouse_record = co_await mouse_state_->write();
  *keyboard_record = now.first;
  *mouse_record = now.second;

  // A slot that stayed online keeps the mode it learned when it came online,
  // so that the other slot's arrival does not take its light away. One
  // recorded online whose mode this monitor never learned (a cycle cut short
  // by a vendor command) is asked as if it had just come online.
  auto modes = co_await light_.mode();
  auto learned = *co_await modes_learned_->read();
  struct Slot {
    DongleTarget target;
    bool online;
    bool stayed;
  };
  const std::array<Slot, 2> slots = {{
      {DongleTarget::Keyboard, now.first.online, keyboard_was_online && learned[0]},
      {DongleTarget::Mouse, now.second.online, mouse_was_online && learned[1]},
  }};
  bool new_slot = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot.online) continue;
    const bool id_known = (co_await id_cell(slot.target)->read())->has_value();
    if (!id_known) (void)co_await query_device_id(slot.target);
    if (slot.stayed) continue;
    modes[i] = co_await query_light_mode(slot.target);
    learned[i] = true;
    new_slot = true;
  }
  if (new_slot) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].online) modes[i] = LightMode::Other;
    }
    co_await light_.store_mode(modes);
    *co_await modes_learned_->write() = learned;
    const auto choice = choose_light(modes[0], modes[1]);
    if (!choice) {
      co_await light_.abort_light_task();
    } else {
      // A selection that fails is not noticed: the light goes on regardless.
      (void)co_await select_target(choice->target);
      co_await start_light_task(choice->mode);
    }
  }
  co_await runtime::sleep(env_.timings.monitor_pause);
}

}  // namespace io_qx_device

#include <fmt/format.h>

#include <utility>

#include "io_qx_device/ble_reports.hpp"
#include "io_qx_device/codec.hpp"
#include "io_qx_device/device_records.hpp"
#include "io_qx_device/qx_hid_ble.hpp"
#include "runtime/console_line.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint8_t kIdQuery = 0x8F;
constexpr std::uint8_t kLightModeQuery = 0x87;
constexpr std::uint64_t kSendDelayMs = 100;
constexpr std::uint64_t kReadDelayMs = 200;

}  // namespace

// Replies are matched by time alone: the newest payload in the queue after the read delay counts
// as the answer, and the older ones are dropped with it. A failed write or an empty queue gives
// none.
runtime::Task<std::optional<std::vector<std::uint8_t>>> QxHidBle::transact(
    std::vector<std::uint8_t> command, std::uint64_t send_delay_ms, std::uint64_t read_delay_ms,
    std::uint8_t checksum_mode) const {
  const auto data = ble_command_report(command, checksum_mode);
  const bool written = co_await write(data, send_delay_ms);
  if (!written) co_return std::nullopt;
  // The sleep comes before the queue is locked, since the listener needs that lock to store the
  // reply.
  if (read_delay_ms != 0) co_await runtime::sleep(std::chrono::milliseconds(read_delay_ms));
  auto queue = co_await reply_queue_->write();
  if (queue->empty()) co_return std::nullopt;
  auto newest = std::move(queue->back());
  queue->clear();
  co_return newest;
}

runtime::Task<std::optional<std::uint32_t>> QxHidBle::query_device_id() const {
  std::vector<std::uint8_t> command{kIdQuery};
  const auto reply =
      co_await transact(std::move(command), kSendDelayMs, kReadDelayMs, kChecksumByte7);
  const auto id = ble_id_from_reply(reply);
  // A failed query leaves the stored ID as it was; while none is stored, init_task asks again in
  // each ready cycle.
  if (id) *co_await device_id_->write() = *id;
  co_return id;
}

runtime::Task<LightMode> QxHidBle::query_light_mode() const {
  std::vector<std::uint8_t> command{kLightModeQuery};
  const auto reply =
      co_await transact(std::move(command), kSendDelayMs, kReadDelayMs, kChecksumByte7);
  co_return light_mode_from_reply(reply);
}

runtime::Task<void> QxHidBle::init_task(QxHidBle self) {
  const auto init = ble_init_report();
  for (;;) {
    // A failed greeting changes nothing: the cycle goes on.
    (void)co_await self.write(init, 0);
    co_await runtime::sleep(self.env_.timings.ready_pause);
    const std::uint8_t ready = *co_await self.device_ready_->read();
    if (ready != 0) {
      const bool id_known = (co_await self.device_id_->read())->has_value();
      if (!id_known) {
        const auto id = co_await self.query_device_id();
        runtime::print_line(fmt::format("🚀 Detected BT HID Device; ID: {}", shared::debug(id)));
      }
      // Asked once each time the device becomes ready, in the first cycle
      // that finds it so: a ready report later than the look of its own
      // cycle must not leave the device dark.
      const std::uint64_t times_ready = *co_await self.times_ready_->read();
      if (*co_await self.mode_asked_at_->read() != times_ready) {
        const auto mode = co_await self.query_light_mode();
        co_await self.light_.store_mode(mode);
        *co_await self.mode_asked_at_->write() = times_ready;
        co_await self.start_light_task(mode);
      }
    }
    co_await runtime::sleep(self.env_.timings.cycle_pause);
  }
}

runtime::Task<void> QxHidBle::abort_init_task() const {
  co_await abort_task(init_task_);
}

runtime::Task<void> QxHidBle::start_init_task() const {
  // Exactly one init task greets the device: the one it replaces ends first.
  co_await replace_task(init_task_, tasks_, init_task(clone()));
}

runtime::Task<void> QxHidBle::delayed_init_restart(QxHidBle self) {
  co_await runtime::sleep(self.env_.timings.restart_delay);
  co_await self.start_init_task();
}

}  // namespace io_qx_device

#include <utility>

#include "io_hid/hid_normal.hpp"
#include "io_qx_device/codec.hpp"
#include "io_qx_device/device_records.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "runtime/console_line.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint64_t kReportDelayMs = 10;
constexpr int kPolls = 15;
constexpr int kIdTries = 3;
constexpr std::uint8_t kIdQuery = 0x8F;
constexpr std::uint8_t kLightModeQuery = 0x87;

constexpr char kSendOffline[] = "❌ Device is not online. Can't send feature message.";
constexpr char kReadOffline[] = "❌ Device is not online. Can't read feature message.";
constexpr char kSendTimeout[] = "❌ F7 wait send timeout!";
constexpr char kReadTimeout[] = "❌ F7 wait read timeout!";
constexpr char kSendFailed[] = "❌ Failed to send feature!";
constexpr char kSelectFailed[] = "❌ Failed to set device type!";
constexpr char kFetchFailed[] = "❌ Failed to send f6! Can't ready to read!";

}  // namespace

runtime::Task<bool> QxDongle::send_report(const Bytes& data) const {
  // The span only borrows `data`, so the buffer must outlive the await; the callers here each keep
  // it in a named local.
  const std::span<const std::uint8_t> view(data);
  const bool sent =
      co_await io_hid::send_feature_report(env_.hid_state, device_info_, view, kReportDelayMs);
  co_return sent;
}

runtime::Task<std::optional<Bytes>> QxDongle::read_report() const {
  auto reply = co_await io_hid::get_feature_report(env_.hid_state, device_info_, kReportDelayMs);
  co_return reply;
}

runtime::Task<SlotStatuses> QxDongle::query_status() const {
  const auto query = status_query_report();
  // A failed send or read comes back as two zero records, which wait_until takes for both slots
  // being offline, so it gives up at once instead of polling on.
  if (!co_await send_report(query)) co_return SlotStatuses{};
  const auto reply = co_await read_report();
  if (!reply) co_return SlotStatuses{};
  co_return read_status(*reply);
}

runtime::Task<bool> QxDongle::select_target(DongleTarget target) const {
  // The read guard is a temporary that ends with this condition, so the write lock below doesn't
  // wait on it. The new target is stored only after a successful send, so a failed selection is
  // sent again next time.
  if (*co_await target_type_->read() == target) co_return true;
  const auto selection = target_selection_report(target);
  if (!co_await send_report(selection)) co_return false;
  *co_await target_type_->write() = target;
  co_return true;
}

runtime::Task<bool> QxDongle::wait_until(bool for_send, const char* offline_line) const {
  for (int poll = 0; poll < kPolls; ++poll) {
    co_await runtime::sleep(env_.timings.poll_pause);
    const auto [keyboard, mouse] = co_await query_status();
    if (!keyboard.online && !mouse.online) {
      runtime::print_line(offline_line);
      co_return false;
    }
    // Readiness is the receiver's as a whole: both records carry it alike.
    if (for_send && keyboard.send_ready) {
      co_await runtime::sleep(env_.timings.send_settle);
      co_return true;
    }
    if (!for_send && keyboard.read_ready) co_return true;
    co_await runtime::sleep(env_.timings.poll_pause);
  }
  co_return false;
}

runtime::Task<std::optional<Bytes>> QxDongle::transact(Bytes command, DongleTarget target,
                                                       std::uint8_t checksum_mode) const {
  if (!co_await wait_until(true, kSendOffline)) {
    runtime::print_line(kSendTimeout);
    runtime::print_line(kSendFailed);
    co_return std::nullopt;
  }
  const auto frame = encode_frame(command, checksum_mode);
  if (!co_await select_target(target)) {
    runtime::print_line(kSelectFailed);
    runtime::print_line(kSendFailed);
    co_return std::nullopt;
  }
  if (!co_await send_report(frame)) {
    runtime::print_line(kSendFailed);
    co_return std::nullopt;
  }
  if (!co_await wait_until(false, kReadOffline)) {
    runtime::print_line(kReadTimeout);
    co_return std::nullopt;
  }
  const auto fetch = fetch_report();
  if (!co_await send_report(fetch)) {
    runtime::print_line(kFetchFailed);
    co_return std::nullopt;
  }
  auto answer = co_await read_report();
  if (!answer || answer->empty()) co_return std::nullopt;
  answer->erase(answer->begin());
  co_return answer;
}

const runtime::Shared<std::optional<std::uint32_t>>& QxDongle::id_cell(DongleTarget slot) const {
  return slot == DongleTarget::Mouse ? mouse_id_ : keyboard_id_;
}

runtime::Task<bool> QxDongle::query_device_id(DongleTarget slot) const {
  if (slot == DongleTarget::Dongle) co_return false;
  std::optional<std::uint32_t> id;
  for (int attempt = 0; attempt < kIdTries && !id; ++attempt) {
    Bytes command{kIdQuery};
    const auto answer = co_await transact(std::move(command), slot, kChecksumByte7);
    if (answer) id = id_from_answer(*answer);
    co_await runtime::sleep(env_.timings.slot_id_pause);
  }
  *co_await id_cell(slot)->write() = id;
  co_return id.has_value();
}

runtime::Task<LightMode> QxDongle::query_light_mode(DongleTarget slot) const {
  if (slot == DongleTarget::Dongle) co_return LightMode::Other;
  Bytes command{kLightModeQuery};
  const auto answer = co_await transact(std::move(command), slot, kChecksumByte7);
  co_return light_mode_from_reply(answer);
}

}  // namespace io_qx_device

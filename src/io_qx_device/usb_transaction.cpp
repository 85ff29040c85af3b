#include <utility>

#include "io_qx_device/codec.hpp"
#include "io_qx_device/device_records.hpp"
#include "io_qx_device/qx_device.hpp"
#include "runtime/time.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint8_t kIdQuery = 0x8F;
constexpr std::uint8_t kLightModeQuery = 0x87;
constexpr std::uint64_t kQueryDelayMs = 10;
constexpr int kIdTries = 3;

// The ID in answer bytes 1 to 4, lowest first; none for a shorter answer.
std::optional<std::uint32_t> id_of(const std::optional<std::vector<std::uint8_t>>& answer) {
  if (!answer || answer->size() < 5) return std::nullopt;
  const auto& a = *answer;
  // Each byte is widened before its shift, so that a high top byte does not land in the sign bit
  // of an int. Bytes 78 56 34 12 at positions 1 to 4 give 0x12345678.
  return static_cast<std::uint32_t>(a[1]) | (static_cast<std::uint32_t>(a[2]) << 8) |
         (static_cast<std::uint32_t>(a[3]) << 16) | (static_cast<std::uint32_t>(a[4]) << 24);
}

}  // namespace

runtime::Task<bool> QxDevice::send_frame(std::vector<std::uint8_t> command, std::uint64_t delay_ms,
                                         std::uint8_t checksum_mode) const {
  const auto frame = encode_frame(command, checksum_mode);
  // Only a view: frame must stay alive in this coroutine until the send has completed.
  const std::span<const std::uint8_t> data(frame);
  const bool sent =
      co_await io_hid::send_feature_report(env_.hid_state, device_info_, data, delay_ms);
  co_return sent;
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> QxDevice::read_reply(
    std::uint64_t delay_ms) const {
  auto reply = co_await io_hid::get_feature_report(env_.hid_state, device_info_, delay_ms);
  // The emptiness check must precede the erase, which is undefined on an empty vector. A reply of
  // one byte becomes an empty answer, not a missing one.
  if (!reply || reply->empty()) co_return std::nullopt;
  reply->erase(reply->begin());
  co_return reply;
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> QxDevice::transact(
    std::vector<std::uint8_t> command, std::uint64_t send_delay_ms, std::uint64_t read_delay_ms,
    std::uint8_t checksum_mode) const {
  const bool sent = co_await send_frame(std::move(command), send_delay_ms, checksum_mode);
  if (!sent) co_return std::nullopt;
  auto answer = co_await read_reply(read_delay_ms);
  co_return answer;
}

runtime::Task<std::optional<std::uint32_t>> QxDevice::query_device_id() const {
  // Copies the stored ID and lets the read lock go, so the write lock can be taken further down.
  if (auto known = *co_await device_id_->read()) co_return known;
  for (int attempt = 0; attempt < kIdTries; ++attempt) {
    std::vector<std::uint8_t> command{kIdQuery};
    const auto answer =
        co_await transact(std::move(command), kQueryDelayMs, kQueryDelayMs, kChecksumByte7);
    if (const auto id = id_of(answer)) {
      *co_await device_id_->write() = *id;
      co_return id;
    }
    // The pause follows the last failed try too, so a query that finds no ID includes three
    // pauses.
    co_await runtime::sleep(env_.timings.id_retry_pause);
  }
  co_return std::nullopt;
}

runtime::Task<LightMode> QxDevice::query_light_mode() const {
  std::vector<std::uint8_t> command{kLightModeQuery};
  const auto answer =
      co_await transact(std::move(command), kQueryDelayMs, kQueryDelayMs, kChecksumByte7);
  const auto mode = light_mode_from_reply(answer);
  co_await light_.store_mode(mode);
  co_return mode;
}

}  // namespace io_qx_device

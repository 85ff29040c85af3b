/*
 * Simulates a 2.4 GHz receiver that takes feature reports and is polled for results. on_feature
 * notes in pending_ what a report asks for, and the next reply call uses it up. A full exchange
 * selects a target, sends a command, polls the status until an answer is ready, fetches it and
 * reads it. The scripted waits count status reads, not time, while a slot's presence depends on
 * the time since started_.
 */
#include "sim_dongle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "hid_device_settings.hpp"
#include "hid_devices.hpp"
#include "script_values.hpp"

namespace companions {
namespace {

constexpr std::uint8_t kStatusQuery = 0xF7;
constexpr std::uint8_t kSelectTarget = 0xF6;
constexpr std::uint8_t kFetch = 0xFC;
constexpr std::uint8_t kLightHeader = 0xFE;
constexpr std::uint8_t kScreenFrame = 0x0E;
constexpr std::uint8_t kMusicFrame = 0x0D;
constexpr std::uint8_t kKeyboardCode = 0x0A;
constexpr std::uint8_t kMouseCode = 0x05;
constexpr std::uint64_t kMaxMs = 3'600'000;

using Result = std::expected<void, std::string>;

std::expected<std::optional<std::chrono::milliseconds>, std::string> parse_time(
    std::string_view value) {
  // No value means a slot that never connects for "online", but one that never disconnects for
  // "offline".
  if (value == "never") return std::nullopt;
  auto ms = parse_uint(value, kMaxMs);
  if (!ms) return std::unexpected(ms.error());
  return std::chrono::milliseconds(*ms);
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view value) {
  if (value == "never") return kNever;
  // The limit keeps a number from equalling the marker kNever, which only the word "never" can
  // give.
  return parse_uint(value, kNever - 1);
}

Result apply_slot_setting(DongleSlotScript& slot, std::string_view name, std::string_view value) {
  if (name == "id") {
    auto id = parse_number(value, UINT32_MAX);
    if (!id) return std::unexpected(id.error());
    slot.device_id = static_cast<std::uint32_t>(*id);
    return {};
  }
  if (name == "mode") {
    auto mode = light_mode_byte(value);
    if (!mode) return std::unexpected(mode.error());
    slot.light_mode = *mode;
    return {};
  }
  // Only "online" and "offline" get this far, because apply_dongle_setting lets no other field
  // through.
  auto at = parse_time(value);
  if (!at) return std::unexpected(at.error());
  (name == "online" ? slot.online_at : slot.offline_at) = *at;
  return {};
}

}  // namespace

std::optional<Result> apply_dongle_setting(DongleScript& script, std::string_view name,
                                           std::string_view value) {
  for (auto [prefix, slot] : {std::pair{std::string_view("keyboard_"), &script.keyboard},
                              std::pair{std::string_view("mouse_"), &script.mouse}}) {
    if (!name.starts_with(prefix)) continue;
    auto field = name.substr(prefix.size());
    // "mouse_mode" becomes "mode" for the mouse slot; an unknown field such as "mouse_speed"
    // leaves the loop and ends as no such setting.
    if (field != "id" && field != "mode" && field != "online" && field != "offline") break;
    return apply_slot_setting(*slot, field, value);
  }
  if (name == "send_wait" || name == "read_wait") {
    auto count = parse_count(value);
    if (!count) return std::unexpected(count.error());
    (name == "send_wait" ? script.send_wait : script.read_wait) = *count;
    return Result{};
  }
  if (name == "fail_status_after_frames") {
    auto count = parse_uint(value, kNever - 1);
    if (!count) return std::unexpected(count.error());
    script.fail_status_after_frames = *count;
    return Result{};
  }
  return std::nullopt;
}

// The script is kept by reference, so it must outlive this object.
DongleState::DongleState(const DongleScript& script, Clock::time_point started)
    : script_(script), started_(started) {}

bool DongleState::online(const DongleSlotScript& slot, Clock::time_point now) const {
  const auto since = now - started_;
  // The start is included and the end is not: with online 1000 and offline 5000, the slot is
  // online at 1000 ms and offline at 5000 ms.
  return slot.online_at && since >= *slot.online_at &&
         (!slot.offline_at || since < *slot.offline_at);
}

void DongleState::on_feature(std::string_view data, Clock::time_point) {
  if (data.size() < 2) return;
  const auto command = static_cast<std::uint8_t>(data[1]);
  switch (command) {
    case kStatusQuery:
      pending_ = Pending::status;
      return;
    case kSelectTarget:
      if (data.size() > 2) target_ = static_cast<std::uint8_t>(data[2]);
      return;
    case kFetch:
      // A fetch takes the answer even if no status has reported it ready, and a second fetch
      // without a new command finds nothing. It also restarts the send_wait count.
      pending_ = answer_waiting_ ? Pending::answer : Pending::nothing;
      answer_waiting_ = false;
      reads_since_fetch_ = 0;
      return;
    case kLightHeader:
      return;
    case kScreenFrame:
    case kMusicFrame:
      ++frames_;
      return;
    default:
      command_ = std::string(data);
      // The target is fixed together with the command, so selecting another slot later does not
      // redirect the answer.
      command_target_ = target_;
      answer_waiting_ = true;
      reads_since_command_ = 0;
      return;
  }
}

std::string DongleState::status(Clock::time_point now) {
  // Counted before the comparison: a wait of 0 is ready at the first status read, a wait of 2 at
  // the third.
  ++reads_since_command_;
  ++reads_since_fetch_;
  const bool keyboard = online(script_.keyboard, now);
  const bool mouse = online(script_.mouse, now);
  // A target that is neither code matches no slot, so its command never becomes read-ready.
  const bool slot_online =
      (command_target_ == kKeyboardCode && keyboard) || (command_target_ == kMouseCode && mouse);
  const bool read_ready = answer_waiting_ && slot_online && script_.read_wait != kNever &&
                          reads_since_command_ > script_.read_wait;
  const bool send_ready = script_.send_wait != kNever && reads_since_fetch_ > script_.send_wait;
  std::string reply(6, '\0');
  reply[0] = static_cast<char>(read_ready ? 0x01 : 0x00);
  // The presence bytes are inverted: 0 stands for a connected device.
  reply[3] = static_cast<char>(keyboard ? 0x00 : 0x01);
  reply[4] = static_cast<char>(mouse ? 0x00 : 0x01);
  reply[5] = static_cast<char>(send_ready ? 0x01 : 0x00);
  return reply;
}

std::string DongleState::reply(std::string_view request, Clock::time_point now) {
  if (request.empty()) return {};
  std::string reply(request.size(), '\0');
  reply[0] = request[0];
  // Each request serves one read; reading again without a new report gives zeros after the report
  // id.
  const auto pending = std::exchange(pending_, Pending::nothing);
  if (pending == Pending::status) {
    if (script_.fail_status_after_frames && !status_failed_ &&
        frames_ >= *script_.fail_status_after_frames) {
      status_failed_ = true;
      // This read skips status(), so it does not advance the wait counters.
      return {};
    }
    const auto body = status(now);
    // Byte 0 holds the report id, so a 3-byte request has room for only the first 2 status bytes.
    std::copy_n(body.begin(), std::min(body.size(), reply.size() - 1), reply.begin() + 1);
  } else if (pending == Pending::answer) {
    auto device = default_device(DeviceKind::keyboard, "slot");
    const auto& slot = command_target_ == kMouseCode ? script_.mouse : script_.keyboard;
    device.device_id = slot.device_id;
    device.light_mode = slot.light_mode;
    return feature_answer(device, command_, request);
  }
  return reply;
}

}  // namespace companions

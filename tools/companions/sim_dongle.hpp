#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace companions {

// One slot of a simulated 2.4 GHz receiver: the device it serves and when
// that device is connected, counted from the bridge's start.
struct DongleSlotScript {
  std::uint32_t device_id = 0;
  std::uint8_t light_mode = 0;
  // None: never online.
  std::optional<std::chrono::milliseconds> online_at{0};
  // None: stays online.
  std::optional<std::chrono::milliseconds> offline_at;
};

// A count that means never.
inline constexpr std::uint64_t kNever = UINT64_MAX;

// How a simulated receiver behaves.
struct DongleScript {
  DongleSlotScript keyboard{401, 0x15, std::chrono::milliseconds(0), std::nullopt};
  DongleSlotScript mouse{402, 0x16, std::chrono::milliseconds(0), std::nullopt};
  // Status replies that say "not send-ready" before each command is taken
  // (kNever: it never takes one).
  std::uint64_t send_wait = 0;
  // Status replies after a command that say "no answer yet" (kNever: none
  // ever comes).
  std::uint64_t read_wait = 0;
  // Once this many lighting frames have come, the next status read gets an
  // empty reply, once.
  std::optional<std::uint64_t> fail_status_after_frames;
};

// Applies the receiver setting `name` (keyboard_id, keyboard_mode,
// keyboard_online, keyboard_offline, the same for mouse_, send_wait,
// read_wait, fail_status_after_frames). None when `name` is not one of them;
// else the result, with a message that says what is wrong with `value`.
std::optional<std::expected<void, std::string>> apply_dongle_setting(DongleScript& script,
                                                                     std::string_view name,
                                                                     std::string_view value);

// What a simulated receiver remembers between calls: the target selected
// with F6, the command it was last sent, what the next read returns.
class DongleState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DongleState(const DongleScript& script, Clock::time_point started = Clock::now());

  // A feature report that reached the receiver (report id first): F7 asks
  // for the status, F6 selects a slot, FC asks for the answer, FE and the
  // 0E/0D frames are lighting, anything else is a command for the slot.
  void on_feature(std::string_view data, Clock::time_point now = Clock::now());

  // The reply to a feature read whose request is `request` (report id, then
  // zeros): the status or the answer that the last report asked for, zeros
  // otherwise, cut or zero-filled to the request's length.
  std::string reply(std::string_view request, Clock::time_point now = Clock::now());

 private:
  enum class Pending { nothing, status, answer };

  bool online(const DongleSlotScript& slot, Clock::time_point now) const;
  std::string status(Clock::time_point now);

  const DongleScript& script_;
  Clock::time_point started_;
  Pending pending_ = Pending::nothing;
  std::uint8_t target_ = 0x0D;
  std::string command_;
  std::uint8_t command_target_ = 0x0D;
  bool answer_waiting_ = false;
  std::uint64_t reads_since_command_ = 0;
  std::uint64_t reads_since_fetch_ = 0;
  std::uint64_t frames_ = 0;
  bool status_failed_ = false;
};

}  // namespace companions

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shared/types.hpp"

namespace io_qx_device {

// The byte-level side of the 2.4 GHz receiver's protocol: the reports it is
// sent and the reading of its status reply. Plain functions of their input
// that cannot fail, so they can be fed arbitrary bytes.

using Bytes = std::vector<std::uint8_t>;

// Whom a receiver's command is for; the values are those of the first three
// device types.
enum class DongleTarget : std::uint8_t { Keyboard = 0, Mouse = 1, Dongle = 2 };

// The state of one slot of the receiver as one status reply gives it.
struct SlotStatus {
  std::uint32_t value = 0;
  bool read_ready = false;
  bool online = false;
  bool send_ready = false;
  bool operator==(const SlotStatus&) const = default;
};

// Keyboard slot first, then mouse slot.
using SlotStatuses = std::pair<SlotStatus, SlotStatus>;

// The status query, F7.
Bytes status_query_report();

// The target selection: F6 and the target's code (0A keyboard, 05 mouse,
// 0D receiver).
Bytes target_selection_report(DongleTarget target);

// The fetch of an answer, FC.
Bytes fetch_report();

// Both slots from a status reply (report id first). A reply shorter than 7
// bytes, or none, reads as both slots all zero: offline, nothing ready.
SlotStatuses read_status(std::span<const std::uint8_t> reply);

// The ID in answer bytes 1 to 4, lowest first; none for an answer shorter
// than 5 bytes.
std::optional<std::uint32_t> id_from_answer(std::span<const std::uint8_t> answer);

// One lighting frame: the header report and the frame report after it.
struct DongleLightFrame {
  Bytes header;
  Bytes frame;
  bool operator==(const DongleLightFrame&) const = default;
};

// Screen: header FE 08 whatever the colour's length, frame 0E and the colour.
DongleLightFrame screen_light_frame(std::span<const std::uint8_t> colour);

// Music: frame 0D and the packed levels, header FE and the frame's length
// in its low 8 bits.
DongleLightFrame music_light_frame(const std::vector<float>& levels);

// What the receiver shows after a decision, from the two slots' modes.
struct DongleLightChoice {
  DongleTarget target = DongleTarget::Dongle;
  shared::LightMode mode = shared::LightMode::Other;
  bool operator==(const DongleLightChoice&) const = default;
};

// A keyboard mode other than Other decides, with the receiver as target when
// the mouse has the same mode and the keyboard otherwise; with the keyboard
// at Other the mouse's mode decides, target mouse. None when both are Other.
std::optional<DongleLightChoice> choose_light(shared::LightMode keyboard, shared::LightMode mouse);

}  // namespace io_qx_device

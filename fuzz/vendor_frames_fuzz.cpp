// The decoders of what devices send and the frames sent to them, per device
// kind: the vendor channel's command reports, the USB device's light-mode
// answers, the command frames with their checksums, and the music levels
// from the rhythm companion, the 2.4 GHz receiver's status replies and light
// frames, and the BLE device's input reports and writes. The first byte,
// modulo their number, picks the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "io_qx_device/ble_reports.hpp"
#include "io_qx_device/codec.hpp"
#include "io_qx_device/device_records.hpp"
#include "io_qx_device/dongle_wire.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

void vendor_command_report(Bytes report) {
  auto command = io_qx_device::decode_vendor_command(report);
  if (report.size() < 4 && command != io_qx_device::VendorCommand::Other) std::abort();
}

void usb_light_mode_answer(Bytes answer) {
  // An empty input stands for no answer at all.
  std::optional<std::vector<std::uint8_t>> reply;
  if (!answer.empty()) reply.emplace(answer.begin() + 1, answer.end());
  (void)io_qx_device::light_mode_from_reply(reply);
}

void usb_command_frame(Bytes input) {
  if (input.empty()) return;
  std::vector<std::uint8_t> command(input.begin() + 1, input.end());
  auto frame = io_qx_device::encode_frame(command, input[0]);
  if (frame.size() != std::max<std::size_t>(command.size(), 9)) std::abort();
  for (std::size_t i = 0; i < command.size(); ++i) {
    bool checksum_byte = (input[0] == io_qx_device::kChecksumByte7 && i == 7) ||
                         (input[0] == io_qx_device::kChecksumByte8 && i == 8);
    if (!checksum_byte && frame[i] != command[i]) std::abort();
  }
}

// Floats from raw bytes, as many as fit.
std::vector<float> levels_of(Bytes input) {
  std::vector<float> levels(input.size() / sizeof(float));
  if (!levels.empty()) std::memcpy(levels.data(), input.data(), levels.size() * sizeof(float));
  return levels;
}

void music_levels(Bytes input) {
  const auto levels = levels_of(input);
  auto bytes = io_qx_device::levels_to_bytes(levels);
  if (bytes.size() != levels.size()) std::abort();
  if (io_qx_device::pack_levels(bytes).size() != bytes.size() / 2) std::abort();
}

void dongle_status_reply(Bytes reply) {
  const auto [keyboard, mouse] = io_qx_device::read_status(reply);
  if (reply.size() < 7 &&
      (keyboard != io_qx_device::SlotStatus{} || mouse != io_qx_device::SlotStatus{})) {
    std::abort();
  }
  const auto id = io_qx_device::id_from_answer(reply);
  if (id.has_value() != (reply.size() >= 5)) std::abort();
}

void dongle_light_frames(Bytes input) {
  const auto screen = io_qx_device::screen_light_frame(input);
  if (screen.frame.size() != input.size() + 1) std::abort();
  const auto music = io_qx_device::music_light_frame(levels_of(input));
  if (music.header.size() != 2 ||
      music.header[1] != static_cast<std::uint8_t>(music.frame.size())) {
    std::abort();
  }
}

void ble_input_report(Bytes report) {
  const auto input = io_qx_device::classify_ble_report(report);
  if ((report.size() < 2) != (input.kind == io_qx_device::BleInput::Kind::too_short)) std::abort();
  if (input.kind == io_qx_device::BleInput::Kind::reply) {
    (void)io_qx_device::ble_id_from_reply(input.payload);
  }
}

void ble_light_reports(Bytes input) {
  const auto screen = io_qx_device::ble_screen_report(input);
  if (screen.size() != io_qx_device::BLE_LIGHT_PREFIX.size() + 1 + input.size()) std::abort();
  (void)io_qx_device::ble_music_report(levels_of(input));
}

// One entry per decoder; the dongle's and the BLE device's go at the end, so
// that the corpus entries of these keep their first byte.
constexpr void (*kDecoders[])(Bytes) = {
    vendor_command_report, usb_light_mode_answer, usb_command_frame, music_levels,
    dongle_status_reply,   dongle_light_frames,   ble_input_report,  ble_light_reports,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  constexpr std::size_t count = sizeof(kDecoders) / sizeof(kDecoders[0]);
  // Every first byte picks a decoder, so that no mutation of it is wasted.
  kDecoders[data[0] % count](Bytes(data + 1, size - 1));
  return 0;
}

#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hid.pb.h"
#include "sim_ble.hpp"
#include "sim_dongle.hpp"
#include "timeline.hpp"

namespace companions {

// What a simulated interface is; the kind gives the defaults of its settings.
enum class DeviceKind { keyboard, mouse, vendor, dongle, ble };

// One input report that a device's ListenToReports stream sends, `at` after
// the stream opened.
struct TimedReport {
  std::chrono::milliseconds at{0};
  std::string data;
};

// The answers to the light-mode query that mean Screen and Music.
inline constexpr std::uint8_t kModeScreen = 0x15;
inline constexpr std::uint8_t kModeMusic = 0x16;

// A count of silent reads that means every read.
inline constexpr std::uint64_t kAllReads = UINT64_MAX;

// One simulated HID interface: how the bridge announces it and how it answers.
struct SimDevice {
  std::string name;
  DeviceKind kind = DeviceKind::keyboard;
  hid::HidDevice hid;
  // Answered to the ID query 0x8F, little-endian.
  std::uint32_t device_id = 0;
  // Answered to the light-mode query 0x87.
  std::uint8_t light_mode = 0;
  // The first this many feature reads get an empty reply.
  std::uint64_t silent_reads = 0;
  // Every feature read is held until the client gives up on it.
  bool hung_reads = false;
  // How long each report call on the device takes before it answers.
  std::chrono::milliseconds reply_delay{0};
  // The lead byte of the vendor commands that a script names.
  std::uint8_t report_id = 5;
  std::vector<TimedReport> reports;
  StreamEnd listen_end;
  // Calls of these methods on this device answer with the status at once.
  std::map<std::string, grpc::Status, std::less<>> failures;
  // A receiver's slots and readiness (dongle kind only).
  DongleScript dongle;
  // How a BLE device answers its Writes.
  BleBehaviour ble;
};

// The device that a kind stands for by default, named `name`: its ids,
// strings, interface, usages and answers.
SimDevice default_device(DeviceKind kind, std::string name);

// A Windows-like HID path for a simulated interface named `name` with the ids
// and interface number of `hid`.
std::string simulated_path(const hid::HidDevice& hid, std::string_view name);

// The devices served without a script: a USB keyboard, a USB mouse, the
// keyboard's vendor command interface, a 2.4 GHz receiver and a BLE keyboard.
std::vector<SimDevice> default_devices();

// The reply to a feature read whose request data is `request` (the report id,
// then zeros), given the data of the last feature report the device received
// (empty when none came): the report id, then the answer to the command that
// report carried, cut or zero-filled to the request's length. A command other
// than 0x8F and 0x87 is answered with zeros.
std::string feature_answer(const SimDevice& device, std::string_view last_sent,
                           std::string_view request);

// The device's nine-byte answer to the ID query 0x8F (its ID, little-endian)
// or any other command (its light mode), checksummed as the commands are.
std::string answer_frame(const SimDevice& device, std::uint8_t command);

// The input report of a vendor command by its name (Start, Stop, ChengeLight,
// ChengeSideLight or Reset, any case): `report_id` and three command bytes.
// None for another name.
std::optional<std::string> vendor_command_report(std::string_view name, std::uint8_t report_id);

// True when `device` passes one of `filters`: each field a filter holds is
// equal; an absent field passes anything.
bool passes_filters(const hid::HidDevice& device,
                    const google::protobuf::RepeatedPtrField<hid::MonitoringFilter>& filters);

}  // namespace companions

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "device_fixture.hpp"
#include "io_qx_device/qx_hid_ble.hpp"

namespace qx_test {

using io_qx_device::QxHidBle;

inline constexpr char kBlePath[] = "ble-keyboard";
inline constexpr std::uint8_t kOutputId = 6;

// A BLE keyboard over `test`'s bridge stand-in, its output report of 20 bytes.
inline std::shared_ptr<QxHidBle> ble_device(DeviceFixture& test) {
  device_ops::DeviceInfo info;
  info.path = kBlePath;
  info.vendor_id = 0x1A2B;
  info.product_id = 0xB5;
  ondara_manager::OndaraReport output;
  output.set_report_id(kOutputId);
  output.set_report_count(20);
  output.set_report_type(ondara_manager::Output);
  info.reports = {output};
  return std::make_shared<QxHidBle>(std::move(info), test.env_);
}

// Makes the stand-in answer the BLE device's ID and light-mode queries on its
// report stream, as the device would (ID 305, Screen), while `answering`.
inline void answer_ble_queries(HidStandIn& bridge, const std::atomic<bool>& answering) {
  bridge.on_write([&answering](const std::string&, const Bytes& data) -> std::vector<Bytes> {
    if (data.size() < 3 || data[1] != 0x55 || !answering) return {};
    if (data[2] == 0x8F) return {{kOutputId, 0x55, 0x8F, 0x31, 0x01, 0x00, 0x00}};
    if (data[2] == 0x87) return {{kOutputId, 0x55, 0x87, 0x15}};
    return {};
  });
}

// The Writes whose data (after the report id) begins with `lead`.
inline std::vector<ReportCall> ble_writes(const HidStandIn& bridge, std::uint8_t lead) {
  std::vector<ReportCall> found;
  for (auto& call : bridge.calls("Write")) {
    if (call.data.size() > 1 && call.data[1] == lead) found.push_back(std::move(call));
  }
  return found;
}

// Starts `device`; true once its listener's stream is open (an older stream
// gone) and, when `ready`, the device has announced that it is ready, as it
// does in answer to the greeting that start sends.
inline bool start_ble(DeviceFixture& test, const QxHidBle& device, bool ready = true) {
  const auto before = test.bridge_.calls("ListenToReports").size();
  test.run(device.start());
  if (!eventually([&] {
        return test.bridge_.calls("ListenToReports").size() > before &&
               test.bridge_.open_listeners() == 1;
      })) {
    return false;
  }
  if (!ready) return true;
  test.bridge_.push_report(kBlePath, {kOutputId, 0x77});
  return eventually([&] { return test.run(device.device_ready()); });
}

// The tasks of `device` that sleep on the clock when it rests: all but the
// listener, which waits on its stream.
inline std::size_t ble_resting(DeviceFixture& test, const QxHidBle& device) {
  const auto tasks = test.run(device.running_tasks());
  return std::size_t{tasks.init} + tasks.init_restart + tasks.light + tasks.light_restart;
}

// Moves the clock to each next deadline, once every task of `device` rests
// and the reply to a query just written (while `answered`) has been queued,
// until `done` holds.
inline bool drive_ble_until(DeviceFixture& test, const QxHidBle& device,
                            const std::function<bool()>& done, bool answered = true,
                            int steps = 5000) {
  std::size_t queries = ble_writes(test.bridge_, 0x55).size();
  for (int step = 0; step < steps; ++step) {
    if (done()) return true;
    if (!eventually([&] { return test.at_rest_now(ble_resting(test, device)); })) return false;
    if (const auto written = ble_writes(test.bridge_, 0x55).size(); written > queries) {
      queries = written;
      if (answered && !eventually([&] { return test.run(device.queued_replies()) > 0; })) {
        return false;
      }
    }
    if (!test.clock_.advance_to_next()) return done();
  }
  return done();
}

// Starts `device` ready and drives its first cycle until it is lit.
inline bool light_ble(DeviceFixture& test, const QxHidBle& device) {
  return start_ble(test, device) &&
         drive_ble_until(test, device, [&] { return test.run(device.running_tasks()).light; });
}

}  // namespace qx_test

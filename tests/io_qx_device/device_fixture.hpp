#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../runtime/test_support.hpp"
#include "fake_bridge.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/qx_device.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/runtime.hpp"

namespace qx_test {

using io_qx_device::LightMode;
using io_qx_device::QxDevice;
using runtime::testing::eventually;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kReportId = 6;
inline constexpr char kUsbPath[] = "usb-keyboard";
inline constexpr char kUsbKey[] = "(1A2B|00C5)";

// A fresh device environment whose reports reach a FakeBridge through the
// real report operations, with short restart and retry pauses.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.timings.id_retry_pause = 30ms;
    env_.timings.restart_delay = 300ms;
    run([this]() -> runtime::Task<void> {
      auto channel = co_await rpc::Channel::connect(bridge_.endpoint());
      CO_ASSERT_TRUE(channel.has_value());
      shared::HidServiceClient client{*channel};
      std::string session_id = "test-session";
      auto state = co_await env_.hid_state->read();
      auto client_slot = co_await state->client->write();
      *client_slot = std::move(client);
      auto session_slot = co_await state->session_id->write();
      *session_slot = std::move(session_id);
    }());
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  static device_ops::DeviceInfo usb_info(std::uint32_t report_count = 64,
                                         std::string path = kUsbPath) {
    device_ops::DeviceInfo info;
    info.path = std::move(path);
    info.vendor_id = 0x1A2B;
    info.product_id = 0xC5;
    ondara_manager::OndaraReport input;
    input.set_report_id(1);
    input.set_report_count(8);
    input.set_report_type(ondara_manager::Input);
    ondara_manager::OndaraReport feature;
    feature.set_report_id(kReportId);
    feature.set_report_count(report_count);
    feature.set_report_type(ondara_manager::Feature);
    info.reports = {input, feature};
    return info;
  }

  std::shared_ptr<QxDevice> usb_device(std::uint32_t report_count = 64) {
    return std::make_shared<QxDevice>(usb_info(report_count), env_);
  }

  void publish(const std::string& key, shared::VendorCommand command) {
    run([this, key, command]() -> runtime::Task<void> {
      (co_await env_.vendor_data_channel->read())->sender.send({key, command});
    }());
  }

  // The lighting frames sent so far (SendFeatureReport data, report id
  // first, whose command byte is 0x0E or 0x0D), with their times.
  std::vector<ReportCall> frames() const {
    std::vector<ReportCall> found;
    for (auto& call : bridge_.calls("SendFeatureReport")) {
      if (call.data.size() > 1 && (call.data[1] == 0x0E || call.data[1] == 0x0D)) {
        found.push_back(std::move(call));
      }
    }
    return found;
  }
  std::size_t frames_after(Clock::time_point since) const {
    std::size_t count = 0;
    for (const auto& frame : frames()) count += frame.at > since ? 1 : 0;
    return count;
  }
  std::optional<Clock::time_point> first_frame_after(Clock::time_point since) const {
    for (const auto& frame : frames()) {
      if (frame.at > since) return frame.at;
    }
    return std::nullopt;
  }
  // True once frames flow again after `since`.
  bool streams_after(Clock::time_point since) const {
    return eventually([&] { return frames_after(since) >= 2; });
  }
  // True when no frame at all leaves within `quiet` from now (after any
  // frame already in flight has landed).
  bool stays_dark(std::chrono::milliseconds quiet = 400ms) const {
    std::this_thread::sleep_for(50ms);
    const auto since = Clock::now();
    std::this_thread::sleep_for(quiet);
    return frames_after(since) == 0;
  }

  LightMode light_mode_of(const QxDevice& device) { return run(device.light_mode()); }

  runtime::Runtime runtime_{4};
  FakeBridge bridge_;
  io_qx_device::DeviceEnv env_{
      .hid_state = std::make_shared<runtime::RwLock<shared::HidState>>(),
      .vendor_data_channel = std::make_shared<runtime::RwLock<shared::VendorDataChannel>>(
          shared::new_vendor_data_channel()),
      .rhythm_data = std::make_shared<runtime::RwLock<std::vector<float>>>(),
      .screen_color = std::make_shared<runtime::RwLock<std::vector<std::uint8_t>>>(),
      .os_version_class = std::make_shared<runtime::RwLock<std::uint8_t>>(0),
      .timings = {},
  };
};

// The feature report that carries `frame`: report id first, zero-filled to
// `report_count` bytes after it.
inline Bytes feature_report(Bytes frame, std::size_t report_count = 64) {
  frame.insert(frame.begin(), kReportId);
  frame.resize(report_count + 1, 0x00);
  return frame;
}

}  // namespace qx_test

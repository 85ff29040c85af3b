#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../runtime/test_support.hpp"
#include "hid_stand_in.hpp"
#include "io_qx_device/device_env.hpp"
#include "io_qx_device/qx_device.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace qx_test {

using hid_test::Bytes;
using hid_test::HidStandIn;
using hid_test::ReportCall;
using io_qx_device::LightMode;
using io_qx_device::QxDevice;
using runtime::testing::eventually;
using namespace std::chrono_literals;

inline constexpr std::uint8_t kReportId = 6;
inline constexpr char kUsbPath[] = "usb-keyboard";
// The key of the device that usb_info() describes; its ids and this text have to change together.
inline constexpr char kUsbKey[] = "(1A2B|00C5)";

// A fresh device environment with the product's pauses, whose reports reach
// the bridge stand-in through the real report operations. Its time is a
// ManualClock, so a pause lasts until the test moves the clock past it: a
// five-second restart costs nothing, and "nothing happens meanwhile" is seen
// with every task at rest, not guessed from a quiet moment.
class DeviceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    run([this]() -> runtime::Task<void> {
      auto channel = co_await rpc::Channel::connect(server_.endpoint());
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
    // Blocks the calling thread until the task ends and hands back its result.
    return runtime_.block_on(std::move(task));
  }

  // Runs `task` from a thread of its own while the clock moves to each next
  // deadline whenever the task and `others` more tasks sleep on it; its
  // value. For an operation that waits out pauses in the caller's task; as
  // it ends, the tasks it spawned may see one step more.
  template <class T>
  T run_through(runtime::Task<T> task, std::size_t others = 0) {
    auto outcome =
        std::async(std::launch::async, [&] { return runtime_.block_on(std::move(task)); });
    const auto done = [&] { return outcome.wait_for(0s) == std::future_status::ready; };
    while (!done()) {
      if (!eventually([&] { return done() || at_rest_now(others + 1); })) break;
      if (!done()) clock_.advance_to_next();
    }
    return outcome.get();
  }

  // True once exactly `sleepers` tasks sleep on the clock and no report call
  // is in flight at the bridge.
  bool at_rest(std::size_t sleepers) const {
    return eventually([&] { return at_rest_now(sleepers); });
  }
  bool at_rest_now(std::size_t sleepers) const {
    return clock_.sleepers() == sleepers && bridge_.calls_in_flight() == 0;
  }
  // Moves the clock by `span`, through every deadline on the way, each once
  // `sleepers` tasks rest.
  void pass(runtime::Duration span, std::size_t sleepers) {
    const auto until = clock_.now() + span;
    for (;;) {
      ASSERT_TRUE(at_rest(sleepers));
      const auto next = clock_.next_deadline();
      if (!next || *next > until) break;
      clock_.advance(*next - clock_.now());
    }
    clock_.advance(until - clock_.now());
  }
  // Moves the clock by `span` with nothing asleep on it.
  void pass_idle(runtime::Duration span) { pass(span, 0); }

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
  // The vendor channel keeps `capacity` items from now on (the product's
  // keeps one), so that items published back to back all reach a listener.
  void vendor_channel_capacity(std::size_t capacity) {
    runtime::Broadcast<shared::VendorData> channel(capacity);
    env_.vendor_data_channel =
        runtime::make_shared_cell(shared::VendorDataChannel{channel.sender(), channel.subscribe()});
  }

  void set_colour(Bytes colour) {
    run([this, colour]() -> runtime::Task<void> {
      *co_await env_.screen_color->write() = colour;
    }());
  }
  void set_levels(std::vector<float> levels) {
    run([this, levels]() -> runtime::Task<void> {
      *co_await env_.rhythm_data->write() = levels;
    }());
  }
  void set_os_class(std::uint8_t os_class) {
    run([this, os_class]() -> runtime::Task<void> {
      *co_await env_.os_version_class->write() = os_class;
    }());
  }

  // The USB lighting frames sent so far (SendFeatureReport data, report id
  // first, whose command byte is 0x0E or 0x0D).
  std::vector<ReportCall> frames() const {
    std::vector<ReportCall> found;
    for (auto& call : bridge_.calls("SendFeatureReport")) {
      if (call.data.size() > 1 && (call.data[1] == 0x0E || call.data[1] == 0x0D)) {
        found.push_back(std::move(call));
      }
    }
    return found;
  }

  LightMode light_mode_of(const QxDevice& device) { return run(device.light_mode()); }

  // Declared first: the runtime, which aborts the tasks sleeping on it, goes
  // before it.
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{4};
  HidStandIn bridge_;
  hid_test::StandInServer server_{bridge_};
  io_qx_device::DeviceEnv env_{
      .hid_state = runtime::make_shared_cell(shared::HidState{}),
      .vendor_data_channel = runtime::make_shared_cell(shared::new_vendor_data_channel()),
      .rhythm_data = runtime::make_shared_cell(std::vector<float>{}),
      .screen_color = runtime::make_shared_cell(std::vector<std::uint8_t>{}),
      .os_version_class = runtime::make_shared_cell(std::uint8_t{0}),
      .timings = {},
  };
};

// The feature report that carries `frame`: report id first, zero-filled to
// `report_count` bytes after it.
inline Bytes feature_report(Bytes frame, std::size_t report_count = 64) {
  // With the id in front, the size is report_count + 1. A nine-byte frame becomes 10 bytes and
  // then gets 55 zeros to reach 65; a frame longer than `report_count` would be cut.
  frame.insert(frame.begin(), kReportId);
  frame.resize(report_count + 1, 0x00);
  return frame;
}

}  // namespace qx_test

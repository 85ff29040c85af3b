#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "hid_devices.hpp"
#include "io_qx_device/qx_dongle.hpp"
#include "sim_dongle.hpp"

namespace qx_test {

using io_qx_device::DongleTarget;
using io_qx_device::QxDongle;

inline constexpr char kDonglePath[] = "dongle";

// A receiver played by the simulator's receiver logic behind the FakeBridge,
// with pauses short enough for tests.
class DongleFixture : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    env_.timings.poll_pause = std::chrono::milliseconds(5);
    env_.timings.send_settle = std::chrono::milliseconds(1);
    env_.timings.slot_id_pause = std::chrono::milliseconds(10);
    env_.timings.monitor_pause = std::chrono::milliseconds(100);
    bridge_.set_on_send([this](const std::string&, const Bytes& data) {
      std::lock_guard lock(sim_mutex_);
      if (sim_) sim_->on_feature(std::string(data.begin(), data.end()));
    });
    bridge_.set_answer([this](const std::string&, const Bytes&) -> std::optional<Bytes> {
      std::lock_guard lock(sim_mutex_);
      std::string request(65, '\0');
      request[0] = static_cast<char>(kReportId);
      const auto reply = sim_ ? sim_->reply(request) : std::string();
      return Bytes(reply.begin(), reply.end());
    });
    play(script_);
  }

  // Starts the receiver afresh with `script` (its clock from now).
  void play(const companions::DongleScript& script) {
    std::lock_guard lock(sim_mutex_);
    script_ = script;
    sim_.emplace(script_);
  }

  std::shared_ptr<QxDongle> dongle() {
    auto info = usb_info(64, kDonglePath);
    info.product_id = 0xC7;
    return std::make_shared<QxDongle>(std::move(info), env_);
  }

  // The data of the feature reports sent so far, report id and padding off.
  std::vector<Bytes> sent(std::size_t keep = 3) const {
    std::vector<Bytes> out;
    for (const auto& call : bridge_.calls()) {
      if (call.method != "SendFeatureReport") continue;
      out.emplace_back(call.data.begin() + 1,
                       call.data.begin() + 1 + std::min(keep, call.data.size() - 1));
    }
    return out;
  }
  std::size_t count_sent(std::uint8_t lead) const {
    std::size_t n = 0;
    for (const auto& data : sent(1)) n += data[0] == lead ? 1 : 0;
    return n;
  }

  std::mutex sim_mutex_;
  companions::DongleScript script_;
  std::optional<companions::DongleState> sim_;
};

}  // namespace qx_test

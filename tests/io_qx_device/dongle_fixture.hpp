#pragma once

#include <algorithm>
#include <functional>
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
using io_qx_device::SlotModes;

inline constexpr char kDonglePath[] = "dongle";
inline constexpr char kDongleKey[] = "(1A2B|00C7)";

// A receiver played by the simulator's receiver logic behind the bridge
// stand-in, on the manual clock: the simulated slots come and go at their
// scripted manual times.
class DongleFixture : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    bridge_.on_send([sim = sim_](const std::string&, const Bytes& data) {
      const std::lock_guard lock(sim->mutex);
      if (sim->state) sim->state->on_feature(std::string(data.begin(), data.end()), runtime::now());
    });
    bridge_.answer([sim = sim_](const std::string&, const Bytes&) -> std::optional<Bytes> {
      const std::lock_guard lock(sim->mutex);
      std::string request(65, '\0');
      request[0] = static_cast<char>(kReportId);
      const auto reply = sim->state ? sim->state->reply(request, runtime::now()) : std::string();
      return Bytes(reply.begin(), reply.end());
    });
    play(script_);
  }

  // Starts the receiver afresh with `script` (its clock from now).
  void play(const companions::DongleScript& script) {
    script_ = script;
    const std::lock_guard lock(sim_->mutex);
    sim_->state.emplace(script_, runtime::now());
  }

  std::shared_ptr<QxDongle> dongle() {
    auto info = usb_info(64, kDonglePath);
    info.product_id = 0xC7;
    return std::make_shared<QxDongle>(std::move(info), env_);
  }

  // Moves the clock to each next deadline, whenever a task sleeps on it and
  // no call is in flight, until `done` holds. The receiver's light task may
  // wait on the monitor's status query instead of sleeping, so a step does
  // not wait for every task to rest: the assertions here are about what is
  // sent and in which order, not about exact times.
  bool settle_until(const std::function<bool()>& done, int steps = 2000) {
    for (int step = 0; step < steps; ++step) {
      if (!eventually(
              [&] { return done() || (clock_.sleepers() > 0 && bridge_.calls_in_flight() == 0); }))
        return false;
      if (done()) return true;
      clock_.advance_to_next();
    }
    return done();
  }

  // The data of the feature reports sent so far, report id and padding off.
  std::vector<Bytes> sent(std::size_t keep = 3) const {
    std::vector<Bytes> out;
    for (const auto& call : bridge_.calls("SendFeatureReport")) {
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
  // The receiver's frame reports (0x0E or 0x0D after the report id) sent
  // after `since`, by their lead byte.
  std::vector<std::uint8_t> frames_since(runtime::TimePoint since) const {
    std::vector<std::uint8_t> leads;
    for (const auto& call : bridge_.calls("SendFeatureReport")) {
      if (call.at > since && (call.data[1] == 0x0E || call.data[1] == 0x0D)) {
        leads.push_back(call.data[1]);
      }
    }
    return leads;
  }
  // True once `count` frames with the lead byte `lead`, and no other, have
  // gone out since `since`.
  bool lit_with(std::uint8_t lead, runtime::TimePoint since, std::size_t count = 3) {
    return settle_until([&] {
             const auto leads = frames_since(since);
             return leads.size() >= count;
           }) &&
           std::ranges::all_of(frames_since(since), [&](std::uint8_t l) { return l == lead; });
  }

  companions::DongleScript script_;

 private:
  // Owned with the stand-in's handlers as well: the bridge and the tasks
  // that call it outlive this fixture's own members.
  struct Simulator {
    std::mutex mutex;
    std::optional<companions::DongleState> state;
  };
  std::shared_ptr<Simulator> sim_ = std::make_shared<Simulator>();
};

}  // namespace qx_test

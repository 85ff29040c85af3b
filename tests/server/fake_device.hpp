#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "device_ops/qx_device_ops.hpp"
#include "runtime/time.hpp"

namespace server_test {

// The calls that fake devices received, in order, as "name:operation".
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A device that records its calls. While `hold_stop` (`hold_start`) is set,
// stop() (start()) records "name:stopping" ("name:starting") and waits until
// it is cleared before it records its end.
class FakeDevice final : public device_ops::QxDeviceOps {
 public:
  FakeDevice(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}

  std::atomic<bool> hold_stop{false};
  std::atomic<bool> hold_start{false};

  runtime::Task<void> set_loop_check_status(bool is_start) const override {
    log_.add(name_ + (is_start ? ":loop_on" : ":loop_off"));
    co_return;
  }
  runtime::Task<void> set_light_mode(shared::LightMode mode) const override {
    log_.add(name_ + ":light_" + shared::debug(mode));
    co_return;
  }
  runtime::Task<void> start() const override {
    if (hold_start) {
      log_.add(name_ + ":starting");
      while (hold_start) co_await runtime::sleep(std::chrono::milliseconds(5));
    }
    log_.add(name_ + ":start");
  }
  runtime::Task<void> stop() const override {
    if (hold_stop) {
      log_.add(name_ + ":stopping");
      while (hold_stop) co_await runtime::sleep(std::chrono::milliseconds(5));
    }
    log_.add(name_ + ":stop");
  }
  runtime::Task<void> destroy() const override {
    log_.add(name_ + ":destroy");
    co_return;
  }

 private:
  std::string name_;
  CallLog& log_;
};

}  // namespace server_test

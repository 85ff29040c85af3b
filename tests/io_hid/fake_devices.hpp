#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io_hid/device_connect.hpp"
#include "runtime/time.hpp"

namespace hid_test {

// The calls that fake devices received, in order, as "name:operation".
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  // Returns a copy, so a test can walk the entries while fakes go on adding to the log.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Holds a fake's operation until it is opened; `waiting` says one has arrived.
struct Gate {
  std::atomic<bool> closed{false};
  // Set once an operation has found the gate closed, and not reset when the gate opens.
  std::atomic<bool> waiting{false};

  // Polls every 2 ms. The sleep suspends only the coroutine, not its thread, and gives an abort a
  // point at which to take effect.
  runtime::Task<void> pass() {
    while (closed) {
      waiting = true;
      co_await runtime::sleep(std::chrono::milliseconds(2));
    }
  }
};

// A device of any kind that records its calls under its name.
template <class Ops>
class FakeOps : public Ops {
 public:
  // Keeps a reference to the log, which must outlive the device.
  FakeOps(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}

  runtime::Task<void> set_loop_check_status(bool is_start) const override {
    record(is_start ? "loop_on" : "loop_off");
    co_return;
  }
  runtime::Task<void> set_light_mode(shared::LightMode mode) const override {
    record("light_" + shared::debug(mode));
    co_return;
  }
  runtime::Task<void> start() const override {
    record("start");
    co_await start_gate.pass();
  }
  runtime::Task<void> stop() const override {
    record("stop");
    co_return;
  }
  runtime::Task<void> destroy() const override {
    record("destroy");
    co_return;
  }

  // Mutable because the operations are const, while passing a gate changes it.
  mutable Gate start_gate;

 protected:
  void record(const std::string& operation) const { log_.add(name_ + ":" + operation); }

 private:
  std::string name_;
  CallLog& log_;
};

class FakeUsb final : public FakeOps<device_ops::UsbDeviceOps> {
 public:
  // An id of none stands for a device that gives no answer to the id query.
  FakeUsb(std::string name, CallLog& log, std::optional<std::uint32_t> id, shared::LightMode mode)
      : FakeOps(std::move(name), log), id_(id), mode_(mode) {}

  runtime::Task<std::optional<shared::LightMode>> detect() const override {
    record("detect");
    co_await id_gate.pass();
    if (!id_) co_return std::nullopt;
    co_return mode_;
  }
  runtime::Task<void> start_light_task(shared::LightMode mode) const override {
    record("start_light_task_" + shared::debug(mode));
    co_return;
  }

  mutable Gate id_gate;

 private:
  std::optional<std::uint32_t> id_;
  shared::LightMode mode_;
};

class FakeVendor final : public FakeOps<device_ops::VendorDeviceOps> {
 public:
  using FakeOps::FakeOps;

  runtime::Task<void> start_listener() const override {
    record("start_listener");
    co_await listener_gate.pass();
  }

  mutable Gate listener_gate;
};

using FakeKind = FakeOps<device_ops::QxDeviceOps>;

}  // namespace hid_test

#include "io_hid/hid_normal.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "io_hid/report_calls.hpp"
#include "io_hid/report_rules.hpp"
#include "runtime/console_line.hpp"
#include "runtime/time.hpp"

namespace io_hid {

namespace {

constexpr std::string_view kNoOutputReport = "❌ HID Normal Write: No output report found";
constexpr std::string_view kNoFeatureReport = "❌ HID Normal Write: No feature report found";

// A pause of `delay_ms`; nothing at all for 0. Nothing is locked meanwhile.
runtime::Task<void> pause(std::uint64_t delay_ms) {
  if (delay_ms == 0) co_return;
  using Duration = std::chrono::steady_clock::duration;
  // The longest wait the clock's duration can hold, in whole milliseconds. Converting a larger
  // delay would overflow, so it is capped instead: where the clock counts 64-bit nanoseconds,
  // anything above 9223372036854 ms becomes Duration::max().
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max());
  const auto wait = delay_ms > static_cast<std::uint64_t>(kLongest.count())
                        ? Duration::max()
                        : Duration(std::chrono::milliseconds(delay_ms));
  co_await runtime::sleep(wait);
}

runtime::Task<bool> send_report(runtime::Shared<shared::HidState> hid_state,
                                const device_ops::DeviceInfo& info,
                                std::span<const std::uint8_t> data, std::uint64_t delay_ms,
                                ReportUse use) {
  // The lighting loop sends one report a frame with no pause: neither the
  // pause nor a free lock costs a coroutine of its own then.
  if (delay_ms != 0) co_await pause(delay_ms);
  auto state = hid_state->try_read();
  if (!state) state.emplace(co_await hid_state->read());
  const auto* report = choose_report(info.reports, use);
  if (report == nullptr) {
    runtime::eprint_line(use == ReportUse::Output ? kNoOutputReport : kNoFeatureReport);
    co_return false;
  }
  auto bytes = report_data(*report, data);
  if (use == ReportUse::Output) {
    co_return co_await bridge_write(**state, info.path, std::move(bytes), info.flag);
  }
  co_return co_await bridge_send_feature_report(**state, info.path, std::move(bytes), info.flag);
}

}  // namespace

runtime::Task<std::optional<InputReportStream>> listen_to_reports(
    runtime::Shared<shared::HidState> hid_state, const device_ops::DeviceInfo& info) {
  auto state = co_await hid_state->read();
  co_return co_await bridge_listen_to_reports(*state, info.path, info.flag);
}

runtime::Task<bool> write_report(runtime::Shared<shared::HidState> hid_state,
                                 const device_ops::DeviceInfo& info,
                                 std::span<const std::uint8_t> data, std::uint64_t delay_ms) {
  return send_report(std::move(hid_state), info, data, delay_ms, ReportUse::Output);
}

runtime::Task<bool> send_feature_report(runtime::Shared<shared::HidState> hid_state,
                                        const device_ops::DeviceInfo& info,
                                        std::span<const std::uint8_t> data,
                                        std::uint64_t delay_ms) {
  return send_report(std::move(hid_state), info, data, delay_ms, ReportUse::Feature);
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> get_feature_report(
    runtime::Shared<shared::HidState> hid_state, const device_ops::DeviceInfo& info,
    std::uint64_t delay_ms) {
  co_await pause(delay_ms);
  auto state = co_await hid_state->read();
  const auto* report = choose_report(info.reports, ReportUse::Feature);
  if (report == nullptr) {
    runtime::eprint_line(kNoFeatureReport);
    co_return std::nullopt;
  }
  auto bytes = report_data(*report, {});
  co_return co_await bridge_get_feature_report(*state, info.path, std::move(bytes), info.flag);
}

runtime::Task<std::optional<InputReportStream>> listen_to_reports(
    const device_ops::DeviceInfo& info) {
  return listen_to_reports(shared::hid_state(), info);
}

runtime::Task<bool> write_report(const device_ops::DeviceInfo& info,
                                 std::span<const std::uint8_t> data, std::uint64_t delay_ms) {
  return write_report(shared::hid_state(), info, data, delay_ms);
}

runtime::Task<bool> send_feature_report(const device_ops::DeviceInfo& info,
                                        std::span<const std::uint8_t> data,
                                        std::uint64_t delay_ms) {
  return send_feature_report(shared::hid_state(), info, data, delay_ms);
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> get_feature_report(
    const device_ops::DeviceInfo& info, std::uint64_t delay_ms) {
  return get_feature_report(shared::hid_state(), info, delay_ms);
}

}  // namespace io_hid

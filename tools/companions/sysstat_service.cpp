/*
 * Answers GetSystemInfo with a JSON text from the script or a built-in report. The key handlers
 * write into the caller's SysstatScript, while the service takes its own by value, so keys applied
 * after construction do not reach it.
 */
#include "sysstat_service.hpp"

#include "script_values.hpp"
#include "stopping.hpp"

namespace companions {
namespace {

constexpr std::uint64_t kMaxReplyDelayMs = 600'000;

}  // namespace

void add_sysstat_keys(KeyHandlers& keys, SysstatScript& script) {
  keys["json"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    // Stored as given, with no check that it is valid JSON.
    script.json = value;
    return {};
  };
  keys["reply_delay_ms"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    auto delay = parse_uint(value, kMaxReplyDelayMs);
    if (!delay) return std::unexpected(delay.error());
    script.reply_delay = std::chrono::milliseconds(*delay);
    return {};
  };
}

std::string default_system_report() {
  return R"({"cpu":{"name":"Simulated CPU","cores":8,"usage_percent":12.5,"temperature_c":45.0},)"
         R"("memory":{"total_mb":16384,"used_mb":6144},)"
         R"("gpu":{"name":"Simulated GPU","usage_percent":3.0,"temperature_c":38.0}})";
}

SysstatService::SysstatService(SysstatScript script, const CommonSetup& setup)
    : script_(std::move(script)), setup_(setup) {
  // Filled in here so that GetSystemInfo can dereference it without a check.
  if (!script_.json) script_.json = default_system_report();
}

grpc::Status SysstatService::GetSystemInfo(grpc::ServerContext* context,
                                           const systeminfo::SystemInfoRequest*,
                                           systeminfo::SystemInfoReply* reply) {
  // Recorded first, so calls that fail by script or are cancelled during the delay count too. A
  // scripted failure returns without the delay.
  setup_.recorder().record("GetSystemInfo");
  if (auto failure = setup_.failure("GetSystemInfo")) return *failure;
  if (auto paused = pause_for(*context, script_.reply_delay); !paused.ok()) return paused;
  reply->set_json(*script_.json);
  return grpc::Status::OK;
}

}  // namespace companions

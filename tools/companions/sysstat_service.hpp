#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common_setup.hpp"
#include "systeminfo.grpc.pb.h"

namespace companions {

// What sysstat_host.exe answers: its JSON report (none given: a small
// plausible one) and how long it takes to answer.
struct SysstatScript {
  std::optional<std::string> json;
  std::chrono::milliseconds reply_delay{0};
};

// Adds the keys json (the report, often as a block) and reply_delay_ms.
void add_sysstat_keys(KeyHandlers& keys, SysstatScript& script);

// A small plausible system report.
std::string default_system_report();

class SysstatService final : public systeminfo::SystemInfoService::Service {
 public:
  SysstatService(SysstatScript script, const CommonSetup& setup);

  grpc::Status GetSystemInfo(grpc::ServerContext* context,
                             const systeminfo::SystemInfoRequest* request,
                             systeminfo::SystemInfoReply* reply) override;

 private:
  SysstatScript script_;
  const CommonSetup& setup_;
};

}  // namespace companions

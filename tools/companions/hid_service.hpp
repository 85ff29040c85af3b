#pragma once

#include "common_setup.hpp"
#include "hid.grpc.pb.h"

namespace companions {

// A plausible version of the bridge.
hid::VersionResponse default_version();

// What hidbridge_host.exe answers to GetVersion.
struct HidScript {
  hid::VersionResponse version = default_version();
};

// Adds the key version (<base> <git hash> <full version>).
void add_hid_keys(KeyHandlers& keys, HidScript& script);

// The HID bridge. Methods it does not override answer UNIMPLEMENTED.
class HidService final : public hid::HidService::Service {
 public:
  HidService(HidScript script, const CommonSetup& setup);

  grpc::Status GetVersion(grpc::ServerContext* context, const hid::VersionRequest* request,
                          hid::VersionResponse* response) override;

 private:
  HidScript script_;
  const CommonSetup& setup_;
};

}  // namespace companions

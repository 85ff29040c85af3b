#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common_setup.hpp"
#include "hid.grpc.pb.h"
#include "hid_script.hpp"

namespace companions {

// The methods of the bridge, as `fail` names them.
inline constexpr std::array<std::string_view, 6> kHidMethods = {
    "StartDeviceMonitoring", "ListenToReports",  "Write",
    "SendFeatureReport",     "GetFeatureReport", "GetVersion"};

// The HID bridge with its simulated devices. Every call is recorded; calls
// that name a path no device has answer NOT_FOUND.
class HidService final : public hid::HidService::Service {
 public:
  HidService(HidScript script, const CommonSetup& setup);

  grpc::Status StartDeviceMonitoring(grpc::ServerContext* context,
                                     const hid::StartDeviceMonitoringRequest* request,
                                     grpc::ServerWriter<hid::MonitoringResponse>* writer) override;

  grpc::Status ListenToReports(grpc::ServerContext* context,
                               const hid::ListenToReportsRequest* request,
                               grpc::ServerWriter<hid::InputReport>* writer) override;

  grpc::Status Write(grpc::ServerContext* context, const hid::WriteRequest* request,
                     hid::WriteResponse* response) override;

  grpc::Status SendFeatureReport(grpc::ServerContext* context,
                                 const hid::SendFeatureReportRequest* request,
                                 hid::SendFeatureReportResponse* response) override;

  grpc::Status GetFeatureReport(grpc::ServerContext* context,
                                const hid::GetFeatureReportRequest* request,
                                hid::FeatureReportResponse* response) override;

  grpc::Status GetVersion(grpc::ServerContext* context, const hid::VersionRequest* request,
                          hid::VersionResponse* response) override;

 private:
  // What a device remembers between calls.
  struct DeviceState {
    const SimDevice* device = nullptr;
    std::mutex mutex;
    std::string last_feature;
    std::uint64_t reads = 0;
    std::optional<DongleState> dongle;
    BleLink ble;
    // Between a scripted removal event and the next arrival of the device,
    // calls on its path answer NOT_FOUND, as for an unplugged device.
    std::atomic<bool> unplugged{false};
  };

  // Marks the devices that the events of `kind` remove or bring back.
  void follow_plugging(const MonitorItemKind& kind);

  // Waits the reply delay of the device at `path`, if it has one.
  void delay_reply(const std::string& path) const;

  // The state of the device at `path`, or the status the call answers with:
  // a failure scripted for `method` or NOT_FOUND.
  std::expected<DeviceState*, grpc::Status> device_for(std::string_view method,
                                                       const std::string& path);

  HidScript script_;
  const CommonSetup& setup_;
  std::map<std::string, DeviceState, std::less<>> devices_;
  std::atomic<std::uint64_t> streams_{0};
};

}  // namespace companions

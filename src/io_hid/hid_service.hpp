#pragma once

#include <expected>
#include <string_view>

#include "gen_proto/decode.hpp"
#include "hid.pb.h"
#include "rpc/client/server_stream.hpp"
#include "rpc/client/typed.hpp"
#include "rpc/status.hpp"
#include "runtime/task.hpp"
#include "shared/clients.hpp"

namespace io_hid {

// The typed calls of hid.HidService on a copy of the bridge's client. Each
// waits until the channel is ready; it fails with Unknown "Service was not
// ready: ..." when it cannot be, with Internal "Missing response message."
// for a unary reply without a message, with Internal and the decoder's text
// for a reply that does not decode, or with the status the bridge sent.

template <class Message>
struct DecodeHid {
  auto operator()(std::string_view bytes) const { return gen_proto::decode<Message>(bytes); }
};

// A ListenToReports stream; an item that does not decode ends it with an error.
using InputReportStream = rpc::TypedStream<hid::InputReport, DecodeHid<hid::InputReport>>;

runtime::Task<std::expected<hid::VersionResponse, rpc::Status>> call_get_version(
    shared::HidServiceClient client);

// The monitoring stream undecoded, so that its reader can skip an item that
// does not decode and read on.
runtime::Task<std::expected<rpc::ServerStream, rpc::Status>> call_start_device_monitoring(
    shared::HidServiceClient client, hid::StartDeviceMonitoringRequest request);

runtime::Task<std::expected<InputReportStream, rpc::Status>> call_listen_to_reports(
    shared::HidServiceClient client, hid::ListenToReportsRequest request);

runtime::Task<std::expected<hid::WriteResponse, rpc::Status>> call_write(
    shared::HidServiceClient client, hid::WriteRequest request);

runtime::Task<std::expected<hid::SendFeatureReportResponse, rpc::Status>> call_send_feature_report(
    shared::HidServiceClient client, hid::SendFeatureReportRequest request);

runtime::Task<std::expected<hid::FeatureReportResponse, rpc::Status>> call_get_feature_report(
    shared::HidServiceClient client, hid::GetFeatureReportRequest request);

}  // namespace io_hid

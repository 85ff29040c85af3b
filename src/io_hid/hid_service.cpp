/*
 * Binds the methods of hid.HidService to their paths and message types and leaves transport and
 * errors to the rpc layer. Unary calls and the input report stream go through typed helpers that
 * receive a DecodeHid for the reply, whereas the monitoring stream is handed back as raw items.
 * The functions are not coroutines themselves: they return the task that the helper or the channel
 * made, and the caller awaits it.
 */
#include "io_hid/hid_service.hpp"

#include <string>
#include <utility>

namespace io_hid {

runtime::Task<std::expected<hid::VersionResponse, rpc::Status>> call_get_version(
    shared::HidServiceClient client) {
  return rpc::unary_call<hid::VersionResponse>(std::move(client.channel),
                                               "/hid.HidService/GetVersion", hid::VersionRequest(),
                                               DecodeHid<hid::VersionResponse>());
}

runtime::Task<std::expected<rpc::ServerStream, rpc::Status>> call_start_device_monitoring(
    shared::HidServiceClient client, hid::StartDeviceMonitoringRequest request) {
  // server_stream takes the request as bytes, so it is serialized here, a step the typed helpers
  // are not asked for by the other calls.
  std::string bytes;
  request.SerializeToString(&bytes);
  return client.channel->server_stream("/hid.HidService/StartDeviceMonitoring", std::move(bytes));
}

runtime::Task<std::expected<InputReportStream, rpc::Status>> call_listen_to_reports(
    shared::HidServiceClient client, hid::ListenToReportsRequest request) {
  // The decoder travels with the stream, since items arrive long after this function has returned.
  return rpc::server_stream_call<hid::InputReport>(std::move(client.channel),
                                                   "/hid.HidService/ListenToReports", request,
                                                   DecodeHid<hid::InputReport>());
}

runtime::Task<std::expected<hid::WriteResponse, rpc::Status>> call_write(
    shared::HidServiceClient client, hid::WriteRequest request) {
  return rpc::unary_call<hid::WriteResponse>(std::move(client.channel), "/hid.HidService/Write",
                                             request, DecodeHid<hid::WriteResponse>());
}

runtime::Task<std::expected<hid::SendFeatureReportResponse, rpc::Status>> call_send_feature_report(
    shared::HidServiceClient client, hid::SendFeatureReportRequest request) {
  return rpc::unary_call<hid::SendFeatureReportResponse>(
      std::move(client.channel), "/hid.HidService/SendFeatureReport", request,
      DecodeHid<hid::SendFeatureReportResponse>());
}

runtime::Task<std::expected<hid::FeatureReportResponse, rpc::Status>> call_get_feature_report(
    shared::HidServiceClient client, hid::GetFeatureReportRequest request) {
  return rpc::unary_call<hid::FeatureReportResponse>(std::move(client.channel),
                                                     "/hid.HidService/GetFeatureReport", request,
                                                     DecodeHid<hid::FeatureReportResponse>());
}

}  // namespace io_hid

#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hid.grpc.pb.h"

namespace hid_test {

// A grpc++ server of hid.HidService for the tests: it records every request,
// answers the report calls as told, and serves each monitoring stream from a
// queue of its own that the test fills.
class HidStandIn final : public hid::HidService::Service {
 public:
  // Report calls (Write, SendFeatureReport, GetFeatureReport) answer with
  // this status from now on; none answers normally.
  void fail_reports(std::optional<grpc::Status> status);
  // While held, report calls wait before they answer.
  void hold_reports(bool hold);
  // Report calls that are waiting now.
  int held_reports() const;
  // The data of GetFeatureReport's reply.
  void feature_reply(std::string data);
  void version_reply(hid::VersionResponse reply);
  // The first StartDeviceMonitoring calls fail with this status.
  void refuse_monitoring(grpc::Status status);
  // The reports that each ListenToReports stream sends before it waits.
  void input_reports(std::vector<std::string> reports);

  // Sends `item` on the `call`-th monitoring stream (counted from 0).
  void push(std::size_t call, hid::MonitoringResponse item);
  // Ends the `call`-th monitoring stream with OK once its items are sent.
  void end(std::size_t call);
  // Ends every monitoring stream, those still to come included, so the
  // server can shut down at once.
  void end_all();

  std::vector<hid::StartDeviceMonitoringRequest> monitoring_requests() const;
  std::vector<hid::WriteRequest> writes() const;
  std::vector<hid::SendFeatureReportRequest> feature_sends() const;
  std::vector<hid::GetFeatureReportRequest> feature_gets() const;
  std::vector<hid::ListenToReportsRequest> listens() const;
  // Monitoring streams whose handler still runs.
  int open_streams() const;

  grpc::Status StartDeviceMonitoring(grpc::ServerContext* context,
                                     const hid::StartDeviceMonitoringRequest* request,
                                     grpc::ServerWriter<hid::MonitoringResponse>* writer) override;
  grpc::Status ListenToReports(grpc::ServerContext* context,
                               const hid::ListenToReportsRequest* request,
                               grpc::ServerWriter<hid::InputReport>* writer) override;
  grpc::Status Write(grpc::ServerContext* context, const hid::WriteRequest* request,
                     hid::WriteResponse* reply) override;
  grpc::Status SendFeatureReport(grpc::ServerContext* context,
                                 const hid::SendFeatureReportRequest* request,
                                 hid::SendFeatureReportResponse* reply) override;
  grpc::Status GetFeatureReport(grpc::ServerContext* context,
                                const hid::GetFeatureReportRequest* request,
                                hid::FeatureReportResponse* reply) override;
  grpc::Status GetVersion(grpc::ServerContext* context, const hid::VersionRequest* request,
                          hid::VersionResponse* reply) override;

 private:
  struct Stream {
    std::deque<hid::MonitoringResponse> items;
    bool ended = false;
  };
  Stream& stream(std::size_t call);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  void wait_while_held(std::unique_lock<std::mutex>& lock);
  grpc::Status answer_report();

  std::optional<grpc::Status> report_failure_;
  bool hold_reports_ = false;
  int held_reports_ = 0;
  std::string feature_reply_;
  hid::VersionResponse version_;
  std::optional<grpc::Status> monitoring_refusal_;
  std::vector<std::string> input_reports_;
  std::deque<Stream> streams_;
  int open_streams_ = 0;
  bool ending_ = false;
  std::vector<hid::StartDeviceMonitoringRequest> monitoring_requests_;
  std::vector<hid::WriteRequest> writes_;
  std::vector<hid::SendFeatureReportRequest> sends_;
  std::vector<hid::GetFeatureReportRequest> gets_;
  std::vector<hid::ListenToReportsRequest> listens_;
};

// A grpc++ server of `service` on an ephemeral loopback port.
class StandInServer {
 public:
  explicit StandInServer(grpc::Service& service);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "http://127.0.0.1:<port>", for the manager's channel.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace hid_test

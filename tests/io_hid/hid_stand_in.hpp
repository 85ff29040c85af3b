#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hid.grpc.pb.h"
#include "runtime/time.hpp"

namespace hid_test {

using Bytes = std::vector<std::uint8_t>;

// One report call (Write, SendFeatureReport, GetFeatureReport or
// ListenToReports) as it reached the bridge.
struct ReportCall {
  std::string method;
  std::string path;
  Bytes data;
  bool flag = false;
  std::string session_id;
  // runtime::now() when it arrived: under a test's ManualClock, the manual
  // time.
  runtime::TimePoint at;
};

// The HID bridge of the unit tests, a grpc++ server of hid.HidService: it
// records every report call, plays the devices' feature reports and input
// report streams, and serves each monitoring stream from a queue of its own
// that the test fills.
class HidStandIn final : public hid::HidService::Service {
 public:
  // The reply to GetFeatureReport (report id first) from the path and the
  // data last sent there; none fails the call.
  using Answer = std::function<std::optional<Bytes>(const std::string& path, const Bytes& last)>;

  // A device with this ID and light-mode code: 0x8F gives the ID, 0x87 the
  // code, each behind the report id and the command byte; anything else the
  // report id alone.
  static Answer device(std::uint32_t id, std::uint8_t mode_code);

  // GetFeatureReport answers with `answer` from now on (by default the
  // device with ID 305 in Screen mode).
  void answer(Answer answer);
  // ... or with `data` whatever was sent.
  void feature_reply(Bytes data);
  // Called with every SendFeatureReport that is taken (not failed), under
  // the stand-in's lock: it must not call the stand-in.
  void on_send(std::function<void(const std::string& path, const Bytes& data)> on_send);
  // Called with every Write that is taken, under the stand-in's lock: the
  // input reports it gives are queued for the Write's path, as a device
  // answers on its report stream.
  void on_write(
      std::function<std::vector<Bytes>(const std::string& path, const Bytes& data)> answer);
  // Calls of `method` answer `status` from now on, after they are recorded;
  // none answers normally. fail_reports does so for all four report calls.
  void fail(const std::string& method, std::optional<grpc::Status> status);
  void fail_reports(std::optional<grpc::Status> status);
  // While held, Write, SendFeatureReport and GetFeatureReport wait before
  // they answer.
  void hold_reports(bool hold);
  int held_reports() const;
  // Report calls whose answer has not gone out yet, held ones included.
  int calls_in_flight() const;

  // The report calls so far, in the order they arrived; those of `method`.
  std::vector<ReportCall> calls() const;
  std::vector<ReportCall> calls(std::string_view method) const;
  void clear_calls();

  // Queues an input report for the ListenToReports streams of `path`; the
  // first stream that reads it takes it.
  void push_report(const std::string& path, Bytes data);
  // Ends the ListenToReports streams of `path` with OK once their queue is
  // empty.
  void end_reports(const std::string& path);
  // ListenToReports streams whose handler still runs.
  int open_listeners() const;

  void version_reply(hid::VersionResponse reply);
  // The next StartDeviceMonitoring call fails with this status.
  void refuse_monitoring(grpc::Status status);
  // Sends `item` on the `call`-th monitoring stream (counted from 0).
  void push(std::size_t call, hid::MonitoringResponse item);
  // Ends the `call`-th monitoring stream with OK once its items are sent.
  void end(std::size_t call);
  // Ends every stream, those still to come included, so the server can shut
  // down at once.
  void end_all();
  std::vector<hid::StartDeviceMonitoringRequest> monitoring_requests() const;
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
  // Records the call and, while reports are held, waits; then the status
  // the call answers. Called with the lock held.
  template <class Request>
  grpc::Status take(std::unique_lock<std::mutex>& lock, const std::string& method,
                    const Request& request);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_ = device(305, 0x15);
  std::function<void(const std::string&, const Bytes&)> on_send_;
  std::function<std::vector<Bytes>(const std::string&, const Bytes&)> on_write_;
  std::map<std::string, grpc::Status, std::less<>> failures_;
  bool hold_reports_ = false;
  int held_reports_ = 0;
  int in_flight_ = 0;
  std::vector<ReportCall> calls_;
  std::map<std::string, Bytes> last_sent_;
  std::map<std::string, std::deque<Bytes>> reports_;
  std::map<std::string, bool> reports_ended_;
  int open_listeners_ = 0;
  hid::VersionResponse version_;
  std::optional<grpc::Status> monitoring_refusal_;
  std::deque<Stream> streams_;
  int open_streams_ = 0;
  bool ending_ = false;
  std::vector<hid::StartDeviceMonitoringRequest> monitoring_requests_;
};

// A grpc++ server of `stand_in` on an ephemeral loopback port. It ends the
// stand-in's streams as it goes, so that it shuts down at once.
class StandInServer {
 public:
  explicit StandInServer(HidStandIn& stand_in);
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "http://127.0.0.1:<port>", for the manager's channel.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  HidStandIn& stand_in_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace hid_test

#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hid.grpc.pb.h"

namespace qx_test {

using Bytes = std::vector<std::uint8_t>;

// One report call that reached the bridge.
struct ReportCall {
  std::string method;  // "SendFeatureReport", "GetFeatureReport" or "Write"
  std::string path;
  Bytes data;
  std::string session_id;
  std::chrono::steady_clock::time_point at;
};

// A grpc++ hid.HidService on an ephemeral loopback port that plays the
// devices: it records every feature report call and answers GetFeatureReport
// with whatever `answer` makes of the last data sent to that path.
class FakeBridge final : public hid::HidService::Service {
 public:
  // The reply to GetFeatureReport (report id first), or a status to fail it.
  using Answer = std::function<std::optional<Bytes>(const std::string& path, const Bytes& last)>;

  FakeBridge();
  ~FakeBridge() override;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A device with this ID and light-mode code: 0x8F gives the ID, 0x87 the
  // code, each behind the report id and the command byte.
  static Answer device(std::uint32_t id, std::uint8_t mode_code);

  void set_answer(Answer answer);
  // Called with every feature report that is taken (not failed), under the
  // bridge's lock: it must not call the bridge.
  void set_on_send(std::function<void(const std::string& path, const Bytes& data)> on_send);
  void fail_sends(bool fail);

  std::vector<ReportCall> calls() const;
  std::vector<ReportCall> calls(const std::string& method) const;
  void clear_calls();

  // Queues an input report for the ListenToReports stream of `path`.
  void push_report(const std::string& path, Bytes data);
  // Ends the ListenToReports streams of `path` with OK.
  void end_reports(const std::string& path);
  int open_listeners() const;
  // How many ListenToReports calls were made, ended ones included.
  int listen_calls() const;

  grpc::Status SendFeatureReport(grpc::ServerContext* context,
                                 const hid::SendFeatureReportRequest* request,
                                 hid::SendFeatureReportResponse* response) override;
  grpc::Status GetFeatureReport(grpc::ServerContext* context,
                                const hid::GetFeatureReportRequest* request,
                                hid::FeatureReportResponse* response) override;
  // Records the output report; fails like the feature sends.
  grpc::Status Write(grpc::ServerContext* context, const hid::WriteRequest* request,
                     hid::WriteResponse* response) override;
  grpc::Status ListenToReports(grpc::ServerContext* context,
                               const hid::ListenToReportsRequest* request,
                               grpc::ServerWriter<hid::InputReport>* writer) override;

 private:
  void record(const std::string& method, const std::string& path, const std::string& data,
              const std::string& session_id);

  mutable std::mutex mutex_;
  std::condition_variable reports_changed_;
  Answer answer_ = device(305, 0x15);
  std::function<void(const std::string&, const Bytes&)> on_send_;
  bool fail_sends_ = false;
  std::vector<ReportCall> calls_;
  std::map<std::string, Bytes> last_sent_;
  std::map<std::string, std::deque<Bytes>> reports_;
  std::map<std::string, bool> reports_ended_;
  int open_listeners_ = 0;
  int listen_calls_ = 0;
  bool shutting_down_ = false;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace qx_test

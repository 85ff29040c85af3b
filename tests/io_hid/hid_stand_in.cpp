#include "hid_stand_in.hpp"

#include <utility>

namespace hid_test {

namespace {

// How often a waiting stream looks whether its client has gone.
constexpr auto kPoll = std::chrono::milliseconds(20);

Bytes bytes_of(const std::string& data) {
  return Bytes(data.begin(), data.end());
}

}  // namespace

HidStandIn::Answer HidStandIn::device(std::uint32_t id, std::uint8_t mode_code) {
  return [id, mode_code](const std::string&, const Bytes& last) -> std::optional<Bytes> {
    const std::uint8_t report_id = last.empty() ? 0 : last[0];
    const std::uint8_t command = last.size() > 1 ? last[1] : 0;
    if (command == 0x8F) {
      return Bytes{report_id,
                   0x8F,
                   static_cast<std::uint8_t>(id),
                   static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id >> 16),
                   static_cast<std::uint8_t>(id >> 24)};
    }
    if (command == 0x87) return Bytes{report_id, 0x87, mode_code};
    return Bytes{report_id};
  };
}

void HidStandIn::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void HidStandIn::feature_reply(Bytes data) {
  answer([data](const std::string&, const Bytes&) -> std::optional<Bytes> { return data; });
}

void HidStandIn::on_send(std::function<void(const std::string&, const Bytes&)> on_send) {
  std::lock_guard lock(mutex_);
  on_send_ = std::move(on_send);
}

void HidStandIn::on_write(
    std::function<std::vector<Bytes>(const std::string&, const Bytes&)> answer) {
  std::lock_guard lock(mutex_);
  on_write_ = std::move(answer);
}

void HidStandIn::fail(const std::string& method, std::optional<grpc::Status> status) {
  std::lock_guard lock(mutex_);
  if (status) {
    failures_.insert_or_assign(method, *status);
  } else {
    failures_.erase(method);
  }
}

void HidStandIn::fail_reports(std::optional<grpc::Status> status) {
  for (const char* method : {"Write", "SendFeatureReport", "GetFeatureReport", "ListenToReports"}) {
    fail(method, status);
  }
}

void HidStandIn::hold_reports(bool hold) {
  std::lock_guard lock(mutex_);
  hold_reports_ = hold;
  changed_.notify_all();
}

// Lets a test wait until a call is really being held before it goes on.
int HidStandIn::held_reports() const {
  std::lock_guard lock(mutex_);
  return held_reports_;
}

int HidStandIn::calls_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::vector<ReportCall> HidStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ReportCall> HidStandIn::calls(std::string_view method) const {
  std::vector<ReportCall> matching;
  for (auto& call : calls()) {
    if (call.method == method) matching.push_back(std::move(call));
  }
  return matching;
}

void HidStandIn::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void HidStandIn::push_report(const std::string& path, Bytes data) {
  std::lock_guard lock(mutex_);
  reports_[path].push_back(std::move(data));
  changed_.notify_all();
}

void HidStandIn::end_reports(const std::string& path) {
  std::lock_guard lock(mutex_);
  reports_ended_[path] = true;
  changed_.notify_all();
}

int HidStandIn::open_listeners() const {
  std::lock_guard lock(mutex_);
  return open_listeners_;
}

void HidStandIn::version_reply(hid::VersionResponse reply) {
  std::lock_guard lock(mutex_);
  version_ = std::move(reply);
}

void HidStandIn::refuse_monitoring(grpc::Status status) {
  std::lock_guard lock(mutex_);
  monitoring_refusal_ = std::move(status);
}

// Needs the mutex held. Creates missing queues up to `call`, so a test can push items for a call
// that has not arrived: asking for 2 at first creates 0, 1 and 2.
HidStandIn::Stream& HidStandIn::stream(std::size_t call) {
  while (streams_.size() <= call) streams_.emplace_back();
  return streams_[call];
}

void HidStandIn::push(std::size_t call, hid::MonitoringResponse item) {
  std::lock_guard lock(mutex_);
  stream(call).items.push_back(std::move(item));
  changed_.notify_all();
}

// Items already queued are still sent, because the handler empties the queue before it looks at
// this flag.
void HidStandIn::end(std::size_t call) {
  std::lock_guard lock(mutex_);
  stream(call).ended = true;
  changed_.notify_all();
}

void HidStandIn::end_all() {
  std::lock_guard lock(mutex_);
  ending_ = true;
  changed_.notify_all();
}

std::vector<hid::StartDeviceMonitoringRequest> HidStandIn::monitoring_requests() const {
  std::lock_guard lock(mutex_);
  return monitoring_requests_;
}

int HidStandIn::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

template <class Request>
grpc::Status HidStandIn::take(std::unique_lock<std::mutex>& lock, const std::string& method,
                              const Request& request) {
  calls_.push_back({method, request.path(), bytes_of(request.data()), request.flag(),
                    request.session_id(), runtime::now()});
  ++held_reports_;
  changed_.wait(lock, [this] { return !hold_reports_; });
  --held_reports_;
  const auto failure = failures_.find(method);
  return failure == failures_.end() ? grpc::Status::OK : failure->second;
}

grpc::Status HidStandIn::StartDeviceMonitoring(
    grpc::ServerContext* context, const hid::StartDeviceMonitoringRequest* request,
    grpc::ServerWriter<hid::MonitoringResponse>* writer) {
  std::unique_lock lock(mutex_);
  // The number of earlier requests is this call's index. A refused call uses one up too: if call 0
  // is refused, the retry reads queue 1.
  const auto call = monitoring_requests_.size();
  monitoring_requests_.push_back(*request);
  if (monitoring_refusal_) return *std::exchange(monitoring_refusal_, std::nullopt);
  ++open_streams_;
  // Lets the client see the stream open before there is any item to send.
  writer->SendInitialMetadata();
  for (;;) {
    auto& queue = stream(call);
    if (!queue.items.empty()) {
      auto item = std::move(queue.items.front());
      queue.items.pop_front();
      // Write can block on a slow client, so the mutex is released to keep push() and the other
      // calls going.
      lock.unlock();
      const bool written = writer->Write(item);
      lock.lock();
      // A failed write means that the stream is broken, so the remaining items are dropped.
      if (!written) break;
      continue;
    }
    if (queue.ended || ending_ || context->IsCancelled()) break;
    changed_.wait_for(lock, kPoll);
  }
  --open_streams_;
  changed_.notify_all();
  return grpc::Status::OK;
}

grpc::Status HidStandIn::ListenToReports(grpc::ServerContext* context,
                                         const hid::ListenToReportsRequest* request,
                                         grpc::ServerWriter<hid::InputReport>* writer) {
  std::unique_lock lock(mutex_);
  calls_.push_back({"ListenToReports",
                    request->path(),
                    {},
                    request->flag(),
                    request->session_id(),
                    runtime::now()});
  if (const auto failure = failures_.find("ListenToReports"); failure != failures_.end()) {
    return failure->second;
  }
  ++open_listeners_;
  writer->SendInitialMetadata();
  const auto& path = request->path();
  for (;;) {
    auto& queue = reports_[path];
    if (!queue.empty()) {
      hid::InputReport report;
      report.set_data(std::string(queue.front().begin(), queue.front().end()));
      queue.pop_front();
      lock.unlock();
      const bool written = writer->Write(report);
      lock.lock();
      if (!written) break;
      continue;
    }
    if (reports_ended_[path] || ending_ || context->IsCancelled()) break;
    changed_.wait_for(lock, kPoll);
  }
  --open_listeners_;
  return grpc::Status::OK;
}

grpc::Status HidStandIn::Write(grpc::ServerContext*, const hid::WriteRequest* request,
                               hid::WriteResponse*) {
  std::unique_lock lock(mutex_);
  ++in_flight_;
  const auto status = take(lock, "Write", *request);
  if (status.ok() && on_write_) {
    auto& queue = reports_[request->path()];
    for (auto& report : on_write_(request->path(), bytes_of(request->data()))) {
      queue.push_back(std::move(report));
    }
    changed_.notify_all();
  }
  --in_flight_;
  return status;
}

grpc::Status HidStandIn::SendFeatureReport(grpc::ServerContext*,
                                           const hid::SendFeatureReportRequest* request,
                                           hid::SendFeatureReportResponse*) {
  std::unique_lock lock(mutex_);
  ++in_flight_;
  const auto status = take(lock, "SendFeatureReport", *request);
  if (status.ok()) {
    auto& last = last_sent_[request->path()];
    last = bytes_of(request->data());
    if (on_send_) on_send_(request->path(), last);
  }
  --in_flight_;
  return status;
}

grpc::Status HidStandIn::GetFeatureReport(grpc::ServerContext*,
                                          const hid::GetFeatureReportRequest* request,
                                          hid::FeatureReportResponse* reply) {
  std::unique_lock lock(mutex_);
  ++in_flight_;
  auto status = take(lock, "GetFeatureReport", *request);
  if (status.ok()) {
    const auto data = answer_(request->path(), last_sent_[request->path()]);
    if (data) {
      reply->set_data(std::string(data->begin(), data->end()));
    } else {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "no answer");
    }
  }
  --in_flight_;
  return status;
}

grpc::Status HidStandIn::GetVersion(grpc::ServerContext*, const hid::VersionRequest*,
                                    hid::VersionResponse* reply) {
  std::lock_guard lock(mutex_);
  *reply = version_;
  return grpc::Status::OK;
}

StandInServer::StandInServer(HidStandIn& stand_in) : stand_in_(stand_in) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&stand_in_);
  server_ = builder.BuildAndStart();
}

StandInServer::~StandInServer() {
  stand_in_.end_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace hid_test

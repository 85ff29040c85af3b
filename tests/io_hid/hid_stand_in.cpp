/*
 * A scripted gRPC server side of the HID bridge: the test's thread sets replies, failures and
 * stream items, and gRPC's handler threads answer from them and record the requests. One mutex
 * guards all of that state, and a condition variable wakes handlers that wait for a change. Report
 * calls record their request first, then wait while they are held, and only then work out their
 * answer. The two streaming calls stay open until the client goes or the test ends them.
 */
#include "hid_stand_in.hpp"

#include <thread>
#include <utility>

namespace hid_test {

namespace {

// A client's cancellation does not signal the condition variable, so streams look for it at this
// interval.
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

// Applies to writes, feature reports and new listens until it is set to none again; a monitoring
// refusal, in contrast, is used up by one call.
void HidStandIn::fail_reports(std::optional<grpc::Status> status) {
  std::lock_guard lock(mutex_);
  report_failure_ = std::move(status);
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

// Needs the mutex held through `lock`. The wait gives it up, so the test can still release the
// hold. Without a hold the count goes up and down under the lock, and no reader sees the change.
void HidStandIn::wait_while_held(std::unique_lock<std::mutex>& lock) {
  ++held_reports_;
  changed_.wait(lock, [this] { return !hold_reports_; });
  --held_reports_;
}

// Called with the mutex held.
grpc::Status HidStandIn::answer_report() {
  // Read after the hold, so a failure set while a call is held still decides its answer.
  return report_failure_.value_or(grpc::Status::OK);
}

void HidStandIn::feature_reply(std::string data) {
  std::lock_guard lock(mutex_);
  feature_reply_ = std::move(data);
}

void HidStandIn::version_reply(hid::VersionResponse reply) {
  std::lock_guard lock(mutex_);
  version_ = std::move(reply);
}

void HidStandIn::refuse_monitoring(grpc::Status status) {
  std::lock_guard lock(mutex_);
  monitoring_refusal_ = std::move(status);
}

void HidStandIn::input_reports(std::vector<std::string> reports) {
  std::lock_guard lock(mutex_);
  input_reports_ = std::move(reports);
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

std::vector<hid::WriteRequest> HidStandIn::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<hid::SendFeatureReportRequest> HidStandIn::feature_sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

std::vector<hid::GetFeatureReportRequest> HidStandIn::feature_gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

std::vector<hid::ListenToReportsRequest> HidStandIn::listens() const {
  std::lock_guard lock(mutex_);
  return listens_;
}

int HidStandIn::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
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
  std::vector<std::string> reports;
  {
    std::lock_guard lock(mutex_);
    listens_.push_back(*request);
    if (report_failure_) return *report_failure_;
    // Copied under the lock, so the writes below run without it.
    reports = input_reports_;
  }
  writer->SendInitialMetadata();
  for (auto& data : reports) {
    hid::InputReport report;
    report.set_data(std::move(data));
    writer->Write(report);
  }
  // After the last report the stream stays open, as a quiet device's would.
  while (!context->IsCancelled()) {
    {
      std::lock_guard lock(mutex_);
      if (ending_) break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return grpc::Status::OK;
}

grpc::Status HidStandIn::Write(grpc::ServerContext*, const hid::WriteRequest* request,
                               hid::WriteResponse*) {
  std::unique_lock lock(mutex_);
  writes_.push_back(*request);
  wait_while_held(lock);
  return answer_report();
}

grpc::Status HidStandIn::SendFeatureReport(grpc::ServerContext*,
                                           const hid::SendFeatureReportRequest* request,
                                           hid::SendFeatureReportResponse*) {
  std::unique_lock lock(mutex_);
  sends_.push_back(*request);
  wait_while_held(lock);
  return answer_report();
}

grpc::Status HidStandIn::GetFeatureReport(grpc::ServerContext*,
                                          const hid::GetFeatureReportRequest* request,
                                          hid::FeatureReportResponse* reply) {
  std::unique_lock lock(mutex_);
  gets_.push_back(*request);
  wait_while_held(lock);
  // Filled in after the hold, so a reply that was changed meanwhile is the one sent.
  reply->set_data(feature_reply_);
  return answer_report();
}

grpc::Status HidStandIn::GetVersion(grpc::ServerContext*, const hid::VersionRequest*,
                                    hid::VersionResponse* reply) {
  std::lock_guard lock(mutex_);
  *reply = version_;
  return grpc::Status::OK;
}

StandInServer::StandInServer(grpc::Service& service) {
  grpc::ServerBuilder builder;
  // Port 0 makes the system choose a free port, which is stored in port_ once the server has
  // started.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&service);
  server_ = builder.BuildAndStart();
}

StandInServer::~StandInServer() {
  // Calls still open after five seconds are cancelled. Without a deadline the shutdown would wait
  // for as long as a stream stays open.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace hid_test

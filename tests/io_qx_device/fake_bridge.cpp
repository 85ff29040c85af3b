/*
 * Plays the HID service over a real gRPC server on the loopback interface, so that the device code
 * under test talks to it as a normal client. Feature sends are logged and remembered per path, and
 * a later read turns the last send into a reply through answer_. Input reports take another way:
 * tests queue them per path and ListenToReports streams them out. Handlers run on server threads
 * while tests change the settings, so one mutex guards the shared state.
 */
#include "fake_bridge.hpp"

namespace qx_test {

namespace {

Bytes bytes_of(const std::string& data) {
  return Bytes(data.begin(), data.end());
}

}  // namespace

FakeBridge::FakeBridge() {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one, so test processes can run side by side.
  // BuildAndStart() fills in port_, which endpoint() needs.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
}

FakeBridge::~FakeBridge() {
  {
    std::lock_guard lock(mutex_);
    // Set before Shutdown(), which waits for running handlers: an open listener would otherwise
    // hold it up until the five-second deadline. The lock is released first because the handlers
    // need it to finish.
    shutting_down_ = true;
  }
  reports_changed_.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

FakeBridge::Answer FakeBridge::device(std::uint32_t id, std::uint8_t mode_code) {
  return [id, mode_code](const std::string&, const Bytes& last) -> std::optional<Bytes> {
    // Nothing may have been sent to the path yet; then both bytes count as 0 and the reply is the
    // single byte 0.
    const std::uint8_t report_id = last.empty() ? 0 : last[0];
    const std::uint8_t command = last.size() > 1 ? last[1] : 0;
    if (command == 0x8F) {
      // The ID goes out low byte first: 305 is 0x131 and becomes 0x31, 0x01, 0, 0.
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

void FakeBridge::set_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeBridge::set_on_send(std::function<void(const std::string&, const Bytes&)> on_send) {
  std::lock_guard lock(mutex_);
  on_send_ = std::move(on_send);
}

void FakeBridge::fail_sends(bool fail) {
  std::lock_guard lock(mutex_);
  fail_sends_ = fail;
}

std::vector<ReportCall> FakeBridge::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ReportCall> FakeBridge::calls(const std::string& method) const {
  std::vector<ReportCall> matching;
  // Takes the lock through calls() and must not hold it here, as std::mutex cannot be locked twice
  // by one thread. The entries may be moved from because calls() returned a copy.
  for (auto& call : calls()) {
    if (call.method == method) matching.push_back(std::move(call));
  }
  return matching;
}

void FakeBridge::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeBridge::push_report(const std::string& path, Bytes data) {
  {
    std::lock_guard lock(mutex_);
    reports_[path].push_back(std::move(data));
  }
  reports_changed_.notify_all();
}

void FakeBridge::end_reports(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // The mark is not cleared again, so a later listener on this path also ends once its queue is
    // empty. Reports already queued are still delivered first.
    reports_ended_[path] = true;
  }
  reports_changed_.notify_all();
}

int FakeBridge::open_listeners() const {
  std::lock_guard lock(mutex_);
  return open_listeners_;
}

int FakeBridge::listen_calls() const {
  std::lock_guard lock(mutex_);
  return listen_calls_;
}

void FakeBridge::record(const std::string& method, const std::string& path, const std::string& data,
                        const std::string& session_id) {
  // The caller must hold mutex_. The time is taken under the lock too, so the log is in order of
  // time.
  calls_.push_back({method, path, bytes_of(data), session_id, std::chrono::steady_clock::now()});
}

grpc::Status FakeBridge::SendFeatureReport(grpc::ServerContext*,
                                           const hid::SendFeatureReportRequest* request,
                                           hid::SendFeatureReportResponse*) {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, so tests can count failed tries. A failed send leaves
  // last_sent_ alone and does not reach the hook.
  record("SendFeatureReport", request->path(), request->data(), request->session_id());
  if (fail_sends_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone");
  last_sent_[request->path()] = bytes_of(request->data());
  if (on_send_) on_send_(request->path(), last_sent_[request->path()]);
  return grpc::Status::OK;
}

grpc::Status FakeBridge::GetFeatureReport(grpc::ServerContext*,
                                          const hid::GetFeatureReportRequest* request,
                                          hid::FeatureReportResponse* response) {
  std::lock_guard lock(mutex_);
  record("GetFeatureReport", request->path(), request->data(), request->session_id());
  // Runs under the lock, so an answer function must not call the bridge. An empty optional becomes
  // an INTERNAL error for the client.
  const auto reply = answer_(request->path(), last_sent_[request->path()]);
  if (!reply) return grpc::Status(grpc::StatusCode::INTERNAL, "no answer");
  response->set_data(std::string(reply->begin(), reply->end()));
  return grpc::Status::OK;
}

grpc::Status FakeBridge::Write(grpc::ServerContext*, const hid::WriteRequest* request,
                               hid::WriteResponse*) {
  std::lock_guard lock(mutex_);
  record("Write", request->path(), request->data(), request->session_id());
  if (fail_sends_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone");
  return grpc::Status::OK;
}

grpc::Status FakeBridge::ListenToReports(grpc::ServerContext* context,
                                         const hid::ListenToReportsRequest* request,
                                         grpc::ServerWriter<hid::InputReport>* writer) {
  std::unique_lock lock(mutex_);
  ++open_listeners_;
  ++listen_calls_;
  // Sent at once, so the client learns that the stream is open without waiting for a first report.
  writer->SendInitialMetadata();
  for (;;) {
    // The 20 ms limit is needed because nothing signals the condition when a client cancels; the
    // loop has to wake up to look at IsCancelled().
    reports_changed_.wait_for(lock, std::chrono::milliseconds(20), [&] {
      return shutting_down_ || reports_ended_[request->path()] ||
             !reports_[request->path()].empty();
    });
    if (shutting_down_ || context->IsCancelled()) break;
    auto& queue = reports_[request->path()];
    // An empty queue means that the path has ended or that the wait merely ran out. Testing for
    // the end only here lets queued reports go out first.
    if (queue.empty()) {
      if (reports_ended_[request->path()]) break;
      continue;
    }
    hid::InputReport report;
    report.set_data(std::string(queue.front().begin(), queue.front().end()));
    queue.pop_front();
    // Write() may block on a slow client, so the lock is dropped and the other calls can go on.
    // The report was copied and removed before that, so one whose write fails is not sent again.
    lock.unlock();
    const bool written = writer->Write(report);
    lock.lock();
    if (!written) break;
  }
  // The lock is held again on each way out of the loop, which the counter needs.
  --open_listeners_;
  return grpc::Status::OK;
}

}  // namespace qx_test

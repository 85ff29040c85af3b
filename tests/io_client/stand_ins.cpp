#include "stand_ins.hpp"

#include <thread>

namespace stand_in {

namespace {

// Streams `script` on `writer` as the stand-ins' script says.
template <class Item>
grpc::Status serve_stream(grpc::ServerContext& context, grpc::ServerWriter<Item>& writer,
                          const StreamScript<Item>& script, StreamRecord& record) {
  ++record.calls;
  ++record.open;
  // The destructor runs on each return below, so open falls again however the stream ends.
  struct Closed {
    StreamRecord& record;
    ~Closed() { --record.open; }
  } closed{record};
  // A refused stream sends no item but has already been counted in calls.
  if (script.refuse) return *script.refuse;
  for (const auto& item : script.items) {
    // Write returns false once the stream is broken, for instance after a cancel, and further
    // items would go nowhere.
    if (!writer.Write(item)) return grpc::Status::CANCELLED;
  }
  // A script without an end status keeps the stream open after its last item, until the client
  // cancels or the server shuts down.
  if (script.end) return *script.end;
  // A synchronous grpc++ service learns of a cancelled call only by asking.
  while (!context.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return grpc::Status::CANCELLED;
}

}  // namespace

void RhythmService::script(StreamScript<rhythm_analysis::StreamDataResponse> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

grpc::Status RhythmService::StreamData(
    grpc::ServerContext* context, const rhythm_analysis::StreamDataRequest*,
    grpc::ServerWriter<rhythm_analysis::StreamDataResponse>* writer) {
  StreamScript<rhythm_analysis::StreamDataResponse> script;
  {
    // The lock covers the copy alone. serve_stream may last until a cancel, and holding the mutex
    // that long would block script and other calls.
    std::lock_guard lock(mutex_);
    script = script_;
  }
  return serve_stream(*context, *writer, script, record);
}

void ScreenService::screens(std::vector<screen::Screen> screens, grpc::Status status) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
  list_status_ = std::move(status);
}

void ScreenService::script(StreamScript<screen::ThumbnailResponse> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<screen::ThumbnailRequest> ScreenService::thumbnail_requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

grpc::Status ScreenService::ListScreens(grpc::ServerContext*, const screen::ListScreensRequest*,
                                        screen::ListScreensResponse* response) {
  ++list_calls;
  std::lock_guard lock(mutex_);
  if (!list_status_.ok()) return list_status_;
  for (const auto& one : screens_) *response->add_screens() = one;
  return grpc::Status::OK;
}

grpc::Status ScreenService::StreamScreenThumbnails(
    grpc::ServerContext* context, const screen::ThumbnailRequest* request,
    grpc::ServerWriter<screen::ThumbnailResponse>* writer) {
  StreamScript<screen::ThumbnailResponse> script;
  {
    std::lock_guard lock(mutex_);
    // Stored before anything is streamed, so a test that has received an item will also find the
    // request that led to it.
    requests_.push_back(*request);
    script = script_;
  }
  return serve_stream(*context, *writer, script, record);
}

void SystemInfoService::answer(systeminfo::SystemInfoReply reply, grpc::Status status,
                               std::chrono::milliseconds delay) {
  // A call already waiting out its delay reads the reply and status afterwards and so gets the new
  // ones, but it keeps the delay it started with.
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  status_ = std::move(status);
  delay_ = delay;
}

std::vector<std::chrono::steady_clock::time_point> SystemInfoService::call_times() {
  std::lock_guard lock(mutex_);
  return times_;
}

grpc::Status SystemInfoService::GetSystemInfo(grpc::ServerContext* context,
                                              const systeminfo::SystemInfoRequest*,
                                              systeminfo::SystemInfoReply* reply) {
  ++open;
  struct Closed {
    std::atomic<int>& open;
    ~Closed() { --open; }
  } closed{open};
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    // Taken before the delay, so these are times of arrival, and cancelled calls are included.
    times_.push_back(std::chrono::steady_clock::now());
    delay = delay_;
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  // Sleeping in short steps lets a cancelled call end soon instead of after the whole delay. With
  // a delay of zero the loop is not entered.
  while (std::chrono::steady_clock::now() < until) {
    if (context->IsCancelled()) return grpc::Status::CANCELLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(mutex_);
  if (!status_.ok()) return status_;
  *reply = reply_;
  return grpc::Status::OK;
}

Server::Server(grpc::Service& service) {
  grpc::ServerBuilder builder;
  // Port 0 makes the system choose a free port, which is written to port_ when the server starts,
  // so servers can run side by side.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&service);
  server_ = builder.BuildAndStart();
}

Server::~Server() {
  // Calls still running after 100 ms are cancelled, which is what releases a stream waiting in
  // serve_stream. Without a deadline, Shutdown would wait for such a stream to end by itself.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
}

std::string Server::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace stand_in

#include "grpc_peer.hpp"

#include <stdexcept>
#include <thread>

namespace rpc_client_test {

class GrpcPeer::Service final : public Peer::Service {
 public:
  grpc::Status Echo(grpc::ServerContext*, const PeerRequest* request, PeerReply* reply) override {
    // A nonzero code ends the call before the reply is filled.
    if (request->fail_code() != 0)
      return grpc::Status(static_cast<grpc::StatusCode>(request->fail_code()),
                          request->fail_message());
    reply->set_text(request->text());
    reply->set_payload(std::string(request->payload_size(), 'p'));
    return grpc::Status::OK;
  }

  grpc::Status Count(grpc::ServerContext*, const PeerRequest* request,
                     grpc::ServerWriter<PeerReply>* writer) override {
    for (std::uint32_t i = 0; i < request->count(); ++i) {
      PeerReply reply;
      reply.set_index(i);
      reply.set_text(request->text());
      reply.set_payload(std::string(request->payload_size(), 'p'));
      if (!writer->Write(reply)) return grpc::Status(grpc::StatusCode::CANCELLED, "writer gone");
      items_written_.fetch_add(1);
    }
    return grpc::Status(static_cast<grpc::StatusCode>(request->fail_code()),
                        request->fail_message());
  }

  grpc::Status Endless(grpc::ServerContext* context, const PeerRequest* request,
                       grpc::ServerWriter<PeerReply>* writer) override {
    for (std::uint32_t i = 0;; ++i) {
      PeerReply reply;
      reply.set_index(i);
      reply.set_text(request->tag());
      if (context->IsCancelled() || !writer->Write(reply)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The write fails a moment before the cancellation is marked.
    for (int i = 0; i < 2000 && !context->IsCancelled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above lasts about 10 seconds at least (2000 times 5 ms) before giving up; a tag is
    // recorded only for a confirmed cancellation.
    if (context->IsCancelled()) {
      std::lock_guard lock(mutex_);
      cancelled_.insert(request->tag());
      changed_.notify_all();
    }
    return grpc::Status::OK;
  }

  std::atomic<std::uint32_t> items_written_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> cancelled_;
};

GrpcPeer::GrpcPeer(std::uint16_t port) : service_(std::make_unique<Service>()) {
  grpc::ServerBuilder builder;
  // BuildAndStart() writes the bound port here, so it is read only afterwards; 0 means the bind
  // failed.
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) throw std::runtime_error("the grpc++ peer could not listen");
  port_ = static_cast<std::uint16_t>(selected);
}

GrpcPeer::~GrpcPeer() {
  shutdown();
}

void GrpcPeer::shutdown(std::chrono::milliseconds grace) {
  // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  // Blocks until the running handlers have returned, so callers on a runtime should hand this to a
  // blocking thread.
  server_->Wait();
  server_.reset();
}

std::uint32_t GrpcPeer::items_written() const {
  return service_->items_written_.load();
}

bool GrpcPeer::wait_cancelled(const std::string& tag, std::chrono::seconds timeout) {
  std::unique_lock lock(service_->mutex_);
  return service_->changed_.wait_for(lock, timeout,
                                     [&] { return service_->cancelled_.contains(tag); });
}

bool GrpcPeer::was_cancelled(const std::string& tag) {
  std::lock_guard lock(service_->mutex_);
  return service_->cancelled_.contains(tag);
}

}  // namespace rpc_client_test

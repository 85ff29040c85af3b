// A grpc++ server that answers the manager's IsRunning and nothing else: the
// yardstick that the load script measures beside the manager's own server.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ondara_manager.grpc.pb.h"

namespace {

class IsRunningOnly final : public ondara_manager::OndaraManager::CallbackService {
  grpc::ServerUnaryReactor* IsRunning(grpc::CallbackServerContext* context,
                                      const ondara_manager::Empty*,
                                      ondara_manager::Empty*) override {
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <address:port>\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  IsRunningOnly service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::printf("reference server listening on %s\n", address.c_str());
  std::fflush(stdout);
  server->Wait();
}

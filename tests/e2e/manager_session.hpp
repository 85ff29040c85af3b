#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "ondara_manager.grpc.pb.h"

namespace e2e {

// A session on the manager at 127.0.0.1:6015 for a grpc++ test client, held
// until it is destroyed.
struct ManagerSession {
  std::unique_ptr<ondara_manager::OndaraManager::Stub> stub;
  std::string session_id;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<ondara_manager::ClientMonitoringResponse>> stream;

  ~ManagerSession() {
    context.TryCancel();
    stream->Finish();
  }
};

// Connects and opens a session; none, with a line on standard error, when
// the manager does not answer within a minute or gives no session.
inline std::unique_ptr<ManagerSession> open_manager_session() {
  using namespace std::chrono_literals;
  auto channel = grpc::CreateChannel("127.0.0.1:6015", grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 60s)) {
    std::cerr << "the manager does not answer\n";
    return nullptr;
  }
  auto session = std::make_unique<ManagerSession>();
  session->stub = ondara_manager::OndaraManager::NewStub(channel);
  session->stream =
      session->stub->StartClientMonitoring(&session->context, ondara_manager::Empty());
  ondara_manager::ClientMonitoringResponse first;
  if (!session->stream->Read(&first)) {
    std::cerr << "no session\n";
    session->context.TryCancel();
    return nullptr;
  }
  session->session_id = first.client_info().session_id();
  return session;
}

}  // namespace e2e

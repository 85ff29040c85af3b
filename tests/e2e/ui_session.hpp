#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "ondara_manager.grpc.pb.h"

namespace hid_e2e {

// An open session of a user-interface client on the manager at 127.0.0.1:6015.
struct UiSession {
  std::unique_ptr<ondara_manager::OndaraManager::Stub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<ondara_manager::ClientMonitoringResponse>> stream;
  std::string session_id;

  // Lets the session go, as a closing user interface does.
  void leave() {
    context.TryCancel();
    stream->Finish();
  }
};

// Connects and opens a session; none, with the reason on standard error,
// when the manager does not answer within a minute or gives no session.
inline std::unique_ptr<UiSession> open_ui_session() {
  auto channel = grpc::CreateChannel("127.0.0.1:6015", grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60))) {
    std::cerr << "the manager does not answer\n";
    return nullptr;
  }
  auto session = std::make_unique<UiSession>();
  session->stub = ondara_manager::OndaraManager::NewStub(channel);
  session->stream =
      session->stub->StartClientMonitoring(&session->context, ondara_manager::Empty());
  ondara_manager::ClientMonitoringResponse first;
  if (!session->stream->Read(&first)) {
    std::cerr << "no session\n";
    return nullptr;
  }
  session->session_id = first.client_info().session_id();
  return session;
}

}  // namespace hid_e2e

#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rhythm_analysis.grpc.pb.h"
#include "screen.grpc.pb.h"
#include "systeminfo.grpc.pb.h"

// Small grpc++ servers of the three lighting companions' services, scripted
// by the test and observed by it.
namespace stand_in {

// How a streaming stand-in answers each call: the items, sent at once, then
// the end status, or, without one, the stream held open until the client goes.
template <class Item>
struct StreamScript {
  std::optional<grpc::Status> refuse = {};  // answered before any item
  std::vector<Item> items = {};
  std::optional<grpc::Status> end = {};
};

// What a streaming stand-in has seen.
struct StreamRecord {
  std::atomic<int> calls{0};
  std::atomic<int> open{0};  // calls not yet ended
};

class RhythmService final : public rhythm_analysis::RhythmAnalysisService::Service {
 public:
  void script(StreamScript<rhythm_analysis::StreamDataResponse> script);
  StreamRecord record;

  grpc::Status StreamData(grpc::ServerContext* context,
                          const rhythm_analysis::StreamDataRequest* request,
                          grpc::ServerWriter<rhythm_analysis::StreamDataResponse>* writer) override;

 private:
  std::mutex mutex_;
  StreamScript<rhythm_analysis::StreamDataResponse> script_;
};

class ScreenService final : public screen::ScreenService::Service {
 public:
  // The ListScreens answer: the screens, or a status.
  void screens(std::vector<screen::Screen> screens, grpc::Status status = grpc::Status::OK);
  void script(StreamScript<screen::ThumbnailResponse> script);
  std::vector<screen::ThumbnailRequest> thumbnail_requests();
  std::atomic<int> list_calls{0};
  StreamRecord record;

  grpc::Status ListScreens(grpc::ServerContext* context, const screen::ListScreensRequest* request,
                           screen::ListScreensResponse* response) override;
  grpc::Status StreamScreenThumbnails(
      grpc::ServerContext* context, const screen::ThumbnailRequest* request,
      grpc::ServerWriter<screen::ThumbnailResponse>* writer) override;

 private:
  std::mutex mutex_;
  std::vector<screen::Screen> screens_;
  grpc::Status list_status_;
  StreamScript<screen::ThumbnailResponse> script_;
  std::vector<screen::ThumbnailRequest> requests_;
};

class SystemInfoService final : public systeminfo::SystemInfoService::Service {
 public:
  // The answer of every call: the reply (its encoded bytes may hold more
  // fields), or a status; each after `delay`.
  void answer(systeminfo::SystemInfoReply reply, grpc::Status status = grpc::Status::OK,
              std::chrono::milliseconds delay = {});
  // When each call arrived.
  std::vector<std::chrono::steady_clock::time_point> call_times();
  std::atomic<int> open{0};

  grpc::Status GetSystemInfo(grpc::ServerContext* context,
                             const systeminfo::SystemInfoRequest* request,
                             systeminfo::SystemInfoReply* reply) override;

 private:
  std::mutex mutex_;
  systeminfo::SystemInfoReply reply_;
  grpc::Status status_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// A grpc++ server of `service` on an ephemeral loopback port, serving until
// the object goes (open calls are then cancelled).
class Server {
 public:
  explicit Server(grpc::Service& service);
  ~Server();
  int port() const { return port_; }
  // The endpoint for our client channel: "http://127.0.0.1:<port>".
  std::string endpoint() const;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A stand-in of each lighting companion, each on a server of its own.
struct Companions {
  RhythmService rhythm;
  ScreenService screens;
  SystemInfoService system_info;
  Server rhythm_server{rhythm};
  Server screen_server{screens};
  Server system_info_server{system_info};
};

}  // namespace stand_in

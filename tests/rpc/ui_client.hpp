#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "echo.grpc.pb.h"

namespace rpc_test {

// Call times as the user interface saw them.
class Latencies {
 public:
  void add(std::chrono::steady_clock::duration taken) { taken_.push_back(taken); }
  void fail() { ++failures_; }
  int failures() const { return failures_; }
  std::size_t served() const { return taken_.size(); }
  double median_ms() const;
  double max_ms() const;
  // "n=12 median 0.8 ms max 3.1 ms failed 0", for the test's record.
  std::string summary() const;

 private:
  std::vector<std::chrono::steady_clock::duration> taken_;
  int failures_ = 0;
};

// A user interface on the server, over grpc++: a channel held open with a
// monitoring stream on it, and calls on that channel or on connections of
// their own, each timed.
class UiClient {
 public:
  explicit UiClient(const std::string& address);
  ~UiClient();

  // Opens the monitoring stream (the Echo stream that stays open until the
  // client goes) and waits for its first item; false when that failed.
  bool open_stream();

  // Whether the held channel is connected now.
  bool connected() { return channel_->GetState(false) == GRPC_CHANNEL_READY; }

  // One unary call on the held channel, or on a new connection.
  void call_on_channel(Latencies& into);
  void call_fresh(Latencies& into);

 private:
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Echo::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> stream_context_;
  std::unique_ptr<grpc::ClientReader<EchoReply>> stream_;
};

}  // namespace rpc_test

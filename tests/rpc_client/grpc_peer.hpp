#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "peer.grpc.pb.h"

namespace rpc_client_test {

// A grpc++ server of the Peer service on 127.0.0.1. Echo answers `text`
// with `payload_size` bytes of payload, or fails with `fail_code`; Count
// sends `count` items and then ends with `fail_code`; Endless sends an item
// every few milliseconds until the call is cancelled, which it records
// under the request's tag.
class GrpcPeer {
 public:
  // Listens on `port` (0: an ephemeral one).
  explicit GrpcPeer(std::uint16_t port = 0);
  ~GrpcPeer();

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops serving: calls still running are cancelled after `grace`.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(100));

  // Waits until an Endless call with `tag` has seen its cancellation.
  bool wait_cancelled(const std::string& tag,
                      std::chrono::seconds timeout = std::chrono::seconds(30));
  bool was_cancelled(const std::string& tag);

  // How many items Count calls have handed to grpc++ so far.
  std::uint32_t items_written() const;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace rpc_client_test

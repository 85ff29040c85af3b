#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hid.pb.h"

namespace companions {

struct SimDevice;

// How a simulated BLE HID device answers the manager's output reports.
struct BleBehaviour {
  // The delays of the replies to successive queries, the last one repeating;
  // none leaves that query unanswered.
  std::vector<std::optional<std::chrono::milliseconds>> reply_delays{std::chrono::milliseconds(20)};
  // The delay of the ready report that answers each init report.
  std::chrono::milliseconds ready_delay{0};
};

// Applies the BLE-only device setting `name` to `device`. None when the
// device is no BLE device or `name` is no such setting; an error names the
// bad value.
std::optional<std::expected<void, std::string>> apply_ble_setting(SimDevice& device,
                                                                  std::string_view name,
                                                                  std::string_view value);

// The input reports that a BLE device sends in answer to its Writes, shared
// by its open ListenToReports streams.
class BleLink {
 public:
  // Answers one Write (`data` report id first): the init report 0x77 with a
  // ready report after the ready delay, an ID or light-mode query (0x55, then the command
  // frame) with a 0x55 reply after the next of the scripted delays. Each
  // answer goes to every stream open now, with the Write's report id, and to
  // a stream that opens up to half a second after it fell due (a listener
  // that the manager spawned just before its Write may open a little late).
  void on_write(const SimDevice& device, std::string_view data);

  // Serves one ListenToReports stream: the device's scripted reports at their
  // times after it opened and the answers as they fall due, until the
  // scripted end (its count takes both) or the client or the bridge goes.
  grpc::Status listen(grpc::ServerContext& context, grpc::ServerWriter<hid::InputReport>& writer,
                      const SimDevice& device);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string data;
  };
  struct Stream {
    std::vector<Pending> pending;
  };

  void send_later(std::chrono::milliseconds delay, std::string data);
  // The answers of `stream` due by `now`, in the order they fall due.
  std::vector<std::string> take_due(Stream& stream, std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  // The answers of the last moments, for streams that open late.
  std::vector<Pending> recent_;
  std::uint64_t queries_ = 0;
};

}  // namespace companions

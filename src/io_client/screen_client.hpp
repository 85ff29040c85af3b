#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "io_client/client_slot.hpp"
#include "io_client/decode_as.hpp"
#include "rpc/client/typed.hpp"
#include "screen.pb.h"

namespace io_client {

// The screen service's thumbnail stream; an item that does not decode fails it.
using ThumbnailStream =
    rpc::TypedStream<screen::ThumbnailResponse, DecodeAs<screen::ThumbnailResponse>>;

// The screen-light feature's client of screen.ScreenService.
class ScreenClient : public ClientComponent<ScreenClient, shared::ScreenServiceClient> {
 public:
  static constexpr ondara_manager::ServiceType kServiceType = ondara_manager::ScreenCapture;
  // The "Already Has Client" line has no component tag, unlike the others.
  static constexpr SlotLines kLines{
      .already_has = "✅ SCREEN GRPC Already Has Client",
      .connected = "[ScreenClient] ✅ SCREEN GRPC Connected",
      .failed_to_connect = "[ScreenClient] ❌ SCREEN GRPC Failed to Connect",
      .not_available =
          "[ScreenClient] ⚠️ SCREEN GRPC Client not available in ACTIVE_CLIENTS yet",
      .miss_head = "[ScreenClient] ❌",
      .miss_tail = "SCREEN GRPC Failed to Get Client",
  };

  // The listed screens (none without a client), printed; or the status of a
  // failed ListScreens call, printed on standard error. The caller holds the
  // slot for reading.
  runtime::Task<std::expected<std::vector<screen::Screen>, rpc::Status>> list_screens() const;

  // The open StreamScreenThumbnails stream for `request`, or nullopt without
  // a client or when the call fails (its status is printed).
  runtime::Task<std::optional<ThumbnailStream>> get_stream(screen::ThumbnailRequest request) const;
};

using ScreenClientSlot = ClientSlot<ScreenClient>;

// SCREEN_CLIENT: the screen-light feature's slot, empty until its first connect.
const ScreenClientSlot& screen_client();

}  // namespace io_client

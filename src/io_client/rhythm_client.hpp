#pragma once

#include <optional>
#include <string_view>

#include "io_client/client_slot.hpp"
#include "io_client/decode_as.hpp"
#include "rhythm_analysis.pb.h"
#include "rpc/client/typed.hpp"

namespace io_client {

// The rhythm service's stream; an item that does not decode fails it.
using RhythmStream = rpc::TypedStream<rhythm_analysis::StreamDataResponse,
                                      DecodeAs<rhythm_analysis::StreamDataResponse>>;

// The music-rhythm feature's client of rhythm_analysis.RhythmAnalysisService.
class RhythmClient : public ClientComponent<RhythmClient, shared::RhythmServiceClient> {
 public:
  static constexpr ondara_manager::ServiceType kServiceType = ondara_manager::Rhythm;
  static constexpr SlotLines kLines{
      .already_has = "[RhythmClient] ✅ RHYTHM GRPC Already Has Client",
      .connected = "[RhythmClient] ✅ RHYTHM GRPC Connected",
      .failed_to_connect = "[RhythmClient] ❌ RHYTHM GRPC Failed to Connect",
      .not_available =
          "[RhythmClient] ⚠️ RHYTHM GRPC Client not available in ACTIVE_CLIENTS yet",
      .miss_head = "[RhythmClient] ❌",
      .miss_tail = "RHYTHM GRPC Failed to Get Client",
  };

  // The open StreamData stream, or nullopt without a client or when the call
  // fails (its status is printed). The caller holds the slot for reading.
  runtime::Task<std::optional<RhythmStream>> get_stream() const;
};

using RhythmClientSlot = ClientSlot<RhythmClient>;

// RHYTHM_CLIENT: the music-rhythm feature's slot, empty until its first connect.
const RhythmClientSlot& rhythm_client();

}  // namespace io_client

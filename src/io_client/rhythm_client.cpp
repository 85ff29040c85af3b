#include "io_client/rhythm_client.hpp"

#include "rpc/client/status_text.hpp"

namespace io_client {

runtime::Task<std::optional<RhythmStream>> RhythmClient::get_stream() const {
  const auto client = co_await get_client("Get Stream");
  if (!client) co_return std::nullopt;
  auto stream = co_await rpc::server_stream_call<rhythm_analysis::StreamDataResponse>(
      client->channel, "/rhythm_analysis.RhythmAnalysisService/StreamData",
      rhythm_analysis::StreamDataRequest(), DecodeAs<rhythm_analysis::StreamDataResponse>());
  if (!stream) {
    runtime::print_line("[RhythmClient] ❌ RHYTHM GRPC Failed to Get Stream: " +
                        rpc::status_text(stream.error()));
    co_return std::nullopt;
  }
  runtime::print_line("[RhythmClient] ✅ RHYTHM GRPC Get Stream Success");
  co_return std::move(*stream);
}

const RhythmClientSlot& rhythm_client() {
  return process_wide_slot<RhythmClient>();
}

}  // namespace io_client

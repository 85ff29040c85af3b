#include "io_client/screen_client.hpp"

#include "gen_proto/text_form.hpp"
#include "rpc/client/status_text.hpp"

namespace io_client {

runtime::Task<std::expected<std::vector<screen::Screen>, rpc::Status>> ScreenClient::list_screens()
    const {
  const auto client = co_await get_client("List Screens");
  if (!client) co_return std::vector<screen::Screen>{};
  auto reply = co_await rpc::unary_call<screen::ListScreensResponse>(
      client->channel, "/screen.ScreenService/ListScreens", screen::ListScreensRequest(),
      DecodeAs<screen::ListScreensResponse>());
  if (!reply) {
    runtime::eprint_line("❌ SCREEN GRPC Failed to List Screens: " +
                         rpc::status_text(reply.error()));
    co_return std::unexpected(std::move(reply.error()));
  }
  runtime::print_line("[ScreenClient] ✅ SCREEN GRPC List Screens Success");
  runtime::print_line("[ScreenClient]   - Screens: " + gen_proto::text_form_list(reply->screens()));
  co_return std::vector<screen::Screen>(reply->screens().begin(), reply->screens().end());
}

runtime::Task<std::optional<ThumbnailStream>> ScreenClient::get_stream(
    screen::ThumbnailRequest request) const {
  const auto client = co_await get_client("Get Stream");
  if (!client) co_return std::nullopt;
  auto stream = co_await rpc::server_stream_call<screen::ThumbnailResponse>(
      client->channel, "/screen.ScreenService/StreamScreenThumbnails", request,
      DecodeAs<screen::ThumbnailResponse>());
  if (!stream) {
    runtime::print_line("[ScreenClient] ❌ SCREEN GRPC Failed to Get Stream: " +
                        rpc::status_text(stream.error()));
    co_return std::nullopt;
  }
  runtime::print_line("[ScreenClient] ✅ SCREEN GRPC Get Stream Success");
  co_return std::move(*stream);
}

const ScreenClientSlot& screen_client() {
  return process_wide_slot<ScreenClient>();
}

}  // namespace io_client

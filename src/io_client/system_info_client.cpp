#include "io_client/system_info_client.hpp"

#include "gen_proto/text_form.hpp"
#include "io_client/decode_as.hpp"
#include "rpc/client/status_text.hpp"
#include "rpc/client/typed.hpp"

namespace io_client {

runtime::Task<std::expected<std::optional<systeminfo::SystemInfoReply>, rpc::Status>>
SystemInfoClient::get_info() const {
  const auto client = co_await get_client("Get Info");
  if (!client) co_return std::nullopt;
  auto reply = co_await rpc::unary_call<systeminfo::SystemInfoReply>(
      client->channel, "/systeminfo.SystemInfoService/GetSystemInfo",
      systeminfo::SystemInfoRequest(), DecodeAs<systeminfo::SystemInfoReply>());
  if (!reply) {
    runtime::eprint_line("❌ SYSTEM INFO GRPC Failed to Get System Info: " +
                         rpc::status_text(reply.error()));
    co_return std::unexpected(std::move(reply.error()));
  }
  runtime::print_line("[SystemInfoClient] ✅ SYSTEM INFO GRPC Get System Info Success");
  runtime::print_line("[SystemInfoClient]   - System Info: " + gen_proto::text_form(*reply));
  co_return std::move(*reply);
}

const SystemInfoClientSlot& system_info_client() {
  return process_wide_slot<SystemInfoClient>();
}

}  // namespace io_client

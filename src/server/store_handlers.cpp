#include <string_view>
#include <utility>

#include "autostart/autostart.hpp"
#include "db/operations.hpp"
#include "db/path.hpp"
#include "server/error_status.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

runtime::Task<std::expected<void, rpc::Status>> MyOndaraManager::check_store_request(
    std::string_view session_id, std::string_view db_path) const {
  if (auto session = co_await validate_session(session_id); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  // An empty or all-dot db_path passes: it names the data directory, which
  // the root store holds, so opening it answers "Database error: ...".
  if (auto dir = db::store_directory(context_.db_root, db_path); !dir) {
    co_return std::unexpected(store_error_status(dir.error()));
  }
  co_return std::expected<void, rpc::Status>{};
}

Outcome<pb::SetAutostartResponse> MyOndaraManager::set_autostart(
    pb::SetAutostartRequest request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto saved = co_await autostart::save_autostart_flag(context_.db_root, request.enabled());
  if (!saved) co_return std::unexpected(store_error_status(saved.error()));
  pb::SetAutostartResponse reply;
  reply.set_success(true);
  reply.set_message("Autostart status updated.");
  co_return reply;
}

Outcome<pb::GetAutostartResponse> MyOndaraManager::get_autostart(
    pb::GetAutostartRequest request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto enabled = autostart::check_autostart(context_.current_exe, context_.autostart_dir);
  if (!enabled) co_return std::unexpected(autostart_error_status(enabled.error()));
  pb::GetAutostartResponse reply;
  reply.set_enabled(*enabled);
  co_return reply;
}

Outcome<pb::InsertDbResponse> MyOndaraManager::insert_db(pb::InsertDbRequest request) const {
  if (auto checked = co_await check_store_request(request.session_id(), request.db_path());
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto inserted = co_await db::insert_item(context_.db_root, std::move(*request.mutable_db_path()),
                                           std::move(*request.mutable_key()),
                                           std::move(*request.mutable_value()));
  if (!inserted) co_return std::unexpected(store_error_status(inserted.error()));
  pb::InsertDbResponse reply;
  reply.set_success(true);
  reply.set_message("Item inserted successfully.");
  co_return reply;
}

Outcome<pb::DeleteItemResponse> MyOndaraManager::delete_item_from_db(
    pb::DeleteItemRequest request) const {
  if (auto checked = co_await check_store_request(request.session_id(), request.db_path());
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto removed = co_await db::remove_item(context_.db_root, std::move(*request.mutable_db_path()),
                                          std::move(*request.mutable_key()));
  if (!removed) co_return std::unexpected(store_error_status(removed.error()));
  pb::DeleteItemResponse reply;
  reply.set_success(removed->has_value());
  reply.set_message(removed->has_value() ? "Item deleted successfully." : "Item not found.");
  co_return reply;
}

Outcome<pb::GetItemResponse> MyOndaraManager::get_item_from_db(pb::GetItemRequest request) const {
  if (auto checked = co_await check_store_request(request.session_id(), request.db_path());
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto item = co_await db::get_item(context_.db_root, std::move(*request.mutable_db_path()),
                                    std::move(*request.mutable_key()));
  if (!item) co_return std::unexpected(store_error_status(item.error()));
  pb::GetItemResponse reply;
  if (item->has_value()) {
    reply.set_found(true);
    reply.set_value(std::move(**item));
  }
  co_return reply;
}

namespace {

runtime::Task<std::expected<pb::GetAllResponse, rpc::Status>> all_items_reply(
    runtime::Task<std::expected<std::vector<std::string>, db::StoreError>> listing) {
  auto items = co_await std::move(listing);
  if (!items) co_return std::unexpected(store_error_status(items.error()));
  pb::GetAllResponse reply;
  for (auto& item : *items) reply.add_items(std::move(item));
  reply.set_message("OK");
  co_return reply;
}

}  // namespace

Outcome<pb::GetAllResponse> MyOndaraManager::get_all_keys_from_db(pb::GetAllRequest request) const {
  if (auto checked = co_await check_store_request(request.session_id(), request.db_path());
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  // The listing is created only after the check has passed, and its task is moved into the helper,
  // which awaits it once.
  co_return co_await all_items_reply(
      db::get_all_keys(context_.db_root, std::move(*request.mutable_db_path())));
}

Outcome<pb::GetAllResponse> MyOndaraManager::get_all_values_from_db(
    pb::GetAllRequest request) const {
  if (auto checked = co_await check_store_request(request.session_id(), request.db_path());
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  co_return co_await all_items_reply(
      db::get_all_values(context_.db_root, std::move(*request.mutable_db_path())));
}

}  // namespace server

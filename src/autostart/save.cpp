/*
 * Stores the auto-start choice as the text "true" or "false", returning the insert's own task to
 * the caller.
 */
#include "autostart/autostart.hpp"
#include "db/operations.hpp"

namespace autostart {

runtime::Task<std::expected<void, db::StoreError>> save_autostart_flag(
    std::filesystem::path data_dir, bool enabled) {
  return db::insert_item(std::move(data_dir), "autostart.db", "autostart_enabled",
                         enabled ? "true" : "false");
}

}  // namespace autostart

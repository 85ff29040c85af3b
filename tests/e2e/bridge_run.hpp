#pragma once

#include <leveldb/db.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/eventually.hpp"
#include "child_process.hpp"
#include "ondara_manager.pb.h"

namespace hid_e2e {

// Stores `filters`, each under its key, where a manager with `home` as its
// home folder loads its device filters from, as AddDeviceFilter would. False
// when the store cannot be written.
inline bool store_filters(
    const std::filesystem::path& home,
    const std::vector<std::pair<std::string, ondara_manager::OndaraDeviceFilter>>& filters) {
  const auto dir = home / "ondara_db" / "hid_filters_v2";
  std::filesystem::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, dir.string(), &raw).ok()) return false;
  std::unique_ptr<leveldb::DB> store(raw);
  for (const auto& [key, filter] : filters) {
    if (!store->Put(leveldb::WriteOptions(), key, filter.SerializeAsString()).ok()) return false;
  }
  return true;
}

// Starts `manager` in a namespace of its own with `home` as its home folder
// and the bridge script `script` (plus a line that records to `record`), and
// gives it once it has got past connecting the bridge's client or ended. A
// loaded machine can keep the bridge from listening within the manager's
// fixed 300 ms; such a start is tried again, up to three times.
inline std::unique_ptr<ChildProcess> start_with_bridge(const std::string& manager,
                                                       const std::filesystem::path& home,
                                                       const std::filesystem::path& script_path,
                                                       const std::string& script,
                                                       const std::filesystem::path& record,
                                                       std::chrono::milliseconds patience) {
  std::ofstream(script_path) << script << "\nrecord " << record.string() << "\n";
  for (int attempt = 1;; ++attempt) {
    auto process = std::make_unique<ChildProcess>(
        isolated(home.string(),
                 {"/usr/bin/env", "ONDARA_HIDBRIDGE_SCRIPT=" + script_path.string(), manager}));
    std::optional<int> code;
    test_support::eventually(
        [&] {
          code = process->wait(std::chrono::milliseconds(0));
          return code || process->out().find("✅ HID GRPC Connected\n") != std::string::npos;
        },
        patience);
    const bool late_bridge =
        code && process->err().find("Failed to connect to CommonHid") != std::string::npos;
    if (!late_bridge || attempt == 3) return process;
    std::filesystem::remove(record);
  }
}

}  // namespace hid_e2e

#pragma once

#include <leveldb/db.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hid_filters.hpp"

namespace hid_e2e {

// Stores the filters of the simulated bridge's three default devices in the
// data folder below `home`, where the manager loads them from at start-up, as
// AddDeviceFilter would. Throws when the store cannot be written.
inline void store_default_filters(const std::filesystem::path& home) {
  const auto dir = home / "ondara_db" / "hid_filters_v2";
  std::filesystem::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, dir.string(), &raw).ok()) {
    throw std::runtime_error("cannot open " + dir.string());
  }
  std::unique_ptr<leveldb::DB> store(raw);
  const std::vector<std::string> keys = {"1A2B00C5FF000001Some(3)", "1A2B00C5FF600061Some(2)",
                                         "1A2B00C6FF600061Some(1)"};
  const auto filters = sim_filters(64);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!store->Put(leveldb::WriteOptions(), keys[i], filters[i].SerializeAsString()).ok()) {
      throw std::runtime_error("cannot write to " + dir.string());
    }
  }
}

}  // namespace hid_e2e

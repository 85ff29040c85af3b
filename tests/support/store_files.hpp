#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

// What a test needs to look at and make a store's files behind the
// manager's back, with the engine itself.
namespace store_files {

// Every file of a store directory with its content.
inline std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The engine opened on `dir`, created when missing; none after a test
// failure.
inline std::unique_ptr<leveldb::DB> open_engine(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  const auto status = leveldb::DB::Open(options, dir.string(), &raw);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return std::unique_ptr<leveldb::DB>(raw);
}

}  // namespace store_files

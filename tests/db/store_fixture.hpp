#pragma once

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/temp_folder.hpp"
#include "db/store_error.hpp"
#include "runtime/runtime.hpp"

// The value of a successful result; a failure of the test otherwise.
template <class T>
T value_of(std::expected<T, db::StoreError> result) {
  if (!result) {
    ADD_FAILURE() << "failed: " << result.error().text;
    return T{};
  }
  return std::move(*result);
}

// A fresh data directory below the test's temporary folder, held open as the
// root store like the manager holds its own, and a runtime to run on.
class StoreTest : public testing::Test {
 protected:
  StoreTest() {
    base_ = test_support::make_temp_folder("store");
    data_dir_ = base_ / "home" / "ondara_db";
    std::filesystem::create_directories(data_dir_);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* root = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, data_dir_.string(), &root).ok());
    root_.reset(root);
  }

  ~StoreTest() override {
    root_.reset();
    std::filesystem::remove_all(base_);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::filesystem::path base_;
  std::filesystem::path data_dir_;
  std::unique_ptr<leveldb::DB> root_;
  runtime::Runtime runtime_;
};

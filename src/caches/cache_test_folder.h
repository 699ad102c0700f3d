// Test support: a fresh folder for each test under the system's temporary folder, named after the
// test and the process, removed afterwards; the host's logs start empty.
//
//   class MyTest : public cache_test::FolderTest {};
//   TEST_F(MyTest, X) { Touch("smoke00001.cache", 10); ... dir_ ... }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/host.h"

namespace cache_test {

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    hostimpl::ClearLogs();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file of `bytes` bytes at `relative` in the folder.
  void Touch(const std::filesystem::path& relative, std::size_t bytes = 1) const {
    std::ofstream(dir_ / relative, std::ios::binary) << std::string(bytes, 'x');
  }

  std::filesystem::path dir_;
};

}  // namespace cache_test

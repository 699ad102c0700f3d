// Test support: a fresh folder for each test under the system's temporary folder, named after the
// test and the process, removed afterwards; the host's logs start empty. Also the typed values of a
// frame file's bytes and seeded edits of them to extreme numbers.
//
//   class MyTest : public cache_test::FolderTest {};
//   TEST_F(MyTest, X) { Touch("smoke00001.cache", 10); ... dir_ ... }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

// The typed values of a HyperFile stream's bytes, in order: (offset of the payload, kind). Chunk
// starts and ends are passed over; the walk stops at a kind it does not know.
inline std::vector<std::pair<std::size_t, int>> TypedValues(const std::string& bytes) {
  std::vector<std::pair<std::size_t, int>> out;
  std::size_t at = 12;  // the stream header
  while (at < bytes.size()) {
    const int kind = static_cast<unsigned char>(bytes[at]);
    std::size_t size = 0;
    switch (kind) {
      case HYPERFILEVALUE_START: size = 8; break;
      case HYPERFILEVALUE_END: size = 0; break;
      case HYPERFILEVALUE_LONG: case HYPERFILEVALUE_SREAL: size = 4; break;
      case HYPERFILEVALUE_LLONG: case HYPERFILEVALUE_REAL: case HYPERFILEVALUE_LREAL: size = 8; break;
      case HYPERFILEVALUE_WORD: case HYPERFILEVALUE_UWORD: size = 2; break;
      case HYPERFILEVALUE_BOOL: size = 1; break;
      case HYPERFILEVALUE_VECTOR: size = 24; break;
      case HYPERFILEVALUE_STRING: case HYPERFILEVALUE_FILENAME: case HYPERFILEVALUE_MEMORY: {
        std::int64_t n = 0;
        if (at + 9 > bytes.size()) return out;
        std::memcpy(&n, bytes.data() + at + 1, 8);
        if (n < 0) return out;
        size = 8 + std::size_t(n);
        break;
      }
      default:
        if (kind >= 0x40 && kind <= 0x7f) break;  // markers
        return out;
    }
    if (kind != HYPERFILEVALUE_START && kind != HYPERFILEVALUE_END) out.emplace_back(at + 1, kind);
    at += 1 + size;
  }
  return out;
}

// One to three of the stream's numbers set to extreme values: huge, tiny, NaN or infinite doubles
// and floats (one component of a vector), integers at their limits. The same for the same seed.
inline std::string WithExtremeValues(const std::string& bytes, std::uint32_t seed) {
  static const double doubles[] = {1e300, -1e300, 1e-300, 4.9e-324, 1e18, -1e18, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  static const float floats[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e38f,
                                 -3e38f, 1e-38f};
  static const std::int32_t longs[] = {INT32_MAX, INT32_MIN, 0, -1, 1 << 30};
  std::vector<std::pair<std::size_t, int>> numbers;
  for (const auto& v : TypedValues(bytes))
    if (v.second == HYPERFILEVALUE_LREAL || v.second == HYPERFILEVALUE_VECTOR || v.second == HYPERFILEVALUE_SREAL ||
        v.second == HYPERFILEVALUE_LONG)
      numbers.push_back(v);
  std::string out = bytes;
  if (numbers.empty()) return out;
  std::mt19937 rng(seed);
  for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
    const auto [at, kind] = numbers[rng() % numbers.size()];
    if (kind == HYPERFILEVALUE_LREAL) std::memcpy(&out[at], &doubles[rng() % std::size(doubles)], 8);
    else if (kind == HYPERFILEVALUE_VECTOR) std::memcpy(&out[at + 8 * (rng() % 3)], &doubles[rng() % std::size(doubles)], 8);
    else if (kind == HYPERFILEVALUE_SREAL) std::memcpy(&out[at], &floats[rng() % std::size(floats)], 4);
    else std::memcpy(&out[at], &longs[rng() % std::size(longs)], 4);
  }
  return out;
}

}  // namespace cache_test

#include "host/safe_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SafeOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("safe_open_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "folder");
    std::ofstream(root / "outside.txt") << "outside";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// What lies under the name decides: a regular file or nothing is written; a link (to a file, to
// nothing), a FIFO or a folder is refused with one reason and nothing outside changes.
TEST_F(SafeOpen, OnlyRegularFilesAreWrittenAndNoLinkIsFollowed) {
  const fs::path name = root / "folder" / "log.txt";
  const struct {
    const char* what;
    std::function<void()> plant;
    bool written;
    const char* reason;
  } cases[] = {
      {"nothing", [] {}, true, ""},
      {"a regular file", [&] { std::ofstream(name) << "an older and longer text"; }, true, ""},
      {"a second name of a file outside", [&] { fs::create_hard_link(root / "outside.txt", name); }, true, ""},
      {"a link to a file outside", [&] { fs::create_symlink(root / "outside.txt", name); }, false, "symbolic link"},
      {"a link to nothing", [&] { fs::create_symlink(root / "missing.txt", name); }, false, "symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }, false, "not a regular file"},
      {"a folder", [&] { fs::create_directory(name); }, false, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(name);
    c.plant();
    std::string why;
    EXPECT_EQ(WriteRegularFile(name, "new", why), c.written);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(WriteTargetRefusal(name).empty(), c.written);
    if (c.written) {
      EXPECT_EQ(Bytes(name), "new");
    }
    EXPECT_EQ(Bytes(root / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(root / "missing.txt"));
  }
}

TEST_F(SafeOpen, ReadsAtMostTheCapOfARegularFileOnly) {
  const fs::path name = root / "folder" / "record.txt";
  std::ofstream(name) << "0123456789";
  std::string text, why;
  ASSERT_TRUE(ReadRegularFile(name, 4, text, why)) << why;
  EXPECT_EQ(text, "0123");
  EXPECT_FALSE(ReadRegularFile(root / "folder" / "missing.txt", 4, text, why));
  fs::remove(name);
  fs::create_symlink(root / "outside.txt", name);
  EXPECT_FALSE(ReadRegularFile(name, 100, text, why));
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
  fs::remove(name);
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  EXPECT_FALSE(ReadRegularFile(name, 100, text, why));  // no writer: it would block for ever
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

}  // namespace

// A plug-in folder for the help tests: help/EN (the root), help/mov, help/icons, help/img; removed
// afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "host/base_file.h"

namespace helptest {

namespace fs = std::filesystem;

// Owns the folder on disk: the constructor starts from a fresh tree and the destructor deletes it.
// A copy would delete it while the other object still uses it.
struct PluginFolder {
  fs::path path;
  explicit PluginFolder(const std::string& name) {
    // The process id keeps test programs that run at once apart; within one program the name has
    // to differ.
    path = fs::temp_directory_path() / ("ptl_help_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(path);
    for (const char* sub : {"help/EN", "help/mov", "help/icons", "help/img"}) fs::create_directories(path / sub);
  }
  ~PluginFolder() { fs::remove_all(path); }
  PluginFolder(const PluginFolder&) = delete;
  PluginFolder& operator=(const PluginFolder&) = delete;

  fs::path Root() const { return path / "help" / "EN"; }
  fs::path Index() const { return Root() / "manual_index.txt"; }
  void Put(const fs::path& file, const std::string& bytes) const {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, before a test opens the file;
    // binary mode keeps CR and LF as given.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string Get(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace helptest

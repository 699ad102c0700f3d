// Whole files and folder trees as values, for tests that compare what a run wrote:
//
//   const auto before = hostkit::FileTree(pluginFolder);
//   ... install ...
//   EXPECT_EQ(hostkit::FileTree(pluginFolder), before);
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace hostkit {

// The file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);

// Every entry below `dir` by its relative path: a file with its bytes, a folder as "/". Links are
// listed, not followed. Empty when `dir` is missing.
std::map<std::string, std::string> FileTree(const std::filesystem::path& dir);

// A zip archive holding these entries (name -> bytes), written through the host's zip service;
// false when it could not be written whole.
bool WriteZip(const std::filesystem::path& archive, const std::map<std::string, std::string>& entries);

}  // namespace hostkit

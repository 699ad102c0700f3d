// What the tests that run tolum as a separate process read back: its files and their lines.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolum_process {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The texts of <folder>/0000.txt onwards, one per frame; empty for a file that cannot be read.
inline std::vector<std::string> FrameFiles(const std::filesystem::path& folder, int frames) {
  std::vector<std::string> out;
  for (int f = 0; f < frames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.txt", f);
    out.push_back(ReadFile(folder / name));
  }
  return out;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace tolum_process

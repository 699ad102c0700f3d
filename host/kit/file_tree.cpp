#include "hostkit/file_tree.h"

#include <fstream>
#include <sstream>

namespace hostkit {

std::string ReadFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::map<std::string, std::string> FileTree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    tree[entry.path().lexically_relative(dir).string()] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "/";
  return tree;
}

}  // namespace hostkit

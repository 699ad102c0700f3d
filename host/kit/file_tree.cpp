/*
 * Moves file contents between disk and memory so that tests can compare folders and build
 * archives. FileTree turns a folder into a map from relative path to bytes, and WriteZip writes a
 * map of the same shape as archive entries.
 */
#include "hostkit/file_tree.h"

#include <fstream>

#include "host/zip_archive.h"
#include <sstream>

namespace hostkit {

std::string ReadFileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Entries that are not regular files get the value "/". A missing folder gives an empty map.
std::map<std::string, std::string> FileTree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    tree[entry.path().lexically_relative(dir).string()] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "/";
  return tree;
}

bool WriteZip(const std::filesystem::path& archive, const std::map<std::string, std::string>& entries) {
  // Each entry's bytes pass through a file beside the archive, as the service adds files.
  const std::filesystem::path staging = archive.string() + ".entry";
  ZipArchive* zip = ZipArchive::Alloc();
  bool ok = zip != nullptr && zip->OpenForWriting(Filename(archive));
  for (const auto& [name, bytes] : entries) {
    if (!ok) break;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // AddFile reads them.
    std::ofstream(staging, std::ios::binary | std::ios::trunc) << bytes;
    ok = zip->AddFile(Filename(staging), String(name));
  }
  // Close comes before `ok` in the chain so that it also runs after a failed entry.
  ok = zip != nullptr && zip->Close() && ok;
  ZipArchive::Free(zip);
  std::error_code ec;
  std::filesystem::remove(staging, ec);
  return ok;
}

}  // namespace hostkit

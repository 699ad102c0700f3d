// Writing and reading a file named in a folder someone else may have prepared: a symbolic link
// planted under the name is never followed (the file it names, outside the folder, would change),
// and only regular files are read or written (a FIFO would block, a device never end).
//
//   std::string why = WriteTargetRefusal(path);        // empty: the name may be written
//   if (!why.empty()) GePrint(String(why));              // "<path> is a symbolic link: not written through"
//   WriteRegularFile(path, bytes, why);                  // a new file renamed on; a link there is refused
//   ReadRegularFile(path, 1 << 16, text, why);           // at most the cap; links and FIFOs refused
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Why `path` may not be written as a file: it is a symbolic link, or it exists and is not a
// regular file. Empty when it may (it is a regular file or does not exist).
std::string WriteTargetRefusal(const std::filesystem::path& path);

// Writes `bytes` as the whole file: a new file beside it, renamed onto the name, so that a second
// name (hard link) of a file elsewhere is replaced and that file keeps its bytes. Only when the
// name is free or a regular file (a link there is refused). False with the reason when refused or
// not written completely; the old file then stays.
bool WriteRegularFile(const std::filesystem::path& path, const std::string& bytes, std::string& why);

// At most `cap` bytes of a regular file, opened without following a final link and without
// blocking on a FIFO. False with the reason for a missing, special or unreadable file.
bool ReadRegularFile(const std::filesystem::path& path, std::size_t cap, std::string& out, std::string& why);

/*
 * Reads, compares and rewrites the package version lists, and writes the trigger file. Text from a
 * version file is split into list entries, CompareVersions turns entries into numbers and marks
 * the newer ones, and WriteLocalVersions uses those marks with the accepted archives to choose
 * each line it stores. An entry's position is its package number throughout, so both lists must
 * keep the table's order.
 */
#include "updater/update_files.h"

#include <exception>
#include <fstream>
#include <sstream>

#include "host/base_file.h"
#include "host/console.h"
#include "host/file_system.h"

const std::array<const char*, kPackageCount> kPackageArchives = {
    "tolum.zip", "tolum_resource.zip", "tolum_help.zip", "tolum_cblib.zip", "tolum_hlnlib.zip", "bramos_help.zip"};

namespace {

// The number of "1.00.00", so a malformed text and a missing entry compare as equal.
constexpr LONG kDefaultVersionNumber = 10000;

void EnsureSix(PackageList& list) {
  if (list.size() < std::size_t(kPackageCount)) list.resize(kPackageCount);
}

}  // namespace

// Only the length is checked. At most seven digits remain, so the number fits a LONG; reading
// stops at the first other character, so "1.0a.10" becomes "10a10" and counts as 10.
LONG VersionToNumber(const std::string& version) {
  if (version.size() != 7) {
    GePrint("VTL Empty or Invalid (Size: " + LongToString(LLONG(version.size())) + ")");
    return kDefaultVersionNumber;
  }
  std::string digits;
  for (char c : version)
    if (c != '.') digits += c;
  GePrint("VTL Done");
  // Read as a stream reads an integer: what does not start a number counts as 0.
  std::istringstream in(digits);
  long number = 0;
  if (!(in >> number)) number = 0;
  return LONG(number);
}

std::string GetPackageVersion(const PackageList& list, int i) {
  GePrint("Online States Size: " + LongToString(LLONG(list.size())));
  if (i < 0 || std::size_t(i) >= list.size()) return "1.00.00";
  try {
    GePrint("Get State Version");
    std::string text = list[std::size_t(i)].version;
    GePrint("Version: " + text);
    return text;
  } catch (const std::exception& e) {
    GePrint(String("Exception: ") + e.what());
    return "1.00.00";
  }
}

void ReadListEntries(std::string_view bytes, PackageList& list) {
  EnsureSix(list);
  std::size_t pos = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (int i = 0; i < kPackageCount; ++i) {
    while (pos < bytes.size() && space(bytes[pos])) ++pos;
    // Running out of text is no error: the remaining entries keep what they held. Tokens after the
    // sixth are not looked at.
    if (pos == bytes.size()) return;
    const std::size_t start = pos;
    while (pos < bytes.size() && !space(bytes[pos])) ++pos;
    list[std::size_t(i)].version = std::string(bytes.substr(start, pos - start));
  }
}

bool ReadLocalVersions(const Filename& updateFolder, PackageList& list) {
  std::ifstream in((updateFolder + Filename(kVersionFileName)).Path(), std::ios::binary);
  if (!in) return false;
  // One byte more than the limit: a file of exactly 65536 bytes passes, and a longer one is
  // noticed without reading it whole.
  std::string bytes(kVersionListMaxBytes + 1, '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here, so
  // only bad() counts as an error.
  if (in.bad()) return false;
  bytes.resize(std::size_t(in.gcount()));
  if (bytes.size() > kVersionListMaxBytes) {
    GePrint("Local version list is longer than " + LongToString(LLONG(kVersionListMaxBytes)) + " bytes");
    return false;
  }
  ReadListEntries(bytes, list);
  return true;
}

bool CompareVersions(PackageList& server, const PackageList& local) {
  EnsureSix(server);
  bool any = false;
  for (int i = 0; i < kPackageCount; ++i) {
    GePrint("Old");
    const LONG localNumber = VersionToNumber(GetPackageVersion(local, i));
    GePrint("New");
    const LONG serverNumber = VersionToNumber(GetPackageVersion(server, i));
    GePrint("Bigger Check");
    // Strictly greater, so equal versions are not offered: 10210 against 10209 is newer, 10210
    // against 10210 is not.
    server[std::size_t(i)].newer = serverNumber > localNumber;
    any = any || server[std::size_t(i)].newer;
    GePrint("*******************");
  }
  return any;
}

bool WriteLocalVersions(const Filename& updateFolder, const PackageList& server,
                        const std::array<bool, kPackageCount>& accepted) {
  PackageList local(kPackageCount);
  // The local texts must be read before the file is opened for writing, as they supply every line
  // that is not taken from the server.
  if (!ReadLocalVersions(updateFolder, local)) return false;
  std::string text;
  for (int i = 0; i < kPackageCount; ++i) {
    // A newer package whose archive was not accepted keeps its old text, so the next comparison
    // can offer it again.
    const bool take = std::size_t(i) < server.size() && server[std::size_t(i)].newer && accepted[std::size_t(i)];
    text += (take ? server[std::size_t(i)].version : local[std::size_t(i)].version) + "\r\n";
  }
  BaseFile file;
  if (!file.Open(updateFolder + Filename(kVersionFileName), FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN)) return false;
  const bool written = file.WriteBytes(text.data(), LLONG(text.size()));
  // Close stands first so that it runs even after a failed write.
  return file.Close() && written;
}

bool WriteTrigger(const Filename& path, const String& text) {
  BaseFile* file = BaseFile::Alloc();
  if (!file) return false;
  bool ok = file->Open(path, FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA, 0x43344443 /*C4DC*/,
                       0x43344431 /*C4D1*/);
  if (ok) ok = file->WriteString(text);
  // An opened file is closed whether or not the write succeeded, and Free below is reached on
  // every path once Alloc has worked.
  if (file->IsOpen()) ok = file->Close() && ok;
  BaseFile::Free(file);
  return ok;
}

// The count may differ from the pattern's length. With pattern "ab", count 1 and replacement "x",
// "abab" first becomes "xbab"; the search resumes at 0 + 1 + 1 = 2 and the result is "xbxb".
void ReplaceAllText(std::string& text, const std::string& pattern, const std::string& replacement,
                    std::size_t count) {
  if (pattern.empty()) return;  // it would match everywhere, for ever
  std::size_t pos = text.find(pattern);
  while (pos != std::string::npos) {
    text.replace(pos, count, replacement);
    // Past the inserted text and whatever of the found occurrence it left, so the search always
    // moves on in the original text.
    const std::size_t kept = count < pattern.size() ? pattern.size() - count : 0;
    pos = text.find(pattern, pos + replacement.size() + kept);
  }
}

Filename UpdateFolder() { return GeGetPluginPath() + Filename(kUpdateFolderName); }
Filename TriggerFile() { return GeGetPluginPath() + Filename(kTriggerFileName); }

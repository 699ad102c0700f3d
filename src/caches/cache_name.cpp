/*
 * Turns frame numbers into cache file names and reads them back. Formatting and parsing share one
 * padding rule: the parser accepts a text only if formatting its value gives the same text again,
 * so a change to the padding changes which existing files are recognised. Path building, opening
 * and the folder check all go through BuildCachePath, while the folder scan matches bare names
 * with ClaimsEntry before it looks at the file itself.
 */
#include "caches/cache_name.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace QUARN_GLOBAL {

namespace {

// Returns the first power of ten above the frame: 123 passes 10 and 100, stops at 1000 and has
// width 3. A negative frame is below 10 at once and so has width 1, whatever its length.
LONG FrameWidth(LONG frame) {
  const LONG thresholds[] = {10, 100, 1000, 10000, 100000};
  for (LONG w = 0; w < 5; ++w)
    if (frame < thresholds[w]) return w + 1;
  return 6;
}

// A regular file, not followed through a link.
bool IsRegularFile(const std::filesystem::path& p) {
  // The error code overload keeps a file that vanished since the listing from throwing; it then
  // simply does not count as regular.
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::regular;
}

}  // namespace

String ZeroPadding(LONG frame, LONG digitCount) {
  const LONG width = FrameWidth(frame);
  // Count 5 and frame 123 give 5 - 3 = 2 zeros; frame 12345 already fills the count and gets none.
  if (digitCount < width + 1 || digitCount > 6) return String();
  return String(std::string(std::size_t(digitCount - width), '0'));
}

String FormatFrameNumber(const String& first, LONG frame, const String& second, LONG digitCount) {
  return first + second + ZeroPadding(frame, digitCount) + LongToString(frame);
}

bool ParseFrameText(const std::string& text, LONG digitCount, LONG& frame) {
  // Sixteen is the longest text the naming can make: at count 6, frame -2147483648 has width 1, so
  // five zeros stand before its eleven characters.
  if (text.empty() || text.size() > 16) return false;
  // Padding stands in front of the sign: zeros, then an optional minus, then digits.
  std::size_t start = text.find_first_not_of('0');
  if (start == std::string::npos) start = text.size() - 1;  // all zeros: the value is 0
  const std::size_t digits = start + (text[start] == '-' ? 1 : 0);
  if (digits >= text.size()) return false;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // strtoll leaves errno alone on success, so an old value would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str() + start, &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || v < LONG_MIN || v > LONG_MAX) return false;
  // Exactly what the naming rule makes of that frame, nothing else.
  if (FormatFrameNumber(String(), LONG(v), String(), digitCount).Std() != text) return false;
  frame = LONG(v);
  return true;
}

bool IsPlainCacheName(const String& name) {
  const std::string& s = name.Std();
  if (s == "." || s == "..") return false;
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 names are accepted; as negative chars they
  // would fall below 0x20.
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

template <class HF, class FN>
void TL_C4DCacheName_Operator<HF, FN>::SetDefaults() {
  prefix = String("tolumcache");
  name = String();
  extension = String("cache");
  folder = FN();
  digitCount = 5;
}

template <class HF, class FN>
void TL_C4DCacheName_Operator<HF, FN>::SetExtensionByFormat(LONG format) {
  static const char* const kExtensions[] = {"pcache", "prt",  "bgeo", "bgeo", "geo",  "bin",      "pda",  "pdb",
                                            "pdb32",  "pdb64", "pdc", "ptc",  "pts",  "rib",      "xyz",  "mc",
                                            "icecache", "geo", "bgeo", "bgeo", "bgeo", "cache"};
  // The position in the table is the format id, so entries must keep their places and the bound 21
  // must follow the table's length.
  if (format >= 0 && format <= 21) extension = String(kExtensions[format]);
  else if (format == 24) extension = String("mcache");
}

template <class HF, class FN>
void TL_C4DCacheName_Operator<HF, FN>::GetCacheFileName(String& out, LONG frame, bool withExtension,
                                                        bool withFrame) const {
  // Either the prefix or the name is empty here, so joining both never doubles the stem.
  out = withFrame ? FormatFrameNumber(GetStemPrefix(), frame, name, digitCount) : GetStemPrefix() + name;
  // The extension is appended, never put in place of a dot the name carries.
  if (withExtension) out += String(".") + extension;
}

template <class HF, class FN>
void TL_C4DCacheName_Operator<HF, FN>::BuildCachePath(FN& out, LONG frame) const {
  String file;
  GetCacheFileName(file, frame, true, true);
  out = folder + FN(file);
}

template <class HF, class FN>
bool TL_C4DCacheName_Operator<HF, FN>::EnsureCacheFolder(bool create) const {
  // Frame 0 serves only to get a path; the frame affects the file name, not the directory.
  FN p;
  BuildCachePath(p, 0);
  const FN d = p.GetDirectory();
  if (GeFExist(d, TRUE)) return true;
  return create && GeFCreateDir(d);
}

template <class HF, class FN>
bool TL_C4DCacheName_Operator<HF, FN>::OpenForReading(HF* hf, LONG frame, FN& path) {
  BuildCachePath(path, frame);
  if (!GeFExist(path, FALSE)) {
    GePrint(String("Cache File ") + path.GetString() + String(" could not be found!"));
    return false;
  }
  return hf && hf->Open(kCacheFileIdent, path, FILEOPEN_READ, FILEDIALOG_NONE);
}

template <class HF, class FN>
bool TL_C4DCacheName_Operator<HF, FN>::OpenForWriting(HF* hf, LONG frame, FN& path) {
  // No folder is created here, so callers run EnsureCacheFolder(true) beforehand. `path` is filled
  // in even when opening fails.
  BuildCachePath(path, frame);
  // A folder, link or pipe in the file's place is refused by the writer, which says why.
  return hf && hf->Open(kCacheFileIdent, path, FILEOPEN_WRITE, FILEDIALOG_NONE);
}

template <class HF, class FN>
bool TL_C4DCacheName_Operator<HF, FN>::ClaimsEntry(const std::string& entry, LONG& frame) const {
  String stem;
  GetCacheFileName(stem, 0, false, false);
  const std::string& head = stem.Std();
  const std::string tail = "." + extension.Std();
  // The size check leaves at least one character for the frame and stops stem and extension from
  // overlapping. "smoke00012.cache" has 16 characters, less 5 and 6, which leaves "00012".
  if (entry.size() <= head.size() + tail.size() || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  return ParseFrameText(entry.substr(head.size(), entry.size() - head.size() - tail.size()), digitCount, frame);
}

template <class HF, class FN>
void TL_C4DCacheName_Operator<HF, FN>::ForEachFrameFile(
    const std::function<void(const FN&, LONG, LLONG)>& visit,
    const std::function<bool(const std::string&)>& claimedElsewhere) const {
  if (!EnsureCacheFolder(false)) return;
  FN p;
  BuildCachePath(p, 0);
  const FN dir = p.GetDirectory();
  BrowseFiles* bf = BrowseFiles::Alloc();
  if (!bf) return;
  bf->Init(dir, TRUE);
  while (bf->GetNext()) {
    if (bf->IsDir()) continue;
    const std::string entry = bf->GetFilename().GetString().Std();
    LONG frame = 0;
    if (!ClaimsEntry(entry, frame)) continue;
    // With stem "smoke", "smoke100012.cache" reads as frame 100012, yet it is also frame 12 of
    // "smoke1"; only the caller can tell which cache owns it.
    if (claimedElsewhere && claimedElsewhere(entry)) continue;
    const FN full = dir + FN(String(entry));
    if (!IsRegularFile(full.Path())) continue;
    visit(full, frame, bf->GetSize());
  }
  BrowseFiles::Free(bf);
}

// The members are defined in this file, so another pair of types needs its own instantiation here
// and an extern declaration in the header.
template class TL_C4DCacheName_Operator<HyperFile, Filename>;

}  // namespace QUARN_GLOBAL

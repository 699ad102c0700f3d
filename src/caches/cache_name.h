// @brief Cache file naming: how a cache turns a frame number into the path of its file, checks and
// creates its folder, opens a frame's HyperFile, and recognises its own files in a folder.
//
//   TL_C4DCacheName_Operator<HyperFile, Filename> naming("tolum_grid_c4d");
//   naming.folder = Filename("/tmp/cache");
//   naming.SetName(String("smoke"));
//   naming.SetExtensionByFormat(21);                       // "cache"
//   Filename path;
//   naming.BuildCachePath(path, 12);                       // /tmp/cache/smoke00012.cache
//   if (naming.EnsureCacheFolder(true) && naming.OpenForWriting(hf, 12, path)) ...
//
// A cache's own files are the regular files directly in its folder named stem + the frame text +
// "." + extension; nothing else in the folder is ever counted, read over or deleted as one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host.h"

namespace QUARN_GLOBAL {

// The stream identifier of every cache file: 'ketl', first character in the highest byte.
constexpr LONG kCacheFileIdent = 'ketl';

// Zeros in front of a frame's digits: digit count minus the frame's width when the count lies
// between width + 1 and 6, else none. The width counts digits below 100000 (negative frames have
// width 1); six-digit frames are never padded.
String ZeroPadding(LONG frame, LONG digitCount);
// first + second + padding + the frame's decimal text.
String FormatFrameNumber(const String& first, LONG frame, const String& second, LONG digitCount);
// The frame whose text FormatFrameNumber makes exactly `text` (padding included) at this digit
// count; false for anything else (other padding, signs, letters, values beyond 32 bits).
bool ParseFrameText(const std::string& text, LONG digitCount, LONG& frame);
// A cache name from a document must be a plain file stem: no folder separator, not "." or "..",
// no control character. The empty name is plain (the cache's prefix stands in for it).
bool IsPlainCacheName(const String& name);

template <class HF, class FN>
class iTLCacheName_Operator {
 public:
  virtual void SetDefaults() = 0;
  virtual bool OpenForReading(HF* hf, LONG frame, FN& path) = 0;
  virtual bool OpenForWriting(HF* hf, LONG frame, FN& path) = 0;
  virtual ~iTLCacheName_Operator() = default;
};

template <class HF, class FN>
class TL_C4DCacheName_Operator : public iTLCacheName_Operator<HF, FN> {
 public:
  explicit TL_C4DCacheName_Operator(const String& kind) : prefix(kind) {}
  TL_C4DCacheName_Operator(const TL_C4DCacheName_Operator& other) = default;
  TL_C4DCacheName_Operator& operator=(const TL_C4DCacheName_Operator& other) = default;
  ~TL_C4DCacheName_Operator() override = default;

  void SetDefaults() override;
  // Missing file: the console line "Cache File <path> could not be found!" and false.
  bool OpenForReading(HF* hf, LONG frame, FN& path) override;
  // Never writes through a link or over a folder: a path that exists and is not a regular file
  // is refused.
  bool OpenForWriting(HF* hf, LONG frame, FN& path) override;

  void SetName(const String& text) { name = text; }
  // Format ids 0 to 21 and 24; any other id leaves the extension as it is.
  void SetExtensionByFormat(LONG format);
  String GetEntryName() const { return name; }
  FN GetEntryFilename() const { return folder; }
  String GetExtension() const { return extension; }

  // The prefix when the name is empty, else nothing: the stem is always prefix-or-name.
  String GetStemPrefix() const { return name.Content() ? String() : prefix; }
  // The frame's path: folder, stem, frame text, extension. It is never redirected elsewhere.
  void BuildCachePath(FN& out, LONG frame) const;
  // The file name without folder; without frame the bare stem.
  void GetCacheFileName(String& out, LONG frame, bool withExtension, bool withFrame) const;
  // The folder exists, or was created with its parents when `create` is set.
  bool EnsureCacheFolder(bool create) const;

  // True when `entry` (a file name without folder) is stem + a frame text of this naming +
  // "." + extension; `frame` then holds the frame.
  bool ClaimsEntry(const std::string& entry, LONG& frame) const;
  // Calls `visit(path, frame, size)` for each of the cache's own frame files in the folder, in
  // the folder's listing order. A name `claimedElsewhere` answers true for is left out: another
  // cache's stem can begin with this one's ("smoke" and "smoke1"), so one name can read as a
  // frame of both.
  void ForEachFrameFile(const std::function<void(const FN&, LONG, LLONG)>& visit,
                        const std::function<bool(const std::string&)>& claimedElsewhere = nullptr) const;

  FN folder;
  String name;
  String extension = String("cache");
  String prefix;
  LONG digitCount = 5;
};

extern template class TL_C4DCacheName_Operator<HyperFile, Filename>;
using CacheNaming = TL_C4DCacheName_Operator<HyperFile, Filename>;

}  // namespace QUARN_GLOBAL

// @brief What the grid, mesh and particle caches share: the naming object, the parameters every
// cache node carries, the choice of the frame to read and to write, the readiness rules of their
// Prepare, the dirty rule, the two operations on a cache on disk (deletion and frame range), and
// the grid space record, the file form of a `GridSpace`.
//
//   CacheFrameRange range;
//   cache->FindCacheFrameRange(range);     // first, last, missing frames, bytes on disk
//   cache->DeleteCacheFiles();             // the cache's own numbered files, nothing else
//
// Cache objects live in category 8 and run serially on the scene's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "caches/cache_name.h"
#include "core/carried_state.h"
#include "core/duration.h"
#include "core/engine_object.h"
#include "core/grid_space.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Parameters of the cache nodes.
enum : LONG {
  kCacheParamRenderOnly = 1000,
  kCacheParamMode = 1001,
  kCacheParamFolder = 1003,
  kCacheParamName = 1004,
  kCacheParamFixedFrame = 1006,
  kCacheParamFrameOffset = 1007,
  kCacheParamCompression = 1009,
  kCacheParamFormat = 1010,
  kCacheParamNumbering = 1011,
  kCacheParamObjects = 1012,
  kCacheParamFolderChoice = 1013,
  kCacheParamReverse = 1014,
  kCacheParamTimeWindow = 1018,
  kCacheParamConstraints = 2502,
};

// Cache modes (1001): play back, record, any other value both.
enum : LONG { kCacheModePlayBack = 0, kCacheModeRecord = 1 };

// The longest list of missing frames a range keeps; the count is always exact.
constexpr std::size_t kMaxListedMissingFrames = 10000;

struct CacheFrameRange {
  bool found = false;
  LONG first = 0;  // smallest frame on disk
  LONG last = 1;   // largest frame on disk
  // Frames from 0 (or the first, when below 0) up to the last without a file, the first
  // kMaxListedMissingFrames of them; missingCount counts them all.
  std::vector<LONG> missing;
  LLONG missingCount = 0;
  LLONG size = 0;  // bytes of all frame files
};

// The size of a frame file, the bound its readers hold counts to; 0 when it cannot be read.
std::int64_t FileBytes(const Filename& path);
// Stream bytes of the typed values a frame reader counts against that bound: kind byte and payload.
inline constexpr std::int64_t kStreamLongBytes = 5;
inline constexpr std::int64_t kStreamBoolBytes = 2;
inline constexpr std::int64_t kStreamWordBytes = 3;
inline constexpr std::int64_t kStreamVectorBytes = 25;
inline constexpr std::int64_t kStreamChunkStartBytes = 9;

// x, y, z as three LReal values; stops at the first failed write.
bool WriteVec3D(HyperFile* hf, const Vec3D<double>& v);
bool WriteGridSpaceRecord(const GridSpace& space, HyperFile* hf);
// Version below 0 reads nothing; below 2 the older layout (sixteen Long values after the cell
// sizes, no maximum cell). False at the first failed read; fields read before it keep their value.
bool ReadGridSpaceRecord(GridSpace& space, HyperFile* hf, LONG version);

// The stems of the caches' files when they are given no name.
inline constexpr const char* kGridCacheKind = "tolum_grid_c4d";
inline constexpr const char* kMeshCacheKind = "tolum_mesh_c4d";
inline constexpr const char* kParticleCacheKind = "tolum_particle_c4d";

class Cache_OperatorBase : public iObject, public iFrameHoldings {
 public:
  Cache_OperatorBase(BaseObject* host, TolumScene* scene, const char* kind);
  Cache_OperatorBase(const Cache_OperatorBase& other) = default;
  Cache_OperatorBase& operator=(const Cache_OperatorBase&) = delete;

  int GetCategory() const override { return kCategoryCache; }
  // Caches read and write other objects' data without locks.
  bool IsSerial() const override { return true; }

  // Deletes the cache's own numbered files in its folder: regular files named stem + frame text +
  // extension; links, folders, other names and deeper entries stay, and so does every file
  // another cache of the scene claims (below).
  virtual void DeleteCacheFiles();
  // Smallest and largest frame on disk whatever the listing order, the missing frames and the
  // bytes; found false, first 0, last 1 for an empty or missing folder.
  //
  // Frames of 100000 and more are not padded, so with caches "smoke" and "smoke1" in one folder
  // "smoke100007" reads as "smoke" frame 100007 and as "smoke1" frame 7. Such a name belongs to
  // the cache of the scene with the longest stem that reads it (the one whose frame text is the
  // shorter): another cache that shares the folder and extension and whose stem is longer and
  // begins with this one's takes it, and it is neither counted nor deleted here.
  virtual void FindCacheFrameRange(CacheFrameRange& out);
  // Stage 17: the frame's file. False when it could not be written completely.
  virtual bool WriteFrame() = 0;
  // The frame's file into the linked objects, at the class's load stage.
  virtual void LoadFrame() = 0;
  // The naming the parameters last read give, as Prepare configures it; false when they name no
  // folder or a name that is not plain.
  bool ParameterNaming(CacheNaming& out) const;
  // The naming of a cache of `kind` whose parameters say `folder`, `name`, the format id of its
  // extension and `digits`; false as above.
  static bool MakeNaming(const String& kind, const String& folder, const String& name, LONG formatId, LONG digits,
                         CacheNaming& out);

  CacheNaming& GetNaming() { return naming_; }
  const CacheNaming& GetNaming() const { return naming_; }
  LONG GetFolderChoice() const { return folderChoice_; }
  LONG GetMode() const { return mode_; }
  const std::vector<iBase*>& GetLinkedObjects() const { return linked_; }
  // What the frame's file holds, when the host lets that file hold the frame (GeFileHoldsFrame):
  // a file given to play or kept outside the run's folder holds nothing.
  const std::vector<HeldState>& GetHeldStates() const override;
  // From its parameters: its links are released once the frame's caches are saved.
  bool Lists(const iBase* object) const override;
  bool DescribeSetup(CacheSetup& out) const override;

  // The frame the cache reads: the fixed frame or the simulation's frame plus the offset (the
  // document's frame when below 0), mirrored into the range on disk with reverse playback.
  LONG FrameToRead();
  // The simulation's frame with numbering 0, else the document's frame.
  LONG FrameToWrite() const;
  // The document's frame counted from the simulation's start frame.
  LONG SimulationFrame() const;

 protected:
  // 1000, 1013, 1001, the folder, 1004, the digit count, 1006, 1007, 1014, in this order.
  void ReadCommonParameters(LONG digitParam);
  // The time window, the linked objects (any enabled object of list 1012, in list order) and the
  // constraints.
  void ResolveCommonLinks();
  void ReleaseCommonLinks();
  // Readiness rules up to the configuration of the naming object; false (data ready cleared) when
  // one switches the cache off. The frame's first stage forgets what the last frame's file held.
  bool PrepareCommon(LONG formatId);
  void SayNothingToHold();
  // Dirty when the node changed in play back or at time 0, or when the domain or frame changed.
  void SyncCacheDirtyState();
  LONG CurrentStage() const;
  // What Execute does while the cache is ready and changed: stage 17 writes (but in play back) and
  // `loadStage` loads (but in record). A cache in record holds nothing of what it writes.
  void ExecuteStages(LONG loadStage);
  // Records and plays (neither mode 0 nor 1): a frame without a file is simply not recorded yet.
  bool RecordsAndPlays() const { return mode_ != kCacheModePlayBack && mode_ != kCacheModeRecord; }
  // Opens the frame's file. A missing file is reported by the naming object, except when the cache
  // records and plays: there it is the normal state of a recording run and nothing is said.
  bool OpenFrameForReading(HyperFile* hf, LONG frame, Filename& path);
  // A frame file the cache refuses to play (damaged, or values no grid or particle may hold): one
  // console line with the path and the reason, once per file and frame. Recording and playing, the
  // frame counts as not recorded and is simulated. A read memory cut short (`ranOut`, or a refusal
  // noted in the frame) is no fault of the file: its line says memory and fails the frame.
  void ReportRefusedFrame(const Filename& path, const std::string& reason, bool ranOut = false);
  // Whether the stream's read failed for want of memory.
  static bool ReadRanOut(HyperFile* hf);

  // What stage 0 played: the frame of its file, and whether the file holds every linked object.
  void NotePlayedFile(LONG file, bool whole) {
    playedFile_ = file;
    playedWhole_ = whole;
  }
  // A frame played (`played`) whole from the very file stage 17 would write is that file, and is not
  // written again; played from another frame's file, or without some linked object, it is saved.
  bool PlayedItsOwnFile(bool played) const { return played && playedWhole_ && playedFile_ == FrameToWrite(); }

  // The format id the naming takes its extension from.
  virtual LONG NamingFormatId() const { return format_; }

  CacheNaming naming_;
  LONG folderChoice_ = 0;
  String kind_;
  std::vector<iBase*> constraints_;
  Duration* timeWindow_ = nullptr;
  std::vector<iBase*> linked_;
  bool renderOnly_ = false;
  LONG mode_ = kCacheModePlayBack;
  String folder_;
  String cacheName_;
  LONG digitCount_ = 5;
  LONG fixedFrame_ = -1;
  LONG frameOffset_ = 0;
  bool reverse_ = false;
  LONG numbering_ = 0;
  LONG format_ = 0;
  std::set<std::string> refused_;  // paths reported in this frame
  bool saidNothingToHold_ = false;
  std::vector<HeldState> held_;     // what this frame's file held, played or written

 private:
  LONG playedFile_ = 0;
  bool playedWhole_ = false;

  // Whether a file name of this cache's folder belongs to another cache of the scene (see
  // FindCacheFrameRange); null when no other cache can claim one.
  std::function<bool(const std::string&)> OtherCachesClaim() const;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

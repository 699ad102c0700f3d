/*
 * Turns a cache node's parameters into one file path per frame and decides at each stage whether
 * that file is written, loaded or left alone. ReadCommonParameters and ResolveCommonLinks fill the
 * members, PrepareCommon tests them and configures naming_, and ExecuteStages then calls the
 * derived class's WriteFrame or LoadFrame. Opening, ranging and deleting go through naming_, so
 * they rely on an earlier PrepareCommon that passed its checks. held_ and refused_ carry results
 * from stage to stage and are emptied when a new frame reaches the load stage.
 */
#include "caches/cache_operator_base.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

#include "constraints/constraint.h"
#include "core/frame_failures.h"
#include "core/grid_budget.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "host/cache_files.h"
#include "host/memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The chain stops at the first failed write, so a false result can leave one or two components in
// the stream.
bool WriteInt3(HyperFile* hf, const VecInt3D& v) { return hf->WriteLong(v.x) && hf->WriteLong(v.y) && hf->WriteLong(v.z); }

bool ReadVec3D(HyperFile* hf, Vec3D<double>& v) { return hf->ReadLReal(&v.x) && hf->ReadLReal(&v.y) && hf->ReadLReal(&v.z); }

// Fills v only after all three reads succeed; ReadVec3D differs, storing each component as it
// arrives.
bool ReadInt3(HyperFile* hf, VecInt3D& v) {
  LONG x = 0, y = 0, z = 0;
  if (!hf->ReadLong(&x) || !hf->ReadLong(&y) || !hf->ReadLong(&z)) return false;
  v = VecInt3D{x, y, z};
  return true;
}

// The stream holds a LONG while the grid field is 64 bits wide, so the value is widened here. A
// failed read leaves out as it was.
bool ReadLongInto(HyperFile* hf, std::int64_t& out) {
  LONG v = 0;
  if (!hf->ReadLong(&v)) return false;
  out = v;
  return true;
}

}  // namespace

std::int64_t FileBytes(const Filename& path) {
  // With an error_code, file_size reports failure without throwing and returns the largest
  // uintmax_t, so ec has to be tested before the size is used.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path.Path(), ec);
  return ec ? 0 : std::int64_t(std::min<std::uintmax_t>(size, std::uintmax_t(std::numeric_limits<std::int64_t>::max())));
}

bool WriteVec3D(HyperFile* hf, const Vec3D<double>& v) {
  return hf->WriteLReal(v.x) && hf->WriteLReal(v.y) && hf->WriteLReal(v.z);
}

// The order of the fields is the file format: ReadGridSpaceRecord reads the same sequence for
// version 2 and up. A field added, moved or retyped here needs a new version there, or existing
// files are read out of step. count and slice are narrowed to LONG on the way out.
bool WriteGridSpaceRecord(const GridSpace& s, HyperFile* hf) {
  return WriteVec3D(hf, s.halfSpacing) && WriteVec3D(hf, s.size) && WriteVec3D(hf, s.indexExtent) &&
         WriteInt3(hf, s.resolution) && hf->WriteLong(LONG(s.count)) && hf->WriteLong(LONG(s.slice)) &&
         WriteVec3D(hf, s.spacing) && WriteVec3D(hf, s.sizeOverExtent) && WriteVec3D(hf, s.invSpacing) &&
         WriteVec3D(hf, s.invCellSize) && WriteVec3D(hf, s.extentOverSize) && WriteVec3D(hf, s.cellSizeAxis) &&
         hf->WriteSReal(s.cellSize) && hf->WriteSReal(s.invCellSizeF) && hf->WriteSReal(s.halfCellSize) &&
         WriteVec3D(hf, s.origin) && WriteVec3D(hf, s.scaledOrigin) && WriteInt3(hf, s.minCell) &&
         WriteVec3D(hf, s.worldMax) && WriteVec3D(hf, s.scaledMax) && WriteInt3(hf, s.maxCell);
}

// Reads in three parts because the two layouts differ in the middle and at the end. A failure
// partway leaves s half filled, so a caller has to discard it on false.
bool ReadGridSpaceRecord(GridSpace& s, HyperFile* hf, LONG version) {
  if (version < 0) return true;
  if (!(ReadVec3D(hf, s.halfSpacing) && ReadVec3D(hf, s.size) && ReadVec3D(hf, s.indexExtent) &&
        ReadInt3(hf, s.resolution) && ReadLongInto(hf, s.count) && ReadLongInto(hf, s.slice) &&
        ReadVec3D(hf, s.spacing) && ReadVec3D(hf, s.sizeOverExtent) && ReadVec3D(hf, s.invSpacing) &&
        ReadVec3D(hf, s.invCellSize) && ReadVec3D(hf, s.extentOverSize) && ReadVec3D(hf, s.cellSizeAxis) &&
        hf->ReadSReal(&s.cellSize) && hf->ReadSReal(&s.invCellSizeF) && hf->ReadSReal(&s.halfCellSize)))
    return false;
  // These values are read only to bring the stream to the origin; skipping the loop would make the
  // next ReadVec3D start on them.
  if (version < 2) {
    for (int i = 0; i < 16; ++i) {
      LONG discarded = 0;
      if (!hf->ReadLong(&discarded)) return false;
    }
  }
  if (!(ReadVec3D(hf, s.origin) && ReadVec3D(hf, s.scaledOrigin) && ReadInt3(hf, s.minCell) &&
        ReadVec3D(hf, s.worldMax) && ReadVec3D(hf, s.scaledMax)))
    return false;
  // For versions 0 and 1 the left side is already true, so maxCell is not read and keeps what the
  // caller put there.
  return version < 2 || ReadInt3(hf, s.maxCell);
}

// ---- Cache_OperatorBase

Cache_OperatorBase::Cache_OperatorBase(BaseObject* host, TolumScene* scene, const char* kind)
    : iObject(host, scene), naming_(String("tolum_c4d")), kind_(kind) {}

// Without a scene, -1 matches neither the load nor the save stage, so the comparisons in
// PrepareCommon and ExecuteStages fall through.
LONG Cache_OperatorBase::CurrentStage() const { return scene_ ? scene_->GetStage() : -1; }

// Mode 0 only loads, mode 1 only writes, and a mode such as 2 does both, each at its own stage.
// PrepareCommon's refusals clear kStateDataReady and SyncCacheDirtyState settles the dirty flag,
// so both must have run before this.
void Cache_OperatorBase::ExecuteStages(LONG loadStage) {
  if (!HasState(kStateDataReady) || !IsDirty()) return;
  const LONG stage = CurrentStage();
  if (stage == kStageSaveCache && mode_ != kCacheModePlayBack) {
    // A frame whose file could not be written holds nothing, not even what it played; nor does a
    // cache that never plays what it writes.
    if (!WriteFrame() || mode_ == kCacheModeRecord) held_.clear();
  } else if (stage == loadStage && mode_ != kCacheModeRecord) {
    LoadFrame();
  }
}

// The digit count's parameter id comes from the caller because it is not among the shared ids.
// numbering_ and format_ are not read here and keep their values.
void Cache_OperatorBase::ReadCommonParameters(LONG digitParam) {
  renderOnly_ = handle_.GetBool(kCacheParamRenderOnly, false);
  folderChoice_ = handle_.GetLong(kCacheParamFolderChoice, 0);
  mode_ = handle_.GetLong(kCacheParamMode, kCacheModePlayBack);
  if (folderChoice_ != 0) {
    handle_.GetHostString(folder_, kCacheParamFolder);
  } else {
    // The document's own folder: empty for a document that was never saved.
    BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
    // An empty path is not an error at this point; PrepareCommon's folder check later switches the
    // cache off.
    folder_ = doc ? doc->GetDocumentPath().GetString() : String();
  }
  handle_.GetHostString(cacheName_, kCacheParamName);
  digitCount_ = handle_.GetLong(digitParam, 5);
  fixedFrame_ = handle_.GetLong(kCacheParamFixedFrame, -1);
  frameOffset_ = handle_.GetLong(kCacheParamFrameOffset, 0);
  reverse_ = handle_.GetBool(kCacheParamReverse, false);
}

// Clears everything before looking at the scene, so a cache without one keeps no pointers from an
// earlier frame.
void Cache_OperatorBase::ResolveCommonLinks() {
  timeWindow_ = nullptr;
  linked_.clear();
  constraints_.clear();
  if (!scene_) return;
  BaseDocument* doc = scene_->GetDocument();
  // A linked object that is no Duration leaves timeWindow_ null, and PrepareCommon then applies no
  // time limit.
  if (BaseObject* op = handle_.GetObjectLink(kCacheParamTimeWindow, doc))
    timeWindow_ = dynamic_cast<Duration*>(scene_->FindObject(op, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny));
  CollectSceneObjects(scene_, handle_.GetInExclude(kCacheParamObjects), linked_, kCategoryAll, kDataBitAny, kTypeAny,
                      kDataBitAny, true, kDataBitAny);
  CollectConstraints(scene_, handle_.GetInExclude(kCacheParamConstraints), constraints_);
}

// The pointers are not owned, so they are dropped and nothing is deleted.
void Cache_OperatorBase::ReleaseCommonLinks() {
  iObject::ReleaseLinks();
  linked_.clear();
  constraints_.clear();
  timeWindow_ = nullptr;
}

LONG Cache_OperatorBase::SimulationFrame() const {
  if (!scene_) return 0;
  // From the frames themselves: a reset of the bookkeeping on a run's first frame counts that frame
  // as 0, and its file would replace the cache's frame 0.
  const FrameController& fc = scene_->GetFrameController();
  // The subtraction runs in 64 bits because two LONG frames can differ by more than a LONG holds:
  // current 2147483647 and start -1 give 2147483648, clamped to 2147483647. Start 10 and current
  // 16 give 6.
  return LONG(std::clamp<std::int64_t>(std::int64_t(fc.GetCurrentFrame()) - fc.GetStartFrame(), INT32_MIN, INT32_MAX));
}

// A fixed frame of -1 means none is set. Fixed 20 with offset 5 reads frame 25. With start 10 and
// document frame 8 the base is -2, so the document's frame 8 is read and the offset is ignored.
LONG Cache_OperatorBase::FrameToRead() {
  const FrameController* fc = scene_ ? &scene_->GetFrameController() : nullptr;
  const LONG base = fixedFrame_ != -1 ? fixedFrame_ : SimulationFrame();
  // An offset that leaves 32 bits stays at its end.
  LONG frame = base > -1 ? LONG(std::clamp<std::int64_t>(std::int64_t(base) + frameOffset_, INT32_MIN, INT32_MAX))
                         : (fc ? fc->GetCurrentFrame() : 0);
  // Each call with reverse on lists the folder again. Last frame 100 and frame 10 give 90; last 6
  // and frame 10 give -4, as the result is not held to the range. With no files on disk the frame
  // stays unmirrored.
  if (reverse_) {
    CacheFrameRange range;
    FindCacheFrameRange(range);
    if (range.found) frame = LONG(std::clamp<std::int64_t>(std::int64_t(range.last) - frame, INT32_MIN, INT32_MAX));
  }
  return frame;
}

// Fixed frame, offset and reverse do not count here. With start 10 and document frame 16,
// numbering 0 writes file 6 and any other numbering writes 16. PlayedItsOwnFile and GetHeldStates
// compare against this same number.
LONG Cache_OperatorBase::FrameToWrite() const {
  if (!scene_) return 0;
  return numbering_ == 0 ? SimulationFrame() : scene_->GetFrameController().GetCurrentFrame();
}

// A cache whose list names nothing it can hold writes and plays no file: said once, since a run that
// meant to hold something would otherwise find nothing recorded and no word of why.
void Cache_OperatorBase::SayNothingToHold() {
  // The flag belongs to the object and PrepareCommon does not reset it, unlike refused_, which is
  // cleared for a new frame.
  if (saidNothingToHold_) return;
  saidNothingToHold_ = true;
  const BaseObject* host = GetHostObject();
  const std::string name = host && !host->GetName().Std().empty() ? host->GetName().Std() : "A cache";
  const std::string kind = kind_.Std();
  // A kind that is neither particle nor mesh gets the grid wording.
  const char* list = kind == kParticleCacheKind ? "no particle group in its groups (TLCACHEPARTICLE_GROUPS)"
                     : kind == kMeshCacheKind   ? "no mesher in its meshers (TLCACHEMESH_MESHERS)"
                                                : "no object with grids in its objects (TLCACHE_OBJECTS)";
  GePrint(String((name + " holds nothing: it finds " + list + ", so it writes and plays no file").c_str()));
}

// Each refusal leaves through off(), which clears kStateDataReady so that ExecuteStages does
// nothing. Success only returns true and does not set that state. naming_ is configured last, so a
// refused call leaves it as an earlier call set it.
bool Cache_OperatorBase::PrepareCommon(LONG formatId) {
  auto off = [this] {
    SetState(kStateDataReady, false);
    return false;
  };
  // Comes before the checks, so a cache switched off in this frame does not go on offering the
  // previous frame's states.
  if (CurrentStage() == kStageLoadCache) held_.clear();
  if (linked_.empty()) {
    SayNothingToHold();
    return off();
  }
  // A cache without a scene counts as not rendering.
  if (renderOnly_ && !(scene_ && scene_->IsRendering())) return off();
  if (!folder_.Content()) return off();
  // scene_ is used unchecked because ResolveCommonLinks sets timeWindow_ only when there is a
  // scene. A disabled window sets no limit.
  if (timeWindow_ && timeWindow_->IsEnabledState() &&
      !timeWindow_->IsActive(scene_->GetFrameController().GetTimeSeconds()))
    return off();
  // Has to precede SetName: a name such as "a/b" would otherwise become part of the path.
  if (!IsPlainCacheName(cacheName_)) {
    // Once a frame: the other stages stay off silently.
    if (CurrentStage() == kStageLoadCache)
      GePrint(String("Cache name \"") + cacheName_ + String("\" is not a plain file name: the cache is off"));
    return off();
  }
  // Each frame's refusals are said anew; the substeps and stages of one frame say them once.
  if (CurrentStage() == kStageLoadCache) refused_.clear();
  PrepareConstraints(constraints_, this);
  // MakeNaming sets the same fields from the same parameters. Keep the two in step, since
  // OtherCachesClaim compares this naming_ with namings built there.
  naming_.prefix = kind_;
  naming_.folder = Filename(folder_);
  naming_.SetName(cacheName_);
  naming_.SetExtensionByFormat(formatId);
  naming_.digitCount = digitCount_;
  return true;
}

bool Cache_OperatorBase::OpenFrameForReading(HyperFile* hf, LONG frame, Filename& path) {
  // Asked first so that a frame not yet recorded returns before OpenForReading can report it
  // missing.
  if (RecordsAndPlays()) {
    naming_.BuildCachePath(path, frame);
    if (!GeFExist(path, FALSE)) return false;
  }
  if (!hf) return false;
  if (naming_.OpenForReading(hf, frame, path)) return true;
  // There but no file to read (a pipe, a device): refused as a damaged frame would be.
  if (GeFExist(path, FALSE)) ReportRefusedFrame(path, "it cannot be opened as a file");
  return false;
}

// Gives callers the ranOut argument of ReportRefusedFrame; a null stream counts as not out of
// memory.
bool Cache_OperatorBase::ReadRanOut(HyperFile* hf) { return hf && hf->GetError() == FILEERROR_OUTOFMEMORY; }

void Cache_OperatorBase::ReportRefusedFrame(const Filename& path, const std::string& reason, bool ranOut) {
  // insert returns false in .second for a path already in the set, which ends the repeat call
  // before it prints.
  if (!refused_.insert(path.GetString().Std()).second) return;
  // A read the memory budget or the system cut short says nothing of the file: the frame fails
  // for want of memory, and the file stays as it is.
  if (ranOut || FrameMemoryRefused()) {
    // Once the scene has failed for memory, further files add no line of their own.
    if (scene_ && scene_->MemoryFailed()) return;
    const std::string line = "Cache File " + path.GetString().Std() +
                             (BudgetRefused() ? ": the memory budget of " + FormatBytes((long double)GeGetMemoryBudget()) +
                                                    " cannot hold its frame beside the rest; not played"
                                              : std::string(": memory ran out while it was read; not played"));
    GePrint(String(line.c_str()));
    if (scene_) scene_->NoteMemoryFailure(line);
    return;
  }
  const String what = RecordsAndPlays() ? String("; simulated from the last good frame instead") : String("; not played");
  GePrint(String("Cache File ") + path.GetString() + String(" is damaged: ") + String(reason) + what);
}

// The base class runs first because IsDirty() is read right after it. A node changed while
// recording at, say, 0.5 seconds is not dirty for that reason alone: unless the domain or time
// also changed, both flags are cleared.
void Cache_OperatorBase::SyncCacheDirtyState() {
  iObject::SyncDirtyState();
  const double time = scene_ ? scene_->GetFrameController().GetTimeSeconds() : 0.0;
  if (IsDirty() && (mode_ == kCacheModePlayBack || time == 0.0)) {
    MarkDirty(false);
    return;
  }
  if (scene_ && (scene_->GetSceneState() & (kSceneDomainChanged | kSceneTimeChanged)) != 0) MarkDirty(false);
  else state_ &= ~(kStateDirty | kStateMarked);
}

// Works from the parameter members and not from naming_, so it also answers for a cache that
// PrepareCommon switched off.
bool Cache_OperatorBase::ParameterNaming(CacheNaming& out) const {
  return MakeNaming(kind_, folder_, cacheName_, NamingFormatId(), digitCount_, out);
}

// On false, out is untouched.
bool Cache_OperatorBase::MakeNaming(const String& kind, const String& folder, const String& name, LONG formatId,
                                    LONG digits, CacheNaming& out) {
  if (!folder.Content() || !IsPlainCacheName(name)) return false;
  out = CacheNaming(kind);
  out.folder = Filename(folder);
  out.SetName(name);
  out.SetExtensionByFormat(formatId);
  out.digitCount = digits;
  return true;
}

const std::vector<HeldState>& Cache_OperatorBase::GetHeldStates() const {
  // The function returns a reference, so the refused case needs an empty vector that outlives the
  // call.
  static const std::vector<HeldState> kNothing;
  if (held_.empty()) return held_;
  // What is held is always the frame's own file, played or written.
  Filename file;
  naming_.BuildCachePath(file, FrameToWrite());
  return GeFileHoldsFrame(file) ? held_ : kNothing;
}

// A null object, or one without a host, leaves list null, so the loop is skipped and the answer is
// false.
bool Cache_OperatorBase::Lists(const iBase* object) const {
  const BaseObject* wanted = object ? object->GetHostObject() : nullptr;
  const InExcludeData* list = wanted ? handle_.GetInExclude(kCacheParamObjects) : nullptr;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  for (LONG i = 0; list && doc && i < list->GetObjectCount(); ++i)
    if (list->ObjectFromIndex(doc, i) == wanted) return true;
  return false;
}

bool Cache_OperatorBase::DescribeSetup(CacheSetup& out) const {
  const std::string kind = kind_.Std();
  out = CacheSetup();
  // A mesh cache is reported as kOther.
  out.kind = kind == kGridCacheKind ? CacheSetup::kGrids : kind == kParticleCacheKind ? CacheSetup::kParticles : CacheSetup::kOther;
  out.mode = mode_;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  const std::string own = doc ? doc->GetDocumentPath().GetString().Std() : std::string();
  out.folder = folderChoice_ != 0 ? folder_.Std() : own;
  // Without a document path there is nothing to compare with, so out.outside keeps its default.
  if (folderChoice_ != 0 && !own.empty()) {
    // Where each really is: a folder of its own that links into the document's folder lies inside.
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
    // does not, so a folder still to be created can be judged too.
    const std::filesystem::path base = std::filesystem::weakly_canonical(own, ec);
    const std::filesystem::path rel =
        std::filesystem::weakly_canonical(std::filesystem::absolute(out.folder, ec), ec).lexically_relative(base);
    // With the document in /proj, /proj/cache gives "cache" and lies inside, while /tmp/x gives
    // "../tmp/x" and lies outside. An empty result means no relative path could be formed and
    // counts as outside.
    out.outside = rel.empty() || *rel.begin() == "..";
  }
  return true;
}

// Collects the namings of caches that take precedence over this one and returns a test over them.
// The lambda shares ownership of the list, so it stays valid after this call returns.
std::function<bool(const std::string&)> Cache_OperatorBase::OtherCachesClaim() const {
  if (!scene_) return nullptr;
  String ownStem;
  naming_.GetCacheFileName(ownStem, 0, false, false);
  const std::string& own = ownStem.Std();
  Filename ownPath;
  naming_.BuildCachePath(ownPath, 0);
  const std::filesystem::path ownFolder = ownPath.GetDirectory().Path();
  auto others = std::make_shared<std::vector<CacheNaming>>();
  for (const auto& [host, obj] : scene_->GetContainerConst(kCategoryCache)) {
    const auto* other = dynamic_cast<const Cache_OperatorBase*>(obj);
    if (!other || other == this) continue;
    CacheNaming n{String()};
    if (!other->ParameterNaming(n) || n.extension.Std() != naming_.extension.Std()) continue;
    String stem;
    n.GetCacheFileName(stem, 0, false, false);
    // Keeps only strictly longer stems that begin with this one: "smoke" yields to "smoke1" but
    // not to "fire" or to a second "smoke".
    if (stem.Std().size() <= own.size() || stem.Std().compare(0, own.size(), own) != 0) continue;
    Filename path;
    n.BuildCachePath(path, 0);
    std::error_code ec;
    // equivalent compares the directories themselves, so two spellings of one folder match. If it
    // fails, as for a folder that does not exist, the other cache is passed over.
    if (!std::filesystem::equivalent(path.GetDirectory().Path(), ownFolder, ec)) continue;
    others->push_back(n);
  }
  if (others->empty()) return nullptr;
  return [others](const std::string& entry) {
    LONG frame = 0;
    for (const CacheNaming& n : *others)
      if (n.ClaimsEntry(entry, frame)) return true;
    return false;
  };
}

void Cache_OperatorBase::DeleteCacheFiles() {
  // Paths are gathered first and deleted afterwards, so the folder does not change while it is
  // being listed.
  std::vector<Filename> doomed;
  naming_.ForEachFrameFile([&](const Filename& path, LONG, LLONG) { doomed.push_back(path); }, OtherCachesClaim());
  for (const Filename& f : doomed) GeFKill(f, 0);
}

void Cache_OperatorBase::FindCacheFrameRange(CacheFrameRange& out) {
  // Resets the caller's struct, so an early return reports an empty range and not old values.
  out = CacheFrameRange();
  std::vector<LONG> frames;
  naming_.ForEachFrameFile(
      [&](const Filename&, LONG frame, LLONG size) {
        frames.push_back(frame);
        out.size += size;
      },
      OtherCachesClaim());
  if (frames.empty()) return;
  // Listing order is arbitrary, and the gaps below are measured between neighbours, so the frames
  // must be sorted and distinct.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  out.found = true;
  out.first = frames.front();
  out.last = frames.back();
  // The count is computed by subtraction and only the listing loop is capped, so a gap of two
  // billion frames costs at most kMaxListedMissingFrames steps.
  auto addGap = [&out](std::int64_t from, std::int64_t to) {  // [from, to)
    if (to <= from) return;
    out.missingCount += to - from;
    for (std::int64_t f = from; f < to && out.missing.size() < kMaxListedMissingFrames; ++f)
      out.missing.push_back(LONG(f));
  };
  // Files 3 and 6 give the gaps [0, 3) and [4, 6): missing 0, 1, 2, 4, 5, count 5. With a first
  // frame of -2 this call adds nothing, and counting starts after -2.
  addGap(0, out.first);
  for (std::size_t i = 1; i < frames.size(); ++i) addGap(std::int64_t(frames[i - 1]) + 1, frames[i]);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

/*
 * Records the output meshes of the linked implicit meshers in a file per frame and plays them back
 * into those meshers. Writing goes from WriteFrame through WriteMeshCacheFrame to WriteMesh.
 * Reading passes over a file twice: Prepare reads it through into throwaway meshes, then LoadFrame
 * fills the meshers' own output objects, both by way of ReadMesh. The bit kStateLoadedFromCache on
 * a mesher marks its mesh as taken from the file, while refusedFrame_, loadFailed_ and played_
 * carry the outcome from the load stage to the later stages of the frame. Chunks and meshers are
 * matched by position alone.
 */
#include "caches/mesh_cacher.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "constraints/constraint.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "surfacing/implicit_mesher.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// SWORDs per entry of the normal tag, with one entry per polygon: 100 polygons take 1200 words.
// Writer, reader and byte budget all use this figure.
constexpr LONG kNormalWords = 12;
const char* const kMeshFileDamaged = "the file ends early or a value in it is damaged";
const char* const kMeshPointNotFinite = "a mesh point is not finite";
constexpr LONG kMeshChunkId = 1;

const PolygonObject* AsPolygons(const BaseObject* op) { return dynamic_cast<const PolygonObject*>(op); }

// An object with points but no polygons counts as absent too, and so does a null or non-polygon
// one, as the cast then gives null.
bool IsPresent(const BaseObject* op) {
  const PolygonObject* poly = AsPolygons(op);
  return poly && poly->GetPolygonCount() > 0 && poly->GetPointCount() > 0;
}

// `count` values of `bytes` each fit in what is left; the bytes are taken.
bool Take(std::int64_t& bytesLeft, std::int64_t count, std::int64_t bytes) {
  // Dividing what is left, instead of multiplying the count, keeps a huge damaged count from
  // overflowing. With 100 bytes left and 12 bytes each, 100 / 12 = 8, so a count of 8 passes and
  // leaves 4, while 9 is refused and takes nothing.
  if (count < 0 || count > bytesLeft / bytes) return false;
  bytesLeft -= count * bytes;
  return true;
}

// Polygons go through the stream in runs of plain corner indices.
constexpr LONG kPolygonRun = 1024;

bool WritePolygons(HyperFile* hf, const CPolygon* p, LONG polygons) {
  LONG corners[4 * kPolygonRun];
  for (LONG first = 0; first < polygons; first += kPolygonRun) {
    // The last run is the short one: 2500 polygons go out as 1024, 1024 and 452. ReadPolygons must
    // cut its runs the same way.
    const LONG n = std::min(kPolygonRun, polygons - first);
    for (LONG i = 0; i < n; ++i) {
      const CPolygon& q = p[first + i];
      corners[4 * i] = q.a, corners[4 * i + 1] = q.b, corners[4 * i + 2] = q.c, corners[4 * i + 3] = q.d;
    }
    if (!hf->WriteLongs(corners, 4 * n)) return false;
  }
  return true;
}

// Every corner must name one of the points.
bool ReadPolygons(HyperFile* hf, CPolygon* p, LONG polygons, LONG points) {
  LONG corners[4 * kPolygonRun];
  for (LONG first = 0; first < polygons; first += kPolygonRun) {
    const LONG n = std::min(kPolygonRun, polygons - first);
    if (!hf->ReadLongs(corners, 4 * n)) return false;
    bool inside = true;
    // The whole run is checked before any of it is copied, so no corner outside 0 to points - 1
    // gets into the polygon array. Runs before a bad one are already stored, which is why the
    // caller must drop the object on false.
    for (LONG i = 0; i < 4 * n; ++i) inside &= corners[i] >= 0 && corners[i] < points;
    if (!inside) return false;
    for (LONG i = 0; i < n; ++i) p[first + i] = CPolygon(corners[4 * i], corners[4 * i + 1], corners[4 * i + 2], corners[4 * i + 3]);
  }
  return true;
}

// The mesh's normal tag when it is one entry per polygon, so that a reader can take it back.
const NormalTag* ReadableNormals(const PolygonObject& object) {
  const auto* tag = static_cast<const NormalTag*>(object.GetTag(Tnormal));
  if (!tag || tag->GetDataCount() != object.GetPolygonCount()) return nullptr;
  // An empty tag passes even with no data address, since there is nothing to read from it; with
  // entries, a missing address means no usable normals.
  return tag->GetDataCount() == 0 || tag->GetDataAddressR() ? tag : nullptr;
}

// Present, P and V of the chunk the stream stands at; false when the chunk cannot be read that far.
bool ReadChunkCounts(HyperFile* hf, bool& present, MeshCacheCounts& counts) {
  LONG id = 0, level = 0;
  Bool flag = FALSE;
  if (!hf->ReadChunkStart(&id, &level) || !hf->ReadBool(&flag)) return false;
  present = flag != FALSE;
  // An absent mesh has no counts in its chunk, so this succeeds at once and leaves counts as the
  // caller set them. The rest of the chunk stays unread for the caller to skip.
  return !present || (hf->ReadLong(&counts.polygons) && hf->ReadLong(&counts.points) && counts.polygons >= 0 &&
                      counts.points >= 0);
}

}  // namespace

// Stream order: polygon count, point count, corners, points, normals flag and, if that is set, the
// entry count and the words. ReadMesh takes them in this order, so a change here needs the same
// change there.
bool WriteMesh(HyperFile* hf, const PolygonObject& object, bool withNormals) {
  const LONG polygons = object.GetPolygonCount(), points = object.GetPointCount();
  if (!hf->WriteLong(polygons) || !hf->WriteLong(points)) return false;
  if (!WritePolygons(hf, object.GetPolygonR(), polygons) || !hf->WriteVectors(object.GetPointR(), points)) return false;
  const NormalTag* tag = withNormals ? ReadableNormals(object) : nullptr;
  // The flag is written even without normals, because the reader expects it after the points.
  if (!tag) return hf->WriteBool(FALSE);
  if (!hf->WriteBool(TRUE) || !hf->WriteLong(tag->GetDataCount())) return false;
  const auto* words = static_cast<const SWORD*>(tag->GetDataAddressR());
  return hf->WriteWords(words, std::int64_t(tag->GetDataCount()) * kNormalWords);
}

// Fills the object in ref, or puts a new one there; ref may come in null. On false, ref can hold a
// half-filled object, which the caller must free. Each size is taken from bytesLeft before the
// data is allocated or read, so a damaged count fails here and not in a giant allocation.
bool ReadMesh(HyperFile* hf, BaseObject*& ref, MeshCacheCounts& counts, std::int64_t& bytesLeft) {
  LONG polygons = 0, points = 0;
  if (!Take(bytesLeft, 2, kStreamLongBytes) || !hf->ReadLong(&polygons) || !hf->ReadLong(&points)) return false;
  counts.polygons = polygons;
  counts.points = points;
  // Everything the counts promise, the normals flag included, must still be in the file.
  if (polygons < 0 || points < 0 || !Take(bytesLeft, std::int64_t(polygons) * 4, kStreamLongBytes) ||
      !Take(bytesLeft, points, kStreamVectorBytes) || !Take(bytesLeft, 1, kStreamBoolBytes))
    return false;
  auto* poly = dynamic_cast<PolygonObject*>(ref);
  // Only an object with exactly the stored counts can be filled in place, as the arrays are
  // written without resizing.
  const bool reused = poly && poly->GetPolygonCount() == polygons && poly->GetPointCount() == points;
  if (!reused) {
    if (ref) BaseObject::Free(ref);
    // Setting ref and poly together leaves ref null if the allocation fails, so the caller does
    // not keep a pointer to the freed object.
    ref = poly = PolygonObject::Alloc(points, polygons);
    if (!poly) return false;
  }
  if (!ReadPolygons(hf, poly->GetPolygonW(), polygons, points) || !hf->ReadVectors(poly->GetPointW(), points))
    return false;
  const Vector* p = poly->GetPointR();
  for (LONG i = 0; i < points; ++i)
    if (!(std::isfinite(p[i].x) && std::isfinite(p[i].y) && std::isfinite(p[i].z))) {
      // Tells this failure apart from a short or damaged file, so the callers can give the
      // matching reason.
      counts.nonFinite = true;
      return false;
    }
  // Sent once corners and points are both in place, so the object refreshes what it derives from
  // them.
  poly->Message(MSG_UPDATE);
  Bool normals = FALSE;
  if (!hf->ReadBool(&normals)) return false;
  if (!normals) return true;
  LONG entries = 0;
  // WriteMesh stores normals only at one entry per polygon, so a differing count means damage.
  if (!Take(bytesLeft, 1, kStreamLongBytes) || !hf->ReadLong(&entries) || entries != polygons ||
      !Take(bytesLeft, std::int64_t(entries) * kNormalWords, kStreamWordBytes))
    return false;
  // A newly allocated object has no normal tag yet, so the lookup is worth doing only on a reused
  // one.
  auto* tag = reused ? static_cast<NormalTag*>(poly->GetTag(Tnormal)) : nullptr;
  if (!tag || tag->GetDataCount() != entries) {
    if (BaseTag* old = tag) BaseTag::Free(old);
    tag = NormalTag::Alloc(entries);
    if (!tag) return false;
    // The object owns the tag from here on, so a failed read below needs no separate free: the tag
    // goes with the object.
    poly->InsertTag(tag);
  }
  auto* words = static_cast<SWORD*>(tag->GetDataAddressW());
  if (!words && entries > 0) return true;
  if (!hf->ReadWords(words, std::int64_t(entries) * kNormalWords)) return false;
  tag->Message(MSG_UPDATE);
  return true;
}

bool WriteMeshCacheFrame(HyperFile* hf, const std::vector<const BaseObject*>& outputs) {
  if (!hf->WriteLong(LONG(outputs.size()))) return false;
  for (const BaseObject* out : outputs) {
    // An absent output still gets a chunk, holding just the FALSE flag. Without it the chunks
    // after it would move up by one and land in the wrong meshers.
    const bool present = IsPresent(out);
    if (!hf->WriteChunkStart(kMeshChunkId, 0) || !hf->WriteBool(present ? TRUE : FALSE)) return false;
    if (present && !WriteMesh(hf, *AsPolygons(out), true)) return false;
    if (!hf->WriteChunkEnd()) return false;
  }
  return true;
}

bool ReadMeshCacheFrame(HyperFile* hf, std::int64_t fileBytes, const std::vector<ImplicitMesher*>& meshers,
                        std::string* reason) {
  // Set in advance as the usual cause, so the text means something only when the result is false.
  if (reason) *reason = kMeshFileDamaged;
  std::size_t reached = 0;
  // A mesher whose chunk was never reached meshes for itself again.
  auto done = [&](bool ok) {
    // With five meshers and three chunks in the file, a full read ends with reached at 3, and
    // meshers 3 and 4 have their bit cleared.
    for (std::size_t i = reached; i < meshers.size(); ++i) meshers[i]->SetState(kStateLoadedFromCache, false);
    return ok;
  };
  std::int64_t bytesLeft = fileBytes - kStreamLongBytes;
  LONG count = 0;
  if (!hf->ReadLong(&count) || count < 0) return done(false);
  // A file of fewer meshers than linked (some added after recording): the rest mesh again.
  const std::size_t inFile = std::min<std::size_t>(std::size_t(count), meshers.size());
  for (; reached < inFile; ++reached) {
    ImplicitMesher* m = meshers[reached];
    LONG id = 0, level = 0;
    if (!hf->ReadChunkStart(&id, &level)) return done(false);
    bytesLeft -= kStreamChunkStartBytes + kStreamBoolBytes;
    // Cleared before anything else of the chunk is read, so that leaving the loop early, or an
    // absent mesh, does not keep the bit of an earlier frame.
    m->SetState(kStateLoadedFromCache, false);
    Bool present = FALSE;
    if (!hf->ReadBool(&present)) break;
    if (present) {
      // A reference to the mesher's own pointer: when ReadMesh swaps the object, the mesher has
      // the new one at once.
      BaseObject*& ref = m->GetOutputObjectRef();
      if (!m->PrepareOutputObject(0, 0, false) || !ref) break;
      m->SetState(kStateLoadedFromCache, true);
      MeshCacheCounts counts;
      if (!ReadMesh(hf, ref, counts, bytesLeft)) {
        if (counts.nonFinite && reason) *reason = kMeshPointNotFinite;
        // Never half a mesh: the mesher is left without output and meshes again.
        if (ref) BaseObject::Free(ref);
        ref = nullptr;
        m->SetState(kStateLoadedFromCache, false);
        break;
      }
    }
    // Moves to the next chunk whatever was left unread in this one.
    if (!hf->SkipToEndChunk()) break;
  }
  // The loop gets to inFile only without a break. After a break at mesher 1 of 5, reached becomes
  // 2 and done clears meshers 2 to 4.
  if (reached == inFile) return done(true);
  ++reached;  // the mesher that failed was dealt with above
  return done(false);
}

// Reads the file just as the load will, but into temporary objects, so a bad file is found before
// any mesher's output is touched.
bool CheckMeshCacheFrame(HyperFile* hf, std::int64_t fileBytes, std::size_t meshers, std::string& reason,
                         LONG* held) {
  reason = kMeshFileDamaged;
  std::int64_t bytesLeft = fileBytes - kStreamLongBytes;
  LONG count = 0;
  if (!hf->ReadLong(&count) || count < 0) return false;
  if (held) *held = count;
  // As far as the load reads: one chunk per mesher the file holds.
  for (std::size_t i = 0; i < std::min<std::size_t>(std::size_t(count), meshers); ++i) {
    Bool present = FALSE;
    if (!hf->ReadChunkStart(nullptr, nullptr) || !hf->ReadBool(&present)) return false;
    bytesLeft -= kStreamChunkStartBytes + kStreamBoolBytes;
    if (present) {
      BaseObject* mesh = nullptr;
      MeshCacheCounts counts;
      const bool read = ReadMesh(hf, mesh, counts, bytesLeft);
      // Freed before the result is looked at, since a failed read can leave an object behind as
      // well.
      if (mesh) BaseObject::Free(mesh);
      if (!read) {
        if (counts.nonFinite) reason = kMeshPointNotFinite;
        return false;
      }
    }
    if (!hf->SkipToEndChunk()) return false;
  }
  return true;
}

// ---- MeshCacher

MeshCacher::MeshCacher(BaseObject* host, TolumScene* scene) : Cache_OperatorBase(host, scene, kMeshCacheKind) {
  SetClassDefaults((1u << kStageLoadCache) | (1u << kStageSaveCache) | (1u << kStageMeshing), 0);
}

bool MeshCacher::ReadParameters(int flags) {
  ReadCommonParameters(kMeshCacheParamDigits);
  handle_.GetBool(kMeshCacheParamUnused, false);
  handle_.GetLong(kCacheParamCompression, 0);  // the spare setting
  format_ = handle_.GetLong(kCacheParamFormat, 0);
  numbering_ = handle_.GetLong(kCacheParamNumbering, 0);
  return true;
}

bool MeshCacher::ResolveLinks(int flags) {
  ResolveCommonLinks();
  linked_.clear();
  meshers_.clear();
  if (scene_) {
    CollectImplicitMeshers(scene_, handle_.GetInExclude(kCacheParamObjects), linked_);
    for (iBase* obj : linked_)
      if (auto* m = dynamic_cast<ImplicitMesher*>(obj)) meshers_.push_back(m);
    // Rebuilt from meshers_ so both lists hold the same objects in the same order. That order
    // decides which chunk belongs to which mesher, as the file stores no names.
    linked_.assign(meshers_.begin(), meshers_.end());
  }
  return true;
}

void MeshCacher::ReleaseLinks() {
  ReleaseCommonLinks();
  meshers_.clear();
}

void MeshCacher::SyncDirtyState() { SyncCacheDirtyState(); }

bool MeshCacher::RunsBefore(const iBase& other) const {
  // Overrides the base order for the linked meshers: the cacher never claims to run ahead of them.
  // The match is by address, so it needs ResolveLinks to have filled meshers_.
  if (std::find(meshers_.begin(), meshers_.end(), &other) != meshers_.end()) return false;
  return iBase::RunsBefore(other);
}

// Decides per stage whether the cacher has work, through kStateDataReady. The load stage must come
// first in a frame, since it resets the flags and tests the file that the meshing and save stages
// then judge by.
void MeshCacher::Prepare(int flags) {
  if (!PrepareCommon(kMeshCacheFormatBase + format_)) return;
  const LONG stage = CurrentStage();
  if (stage == kStageSaveCache) {
    // A frame whose load failed left meshers without the meshes the file was to give: the file
    // stays as it is.
    SetState(kStateDataReady,
             !PlayedItsOwnFile(played_) && !loadFailed_ && naming_.EnsureCacheFolder(true) && mode_ != kCacheModePlayBack);
    loadFailed_ = played_ = false;
    return;
  }
  if (stage == kStageLoadCache || stage == kStageMeshing) {
    // The meshing stage must not reset these: it still needs refusedFrame_ to stay off for a file
    // the load stage turned down.
    if (stage == kStageLoadCache) refusedFrame_ = loadFailed_ = played_ = false;
    SetState(kStateDataReady, mode_ != kCacheModeRecord && !refusedFrame_);
    // The meshers run ahead of the load in the meshing stage, on the bit the last load left: a
    // frame that has no file to load (the first after the cached ones), or one whose file is
    // refused, must be meshed.
    if (stage == kStageLoadCache && mode_ != kCacheModeRecord) {
      played_ = CheckFrameFile();
      if (!played_) {
        for (ImplicitMesher* m : meshers_) m->SetState(kStateLoadedFromCache, false);
        // Set again because CheckFrameFile may have refused the file since the first call. A
        // missing file leaves refusedFrame_ false, so the load still runs and can report it.
        SetState(kStateDataReady, !refusedFrame_);
      }
    }
    return;
  }
  SetState(kStateDataReady, true);
}

bool MeshCacher::CheckFrameFile() {
  const LONG frame = FrameToRead();
  Filename path;
  naming_.BuildCachePath(path, frame);
  // A missing file is said by the load, where playing only expects one.
  if (!GeFExist(path, FALSE)) return false;
  HyperFile* hf = HyperFile::Alloc();
  std::string reason = kMeshFileDamaged;
  LONG held = 0;
  const bool sound = hf && naming_.OpenForReading(hf, frame, path) &&
                     CheckMeshCacheFrame(hf, FileBytes(path), meshers_.size(), reason, &held);
  // Has to be asked while the file object still exists, so before Free.
  const bool ranOut = ReadRanOut(hf);
  HyperFile::Free(hf);
  // A sound file can still be too short: with 3 chunks for 5 meshers the check passes, but the
  // frame is noted as not fully covered.
  NotePlayedFile(frame, sound && std::size_t(held) >= meshers_.size());
  if (!sound) {
    refusedFrame_ = true;
    ReportRefusedFrame(path, reason, ranOut);
  }
  return sound;
}

void MeshCacher::Execute(EvaluationThreadData& data) {
  ExecuteStages(kStageMeshing);
}

void MeshCacher::Finish() {
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

bool MeshCacher::WriteFrame() {
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  const LONG frame = FrameToWrite();
  naming_.BuildCachePath(path, frame);
  bool ok = hf && naming_.OpenForWriting(hf, frame, path);
  if (ok) {
    std::vector<const BaseObject*> outputs;
    // Pushed even when null, to keep the list in step with meshers_; a null becomes an absent
    // chunk.
    for (ImplicitMesher* m : meshers_) outputs.push_back(m->GetOutputObjectRef());
    ok = WriteMeshCacheFrame(hf, outputs);
    // Close stands on the left so that it runs after a failed write too, and its own failure also
    // counts as a failed frame.
    ok = hf->Close() && ok;
  }
  HyperFile::Free(hf);
  if (!ok) GePrint(String("Mesh cache file ") + path.GetString() + String(" could not be written!"));
  return ok;
}

void MeshCacher::LoadFrame() {
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!OpenFrameForReading(hf, FrameToRead(), path)) {
    HyperFile::Free(hf);
    // No file: every mesher meshes for itself again.
    for (ImplicitMesher* m : meshers_) m->SetState(kStateLoadedFromCache, false);
    return;
  }
  std::string reason;
  const bool whole = ReadMeshCacheFrame(hf, FileBytes(path), meshers_, &reason);
  const bool ranOut = ReadRanOut(hf);
  hf->Close();
  HyperFile::Free(hf);
  if (!whole) {
    // Read by Prepare in the save stage, which then leaves the file on disk alone. A missing file
    // does not set it, so that frame can still be written.
    loadFailed_ = true;
    ReportRefusedFrame(path, reason, ranOut);
  }
}

// Gathers figures about a cache for display without loading a mesh. Whether a cache exists is
// judged by the file for frame 0, while the figures come from the frame FrameToRead gives, and
// only for format 0.
MeshCacheScanResult ScanMeshCacheFolder(MeshCacher& cache) {
  MeshCacheScanResult out;
  Filename first;
  cache.GetNaming().BuildCachePath(first, 0);
  if (!GeFExist(first, FALSE)) return out;
  out.found = 1;
  // Whole frames already: no fraction to move off.
  const LONG frame = cache.FrameToRead();
  if (cache.GetFormat() != 0) return out;
  HyperFile* hf = HyperFile::Alloc();
  Filename path;
  if (!hf || !cache.GetNaming().OpenForReading(hf, frame, path)) {
    HyperFile::Free(hf);
    return out;
  }
  LONG count = 0;
  if (hf->ReadLong(&count) && count >= 0) {
    out.meshers = count;
    // Over the file's chunks: the node asks between frames, when the cache holds no links.
    for (LONG i = 0; i < count; ++i) {
      bool present = false;
      MeshCacheCounts counts;
      if (!ReadChunkCounts(hf, present, counts)) break;
      if (present) {
        // The two maxima are kept apart and may come from different meshers: 500 polygons with 900
        // points and 800 with 600 give 800 and 900. If a chunk cannot be read, they cover the
        // chunks before it.
        out.maxPolygons = std::max(out.maxPolygons, counts.polygons);
        out.maxPoints = std::max(out.maxPoints, counts.points);
      }
      if (!hf->SkipToEndChunk()) break;
    }
  }
  hf->Close();
  HyperFile::Free(hf);
  return out;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

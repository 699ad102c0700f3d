// @brief The mesh cache (`MeshCacher`, engine type 61): records the output polygon objects of its
// linked implicit meshers into one "mcache" file per frame at stage 17 and loads them back into
// the meshers' output objects at stage 21, marking each loaded mesher (state bit 0x20) so that it
// does not polygonize that frame.
//
// A frame file: Long N, then N chunks (id 1, level 0), one per linked mesher in link order, each
// holding Bool present and, when present, Long P, Long V, P x 4 Long (a, b, c, d), V vectors,
// Bool normals and, with normals, Long E (= P) and E x 12 Word.
//
// Files are outside input: every count is checked against the bytes left in the file before an
// object is sized by it, polygon corners must name existing points, and a mesh that fails to read
// is freed: a mesher holds a whole loaded mesh or none. Stage 0 reads the whole frame (points must
// be finite): a refused frame is said once with its path and reason, and its meshers mesh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "caches/cache_operator_base.h"

class PolygonObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ImplicitMesher;

enum : LONG {
  kMeshCacheParamUnused = 1005,
  kMeshCacheParamDigits = 1020,
};

// The naming object's format id of format 0 ("mcache"); the format parameter is added to it.
constexpr LONG kMeshCacheFormatBase = 24;

struct MeshCacheScanResult {
  std::int32_t found = 0;
  std::int32_t maxPolygons = 0;
  std::int32_t maxPoints = 0;
  std::int32_t meshers = 0;
};

// The counts a mesh record states.
struct MeshCacheCounts {
  LONG polygons = 0;
  LONG points = 0;
  bool nonFinite = false;  // the read failed on a point that is not finite
};

// P, V, the polygons, the points, then the normal tag's entries when `withNormals` is set and the
// object has a readable tag of one entry per polygon; otherwise Bool false. False at the first
// failed write.
bool WriteMesh(HyperFile* hf, const PolygonObject& object, bool withNormals);
// One mesh record into `ref`: an object of exactly the stated counts is kept, any other is freed
// and replaced. Counts that are negative, that `bytesLeft` cannot hold (it shrinks by what was
// read), corners outside [0, V) and a normal count other than P fail before anything is sized by
// them; so does a point that is not finite. On failure `ref` may hold a partly read object: the
// caller frees it.
bool ReadMesh(HyperFile* hf, BaseObject*& ref, MeshCacheCounts& counts, std::int64_t& bytesLeft);

// A whole frame into an open file: N, then a chunk per output object (null: not present). False at
// the first failed write.
bool WriteMeshCacheFrame(HyperFile* hf, const std::vector<const BaseObject*>& outputs);

// A frame from an open file of `fileBytes` bytes into the meshers' output objects, chunk by chunk
// in order. Each mesher whose chunk holds a mesh gets a new output object and state bit 0x20; every
// other one, and every one after a failure, leaves with the bit clear; one whose mesh failed to
// read also without output; so do the meshers beyond the file's N. False when the file ended or
// failed before the last chunk it was to give; `reason` then says why.
bool ReadMeshCacheFrame(HyperFile* hf, std::int64_t fileBytes, const std::vector<ImplicitMesher*>& meshers,
                        std::string* reason = nullptr);
// Reads the chunks of `meshers` meshers from an open file into objects of its own and frees them:
// false with the reason when a load of the frame would fail. `count`: the meshers the file holds.
bool CheckMeshCacheFrame(HyperFile* hf, std::int64_t fileBytes, std::size_t meshers, std::string& reason,
                         LONG* count = nullptr);

class MeshCacher : public Cache_OperatorBase {
 public:
  MeshCacher(BaseObject* host, TolumScene* scene);
  MeshCacher(const MeshCacher& other) = default;

  int GetTypeId() const override { return kTypeMeshCacher; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Never ahead of its own meshers: they run first in the meshing stage and the load replaces
  // what they left.
  bool RunsBefore(const iBase& other) const override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  LONG GetFormat() const { return format_; }
  const std::vector<ImplicitMesher*>& GetMeshers() const { return meshers_; }

  bool WriteFrame() override;
  // Stage 21: the frame's meshes into the meshers' output objects (ReadMeshCacheFrame); without a
  // file every mesher's state bit 0x20 is cleared. A frame that fails to read is said once.
  void LoadFrame() override;

 protected:
  LONG NamingFormatId() const override { return kMeshCacheFormatBase + format_; }

 private:
  // Stage 0: the frame's file reads whole; a damaged one is said once and refused for the frame.
  // False for a missing or refused file.
  bool CheckFrameFile();

  std::vector<ImplicitMesher*> meshers_;
  bool refusedFrame_ = false;  // this frame's file is damaged
  bool loadFailed_ = false;    // this frame's load failed
  bool played_ = false;        // this frame's file is sound and plays
};

// Found when frame 0 exists; for format 0 the mesher count and the largest polygon and point counts
// of the frame the cache would read, over every chunk the file holds.
MeshCacheScanResult ScanMeshCacheFolder(MeshCacher& cache);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

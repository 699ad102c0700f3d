/*
 * Works out a cache node's file path from its parameters alone. The enclosing simulation root is
 * found first, then nodes that write nothing are turned away, the data bit selects kind, digit
 * count and format id, and the resulting naming composes the path. `out` is assigned only at the
 * very end, so a false return leaves it as it was.
 */
#include "caches/cache_files.h"

#include <algorithm>
#include <cstdint>

#include "caches/cache_operator_base.h"
#include "caches/grid_cacher.h"
#include "caches/mesh_cacher.h"
#include "caches/particle_cacher.h"
#include "core/frame_controller.h"
#include "core/interface_handler.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The frame a simulation counts from, as its frame controller takes it.
LONG SimulationStart(BaseObject* root, BaseDocument* doc) {
  C4D_InterfaceHandler h(root);
  if (h.GetBool(kRootUseDocumentRange, false))
    return doc ? FrameController::TimeToFrame(doc->GetMinTime(), double(doc->GetFps())) : 0;
  // The lower of the two counts, so a range entered backwards, start 10 and end 0, still counts
  // from 0.
  return std::min(h.GetLong(kRootStartFrame, 0), h.GetLong(kRootEndFrame, 0));
}

}  // namespace

bool CacheFileToWrite(BaseObject* op, LONG dataBit, LONG frame, Filename& out) {
  BaseObject* root = op ? op->GetUp() : nullptr;
  while (root && root->GetType() != kSceneRootType) root = root->GetUp();
  // A null `op` ends here too, before its parameters are read.
  if (!root) return false;
  C4D_InterfaceHandler h(op);
  const InExcludeData* linked = h.GetInExclude(kCacheParamObjects);
  if (!h.IsEnabled() || h.GetLong(kCacheParamMode, kCacheModePlayBack) == kCacheModePlayBack || !linked ||
      linked->GetObjectCount() == 0)
    return false;
  const char* kind = kGridCacheKind;
  LONG digitParam = kGridCacheParamDigits, formatId = h.GetLong(kCacheParamFormat, 0);
  if (dataBit == kDataBitGrid) {
    formatId += kGridCacheFormatBase;
  } else if (dataBit == kDataBitMesh) {
    kind = kMeshCacheKind;
    digitParam = kMeshCacheParamDigits;
    formatId += kMeshCacheFormatBase;
  } else if (dataBit == kDataBitParticles) {
    kind = kParticleCacheKind;
    digitParam = kParticleCacheParamDigits;
  } else {
    return false;
  }
  BaseDocument* doc = op->GetDocument();
  String folder, name;
  if (h.GetLong(kCacheParamFolderChoice, 0) != 0) h.GetHostString(folder, kCacheParamFolder);
  else if (doc) folder = doc->GetDocumentPath().GetString();
  h.GetHostString(name, kCacheParamName);
  CacheNaming naming{String()};
  if (!Cache_OperatorBase::MakeNaming(String(kind), folder, name, formatId, h.GetLong(digitParam, 5), naming))
    return false;
  // With start 10, frame 12 becomes 2 under numbering 0 and stays 12 otherwise. The subtraction is
  // done in 64 bits because a far negative start could overflow a LONG; the clamp below brings it
  // back into range.
  const std::int64_t written =
      h.GetLong(kCacheParamNumbering, 0) == 0 ? std::int64_t(frame) - SimulationStart(root, doc) : frame;
  naming.BuildCachePath(out, LONG(std::clamp<std::int64_t>(written, INT32_MIN, INT32_MAX)));
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

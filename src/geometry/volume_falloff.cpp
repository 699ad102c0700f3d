/*
 * Weighs a falloff position by the distance grid of a linked volume. InitFalloff resolves the link
 * and its scene, Bind stores the volume, its grid placement and the matrices, and Sample maps each
 * position into the grid and writes the weight. While nothing is bound, Sample leaves the result
 * as it came. The placement is a copy taken in Bind, so a volume whose grid has moved has to be
 * bound again.
 */
#include "geometry/volume_falloff.h"

#include "core/scene.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "nodebase/scene_hook.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

FalloffData* AllocVolumeFalloff() { return new C4D_VolumeFalloff_Object(); }

Bool C4D_VolumeFalloff_Object::Init(BaseContainer* bc) {
  if (!bc) return FALSE;
  // Bind falls back to 0 when this entry is missing, which keeps the host's matrices; this default
  // selects the source mesh instead.
  bc->SetLong(kParamMatrixSource, 2);
  bc->SetBool(kParamInsideOnly, TRUE);
  volume_ = nullptr;
  return TRUE;
}

Bool C4D_VolumeFalloff_Object::InitFalloff(BaseContainer* bc, FalloffDataData& data) {
  volume_ = nullptr;
  BaseDocument* doc = GetActiveDocument();
  auto* link = bc && doc ? static_cast<BaseObject*>(bc->GetLink(kParamVolume, doc, Obase)) : nullptr;
  // The container is tested first because the call dereferences it; a missing link or scene
  // travels on as null and Bind turns it down.
  return bc && Bind(link ? FindSceneOfObject(link, doc) : nullptr, link, *bc, data);
}

bool C4D_VolumeFalloff_Object::Bind(TolumScene* scene, BaseObject* link, const BaseContainer& bc,
                                    FalloffDataData& data) {
  // Cleared before any test, so a failed bind never leaves the previous volume in use.
  volume_ = nullptr;
  if (!scene || !link) return false;
  iBase* found = scene->FindObject(link, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny);
  // A multi-volume has no grid of its own.
  if (!found || found->GetTypeId() == kTypeMultiVolume) return false;
  const auto* volume = dynamic_cast<const VolumeBase*>(found);
  if (!volume || !volume->GetDistanceGrid()) return false;
  volume_ = volume;
  placement_ = volume->GetDistanceGrid()->placement;
  // A zero scale would send every position to infinity.
  positionScale_ = data.scale != 0.0 ? 1.0 / data.scale : 1.0;
  insideOnly_ = bc.GetLong(kParamInsideOnly, 1) == 1;
  switch (bc.GetLong(kParamMatrixSource, 0)) {
    case 1:
      data.mat = link->GetMg();
      data.imat = !data.mat;
      break;
    case 2: {
      const auto* mesh = dynamic_cast<const Mesh*>(static_cast<iBase*>(volume->GetPorts().GetPort(0)));
      Matrix m = mesh ? mesh->GetMesh().GetPlacement() : Matrix();
      // Only the offset is carried through the domain's scale and origin. Without a mesh the
      // identity's zero offset lands on the domain origin.
      const GridSpace& domain = scene->GetDomain();
      m.off = Vector(m.off.x * domain.sizeOverExtent.x + domain.origin.x,
                     m.off.y * domain.sizeOverExtent.y + domain.origin.y,
                     m.off.z * domain.sizeOverExtent.z + domain.origin.z);
      data.mat = m;
      data.imat = !m;
      break;
    }
    default:
      break;
  }
  return true;
}

void C4D_VolumeFalloff_Object::Sample(const Vector& p, const FalloffDataData& data, Real* result) {
  if (!volume_ || !result || !volume_->HasState(kStateDataReady)) return;
  const Vector q = data.mat * (p * positionScale_) - data.offset;
  // The local queries expect positions relative to the scaled origin: 30 at a ratio of 0.1 with
  // scaled origin 2 gives 1.
  const Vec3D<double> local{q.x * placement_.extentOverSize.x - placement_.scaledOrigin.x,
                            q.y * placement_.extentOverSize.y - placement_.scaledOrigin.y,
                            q.z * placement_.extentOverSize.z - placement_.scaledOrigin.z};
  if (insideOnly_ && !volume_->IsInsideLocal(local, 0.0f)) return;
  *result = volume_->GetNormalisedDistanceLocal(local);
}

Bool C4D_VolumeFalloff_Object::GetDVisible(LONG id) {
  switch (id) {
    case FALLOFF_FUNCTION:
    case FALLOFF_RADIUS:
    case FALLOFF_SCALE:
    case FALLOFF_SHAPE:
    case FALLOFF_SIZE:
      return FALSE;
    default:
      return TRUE;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

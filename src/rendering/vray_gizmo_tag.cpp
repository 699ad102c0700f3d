/*
 * Follows the tag's link to a host object, from there to its scene, and looks up the engine
 * channel once as scalar and once as vector. The chosen grid's world box then goes onto the cube
 * in two parts, the size as a parameter and the centre as the matrix offset. All checks come
 * before the first write, so a refused fit leaves no half-changed cube.
 */
#include "rendering/vray_gizmo_tag.h"

#include "core/channel.h"
#include "host/base_document.h"
#include "host/messages.h"
#include "host/render.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

using ScalarSource = Channel_Dynamic<double, EGrid<double, double>>;
using VectorSource = Channel_Dynamic<Vec3D<double>, EGrid<double, double>>;

template <class Channel>
const EGrid<double, double>* SourceGrid(iBase* object) {
  // A null object or one of another channel type casts to null, so both cases read as "no grid".
  auto* channel = dynamic_cast<Channel*>(object);
  return channel ? channel->GetSourceGrid(0) : nullptr;
}

}  // namespace

LONG VRayGizmoTag::Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread*, LONG, LONG) {
  if (!tag || !op || op->GetType() != Ocube) return EXECUTIONRESULT_OK;
  auto* linked = dynamic_cast<BaseObject*>(tag->GetDataInstance()->GetLink(VRAYGIZMO_CHANNEL, doc));
  TolumScene* scene = linked ? FindSceneOfObject(linked, doc) : nullptr;
  if (!scene) return EXECUTIONRESULT_OK;
  iBase* s = scene->FindObject(linked, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny);
  iBase* v = scene->FindObject(linked, kCategoryChannel, kDataBitVector, kDataBitAny, kTypeAny);
  const EGrid<double, double>* scalarGrid = SourceGrid<ScalarSource>(s);
  const EGrid<double, double>* vectorGrid = SourceGrid<VectorSource>(v);
  // A scalar channel needs its grid, and a vector one found beside it needs one too; without a
  // scalar, the vector grid decides.
  if (s ? (!scalarGrid || (v && !vectorGrid)) : !vectorGrid) return EXECUTIONRESULT_OK;
  const GridSpace& placement = (s ? scalarGrid : vectorGrid)->placement;
  const Vector size(placement.size.x, placement.size.y, placement.size.z);
  const Vector origin(placement.origin.x, placement.origin.y, placement.origin.z);
  op->SetParameter(DescID(PRIM_CUBE_LEN), GeData(size), 0);
  Matrix mg = op->GetMg();
  // Origin (1, 2, 3) and size (2, 1, 1) give the centre (2, 2.5, 3.5).
  mg.off = origin + size * 0.5;
  op->SetMg(mg);
  op->Message(MSG_UPDATE);
  return EXECUTIONRESULT_OK;
}

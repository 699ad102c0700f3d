/*
 * Connects the volume objects of the host program to the engine: it writes their default
 * parameters, answers the buttons of the "Volume" object and draws distance grids in the viewport.
 * A button press arrives in Message, which needs a scene and then opens the source menu, toggles
 * the obstacle tag or builds linked nodes within one undo step. Drawing passes from Draw through
 * FindDrawnObject, which maps the host object to its engine object, to DrawVolumeGrid, which takes
 * the display settings from the host object and the samples from the engine grid.
 */
#include "geometry/volume_nodes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/grid_sampling.h"
#include "core/scene_queries.h"
#include "geometry/volume_mesh.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Handle types: the band of modes 0 and 1 as handles, the slice of mode 2 as small points.
constexpr LONG kBandHandleType = 1;
constexpr LONG kSliceHandleType = 3;
// The value 2001 of the objects the create buttons make.
constexpr LONG kCreatedValueId = 2001;
constexpr LONG kCreatedValue = 2001;

// Null for a node that is no BaseList2D; the Init methods then skip their defaults and still call
// their base.
BaseContainer* DataOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

// A new object of `type` after `pred` or as the first child of `parent`, with 2001 = 2001 and an
// empty name, recorded for undo; null when the type cannot be made (the command then skips it).
BaseObject* CreateObject(BaseDocument* doc, LONG type, BaseObject* pred, BaseObject* parent) {
  BaseObject* op = BaseObject::Alloc(type);
  if (!op) return nullptr;
  op->GetDataInstance()->SetLong(kCreatedValueId, kCreatedValue);
  op->SetName(String());
  doc->InsertObject(op, parent, pred);
  // The host SDK wants a new object recorded after its insertion, so this follows InsertObject.
  doc->AddUndo(UNDOTYPE_NEW, op);
  return op;
}

void ToggleObstacleTag(BaseObject* op) {
  BaseDocument* doc = op->GetDocument();
  if (doc) doc->StartUndo();
  if (BaseTag* tag = op->GetTag(ID_TLVOLUME_OBSTACLE_TAG)) {
    // A deletion has to be recorded while the tag still exists, hence before Free. An object
    // outside a document is toggled as well, just without undo.
    if (doc) doc->AddUndo(UNDOTYPE_DELETE, tag);
    BaseTag::Free(tag);
  } else if (BaseTag* made = op->MakeTag(ID_TLVOLUME_OBSTACLE_TAG)) {
    if (doc) doc->AddUndo(UNDOTYPE_NEW, made);
  }
  if (doc) doc->EndUndo();
}

// A volume constraint on this volume; with `shell` it keeps particles in a shell of it.
void AddVolumeConstraint(BaseObject* op, bool shell) {
  BaseDocument* doc = op->GetDocument();
  doc->StartUndo();
  if (BaseObject* constraint = CreateObject(doc, ID_TLVOLUME_CONSTRAINT, op, nullptr)) {
    BaseContainer* bc = constraint->GetDataInstance();
    bc->SetLink(1000, op);
    if (shell) {
      bc->SetLong(1100, 1);
      bc->SetReal(1004, -2.0);
    }
    constraint->Message(MSG_UPDATE);
  }
  doc->EndUndo();
}

// A force for the scene's first solver, driven along this volume by an alignment below it.
void AddForceWithAlignment(BaseObject* op, TolumScene* scene) {
  std::vector<iBase*> solvers;
  CollectSolvers(scene, nullptr, solvers, true);
  // The first solver alone picks the kind of force: a fluid solver gets the particle acceleration,
  // another type or no solver at all gets the external grid force.
  const bool particles = !solvers.empty() && solvers.front() && solvers.front()->GetTypeId() == kTypeFluidSolver;
  BaseDocument* doc = op->GetDocument();
  doc->StartUndo();
  BaseObject* force = CreateObject(doc, particles ? ID_TLVOLUME_PF_ACCELERATION : ID_TLVOLUME_GF_EXTERNAL, op, nullptr);
  // The alignment becomes the first child of the force, so the force must exist first. If the
  // alignment cannot be made, the force stays in the document without a link.
  BaseObject* alignment = force ? CreateObject(doc, ID_TLVOLUME_ALIGNMENT, nullptr, force) : nullptr;
  if (force && alignment) {
    BaseContainer* a = alignment->GetDataInstance();
    a->SetLink(1003, op);
    a->SetLong(1000, 3);
    a->SetLong(1001, 1);
    // The two kinds of force keep their alignment link under different ids, 1000 for the
    // acceleration and 1001 for the external force.
    force->GetDataInstance()->SetLink(particles ? 1000 : 1001, alignment);
    alignment->Message(MSG_UPDATE);
    force->Message(MSG_UPDATE);
  }
  doc->EndUndo();
}

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

}  // namespace

// ---- volume base

Bool C4d_Volume_Base::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetBool(TLVOLUME_DISPLAY, FALSE);
    bc->SetLong(TLVOLUME_MODE, 0);
    bc->SetLong(TLVOLUME_AXIS, 0);
    bc->SetReal(TLVOLUME_POSITION, 0.5);
    bc->SetReal(TLVOLUME_LOW, -0.05);
    bc->SetReal(TLVOLUME_HIGH, 0.05);
    bc->SetVector(TLVOLUME_COLOR, Vector(1, 1, 0));
    bc->SetBool(TLVOLUME_TRANSPARENCY, TRUE);
    // Measured in cells: at a cell size of 0.1 the samples within 0.07 of the surface are drawn.
    // Being above half a cell, it catches at least one sample on a grid line that crosses a flat,
    // axis-aligned surface.
    bc->SetReal(TLVOLUME_BAND, 0.7);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4d_Volume_Base::IsInstanceOf(const GeListNode* node, LONG type) const {
  if (type == ID_TLVOLUME_DESCRIPTION_BASE || type == ID_TLDISPLAY_DESCRIPTION_BASE) return TRUE;
  return C4D_TolumNode::IsInstanceOf(node, type);
}

void C4d_Volume_Base::DrawVolumeGrid(BaseObject* op, BaseDraw* bd, const VolumeBase& volume) {
  if (const EGrid<double, double>* grid = volume.GetDistanceGrid()) DrawVolumeGrid(op, bd, *grid);
}

void C4d_Volume_Base::DrawVolumeGrid(BaseObject* op, BaseDraw* bd, const EGrid<double, double>& g) {
  const EGrid<double, double>* grid = &g;
  if (!op || !bd || !grid->HasCells()) return;
  const BaseContainer* bc = op->GetDataInstance();
  const GridSpace& s = grid->placement;
  // Samples are drawn where they lie in the host's world: the placement's unscaled frame.
  auto worldAt = [&](double i, double j, double k) {
    return ToVector(s.origin + Vec3D<double>(i * s.spacing.x, j * s.spacing.y, k * s.spacing.z));
  };
  const Vector colour = bc->GetVector(TLVOLUME_COLOR);
  bd->SetMatrix_Matrix(op, Matrix());
  const LONG mode = bc->GetLong(TLVOLUME_MODE, 0);
  if (mode == 0 || mode == 1) {
    const double band = double(s.cellSize) * bc->GetReal(TLVOLUME_BAND, 1.0);
    bd->SetPen(colour);
    bd->SetTransparency(0);
    for (std::int32_t k = 0; k < grid->nz; ++k)
      for (std::int32_t j = 0; j < grid->ny; ++j)
        for (std::int32_t i = 0; i < grid->nx; ++i) {
          const double d = grid->At(i, j, k);
          // A band of zero shows the whole interior instead of nothing. Both tests are negated
          // comparisons, so a sample that is not a number is skipped.
          if (band == 0.0 ? !(d <= 0.0) : !(std::fabs(d) <= band)) continue;
          if (mode == 0)
            bd->DrawPoint(worldAt(i, j, k));
          else
            bd->DrawHandle(worldAt(i, j, k), kBandHandleType, 0);
        }
    return;
  }
  const LONG axis = bc->GetLong(TLVOLUME_AXIS, 0);
  // Axis 0, the default, selects no slice, so switching to mode 2 draws nothing until an axis is
  // chosen.
  if (mode != 2 || axis <= 0) return;
  // The slice runs across `across`; u and v are the two axes within it.
  const int across = axis == 2 ? 1 : axis == 3 ? 0 : 2;
  // Axis 1 cuts across z, 2 across y and 3 across x. The remaining pair (u, v) is then (0, 1), (0,
  // 2) or (1, 2).
  const int u = across == 0 ? 1 : 0;
  const int v = across == 2 ? 1 : 2;
  const double low = bc->GetReal(TLVOLUME_LOW, 0.01);
  const double high = bc->GetReal(TLVOLUME_HIGH, 1.0);
  // The larger magnitude of the range ends: -0.05 and 0.05 give 0.05. A negative high needs no
  // absolute value, since low is then at least as far from zero. For the distances that pass the
  // range, d / scale stays within -1 and 1.
  const double scale = std::max(std::fabs(low), high);
  const bool byTransparency = bc->GetBool(TLVOLUME_TRANSPARENCY);
  Vec3D<double> c;
  // A fraction of the box turned into cell units: 0.5 of 16 cells puts the slice at 8.
  c[across] = bc->GetReal(TLVOLUME_POSITION, 0.5) * s.resolution[across];
  for (std::int32_t b = 0; b < s.resolution[v]; ++b)
    for (std::int32_t a = 0; a < s.resolution[u]; ++a) {
      c[u] = a + 0.5;
      c[v] = b + 0.5;
      const double d = grid->SampleSmooth(c.x, c.y, c.z);
      if (!(low <= d && d <= high)) continue;
      // Only a zero distance passes a range of [0, 0]; it takes the full colour.
      const double r = scale > 0.0 ? d / scale : 0.0;
      if (byTransparency) {
        bd->SetPen(colour);
        // Distances at or below zero are clamped to 0; at half the scale the value is -127, the
        // fraction being cut off.
        bd->SetTransparency(LONG(-255.0 * std::clamp(r, 0.0, 1.0)));
      } else {
        // The factor runs from 2 at r = -1 through 1 at the surface to 0 at r = 1, so the inside
        // is brighter than the chosen colour and the outside darker.
        bd->SetPen(colour * (1.0 - r));
        bd->SetTransparency(0);
      }
      bd->DrawHandle(worldAt(c.x, c.y, c.z), kSliceHandleType, 0);
    }
  bd->SetTransparency(0);
}

// ---- "Volume" object

Bool C4D_Volume_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetBool(TLVOLUMEOBJ_SCENE_BOUNDS, FALSE);
    bc->SetLong(TLVOLUMEOBJ_KEPT_1002, 1);
    bc->SetLink(TLVOLUMEOBJ_SOURCE, nullptr);
    bc->SetReal(TLVOLUMEOBJ_KEPT_1004, 50.0);
    bc->SetVector(TLVOLUMEOBJ_KEPT_1005, Vector(100, 100, 100));
    bc->SetReal(TLVOLUMEOBJ_SHELL, 1.0);
    bc->SetBool(TLVOLUMEOBJ_INVERT, FALSE);
    bc->SetLong(TLVOLUMEOBJ_MARGIN, 3);
    bc->SetLong(TLVOLUMEOBJ_KEPT_1009, 1);
    // Zero leaves the number of workers to the scene's thread count, which the engine still caps
    // at eight.
    bc->SetLong(TLVOLUMEOBJ_THREADS, 0);
    bc->SetReal(TLVOLUMEOBJ_KEPT_1011, 1.0);
    bc->SetReal(TLVOLUMEOBJ_KEPT_1012, 1.0);
    bc->SetBool(TLVOLUMEOBJ_MASS_FROM_VOLUME, FALSE);
    bc->SetLong(TLVOLUMEOBJ_KEPT_1019, 0);
  }
  return C4d_Volume_Base::Init(node);
}

Bool C4D_Volume_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op || type != MSG_DESCRIPTION_COMMAND || !data) return TRUE;
  TolumScene* scene = FindSceneOfObject(op, op->GetDocument());
  // Without a scene none of the buttons acts, not even the tag toggle, which itself would not need
  // one.
  if (!scene) return TRUE;
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  switch (cmd->id[0].id) {
    case TLVOLUMEOBJ_SOURCE_LINK: {
      std::vector<iBase*> meshes;
      CollectMeshesAndMultiMeshes(scene, nullptr, meshes, false, false);
      tolumlib::OpenLinkMenu(cmd->msg.GetId() == ID_TOLUM_NODE_GROUP, meshes, {{ID_TLVOLUME_MESH_NODE, "Mesh"}}, op,
                             TLVOLUMEOBJ_SOURCE, FALSE, TRUE);
      break;
    }
    case TLVOLUMEOBJ_OBSTACLE:
      ToggleObstacleTag(op);
      break;
    case TLVOLUMEOBJ_ADD_CONSTRAINT:
      AddVolumeConstraint(op, false);
      break;
    case TLVOLUMEOBJ_ADD_SHELL_CONSTRAINT:
      AddVolumeConstraint(op, true);
      break;
    case TLVOLUMEOBJ_ADD_FORCE:
      AddForceWithAlignment(op, scene);
      break;
    default:
      break;
  }
  return TRUE;
}

// The result is set ahead of each group of checks, so an early return already carries its answer:
// OK for another pass or display switched off, SKIP for a hidden object or a document without
// scenes. Past those it is OK again, even when the search finds no engine object.
const iBase* C4d_Volume_Base::FindDrawnObject(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh,
                                              LONG* result) {
  *result = DRAWRESULT_OK;
  if (drawpass != DRAWPASS_OBJECT) return nullptr;
  if (!op || !bd || !bh || !op->GetDataInstance()->GetBool(TLVOLUME_DISPLAY)) return nullptr;
  *result = DRAWRESULT_SKIP;
  if (op->GetEditorMode() == MODE_OFF) return nullptr;
  BaseDocument* doc = bh->GetDocument() ? bh->GetDocument() : op->GetDocument();
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  if (!data || data->GetScenes().empty()) return nullptr;
  *result = DRAWRESULT_OK;
  return scene_walk::FindGeometryObject(data->GetScenes(), op);
}

LONG C4D_Volume_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  LONG result;
  const auto* volume = dynamic_cast<const VolumeBase*>(FindDrawnObject(op, drawpass, bd, bh, &result));
  if (!volume) return result;
  const EGrid<double, double>* grid = volume ? volume->GetDistanceGrid() : nullptr;
  if (!grid || !grid->HasCells() || grid->count <= 0) return DRAWRESULT_OK;
  DrawVolumeGrid(op, bd, *volume);
  // DrawVolumeGrid leaves the identity matrix set for its world positions, so the object's own
  // matrix is put back for whatever draws next.
  bd->SetMatrix_Matrix(op, bh->GetMg());
  return DRAWRESULT_OK;
}

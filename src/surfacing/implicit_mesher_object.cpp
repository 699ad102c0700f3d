/*
 * Connects a host generator node to the engine mesher that builds its surface, and can push the
 * resulting points along a solver's velocity. GetVirtualObjects finds the engine object through
 * the document's scene hook, copies its output and fills a MeshAdvectionData record. AdvectMesh
 * hands that record to a control thread, which narrows it to one index range per worker, and each
 * worker runs AdvectMeshPoints on the same copy. The workers share the point array without locks,
 * so their ranges must not overlap. Draw bypasses the copy and reads the engine mesh directly.
 */
#include "surfacing/implicit_mesher_object.h"

#include <algorithm>
#include <vector>

#include "core/grid_sampling.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "host/messages.h"
#include "host/phong.h"
#include "host/render.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "particles/property_objects.h"
#include "surfacing/implicit_mesher.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// A worker over one run of points.
class LongIteratorThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override { AdvectMeshPoints(data_); }
  const CHAR* GetThreadName() override { return "Particles Thread"; }
  MeshAdvectionData& GetThreadData() { return data_; }

 private:
  MeshAdvectionData data_;
};

// Cuts the object's points into near-equal runs, the last one taking the remainder.
class LongIteratorControlThread : public CustomControlThread<LongIteratorThread, MeshAdvectionData> {
 public:
  Bool PrepareThreads(const MeshAdvectionData& data, LONG count) override {
    const std::int32_t items = data.end - data.first;
    // Never more workers than points: 3 points with 8 requested workers give 3 runs, and an empty
    // range gives 0 and is refused below.
    workerCount_ = std::min<LONG>(count, items);
    if (workerCount_ < 1) return FALSE;
    SplitRange(starts_, ends_, items, data.first, workerCount_);
    return TRUE;
  }
  // Needs PrepareThreads to have filled the tables and threadIndex to be set; the record comes in
  // with the full range and leaves with one worker's share.
  void SetThreadData(MeshAdvectionData& data) override {
    data.first = starts_[data.threadIndex];
    data.end = ends_[data.threadIndex];
  }

 private:
  // PrepareThreads bounds the count only by the number of points, so the requested count must
  // already fit these arrays; AdvectMesh passes it through ClampWorkerCount first.
  std::int32_t starts_[MAX_WORKER_THREADS] = {};
  std::int32_t ends_[MAX_WORKER_THREADS] = {};
};

// Null when there is no document, no scene hook, or a hook whose node data is of another type, so
// callers need a single test.
TolumHook* HookOf(BaseDocument* doc) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  return hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
}

}  // namespace

void AdvectMeshPoints(MeshAdvectionData& data) {
  if (!data.object || !data.solver) return;
  VelocityChannel* velocity = data.solver->GetVelocityChannel();
  if (!velocity) return;
  const EGrid<double, double>* u = velocity->GetGrid(0);
  const EGrid<double, double>* v = velocity->GetGrid(1);
  const EGrid<double, double>* w = velocity->GetGrid(2);
  if (!u || !v || !w || !u->HasCells() || !v->HasCells() || !w->HasCells()) return;
  // The placement of the first grid serves all three components, so the lookup relies on the grids
  // sharing origin and spacing.
  const GridSpace& s = u->placement;
  const Matrix inverse = !data.generator;
  Vector* points = data.object->GetPointW();
  // Limits the range to points the object really has, whatever the record says; a negative start
  // is raised to 0 in the loop.
  const std::int32_t end = std::min<std::int32_t>(data.end, data.object->GetPointCount());
  for (std::int32_t i = std::max(data.first, 0); i < end; ++i) {
    if (data.caller && data.caller->TestBreak()) return;
    const Vector world = data.generator * points[i];
    // A zero step skips the write, so the point keeps its exact value instead of picking up
    // rounding from the trip through the matrix and its inverse.
    if (data.step == 0.0) continue;
    // World place to cell units: with origin 10 and invSpacing 2, world x 12 becomes cell 4. The
    // half-cell shifts below then make cell place (4, 4.5, 4.5) read u at exactly (4, 4, 4).
    const double cx = (world.x - s.origin.x) * s.invSpacing.x;
    const double cy = (world.y - s.origin.y) * s.invSpacing.y;
    const double cz = (world.z - s.origin.z) * s.invSpacing.z;
    // Each component on the faces of its own axis.
    const Vector vel(u->SampleSmooth(cx, cy - 0.5, cz - 0.5), v->SampleSmooth(cx - 0.5, cy, cz - 0.5),
                     w->SampleSmooth(cx - 0.5, cy - 0.5, cz));
    // A single explicit step using the velocity at the old place: step 0.25, velocity 2 and scale
    // 3 move the point by 1.5.
    const Vector moved(world.x + data.step * vel.x * s.sizeOverExtent.x, world.y + data.step * vel.y * s.sizeOverExtent.y,
                       world.z + data.step * vel.z * s.sizeOverExtent.z);
    // Points are kept in the generator's own space; stored in world space they would be
    // transformed a second time by the node's matrix.
    points[i] = inverse * moved;
  }
}

bool AdvectMesh(const MeshAdvectionData& data, std::int32_t threads) {
  LongIteratorControlThread control;
  if (!control.Start(data, ClampWorkerCount(threads))) return false;
  StatusSetText("Advect Mesh");
  const bool ran = control.StartAndWait();
  // Cleared whether or not the run succeeded, so the text does not linger in the status line.
  StatusClear();
  return ran;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

Bool C4D_ImplicitMesher_Object::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  if (!bc) return FALSE;
  bc->SetBool(TLMESHER_RENDER_ONLY, FALSE);
  bc->SetLink(TLMESHER_SOURCE, nullptr);
  bc->SetLong(TLMESHER_MODE, 0);
  bc->SetReal(TLMESHER_CELL_DIVISOR, 1.0);
  bc->SetReal(TLMESHER_SMOOTHING, 2.0);
  bc->SetBool(TLMESHER_NORMALS, TRUE);
  bc->SetBool(TLMESHER_KEEP_STILL, FALSE);
  // Not zero, so linking a solver is enough to turn advection on.
  bc->SetReal(TLMESHER_ADVECTION_STEP, 0.033);
  bc->SetReal(TLMESHER_ISO_OFFSET, 0.3);
  bc->SetLink(TLMESHER_SOLVER, nullptr);
  bc->SetLink(TLMESHER_PROPERTY, nullptr);
  return C4D_TolumNode::Init(node);
}

Bool C4D_ImplicitMesher_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type != MSG_DESCRIPTION_COMMAND || !data) return TRUE;
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  const LONG button = PressedButton(cmd);
  if (button != TLMESHER_SOURCE_LINK && button != TLMESHER_SOLVER_LINK) return TRUE;
  auto* op = dynamic_cast<BaseObject*>(node);
  TolumScene* scene = op ? FindSceneOfObject(op, GetActiveDocument()) : nullptr;
  if (!scene) return TRUE;
  std::vector<iBase*> candidates;
  if (button == TLMESHER_SOLVER_LINK) {
    CollectSolvers(scene, nullptr, candidates, true);
    ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, TLMESHER_SOLVER,
                     {{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}}, FALSE, LINKMENU_CREATE_IF_NONE_SHOWN);
  } else {
    // Both collectors fill the one list, so volumes and surface reconstructors are offered in the
    // same menu.
    CollectVolumes(scene, nullptr, candidates, false, false);
    CollectSceneObjects(scene, nullptr, candidates, kCategoryGeometry, kDataBitAny, kTypeSurfaceReconstructor,
                        kDataBitAny, true, kDataBitAny);
    ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, TLMESHER_SOURCE,
                     {{1300034, "CSG"}, {1028106, "Volume"}, {1300032, "Surface Reconstructor"}}, FALSE,
                     LINKMENU_CREATE_ALWAYS);
  }
  return TRUE;
}

Bool C4D_ImplicitMesher_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // The description has to be loaded before its parameters can be hidden.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer* bc = NodeContainer(node);
  auto* op = dynamic_cast<BaseList2D*>(node);
  const bool solver = bc && op && bc->GetLink(TLMESHER_SOLVER, GetActiveDocument());
  HideDescriptionParameter(description, nullptr, TLMESHER_SAMPLING, bc->GetLong(TLMESHER_MODE) != 2);
  HideDescriptionParameter(description, nullptr, TLMESHER_KEEP_STILL,
                           solver && bc->GetReal(TLMESHER_ADVECTION_STEP) > 0.0);
  // Without a solver the step has no effect, since GetVirtualObjects then returns the copy
  // unmoved.
  HideDescriptionParameter(description, nullptr, TLMESHER_ADVECTION_STEP, !solver);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

LONG C4D_ImplicitMesher_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  BaseDocument* doc = op ? op->GetDocument() : nullptr;
  // The link is read in the object pass only; in other passes it stays null and the base class
  // draws alone, so the handles are not repeated per pass.
  BaseList2D* property = (doc && drawpass == DRAWPASS_OBJECT)
                             ? op->GetDataInstance()->GetLink(TLMESHER_PROPERTY, doc)
                             : nullptr;
  if (!property) return C4D_TolumNode::Draw(op, drawpass, bd, bh);
  if (op->GetEditorMode() == MODE_OFF) return DRAWRESULT_SKIP;
  TolumHook* hook = HookOf(doc);
  if (!hook || hook->GetScenes().empty()) return DRAWRESULT_SKIP;
  // The linked node may be a scalar or a vector property; the vector lookup runs only when the
  // scalar one finds nothing.
  iBase* node = scene_walk::FindScalarProperty(hook->GetScenes(), property);
  if (!node) node = scene_walk::FindVectorProperty(hook->GetScenes(), property);
  auto* mesher = dynamic_cast<ImplicitMesher*>(scene_walk::FindMeshObject(hook->GetScenes(), op));
  const auto* prop = dynamic_cast<const iProperty*>(node);
  if (!node || !mesher || !prop) return C4D_TolumNode::Draw(op, DRAWPASS_OBJECT, bd, bh);
  const TriMesh& mesh = mesher->GetMesh();
  const GridSpace* settings = mesher->GetSceneSettings();
  const std::int32_t id = prop->propertyId;
  // The first vertex's record stands for the whole mesh, and the count is tested first so that
  // this record exists.
  if (settings && mesh.GetVertexCount() > 0 && mesh.GetProperties()[0].HasProperty(id, prop->GetOwner())) {
    // The handles are given in world coordinates, so the node's matrix is replaced by the identity
    // here and put back after the loop for the base class.
    bd->SetMatrix_Matrix(nullptr, Matrix());
    const Vec3D<double>& scale = settings->sizeOverExtent;
    for (std::int32_t i = 0; i < mesh.GetVertexCount(); ++i) {
      // Scaled by a tenth: a value of 5 gives mid grey 0.5, and 10 gives full white.
      const double grey = 0.1 * mesh.GetProperties()[std::size_t(i)].GetScalar(1.0, id, prop->GetOwner());
      bd->SetPen(Vector(grey, grey, grey));
      const Vec3D<double>& p = mesh.GetVertices()[std::size_t(i)];
      bd->DrawHandle(Vector(p.x * scale.x, p.y * scale.y, p.z * scale.z), 2, 3);
    }
    bd->SetMatrix_Matrix(op, op->GetMg());
  }
  return C4D_TolumNode::Draw(op, drawpass, bd, bh);
}

BaseObject* C4D_ImplicitMesher_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  TolumHook* hook = HookOf(op->GetDocument());
  // An empty object rather than null, which the host would take as a failed build.
  if (!hook || hook->GetScenes().empty()) return PolygonObject::Alloc(0, 0);
  auto* mesher = dynamic_cast<ImplicitMesher*>(scene_walk::FindMeshObject(hook->GetScenes(), op));
  // The cache is kept only when the host, the node's parameters and the engine mesher all report
  // no change; the last test catches a new mesh made without any parameter edit.
  if (!op->CheckCache(hh) && !op->IsDirty(DIRTYFLAGS_DATA) && !(mesher && mesher->IsDirty()))
    return op->GetCache(hh);
  const BaseContainer* bc = op->GetDataInstance();
  BaseObject* output = mesher ? mesher->GetOutputObjectRef() : nullptr;
  // The cache this one replaces is freed once it is installed: its memory takes the copy, rather
  // than fresh pages faulted in for every frame.
  auto* previous = dynamic_cast<PolygonObject*>(op->GetCache(hh));
  auto* source = dynamic_cast<const PolygonObject*>(output);
  auto* clone = (source && !bc->GetBool(TLMESHER_RENDER_ONLY))
                    ? source->GetCloneReusing(previous, COPYFLAGS_NONE, nullptr)
                    : nullptr;
  // Covers a missing mesher, missing or non-polygon output, the render-only setting and a failed
  // copy alike.
  if (!clone) return PolygonObject::Alloc(0, 0);
  Bool limit = TRUE;
  Real angle = kDefaultPhongAngle;
  if (BaseTag* phong = op->GetTag(Tphong)) {
    limit = phong->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT, TRUE);
    angle = phong->GetDataInstance()->GetReal(PHONGTAG_PHONG_ANGLE, kDefaultPhongAngle);
  }
  SetPhong(clone, TRUE, limit, angle);
  clone->Message(MSG_UPDATE);

  const Real step = bc->GetReal(TLMESHER_ADVECTION_STEP, 0.033);
  BaseList2D* solverNode = bc->GetLink(TLMESHER_SOLVER, op->GetDocument());
  if (step == 0.0 || !solverNode) return clone;
  MeshAdvectionData data;
  // A solver without grid access gives null here; AdvectMeshPoints then returns at once and the
  // points stay put.
  data.solver = dynamic_cast<iGridSolverAccess*>(hook->FindSolver(solverNode));
  data.caller = hh ? hh->GetThread() : nullptr;
  data.object = clone;
  data.step = step;
  data.generator = op->GetMg();
  data.host = op;
  // The full range; PrepareThreads cuts it into the workers' runs.
  data.first = 0;
  data.end = clone->GetPointCount();
  // The result is not used: if the workers do not start, the copy is still returned, with its
  // points where the mesher put them.
  AdvectMesh(data, GeGetCPUCount());
  return clone;
}

// Answers to the display base's id as well as to the types the base class accepts.
Bool C4D_ImplicitMesher_Object::IsInstanceOf(const GeListNode* node, LONG type) const {
  return type == kDisplayBase || C4D_TolumNode::IsInstanceOf(node, type);
}

/*
 * Moves a tagged object with the flow of a linked fluid container. Execute finds the container's
 * scene and solver, lets each document time through once, restores the stored matrix at time 0 and
 * hands a working matrix to Advance. Advance turns the position into grid units, falls freely
 * above a liquid or mixes momentum, flow and buoyancy by depth, and turns the object by the curl
 * from SampleVorticity. The initial and previous matrices are the state between steps: their
 * difference from the current position is the momentum.
 */
#include "fluids/couple_tag.h"

#include <cmath>

#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "core/vector_utils.h"
#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/hyperfile.h"
#include "host/messages.h"
#include "nodebase/scene_hook.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> Mul3(const Vec3D<double>& a, const Vec3D<double>& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
Vec3D<double> ToVec(const Vector& v) { return {v.x, v.y, v.z}; }
Vector ToHost(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

BaseContainer* TagContainer(GeListNode* node) {
  auto* tag = static_cast<BaseTag*>(node);
  return tag ? tag->GetDataInstance() : nullptr;
}

}  // namespace

// The fallbacks match the struct's own defaults and serve a container that lacks a value. They
// differ from what Init stores, such as 0.3 for drag.
CoupleSettings CoupleSettings::Read(const BaseContainer& bc) {
  CoupleSettings k;
  k.rotation = bc.GetReal(C4D_Couple_Tag::kParamRotation, 1.0);
  k.drag = bc.GetReal(C4D_Couple_Tag::kParamDrag, 0.1);
  k.buoyancy = bc.GetReal(C4D_Couple_Tag::kParamBuoyancy, 0.1);
  k.inertia = bc.GetReal(C4D_Couple_Tag::kParamInertia, 0.0);
  return k;
}

Vec3D<double> SampleVorticity(const StaggeredVelocity& field, std::int32_t i, std::int32_t j, std::int32_t k) {
  const auto* g0 = field.grids[0];
  if (!g0 || !g0->cells) return {};
  const VecInt3D c{i, j, k};
  const VecInt3D n0 = g0->Resolution();
  // The block reaches one cell to either side, so index 0 and the last index have no full
  // neighbourhood.
  for (int a = 0; a < 3; ++a)
    if (c[a] < 1 || c[a] > n0[a] - 2) return {};
  // Every read must lie in its own grid: a component reads one face further along its axis.
  for (int g = 0; g < 3; ++g) {
    const auto* grid = field.grids[g];
    if (!grid || !grid->cells) return {};
    const VecInt3D n = grid->Resolution();
    for (int a = 0; a < 3; ++a)
      if (c[a] + 1 + (a == g ? 1 : 0) > n[a] - 1) return {};
  }
  double u[27], v[27], w[27];
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = i + dx, y = j + dy, z = k + dz;
        // x runs fastest and the centre is slot 13: its neighbours are 12 and 14 in x, 10 and 16
        // in y, 4 and 22 in z.
        const int at = (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1);
        u[at] = 0.5 * (field.grids[0]->At(x, y, z) + field.grids[0]->At(x + 1, y, z));
        v[at] = 0.5 * (field.grids[1]->At(x, y, z) + field.grids[1]->At(x, y + 1, z));
        w[at] = 0.5 * (field.grids[2]->At(x, y, z) + field.grids[2]->At(x, y, z + 1));
      }
  auto at = [](int dx, int dy, int dz) { return (dz + 1) * 9 + (dy + 1) * 3 + (dx + 1); };
  const double twoH = 2.0 * double(g0->placement.cellSize);
  auto d = [&](const double* f, int ax) {
    const int p = at(ax == 0, ax == 1, ax == 2), m = at(-(ax == 0), -(ax == 1), -(ax == 2));
    return (f[p] - f[m]) / twoH;
  };
  Vec3D<double> curl{d(w, 1) - d(v, 2), d(u, 2) - d(w, 0), d(v, 0) - d(u, 1)};
  // A cell size of zero would divide to infinity or NaN, and such a component counts as no
  // rotation.
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(curl[a])) curl[a] = 0.0;
  return curl;
}

Bool C4D_Couple_Tag::Init(GeListNode* node) {
  BaseContainer* bc = TagContainer(node);
  if (!bc) return FALSE;
  bc->SetLink(kParamContainer, nullptr);
  bc->SetReal(kParamRotation, 1.0);
  bc->SetLong(kParamUnused, 1);
  bc->SetReal(kParamDrag, 0.3);
  bc->SetReal(kParamBuoyancy, 1.02);
  bc->SetReal(kParamInertia, 0.25);
  return TRUE;
}

Bool C4D_Couple_Tag::Read(GeListNode*, HyperFile* hf, LONG) {
  if (hf) hf->ReadMatrix(&initial_);
  return TRUE;
}

Bool C4D_Couple_Tag::Write(GeListNode*, HyperFile* hf) {
  if (hf) hf->WriteMatrix(initial_);
  return TRUE;
}

Bool C4D_Couple_Tag::Message(GeListNode* node, LONG type, void* data) {
  bool store = type == MSG_MENUPREPARE;
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* dc = static_cast<const DescriptionCommand*>(data);
    store = dc && dc->id[0].id == kButtonStore;
  }
  if (store) {
    auto* tag = static_cast<BaseTag*>(node);
    BaseObject* op = tag ? tag->GetObject() : nullptr;
    initial_ = op ? op->GetMg() : Matrix();
    // Equal matrices mean no momentum at the next step.
    previous_ = initial_;
  }
  return TRUE;
}

// The time of the last step stays behind, so a fresh copy may step at a time its source has
// already done.
Bool C4D_Couple_Tag::CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG, AliasTrans*) {
  if (auto* d = static_cast<C4D_Couple_Tag*>(dest)) {
    d->initial_ = initial_;
    d->previous_ = previous_;
  }
  return TRUE;
}

LONG C4D_Couple_Tag::Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread*, LONG, LONG) {
  const BaseContainer* bc = tag ? tag->GetDataInstance() : nullptr;
  if (!bc || !doc || !op) return EXECUTIONRESULT_OK;
  auto* container = static_cast<BaseObject*>(bc->GetLink(kParamContainer, doc, Obase));
  TolumScene* scene = container ? FindSceneOfObject(container, doc) : nullptr;
  iBase* solver = scene ? scene->FindObject(container, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  auto* access = dynamic_cast<iGridSolverAccess*>(solver);
  const VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  // The solver's own bit is cleared when its pass releases its links; the velocity channel's bit
  // tells that the grids hold the last step.
  if (!velocity || !(solver->HasState(kStateDataReady) || velocity->HasState(kStateDataReady)))
    return EXECUTIONRESULT_OK;
  const BaseTime now = doc->GetTime();
  // This follows the readiness test, so a time at which the solver had no data is not used up and
  // can still be stepped later.
  if (stepped_ && now == lastTime_) return EXECUTIONRESULT_OK;
  Matrix m = op->GetMg();
  if (now.Get() == 0.0) {
    m = initial_;
    op->SetMg(m);
    previous_ = initial_;
  }
  if (Advance(solver, IsLiquidContainer(container), scene->GetGravity(), scene->GetFrameTime().step,
              CoupleSettings::Read(*bc), m))
    op->SetMg(m);
  lastTime_ = now;
  stepped_ = true;
  return EXECUTIONRESULT_OK;
}

BaseObject* C4D_Couple_Tag::FollowedObject(const BaseTag* tag, BaseDocument* doc) const {
  const BaseContainer* bc = tag ? tag->GetDataInstance() : nullptr;
  return bc ? static_cast<BaseObject*>(bc->GetLink(kParamContainer, doc, Obase)) : nullptr;
}

bool C4D_Couple_Tag::Advance(iBase* solver, bool liquid, const Vec3D<double>& gravity, double dt,
                             const CoupleSettings& k, Matrix& global) {
  auto* access = dynamic_cast<iGridSolverAccess*>(solver);
  const VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
  if (!velocity) return false;
  const StaggeredVelocity field = velocity->GetStaggeredVelocity();
  for (const auto* g : field.grids)
    if (!g || !g->cells) return false;
  const GridSpace& space = field.grids[0]->placement;
  const double h = double(space.halfCellSize);
  // Host positions become grid-local lengths here, and q below counts cells, so q.x = 3.4 lies in
  // cell 3.
  auto toIndex = [&](const Vector& p) { return Mul3(ToVec(p), space.extentOverSize) - space.scaledOrigin; };
  auto toHost = [&](const Vec3D<double>& l) { return ToHost(Mul3(l, space.sizeOverExtent) + space.origin); };

  const Vector p = global.off;
  const Vec3D<double> l = toIndex(p);
  const Vec3D<double> q = Mul3(l, space.invCellSize);

  double s = 0.0;
  const EGrid<double, double>* surface = liquid ? access->GetSurfaceGrid() : nullptr;
  if (surface && surface->cells) {
    // The level set is cell-centred: cell i's value stands half a cell into the cell.
    const double phi = surface->SampleSmooth(q.x - 0.5, q.y - 0.5, q.z - 0.5);
    if (phi > 0.0) {
      const Vector fallen = p + (p - previous_.off) + Vector(0.0, -9.81 * dt, 0.0);
      // The matrix before the move has to be kept first, since the next step takes its momentum
      // from it.
      previous_ = global;
      global.off = fallen;
      return true;
    }
    // Submersion grows from 0 at the surface to 1 at four half cells of depth: phi = -h gives
    // 0.25. A gas keeps s at 0, so below it neither drags nor lifts and momentum stays whole.
    s = phi <= -4.0 * h ? 1.0 : (h > 0.0 ? std::fabs(phi) / (4.0 * h) : 1.0);
  }

  const Vec3D<double> omega = SampleVorticity(field, std::int32_t(q.x), std::int32_t(q.y), std::int32_t(q.z));
  // Zero curl, also the answer for cells outside the interior, ends the step with global and
  // previous_ unchanged.
  if (omega == Vec3D<double>{}) return true;

  // With a scalar part of -1, the length of r is the tangent of half the angle. A curl of 4, dt
  // 0.04 and rotation 1 give r = 0.04, a turn of about 0.08 radians.
  const Vec3D<double> r = omega * (0.25 * dt * k.rotation);
  double qw = -1.0;
  Vec3D<double> qv = r;
  const double len = std::sqrt(qw * qw + qv.x * qv.x + qv.y * qv.y + qv.z * qv.z);
  if (len > 0.0) {
    qw /= len;
    qv = qv * (1.0 / len);
  }
  const Matrix rotation = QuaternionToMatrix(qw, qv);

  // Each component lies on the faces of its own axis and at cell centres along the other two,
  // hence the half-cell shifts.
  const Vec3D<double> u{field.grids[0]->SampleSmooth(q.x, q.y - 0.5, q.z - 0.5),
                        field.grids[1]->SampleSmooth(q.x - 0.5, q.y, q.z - 0.5),
                        field.grids[2]->SampleSmooth(q.x - 0.5, q.y - 0.5, q.z)};
  // With drag 0.3, inertia 0.25, buoyancy 1.02 and s = 0.5, the flow counts 0.35, momentum 0.625
  // and gravity -0.01, so the object is pushed upwards.
  const double drag = (1.0 - k.drag) * s;
  const double keep = 1.0 - (1.0 - k.inertia) * s;
  const Vec3D<double> buoyancy = gravity * (s * (1.0 - k.buoyancy));
  const Vec3D<double> lp = toIndex(previous_.off);
  Vec3D<double> moved = l + (l - lp) * keep + (u * drag + buoyancy) * dt;
  // The push works on the grid-local position, so it comes before the conversion back to host
  // space.
  if (GridBoundary* boundary = access->GetGridBoundary()) boundary->PushOutOfSolid(moved, true, 0.001);

  previous_ = global;
  Matrix m = global;
  m.off = toHost(moved);
  global = m * rotation;
  return true;
}

void C4D_Couple_Tag::DigestKept(StateDigest& digest) const {
  // Until the first step the flag alone counts, so storing a matrix does not change the digest.
  digest.Add(stepped_);
  if (!stepped_) return;
  digest.Add(initial_);
  digest.Add(previous_);
  digest.Add(lastTime_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

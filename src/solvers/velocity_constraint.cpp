/*
 * Sets the velocity on faces whose open fraction is zero, in two passes over a staggered grid.
 * Prepare fills saved_ with copies of the channel's source grids, NextIteration lays out the z
 * layers for the coming pass, and Execute sends each box of layers to ConstrainFaces in the first
 * pass and to CopyBack in the second. saved_ carries the results from one pass to the other, and
 * the ready flag keeps Execute idle when Prepare found no usable grids. The VelocityAtFace readers
 * supply the fluid's full vector, since each grid holds a single component.
 */
#include "solvers/velocity_constraint.h"

#include <algorithm>
#include <cmath>

#include "core/scene.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using FaceGrid = EGrid<double, double>;

struct FaceGrids {
  FaceGrid* u;
  FaceGrid* v;
  FaceGrid* w;
  // The pointers are tested before their cells, so a channel that lacks a grid is refused without
  // a dereference.
  bool Valid() const { return u && v && w && u->cells && v->cells && w->cells; }
};

FaceGrids CurrentGrids(VelocityChannel& channel) { return {channel.GetGrid(0), channel.GetGrid(1), channel.GetGrid(2)}; }

}  // namespace

// The face's own v is read directly; u and w are averages of four samples, two from the cell and
// two from the cell one row lower in y. Each grid supplies its own strides. No Valid test is made
// here, so the grids must exist.
Vec3D<double> VelocityAtFaceYMinus(VelocityChannel& ch, std::int64_t a, std::int64_t b, std::int64_t c) {
  const FaceGrids g = CurrentGrids(ch);
  const double* u = g.u->cells;
  const double* v = g.v->cells;
  const double* w = g.w->cells;
  const std::int64_t ru = g.u->nx, rw = g.w->nx, sw = g.w->slice;
  return Vec3D<double>((u[a] + u[a + 1] + u[a - ru] + u[a - ru + 1]) * 0.25, v[b],
                       (w[c] + w[c + sw] + w[c - rw] + w[c - rw + sw]) * 0.25);
}

// The same averages, taken with the cell one row higher; the upper v face lies one row on, at b +
// rv.
Vec3D<double> VelocityAtFaceYPlus(VelocityChannel& ch, std::int64_t a, std::int64_t b, std::int64_t c) {
  const FaceGrids g = CurrentGrids(ch);
  const double* u = g.u->cells;
  const double* v = g.v->cells;
  const double* w = g.w->cells;
  const std::int64_t ru = g.u->nx, rv = g.v->nx, rw = g.w->nx, sw = g.w->slice;
  return Vec3D<double>((u[a] + u[a + 1] + u[a + ru] + u[a + ru + 1]) * 0.25, v[b + rv],
                       (w[c] + w[c + sw] + w[c + rw] + w[c + rw + sw]) * 0.25);
}

// Across z the neighbour is a whole slice away, so u and v pair the cell with the one at a - su
// and b - sv, while w[c] is the face itself.
Vec3D<double> VelocityAtFaceZMinus(VelocityChannel& ch, std::int64_t a, std::int64_t b, std::int64_t c) {
  const FaceGrids g = CurrentGrids(ch);
  const double* u = g.u->cells;
  const double* v = g.v->cells;
  const double* w = g.w->cells;
  const std::int64_t su = g.u->slice, rv = g.v->nx, sv = g.v->slice;
  return Vec3D<double>((u[a] + u[a + 1] + u[a - su] + u[a - su + 1]) * 0.25,
                       (v[b] + v[b + rv] + v[b - sv] + v[b - sv + rv]) * 0.25, w[c]);
}

Vec3D<double> VelocityAtFaceZPlus(VelocityChannel& ch, std::int64_t a, std::int64_t b, std::int64_t c) {
  const FaceGrids g = CurrentGrids(ch);
  const double* u = g.u->cells;
  const double* v = g.v->cells;
  const double* w = g.w->cells;
  const std::int64_t su = g.u->slice, rv = g.v->nx, sv = g.v->slice, sw = g.w->slice;
  return Vec3D<double>((u[a] + u[a + 1] + u[a + su] + u[a + su + 1]) * 0.25,
                       (v[b] + v[b + rv] + v[b + sv] + v[b + sv + rv]) * 0.25, w[c + sw]);
}

// Fractional indices are cut toward zero. ConstrainFaces passes its component as the kind, so 0 to
// 2 name the very face that stores that component's sample.
Vec3D<double> VelocityAtFace(VelocityChannel& ch, double di, double dj, double dk, int kind) {
  const FaceGrids g = CurrentGrids(ch);
  if (!g.Valid()) return Vec3D<double>{};
  const auto i = static_cast<std::int32_t>(di), j = static_cast<std::int32_t>(dj), k = static_cast<std::int32_t>(dk);
  const FaceGrid &u = *g.u, &v = *g.v, &w = *g.w;
  switch (kind) {
    case 0:
    case 3: {
      // f is the x face read and o the cell across it: for i = 2, kind 0 gives f = 2 and o = 1,
      // kind 3 gives f = 3 and o = 3.
      const std::int32_t f = kind == 0 ? i : i + 1, o = kind == 0 ? i - 1 : i + 1;
      return Vec3D<double>(u.At(f, j, k), (v.At(i, j, k) + v.At(i, j + 1, k) + v.At(o, j, k) + v.At(o, j + 1, k)) * 0.25,
                           (w.At(i, j, k) + w.At(i, j, k + 1) + w.At(o, j, k) + w.At(o, j, k + 1)) * 0.25);
    }
    case 1: return VelocityAtFaceYMinus(ch, u.Index(i, j, k), v.Index(i, j, k), w.Index(i, j, k));
    case 4: return VelocityAtFaceYPlus(ch, u.Index(i, j, k), v.Index(i, j, k), w.Index(i, j, k));
    case 2: return VelocityAtFaceZMinus(ch, u.Index(i, j, k), v.Index(i, j, k), w.Index(i, j, k));
    case 5: return VelocityAtFaceZPlus(ch, u.Index(i, j, k), v.Index(i, j, k), w.Index(i, j, k));
    default:
      return Vec3D<double>((u.At(i, j, k) + u.At(i + 1, j, k)) * 0.5, (v.At(i, j, k) + v.At(i, j + 1, k)) * 0.5,
                           (w.At(i, j, k) + w.At(i, j, k + 1)) * 0.5);
  }
}

// Two passes, matching the iteration indices 0 and 1 that Execute handles.
VelocityConstrain::VelocityConstrain() { SetIterationCount(2); }

VelocityConstrain::VelocityConstrain(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetIterationCount(2);
}

// The owner and the colliders are not owned, so their pointers are copied; the grids are cloned
// because each object deletes its own. layers_ starts fresh.
VelocityConstrain::VelocityConstrain(const VelocityConstrain& other)
    : iObject(other),
      owner_(other.owner_),
      colliders_(other.colliders_),
      boundaryNormal_(other.boundaryNormal_),
      followColliders_(other.followColliders_),
      blend_(other.blend_) {
  // Null slots are kept, since a grid's position in saved_ is its component.
  for (const FaceGrid* g : other.saved_) saved_.push_back(g ? FaceGrid::Clone(*g) : nullptr);
}

VelocityConstrain::~VelocityConstrain() { DeleteSaved(); }

void VelocityConstrain::DeleteSaved() {
  for (FaceGrid*& g : saved_) gDelete(g);
  saved_.clear();
}

// A refusal by the base leaves the three settings as they were; otherwise they are overwritten,
// including values given through the setters.
bool VelocityConstrain::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  boundaryNormal_ = handle_.GetBool(kParamBoundaryNormal, false);
  blend_ = handle_.GetDouble(kParamTangentialBlend, 0.0);
  followColliders_ = handle_.GetBool(kParamFollowColliders, false);
  return true;
}

bool VelocityConstrain::ResolveLinks(int flags) {
  iObject::ResolveLinks(flags);
  colliders_.clear();
  CollectLinkedVolumes(GetScene(), nullptr, colliders_, false);
  return true;
}

// Without an owner Access gives null, so a later Prepare reports not ready.
void VelocityConstrain::ReleaseLinks() {
  owner_ = nullptr;
  colliders_.clear();
  iObject::ReleaseLinks();
}

void VelocityConstrain::Reset() {
  for (FaceGrid* g : saved_)
    if (g) g->Fill(0.0);
}

// With all false just the copies go and the base keeps its data, which is how Prepare and Finish
// call it.
void VelocityConstrain::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  DeleteSaved();
}

void VelocityConstrain::Prepare(int flags) {
  iFluidStepOwner* access = Access();
  VelocityChannel* channel = access ? access->GetVelocityChannel() : nullptr;
  saved_.resize(3, nullptr);
  if (!channel || !channel->GetSourceGrid(2)) {
    SetState(kStateDataReady, false);
    return;
  }
  for (int c = 0; c < 3; ++c) {
    const FaceGrid* source = channel->GetSourceGrid(c);
    if (!source) continue;
    // A copy with the same cell count is refilled in place, which spares an allocation on each
    // run.
    if (saved_[c] && saved_[c]->count == source->count)
      saved_[c]->CopyCells(*source);
    else {
      gDelete(saved_[c]);
      saved_[c] = FaceGrid::Clone(*source);
    }
  }
  // All three components are needed: one null or empty copy drops the whole set, and Execute then
  // does nothing.
  for (const FaceGrid* g : saved_)
    if (!g || g->count == 0) {
      FreeData(false);
      SetState(kStateDataReady, false);
      return;
    }
  SetState(kStateDataReady, true);
}

// The range is half open, and empty when the slab misses the inner faces. With n = 13 on an axis
// and a slab covering it, the component's own axis runs from 1 to 10 and the other axes from 1 to
// 11.
void VelocityConstrain::FaceRange(const FaceGrid& g, int component, const VecInt3D& lo, const VecInt3D& hi,
                                  VecInt3D& from, VecInt3D& to) {
  const VecInt3D n = g.Resolution();
  for (int a = 0; a < 3; ++a) {
    // Starting at 1 keeps index - 1 inside the grid, which VelocityAtFace reads for the cell
    // across a low face.
    from[a] = std::max(LONG(1), lo[a]);
    to[a] = std::min(a == component ? n[a] - 2 : n[a] - 1, hi[a]);
  }
}

bool VelocityConstrain::NextIteration() {
  if (!iObject::NextIteration()) return false;
  // The solver's pool spans the u grid's z layers; every face range lies within them.
  iFluidStepOwner* access = Access();
  VelocityChannel* channel = access ? access->GetVelocityChannel() : nullptr;
  const FaceGrid* u = channel ? channel->GetGrid(0) : nullptr;
  layers_.Set(0, u ? std::int32_t(u->nz) : 0);
  return true;
}

void VelocityConstrain::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady) || saved_.size() != 3) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  layers_.TakeBoxes(slab, [&](const VecInt3D& lo, const VecInt3D& hi) {
    for (int c = 0; c < 3; ++c) {
      if (GetIterationIndex() == 0)
        ConstrainFaces(c, lo, hi);
      else if (GetIterationIndex() == 1)
        CopyBack(c, lo, hi);
    }
  });
}

void VelocityConstrain::ConstrainFaces(int c, const VecInt3D& lo, const VecInt3D& hi) {
  iFluidStepOwner* access = Access();
  VelocityChannel* channel = access ? access->GetVelocityChannel() : nullptr;
  Grid_VolumeFractions* fractions = access ? access->GetSolidFractions() : nullptr;
  const EGrid<float, double>* open = fractions ? fractions->GetFractionGrid(c, Grid_VolumeFractions::kKindFace) : nullptr;
  FaceGrid* out = saved_[c];
  const FaceGrid* current = channel ? channel->GetGrid(c) : nullptr;
  // The fractions and the copy are indexed with the same i, j, k, so their resolutions must agree.
  // A non-null open also implies a non-null access, which the next line relies on.
  if (!open || !out || !current || open->Resolution() != out->Resolution()) return;
  const GridBoundary* boundary = access->GetGridBoundary();
  const EGrid<double, double>* solid = boundary ? boundary->GetSolidGrid() : nullptr;
  const GridSpace& s = current->placement;
  // Without a frame time dt is 0, which turns the collider branch off and so avoids a division by
  // zero.
  const double dt = GetFrameTime() ? GetFrameTime()->step : 0.0;
  const Vec3D<double> offset = GetSampleOffsetByCode(c);
  VecInt3D from, to;
  FaceRange(*out, c, lo, hi, from, to);
  for (LONG k = from.z; k < to.z; ++k)
    for (LONG j = from.y; j < to.y; ++j)
      for (LONG i = from.x; i < to.x; ++i) {
        // Just an exact zero counts as closed; a partly open face keeps the value that Prepare
        // copied.
        if (open->At(i, j, k) != 0.0f) continue;
        const Vec3D<double> p(s.scaledOrigin.x + (i + offset.x) * s.cellSizeAxis.x,
                              s.scaledOrigin.y + (j + offset.y) * s.cellSizeAxis.y,
                              s.scaledOrigin.z + (k + offset.z) * s.cellSizeAxis.z);
        Vec3D<double> wall;
        // The wall is at rest unless a moving collider is found. The first match in list order
        // decides, so that order matters where two colliders meet.
        if (followColliders_ && dt > 0.0) {
          for (const VolumeBase* v : colliders_) {
            const Mesh* mesh = VolumeSourceMesh(v);
            if (!mesh || mesh->IsStaticRigidBody() || !v->IsEnabledState()) continue;
            // Written as a negated comparison so that a NaN distance is skipped too; points
            // inside, at negative distance, pass.
            if (!(v->SampleDistance(p) < static_cast<double>(s.cellSize))) continue;
            wall = mesh->GetPointVelocity(p) / dt;
            break;
          }
        }
        double value = wall[c];
        if (blend_ > 0.0) {
          const Vec3D<double> fluid = VelocityAtFace(*channel, i, j, k, c);
          Vec3D<double> normal;
          if (boundaryNormal_ && boundary) boundary->SolidNormalAt(p, normal);
          // The gradient of the solid grid serves when the boundary's normal was not asked for or
          // came out zero. The point is first turned into that grid's cell coordinates.
          if (normal.x == 0.0 && normal.y == 0.0 && normal.z == 0.0 && solid) {
            const Vec3D<double> q = Mul(p - solid->placement.scaledOrigin, solid->placement.invCellSize);
            normal = solid->InterpolateGradient(q.x, q.y, q.z);
            const double len = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
            // A zero gradient stays zero; along is then 0 and the fluid's component is kept whole.
            if (len != 0.0) normal = normal / len;
          }
          // Removes the part of the fluid velocity along the normal. With normal (0, 1, 0) and
          // fluid (2, -3, 1), along is -3: component 1 becomes -3 + 3 = 0, while component 0 stays
          // 2. At blend 0.5 over a resting wall, that 2 is stored as 1.
          const double along = fluid.x * normal.x + fluid.y * normal.y + fluid.z * normal.z;
          const double tangential = fluid[c] - along * normal[c];
          // A blend of 1 takes the tangential value directly, free of the rounding in the mixed
          // form.
          value = blend_ == 1.0 ? tangential : wall[c] + (tangential - wall[c]) * blend_;
        }
        out->At(i, j, k) = value;
      }
}

void VelocityConstrain::CopyBack(int c, const VecInt3D& lo, const VecInt3D& hi) {
  iFluidStepOwner* access = Access();
  VelocityChannel* channel = access ? access->GetVelocityChannel() : nullptr;
  FaceGrid* current = channel ? channel->GetGrid(c) : nullptr;
  const FaceGrid* saved = saved_[c];
  if (!current || !saved || current->Resolution() != saved->Resolution()) return;
  VecInt3D from, to;
  // The same range as in the first pass, so the outer faces of the current grid are never written.
  // Open faces within it receive their copied values.
  FaceRange(*saved, c, lo, hi, from, to);
  for (LONG k = from.z; k < to.z; ++k)
    for (LONG j = from.y; j < to.y; ++j)
      for (LONG i = from.x; i < to.x; ++i) current->At(i, j, k) = saved->At(i, j, k);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

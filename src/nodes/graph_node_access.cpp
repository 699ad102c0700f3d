/*
 * Reads, writes and converts grid cells, and also moves points with a fluid, collides them with
 * volumes and picks particles, all starting from a host object looked up in the scene. A cell
 * access goes either straight to a stored cell or from a position through cell coordinates, a
 * shift to where the samples sit, and trilinear weights, which reads and writes share.
 * FindConverterGrid and FindFluidField must succeed before their frame or field is given to the
 * conversion and advection functions, which do not check it. Nothing is kept between calls, and
 * the results point into objects the scene owns.
 */
#include "nodes/graph_node_access.h"

#include <cmath>
#include <vector>

#include "core/channel.h"
#include "core/grid_sampling.h"
#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "core/vector_utils.h"
#include "core/volume_access.h"
#include "geometry/volume.h"
#include "geometry/volume_mesh.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::graph_access {

namespace {

using GridD = EGrid<double, double>;
using ScalarDynamic = Channel_Dynamic<double, GridD>;
using VectorDynamic = Channel_Dynamic<Vec3D<double>, GridD>;

// Accepts null, so the lookups below can return an empty target and leave the test to the caller.
bool Usable(const GridD* g) { return g && g->HasCells(); }

// Cell coordinates of the address's position on a placement.
Vec3D<double> CellOf(const GridSpace& s, const GridCellAddress& at) {
  // Both world spaces subtract their own origin and scale by their own inverse cell size; any
  // other space is taken as cell coordinates already. The fraction is kept for the weights: host
  // position 13 with origin 10 and spacing 2 gives 1.5.
  switch (at.space) {
    case GridCellAddress::kHost: return Mul(at.position - s.origin, s.invSpacing);
    case GridCellAddress::kSimulation: return Mul(at.position - s.scaledOrigin, s.invCellSize);
    default: return at.position;
  }
}

// The grid a scalar Grid Cell target reads and writes, and whether its samples sit at cell
// centres (channels) or corners (volumes).
struct ScalarTarget {
  GridD* grid = nullptr;
  bool centred = true;
};

// A scalar channel with a source grid wins; only then is a volume looked for. A multi volume, or
// an object of neither kind, gives a target without a grid, which the callers treat as nothing to
// do.
ScalarTarget FindScalarTarget(TolumScene* scene, const BaseList2D* host) {
  if (auto* ch = dynamic_cast<ScalarDynamic*>(FindScalarChannel(scene, host)); ChannelHasSourceGrid(ch))
    return {ch->GetGrid(0), true};
  iBase* obj = FindInScene(scene, host, kCategoryGeometry, kDataBitVolume);
  if (!obj || obj->GetTypeId() == kTypeMultiVolume) return {};
  auto* volume = dynamic_cast<VolumeBase*>(obj);
  return {volume ? volume->GetDistanceGrid() : nullptr, false};
}

// The three component grids of a vector target, the grids reads take values from, and whether
// they are the staggered faces of a velocity field.
struct VectorTarget {
  // Writes go to grids while reads take from sources, so a write need not show in a read that
  // follows it.
  GridD* grids[3] = {nullptr, nullptr, nullptr};
  GridD* sources[3] = {nullptr, nullptr, nullptr};
  bool faces = false;
};

VectorTarget FindVectorTarget(TolumScene* scene, const BaseList2D* host) {
  VectorTarget t;
  // Takes the base channel type, so the plain vector channel and the solver's velocity are filled
  // by the same code.
  auto fill = [&t](VectorDynamic* ch) {
    for (int k = 0; k < 3; ++k) {
      t.grids[k] = ch->GetGrid(k);
      t.sources[k] = ch->GetSourceGrid(k);
    }
  };
  if (auto* ch = dynamic_cast<VectorDynamic*>(FindVectorChannel(scene, host)); ChannelHasSourceGrid(ch)) {
    fill(ch);
    return t;
  }
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, host));
  VelocityChannel* velocity = solver ? solver->GetVelocityChannel() : nullptr;
  // The velocity is accepted only when its third component has cells. Otherwise the pointers stay
  // null and the callers stop at their first check.
  if (!velocity || !Usable(velocity->GetSourceGrid(2))) return t;
  fill(velocity);
  t.faces = true;
  return t;
}

// Where component k's samples sit, as a shift of cell coordinates.
Vec3D<double> ComponentShift(bool faces, int k) {
  // Samples at cell centres lie half a cell in on each axis. A face component lies on the cell
  // border along its own axis, so that shift is dropped: at (2.5, 2.5, 2.5) the x component is
  // taken at (2.5, 2, 2), midway between two faces.
  if (!faces) return Vec3D<double>{-0.5, -0.5, -0.5};
  Vec3D<double> s{-0.5, -0.5, -0.5};
  s[k] = 0.0;
  return s;
}

// The base cell and fraction of a coordinate on an axis of n samples for the node's reads and
// writes at positions: below 0 the first cell with fraction 0 (so a position just below the first
// sample puts all its weight there), past n - 2 the cell n - 2 with fraction 1.
struct AxisStep {
  std::int32_t cell = 0;
  double fraction = 0.0;
  bool pair = false;  // the cell above exists
};

AxisStep AxisOf(double c, std::int32_t n) {
  AxisStep a;
  a.pair = n >= 2;
  // Written as a negated comparison so that NaN also ends here, at cell 0 with fraction 0. An axis
  // with a single sample leaves the same way.
  if (!a.pair || !(c >= 0.0)) return a;
  const double whole = std::floor(c);
  // Compared as doubles before the cast, so a huge coordinate cannot overflow the integer. With n
  // = 4, 2.25 gives cell 2 and fraction 0.25, while 3 gives cell 2 and fraction 1, which is sample
  // 3 without touching a cell 4.
  if (whole > double(n - 2)) {
    a.cell = n - 2;
    a.fraction = 1.0;
  } else {
    a.cell = std::int32_t(whole);
    a.fraction = c - whole;
  }
  return a;
}

// Calls visit(cell index, trilinear weight) for the eight cells around c (fewer on a grid one
// cell thin), zero weights included.
template <class Visit>
void ForCorners(const GridD& g, const Vec3D<double>& c, Visit visit) {
  const AxisStep ax = AxisOf(c.x, g.nx), ay = AxisOf(c.y, g.ny), az = AxisOf(c.z, g.nz);
  // On an axis without a pair only the lower cell is visited, and its fraction of 0 gives it the
  // full weight. The weights therefore add up to 1 on thin grids too.
  for (int dz = 0; dz <= (az.pair ? 1 : 0); ++dz)
    for (int dy = 0; dy <= (ay.pair ? 1 : 0); ++dy)
      for (int dx = 0; dx <= (ax.pair ? 1 : 0); ++dx) {
        const double w = (dx ? ax.fraction : 1.0 - ax.fraction) * (dy ? ay.fraction : 1.0 - ay.fraction) *
                         (dz ? az.fraction : 1.0 - az.fraction);
        visit(g.Index(ax.cell + dx, ay.cell + dy, az.cell + dz), w);
      }
}

// Each of the cells around c takes the value times its weight.
void SplatSet(GridD& g, double value, const Vec3D<double>& c) {
  // Assigns and does not add, so the old contents of all visited cells are lost, including those
  // with weight 0. Writing 8 at fraction 0.25 along x and 0 along the others leaves 6 and 2 in two
  // cells and 0 in the other six.
  ForCorners(g, c, [&](std::int64_t i, double w) { g.cells[i] = value * w; });
}

// Needs no division at the end because the weights add up to 1; a constant grid returns its
// constant, also for positions outside it.
double SampleAt(const GridD& g, const Vec3D<double>& c) {
  double sum = 0.0;
  ForCorners(g, c, [&](std::int64_t i, double w) { sum += g.cells[i] * w; });
  return sum;
}

// A number cut toward zero, kept inside the 32-bit range.
std::int32_t Cut(double v) {
  // Converting a double outside the integer's range is undefined, so both ends are caught first.
  // The negated comparison lets NaN in as well, and v != v then sorts it out as 0.
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// The cell of a direct vector address, when it lies in every component grid.
bool DirectVectorCell(GridD* const grids[3], const Vec3D<double>& cell, VecInt3D& out) {
  out = VecInt3D{Cut(cell.x), Cut(cell.y), Cut(cell.z)};
  // The component grids may differ in size, so the cell has to fit each of them. A caller that
  // gets true can use all three without further checks.
  for (int k = 0; k < 3; ++k) {
    const GridD* g = grids[k];
    if (!Usable(g)) return false;
    if (out.x < 0 || out.y < 0 || out.z < 0 || out.x >= g->nx || out.y >= g->ny || out.z >= g->nz) return false;
  }
  return true;
}

}  // namespace

// Tells whether a host object takes the vector functions below, being a vector channel or a fluid
// container; null answers false.
bool IsVectorCellTarget(const BaseObject* op) {
  return op && (op->GetType() == kVectorChannelType || IsFluidContainer(op));
}

void WriteScalarCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, double value) {
  const ScalarTarget t = FindScalarTarget(scene, host);
  if (!Usable(t.grid)) return;
  // A negative index means the address is to be used as a position even though it is marked
  // direct. An index past the end drops the write and does not fall back to the position.
  if (at.direct && at.index >= 0) {
    if (at.index < t.grid->count) t.grid->cells[at.index] = value;
    return;
  }
  Vec3D<double> c = CellOf(t.grid->placement, at);
  // Cell coordinate 2.5 is the centre of cell 2. Taking off the half makes it 2.0, so the whole
  // weight lands on that cell; volume samples sit at corners and need no shift.
  if (t.centred) c -= Vec3D<double>{0.5, 0.5, 0.5};
  SplatSet(*t.grid, value, c);
}

bool ReadScalarCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, double& value) {
  const ScalarTarget t = FindScalarTarget(scene, host);
  if (!Usable(t.grid)) return false;
  if (at.direct && at.index >= 0) {
    // False leaves value as the caller passed it, so the caller can keep a default there.
    if (at.index >= t.grid->count) return false;
    value = t.grid->cells[at.index];
    return true;
  }
  Vec3D<double> c = CellOf(t.grid->placement, at);
  if (t.centred) c -= Vec3D<double>{0.5, 0.5, 0.5};
  value = SampleAt(*t.grid, c);
  return true;
}

void WriteVectorCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, const Vec3D<double>& value) {
  const VectorTarget t = FindVectorTarget(scene, host);
  if (!Usable(t.grids[0])) return;
  // Here the sign of cell.x plays the part the index plays for scalars: below zero, the address is
  // handled as a position.
  if (at.direct && at.cell.x >= 0.0) {
    VecInt3D c;
    if (!DirectVectorCell(t.grids, at.cell, c)) return;
    // Either all three components are written or none, since the cell was checked against each
    // grid first.
    for (int k = 0; k < 3; ++k) t.grids[k]->At(c.x, c.y, c.z) = value[k];
    return;
  }
  // The first grid's placement serves all three components; what differs between them is supplied
  // by ComponentShift.
  const Vec3D<double> c = CellOf(t.grids[0]->placement, at);
  for (int k = 0; k < 3; ++k) {
    // A component without cells is skipped and the others are still written. The matching read
    // returns 0 for such a component.
    if (!Usable(t.grids[k])) continue;
    SplatSet(*t.grids[k], value[k], c + ComponentShift(t.faces, k));
  }
}

bool ReadVectorCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, Vec3D<double>& value) {
  const VectorTarget t = FindVectorTarget(scene, host);
  if (!Usable(t.sources[0])) return false;
  if (at.direct && at.cell.x >= 0.0) {
    VecInt3D c;
    if (!DirectVectorCell(t.sources, at.cell, c)) return false;
    for (int k = 0; k < 3; ++k) value[k] = t.sources[k]->At(c.x, c.y, c.z);
    return true;
  }
  const Vec3D<double> c = CellOf(t.sources[0]->placement, at);
  for (int k = 0; k < 3; ++k) {
    value[k] = Usable(t.sources[k]) ? SampleAt(*t.sources[k], c + ComponentShift(t.faces, k)) : 0.0;
  }
  return true;
}

bool FindConverterGrid(TolumScene* scene, const BaseList2D* host, GridFrame& frame) {
  // The object may be of any kind; its category then decides where a grid can be found. A missing
  // scene or object ends in false with the frame untouched.
  iBase* obj = scene ? scene->FindObject(host, 200, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  if (!obj) return false;
  const GridD* g = nullptr;
  switch (obj->GetCategory()) {
    case kCategorySolver:
      // The velocity's x component stands for the solver, so nx, ny and nz are the extents of that
      // component's grid.
      if (auto* solver = dynamic_cast<iGridSolverAccess*>(obj))
        if (VelocityChannel* v = solver->GetVelocityChannel()) g = v->GetSourceGrid(0);
      break;
    case kCategoryChannel:
      if (auto* s = dynamic_cast<ScalarDynamic*>(obj)) g = s->GetSourceGrid(0);
      else if (auto* v = dynamic_cast<VectorDynamic*>(obj)) g = v->GetSourceGrid(0);
      break;
    case kCategoryGeometry:
      if (auto* v = dynamic_cast<const iVolumeAccess*>(obj)) g = v->GetDistanceGrid();
      break;
    default: break;
  }
  if (!Usable(g)) return false;
  // Points into the grid, so the frame is valid only as long as that grid exists and is not
  // rebuilt.
  frame.space = &g->placement;
  frame.nx = g->nx, frame.ny = g->ny, frame.nz = g->nz;
  frame.count = g->count;
  return true;
}

LONG LinearCellIndex(const GridFrame& frame, const Vec3D<double>& c) {
  const VecInt3D i = CellIndex(c);
  // x runs fastest, then y, then z: with nx = 10 and ny = 5, cell (3, 2, 1) gives (5 x 1 + 2) x 10
  // + 3 = 73. The cell is not compared with the extents, so the number names that cell only if c
  // lies within the grid. The sum is built in 64 bits so it can be clamped instead of wrapping.
  const std::int64_t index = (std::int64_t(frame.ny) * i.z + i.y) * frame.nx + i.x;
  // The port carries 32 bits; indices beyond them are outside every grid either way.
  if (index > INT32_MAX) return INT32_MAX;
  if (index < INT32_MIN) return INT32_MIN;
  return LONG(index);
}

// Space 0 is host, 1 is simulation, and any other value means p already holds cell coordinates. An
// absolute position has the origin of its space taken off first; a relative one is only scaled.
LONG ConvertToIndex(const GridFrame& frame, LONG space, bool absolute, const Vec3D<double>& p) {
  const GridSpace& s = *frame.space;
  Vec3D<double> c = p;
  if (space == 0) c = Mul(absolute ? p - s.origin : p, s.invSpacing);
  else if (space == 1) c = Mul(absolute ? p - s.scaledOrigin : p, s.invCellSize);
  return LinearCellIndex(frame, c);
}

// Returns false and leaves out unchanged when the space or the output is unknown. The frame has to
// come from a successful FindConverterGrid, as its placement is used without a check.
bool ConvertPosition(const GridFrame& frame, LONG output, LONG space, bool absolute, const Vec3D<double>& p,
                     Vec3D<double>& out) {
  const GridSpace& s = *frame.space;
  const Vec3D<double>& oh = s.origin;
  const Vec3D<double>& os = s.scaledOrigin;
  if (space == 0) {
    switch (output) {
      case kConvertCell: out = Mul(p - oh, s.invSpacing); return true;
      case kConvertSimulationRelative:
        out = absolute ? Mul(p, s.extentOverSize) - os : Mul(p, s.extentOverSize);
        return true;
      case kConvertHostRelative: out = p; return true;
      case kConvertSimulationAbsolute:
        out = absolute ? Mul(p, s.extentOverSize) : Mul(p, s.extentOverSize) + os;
        return true;
      case kConvertHostAbsolute: out = p; return true;
      default: return false;
    }
  }
  // The origin is removed or added in simulation units before scaling to host units. For an
  // absolute 10 with origin 4 and size over extent 0.5, the relative results are 6 and 3, and the
  // absolute host result is 5.
  if (space == 1) {
    switch (output) {
      case kConvertCell: out = Mul(absolute ? p - os : p, s.invCellSize); return true;
      case kConvertSimulationRelative: out = absolute ? p - os : p; return true;
      case kConvertHostRelative: out = Mul(absolute ? p - os : p, s.sizeOverExtent); return true;
      case kConvertSimulationAbsolute: out = absolute ? p : p + os; return true;
      case kConvertHostAbsolute: out = Mul(absolute ? p : p + os, s.sizeOverExtent); return true;
      default: return false;
    }
  }
  // Cells are counted from the grid's own corner, so absolute plays no part here. Cell 3 with
  // spacing 2 and host origin 10 gives 6 relative and 16 absolute.
  if (space == 2) {
    switch (output) {
      case kConvertCell: out = p; return true;
      case kConvertSimulationRelative: out = Mul(p, s.cellSizeAxis); return true;
      case kConvertHostRelative: out = Mul(p, s.spacing); return true;
      case kConvertSimulationAbsolute: out = Mul(p, s.cellSizeAxis) + os; return true;
      case kConvertHostAbsolute: out = Mul(p, s.spacing) + oh; return true;
      default: return false;
    }
  }
  return false;
}

bool FindFluidField(TolumScene* scene, const BaseList2D* host, FluidField& out) {
  auto* solver = dynamic_cast<iGridSolverAccess*>(FindSolverObject(scene, host));
  VelocityChannel* velocity = solver ? solver->GetVelocityChannel() : nullptr;
  // A velocity channel can exist before it holds data, so both its ready state and its cells are
  // tested. On false the caller's field is left as it was.
  if (!velocity || !velocity->HasState(kStateDataReady) || !Usable(velocity->GetGrid(0))) return false;
  out.field = velocity->GetStaggeredVelocity();
  // Kept for its placement, which both advection functions use to get from scene positions to the
  // grid.
  out.xFaces = velocity->GetGrid(0);
  out.step = scene->GetFrameTime().step;
  return true;
}

Vec3D<double> AdvectPosition(const FluidField& f, const Vec3D<double>& position, double dt, LONG mode) {
  const Vec3D<double>& origin = f.xFaces->placement.scaledOrigin;
  // The trace works on positions measured from the grid's origin and changes r in place, so the
  // origin is taken off before the call and added again after it.
  Vec3D<double> r = position - origin;
  VelocityGrid::TraceBack(f.field, r, static_cast<float>(dt), mode, false);
  return r + origin;
}

Matrix AdvectFrame(const FluidField& f, const Vec3D<double>& position, double dt, const Matrix& frame) {
  const GridSpace& s = f.xFaces->placement;
  const Vec3D<double> w = VelocityGrid::Curl(f.field, Mul(position - s.scaledOrigin, s.invCellSize));
  // Without rotation in the flow the frame is returned exactly as given, which spares it needless
  // rounding.
  if (w == Vec3D<double>{}) return frame;
  // A fluid turns at half its curl, and a quaternion's vector part holds half the angle, which
  // together make 0.25. With curl 2 about z and dt 0.2, v is 0.1 and the turn is 2 atan(0.1),
  // about 0.199, close to the exact 0.2.
  const Vec3D<double> v = w * (0.25 * dt);
  // Length of the quaternion (1, v). Dividing both parts by it gives a unit quaternion, so the
  // matrix rotates without scaling; it is at least 1, so the division is always defined.
  const double length = std::sqrt(1.0 + SquaredLength(v));
  return frame * QuaternionToMatrix(1.0 / length, v / length);
}

KinematicResult KinematicStep(LONG mode, float dt, const Vec3D<double>& gravity, const Vec3D<double>& position,
                              const Vec3D<double>& previous, const Vec3D<double>& velocity,
                              const Vec3D<double>& acceleration) {
  const double h = dt;
  KinematicResult r;
  if (mode == 0) {
    // The velocity is updated first and the position then moves with the new one. With velocity 1,
    // a total acceleration of -10 and a step of 0.1, the velocity becomes 0 and the point stays
    // where it is.
    r.velocity = velocity + (acceleration + gravity) * h;
    r.position = position + r.velocity * h;
  } else {
    r.velocity = velocity;
    r.position = position + (position - previous) + (acceleration + gravity) * h;
  }
  return r;
}

CollisionResult CollidePoint(TolumScene* scene, const InExcludeData* list, const Vec3D<double>& point) {
  CollisionResult r;
  r.point = point;
  // Without a scene or list the point comes back unchanged, as it does when no volume is hit.
  if (!scene || !list) return r;
  std::vector<iBase*> volumes;
  CollectVolumes(scene, list, volumes, true, false);
  Vec3D<double> cell = point;
  // The first volume that reports a hit ends the loop, so the order of the collected volumes
  // decides which one pushes the point out when several overlap.
  for (iBase* obj : volumes) {
    const auto* volume = dynamic_cast<const VolumeBase*>(obj);
    // Disabled volumes and those without a distance grid are passed over, which also makes it
    // possible to dereference the grid after a hit.
    if (!volume || !volume->HasState(kStateEnabled) || !volume->GetDistanceGrid()) continue;
    if (!volume->ResolveCollision(r.point, cell, r.normal, 0.001)) continue;
    r.collided = true;
    const GridD& g = *volume->GetDistanceGrid();
    const VecInt3D c = CellIndex(cell);
    // A hit beyond the grid's border has no entry in the per-cell triangle table.
    const bool inside = c.x >= 0 && c.y >= 0 && c.z >= 0 && c.x < g.nx && c.y < g.ny && c.z < g.nz;
    const auto* mesh = dynamic_cast<const VolumeMesh*>(volume);
    r.triangleNormal = inside && mesh ? mesh->GetFaceNormal(g.Index(c.x, c.y, c.z)) : Vec3D<double>{0.0, 1.0, 0.0};
    // A zero face normal carries no direction, so the surface normal of the hit takes its place.
    // The upward vector used outside the table or without a mesh is not zero and stays.
    if (r.triangleNormal == Vec3D<double>{}) r.triangleNormal = r.normal;
    break;
  }
  return r;
}

// Null when the host object has no particle object in the scene or when that object is not a
// group; the two functions below accept this null.
ParticleGroup* FindParticleGroupObject(TolumScene* scene, const BaseList2D* host) {
  return dynamic_cast<ParticleGroup*>(FindParticleObject(scene, host));
}

// Valid indices run from 0 to the live count minus 1; anything else, a null group or a type
// without a factory gives null.
TolumParticle* SelectParticle(ParticleGroup* group, LONG type, LONG index) {
  const ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  // Past the live particles lie the objects kept for reuse, which are no particles.
  if (!f || index < 0 || index >= f->GetLiveCount(0)) return nullptr;
  return f->GetParticle(index);
}

// Gives the bound for the index of SelectParticle. A null group or a type without a factory counts
// as 0, so a loop up to it simply does not run.
LONG LiveParticleCount(ParticleGroup* group, LONG type) {
  const ParticleFactory* f = group ? group->GetFactoryConst(type) : nullptr;
  return f ? f->GetLiveCount(0) : 0;
}

// The kind bit narrows the search to one sort of property, so a property of another kind on the
// same host object is not returned.
const iProperty* FindPropertyOfKind(TolumScene* scene, const BaseList2D* host, LONG kindBit) {
  return dynamic_cast<const iProperty*>(FindInScene(scene, host, kCategoryParticle, kDataBitProperty, kindBit));
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::graph_access

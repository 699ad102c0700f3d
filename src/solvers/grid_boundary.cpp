#include "solvers/grid_boundary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/grid_sampling.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "geometry/mesh_node.h"
#include "geometry/volume.h"
#include "geometry/volume_mesh.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kLargest = std::numeric_limits<double>::max();

// Grid-local position to the level set's sample coordinates (values sit at the corners).
Vec3D<double> ToNodes(const EGrid<double, double>& g, const Vec3D<double>& local) {
  const double inv = 1.0 / static_cast<double>(g.placement.cellSize);
  return local * inv;
}

Vec3D<double> Normalised(const Vec3D<double>& v) {
  const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return len > 0.0 ? v / len : Vec3D<double>{};
}

}  // namespace

GridBoundary::GridBoundary(BaseObject* host, TolumScene* scene) : iObject(host, scene), levelSet_(host, scene) {
  SetClassDefaults(1u << kStage, 0);
  levelSet_.SetSampleKind(kCornerLayout);
  levelSet_.SetValueRange(kLowest, kLargest);
  levelSet_.SetInitialValue(kLargest);
}

GridBoundary::GridBoundary(const GridBoundary& other)
    : iObject(other), volumes_(other.volumes_), sideMask_(other.sideMask_), levelSet_(other.levelSet_) {}

void GridBoundary::Reset() { levelSet_.Reset(); }

void GridBoundary::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  levelSet_.FreeData(all);
}

void GridBoundary::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) { levelSet_.ExtendBounds(min, max); }

bool GridBoundary::FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) {
  levelSet_.FreeData(false);
  if (!HasState(kStateLoadedFromCache)) {
    levelSet_.SetSampleKind(kCornerLayout);
    levelSet_.SetValueRange(kLowest, kLargest);
    if (!levelSet_.FitToBounds(min, max)) {
      levelSet_.FreeData(false);
      return false;
    }
    if (EGrid<double, double>* g = levelSet_.GetGrid(0)) {
      g->minValue = kLowest;
      g->maxValue = kLargest;
    }
    levelSet_.SetInitialValue(kLargest);
    levelSet_.Reset();
  }
  MarkDirty(false);
  return true;
}

bool GridBoundary::ReadParameters(int flags) {
  C4D_InterfaceHandler& h = handle_;
  const struct {
    LONG param;
    std::uint8_t bit;
  } sides[] = {{kParamLowX, kSideLowX},   {kParamHighX, kSideHighX}, {kParamLowY, kSideLowY},
               {kParamHighY, kSideHighY}, {kParamLowZ, kSideLowZ},   {kParamHighZ, kSideHighZ}};
  std::uint8_t mask = 0;
  for (const auto& s : sides)
    if (h.GetLong(s.param, 1) != 0) mask |= s.bit;
  if (mask != sideMask_) MarkDirty(false);
  sideMask_ = mask;
  return true;
}

void GridBoundary::ReleaseLinks() {
  volumes_.clear();
  iObject::ReleaseLinks();
}

bool GridBoundary::IsInWallAt(double x, double y, double z) const {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g) return false;
  const double cs = static_cast<double>(g->placement.cellSize);
  const VecInt3D n = g->Resolution();
  const auto open = [this](std::uint8_t bit) { return (sideMask_ & bit) == 0; };
  return (x < cs && open(kSideLowX)) || (y < cs && open(kSideLowY)) || (z < cs && open(kSideLowZ)) ||
         (x > (n.x - 2) * cs && open(kSideHighX)) || (y > (n.y - 2) * cs && open(kSideHighY)) ||
         (z > (n.z - 2) * cs && open(kSideHighZ));
}

double GridBoundary::SolidDistanceAt(const Vec3D<double>& position) const {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g) return 0.0;
  const Vec3D<double> c = ToNodes(*g, position - g->placement.scaledOrigin);
  return g->SampleSmooth(c.x, c.y, c.z);
}

Vec3D<double> GridBoundary::SolidGradientAt(const Vec3D<double>& position) const {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g) return Vec3D<double>{};
  const Vec3D<double> c = ToNodes(*g, position - g->placement.scaledOrigin);
  return g->InterpolateGradient(c.x, c.y, c.z);
}

bool GridBoundary::KeepInsideGrid(const EGrid<double, double>& g, Vec3D<double>& q) const {
  const float cs = g.placement.cellSize;
  const double inset = static_cast<double>(cs * 1.001f);
  bool moved = false;
  for (int a = 0; a < 3; ++a) {
    const std::int32_t n = g.Resolution()[a];
    if (q[a] < static_cast<double>(cs)) {
      q[a] = inset;
      moved = true;
    } else if (q[a] > (n - 2) * static_cast<double>(cs)) {
      q[a] = (n - 1) * static_cast<double>(cs) - inset;
      moved = true;
    }
  }
  return moved;
}

bool GridBoundary::PushOutOfSolid(Vec3D<double>& position, bool local, double offset) const {
  const EGrid<double, double>* g = GetSolidGrid();
  // Nothing to push against: the point stays where it is and says so.
  if (!g || !g->HasCells()) return false;
  const Vec3D<double> origin = g->placement.scaledOrigin;
  Vec3D<double> q = local ? position : position - origin;
  bool moved = KeepInsideGrid(*g, q);
  const Vec3D<double> c = ToNodes(*g, q);
  const double d = g->SampleSmooth(c.x, c.y, c.z);
  if (d < 0.0) {
    const Vec3D<double> normal = Normalised(g->InterpolateGradient(c.x, c.y, c.z));
    q -= normal * (d + offset);
    moved = true;
  }
  position = local ? q : q + origin;
  return moved;
}

std::uint8_t GridBoundary::GetSolidCornerMask(const Vec3D<double>& local) const {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g || !g->HasCells()) return 0;
  const Vec3D<double> c = ToNodes(*g, local);
  std::int32_t base[3];
  for (int a = 0; a < 3; ++a) {
    const std::int32_t n = g->Resolution()[a];
    if (!(c[a] > -1.0) || !(c[a] < static_cast<double>(n))) return 0;  // NaN too
    base[a] = static_cast<std::int32_t>(c[a]);
    if (base[a] < 0 || base[a] >= n - 1) return 0;
  }
  std::uint8_t mask = 0;
  for (int bit = 0; bit < 8; ++bit) {
    const std::int32_t i = base[0] + ((bit >> 2) & 1), j = base[1] + ((bit >> 1) & 1), k = base[2] + (bit & 1);
    if (g->At(i, j, k) < 0.0) mask |= static_cast<std::uint8_t>(1u << bit);
  }
  return mask;
}

// ---- solids, collisions and normals

Mesh* VolumeSourceMesh(const VolumeBase* volume) {
  return volume ? dynamic_cast<Mesh*>(static_cast<iBase*>(volume->GetPorts().GetPort(0))) : nullptr;
}

void CollectLinkedVolumes(TolumScene* scene, const InExcludeData* list, std::vector<VolumeBase*>& out, bool expand) {
  if (!scene) return;
  std::vector<iBase*> found;
  CollectObjects(scene, list, found, kCategoryGeometry, 31, kTypeAny, kDataBitExtraData, true, kDataBitVolume);
  for (iBase* obj : found) {
    if (expand && obj->GetTypeId() == kTypeMultiVolume) {
      if (const auto* group = dynamic_cast<const iMemberGroup*>(obj)) {
        std::vector<iBase*> members;
        group->AppendMembers(members);
        for (iBase* m : members)
          if (auto* v = dynamic_cast<VolumeBase*>(m)) out.push_back(v);
      }
      continue;
    }
    if (auto* v = dynamic_cast<VolumeBase*>(obj)) out.push_back(v);
  }
}

bool GridBoundary::ResolveLinks(int flags) {
  volumes_.clear();
  CollectLinkedVolumes(GetScene(), nullptr, volumes_, true);
  return true;
}

void GridBoundary::Execute(EvaluationThreadData& data) {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g || !g->HasCells()) return;
  const MPdata& slab = static_cast<const MPdata&>(data);
  // Slabs split the cells; the node layer above the last cell belongs to the last worker.
  const std::int32_t end = slab.lastThread ? g->nz : std::min(slab.slabEnd.z, g->nz);
  MarkVolumeSolids(std::max(slab.slabStart.z, 0), end);
}

void GridBoundary::MarkVolumeSolids(std::int32_t zBegin, std::int32_t zEnd) {
  EGrid<double, double>* g = GetSolidGrid();
  if (!g || !g->HasCells()) return;
  const GridSpace& s = g->placement;
  Vec3D<double> low, high;
  for (int a = 0; a < 3; ++a) {
    const double cs = s.cellSizeAxis[a];
    const bool lowClosed = sideMask_ & (a == 0 ? kSideLowX : a == 1 ? kSideLowY : kSideLowZ);
    const bool highClosed = sideMask_ & (a == 0 ? kSideHighX : a == 1 ? kSideHighY : kSideHighZ);
    low[a] = lowClosed ? s.scaledOrigin[a] + cs : s.scaledOrigin[a] - cs;
    high[a] = highClosed ? s.scaledMax[a] - cs : s.scaledMax[a] + cs;
  }
  for (std::int32_t k = std::max(zBegin, 0); k < std::min(zEnd, g->nz); ++k)
    for (std::int32_t j = 0; j < g->ny; ++j)
      for (std::int32_t i = 0; i < g->nx; ++i) {
        const Vec3D<double> p(s.scaledOrigin.x + i * s.cellSizeAxis.x, s.scaledOrigin.y + j * s.cellSizeAxis.y,
                              s.scaledOrigin.z + k * s.cellSizeAxis.z);
        double d = std::min({p.x - low.x, high.x - p.x, p.y - low.y, high.y - p.y, p.z - low.z, high.z - p.z});
        for (const VolumeBase* v : volumes_)
          if (v && v->IsEnabledState() && v->ContainsPoint(p)) d = std::min(d, v->SampleDistance(p));
        double& node = g->At(i, j, k);
        node = std::min(node, d);
      }
}

bool GridBoundary::ClampToDomain(const Vec3D<double>& q, BoundaryCollision& record, float margin) const {
  record = BoundaryCollision{};
  record.position = q;
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g) return false;
  const float cs = g->placement.cellSize;
  const double lo = static_cast<double>(cs + margin);
  const std::uint8_t lowBit[3] = {kSideLowX, kSideLowY, kSideLowZ};
  const std::uint8_t highBit[3] = {kSideHighX, kSideHighY, kSideHighZ};
  for (int a = 0; a < 3; ++a) {
    // n counts the level set's nodes, one more than the cells.
    const double hi = (g->Resolution()[a] - 1) * static_cast<double>(cs) - lo;
    if ((sideMask_ & lowBit[a]) && q[a] < lo) {
      record.position[a] = lo;
      record.normal[a] = 1.0;
      record.depth = lo - q[a];
      record.collided = true;
    } else if ((sideMask_ & highBit[a]) && q[a] > hi) {
      record.position[a] = hi;
      record.normal[a] = -1.0;
      record.depth = q[a] - hi;
      record.collided = true;
    }
  }
  return record.collided;
}

bool GridBoundary::ResolveCollision(const Vec3D<double>& position, bool solverSpace, BoundaryCollision& record,
                                    double offset) const {
  const EGrid<double, double>* g = GetSolidGrid();
  if (!g || !g->HasCells()) {
    record = BoundaryCollision{};
    record.position = position;
    return false;
  }
  const Vec3D<double> origin = g->placement.scaledOrigin;
  const Vec3D<double> q = solverSpace ? position - origin : position;
  ClampToDomain(q, record, static_cast<float>(offset));
  const Vec3D<double> local = record.position;
  if (solverSpace) record.position += origin;
  const Vec3D<double> c = ToNodes(*g, local);
  const double d = g->SampleSmooth(c.x, c.y, c.z);
  record.depth = d - offset;
  if (!record.collided) {
    record.collided = static_cast<float>(d - offset) < 0.0f;
    if (record.collided) {
      record.normal = Normalised(g->InterpolateGradient(c.x, c.y, c.z));
      record.position -= record.normal * record.depth;
    } else {
      record.normal = Vec3D<double>(0.0, 1.0, 0.0);
    }
  }
  return record.collided;
}

void GridBoundary::SolidNormalAt(const Vec3D<double>& position, Vec3D<double>& normal) const {
  normal = Vec3D<double>{};
  for (const VolumeBase* v : volumes_) {
    const auto* mesh = dynamic_cast<const VolumeMesh*>(v);
    if (!mesh || !v->IsEnabledState() || !v->ContainsPoint(position)) continue;
    const EGrid<double, double>* grid = v->GetDistanceGrid();
    if (!grid) continue;
    const GridSpace& s = grid->placement;
    std::int32_t cell[3];
    for (int a = 0; a < 3; ++a) {
      double c = (position[a] - s.scaledOrigin[a]) * s.invCellSize[a];
      c += c >= 0.0 ? 1e-6 : -1e-6;
      cell[a] = std::clamp(static_cast<std::int32_t>(c), 0, std::max(0, grid->Resolution()[a] - 1));
    }
    const Vec3D<double> n = mesh->GetFaceNormal(grid->Index(cell[0], cell[1], cell[2]));
    if (n.x != 0.0 || n.y != 0.0 || n.z != 0.0) {
      normal = n;
      return;
    }
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

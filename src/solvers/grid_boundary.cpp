#include "solvers/grid_boundary.h"

#include <cmath>
#include <limits>

#include "core/grid_sampling.h"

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

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

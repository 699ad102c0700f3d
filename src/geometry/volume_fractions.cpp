/*
 * Measures how much of each face, edge box and cell of a grid lies inside a solid, given the
 * solid's signed distance grid. Prepare sizes one float channel per wanted axis and kind to the
 * owner's grid box and sets the data-ready bit. Execute, which does nothing without that bit,
 * fills one worker's slab of z layers by counting samples, splitting boxes into tetrahedra or
 * cutting faces at their corner values. The free functions hold that geometry and know nothing of
 * grids. The channels live in fractions_, keyed by axis and kind, and the grid getters hand out
 * pointers into them.
 */
#include "geometry/volume_fractions.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/channel.h"
#include "core/frame_failures.h"
#include "core/grid_sampling.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using FloatGrid = EGrid<float, double>;

// A fraction channel: a float scalar channel whose grid id follows its key.
class FractionGridChannel : public ScalarChannelF {
 public:
  FractionGridChannel(BaseObject* host, TolumScene* scene, std::int32_t gridId) : ScalarChannelF(host, scene) {
    SetGridId(gridId);
  }
  // The start value and range are set again with each id, so a reused channel is set up like a new
  // one before AddFractionGrid resets it.
  void SetGridId(std::int32_t gridId) {
    kind_ = gridId;
    SetInitialValue(1.0f);
    SetValueRange(0.0f, 1.0f);
  }
  // Keeps the derived type in a copy. AddFractionGrid looks for that type with a dynamic_cast and
  // would otherwise replace the channel.
  iBase* Clone() const override { return CloneAs(*this); }
};

ScalarChannelF* AsFloatChannel(iBase* channel) { return dynamic_cast<ScalarChannelF*>(channel); }

// Level-set value at a node, the indices held inside the grid.
double Node(const EGrid<double, double>& s, std::int32_t i, std::int32_t j, std::int32_t k) {
  // FaceCorners asks for neighbours at index + 1 and for one extra face layer; past the border it
  // gets the border node's value again.
  i = std::clamp(i, 0, s.nx - 1);
  j = std::clamp(j, 0, s.ny - 1);
  k = std::clamp(k, 0, s.nz - 1);
  return s.At(i, j, k);
}

// With the complement the share outside is stored: 0.25 inside becomes 0.75.
float Stored(double inside, bool complement) { return static_cast<float>(complement ? 1.0 - inside : inside); }

// The part of [lo, hi) inside a grid's resolution.
void ClipTo(const FloatGrid& g, const VecInt3D& lo, const VecInt3D& hi, VecInt3D& from, VecInt3D& to) {
  // A slab beyond the grid yields from >= to on an axis, and the callers' loops then run zero
  // times.
  const VecInt3D res = g.Resolution();
  for (int a = 0; a < 3; ++a) {
    from[a] = std::max(lo[a], 0);
    to[a] = std::min(hi[a], res[a]);
  }
}

}  // namespace

Vec3D<double> GetDefaultVector(std::int32_t id) { return GetSampleOffsetByCode(id); }

// Inside share of the edge from a to b, with the distance taken as linear between them: a = -1 and
// b = 3 cross zero at a quarter, so 0.25. In the strict form exactly one end is negative when the
// division is reached, so the denominator cannot be 0.
double LevelsetFraction(double a, double b, bool atMostZero) {
  if (atMostZero) return LevelSetEdgeFraction(static_cast<float>(a), static_cast<float>(b));
  const bool ain = a < 0.0, bin = b < 0.0;
  if (ain && bin) return 1.0;
  if (!ain && !bin) return 0.0;
  return ain ? a / (a - b) : b / (b - a);
}

// Inside share of a unit square from its four corner distances. The count of inside corners picks
// the shape: a cut-off triangle, a trapezoid or, for two opposite corners, a band or two
// triangles. With atMostZero a corner at 0 counts as inside, subject to the test below.
double FaceAreaFraction(double bl, double br, double tl, double tr, bool atMostZero) {
  // Corners at 0 only touch the inside: without a negative corner the bilinear level set is
  // nowhere below 0, and the cut-corner shapes below would still claim area for them (half the
  // face with three zero corners, as along a box edge where two wall planes meet).
  if (atMostZero && !(bl < 0.0 || br < 0.0 || tl < 0.0 || tr < 0.0))
    return bl == 0.0 && br == 0.0 && tl == 0.0 && tr == 0.0 ? 1.0 : 0.0;
  // The last two corners are swapped so that neighbours in p share an edge and p[0] and p[2] are
  // opposite; the formulas below rely on this.
  double p[4] = {bl, br, tr, tl};  // around the face
  auto in = [atMostZero](double v) { return atMostZero ? v <= 0.0 : v < 0.0; };
  auto F = [atMostZero](double a, double b) { return LevelsetFraction(a, b, atMostZero); };
  auto rotate = [&p]() { std::rotate(p, p + 1, p + 4); };
  const int count = int(in(p[0])) + int(in(p[1])) + int(in(p[2])) + int(in(p[3]));
  if (count == 4) return 1.0;
  if (count == 0) return 0.0;
  // The one outside corner is turned to p[0] and its triangle taken away. In the strict form,
  // corners 1, -1, -1, -1 cut both edges in half: 1 - 0.5 * 0.5 * 0.5 = 0.875.
  if (count == 3) {
    while (in(p[0])) rotate();
    return 1.0 - 0.5 * (1.0 - F(p[0], p[3])) * (1.0 - F(p[0], p[1]));
  }
  // The mirror case: only the triangle at the single inside corner counts, 0.125 for -1, 1, 1, 1.
  if (count == 1) {
    while (!in(p[0])) rotate();
    return 0.5 * F(p[0], p[3]) * F(p[0], p[1]);
  }
  while (!(in(p[0]) && (in(p[1]) || in(p[2])))) rotate();
  // Two neighbouring inside corners leave a trapezoid, whose area is the mean of its two parallel
  // sides.
  if (in(p[1])) return 0.5 * (F(p[0], p[3]) + F(p[1], p[2]));
  // Opposite inside corners are ambiguous, and the mean decides whether they join through the
  // middle. In the strict form -3, 1, -3, 1 has mean -1 and loses two small triangles, giving
  // 0.9375; -1, 3, -1, 3 has mean 1 and keeps two separate ones, giving 0.0625.
  const double mean = (p[0] + p[1] + p[2] + p[3]) * 0.25;
  if (in(mean))
    return 1.0 - (0.5 * (1.0 - F(p[0], p[3])) * (1.0 - F(p[2], p[3])) + 0.5 * (1.0 - F(p[0], p[1])) * (1.0 - F(p[2], p[1])));
  return 0.5 * F(p[0], p[1]) * F(p[0], p[3]) + 0.5 * F(p[2], p[1]) * F(p[2], p[3]);
}

// Share of a tetrahedron's volume where the linear interpolation of its corner values is below
// zero. Sorting leaves only the number of corners at or below 0 to tell apart, so the order of the
// arguments does not matter. Four zeros count as fully inside.
double TetrahedronFraction(double a, double b, double c, double d) {
  double e[4] = {a, b, c, d};
  std::sort(e, e + 4);
  const double e1 = e[0], e2 = e[1], e3 = e[2], e4 = e[3];
  if (e4 <= 0.0) return 1.0;
  // One corner outside: its small tetrahedron is subtracted. For -1, -1, -1, 1 that is 1 - 1/8 =
  // 0.875. The denominators are positive because e4 > 0 >= e3.
  if (e3 <= 0.0) return 1.0 - e4 * e4 * e4 / ((e4 - e3) * (e4 - e2) * (e4 - e1));
  if (e2 <= 0.0) {
    // Two corners on each side: s, t, u and w are the inside shares of the four crossed edges, and
    // the wedge is summed from three tetrahedra. For -1, -1, 1, 1 all four are 0.5 and the sum is
    // 0.125 + 0.125 + 0.25 = 0.5.
    const double s = e1 / (e1 - e3), t = e1 / (e1 - e4), u = e2 / (e2 - e3), w = e2 / (e2 - e4);
    return s * t * (1.0 - u) + (1.0 - w) * t * u + u * w;
  }
  if (e1 > 0.0) return 0.0;
  // One corner inside: numerator and denominator are both negative, so -1, 1, 1, 1 gives -1 / -8 =
  // 0.125. A corner at exactly 0 gives 0.
  return e1 * e1 * e1 / ((e1 - e2) * (e1 - e3) * (e1 - e4));
}

double CubeFraction(const double v[8]) {
  // Each corner with its three axis neighbours is a corner tetrahedron of one of the two splits;
  // the even and the odd corners form the two central ones.
  double corners = 0.0;
  // The corner index holds x, y and z in bits 0, 1 and 2, so flipping one bit steps to the
  // neighbour along that axis. Callers must fill v in this order.
  for (int c = 0; c < 8; ++c) corners += TetrahedronFraction(v[c], v[c ^ 1], v[c ^ 2], v[c ^ 4]);
  const double even = TetrahedronFraction(v[0], v[3], v[5], v[6]);
  const double odd = TetrahedronFraction(v[1], v[2], v[4], v[7]);
  // A corner tetrahedron is 1/6 of the cube and a central one 1/3; averaging the two splits gives
  // weights of 1/12 and 2/12. A cube fully inside sums to 8 + 2 + 2 = 12 and yields 1.
  return (corners + 2.0 * even + 2.0 * odd) / 12.0;
}

Grid_VolumeFractions::Grid_VolumeFractions() = default;

Grid_VolumeFractions::Grid_VolumeFractions(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}

Grid_VolumeFractions::Grid_VolumeFractions(const Grid_VolumeFractions& other) : iObject(other) { CopyFields(other); }

Grid_VolumeFractions& Grid_VolumeFractions::operator=(const Grid_VolumeFractions& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyFields(other);
  return *this;
}

// In a destructor the call resolves to this class's FreeData; false leaves out the base class's
// part and releases just the channels.
Grid_VolumeFractions::~Grid_VolumeFractions() { FreeData(false); }

void Grid_VolumeFractions::CopyFields(const Grid_VolumeFractions& other) {
  // The owner is a link and not owned here, so the copy measures the same solid.
  owner_ = other.owner_;
  mode_ = other.mode_;
  kindsMask_ = other.kindsMask_;
  complement_ = other.complement_;
  settings_ = other.settings_;
  // Each member owns its channels, so a copy gets channels of its own rather than sharing them.
  fractions_.clear();
  for (const auto& [key, channel] : other.fractions_) {
    if (!channel) continue;
    if (iBase* copy = channel->Clone()) fractions_.emplace(key, FractionChannel(copy));
  }
}

void Grid_VolumeFractions::Reset() {
  for (auto& entry : fractions_)
    if (entry.second) entry.second->Reset();
}

void Grid_VolumeFractions::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  for (auto& entry : fractions_)
    if (entry.second) entry.second->FreeData(all);
  fractions_.clear();
}

bool Grid_VolumeFractions::ReadParameters(int flags) {
  // Supersample reads this as samples per axis, 2 * 2 * 2 = 8 per box, while Combined reads it as
  // a power of two, 4 * 4 * 4 = 64 per cell.
  settings_ = 2;
  complement_ = false;
  return true;
}

bool Grid_VolumeFractions::ResolveLinks(int flags) { return iBase::ResolveLinks(flags); }

// With the owner gone the next Prepare clears the data-ready bit, and Execute stays idle until an
// owner is set again.
void Grid_VolumeFractions::ReleaseLinks() {
  owner_ = nullptr;
  iBase::ReleaseLinks();
}

// Looked up at each use and not cached, so a grid the owner has replaced is picked up.
const EGrid<double, double>* Grid_VolumeFractions::SolidGrid() const { return GetObjectGrid(owner_); }

// Matches the set of channels to kindsMask_: wanted kinds are created or refitted to the solid's
// box, the others are removed. The owner must have its data ready first, because its grid
// placement supplies the bounds.
void Grid_VolumeFractions::Prepare(int flags) {
  if (!owner_ || !owner_->HasState(kStateDataReady)) {
    SetState(kStateDataReady, false);
    return;
  }
  const EGrid<double, double>* solid = SolidGrid();
  Vec3D<double> minimum(DBL_MAX, DBL_MAX, DBL_MAX), maximum(-DBL_MAX, -DBL_MAX, -DBL_MAX);
  // Without a grid the bounds keep their start values, DBL_MAX and -DBL_MAX, which the test below
  // takes as empty.
  if (solid) {
    for (int a = 0; a < 3; ++a) {
      minimum[a] = std::min(minimum[a], solid->placement.scaledOrigin[a]);
      maximum[a] = std::max(maximum[a], solid->placement.scaledMax[a]);
    }
  }
  bool empty = (minimum.x == DBL_MAX && minimum.y == DBL_MAX && minimum.z == DBL_MAX) ||
               (maximum.x == -DBL_MAX && maximum.y == -DBL_MAX && maximum.z == -DBL_MAX);
  for (int a = 0; a < 3; ++a) empty = empty || minimum[a] > maximum[a];
  if (empty) {
    SetState(kStateDataReady, false);
    return;
  }
  bool ok = true;
  // AddFractionGrid stands before && ok so that it still runs after an earlier failure; one failed
  // grid is enough to keep the data-ready bit off.
  auto keep = [&](std::int32_t axis, std::int32_t kind, ULONG bit, std::int32_t gridId) {
    if (kindsMask_ & bit)
      ok = AddFractionGrid(axis, minimum, maximum, kind, gridId) && ok;
    else
      RemoveFractionGrid(axis, kind);
  };
  for (std::int32_t a = 0; a < 3; ++a) {
    keep(a, kKindFace, kKindFaces, a);
    keep(a, kKindFaceVolume, kKindFaceVolumes, a);
    keep(a, kKindEdge, kKindEdges, 103 + a);
  }
  keep(0, kKindCell, kKindCells, kCellGridId);
  SetState(kStateDataReady, ok);
}

// Reuses the channel under this key if it has the right type and otherwise puts a new one in its
// place. Returns false when memory runs out or the grid cannot be fitted; a channel that failed to
// fit stays in the map.
bool Grid_VolumeFractions::AddFractionGrid(std::int32_t axis, const Vec3D<double>& minimum,
                                           const Vec3D<double>& maximum, std::int32_t kind, std::int32_t gridId) {
  const FractionKey key(axis, kind);
  auto it = fractions_.find(key);
  if (it == fractions_.end() || !dynamic_cast<FractionGridChannel*>(it->second.get())) {
    auto* channel = new (std::nothrow) FractionGridChannel(GetHostObject(), GetScene(), gridId);
    if (!channel) {
      NoteMemoryRanOut("a volume's fraction channel", std::int64_t(sizeof(FractionGridChannel)));
      return false;
    }
    fractions_[key] = FractionChannel(channel);
    it = fractions_.find(key);
  }
  auto* channel = static_cast<FractionGridChannel*>(it->second.get());
  channel->SetGridId(gridId);
  if (!channel->FitToBounds(minimum, maximum)) return false;
  channel->Reset();
  return true;
}

std::size_t Grid_VolumeFractions::RemoveFractionGrid(std::int32_t axis, std::int32_t kind) {
  return fractions_.erase(FractionKey(axis, kind));
}

// Null when the key has no channel or the channel is not a float one. The grid belongs to the
// channel, so the pointer must not outlive RemoveFractionGrid or FreeData. Execute writes through
// this getter, CloseDomainWalls through the current-grid one below.
EGrid<float, double>* Grid_VolumeFractions::GetFractionGrid(std::int32_t axis, std::int32_t kind) const {
  ScalarChannelF* channel = AsFloatChannel(GetFractionChannel(axis, kind));
  return channel ? channel->GetSourceGrid(0) : nullptr;
}

EGrid<float, double>* Grid_VolumeFractions::GetFractionGridCurrent(std::int32_t axis, std::int32_t kind) const {
  ScalarChannelF* channel = AsFloatChannel(GetFractionChannel(axis, kind));
  return channel ? channel->GetGrid(0) : nullptr;
}

void Grid_VolumeFractions::Execute(EvaluationThreadData& data) {
  if (!HasState(kStateDataReady)) return;
  // The cast is unchecked: the caller has to pass an MPdata, whose slab bounds and thread index
  // split the work along z.
  const MPdata& slab = static_cast<const MPdata&>(data);
  const VecInt3D& lo = slab.slabStart;
  const VecInt3D& hi = slab.slabEnd;
  // Edge and face volumes wanted together are summed in one pass over shared samples, whatever
  // mode_ says.
  if ((kindsMask_ & kKindEdges) && (kindsMask_ & kKindFaceVolumes)) {
    Combined(lo, hi, slab.threadIndex == 0, slab.lastThread != 0);
    return;
  }
  // The face-corner method exists for plain faces only. In that mode the face volumes, edges and
  // cells are measured with tetrahedra.
  const bool sampled = mode_ == kMethodSupersample;
  auto volumeFraction = [&](FloatGrid* g, const Vec3D<double>& offset) {
    if (!g) return;
    if (sampled)
      Supersample(*g, offset, lo, hi);
    else
      Tetrahedra(*g, offset, lo, hi);
  };
  for (std::int32_t a = 0; a < 3; ++a) {
    if (kindsMask_ & kKindFaces) {
      if (FloatGrid* g = GetFractionGrid(a, kKindFace)) {
        if (mode_ == kMethodFaceCorners)
          FaceCorners(*g, a, lo, hi, slab.lastThread != 0);
        else if (mode_ == kMethodTetrahedra || sampled)
          volumeFraction(g, GetDefaultVector(a));
      }
    }
    if (kindsMask_ & kKindFaceVolumes) volumeFraction(GetFractionGrid(a, kKindFaceVolume), GetDefaultVector(a));
    if (kindsMask_ & kKindEdges) volumeFraction(GetFractionGrid(a, kKindEdge), GetDefaultVector(103 + a));
  }
  if (kindsMask_ & kKindCells) volumeFraction(GetFractionGrid(0, kKindCell), Vec3D<double>(0.5, 0.5, 0.5));
}

// Counts how many of n * n * n regular samples have a negative distance. With n = 2 each sample
// weighs 0.125, so three hits store 0.375. A setting below 1 still takes one sample.
void Grid_VolumeFractions::Supersample(FloatGrid& out, const Vec3D<double>& offset, const VecInt3D& lo,
                                       const VecInt3D& hi) const {
  const EGrid<double, double>* s = SolidGrid();
  const Vec3D<double> offS = GetDefaultVector(s ? s->layout : 13);
  const std::int32_t n = std::max<std::int32_t>(1, static_cast<std::int32_t>(settings_));
  const double perSample = 1.0 / (double(n) * n * n);
  VecInt3D from, to;
  ClipTo(out, lo, hi, from, to);
  for (std::int32_t z = from.z; z < to.z; ++z)
    for (std::int32_t y = from.y; y < to.y; ++y)
      for (std::int32_t x = from.x; x < to.x; ++x) {
        int count = 0;
        for (std::int32_t k = 0; k < n; ++k)
          for (std::int32_t j = 0; j < n; ++j)
            for (std::int32_t i = 0; i < n; ++i) {
              const double v = s ? s->SampleSmooth(x + offset.x + (i + offS.x) / n, y + offset.y + (j + offS.y) / n,
                                                   z + offset.z + (k + offS.z) / n)
                                 : 0.0;
              count += v < 0.0;
            }
        out.At(x, y, z) = Stored(count * perSample, complement_);
      }
}

// Samples the eight corners of a unit box centred on the entry's position and hands them to
// CubeFraction. For a cell, offset 0.5, entry 3 spans 3 to 4 on that axis.
void Grid_VolumeFractions::Tetrahedra(FloatGrid& out, const Vec3D<double>& offset, const VecInt3D& lo,
                                      const VecInt3D& hi) const {
  const EGrid<double, double>* s = SolidGrid();
  VecInt3D from, to;
  ClipTo(out, lo, hi, from, to);
  for (std::int32_t z = from.z; z < to.z; ++z)
    for (std::int32_t y = from.y; y < to.y; ++y)
      for (std::int32_t x = from.x; x < to.x; ++x) {
        // Bits 0, 1 and 2 of c select the high side in x, y and z, the order CubeFraction expects.
        double v[8];
        for (int c = 0; c < 8; ++c) {
          const double px = x + offset.x + ((c & 1) ? 0.5 : -0.5);
          const double py = y + offset.y + ((c & 2) ? 0.5 : -0.5);
          const double pz = z + offset.z + ((c & 4) ? 0.5 : -0.5);
          v[c] = s ? s->SampleSmooth(px, py, pz) : 0.0;
        }
        out.At(x, y, z) = Stored(CubeFraction(v), complement_);
      }
}

// Measures each face from the four distance nodes at its corners, without interpolating inside the
// grid.
void Grid_VolumeFractions::FaceCorners(FloatGrid& out, std::int32_t axis, const VecInt3D& lo, const VecInt3D& hi,
                                       bool lastWorker) const {
  const EGrid<double, double>* s = SolidGrid();
  // Were every worker to add the extra z layer, two of them would write the layer where their
  // slabs meet.
  VecInt3D end = hi;
  // One more face along the face axis; along z (the slab axis) only the last worker adds it.
  if (axis < 2 || lastWorker) end[axis] += 1;
  VecInt3D from, to;
  ClipTo(out, lo, end, from, to);
  for (std::int32_t z = from.z; z < to.z; ++z)
    for (std::int32_t y = from.y; y < to.y; ++y)
      for (std::int32_t x = from.x; x < to.x; ++x) {
        // The order is that of FaceAreaFraction: c[0] and c[3] are opposite corners, as are c[1]
        // and c[2]. The start values of 1 make a face without a solid grid count as outside.
        double c[4] = {1.0, 1.0, 1.0, 1.0};
        if (s) {
          switch (axis) {
            case 0:
              c[0] = Node(*s, x, y, z), c[1] = Node(*s, x, y + 1, z), c[2] = Node(*s, x, y, z + 1),
              c[3] = Node(*s, x, y + 1, z + 1);
              break;
            case 1:
              c[0] = Node(*s, x, y, z), c[1] = Node(*s, x, y, z + 1), c[2] = Node(*s, x + 1, y, z),
              c[3] = Node(*s, x + 1, y, z + 1);
              break;
            default:
              c[0] = Node(*s, x, y, z), c[1] = Node(*s, x, y + 1, z), c[2] = Node(*s, x + 1, y, z),
              c[3] = Node(*s, x + 1, y + 1, z);
              break;
          }
        }
        const double inside = FaceAreaFraction(c[0], c[1], c[2], c[3], true);
        out.At(x, y, z) = std::clamp(Stored(inside, complement_), 0.0f, 1.0f);
      }
}

// Takes one set of samples per cell and adds each inside sample to the cell and to the face and
// edge volumes that contain it. Those volumes are centred on grid faces and edges, so neighbouring
// cells each supply a part of them. Nothing is done without the cell grid, which sets the loop
// range.
void Grid_VolumeFractions::Combined(const VecInt3D& lo, const VecInt3D& hi, bool firstWorker, bool lastWorker) const {
  FloatGrid* cell = GetFractionGrid(0, kKindCell);
  FloatGrid* faceVolume[3] = {GetFractionGrid(0, kKindFaceVolume), GetFractionGrid(1, kKindFaceVolume),
                              GetFractionGrid(2, kKindFaceVolume)};
  FloatGrid* edge[3] = {GetFractionGrid(0, kKindEdge), GetFractionGrid(1, kKindEdge), GetFractionGrid(2, kKindEdge)};
  if (!cell) return;
  const EGrid<double, double>* s = SolidGrid();
  const Vec3D<double> offS = GetDefaultVector(s ? s->layout : 13);
  // The setting is a power of two, held to 0 through 6, so a cell gets at most 64 samples per
  // axis. The weight is then a power of two as well, and float sums of it up to 1 are exact: 64
  // times 0.015625 is 1.
  const std::int32_t m = 1 << std::clamp<std::int32_t>(static_cast<std::int32_t>(settings_), 0, 6);
  const double spacing = 1.0 / m;
  const float weight = static_cast<float>(1.0 / (double(m) * m * m));
  VecInt3D from, to;
  ClipTo(*cell, lo, hi, from, to);
  // Skips kinds that have no grid and indices past the upper end; lower indices cannot be negative
  // here.
  auto add = [weight](FloatGrid* g, std::int32_t x, std::int32_t y, std::int32_t z) {
    if (g && x < g->nx && y < g->ny && z < g->nz) g->At(x, y, z) += weight;
  };
  // Entries one layer up belong to the next worker, which replays this worker's last layer for
  // them first; so every entry is summed by one worker in the order a single worker would.
  auto cellPass = [&](std::int32_t x, std::int32_t y, std::int32_t z, bool own, bool upper) {
    for (std::int32_t k = 0; k < m; ++k) {
      const double sz = (k + 0.5) * spacing;
      // With m = 4 the samples sit at 0.125, 0.375, 0.625 and 0.875. The last two lie past the
      // middle and count for the entry at the next index.
      const std::int32_t dz = sz >= 0.5;
      // In a replayed layer only the upper half reaches into this worker's first layer.
      if (!own && !dz) continue;
      for (std::int32_t j = 0; j < m; ++j) {
        const double sy = (j + 0.5) * spacing;
        const std::int32_t dy = sy >= 0.5;
        for (std::int32_t i = 0; i < m; ++i) {
          const double sx = (i + 0.5) * spacing;
          const std::int32_t dx = sx >= 0.5;
          // The sign is tested in single precision, so a distance of -1e-50 rounds to zero and is
          // not inside.
          const float v = s ? static_cast<float>(s->SampleSmooth(x + sx - offS.x, y + sy - offS.y, z + sz - offS.z))
                            : -0.5f;
          if (!(v < 0.0f)) continue;
          // These entries stay in layer z. Edge grid 0 is shared between cells in x and y, grid 1
          // in x and z and grid 2 in y and z, which is why the other two wait for the dz test.
          if (own) {
            add(cell, x, y, z);
            add(faceVolume[0], x + dx, y, z);
            add(faceVolume[1], x, y + dy, z);
            add(edge[0], x + dx, y + dy, z);
          }
          // A sample in the upper half adds to layer z + 1, allowed only if this worker sums that
          // layer; one in the lower half adds to z.
          if (dz ? upper : own) {
            add(faceVolume[2], x, y, z + dz);
            add(edge[1], x + dx, y, z + dz);
            add(edge[2], x, y + dy, z + dz);
          }
        }
      }
    }
  };
  // The grids come reset to 1: the sums start from 0 on this worker's layers (and, for the last
  // worker, on every layer above them).
  for (FloatGrid* g : {cell, faceVolume[0], faceVolume[1], faceVolume[2], edge[0], edge[1], edge[2]}) {
    if (!g) continue;
    // The clearing has to come before the replay below, which already adds to layer from.z. Each
    // worker stops at its own last layer so as not to wipe a neighbour's sums.
    const std::int32_t zEnd = lastWorker ? g->nz : std::min(to.z, g->nz);
    for (std::int32_t z = from.z; z < zEnd; ++z)
      std::fill(g->cells + g->Index(0, 0, z), g->cells + g->Index(0, 0, z) + g->slice, 0.0f);
  }
  // Equality is let through for a last worker whose slab holds no cells: starting at 8 of 8 cell
  // layers, it replays layer 7 to fill face layer 8.
  if (!firstWorker && from.z > 0 && from.z <= to.z)
    for (std::int32_t y = from.y; y < to.y; ++y)
      for (std::int32_t x = from.x; x < to.x; ++x) cellPass(x, y, from.z - 1, false, true);
  for (std::int32_t z = from.z; z < to.z; ++z) {
    const bool upper = z + 1 < to.z || lastWorker;
    for (std::int32_t y = from.y; y < to.y; ++y)
      for (std::int32_t x = from.x; x < to.x; ++x) {
        cellPass(x, y, z, true, upper);
        // The entries at x, y, z are complete by now, since only this cell and ones visited before
        // it add to them, so they can be capped at once.
        for (FloatGrid* g : {cell, faceVolume[0], faceVolume[1], faceVolume[2], edge[0], edge[1], edge[2]})
          if (g && x < g->nx && y < g->ny && z < g->nz) g->At(x, y, z) = std::min(g->At(x, y, z), 1.0f);
      }
  }
}

// Zeroes the face fractions of one axis along the box sides chosen by both mode and sideMask. It
// covers the whole grid and not a slab, and does nothing if the face grid or its cells are
// missing.
void Grid_VolumeFractions::CloseDomainWalls(std::int32_t axis, std::int32_t mode, ULONG sideMask) {
  FloatGrid* g = GetFractionGridCurrent(axis, kKindFace);
  if (!g || !g->cells) return;
  const bool minus = mode == kWallsBoth || mode == kWallsMinus;
  const bool plus = mode == kWallsBoth || mode == kWallsPlus;
  const ULONG lowBit[3] = {kSideMinusX, kSideMinusY, kSideMinusZ};
  const ULONG highBit[3] = {kSidePlusX, kSidePlusY, kSidePlusZ};
  const VecInt3D res = g->Resolution();
  // Sets layer `layer` of axis b to 0, or only its positive values.
  auto clear = [g, &res](int b, std::int32_t layer, bool positiveOnly) {
    // Too thin a grid asks for a layer that does not exist, such as res - 2 = -1 with a single
    // layer, and is skipped.
    if (layer < 0 || layer >= res[b]) return;
    VecInt3D from(0, 0, 0), to = res;
    from[b] = layer;
    to[b] = layer + 1;
    for (std::int32_t z = from.z; z < to.z; ++z)
      for (std::int32_t y = from.y; y < to.y; ++y)
        for (std::int32_t x = from.x; x < to.x; ++x) {
          float& v = g->At(x, y, z);
          if (!positiveOnly || v > 0.0f) v = 0.0f;
        }
  };
  for (int b = 0; b < 3; ++b) {
    const bool own = b == axis;
    if (minus && (sideMask & lowBit[b])) {
      clear(b, 0, false);
      // Along the face axis, layers 0 and 1 are the two faces of the outermost cell, so both get
      // closed. Values at or below 0 in the second layer stay as they are.
      if (own) clear(b, 1, true);
    }
    if (plus && (sideMask & highBit[b])) {
      clear(b, res[b] - 1, false);
      // The same at the high end: with 11 face layers these are layers 10 and 9.
      if (own) clear(b, res[b] - 2, true);
    }
  }
}

// Uses find and not operator[], so asking for a missing key returns null and adds no empty entry.
// The map keeps ownership.
iBase* Grid_VolumeFractions::GetFractionChannel(std::int32_t axis, std::int32_t kind) const {
  auto it = fractions_.find(FractionKey(axis, kind));
  return it == fractions_.end() ? nullptr : it->second.get();
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

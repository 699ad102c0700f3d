/*
 * Builds one distance grid from the grids of two member volumes by union, intersection, difference
 * or blend. ResolveLinks fills members_ in operand order; PrepareForWorkers places the grid,
 * brings the second member to the first one's cell size and splits the result into slabs of z
 * layers. Execute then fills the slab of its thread, and Finish builds any slab left over before
 * it drops the resampled grid, so the calls must come in that order. Lower samples are further
 * inside, which makes union a minimum, and DBL_MAX fills cells the first member does not reach.
 */
#include "geometry/csg_volume.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/grid_resamplers.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr ULONG kStageMaskVolumes = 1u << kStageVolumes;
constexpr LONG kPriority = 5;

using GridD = EGrid<double, double>;

double SnapDown(double v, float cell) {
  const double c = double(cell);
  const double q = v / c;
  return (q == std::floor(q) ? q : std::floor(q)) * c;
}
double SnapUp(double v, float cell) {
  const double c = double(cell);
  const double q = v / c;
  return (q == std::ceil(q) ? q : std::ceil(q)) * c;
}

// The overlap's last index is inclusive; ranges here end one past it.
VecInt3D PastLast(const VecInt3D& last) { return VecInt3D{last.x + 1, last.y + 1, last.z + 1}; }

// Own cells [lo, hi) cut to those whose cell + offset lies in the other grid too; an empty box
// keeps hi = lo on some axis.
void ClipToBoth(VecInt3D& lo, VecInt3D& hi, const VecInt3D& own, const VecInt3D& other, const VecInt3D& offset) {
  // With own 10, other 6 and offset -3 on an axis, a full range becomes [3, 9), and those cells
  // read the other grid's 0 to 5. The sums are done in 64 bits so that extreme offsets cannot
  // overflow.
  for (int a = 0; a < 3; ++a) {
    const std::int64_t l = std::max<std::int64_t>({lo[a], 0, -std::int64_t(offset[a])});
    const std::int64_t h = std::min<std::int64_t>({hi[a], own[a], std::int64_t(other[a]) - offset[a]});
    lo[a] = std::int32_t(l);
    hi[a] = std::int32_t(std::max(h, l));
  }
}

bool InRange(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v < hi; }

// A sample without a member holds the largest double, whose square overflows.
constexpr double kHuge = 1e150;

// The R-function blend of a and the offset second member bo at t (already kept above -1); where
// one side is huge the blend's limit is the other, both huge give the smaller.
inline double BlendKind0(double a, double bo, double t, double shape) {
  // The limit leaves room for the squares: 1e150 squared is 1e300 and still finite, while the
  // square of DBL_MAX is infinite and would turn the difference under the root into NaN.
  if (std::abs(a) > kHuge || std::abs(bo) > kHuge)
    return std::abs(a) > kHuge && std::abs(bo) > kHuge ? std::min(a, bo) : (std::abs(a) > kHuge ? bo : a) - shape;
  // At t = 1 the root is |a - bo| and the result is min(a, bo) - shape; at t = 0 it is a + bo -
  // sqrt(a * a + bo * bo) - shape. For a = 3, bo = 4 that is 3 and 2 before the shape is taken
  // off. The abs keeps the root real when t exceeds 1 or rounding dips below zero.
  return (a + bo - std::sqrt(std::abs(a * a + bo * bo - 2.0 * t * a * bo))) / (t + 1.0) - shape;
}

// BlendKind0 over a row: row[x] := BlendKind0(row[x], b[x] - offset, t, shape), two cells at a
// time where neither side is huge. The pairs take the scalar rule's operations in its order, so
// every cell gets the scalar rule's bits wherever it falls.
void BlendRowKind0(double* row, const double* b, std::int32_t n, double offset, double t, double shape) {
  std::int32_t x = 0;
#if defined(__SSE2__)
  const __m128d off = _mm_set1_pd(offset), twoT = _mm_set1_pd(2.0 * t), tPlusOne = _mm_set1_pd(t + 1.0);
  const __m128d sh = _mm_set1_pd(shape), huge = _mm_set1_pd(kHuge);
  // All bits but the sign: and-ing with it gives the absolute value of both lanes.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  for (; x + 2 <= n; x += 2) {
    const __m128d a = _mm_loadu_pd(row + x);
    const __m128d bo = _mm_sub_pd(_mm_loadu_pd(b + x), off);
    const __m128d anyHuge = _mm_or_pd(_mm_cmpgt_pd(_mm_and_pd(a, magnitude), huge),
                                      _mm_cmpgt_pd(_mm_and_pd(bo, magnitude), huge));
    // One huge lane sends the whole pair through the scalar rule, because the vector formula has
    // no branch for the limit cases.
    if (_mm_movemask_pd(anyHuge)) {
      row[x] = BlendKind0(row[x], b[x] - offset, t, shape);
      row[x + 1] = BlendKind0(row[x + 1], b[x + 1] - offset, t, shape);
      continue;
    }
    // Regrouping these products or sums could change the last bit, and a cell's value would then
    // depend on whether it fell into a pair or the tail.
    const __m128d q = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(a, a), _mm_mul_pd(bo, bo)), _mm_mul_pd(_mm_mul_pd(twoT, a), bo));
    const __m128d r = _mm_div_pd(_mm_sub_pd(_mm_add_pd(a, bo), _mm_sqrt_pd(_mm_and_pd(q, magnitude))), tPlusOne);
    _mm_storeu_pd(row + x, _mm_sub_pd(r, sh));
  }
#endif
  // Takes the odd last cell, for example x = 4 of n = 5, or the whole row when SSE2 is not
  // available.
  for (; x < n; ++x) row[x] = BlendKind0(row[x], b[x] - offset, t, shape);
}

}  // namespace

// The grid spans the members' boxes exactly: no margin.
CSGoperatorGrid::CSGoperatorGrid() {
  SetClassDefaults(kStageMaskVolumes, kPriority);
  margin_ = Vec3D<double>(0.0, 0.0, 0.0);
}

CSGoperatorGrid::CSGoperatorGrid(BaseObject* host, TolumScene* scene) : VolumeBase(host, scene) {
  SetClassDefaults(kStageMaskVolumes, kPriority);
  margin_ = Vec3D<double>(0.0, 0.0, 0.0);
}

CSGoperatorGrid::CSGoperatorGrid(const CSGoperatorGrid& other) : VolumeBase(other) { CopyFields(other); }

CSGoperatorGrid& CSGoperatorGrid::operator=(const CSGoperatorGrid& other) {
  // Without this test CopyFields would free resampledGrid_ and then try to clone it from the same
  // object.
  if (this == &other) return *this;
  VolumeBase::operator=(other);
  CopyFields(other);
  return *this;
}

CSGoperatorGrid::~CSGoperatorGrid() { gDelete(resampledGrid_); }

// Settings and the member and constraint lists are copied, the lists as pointers to the same
// objects. Slabs and ranges are reset instead, so a copy has no work for Execute until it has been
// prepared itself; the resampled grid is cloned so that each object frees its own.
void CSGoperatorGrid::CopyFields(const CSGoperatorGrid& o) {
  resampled_ = o.resampled_;
  operation_ = o.operation_;
  offset_ = o.offset_;
  swap_ = o.swap_;
  blendAmount_ = o.blendAmount_;
  blendShape_ = o.blendShape_;
  blendKind_ = o.blendKind_;
  members_ = o.members_;
  constraints_ = o.constraints_;
  std::fill(std::begin(slabStarts_), std::end(slabStarts_), VecInt3D{});
  std::fill(std::begin(slabEnds_), std::end(slabEnds_), VecInt3D{});
  slabCount_ = 0;
  copyStart_ = copyEnd_ = copyOffset_ = combineStart_ = combineEnd_ = VecInt3D{};
  std::fill(std::begin(slabBuilt_), std::end(slabBuilt_), false);
  gDelete(resampledGrid_);
  if (o.resampledGrid_) resampledGrid_ = GridD::Clone(*o.resampledGrid_);
}

bool CSGoperatorGrid::ReadParameters(int flags) {
  SetClassDefaults(kStageMaskVolumes, kPriority);
  if (!VolumeBase::ReadParameters(flags)) return false;
  operation_ = handle_.GetLong(kParamOperation, kUnion);
  offset_ = handle_.GetDouble(kParamOffset, 0.0);
  swap_ = handle_.GetBool(kParamSwap, false);
  blendAmount_ = handle_.GetDouble(kParamBlendAmount, 0.5);
  blendShape_ = handle_.GetDouble(kParamBlendShape, 0.7);
  blendKind_ = handle_.GetLong(kParamBlendKind, 0);
  // The base read 1007 and 1008 as invert and margin; here they are the blend's.
  invert_ = false;
  margin_ = Vec3D<double>(0.0, 0.0, 0.0);
  return true;
}

// Leaves either two members or none, which is why the other methods can test for fewer than two.
// The order counts: difference takes the second away from the first.
void CSGoperatorGrid::SetMembers(iBase* first, iBase* second) {
  members_.clear();
  if (!first || !second) return;
  members_.push_back(Member{VecInt3D{}, first});
  members_.push_back(Member{VecInt3D{}, second});
}

bool CSGoperatorGrid::ResolveLinks(int flags) {
  // Emptied before anything can fail, so a false return leaves no pointers from an earlier
  // resolve.
  members_.clear();
  constraints_.clear();
  if (!VolumeBase::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  BaseObject* a = handle_.GetObjectLink(kParamFirst, doc);
  BaseObject* b = handle_.GetObjectLink(kParamSecond, doc);
  BaseObject* own = GetHostObject();
  // A volume that named itself would read the grid it is writing. The scene elements are compared
  // again below, since a different host object could still lead back to this one.
  if (!a || !b || a == own || b == own || !scene_) return false;
  iBase* ea = scene_->FindObject(a, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny);
  iBase* eb = scene_->FindObject(b, kCategoryGeometry, kDataBitAny, kDataBitAny, kTypeAny);
  if (!ea || !eb || ea == this || eb == this) return false;
  if (swap_) std::swap(ea, eb);
  SetMembers(ea, eb);
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);
  return true;
}

void CSGoperatorGrid::ReleaseLinks() {
  members_.clear();
  constraints_.clear();
  VolumeBase::ReleaseLinks();
}

// The members' grids are read while this one is built, so it never claims to run before a member,
// whatever the base order would say.
bool CSGoperatorGrid::RunsBefore(const iBase& other) const {
  for (const Member& m : members_)
    if (m.volume == &other) return false;
  return iBase::RunsBefore(other);
}

// A change in a member alone must also rebuild this grid, even though no parameter here has
// changed.
bool CSGoperatorGrid::IsDirty() const {
  if (VolumeBase::IsDirty()) return true;
  if (members_.size() < 2) return false;
  return members_[0].volume->IsDirty() || members_[1].volume->IsDirty();
}

// Returns a pointer to the member's own grid, not a copy. Operator grids are accepted as members
// too, so operations can be nested.
const GridD* CSGoperatorGrid::MemberGrid(const iBase* member) {
  if (!member) return nullptr;
  switch (member->GetTypeId()) {
    case kTypeSurfaceReconstructor: {
      const auto* source = dynamic_cast<const iObjectGridSource*>(member);
      return source ? source->GetOfferedGrid() : nullptr;
    }
    case kTypeVolumeBase:
    case kTypeVolumeMesh:
    case kTypeCSGoperatorGrid: {
      const auto* volume = dynamic_cast<const iVolumeAccess*>(member);
      return volume ? volume->GetDistanceGrid() : nullptr;
    }
    default: return nullptr;  // a mesh or a multi-volume has no one distance grid
  }
}

void CSGoperatorGrid::UpdateBounds() {
  const GridD* ga = members_.empty() ? nullptr : MemberGrid(members_[0].volume);
  if (!ga || !ga->HasCells()) {
    SetState(kStateDataReady, false);
    return;
  }
  // The first member sets the cell size; a second member with another one is resampled to it in
  // PrepareForWorkers.
  voxelSize_ = double(ga->placement.cellSize);
  cellSpacing_ = ga->placement.spacing;
  Vec3D<double> lo = ga->placement.scaledOrigin;
  Vec3D<double> hi = ga->placement.scaledOrigin + ga->placement.indexExtent;
  const GridD* gb = members_.size() < 2 ? nullptr : MemberGrid(members_[1].volume);
  if (!gb || !gb->HasCells()) {
    SetState(kStateDataReady, false);
    return;
  }
  const Vec3D<double> loB = gb->placement.scaledOrigin;
  const Vec3D<double> hiB = gb->placement.scaledOrigin + gb->placement.indexExtent;
  disjoint_ = false;
  for (int a = 0; a < 3; ++a) {
    // Tested before lo and hi of this axis are changed below. The comparison is strict, so boxes
    // that merely touch count as disjoint.
    if (!(loB[a] < hi[a] && lo[a] < hiB[a])) disjoint_ = true;
    // Intersection keeps the common box, difference the first member's, and the rest the hull. For
    // [0, 4] and [3, 9] that gives [3, 4], [0, 4] and [0, 9].
    if (operation_ == kIntersection) {
      lo[a] = std::max(lo[a], loB[a]);
      hi[a] = std::min(hi[a], hiB[a]);
    } else if (operation_ != kDifference) {
      lo[a] = std::min(lo[a], loB[a]);
      hi[a] = std::max(hi[a], hiB[a]);
    }
  }
  boundsMin_ = lo;
  boundsMax_ = hi;
  boundsCenter_ = lo + (hi - lo) * 0.5;
  snappedMin_ = lo;
  VolumeBase::UpdateBounds();
}

// Cuts the z range into at most one slab per thread, per layer and per table entry. The last slab
// takes the remainder: 10 layers on 4 threads have thickness 2 and become [0, 2), [2, 4), [4, 6)
// and [6, 10). Without a layer it returns false with a count of 0.
bool CSGoperatorGrid::SplitSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& resolution, const VecInt3D& lower,
                                 const VecInt3D& upper, LONG threads, std::int32_t* count) {
  if (count) *count = 0;
  const VecInt3D start{std::max(lower.x, 0), std::max(lower.y, 0), std::max(lower.z, 0)};
  const VecInt3D end{std::min(resolution.x, upper.x), std::min(resolution.y, upper.y), 0};
  const std::int32_t z0 = start.z, z1 = std::min(resolution.z, upper.z);
  const std::int64_t n = std::min<std::int64_t>({std::int64_t(threads), std::int64_t(z1) - z0, kMaxGridSlabs});
  if (n <= 0) return false;
  const std::int32_t thickness = std::int32_t((z1 - z0) / n);
  for (std::int32_t i = 0; i < n; ++i) {
    starts[i] = VecInt3D{start.x, start.y, z0 + i * thickness};
    ends[i] = VecInt3D{end.x, end.y, i + 1 == n ? z1 : z0 + (i + 1) * thickness};
  }
  if (count) *count = std::int32_t(n);
  return true;
}

void CSGoperatorGrid::Prepare(int flags) { PrepareForWorkers(scene_ ? std::max<LONG>(scene_->GetThreadCount(), 1) : 1); }

void CSGoperatorGrid::PrepareForWorkers(LONG threads) {
  // Zeroed first, so that after any early return below Execute finds no slab to work on.
  slabCount_ = 0;
  if (members_.size() < 2) {
    SetState(kStateDataReady, false);
    return;
  }
  // Set before the calls because UpdateBounds only ever clears it; the checks that follow see
  // whether it survived.
  SetState(kStateDataReady, true);
  UpdateBounds();
  if (!(state_ & kStateDataReady)) return;
  // Every sample is written by the workers: the refill and the first member's copy are theirs.
  PlaceGrid();
  if (!(state_ & kStateDataReady) || !grid_) return;
  const GridD* ga = MemberGrid(members_[0].volume);
  const GridD* gb = MemberGrid(members_[1].volume);
  const VecInt3D res = grid_->Resolution();

  // Nothing lies in both: the grid holds the largest double everywhere and no worker has a slab
  // (the box left after snapping would otherwise pick up a rim of the first member).
  if (operation_ == kIntersection && disjoint_) {
    grid_->Fill(DBL_MAX);
    return;
  }
  // The first member by plain copy where it overlaps; elsewhere the largest double.
  const GridOverlapResult overlapA = GridOverlap(*grid_, *ga);
  // Own cells that the first member covers; adding copyOffset_ to such a cell gives the member's
  // cell.
  copyStart_ = overlapA.offsetA;
  copyEnd_ = PastLast(overlapA.lastA);
  copyOffset_ = overlapA.offsetB;
  ClipToBoth(copyStart_, copyEnd_, res, ga->Resolution(), copyOffset_);

  gDelete(resampledGrid_);
  resampled_ = gb->placement.cellSize != grid_->placement.cellSize;
  if (resampled_) {
    const float cell = grid_->placement.cellSize;
    Vec3D<double> lo = gb->placement.scaledOrigin, hi = gb->placement.scaledMax;
    for (int a = 0; a < 3; ++a) {
      // Snapping outwards puts the resampled grid on multiples of the cell without losing any of
      // the second member: with cell 0.5 the range 0.3 to 1.7 becomes 0 to 2.
      lo[a] = SnapDown(lo[a], cell);
      hi[a] = SnapUp(hi[a], cell);
    }
    const GridPlacement p = GridPlacementFromBounds(lo, hi, cell, cellSpacing_);
    resampledGrid_ = GridD::Create(p.resolution, p.size, cell, gb->layout, p.origin);
    EGridResampler resampler;
    if (!resampledGrid_ || !resampler.Setup(gb, resampledGrid_, false, 0, 0, VecInt3D{}, true) ||
        !resampler.RunThreaded(threads)) {
      gDelete(resampledGrid_);
      // No worker will overwrite the samples now, so the grid is filled here instead of keeping
      // old or unset values.
      grid_->Fill(DBL_MAX);
      SetState(kStateDataReady, false);
      return;
    }
    gb = resampledGrid_;
  }
  const GridOverlapResult overlapB = GridOverlap(*grid_, *gb);
  members_[1].offset = overlapB.offsetB;
  if (operation_ == kBlend) {
    // A blend changes cells beyond the second member as well, where its outside value stands in,
    // so it covers the whole grid. The other operations need just the overlap.
    combineStart_ = VecInt3D{};
    combineEnd_ = res;
  } else {
    combineStart_ = overlapB.offsetA;
    combineEnd_ = PastLast(overlapB.lastA);
    ClipToBoth(combineStart_, combineEnd_, res, gb->Resolution(), overlapB.offsetB);
  }
  // Slabs of the whole grid, since each worker also fills its own layers.
  SplitSlabs(slabStarts_, slabEnds_, res, VecInt3D{}, res, threads, &slabCount_);
  std::fill(std::begin(slabBuilt_), std::end(slabBuilt_), false);
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

void CSGoperatorGrid::Execute(EvaluationThreadData& data) {
  if (!(state_ & kStateDataReady) || !grid_ || members_.size() < 2) return;
  const LONG slab = data.threadIndex;
  // The thread index is the slab number, so no two threads write the same layer and no lock is
  // needed. With 3 layers and 8 threads, threads 3 to 7 return here.
  if (slab < 0 || slab >= slabCount_) return;
  BuildSlab(slab, data.threadIndex);
  slabBuilt_[slab] = true;
}

// Works row by row and in place: the first member's samples go into the row, then the second
// member is combined into them. The full width is always written, so nothing of an earlier step
// remains.
void CSGoperatorGrid::BuildSlab(std::int32_t slab, LONG threadIndex) {
  const GridD* ga = MemberGrid(members_[0].volume);
  const GridD* gb = resampled_ && resampledGrid_ ? resampledGrid_ : MemberGrid(members_[1].volume);
  if (!ga || !ga->HasCells() || !gb || !gb->HasCells()) return;
  const VecInt3D o = members_[1].offset;
  const VecInt3D s = slabStarts_[slab], e = slabEnds_[slab];
  GridD& g = *grid_;
  const std::int32_t nx = g.nx;
  const GridSpace& p = g.placement;
  const double offset = offset_, shape = blendShape_;
  // Kind 0 divides by t + 1.
  const double t0 = blendKind_ == 0 ? std::max(blendAmount_, kLowestBlendAmount) : blendAmount_;
  for (std::int32_t z = s.z; z < e.z; ++z)
    for (std::int32_t y = s.y; y < e.y; ++y) {
      double* row = g.cells + g.Index(0, y, z);
      // The first member's row where it reaches, the largest double elsewhere.
      std::int32_t x0 = 0, x1 = 0;
      if (InRange(z, copyStart_.z, copyEnd_.z) && InRange(y, copyStart_.y, copyEnd_.y)) {
        x0 = copyStart_.x;
        x1 = copyEnd_.x;
      }
      // With a copy range of [2, 7) in a row of 10, cells 0 to 1 and 7 to 9 get DBL_MAX and 2 to 6
      // the copy. Where the row misses the member, x0 = x1 = 0 and the second fill takes it all.
      std::fill(row, row + x0, DBL_MAX);
      if (x1 > x0) {
        const double* from = ga->cells + ga->Index(x0 + copyOffset_.x, y + copyOffset_.y, z + copyOffset_.z);
        std::copy(from, from + (x1 - x0), row + x0);
      }
      std::fill(row + std::max(x0, x1), row + nx, DBL_MAX);
      if (!InRange(z, combineStart_.z, combineEnd_.z) || !InRange(y, combineStart_.y, combineEnd_.y)) continue;
      const std::int32_t c0 = combineStart_.x, c1 = combineEnd_.x;

      if (operation_ != kBlend) {
        // Inside the second member's overlap: no range test.
        const double* b = gb->cells + gb->Index(o.x, y + o.y, z + o.z);
        switch (operation_) {
          case kUnion:
            for (std::int32_t x = c0; x < c1; ++x) {
              const double bo = b[x] - offset;
              row[x] = bo < row[x] ? bo : row[x];
            }
            break;
          case kIntersection:
            for (std::int32_t x = c0; x < c1; ++x) row[x] = std::max(row[x], b[x] - offset);
            break;
          case kDifference:
            // Negating the second member swaps its inside and outside: a = -1 and b = -0.3 with
            // offset 0 give 0.3, so a cell inside both ends up outside.
            for (std::int32_t x = c0; x < c1; ++x) row[x] = std::max(row[x], -(b[x] - offset));
            break;
          default:  // any other number blends at full strength
            for (std::int32_t x = c0; x < c1; ++x) row[x] = Combine(row[x], b[x], 1.0);
            break;
        }
        continue;
      }
      // The second member's last layer counts as outside it: its value-range maximum there. Own
      // cells [i0, i1) of this row read inside it.
      const std::int32_t by = y + o.y, bz = z + o.z;
      std::int32_t i0 = c0, i1 = c0;
      if (by >= 0 && bz >= 0 && by < gb->ny - 1 && bz < gb->nz - 1) {
        // With o.x = -3, gb->nx = 6 and own cells [0, 10), i0 is 3 and i1 is 8: cells 3 to 7 read
        // samples 0 to 4. A row that fails the y or z test keeps i0 = i1 = c0 and uses the outside
        // value throughout.
        i0 = std::clamp(-o.x, c0, c1);
        i1 = std::clamp(gb->nx - 1 - o.x, i0, c1);
      }
      const double* b = i1 > i0 ? gb->cells + gb->Index(i0 + o.x, by, bz) : nullptr;
      // Without constraints t is the same for the whole row, so the row routine can be used. It
      // must agree with Combine, hence the offset taken off the outside value and the bounded t0.
      if (constraints_.empty() && blendKind_ == 0) {
        const double outside = gb->maxValue - offset;
        for (std::int32_t x = c0; x < i0; ++x) row[x] = BlendKind0(row[x], outside, t0, shape);
        if (b) BlendRowKind0(row + i0, b, i1 - i0, offset, t0, shape);
        for (std::int32_t x = i1; x < c1; ++x) row[x] = BlendKind0(row[x], outside, t0, shape);
        continue;
      }
      for (std::int32_t x = c0; x < c1; ++x) {
        const double bv = x >= i0 && x < i1 ? b[x - i0] : gb->maxValue;
        // Starts afresh for each cell, because the constraints change t in place and one cell's
        // result must not carry over to the next.
        double t = blendAmount_;
        if (!constraints_.empty()) {
          const Vec3D<double> pos(p.scaledOrigin.x + x * p.cellSizeAxis.x, p.scaledOrigin.y + y * p.cellSizeAxis.y,
                                  p.scaledOrigin.z + z * p.cellSizeAxis.z);
          EvaluateConstraints(this, constraints_, pos, t, threadIndex);
        }
        row[x] = Combine(row[x], bv, t);
      }
    }
}

void CSGoperatorGrid::Finish() {
  // No worker may run now; a slab left unbuilt would hold the previous step's samples.
  if ((state_ & kStateDataReady) && grid_ && members_.size() >= 2)
    for (std::int32_t i = 0; i < slabCount_; ++i)
      if (!slabBuilt_[i]) {
        // Covers slabs whose thread never ran Execute. It has to come before the constraints are
        // finished and the resampled grid is freed, as BuildSlab uses both.
        BuildSlab(i, i);
        slabBuilt_[i] = true;
      }
  FinishConstraints(constraints_);
  gDelete(resampledGrid_);
}

// For positive t, falls smoothly from 1 at x <= 0 to 0 at x >= t, with 0.5 at x = t / 2. At t = 0
// it becomes a hard step, which also avoids the division.
double CSGoperatorGrid::BlendFalloff(double x, double t) {
  if (t == 0.0) return x <= 0.0 ? 1.0 : 0.0;
  const double q = x / t;
  const float u = float(q < 0.0 ? 0.0 : (q > 1.0 ? 1.0 : q));
  const float v = u * u;
  return double(2.0f * v * u - 3.0f * v + 1.0f);
}

double CSGoperatorGrid::Combine(double a, double b, double t) const {
  const double bo = b - offset_;
  switch (operation_) {
    case kUnion: return bo < a ? bo : a;
    case kIntersection: return std::max(a, bo);
    case kDifference: return std::max(a, -bo);
    default: break;
  }
  if (blendKind_ == 0) return BlendKind0(a, bo, std::max(t, kLowestBlendAmount), blendShape_);
  // The result changes sign where the two falloffs add up to the shape. With shape 0.7 and t =
  // 0.5, a cell far from both gives about 0.47 and one inside both about -0.87.
  if (blendKind_ == 1) return (blendShape_ - (BlendFalloff(b, t) + BlendFalloff(a, t))) * (2.0 / 3.0) * 2.0 * t;
  // Linear mix: t = 0 keeps the first member and t = 1 gives the offset second one.
  return a + (bo - a) * t;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

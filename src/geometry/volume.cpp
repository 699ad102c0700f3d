/*
 * Keeps a volume's box, its grid of signed distances and the point queries on that grid, where a
 * negative distance means inside. UpdateBounds widens the box and snaps it to the voxel size, then
 * derives resolution, extent and origin from it; AllocateGrid and PlaceGrid build or reuse the
 * grid from those values, so they have to run after it. The queries turn a point into cell
 * coordinates and sample distance or gradient there. Having no grid is a normal state: queries
 * then return zero, false or a zero vector, and kStateDataReady tells whether the grid was placed.
 */
#include "geometry/volume.h"

#include <cfloat>
#include <cmath>

#include "core/grid_budget.h"
#include "core/grid_sampling.h"
#include "core/scene.h"
#include "geometry/mesh_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Corner samples: one more sample than cells along every axis.
constexpr std::int32_t kCornerLayout = 14;
// State bit that lets the extra domain into the scene box.
constexpr ULONG kStateExtraDomain = 0x20;

// A length of zero or NaN fails the test and gives the zero vector, so a flat gradient yields no
// direction instead of a division by zero.
Vec3D<double> Normalised(const Vec3D<double>& v) {
  const double length = Length(v);
  return length > 0.0 ? v / length : Vec3D<double>();
}

// Compares lo with min and hi with max alone, so an inverted box (DBL_MAX to -DBL_MAX) changes
// nothing, and a NaN component is passed over.
void GrowBox(Vec3D<double>& min, Vec3D<double>& max, const Vec3D<double>& lo, const Vec3D<double>& hi) {
  for (int a = 0; a < 3; ++a) {
    if (lo[a] < min[a]) min[a] = lo[a];
    if (hi[a] > max[a]) max[a] = hi[a];
  }
}

}  // namespace

// ---- iVolume

iVolume::iVolume() : boundsMin_(DBL_MAX, DBL_MAX, DBL_MAX), boundsMax_(-DBL_MAX, -DBL_MAX, -DBL_MAX) {}

// The box starts inverted, so whatever box or point is merged first replaces it on each axis.
iVolume::iVolume(BaseObject* host, TolumScene* scene)
    : iObject(host, scene), boundsMin_(DBL_MAX, DBL_MAX, DBL_MAX), boundsMax_(-DBL_MAX, -DBL_MAX, -DBL_MAX) {}

iVolume::iVolume(const iVolume& other) : iObject(other) { CopyVolumeFields(other); }

iVolume& iVolume::operator=(const iVolume& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  CopyVolumeFields(other);
  return *this;
}

iVolume::~iVolume() = default;

// Shared by the copy constructor and the assignment; a field left out here follows neither.
void iVolume::CopyVolumeFields(const iVolume& o) {
  resolution_ = o.resolution_;
  extent_ = o.extent_;
  boundsMin_ = o.boundsMin_;
  boundsMax_ = o.boundsMax_;
  boundsCenter_ = o.boundsCenter_;
  gridOrigin_ = o.gridOrigin_;
  voxelSize_ = o.voxelSize_;
  cellSpacing_ = o.cellSpacing_;
  snappedMin_ = o.snappedMin_;
  extraDomainFlag_ = o.extraDomainFlag_;
  extraDomain_ = o.extraDomain_;
}

// The extra domain counts when both the state bit and the volume's own flag are set; otherwise the
// volume adds just its own bounds.
void iVolume::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  GrowBox(min, max, boundsMin_, boundsMax_);
  if ((state_ & kStateExtraDomain) && extraDomainFlag_)
    GrowBox(min, max, extraDomain_.placement.scaledOrigin, extraDomain_.placement.scaledMax);
}

// ---- VolumeBase

VolumeBase::VolumeBase() = default;

VolumeBase::VolumeBase(BaseObject* host, TolumScene* scene) : iVolume(host, scene), fractions_(host, scene) {}

VolumeBase::VolumeBase(const VolumeBase& other) : iVolume(other), fractions_(other.fractions_) {
  CopyBaseFields(other);
  if (other.grid_) {
    // The copy gets a grid of its own, because each volume deletes its grid in the destructor.
    grid_ = EGrid<double, double>::Clone(*other.grid_);
    // With no clone there is no data, so the ready bit must not stay set.
    if (!grid_) state_ &= ~kStateDataReady;
  }
}

VolumeBase& VolumeBase::operator=(const VolumeBase& other) {
  if (this == &other) return *this;
  iVolume::operator=(other);
  // Samples go into the grid this volume already has. The placement follows when CopyGrid
  // succeeds, so samples and placement stay a pair.
  if (grid_ && other.grid_ && CopyGrid(grid_, other.grid_)) grid_->CopyPlacement(*other.grid_);
  fractions_ = other.fractions_;
  CopyBaseFields(other);
  return *this;
}

VolumeBase::~VolumeBase() { gDelete(grid_); }

// Both callers copy fractions_ before this, as the owner test needs the copied value. An owner
// other than the source is left alone.
void VolumeBase::CopyBaseFields(const VolumeBase& o) {
  // A copied member still names the source as its owner until the next link resolution.
  if (fractions_.GetOwner() == &o) fractions_.SetOwner(this);
  invert_ = o.invert_;
  margin_ = o.margin_;
  obstacle_ = o.obstacle_;
  massFromVolume_ = o.massFromVolume_;
  memberCloneNumber_ = o.memberCloneNumber_;
  memberCloneGenerator_ = o.memberCloneGenerator_;
}

void VolumeBase::Reset() {
  gDelete(grid_);
  fractions_.Reset();
  state_ &= ~kStateDataReady;
}

// Depends on obstacle_ from UpdateDerived and massFromVolume_ from ReadParameters, so the answer
// is current after both have run.
void VolumeBase::GetDataFlags(ULONG& mask) const {
  iVolume::GetDataFlags(mask);
  if (obstacle_ && !massFromVolume_) mask |= 1u << kDataBitExtraData;
}

bool VolumeBase::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  invert_ = handle_.GetBool(kParamInvert, false);
  // The margin counts voxels, not length: UpdateBounds multiplies it by the voxel size, so 2 at
  // voxel size 5 widens each side by 10 before snapping.
  const double margin = handle_.GetDouble(kParamMargin, 0.0);
  margin_ = Vec3D<double>(margin, margin, margin);
  massFromVolume_ = handle_.GetBool(kParamMassFromVolume, false);
  SetState(kStateFollowsSceneBounds, handle_.GetBool(kParamSceneBounds, true));
  fractions_.ReadParameters(flags);
  // Solids: the fluid sees one minus the fraction the volume covers.
  fractions_.SetComplement(true);
  fractions_.AddKindsMask(Grid_VolumeFractions::kKindCells | Grid_VolumeFractions::kKindFaces);
  fractions_.SetMode(0);
  return true;
}

// A missing source or one that is not a Mesh fails the cast and is skipped. Passing null when the
// host has no tag also clears a host set by an earlier call.
bool VolumeBase::UpdateDerived(int flags) {
  auto* source = static_cast<iBase*>(ports_.GetPort(0));
  BaseObject* host = GetHostObject();
  obstacle_ = host && host->GetTag(kObstacleTag);
  // The mesh looks for its Obstacle tag on the volume's host object as well.
  if (auto* mesh = dynamic_cast<Mesh*>(source)) mesh->SetObstacleSource(obstacle_ ? host : nullptr);
  return true;
}

bool VolumeBase::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  // Set before the member resolves its links, and it replaces an owner carried over by a copy.
  fractions_.SetOwner(this);
  fractions_.ResolveLinks(flags);
  return true;
}

void VolumeBase::ReleaseLinks() {
  iBase::ReleaseLinks();
  fractions_.ReleaseLinks();
}

// From the second substep of a frame on, a dirty volume reports clean unless an update is forced,
// so it is rebuilt once per frame. A forced update still needs the dirty bit, and without frame
// time the substep counts as 1.
bool VolumeBase::IsDirty() const {
  const LONG substep = frameTime_ ? frameTime_->substepNumber : 1;
  if (substep < 2 || (state_ & kStateForcedUpdate)) return (state_ & kStateDirty) != 0;
  return false;
}

// The margin is added to whatever box is stored, so the raw bounds must be set afresh before each
// call or the box keeps growing. With voxel size 1 and margin 1, an axis from 0.3 to 4.1 becomes
// -0.7 to 5.1 and snaps to -1 to 6.
void VolumeBase::UpdateBounds() {
  boundsMin_ -= Mul(margin_, Vec3D<double>(voxelSize_, voxelSize_, voxelSize_));
  boundsMax_ += Mul(margin_, Vec3D<double>(voxelSize_, voxelSize_, voxelSize_));
  // Grid nodes sit on multiples of the single-precision voxel size, so the box does too.
  const double v = static_cast<double>(static_cast<float>(voxelSize_));
  // A voxel size that is zero, negative, NaN or infinite skips the snapping, which divides by it.
  if (v > 0.0 && std::isfinite(v)) {
    for (int a = 0; a < 3; ++a) {
      const double lo = std::floor(boundsMin_[a] / v) * v;
      const double hi = std::ceil(boundsMax_[a] / v) * v;
      // Dividing a huge bound by a small voxel can overflow, as DBL_MAX / 0.5 does for an unset
      // box; that bound then stays unsnapped.
      if (std::isfinite(lo)) boundsMin_[a] = lo;
      if (std::isfinite(hi)) boundsMax_[a] = hi;
    }
  }
  const GridPlacement p = GridPlacementFromBounds(boundsMin_, boundsMax_, static_cast<float>(voxelSize_), cellSpacing_);
  resolution_ = p.resolution;
  // An empty (inverted) box has no cells rather than a negative count.
  for (int a = 0; a < 3; ++a)
    if (resolution_[a] < 0) resolution_[a] = 0;
  // Uses the clamped counts, so an axis without cells has extent 0.
  extent_ =
      Vec3D<double>(resolution_.x * cellSpacing_.x, resolution_.y * cellSpacing_.y, resolution_.z * cellSpacing_.z);
  gridOrigin_ = p.origin;
  snappedMin_ = boundsMin_;
}

// DBL_MAX reads as far outside, so old samples in a reused grid cannot pass for new distances.
// PlaceGrid alone keeps them.
void VolumeBase::AllocateGrid() {
  PlaceGrid();
  if (grid_ && (state_ & kStateDataReady)) grid_->Fill(DBL_MAX);
}

// A grid whose resolution, extent, cell size and origin all match is kept with its samples.
// Otherwise the old one is deleted before the new one is made, so the two never take up memory
// together. Both successful paths free the fractions' data, and a refused or failed allocation
// clears the ready bit.
void VolumeBase::PlaceGrid() {
  // The same single-precision value serves the comparison and the creation, so an unchanged voxel
  // size matches on the next call.
  const float cell = static_cast<float>(voxelSize_);
  if (grid_ && grid_->HasPlacement(resolution_, extent_, cell, gridOrigin_)) {
    state_ |= kStateDataReady;
    VolumeVoxeliser::AttachGrid(&voxeliser_, grid_);
    fractions_.FreeData(false);
    return;
  }
  gDelete(grid_);
  // Bounds, margin and voxel size all come from outside: the corner grid is judged before it is made.
  const GridRequest request = GridRequestOf(resolution_, 1, sizeof(double));
  if (!AdmitGrid(*this, "distance grid", request)) {
    state_ &= ~kStateDataReady;
    return;
  }
  grid_ = EGrid<double, double>::Create(request.Resolution(), extent_, cell, kCornerLayout, gridOrigin_);
  if (!grid_) {
    ReportAllocationFailure(*this, "distance grid", request);
    state_ &= ~kStateDataReady;
    return;
  }
  // The value range starts symmetric around 0, taken from the x axis alone.
  const double s = grid_->placement.indexExtent.x;
  grid_->minValue = -s;
  grid_->maxValue = s;
  fractions_.FreeData(false);
  state_ |= kStateDataReady;
}

// ---- queries

Vec3D<double> VolumeBase::CellCoordinates(const Vec3D<double>& p) const {
  return grid_ ? Mul(p - grid_->placement.scaledOrigin, grid_->placement.invCellSize) : p;
}

// The 0 returned without a grid looks like a point on the surface, which is why IsInside tests for
// the grid itself.
double VolumeBase::SampleDistance(const Vec3D<double>& p) const {
  if (!grid_) return 0.0;
  const Vec3D<double> c = CellCoordinates(p);
  return grid_->SampleSmooth(c.x, c.y, c.z);
}

// Takes a point already relative to the grid's scaled origin, as PushOutside prepares it.
double VolumeBase::SampleDistanceLocal(const Vec3D<double>& p) const {
  if (!grid_) return 0.0;
  const Vec3D<double> c = Mul(p, grid_->placement.invCellSize);
  return grid_->SampleSmooth(c.x, c.y, c.z);
}

double VolumeBase::SampleDistanceAtCell(const Vec3D<double>& c) const {
  return grid_ ? grid_->SampleSmooth(c.x, c.y, c.z) : 0.0;
}

// The box is half-open: a point on the minimum is in, one on the maximum is out. NaN fails the
// negated test and is out.
bool VolumeBase::ContainsPoint(const Vec3D<double>& p) const {
  if (!grid_) return false;
  const GridSpace& s = grid_->placement;
  for (int a = 0; a < 3; ++a)
    if (!(s.scaledOrigin[a] <= p[a] && p[a] < s.scaledMax[a])) return false;
  return true;
}

// A larger iso moves the surface outwards: distance 0.3 with iso 0.5 is inside. The difference is
// rounded to float first, so -1e-50 becomes zero and counts as outside.
bool VolumeBase::IsInside(const Vec3D<double>& p, float iso) const {
  if (!grid_) return false;
  return static_cast<float>(SampleDistance(p) - iso) < 0.0f;
}

bool VolumeBase::IsInsideLocal(const Vec3D<double>& p, float iso) const {
  if (!grid_) return false;
  return static_cast<float>(SampleDistanceLocal(p) - iso) < 0.0f;
}

// A voxelisation that found no interior leaves a range of 0 (and a broken-off one the negative
// start value): there is no depth to measure against, so the answer is 0, as without a grid.
double VolumeBase::GetNormalisedDistance(const Vec3D<double>& p) const {
  if (!grid_) return 0.0;
  const double range = voxeliser_.distanceRange;
  // The sign is dropped and the result is not capped: range 4 gives 0.25 for a distance of -1 and
  // 2 for 8.
  return range > 0.0 ? std::fabs(SampleDistance(p)) / range : 0.0;
}

// Needs no grid test, since the sample is then 0 and so is the quotient.
double VolumeBase::GetNormalisedDistanceLocal(const Vec3D<double>& p) const {
  const double range = voxeliser_.distanceRange;
  return range > 0.0 ? std::fabs(SampleDistanceLocal(p)) / range : 0.0;
}

// Scales first and then subtracts the grid's first cell: cell size 0.5, first cell 4 and a point
// at 3 give 6 - 4 = 2. The gradient points towards growing distance, so the normal leads outwards.
Vec3D<double> VolumeBase::GetNormal(const Vec3D<double>& p) const {
  if (!grid_) return Vec3D<double>();
  const GridSpace& s = grid_->placement;
  const Vec3D<double> c = Mul(p, s.invCellSize) - Vec3D<double>(s.minCell.x, s.minCell.y, s.minCell.z);
  return Normalised(grid_->InterpolateGradient(c.x, c.y, c.z));
}

Vec3D<double> VolumeBase::GetNormalLocal(const Vec3D<double>& p) const {
  if (!grid_) return Vec3D<double>();
  const Vec3D<double> c = Mul(p, grid_->placement.invCellSize);
  return Normalised(grid_->InterpolateGradient(c.x, c.y, c.z));
}

Vec3D<double> VolumeBase::GetNormalAtCell(const Vec3D<double>& c) const {
  return grid_ ? Normalised(grid_->InterpolateGradient(c.x, c.y, c.z)) : Vec3D<double>();
}

// The record is left untouched without a grid, but a miss does fill it, with the distance, an
// upward normal and the point itself.
bool VolumeBase::QueryCollision(const Vec3D<double>& p, VolumeCollision& record, double iso) const {
  if (!grid_) return false;
  const Vec3D<double> c = CellCoordinates(p);
  const double d = grid_->SampleSmooth(c.x, c.y, c.z) - iso;
  record.distance = d;
  record.inside = static_cast<float>(d) < 0.0f;
  if (!record.inside) {
    record.normal = Vec3D<double>(0.0, 1.0, 0.0);
    record.surfacePoint = p;
    return false;
  }
  const Vec3D<double> n = Normalised(grid_->InterpolateGradient(c.x, c.y, c.z));
  record.normal = n;
  // Inside, d is negative, so subtracting moves along the normal: d = -0.5 shifts the point by
  // 0.5.
  record.surfacePoint = p - n * d;
  return true;
}

bool VolumeBase::PushOutsideLocal(Vec3D<double>& p, double offset) const {
  if (!grid_) return false;
  const Vec3D<double> c = Mul(p, grid_->placement.invCellSize);
  const double d = grid_->SampleSmooth(c.x, c.y, c.z);
  if (!(static_cast<float>(d) < 0.0f)) return false;
  const Vec3D<double> n = Normalised(grid_->InterpolateGradient(c.x, c.y, c.z));
  // The offset counts cells and is added to the negative distance: with d = -0.5 and cell size 1,
  // an offset of -0.1 moves the point by 0.6, and 0.1 moves it by 0.4.
  p -= n * (d + static_cast<double>(grid_->placement.cellSize) * offset);
  return true;
}

bool VolumeBase::PushOutside(Vec3D<double>& p, bool world, double offset) const {
  if (!grid_) return false;
  if (!world) return PushOutsideLocal(p, offset);
  const Vec3D<double>& o = grid_->placement.scaledOrigin;
  // Works on a copy, so a point that is not inside keeps its exact value instead of going through
  // the subtraction and addition.
  Vec3D<double> local = p - o;
  if (!PushOutsideLocal(local, offset)) return false;
  p = local + o;
  return true;
}

bool VolumeBase::ResolveCollision(Vec3D<double>& p, Vec3D<double>& cell, Vec3D<double>& normal, double offset) const {
  if (!grid_) return false;
  const Vec3D<double> c = CellCoordinates(p);
  // Written before the inside test, so the caller gets the cell coordinates on a miss too. They
  // belong to the point before it is pushed, and normal is set on a hit alone.
  cell = c;
  const double d = grid_->SampleSmooth(c.x, c.y, c.z);
  if (!(static_cast<float>(d) < 0.0f)) return false;
  const Vec3D<double> n = Normalised(grid_->InterpolateGradient(c.x, c.y, c.z));
  normal = n;
  p -= n * (d + static_cast<double>(grid_->placement.cellSize) * offset);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

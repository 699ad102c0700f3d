/*
 * Marches rays through grids of density, temperature and fire, and returns the light gathered and
 * the share the medium lets through. MarchRay walks a camera ray and hands its samples to
 * ShadeSample, which adds either emission or scattered light; MarchShadowRay only attenuates a
 * light's colour. Both put the segment into simulation lengths through a SimulationSpan and step
 * coarsely until they meet the medium, then finely. Jumps over empty blocks must leave the later
 * samples where plain stepping would put them. The marches read members that Finish frees, so it
 * must not run while a ray is under way.
 */
#include "rendering/ray_marcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "constraints/constraint.h"
#include "core/grid_sampling.h"
#include "host/memory.h"
#include "rendering/render_preprocessor.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

constexpr double kTwoTo32 = 4294967296.0;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }

// Grey factors (the common case) need one exponential, not three.
Vec3D<double> Exp(const Vec3D<double>& v) {
  if (v.x == v.y && v.x == v.z) {
    const double e = std::exp(v.x);
    return Vec3D<double>{e, e, e};
  }
  return Vec3D<double>{std::exp(v.x), std::exp(v.y), std::exp(v.z)};
}

// Trilinear samples of three grids of one geometry at sample coordinates c: the weights once,
// the values as each grid's SampleSmooth gives them.
Vec3D<double> SampleSmooth3(const RenderGrid& a, const RenderGrid& b, const RenderGrid& c, const Vec3D<double>& at) {
  // The indices worked out for a address the cells of all three grids, so the shared path needs
  // one shape. Missing cells or differing counts fall back to separate lookups.
  if (!a.cells || !b.cells || !c.cells || a.count != b.count || a.count != c.count)
    return Vec3D<double>{a.SampleSmooth(at.x, at.y, at.z), b.SampleSmooth(at.x, at.y, at.z),
                         c.SampleSmooth(at.x, at.y, at.z)};
  std::int32_t i, j, k;
  double tx, ty, tz;
  gridimpl::AxisRule0(at.x, a.nx, i, tx);
  gridimpl::AxisRule0(at.y, a.ny, j, ty);
  gridimpl::AxisRule0(at.z, a.nz, k, tz);
  // An axis of one cell gets stride 0, so its upper corner is the cell itself and nothing beyond
  // the array is read.
  const std::int64_t sx = a.nx > 1 ? 1 : 0, sy = a.ny > 1 ? a.nx : 0, sz = a.nz > 1 ? a.slice : 0;
  const std::int64_t at0 = a.Index(i, j, k);
  return Vec3D<double>{gridimpl::BlendCorners(a.cells + at0, sx, sy, sz, tx, ty, tz),
                       gridimpl::BlendCorners(b.cells + at0, sx, sy, sz, tx, ty, tz),
                       gridimpl::BlendCorners(c.cells + at0, sx, sy, sz, tx, ty, tz)};
}

// A zero vector stays zero instead of becoming NaN, so a light exactly at the sample gives a
// cosine of 0.
Vec3D<double> UnitOrZero(const Vec3D<double>& v) {
  const double l = Length(v);
  return l > 0.0 ? v / l : Vec3D<double>{};
}

// Back by `by` before the end, never before `start`; a segment of no length stays at its end.
void StepBack(RaySegment& s, double by, double start) {
  if (!(s.t < s.length)) return;
  s.t = std::max(s.t - by, start);
  if (!(s.t < s.length)) {
    s.t = s.length;
    s.atEnd = 1;
  }
}

// Moves s over every sample before `until` as StepAlong(s, step, false) would, one sum at a
// time, so the samples after keep their bits.
void StepOver(RaySegment& s, double step, double until, double& delta) {
  double t = s.t;
  const double end = std::min(until, s.length);
  // Stops on the last sample before the end, leaving the caller's StepAlong to take the step
  // across it: from 0 with step 0.25 and until 1, t ends at 0.75. The test next > t ends the loop
  // when the step is zero or too small to change t.
  for (double next = t + step; next < end && next > t; next = t + step) t = next;
  if (t != s.t) delta = step;
  s.t = t;
}

// How far the sample coordinates the march computes may lie from a straight line through the
// first: rounding of positions of this magnitude, with room to spare.
double EmptyEps(const RaySegment& s, const GridSpace& g) {
  double w = 0.0, k = 0.0;
  // w is the largest coordinate involved and k the most samples per world unit, so w * k bounds
  // the sample coordinates. The factor 1e-12 is some 4500 times the relative rounding of a double.
  for (int a = 0; a < 3; ++a) {
    w = std::max({w, std::abs(s.start[a]), std::abs(s.end[a]), std::abs(g.origin[a])});
    k = std::max(k, std::abs(g.extentOverSize[a] * g.invCellSize[a]));
  }
  const double n = std::max({g.resolution.x, g.resolution.y, g.resolution.z});
  return 1e-6 + 1e-12 * (w * k + n);
}

// Sample coordinates per unit of a span's parameter.
Vec3D<double> SamplesPerUnit(const RaySegment& s, const GridSpace& g, const SimulationSpan& span) {
  // The direction is per world unit, while seg.t counts simulation lengths as long as the span
  // lives; dividing by the scale makes the result match seg.t.
  return Mul(Mul(s.direction, g.extentOverSize), g.invCellSize) * (1.0 / span.Scale());
}

}  // namespace

// Returns the distance really moved, which the marches use as the sample's thickness. With length
// 10, t 9 and by 2 it returns 1, puts t at 10 and sets atEnd; at the end already, it returns 0.
double StepAlong(RaySegment& s, double by, bool clearEnd) {
  const double next = s.t + by;
  if (next >= s.length) {
    const double moved = s.length - s.t;
    s.t = s.length;
    s.atEnd = 1;
    return moved;
  }
  s.t = next;
  if (clearEnd) s.atEnd = 0;
  return by;
}

// Rescales the caller's segment in place until destruction: at scale 2, length 10 and t 1 become
// 20 and 2. Start, end and direction stay in world units. The segment must outlive the span, and
// the scale must not be zero.
SimulationSpan::SimulationSpan(RaySegment& s, const GridSpace& placement)
    : s_(s), scale_(SimulationLengthPerWorld(placement, s.direction)), worldPerSimulation_(1.0 / scale_),
      worldLength_(s.length) {
  s_.length *= scale_;
  s_.t *= scale_;
}

SimulationSpan::~SimulationSpan() {
  // A finished segment gets the saved length itself, not a product that may round below it, so t
  // >= length still holds for the caller.
  s_.t = s_.t >= s_.length ? worldLength_ : s_.t * worldPerSimulation_;
  s_.length = worldLength_;
}

VecInt3D ScaledResolution(const VecInt3D& res, double scale) {
  VecInt3D out;
  for (int a = 0; a < 3; ++a) {
    const double v = double(res[a]) * scale;
    // The cast truncates towards zero, and the nudge saves products that fall just short of a
    // whole number: 100 * 0.29 is 28.999999999999996 and would give 28 instead of 29. A true
    // fraction such as 7.6 still gives 7.
    out[a] = std::int32_t(v >= 0.0 ? v + 1e-6 : v - 1e-6);
  }
  return out;
}

Vec3D<double> CurveColor(const Gradient* curve, double x) {
  // Without a curve the value passes through unchanged on each channel, so callers that read only
  // x get the identity.
  if (!curve) return Vec3D<double>{x, x, x};
  const Vector c = curve->CalcGradientPixel(x);
  return Vec3D<double>{c.x, c.y, c.z};
}

// The record owns all three. Depth and path go back through gDelete and luminance through plain
// delete, so whoever fills them must allocate them to match.
ScatterLightRecord::~ScatterLightRecord() {
  gDelete(depth);
  gDelete(path);
  delete luminance;
}

// Both settings point at this object's own table, so a copy of either must not outlive the
// marcher.
RayMarcher::RayMarcher(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  emission_.table = &blackbody_;
  fireLight_.table = &blackbody_;
}

// The noise survives Finish, since it belongs to the seed and not to one render; it goes here or
// in SetNoiseSeed.
RayMarcher::~RayMarcher() {
  Finish();
  gDelete(hostNoise_);
}

// The old noise goes before the new one is made, so after a failure there is none and DensityFrom
// leaves densities without noise. The seed is recorded either way.
bool RayMarcher::SetNoiseSeed(std::int32_t seed) {
  gDelete(hostNoise_);
  hostNoise_ = gNew(C4DNoise, seed);
  densityNoise.seed = seed;
  return hostNoise_ != nullptr;
}

double RayMarcher::NoiseFactor(const C4DNoise& noise, const NoiseSettings& s, const Vec3D<double>& position) {
  const Vec3D<double> x = Mul(position, s.axisScale) * s.frequency;
  double v = noise.Noise(s.type, FALSE, Vector(x.x, x.y, x.z), s.time * s.timeFactor, double(s.octaves), s.absolute,
                         s.sampleRadius, s.detailAttenuation, s.repeat);
  if (v > 0.0) {
    // Equal clips act as a hard cut, 0 up to the clip and 1 above it, without dividing by the zero
    // span.
    const double span = s.highClip - s.lowClip;
    if (v <= s.lowClip) v = 0.0;
    else if (v >= s.highClip || span == 0.0) v = 1.0;
    else v = (v - s.lowClip) / span;
  }
  v = std::clamp(v + s.brightness, 0.0, 1.0);
  v = (std::abs(v) - 0.5) * s.contrast + 0.5;
  return CurveColor(s.curve, v).x;
}

// The offset comes after the scale, so the scale acts on the value as stored in the grid and not
// on the absolute temperature. Without a table the result is black.
Vec3D<double> RayMarcher::BlackbodyColor(const EmissionColorSettings& s, double value) {
  if (!s.table) return Vec3D<double>{};
  return s.table->Lookup(value * s.temperatureScale + kKelvinOffset) * s.intensity;
}

Vec3D<double> RayMarcher::BlackbodyColor(const FireLightSettings& s, double value) {
  if (!s.table) return Vec3D<double>{};
  return s.table->Lookup(value * s.temperatureScale + kKelvinOffset) * s.intensity;
}

Vec3D<double> RayMarcher::ToLocal(const RenderGrid& g, const Vec3D<double>& p) { return WorldToLocal(g.placement, p); }

Vec3D<double> RayMarcher::ToSimulation(const RenderGrid& g, const Vec3D<double>& q) {
  return LocalToSimulation(g.placement, q);
}

// Cuts the ray's line with the grid's slab on each axis and keeps the overlap. The results are
// world distances from seg.start, whatever seg.t and seg.length hold at the time.
bool RayMarcher::InsideSpan(const RenderGrid& g, const RaySegment& seg, double& tIn, double& tOut) {
  tIn = -INFINITY;
  tOut = INFINITY;
  const GridSpace& s = g.placement;
  const std::int32_t res[3] = {g.nx, g.ny, g.nz};
  const Vec3D<double> start = WorldToLocal(s, seg.start);
  const Vec3D<double> along = Mul(seg.direction, s.extentOverSize);  // a direction: no origin
  for (int a = 0; a < 3; ++a) {
    // Inside on this axis: half a cell <= grid-local position < (resolution + 0.5) cells.
    const double h = s.cellSizeAxis[a];
    const double q0 = start[a];
    const double dq = along[a];
    const double lo = 0.5 * h, hi = (res[a] + 0.5) * h;
    // A ray parallel to this slab is either inside it all along, and the axis sets no bound, or
    // misses the grid altogether. Dividing by dq would give infinities or NaN.
    if (dq == 0.0) {
      if (!(q0 >= lo && q0 < hi)) return false;
      continue;
    }
    // With cell size 1 and 10 cells the bounds are 0.5 and 10.5; from q0 -1.5 with dq 2 the
    // crossings are 1 and 6. A negative dq yields them in reverse, hence the swap.
    double t0 = (lo - q0) / dq, t1 = (hi - q0) / dq;
    if (t0 > t1) std::swap(t0, t1);
    tIn = std::max(tIn, t0);
    tOut = std::min(tOut, t1);
  }
  // A hair of slack: the span only decides which samples may be skipped.
  const double slack = 1e-9 * (1.0 + std::abs(tIn) + std::abs(tOut));
  tIn -= slack;
  tOut += slack;
  // If no axis moves, the bounds stay infinite and the point was found inside on each axis, so the
  // answer is true.
  return std::isfinite(tIn) ? tIn <= tOut : tOut >= 0.0;
}

bool RayMarcher::InsideLocal(const RenderGrid& g, const Vec3D<double>& q) {
  // The upper bound is exclusive. Coordinates between the last sample and the resolution still
  // count as inside, and a NaN fails the comparisons and counts as outside.
  const Vec3D<double> c = LocalToSample(g.placement, q);
  return c.x >= 0.0 && c.y >= 0.0 && c.z >= 0.0 && c.x < g.nx && c.y < g.ny && c.z < g.nz;
}

bool RayMarcher::Inside(const RenderGrid& g, const Vec3D<double>& p) { return InsideLocal(g, ToLocal(g, p)); }

const RenderGrid* RayMarcher::ReferenceGrid() const {
  // The first channel present in this order sets the geometry of the camera march, even if its
  // source grid is null; the later ones are then not tried.
  for (const RenderScalarChannel* c : {density_, temperature_, fire_})
    if (c) return const_cast<RenderScalarChannel*>(c)->GetSourceGrid(0);
  return nullptr;
}

// The fraction depends only on the segment's end points, so a ray gets the same offset on
// whichever thread and in whatever order it is marched.
double RayMarcher::JitterFraction(const RaySegment& seg) {
  // splitmix64 finaliser over the coordinate bits; the seed keeps the stream apart from other users.
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  std::uint64_t h = kGeneratorSeed;
  for (const double v : {seg.start.x, seg.start.y, seg.start.z, seg.end.x, seg.end.y, seg.end.z}) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    h = mix(h + 0x9e3779b97f4a7c15ull + bits);
  }
  // The top 32 bits give a value from 0 up to but excluding 1; the callers use 1 - u, so their
  // offset is never zero.
  return double(h >> 32) / kTwoTo32;
}

namespace {

double SampleScalar(const RenderGrid& grid, const Vec3D<double>& q, std::int32_t interpolation) {
  const Vec3D<double> c = LocalToSample(grid.placement, q);
  return interpolation == 1 ? grid.SampleCubic(c.x, c.y, c.z) : grid.SampleSmooth(c.x, c.y, c.z);
}

}  // namespace

double RayMarcher::SampleSkippingEmpty(const RenderGrid& g, const Vec3D<double>& q) const {
  const Vec3D<double> c = LocalToSample(g.placement, q);
  std::int32_t i, j, k;
  double tx, ty, tz;
  gridimpl::AxisRule0(c.x, g.nx, i, tx);
  gridimpl::AxisRule0(c.y, g.ny, j, ty);
  gridimpl::AxisRule0(c.z, g.nz, k, tz);
  // g must be emptyGrid_, the grid the block table belongs to. A non-zero entry means the lookup
  // is 0, so the cells need not be read.
  if (emptyBlocks_[EmptyBlockOf(i, j, k)]) return 0.0;
  const std::int64_t sx = g.nx > 1 ? 1 : 0, sy = g.ny > 1 ? g.nx : 0, sz = g.nz > 1 ? g.slice : 0;
  return gridimpl::BlendCorners(g.cells + g.Index(i, j, k), sx, sy, sz, tx, ty, tz);
}

// Each condition guards the shortcut. Cubic lookups reach past the corners the table vouches for,
// a negative threshold would let a density of 0 count as a hit, and displacement moves lookups off
// the straight line that EmptyAhead assumes.
bool RayMarcher::MaySkipEmpty(const RenderGrid* density) const {
  return density && density == emptyGrid_ && !emptyBlocks_.empty() && densitySettings_.interpolation != 1 &&
         densitySettings_.threshold >= 0.0 && !(displacer_.IsEnabled() && displacer_.GetSource());
}

// Gives the distance in seg.t that stays within empty blocks, or -1 with the density in lookup
// when this block may hold some. An entry r says that blocks up to r - 1 away on each axis are
// empty. With blocks of 8 cells, block 2, r 3, c 18 and 0.5 samples per unit, the edge is 8 * 5 =
// 40 and the result (40 - 18) / 0.5 = 44, less the margin.
double RayMarcher::EmptyAhead(const Vec3D<double>& c, const Vec3D<double>& perT, double eps, double& lookup) const {
  const RenderGrid& g = *emptyGrid_;
  const std::int32_t n[3] = {g.nx, g.ny, g.nz};
  std::int32_t i[3], b[3];
  double f[3];
  for (int a = 0; a < 3; ++a) {
    gridimpl::AxisRule0(c[a], n[a], i[a], f[a]);
    b[a] = i[a] / kEmptyBlock;
  }
  const std::int32_t r =
      emptyBlocks_[(std::size_t(b[2]) * std::size_t(emptyBlocksY_) + std::size_t(b[1])) * std::size_t(emptyBlocksX_) +
                   std::size_t(b[0])];
  if (r == 0) {
    const std::int64_t sx = g.nx > 1 ? 1 : 0, sy = g.ny > 1 ? g.nx : 0, sz = g.nz > 1 ? g.slice : 0;
    lookup = gridimpl::BlendCorners(g.cells + g.Index(i[0], i[1], i[2]), sx, sy, sz, f[0], f[1], f[2]);
    return -1.0;
  }
  // Set before the distance because within eps of the edge the result can turn slightly negative;
  // the caller then treats the point as an ordinary sample and needs this 0.
  lookup = 0.0;
  double ahead = INFINITY;
  for (int a = 0; a < 3; ++a) {
    // Lookups clamp into the first and last blocks: a cube touching them reaches on for ever.
    const std::int32_t last = n[a] < 2 ? 0 : (n[a] - 2) / kEmptyBlock;
    // An axis the ray does not move along sets no limit. If none does, the result is infinite and
    // StepOver stops at the segment's end.
    if (perT[a] > 0.0 && b[a] + r - 1 < last)
      ahead = std::min(ahead, (double(kEmptyBlock * (b[a] + r)) - eps - c[a]) / perT[a]);
    else if (perT[a] < 0.0 && b[a] - r + 1 > 0)
      ahead = std::min(ahead, (double(kEmptyBlock * (b[a] - r + 1)) + eps - c[a]) / perT[a]);
  }
  return ahead;
}

bool RayMarcher::SampleDensity(const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                               double& value) const {
  // Finish clears emptyGrid_ and the block table together; whatever sets the pointer must have the
  // table filled, as it is not checked here.
  return DensityFrom(&grid == emptyGrid_ && s.interpolation != 1 ? SampleSkippingEmpty(grid, q)
                                                                 : SampleScalar(grid, q, s.interpolation),
                     q, grid, s, value);
}

// Tests the threshold before and after the curve, as the curve can push a density below it. value
// is written even when the answer is false. Camera and shadow marches both come through here, so
// they see the same medium.
bool RayMarcher::DensityFrom(double v, const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                             double& value) const {
  value = v;
  if (v <= s.threshold) return false;
  if (s.raw) return true;
  if (v > 1.0) v = 1.0;
  const double maximum = grid.maxValue;
  v = CurveColor(s.curve, v / maximum).x * maximum;
  value = v;
  if (v <= s.threshold) return false;
  if (!s.noise.enabled || !hostNoise_) return true;
  // A non-zero space takes the noise at the grid-local point, 0 at its place in the simulation.
  const Vec3D<double> at = s.noise.space != 0 ? q : ToSimulation(grid, q);
  value = v * NoiseFactor(*hostNoise_, s.noise, at);
  return true;
}

bool RayMarcher::SampleTemperature(const Vec3D<double>& q, const RenderGrid& grid, const ChannelSampleSettings& s,
                                   double& temperature, double& normalised) const {
  double t = SampleScalar(grid, q, s.interpolation);
  // The curve works on this normalised value, and the way back below must undo the same two
  // numbers: with minimum 20 and maximum 1000, 520 becomes 0.5 and, under an identity curve, 520
  // again.
  double n = (t - grid.minValue) / grid.maxValue;
  temperature = t;
  normalised = n;
  if (t + kKelvinOffset <= s.threshold) return false;
  if (s.raw) return true;
  if (n > 1.0) n = 1.0;
  n = CurveColor(s.curve, n).x;
  t = n * grid.maxValue + grid.minValue;
  temperature = t;
  normalised = n;
  return t + kKelvinOffset > s.threshold;
}

// A clear mask bit costs no constraint evaluation. The bit and the list must name the same
// quantity, such as 0x2 with the shadow list. The callers here pass simulation-space points as
// world.
double RayMarcher::ScaleBy(std::uint32_t bit, std::int32_t list, double base, const Vec3D<double>& world,
                           LONG thread) const {
  if (!(constraintMask_ & bit)) return base;
  double f = 1.0;
  EvaluateConstraints(const_cast<RayMarcher*>(this), constraints_[list], world, f, thread);
  return f * base;
}

// Walks coarsely through nothing and finely through the medium, switching back on the first empty
// or outside sample. With no channel at all the result stays as a fresh MarchResult.
void RayMarcher::MarchRay(MarchResult& out, RaySegment& seg, const VolumeData& vd) {
  out = MarchResult{};
  const RenderGrid* ref = ReferenceGrid();
  if (!ref) return;
  const RenderGrid* dg = density_ ? density_->GetSourceGrid(0) : nullptr;
  const RenderGrid* tg = temperature_ ? temperature_->GetSourceGrid(0) : nullptr;
  const RenderGrid* fg = fire_ ? fire_->GetSourceGrid(0) : nullptr;
  const double rhoMax = dg ? dg->maxValue : 1.0;
  const double tMax = tg ? tg->maxValue : 5000.0;
  // Must come before L and t0 are read, since it changes the units of both; its destructor
  // restores them on return.
  const SimulationSpan span(seg, ref->placement);
  Vec3D<double> colour, trans{1.0, 1.0, 1.0}, prevFactor{1.0, 1.0, 1.0}, prevContribution;
  bool fine = false;
  double step = cameraSteps_.coarse;
  double delta = 0.0;
  const double L = seg.length;
  const double t0 = seg.t;
  const LONG cpu = vd.GetCurrentCPU();
  if (cameraSteps_.jitter > 0.0 && seg.t < L) {
    const double u = JitterFraction(seg);
    delta = StepAlong(seg, cameraSteps_.coarse * cameraSteps_.jitter * (1.0 - u), false);
  }
  // Stretches of empty blocks add nothing sample by sample and leave the walk coarse: step over
  // them at once.
  const bool skipEmpty = !tg && !fg && MaySkipEmpty(dg);
  // The block table knows only density, so skipping needs a march without temperature or fire. The
  // reference grid is then the density grid, and one lookup position serves both.
  const Vec3D<double> perT = skipEmpty ? SamplesPerUnit(seg, ref->placement, span) : Vec3D<double>{};
  const double eps = skipEmpty ? EmptyEps(seg, ref->placement) : 0.0;
  for (;;) {
    const Vec3D<double> p = span.At();
    const Vec3D<double> q0 = ToLocal(*ref, p);
    // With skipping the lookup comes with the test of its block (the same coordinates).
    double lookup = 0.0;
    const double ahead = skipEmpty ? EmptyAhead(LocalToSample(ref->placement, q0), perT, eps, lookup) : -1.0;
    if (ahead >= 0.0) {
      fine = false;
      step = cameraSteps_.coarse;
      StepOver(seg, step, seg.t + ahead, delta);
    } else if (InsideLocal(*ref, q0)) {
      // The first point is for density, the second for temperature and fire. q0 stays undisplaced
      // for the colour grid.
      Vec3D<double> pair[2] = {q0, q0};
      displacer_.DisplacePair(pair);
      double rho = 0.0, temp = 0.0, norm = 0.0, phi = 0.0;
      // lookup was read at q0, which is also pair[0] here because MaySkipEmpty refuses
      // displacement.
      const bool bd = dg && (skipEmpty ? DensityFrom(lookup, pair[0], *dg, densitySettings_, rho)
                                       : SampleDensity(pair[0], *dg, densitySettings_, rho));
      const bool bt = tg && SampleTemperature(pair[1], *tg, temperatureSettings_, temp, norm);
      const bool bf = fg && SampleDensity(pair[1], *fg, fireSettings_, phi);
      if (!bd && !bt && !bf) {
        if (fine) {
          fine = false;
          step = cameraSteps_.coarse;
        }
      } else if (!fine) {
        // A hit in coarse mode is not shaded: step back and walk the stretch again finely, but
        // never back past where the segment starts (that medium belongs to no segment of ours).
        fine = true;
        StepBack(seg, cameraSteps_.coarse, t0);
        // With steps 4 and 1, a hit at 12 goes back to 8, and the next samples fall at 9, 10, 11
        // and 12, each 1 thick.
        step = cameraSteps_.fine;
      } else {
        ShadeSample(vd, cpu, p, pair[0], q0, bd, rho, bt, temp, bf, phi, delta, rhoMax, tMax, colour, trans,
                    prevFactor, prevContribution);
        if (earlyTermination_ && trans.x < 0.001 && trans.y < 0.001 && trans.z < 0.001) break;
      }
    } else if (fine) {
      fine = false;
      step = cameraSteps_.coarse;
    }
    // Tested after sampling, so the end point, to which StepAlong cuts the last step, gets its own
    // sample.
    if (seg.t >= L) break;
    delta = StepAlong(seg, step, false);
  }
  out.colour = colour;
  out.transmittance = trans;
}

// A sample either emits or scatters: the emission branch returns before any light is gathered. In
// both, the transmittance is updated first, so the sample's own light is already dimmed by its own
// thickness.
void RayMarcher::ShadeSample(const VolumeData& vd, LONG cpu, const Vec3D<double>& p, const Vec3D<double>& q1,
                             const Vec3D<double>& q0, bool bd, double rho, bool bt, double temp, bool bf,
                             double /*phi*/, double delta, double rhoMax, double tMax, Vec3D<double>& colour,
                             Vec3D<double>& trans, Vec3D<double>& prevFactor, Vec3D<double>& prevContribution) const {
  Vec3D<double> c;
  if (bd) {
    if (colour_) {
      const RenderGrid* cg = colour_->GetGrid(0);
      c = colour_->SampleAtVector(q0 * (1.0 / double(cg->placement.cellSize)), 0, nullptr);
    } else {
      c = CurveColor(colourCurve_, rho / rhoMax);
    }
  }
  Vec3D<double> e;
  if (bt) e = emission_.mode == 0 ? BlackbodyColor(emission_, temp) : CurveColor(emission_.curve, temp / tMax);
  auto attenuate = [&](const Vec3D<double>& a) {
    // Averaging pairs each factor with the one before, starting from 1: two factors of 0.8 give
    // 0.9 and then 0.8, a transmittance of 0.72. Contributions start from 0, so the first counts
    // half.
    if (averaging_) {
      trans = Mul(trans, (a + prevFactor) * 0.5);
      prevFactor = a;
    } else {
      trans = Mul(trans, a);
    }
  };
  auto add = [&](const Vec3D<double>& E) {
    if (averaging_) {
      colour = colour + (E + prevContribution) * 0.5;
      prevContribution = E;
    } else {
      colour = colour + E;
    }
  };
  // Source 0 emits where temperature passed its threshold, source 1 where fire did.
  // emissionDensity_ stands in where the density did not pass.
  if ((emissionSource_ == 0 && bt) || (emissionSource_ == 1 && bf)) {
    // Emission works on the unscaled density.
    const double sigma = bd ? rho : emissionDensity_;
    const double k = fireLight_.emissionAbsorption;
    const Vec3D<double> a = k == 0.0 ? Vec3D<double>{1.0, 1.0, 1.0} : Exp(Vec3D<double>{1, 1, 1} * (-sigma * k * delta));
    attenuate(a);
    add(Mul(trans, e) * (delta * sigma * fireLight_.intensity));
    return;
  }
  if (!bd) return;
  const RenderGrid* dg = density_->GetSourceGrid(0);
  const Vec3D<double> w = ToSimulation(*dg, q1);
  const LONG thread = cpu;
  double g = g_;
  // A constraint can scale the eccentricity out of range, so it is clamped here.
  if (constraintMask_ & 0x10) g = std::clamp(ScaleBy(0x10, kListPhaseG, g_, w, thread), -1.0, 1.0);
  const double k = ScaleBy(0x20, kListScatterMultiplier, scatterMultiplier_, w, thread);
  const Vec3D<double> v = vd.ray ? ToVec(vd.ray->v) : Vec3D<double>{};
  Vec3D<double> S;
  for (std::size_t i = 0; i < lights_.size() && i < maps_.size(); ++i) {
    const RayLight* light = lights_[i].light;
    if (!light) continue;
    const Vec3D<double> l = UnitOrZero(p - ToVec(light->pos));
    const double phase = phase_ ? phase_->Evaluate(Dot(l, v), false, g, g2_) * k : 0.0;
    double f = 1.0;
    if (shadowSwitch_) {
      // The host answers the light that gets through; the light shadow colour weighs the share
      // held back.
      const Vector s = Vector(1.0) - vd.CalcShadow(light, Vector(p.x, p.y, p.z), vd.raybits | RAYBIT_CURR_CUSTOM);
      // The three channels are summed, not averaged, so the floor at 0 matters: at strength 1 with
      // a black shadow colour, a third held back on each channel already gives 0. A white colour
      // gives 1 whatever is held back.
      f = std::max(0.0, 1.0 + lightShadowStrength_ * ((lightShadowColour_.x - 1.0) * s.x +
                                                      (lightShadowColour_.y - 1.0) * s.y +
                                                      (lightShadowColour_.z - 1.0) * s.z));
    }
    const ScatteringMapSet& m = maps_[i];
    const RenderGrid* r = m.map ? m.map->GetGrid(0) : nullptr;
    const RenderGrid* g1 = m.firstCopy ? m.firstCopy->GetGrid(0) : nullptr;
    const RenderGrid* g2 = m.secondCopy ? m.secondCopy->GetGrid(0) : nullptr;
    // A light whose set lacks one of its three grids adds nothing.
    if (!r || !g1 || !g2) continue;
    const Vec3D<double> mc = LocalToSample(r->placement, ToLocal(*r, p));
    const Vec3D<double> M = i < greyMaps_.size() && greyMaps_[i]
                                ? Vec3D<double>{1.0, 1.0, 1.0} * r->SampleSmooth(mc.x, mc.y, mc.z)
                                : SampleSmooth3(*r, *g1, *g2, mc);
    S = S + M * (phase * f);
  }
  if (fireLight_.strength > 0.0 && temperature_ && !maps_.empty()) {
    // The fire light's set is the last in maps_, after those matched to lights_ by index. Its map
    // holds the weight and its first copy the temperature, not colour channels; all are read at
    // the coordinates of the first copy, so they must share its geometry.
    const ScatteringMapSet& F = maps_.back();
    const RenderGrid* f0 = F.map ? F.map->GetGrid(0) : nullptr;
    const RenderGrid* f1 = F.firstCopy ? F.firstCopy->GetGrid(0) : nullptr;
    if (f0 && f1) {
      const Vec3D<double> mc = LocalToSample(f1->placement, ToLocal(*f1, p));
      const double x = f1->SampleSmooth(mc.x, mc.y, mc.z) * fireLight_.temperatureScale;
      if (x > 0.0) {
        double psi = 1.0;
        if (fireLight_.directional && F.vectorGrid && phase_) {
          const Vec3D<double> u = UnitOrZero(SampleVectorGridTrilinear(*F.vectorGrid, mc.x, mc.y, mc.z));
          psi = phase_->Evaluate(Dot(u * -1.0, v), false, g, g2_) * k;
        }
        const double w0 = f0->SampleSmooth(mc.x, mc.y, mc.z);
        const Vec3D<double> fc = fireLight_.mode == 0
                                     ? BlackbodyColor(fireLight_, x)
                                     : CurveColor(fireLight_.curve, std::min(x / f1->maxValue, 1.0));
        S = S + fc * (fireLight_.strength * w0 * psi);
      }
    }
  }
  const double rhoScaled = rho * densitySettings_.valueScale;
  const Vec3D<double> alpha = absorption_ * ScaleBy(0x4, kListAbsorption, 1.0, w, thread);
  const Vec3D<double> beta = scattering_ * ScaleBy(0x8, kListScattering, 1.0, w, thread);
  Vec3D<double> tint = c;
  if (greyAbsorption_) {
    // Taking the largest channel for all three keeps absorption from shifting the hue of what lies
    // behind.
    const double m = std::max({c.x, c.y, c.z});
    tint = Vec3D<double>{m, m, m};
  }
  // With tint times alpha 0.5, scaled density 2 and delta 0.1, the factor is exp(-0.1), about
  // 0.905.
  attenuate(Exp(Mul(tint, alpha) * (-rhoScaled * delta)));
  const Vec3D<double> lin = Mul(c, S + ambient_);
  add(Mul(Mul(trans, beta), lin) * (rhoScaled * delta));
}

// Searches coarsely up to the first hit, then stays fine to the end, even across gaps. Without a
// density grid the light arrives in full.
void RayMarcher::MarchShadowRay(MarchResult& out, RaySegment& seg, const Vec3D<double>& lightColour,
                                const MarchSteps& R, LONG thread) {
  out = MarchResult{};
  const RenderGrid* dg = density_ ? density_->GetSourceGrid(0) : nullptr;
  if (!dg) {
    // Only density attenuates; without it everything passes.
    out.colour = lightColour;
    return;
  }
  Vec3D<double> T{1.0, 1.0, 1.0}, prev{1.0, 1.0, 1.0};
  // When the tint is applied afterwards it is left out of the exponent, or it would count twice.
  const Vec3D<double> sigma = tintAfter_ ? mapAbsorption_ : Mul(mapAbsorption_, mapTint_);
  // Samples outside the grid change nothing: whole steps up to the grid are skipped (so every
  // sample keeps its place) and the march ends once the grid lies behind it.
  double tIn = 0.0, tOut = 0.0;
  const bool crosses = InsideSpan(*dg, seg, tIn, tOut);
  const SimulationSpan span(seg, dg->placement);
  // InsideSpan answered in world lengths, while seg.t now counts simulation lengths.
  tIn *= span.Scale();
  tOut *= span.Scale();
  const double L = seg.length;
  const double t0 = seg.t;
  double delta = 0.0;
  if (R.jitter > 0.0 && seg.t < L) {
    const double u = JitterFraction(seg);
    delta = StepAlong(seg, R.jitter * R.fine * (1.0 - u), false);
  }
  // Empty blocks pass everything: stepped over at once, but only past the jump to the grid above,
  // which must start from the same sample as ever.
  const bool skipEmpty = MaySkipEmpty(dg);
  const Vec3D<double> perT = skipEmpty ? SamplesPerUnit(seg, dg->placement, span) : Vec3D<double>{};
  const double eps = skipEmpty ? EmptyEps(seg, dg->placement) : 0.0;
  bool search = true, first = false;
  for (;;) {
    double step = search ? R.coarse : R.fine;
    if (!crosses || seg.t > tOut) break;
    if (seg.t < tIn && step > 0.0) {
      // From 0 with step 3 and the grid at 10, three whole steps lead to 9, still outside, and the
      // next sample is 12 as in a plain walk. A jump that would reach the end is left to
      // StepAlong.
      const double skip = std::floor((tIn - seg.t) / step);
      if (skip >= 1.0 && seg.t + skip * step < L) {
        seg.t += skip * step;
        delta = step;
      }
    }
    const Vec3D<double> p = span.At();
    double rho = 0.0;
    Vec3D<double> q;
    bool pass = false;
    double lookup = 0.0;
    const double ahead = skipEmpty && seg.t >= tIn
                             ? EmptyAhead(LocalToSample(dg->placement, ToLocal(*dg, p)), perT, eps, lookup)
                             : -1.0;
    if (ahead >= 0.0) {
      // Limited to tOut, so that the march can end as soon as the grid is behind it.
      StepOver(seg, step, std::min(seg.t + ahead, tOut), delta);
    } else if (Inside(*dg, p)) {
      q = ToLocal(*dg, p);
      displacer_.Displace(q);
      pass = skipEmpty && seg.t >= tIn ? DensityFrom(lookup, q, *dg, densitySettings_, rho)
                                       : SampleDensity(q, *dg, densitySettings_, rho);
    }
    if (pass && search) {
      search = false;
      first = true;
      // One fine step back and one forward lead to the hit again, where it is attenuated; the
      // coarse stretch before it is not walked again as in MarchRay. Near the start, t0 limits the
      // way back.
      StepBack(seg, R.fine, t0);
      step = R.fine;
    } else if (pass) {
      if (first) {
        delta = R.fine;
        first = false;
      }
      const double rhoScaled = rho * densitySettings_.valueScale;
      const Vec3D<double> s = sigma * ScaleBy(0x2, kListShadow, 1.0, ToSimulation(*dg, q), thread);
      const Vec3D<double> a = Exp(s * (-rhoScaled * delta));
      if (mapAveraging_) {
        T = Mul(T, (a + prev) * 0.5);
        prev = a;
      } else {
        T = Mul(T, a);
      }
      if (T.x <= 0.001 && T.y <= 0.001 && T.z <= 0.001) break;
      step = R.fine;
    }
    if (seg.t >= L) break;
    delta = StepAlong(seg, step, false);
  }
  if (tintAfter_) {
    // Kept apart because the loop overwrites T.x first. The remap runs from T at full
    // transmittance towards T times tint in deep shadow: T 0.5 with tint 0.2 gives (0.5 - 0.1) *
    // 0.5 + 0.1 = 0.3.
    const double r = T.x;
    for (int c = 0; c < 3; ++c) T[c] = (T[c] - T[c] * mapTint_[c]) * r + T[c] * mapTint_[c];
  }
  out.colour = Mul(T, lightColour);
  out.transmittance = T;
}

// Releases what one render built; the destructor calls it too, so it must cope with a marcher
// already finished. The curves are told to free their render data but stay in their list,
// undeleted.
void RayMarcher::Finish() {
  for (RenderScalarChannel** c : {&density_, &temperature_, &fire_}) {
    delete *c;
    *c = nullptr;
  }
  delete colour_;
  colour_ = nullptr;
  gDelete(msGrid_);
  msRecords_.clear();
  for (RenderGridPreprocessor** p : {&densityPre_, &temperaturePre_, &firePre_}) {
    if (*p) (*p)->Finish();
    delete *p;
    *p = nullptr;
  }
  gDelete(phase_);
  phase_ = nullptr;
  gDelete(secondPhase_);
  secondPhase_ = nullptr;
  for (auto& c : curves_) c->FreeRender();
  if (levelset_) {
    levelset_->Finish();
    levelset_->FreeData(true);
    delete levelset_;
    levelset_ = nullptr;
  }
  maps_.clear();
  greyMaps_.clear();
  // Must go with the channels deleted above: SampleDensity compares addresses, and a later grid
  // could be allocated at the old one.
  emptyGrid_ = nullptr;
  emptyBlocks_.clear();
  lights_.clear();
  volumeData_ = nullptr;
  for (auto& list : constraints_) {
    FinishConstraints(list);
    list.clear();
  }
  // A zero mask makes ScaleBy return its base without consulting the lists just emptied.
  constraintMask_ = 0;
  prepared_ = 0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING

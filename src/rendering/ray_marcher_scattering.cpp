// Multiple scattering: per light, optical depth and arriving luminance on a reduced grid at render
// start, blurred into pyramids; at render time one walk along the camera segment per light reads
// the pyramid at a spread width that grows with the depth travelled.
#include <algorithm>
#include <cmath>

#include "core/grid_resamplers.h"
#include "host/memory.h"
#include "rendering/ray_marcher.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// A spread angle of 0 would divide by zero.
constexpr double kMinTheta = 1e-6;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }

// A zero vector stays zero instead of dividing by its length, so a dot product with it gives a
// cosine of 0 rather than NaN.
Vec3D<double> UnitOrZero(const Vec3D<double>& v) {
  const double l = Length(v);
  return l > 0.0 ? v / l : Vec3D<double>{};
}

double SampleAtLocal(const RenderGrid& g, const Vec3D<double>& q) {
  const Vec3D<double> c = LocalToSample(g.placement, q);
  return g.SampleSmooth(c.x, c.y, c.z);
}

}  // namespace

// Blends the two levels that bracket width w. With baseRadius 2, w = 5 picks levels 2 and 3; if
// their stored radii are 4 and 6, the weight is 0.5. An empty pyramid or a missing level grid
// reads as 0.
double SampleBlurPyramid(const BlurPyramid& pyramid, const Vec3D<double>& q, double w) {
  const auto& levels = pyramid.levels;
  if (levels.empty()) return 0.0;
  const double r0 = pyramid.baseRadius;
  // The index stays a double until the range test has passed, because converting a huge or
  // non-finite value to size_t is undefined. Such values fail the test and fall through to the
  // last level.
  const double kd = w < r0 ? 0.0 : std::trunc(w / r0);
  if (kd + 1.0 < double(levels.size())) {
    const std::size_t k = std::size_t(kd);
    const BlurPyramidLevel& lo = levels[k];
    const BlurPyramidLevel& hi = levels[k + 1];
    if (!lo.grid || !hi.grid) return 0.0;
    const double a = SampleAtLocal(*lo.grid, q), b = SampleAtLocal(*hi.grid, q);
    if (hi.radius == lo.radius) return a;
    return a + (w - lo.radius) / (hi.radius - lo.radius) * (b - a);
  }
  return levels.back().grid ? SampleAtLocal(*levels.back().grid, q) : 0.0;
}

// Needs density_ with its source grid 0 in place. Records are cleared first, so if the reduced
// grid cannot be created, the fill and the light walks find no records and do nothing.
void RayMarcher::SetupMultipleScattering() {
  msRecords_.clear();
  gDelete(msGrid_);
  const RenderGrid* dg = density_->GetSourceGrid(0);
  const GridSpace& s = dg->placement;
  // Dividing by the scale enlarges the cells: at 0.5, a cell of 2 becomes 4.
  const float cell = float(double(s.cellSize) / msGridScale_);
  const VecInt3D res = ScaledResolution(s.resolution, msGridScale_);
  msGrid_ = RenderGrid::Create(res, s.size, cell, 3, s.origin);
  if (!msGrid_) return;
  msClip_ = GridSpace{};
  msClip_.Setup(s.resolution, s.size, cell, s.origin);
  EGridResampler resample;
  if (resample.Setup(dg, msGrid_, false, 0, 0, VecInt3D{}, true)) resample.RunThreaded(GeGetCPUCount());
  msGrid_->minValue = dg->minValue;
  msGrid_->maxValue = dg->maxValue;
  // Must follow the resampling, since it averages the reduced grid. Only the closed form in
  // AccumulateDepth reads the mean; the stepping branch samples the density itself.
  msMean_ = msMode_ == 0.0 ? GridMean(*msGrid_) : 0.0;
  for (const RenderLight& l : lights_) {
    auto r = std::make_unique<ScatterLightRecord>();
    r->light = l.light;
    msRecords_.push_back(std::move(r));
  }
  for (auto& r : msRecords_) {
    r->luminance = CreateBlurPyramid(res, s.origin, cell, 60);
    r->depth = RenderGrid::Create(res, s.size, cell, 60, s.origin);
    r->path = RenderGrid::Create(res, s.size, cell, 60, s.origin);
  }
}

// Run by several threads at once. The atomic counter hands each z plane to one thread, so no two
// write the same cell and the grids need no lock. The counter must be back at its start before a
// new fill.
void RayMarcher::ComputeScatterGrids(const EvaluationThreadData& data) {
  if (!density_ || !msGrid_ || msRecords_.empty()) return;
  const LONG w = data.threadIndex;
  const RenderGrid* dg = density_->GetSourceGrid(0);
  const GridSpace& m = msGrid_->placement;
  for (std::int32_t z = msNextPlane_.fetch_add(1); z < msPlanes_; z = msNextPlane_.fetch_add(1)) {
    // Checked once per plane, after claiming it, so a cancelled fill leaves planes unwritten.
    if (data.parentThread && data.parentThread->TestBreak()) return;
    for (std::int32_t y = 0; y < msGrid_->ny; ++y)
      for (std::int32_t x = 0; x < msGrid_->nx; ++x) {
        Vec3D<double> pair[2];
        pair[0] = pair[1] = Mul(Vec3D<double>{x + 0.5, y + 0.5, z + 0.5}, m.cellSizeAxis);
        displacer_.DisplacePair(pair);
        const Vec3D<double> q = pair[0];
        double v = 0.0;
        // Cells without density are skipped for every light and keep whatever the grids were
        // created with.
        if (!SampleDensity(q, *dg, densitySettings_, v)) continue;
        const Vec3D<double> p = LocalToWorld(m, q);
        // Results go to the undisplaced cell, although density and light are evaluated at the
        // displaced point.
        const std::int64_t cell = msGrid_->Index(x, y, z);
        for (auto& r : msRecords_) {
          if (!r->light) continue;
          const Vec3D<double> lightPos = ToVec(r->light->pos);
          GridTraversal t;
          t.placement = msClip_;
          t.resolution = msClip_.resolution;
          t.worldStart = p;
          t.worldEnd = lightPos;
          // A displaced centre whose path misses the box keeps the whole path to the light.
          Vec3D<double> end = lightPos;
          if (ClipSegmentToGrid(t, Vec3D<double>{1, 1, 1}, false))
            end = CellToWorld(msClip_, t.cellEnd);
          DepthAccumulator d;
          RaySegment s;
          MakeRaySegment(s, p, end);
          AccumulateDepth(s, d, DepthMode::Path, w);
          if (r->depth) r->depth->cells[cell] = d.scattering;
          if (r->path) r->path->cells[cell] = d.path;
          Vector col, lv;
          const Vector at(p.x, p.y, p.z);
          volumeData_->IlluminateSurfacePoint(r->light, &col, &lv, at, Vector());
          col = MulComponents(col, volumeData_->CalcShadow(r->light, at, volumeData_->raybits));
          // Only level 0 is written here, so the coarser levels can be blurred only once all
          // planes are done. Colour is reduced to luma: pure red of 1 counts as 0.299.
          if (r->luminance && !r->luminance->levels.empty() && r->luminance->levels[0].grid)
            r->luminance->levels[0].grid->cells[cell] =
                std::exp(-(msScattering_ + msAbsorption_) * (d.absorption + d.scattering)) *
                (0.299 * col.x + 0.587 * col.y + 0.114 * col.z);
        }
      }
  }
}

// Path mode fills path, absorption and scattering; View mode fills scattering alone. The stepping
// branch adds to d and moves s.t to the end, so callers pass a fresh accumulator and segment.
void RayMarcher::AccumulateDepth(RaySegment& s, DepthAccumulator& d, DepthMode mode, LONG thread) {
  const double scale = densitySettings_.valueScale;
  const RenderGrid* dg = density_ ? density_->GetSourceGrid(0) : nullptr;
  if (!dg) return;
  const SimulationSpan span(s, dg->placement);
  const double L = s.length;
  // Uniform density needs no march: mean 0.5, scale 2, length 10 and kappa 0.1 give a delta of 1,
  // which the coefficients then multiply. This branch overwrites d and leaves s.t alone.
  if (msMode_ <= 0.0) {
    if (mode == DepthMode::Path) {
      d.path = msLambda_ * L;
      const double delta = msMean_ * scale * L * msKappa_;
      d.absorption = delta * msAbsorption_;
      d.scattering = delta * msScattering_;
    } else {
      d.scattering = msScattering_ * L * msKappa_ * msMean_ * scale;
    }
    return;
  }
  const double H = msStep_;
  // Each sample is weighted by the step that led to it, so without jitter the first sample adds
  // nothing.
  double delta = 0.0;
  if (msJitter_ > 0.0 && s.t < L) {
    const double u = JitterFraction(s);
    // Shortens the first step to vary the sample positions: H = 2, jitter 0.5 and u = 0.25 give
    // 0.75.
    delta = StepAlong(s, H * msJitter_ * (1.0 - u), true);
  }
  for (;;) {
    const Vec3D<double> p = span.At();
    if (Inside(*dg, p)) {
      Vec3D<double> pair[2];
      pair[0] = pair[1] = ToLocal(*dg, p);
      displacer_.DisplacePair(pair);
      double v = 0.0;
      if (SampleDensity(pair[0], *dg, densitySettings_, v)) {
        const double rho = v * scale;
        const Vec3D<double> w = ToSimulation(*dg, pair[0]);
        double ss = msScattering_, kappa = msKappa_;
        // The clamp applies only when the constraint bit is set; otherwise the setting is used as
        // it stands.
        if (constraintMask_ & 0x40) ss = std::clamp(ScaleBy(0x40, kListMsScattering, ss, w, thread), 0.001, 2.0);
        if (constraintMask_ & 0x80) kappa = std::clamp(ScaleBy(0x80, kListMsDensity, kappa, w, thread), 0.0001, 1.0);
        if (mode == DepthMode::Path) {
          // Assigned, not summed: the result is the distance to the last dense sample times
          // msLambda_, or 0 if none was found.
          d.path = msLambda_ * s.t;
          d.scattering += rho * delta * kappa * ss;
          d.absorption += rho * delta * kappa * msAbsorption_;
        } else {
          d.scattering += rho * ss * delta * kappa;
        }
      }
    }
    // Tested after sampling, so the end point itself still contributes.
    if (s.t >= L) return;
    delta = StepAlong(s, H, true);
  }
}

void RayMarcher::AccumulateLights(const VolumeData& vd, RaySegment& segment, MarchResult& out) {
  if (!msEnabled_) return;
  for (const auto& r : msRecords_) {
    // The previous light's walk leaves t at the far end, so each light has to start again from 0.
    segment.t = 0.0;
    ScatterLight(vd, segment, *r, out);
  }
}

// Searches in steps of H until it meets density, then shades with steps as wide as the light's
// spread, and goes back to searching in thin regions.
void RayMarcher::ScatterLight(const VolumeData& vd, RaySegment& s, const ScatterLightRecord& r, MarchResult& out) {
  const RenderGrid* dg = density_ ? density_->GetSourceGrid(0) : nullptr;
  // Without scattering nothing is ever lit (and the falloff would divide by zero).
  if (!dg || !msGrid_ || !r.light || !(msScattering_ > 0.0)) return;
  const double theta = std::max(msThetaFromG_ ? msThetaG_ : msTheta_, kMinTheta);
  const double zeta = 2.0 * theta, eta = 1.0 / (4.0 * theta);
  // Steps, the parameter and the spread width are simulation lengths, as the grids' depths are.
  const SimulationSpan span(s, dg->placement);
  const double H = msStep_, L = s.length;
  double h = H;
  bool looking = true;
  Vec3D<double> prev = span.At();
  double tau = 0.0;
  Vec3D<double> sum;
  const double rhoMax = dg->maxValue;
  const LONG thread = vd.GetCurrentCPU();
  const Vec3D<double> view = vd.ray ? UnitOrZero(ToVec(vd.ray->v)) : Vec3D<double>{};
  const Vec3D<double> lightPos = ToVec(r.light->pos);
  const GridSpace& m = msGrid_->placement;
  for (;;) {
    if (!s.atEnd) {
      const Vec3D<double> p = span.At();
      if (Inside(*dg, p)) {
        const Vec3D<double> q = ToLocal(*dg, p);
        double v = 0.0;
        const bool dense = SampleDensity(q, *dg, densitySettings_, v);
        // The first sample always lands here, because prev starts at the same point. Moving prev
        // along through thin stretches keeps them out of tau.
        if (!dense || p == prev || v < 0.01) {
          h = H;
          looking = true;
          prev = p;
        } else if (looking) {
          // The first dense sample only ends the search; the same place is sampled again next.
          looking = false;
          // prev stays at the last thin point, so the next pass measures depth over the whole step
          // into the dense region.
          if (s.t < L) s.t -= h;
          h = H;
        } else {
          DepthAccumulator d;
          RaySegment part;
          MakeRaySegment(part, prev, p);
          AccumulateDepth(part, d, DepthMode::View, thread);
          tau += d.scattering;
          if (tau > msMinDepth_) {
            const Vec3D<double> w = ToSimulation(*dg, q);
            double g = msG0_;
            if (constraintMask_ & 0x100) g = std::clamp(ScaleBy(0x100, kListMsG, g, w, thread), -1.0, 1.0);
            const double mult = ScaleBy(0x200, kListMsMultiplier, msMultiplier_, w, thread);
            const Vec3D<double> c = LocalToSample(m, q);
            // Both sums join the light's stretch, read from the grids, to the camera's stretch
            // walked so far.
            const double alpha = (r.depth ? r.depth->SampleSmooth(c.x, c.y, c.z) : 0.0) + tau;
            const double beta = (r.path ? r.path->SampleSmooth(c.x, c.y, c.z) : 0.0) + msLambda_ * s.t;
            // Spread width: theta 0.5 makes zeta 1, so beta 2 and alpha 6 without absorption give
            // sqrt(4 * 6 / 24) = 1. Absorption narrows it.
            const double W = std::sqrt(beta * beta * alpha * zeta /
                                       (24.0 * (1.0 + (msAbsorption_ / msScattering_) * zeta * alpha * alpha / 12.0)));
            const double lum = r.luminance ? SampleBlurPyramid(*r.luminance, q, W) : 0.0;
            const double cosine = Dot(UnitOrZero(p - lightPos), view);
            const double phase = secondPhase_ ? secondPhase_->Evaluate(cosine, false, g, g2_) * mult : 0.0;
            // Rounding can push the cosine just past 1, where acos returns NaN.
            const double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
            // A larger alpha flattens the falloff with angle, while the second factor dims the
            // light as depth grows.
            const double e = std::exp(-angle * angle * eta / alpha) *
                             std::exp(-((msAbsorption_ + msScattering_) / msScattering_) * alpha) * phase;
            const Vec3D<double> col = CurveColor(colourCurve_, v / rhoMax);
            sum = sum + Mul(col, ToVec(r.light->color)) * (lum * e);
            h = W;
          }
          prev = p;
        }
        // W is 0 when beta is 0, and without this floor the walk would stop advancing.
        h = std::max(h, 0.001);
      }
    }
    if (s.t >= L) break;
    StepAlong(s, h, true);
  }
  out.colour = out.colour + sum;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING

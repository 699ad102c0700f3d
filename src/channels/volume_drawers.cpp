/*
 * Turns gas grids into coloured, partly transparent cells and shows them in the viewport as a
 * stack of textured quads, or shows a single cut through one grid. The constructor picks the grid
 * axis nearest to the viewer and orders the sizes as bitmap width, bitmap height and slice count.
 * For the stack, DrawVoxels must succeed first: it fills voxels_ through ColourVoxels, and Draw
 * then paints slices from the far side to the near one so that alpha blending adds up correctly.
 * The single cut skips voxels_: Setup stores the grids and the axis, and Draw samples and colours
 * each pixel directly. In both cases a pixel's row and column must map to the same axes in the
 * bitmap loop, the quad corners and the size swap.
 */
#include "channels/volume_drawers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "core/worker_threads.h"
#include "host/base_bitmap.h"
#include "host/base_object.h"
#include "host/gradient.h"
#include "host/render.h"
#include "host/threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using KELM_RENDERING::CellToWorld;
using KELM_RENDERING::ClipSegmentToGrid;
using KELM_RENDERING::GridTraversal;
using KELM_RENDERING::WorldToCell;

namespace {

// 55 degrees: how near an axis direction must lie to the direction towards the viewer.
constexpr double kAxisAngle = 0.959931081160903;
// Depth of the first of the two screen points that ViewDirection subtracts. It has to differ from
// 1.0, the depth of the second, or the difference would carry no direction.
constexpr double kNearDepth = 0.0010000000474974513;
// The layout code of a cell-centred working grid.
constexpr std::int32_t kWorkingLayout = 60;

// Returns radians. A zero-length vector counts as perpendicular (cosine 0, so 90 degrees), and the
// clamp stops rounding from pushing the cosine past 1, where acos would return NaN.
double Angle(const Vec3D<double>& a, const Vec3D<double>& b) {
  const double la = Length(a), lb = Length(b);
  double c = la > 0.0 && lb > 0.0 ? Dot(a, b) / (la * lb) : 0.0;
  c = std::clamp(c, -0.99999999, 0.99999999);
  return std::acos(c);
}

// Runs body(z) for every z layer of [0, layers) on the host's processors. Each layer writes its own
// cells only, so the result does not depend on the workers or their order.
template <class Body>
void ForEachLayer(std::int32_t layers, Body&& body) {
  // No more workers than layers, and at least one, so zero layers takes the serial branch and runs
  // nothing.
  const LONG workers = std::clamp<LONG>(GeGetCPUCount(), 1, std::min<LONG>(MAX_WORKER_THREADS, std::max(layers, 1)));
  if (workers <= 1) {
    for (std::int32_t z = 0; z < layers; ++z) body(z);
    return;
  }
  // Shared by all workers. fetch_add hands out each layer number once, so a slow layer does not
  // hold up the others and none is done twice.
  std::atomic<std::int32_t> next{0};
  class Worker final : public C4DThread {
   public:
    Worker(std::atomic<std::int32_t>& n, std::int32_t layers, Body& b) : next_(n), layers_(layers), body_(b) {}
    // Waits for Main to end before the members go away, since Main uses the references held here.
    ~Worker() override { End(TRUE); }
    void Main() override {
      for (std::int32_t z = next_.fetch_add(1); z < layers_; z = next_.fetch_add(1)) body_(z);
    }
    const CHAR* GetThreadName() override { return "Volume drawing"; }

   private:
    std::atomic<std::int32_t>& next_;
    std::int32_t layers_;
    Body& body_;
  };
  // Owns the workers, while the threads vector lends the raw pointers to the host's pool. It is
  // declared after next, so it is destroyed first and no worker outlives the counter.
  std::vector<std::unique_ptr<Worker>> pool;
  std::vector<C4DThread*> threads;
  for (LONG i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<Worker>(next, layers, body));
    threads.push_back(pool.back().get());
  }
  MPThreadPool mp;
  if (mp.Init(nullptr, workers, threads.data()) == 1 && mp.Start()) {
    mp.Wait();
  }
  // Whatever the pool did not take (it could not start) is done here.
  for (std::int32_t z = next.fetch_add(1); z < layers; z = next.fetch_add(1)) body(z);
}

// Owns the render lights and frees them on whichever path leaves ColourVoxels. A copy would free
// the same lights twice.
struct RenderLights {
  std::vector<RayLight*> lights;
  ~RenderLights() {
    for (RayLight*& l : lights) FreeRayLight(l);
  }
};

}  // namespace

// Takes the world positions of the frame's centre at two depths and normalises their difference,
// giving a unit vector that points away from the viewer. Without a view, or when both points
// coincide, the result is the zero vector, which the constructor tests for.
Vec3D<double> ViewDirection(BaseDraw* view) {
  if (!view) return {};
  LONG l = 0, t = 0, r = 0, b = 0;
  view->GetFrame(&l, &t, &r, &b);
  const Real x = Real(r - l) * 0.5, y = Real(b - t) * 0.5;
  const Vector nearPoint = view->SW(Vector(x, y, kNearDepth));
  const Vector farPoint = view->SW(Vector(x, y, 1.0));
  const Vec3D<double> d(farPoint.x - nearPoint.x, farPoint.y - nearPoint.y, farPoint.z - nearPoint.z);
  const double len = Length(d);
  return len > 0.0 ? d / len : Vec3D<double>{};
}

// Without a view the sizes stay in plain x, y, z order and axis_ and flip_ keep their initial
// values. SliceVolumeDrawer depends on this, because its Setup does the swap itself.
VolumeDrawer::VolumeDrawer(const Vec3D<double>& boxSize, const Vec3D<double>& resolution, std::int32_t resolutionX,
                           std::int32_t resolutionY, std::int32_t sliceStep, BaseDraw* view)
    : boxSize_(boxSize), resolutionX_(resolutionX), resolutionY_(resolutionY), sliceStep_(sliceStep) {
  width_ = std::int32_t(resolution.x);
  height_ = std::int32_t(resolution.y);
  depth_ = std::int32_t(resolution.z);
  if (!view) return;
  // Negated so that it points towards the viewer, as the directions in the table do.
  const Vec3D<double> v = ViewDirection(view) * -1.0;
  if (!(Length(v) > 0.0)) {
    axis_ = 0;
    flip_ = 1;
  } else {
    struct Choice {
      Vec3D<double> direction;
      std::int32_t axis, flip;
    };
    // One entry matches for any direction: the worst case is the cube diagonal, about 54.74
    // degrees from its nearest axes, just under the 55 allowed. The first match wins, so z is
    // preferred to y and y to x where several qualify. A tighter angle would leave gaps.
    static const Choice kChoices[6] = {{{0, 0, -1}, 0, 1}, {{0, 0, 1}, 0, 0},  {{0, -1, 0}, 1, 1},
                                       {{0, 1, 0}, 1, 0},  {{-1, 0, 0}, 2, 1}, {{1, 0, 0}, 2, 0}};
    for (const Choice& c : kChoices)
      if (Angle(c.direction, v) < kAxisAngle) {
        axis_ = c.axis;
        flip_ = c.flip;
        break;
      }
  }
  // Axis 1 gives bitmaps of x by z stacked along y, axis 2 gives z by y stacked along x.
  // RenderSliceBitmap undoes this same mapping.
  if (axis_ == 1) {
    height_ = std::int32_t(resolution.z);
    depth_ = std::int32_t(resolution.y);
  } else if (axis_ == 2) {
    width_ = std::int32_t(resolution.z);
    depth_ = std::int32_t(resolution.x);
  }
}

// Works in two passes over the display cells. The first stores each cell's transmittance, shadow
// factor and light factor; the second computes colour and may walk through any cell's shadow
// factor towards a light, so it cannot be merged with the first. The sample callable decides how a
// source grid is read at a display cell.
template <class Sample>
bool SmokeVolumeDrawer::ColourVoxels(const VolumeDrawInput& in, const GridSpace& display, Sample&& sample) {
  const VecInt3D res = display.resolution;
  if (res.x < 1 || res.y < 1 || res.z < 1) return false;
  // Dropped before the allocations, so if one of them fails Draw finds no voxels and returns false
  // instead of showing an older state.
  voxels_.reset();
  auto voxels = std::make_unique<Grid<VolumeVoxel>>(res, kWorkingLayout);
  if (!voxels->HasCells()) return false;
  voxels->FillCells(VolumeVoxel{});
  auto shadowGrid = std::make_unique<Grid<Vec2D<double>>>(res, kWorkingLayout);
  if (!shadowGrid->HasCells()) return false;
  // (shadow transmittance, light factor) per cell
  shadowGrid->FillCells(Vec2D<double>(1.0, 1.0));
  Grid<VolumeVoxel>& vox = *voxels;
  Grid<Vec2D<double>>& shadows = *shadowGrid;

  const VolumeShading& s = in.shading;
  // Lights are set up only when there is density, because glowing cells take no light from the
  // scene. Objects that yield no render light are left out.
  RenderLights render;
  if (in.density && in.lights)
    for (BaseObject* op : *in.lights)
      if (RayLight* l = AllocRayLight(in.doc, op)) render.lights.push_back(l);

  double range = 1.0, minimum = 0.0, temperatureMaximum = 0.0;
  if (in.density) {
    minimum = in.minimum;
    range = in.maximum - in.minimum;
  } else if (in.temperature) {
    range = in.maximum;
  }
  if (in.temperature) temperatureMaximum = in.maximum;
  // The x spacing serves as the path length through a cell in the exponents below; y and z spacing
  // do not enter.
  const double c = display.spacing.x;

  // Maps density to its place in the range: with minimum 1 and maximum 5, a value of 2 gives 0.25.
  // An empty range gives 0 instead of a division by zero.
  const auto densityFraction = [&](double value) { return range > 0.0 ? (value - minimum) / range : 0.0; };
  // A glowing cell's fraction: fire as sampled, temperature over its maximum; -1 for neither.
  const auto glow = [&](std::int32_t x, std::int32_t y, std::int32_t z, std::int64_t i, double& f) {
    // Fire takes precedence: when it is given, temperature is not sampled at all.
    if (in.fire) {
      f = sample(*in.fire, x, y, z, i);
      return f > s.fireThreshold;
    }
    if (in.temperature && temperatureMaximum > 0.0) {
      const double t = sample(*in.temperature, x, y, z, i);
      f = t / temperatureMaximum;
      // The threshold is a temperature (the caller scales it by the maximum), so it is compared
      // with the temperature, not with the fraction.
      return t > s.fireThreshold;
    }
    // Here f keeps the value the caller gave it, so callers must go by the returned flag.
    return false;
  };

  // Opacity pass.
  ForEachLayer(res.z, [&](std::int32_t z) {
    for (std::int32_t y = 0; y < res.y; ++y)
      for (std::int32_t x = 0; x < res.x; ++x) {
        const std::int64_t i = vox.Index(x, y, z);
        VolumeVoxel& v = vox.cells[i];
        Vec2D<double>& sh = shadows.cells[i];
        double f = 0.0;
        if ((in.fire || in.temperature) && glow(x, y, z, i, f)) {
          // With spacing 2 and fraction 0.5, e is 1, so an absorption of 0.7 leaves a
          // transmittance of exp(-0.7), about 0.5. The shadow factor stays 1, so glowing cells
          // cast no shadow.
          const double e = c * f;
          sh.y = e * s.fireEmission;
          v.transmittance = std::exp(-e * s.fireAbsorption);
          continue;
        }
        if (!in.density) continue;
        const double d = densityFraction(sample(*in.density, x, y, z, i));
        // Written as a negated test so that NaN is skipped too. Skipped cells keep the neutral
        // factors and the default voxel.
        if (!(d > s.smokeThreshold)) continue;
        const double e = c * d;
        // Stored as a factor per cell so that a shadow ray can multiply them: two cells of 0.5 let
        // a quarter of the light through.
        if (s.smokeShadowAbsorption > 0.0) sh.x = std::exp(-s.smokeShadowAbsorption * e);
        sh.y = e * s.smokeScattering;
        v.transmittance = std::exp(-e * s.smokeAbsorption);
      }
  });

  // Colour pass.
  ForEachLayer(res.z, [&](std::int32_t z) {
    // One traversal per layer, as stepping changes its state and layers run in parallel. Placement
    // and resolution are overwritten so that its cell indices fit the shadow grid.
    GridTraversal walk;
    if (in.drawSpace) walk = *in.drawSpace;
    walk.placement = display;
    walk.resolution = res;
    for (std::int32_t y = 0; y < res.y; ++y)
      for (std::int32_t x = 0; x < res.x; ++x) {
        const std::int64_t i = vox.Index(x, y, z);
        VolumeVoxel& v = vox.cells[i];
        const Vec2D<double>& sh = shadows.cells[i];
        double f = 0.0;
        // Must make the same choice as the opacity pass, because sh and the transmittance were
        // computed for that choice.
        const bool glowing = (in.fire || in.temperature) && glow(x, y, z, i, f);
        double d = 0.0;
        if (!glowing) {
          if (!in.density) continue;
          d = densityFraction(sample(*in.density, x, y, z, i));
          if (!(d > s.smokeThreshold)) continue;
        }
        const double t = v.transmittance;
        double r = v.r, g = v.g, b = v.b;
        if (glowing) {
          Vec3D<double> colour(f, 0.0, 0.0);
          if (in.blackbody) {
            // For temperature, multiplying by the maximum restores the sampled value that glow
            // divided. Fire has no such value, so its fraction is scaled by 2000: 0.5 looks up
            // 1000.
            colour = in.blackbody->Lookup(in.fire ? f * 2000.0 : f * temperatureMaximum);
          } else if (in.fireGradient) {
            const Vector gc = in.fireGradient->CalcGradientPixel(f);
            colour = Vec3D<double>(gc.x, gc.y, gc.z);
          }
          r = colour.x * sh.y;
          g = colour.y * sh.y;
          b = colour.z * sh.y;
        } else {
          Vec3D<double> base(1.0, 1.0, 1.0);
          if (in.smokeGradient) {
            const Vector gc = in.smokeGradient->CalcGradientPixel(d);
            base = Vec3D<double>(gc.x, gc.y, gc.z);
          }
          // With no lights the smoke shows its own colour dimmed by transmittance, and the
          // scattering factor in sh.y is not applied.
          if (render.lights.empty()) {
            r = base.x * t;
            g = base.y * t;
            b = base.z * t;
          } else {
            Vec3D<double> p = CellToWorld(display, Vec3D<double>(x + 0.5, y + 0.5, z + 0.5));
            p = Vec3D<double>(std::trunc(p.x), std::trunc(p.y), std::trunc(p.z));
            const Vector P(p.x, p.y, p.z);
            for (const RayLight* light : render.lights) {
              Vector k, towards;
              if (!IlluminateRayLight(light, &k, &towards, P, Vector())) continue;
              double T = 1.0;
              // Without shadow absorption the shadow factors are all 1, so the walk could not
              // change T.
              if (s.smokeShadowAbsorption > 0.0) {
                walk.worldStart = p;
                walk.worldEnd = Vec3D<double>(light->pos.x, light->pos.y, light->pos.z);
                ClipSegmentToGrid(walk, Vec3D<double>{0.0, 0.0, 0.0}, true);
                // The first cell is counted before any step. The bounds test comes before each
                // read, since the segment may start or run outside the grid. The walk stops early
                // once T is down to kShadowCutoff, and that T is used as it is.
                do {
                  const VecInt3D& cell = walk.cellIndex;
                  if (cell.x < 0 || cell.y < 0 || cell.z < 0 || cell.x >= res.x || cell.y >= res.y || cell.z >= res.z)
                    break;
                  T *= shadows.cells[shadows.Index(cell.x, cell.y, cell.z)].x;
                } while (walk.NextCell() && T > kShadowCutoff);
              }
              // The transmittance multiplies the running sum, not just the new share. Starting
              // from 0 with t at 0.5, two lights that each add 1 give 0.5 and then 0.75, so the
              // order of the lights affects the result.
              r = (r + k.x * T * base.x) * t;
              g = (g + k.y * T * base.y) * t;
              b = (b + k.z * T * base.z) * t;
            }
            r *= sh.y;
            g *= sh.y;
            b *= sh.y;
          }
        }
        // RenderSliceBitmap multiplies these by 255, so anything above 1 would overshoot the
        // channel.
        v.r = std::min(r, 1.0);
        v.g = std::min(g, 1.0);
        v.b = std::min(b, 1.0);
      }
  });
  voxels_ = std::move(voxels);
  return true;
}

// Reads the sources by linear cell index without resampling, so the display resolution must equal
// that of the leading grid, chosen in the order fire, temperature, density. Another grid with
// fewer cells reads as 0 past its end.
bool SmokeVolumeDrawer::DrawVoxels(const VolumeDrawInput& in) {
  const EGrid<double, double>* grid = in.fire ? in.fire : (in.temperature ? in.temperature : in.density);
  if (!grid || !grid->HasCells()) return false;
  const GridSpace own = in.display ? *in.display : grid->placement;
  if (!(own.resolution == grid->Resolution())) return false;
  return ColourVoxels(in, own, [](const EGrid<double, double>& g, std::int32_t, std::int32_t, std::int32_t,
                                  std::int64_t i) { return i < g.count ? g.cells[i] : 0.0; });
}

// Allows a display space unrelated to the source grids. Each display cell's centre goes to world
// space, then into the source grid's own cells, and is sampled smoothly there.
bool SmokeArbitraryVolumeDrawer::DrawVoxels(const VolumeDrawInput& in) {
  if (!in.display) return false;
  const GridSpace& display = *in.display;
  return ColourVoxels(in, display, [&display](const EGrid<double, double>& g, std::int32_t x, std::int32_t y,
                                              std::int32_t z, std::int64_t) {
    const Vec3D<double> p = CellToWorld(display, Vec3D<double>(x + 0.5, y + 0.5, z + 0.5));
    // The half cell is taken off because whole sample coordinates stand for cell centres. If both
    // spaces agree, cell 3 has its centre at 3.5 and samples at 3.0.
    const Vec3D<double> q = WorldToCell(g.placement, p) - Vec3D<double>(0.5, 0.5, 0.5);
    return g.SampleSmooth(q.x, q.y, q.z);
  });
}

// Needs a successful DrawVoxels before it. The two draw parameters are saved and put back even
// when a slice fails, which is why the loop ends through ok and not by returning.
bool SmokeVolumeDrawer::Draw(BaseDraw* bd, const Vec3D<double>& corner) {
  if (!bd || !voxels_) return false;
  bd->SetLightList(-1);
  const GeData threshold = bd->GetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD);
  const GeData depthMode = bd->GetDrawParam(DRAW_PARAMETER_DEPTH_MODE);
  bd->SetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD, GeData(Real(kSliceAlphaThreshold)));
  bd->SetDrawParam(DRAW_PARAMETER_DEPTH_MODE, GeData(LONG(kSliceDepthMode)));
  bool ok = true;
  // A step of 0 or less would keep the loop from advancing. With depth 10 and step 4 the counters
  // passed on are 9, 5 and 1.
  const std::int32_t step = std::max(sliceStep_, 1);
  for (std::int32_t i = 0; i < depth_ && ok; i += step) ok = RenderSliceBitmap(bd, depth_ - 1 - i, corner);
  bd->SetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD, threshold);
  bd->SetDrawParam(DRAW_PARAMETER_DEPTH_MODE, depthMode);
  return ok;
}

// Paints one layer of voxels_ into a temporary bitmap with an alpha channel and draws it as a
// quad. A false result makes Draw stop.
bool SmokeVolumeDrawer::RenderSliceBitmap(BaseDraw* bd, std::int32_t counter, const Vec3D<double>& corner) {
  // The counter falls during Draw. With flip_ set, slices run from the highest index down, for a
  // viewer on the negative side; otherwise they run from 0 up. Either way the farthest slice comes
  // first.
  const std::int32_t s = flip_ ? counter : depth_ - 1 - counter;
  if (width_ < 1 || height_ < 1 || depth_ < 1) return false;
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) return false;
  BaseBitmap* alpha = nullptr;
  // The alpha channel belongs to bmp, so freeing bmp is enough on each path.
  if (bmp->Init(width_, height_, 24) != IMAGERESULT_OK || !(alpha = bmp->AddChannel(TRUE, TRUE))) {
    BaseBitmap::Free(bmp);
    return false;
  }
  const Grid<VolumeVoxel>& vox = *voxels_;
  const VecInt3D res = vox.Resolution();
  for (std::int32_t y = 0; y < height_; ++y)
    for (std::int32_t x = 0; x < width_; ++x) {
      // Inverse of the constructor's size swap: for axis 1 the rows run along z, for axis 2 the
      // columns do.
      VecInt3D v = axis_ == 0 ? VecInt3D{x, y, s} : (axis_ == 1 ? VecInt3D{x, s, y} : VecInt3D{s, y, x});
      // The drawer's sizes and the voxel grid come from separate inputs, so pixels without a cell
      // are left unset.
      if (v.x >= res.x || v.y >= res.y || v.z >= res.z) continue;
      const VolumeVoxel& c = vox.At(v.x, v.y, v.z);
      bmp->SetPixel(x, y, LONG(c.r * 255.0), LONG(c.g * 255.0), LONG(c.b * 255.0));
      // Alpha is opacity: a transmittance of 0.25 gives 0.75 * 255, stored as 191.
      bmp->SetAlphaPixel(alpha, x, y, LONG((1.0 - c.transmittance) * 255.0));
    }
  const double hx = 0.5 * boxSize_.x / width_, hy = 0.5 * boxSize_.y / height_;
  // The z axis lies along the rows for axis 1 and along the columns for axis 2, hence the
  // different divisor.
  const double hz = axis_ == 1 ? 0.5 * boxSize_.z / height_ : 0.5 * boxSize_.z / width_;
  // Position of the slice along the stacking axis: with a box side of 100, slice 5 of 20 sits at
  // 25.
  const double a = boxSize_[axis_ == 0 ? 2 : (axis_ == 1 ? 1 : 0)] * s / depth_;
  const Vec3D<double>& B = boxSize_;
  Vec3D<double> q[4];
  Vector normal;
  // The corners follow the order of uvs below, with u along the bitmap's columns and v along its
  // rows. Each quad keeps the full box size but is moved back by half a pixel.
  switch (axis_) {
    case 0:
      q[0] = {-hx, -hy, a}, q[1] = {-hx, B.y - hy, a}, q[2] = {B.x - hx, B.y - hy, a}, q[3] = {B.x - hx, -hy, a};
      normal = Vector(0, 0, 1);
      break;
    case 1:
      q[0] = {-hx, a, -hz}, q[1] = {-hx, a, B.z - hz}, q[2] = {B.x - hx, a, B.z - hz}, q[3] = {B.x - hx, a, -hz};
      normal = Vector(0, 1, 0);
      break;
    default:
      q[0] = {a, -hy, -hz}, q[1] = {a, B.y - hy, -hz}, q[2] = {a, B.y - hy, B.z - hz}, q[3] = {a, -hy, B.z - hz};
      normal = Vector(1, 0, 0);
      break;
  }
  Vector points[4], colours[4], normals[4];
  const Vector uvs[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
  for (int k = 0; k < 4; ++k) {
    const Vec3D<double> p = corner + q[k];
    points[k] = Vector(p.x, p.y, p.z);
    colours[k] = Vector(1, 1, 1);
    normals[k] = normal;
  }
  bd->DrawTexture(bmp, points, colours, normals, uvs, 4, kSliceAlphaMode, kSliceTextureFlags);
  BaseBitmap::Free(bmp);
  return true;
}

// ---- one slice of a grid

SliceVolumeDrawer::SliceVolumeDrawer(const Vec3D<double>& boxSize, const Vec3D<double>& resolution,
                                     std::int32_t resolutionX, std::int32_t resolutionY, std::int32_t sliceStep)
    : VolumeDrawer(boxSize, resolution, resolutionX, resolutionY, sliceStep, nullptr) {}

// Stores the pointers without taking ownership, so the grids and the gradient must live until Draw
// is done. The sizes are swapped in place: 10, 20, 30 becomes 10, 30, 20 for axis 1, and a second
// call would swap them back, so call it once per drawer.
void SliceVolumeDrawer::Setup(const EGrid<double, double>* grid, const EGrid<double, double>* second,
                              const EGrid<double, double>* third, double p, std::int32_t axis,
                              double sliceCoordinate, const Gradient* gradient) {
  grid_ = grid;
  gradient_ = gradient;
  second_ = second;
  third_ = third;
  p_ = p;
  sliceCoordinate_ = sliceCoordinate;
  const std::int32_t w = width_, h = height_, d = depth_;
  axis_ = std::clamp(axis, 0, 2);
  if (axis_ == 1) {
    height_ = d;
    depth_ = h;
  } else if (axis_ == 2) {
    width_ = d;
    depth_ = w;
  }
}

// Maps a sample to a colour from 0 to 255 and a transparency from 0 to 1, with kind being the
// grid's layout code. Kinds that set no transparency keep the default of Texel. Kind 4 without a
// gradient falls through to the plain grey ramp.
SliceVolumeDrawer::Texel SliceVolumeDrawer::Colour(std::int32_t kind, double value, double minimum, double maximum,
                                                   double second, double secondMaximum, double third,
                                                   double thirdMaximum, const Gradient* gradient) {
  const auto ratio = [](double v, double m) { return m != 0.0 ? v / m : 0.0; };
  Texel t;
  if (kind == 4 && gradient) {
    const double at = ratio(value - minimum, maximum);
    const Vector gc = gradient->CalcGradientPixel(at);
    t.colour = Vec3D<double>(gc.x, gc.y, gc.z) * 255.0;
    // Warm cells show and cold ones vanish; the other way round the slice would hide exactly the
    // heat it is drawn for.
    t.transparency = at >= 0.01 ? 0.0 : 1.0;
    for (int a = 0; a < 3; ++a) t.colour[a] = std::clamp(t.colour[a], 0.0, 255.0);
    return t;
  }
  switch (kind) {
    // The value doubles as transparency: 0.25 gives grey 191.25 at three quarters opacity, and
    // from 1 upwards nothing shows.
    case 0:
    case 1:
    case 2:
      if (value >= 1.0) {
        t.colour = {0, 0, 0};
        t.transparency = 1.0;
      } else {
        const double grey = (1.0 - value) * 255.0;
        t.colour = {grey, grey, grey};
        t.transparency = value;
      }
      break;
    case 7:
      t.colour = Vec3D<double>(ratio(value, maximum), ratio(second, secondMaximum), ratio(third, thirdMaximum)) * 255.0;
      break;
    // Only the sign counts. Zero is opaque white and negative opaque red, while positive gets blue
    // with full transparency.
    case 13:
    case 14:
      t.colour = value > 0.0 ? Vec3D<double>(0, 0, 255) : (value == 0.0 ? Vec3D<double>(255, 255, 255) : Vec3D<double>(255, 0, 0));
      t.transparency = value > 0.0 ? 1.0 : 0.0;
      break;
    // Shows magnitude, so -3 with a maximum of 6 is mid grey; in the default case a negative ratio
    // would be clamped to black.
    case 17: {
      const double grey = std::abs(ratio(value, maximum)) * 255.0;
      t.colour = {grey, grey, grey};
      break;
    }
    default: {
      const double grey = ratio(value, maximum) * 255.0;
      t.colour = {grey, grey, grey};
      break;
    }
  }
  (void)minimum;
  // Samples can lie outside the grid's recorded range, and Draw casts these numbers straight to
  // pixel values.
  for (int a = 0; a < 3; ++a) t.colour[a] = std::clamp(t.colour[a], 0.0, 255.0);
  return t;
}

// Needs Setup first. Unlike the stacked version it samples the grid for each pixel, so the cut may
// lie between two layers.
bool SliceVolumeDrawer::Draw(BaseDraw* bd, const Vec3D<double>& corner) {
  if (!bd || !grid_ || !grid_->HasCells()) return false;
  if (width_ < 1 || height_ < 1) return false;
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) return false;
  BaseBitmap* alpha = nullptr;
  if (bmp->Init(width_, height_, 24) != IMAGERESULT_OK || !(alpha = bmp->AddChannel(TRUE, TRUE))) {
    BaseBitmap::Free(bmp);
    return false;
  }
  // Depends on the main grid's layout and is used for the second and third grids as well.
  const Vec3D<double> offset = GetCellSampleOffset(*grid_);
  // p_ is a fraction of the depth: 0.5 of 40 layers samples at 20, before the offset is added.
  const double pd = p_ * depth_;
  const auto sampleOf = [&](const EGrid<double, double>* g, const Vec3D<double>& at) {
    // A missing or empty grid reads as 0, so its colour channel stays dark.
    return g && g->HasCells() ? g->SampleSmooth(at.x, at.y, at.z) : 0.0;
  };
  for (std::int32_t y = 0; y < height_; ++y)
    for (std::int32_t x = 0; x < width_; ++x) {
      const Vec3D<double> v = axis_ == 0 ? Vec3D<double>(x, y, pd)
                                         : (axis_ == 1 ? Vec3D<double>(x, pd, y) : Vec3D<double>(pd, y, x));
      const Vec3D<double> at = v + offset;
      const Texel t = Colour(grid_->layout, sampleOf(grid_, at), grid_->minValue, grid_->maxValue,
                             sampleOf(second_, at), second_ ? second_->maxValue : 0.0, sampleOf(third_, at),
                             third_ ? third_->maxValue : 0.0, gradient_);
      bmp->SetPixel(x, y, LONG(t.colour.x), LONG(t.colour.y), LONG(t.colour.z));
      bmp->SetAlphaPixel(alpha, x, y, LONG((1.0 - t.transparency) * 255.0));
    }
  const Vec3D<double>& B = boxSize_;
  // The same fraction places the quad in the box, which keeps the picture and its position in
  // step. These corners carry no half-pixel shift.
  const double a = B[axis_ == 0 ? 2 : (axis_ == 1 ? 1 : 0)] * p_;
  Vec3D<double> q[4];
  switch (axis_) {
    case 0: q[0] = {0, 0, a}, q[1] = {0, B.y, a}, q[2] = {B.x, B.y, a}, q[3] = {B.x, 0, a}; break;
    case 1: q[0] = {0, a, 0}, q[1] = {0, a, B.z}, q[2] = {B.x, a, B.z}, q[3] = {B.x, a, 0}; break;
    default: q[0] = {a, 0, 0}, q[1] = {a, B.y, 0}, q[2] = {a, B.y, B.z}, q[3] = {a, 0, B.z}; break;
  }
  Vector points[4];
  const Vector uvs[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
  for (int k = 0; k < 4; ++k) {
    const Vec3D<double> p = corner + q[k];
    points[k] = Vector(p.x, p.y, p.z);
  }
  bd->DrawTexture(bmp, points, nullptr, nullptr, uvs, 4, kSliceAlphaMode, kSliceTextureFlags);
  BaseBitmap::Free(bmp);
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// The host's ray driver with a volume material that integrates as OpenVDB's tools::VolumeRender
// does, beside tools::VolumeRender itself: a 128-cubed fBm smoke, 640 x 480, the same camera,
// directional light, primary step 1 voxel, shadow step 3 voxels, cut-off 0.005, scattering 1.5,
// absorption 0.1, light gain 0.2. Ours clips each segment with ClipSegmentToGrid and samples the
// dense grid with Grid::SampleSmooth; OpenVDB walks its sparse tree. Both with 8 threads and with
// 1. Prints both times, the ratio (ours / OpenVDB) and the RMSE between the two images.
//
// Voxel (i, j, k) of OpenVDB sits at world (i, j, k); our cell (i, j, k) spans [i - 0.5, i + 0.5),
// so both sample the same values at the same world points.
#include <benchmark/benchmark.h>
#include <openvdb/io/File.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/RayIntersector.h>
#include <openvdb/tools/RayTracer.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "volume_smoke.h"
#include "core/grid.h"
#include "core/grid_sampling.h"
#include "core/ray_segments.h"
#include "host/base_bitmap.h"
#include "host/c4d_noise.h"
#include "host/render.h"
#include "host/threads.h"
#include "hostkit/doc_fixture.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;
using DGrid = EGrid<double, double>;
using benchsmoke::kCells;
using benchsmoke::kEye;
using benchsmoke::TheSmoke;

constexpr LONG kWidth = 640, kHeight = 480;
constexpr LONG kBenchMaterial = 1999701;
constexpr double kPrimaryStep = 1.0, kShadowStep = 3.0, kCutOff = 0.005, kGain = 0.2;
const openvdb::Vec3d kLightDir = openvdb::Vec3d(0.3, 0.3, 0.0).unit();
constexpr double kLightColour = 0.7, kScattering = 1.5, kAbsorption = 0.1;

// tools::VolumeRender's integration on our dense grid, along the segment the driver hands over.
class BenchVolume : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC; }
  void CalcTransparency(BaseMaterial*, VolumeData* vd) override { vd->trans = Vector(1.0); }
  void CalcVolumetric(BaseMaterial*, VolumeData* vd) override {
    const DGrid& g = *TheSmoke().grid;
    GridTraversal t;
    t.placement = g.placement;
    t.resolution = g.Resolution();
    t.worldStart = Vec3D<double>{vd->p.x, vd->p.y, vd->p.z};
    t.worldEnd = Vec3D<double>{vd->back_p.x, vd->back_p.y, vd->back_p.z};
    vd->col = Vector();
    vd->trans = Vector(1.0);
    if (!ClipSegmentToGrid(t, Vec3D<double>{1, 1, 1}, false)) return;
    // Sample coordinates are cell coordinates less half a cell; distances run from the eye.
    const Vec3D<double> half{0.5, 0.5, 0.5};
    const Vec3D<double> eye = Mul(Vec3D<double>{vd->ray->p.x, vd->ray->p.y, vd->ray->p.z} - g.placement.scaledOrigin,
                                  g.placement.invCellSize) - half;
    const Vec3D<double> a = t.cellStart - half, b = t.cellEnd - half;
    const Vec3D<double> dir = (b - a) / Length(b - a);
    const double t0 = Length(a - eye), t1 = Length(b - eye);
    const double ext = -(kScattering + kAbsorption), albedo = kLightColour * kScattering / (kScattering + kAbsorption);
    const Vec3D<double> light{kLightDir.x(), kLightDir.y(), kLightDir.z()};
    double lumi = 0.0, trans = 1.0;
    for (double pt = kPrimaryStep * std::ceil(t0 / kPrimaryStep); pt <= t1; pt += kPrimaryStep) {
      const Vec3D<double> p = eye + dir * pt;
      const double density = g.SampleSmooth(p.x, p.y, p.z);
      if (density < kCutOff) continue;
      const double dT = std::exp(ext * density * kPrimaryStep);
      double sTrans = 1.0;
      GridTraversal s;
      s.placement = g.placement;
      s.resolution = t.resolution;
      s.worldStart = Vec3D<double>{};
      const Vec3D<double> cell = p + half;
      Vec3D<double> from = cell, to = cell + light * (4.0 * kCells);
      if (ClipSegmentToBox(from, to, Vec3D<double>{1e-7, 1e-7, 1e-7},
                           Vec3D<double>{kCells - 1e-7, kCells - 1e-7, kCells - 1e-7}, Vec3D<double>{1, 1, 1})) {
        // A shadow ray starts just past its origin, as OpenVDB's rays do (their first time is 1e-9).
        const double s0 = std::max(Length(from - cell), 1e-9), s1 = Length(to - cell);
        for (double st = kShadowStep * std::ceil(s0 / kShadowStep); st <= s1; st += kShadowStep) {
          const Vec3D<double> q = p + light * st;
          const double d = g.SampleSmooth(q.x, q.y, q.z);
          if (d < kCutOff) continue;
          sTrans *= std::exp(ext * d * kShadowStep / (1.0 + st * kGain));
          if (3.0 * sTrans * sTrans < kCutOff) break;
        }
      }
      lumi += albedo * sTrans * trans * (1.0 - dT);
      trans *= dT;
      if (3.0 * trans * trans < kCutOff) break;
    }
    vd->col = Vector(lumi);
    vd->trans = Vector(trans);
  }
};

// The smoke's box with the bench material, the camera of OpenVDB's default at kEye looking along -z.
struct Scene {
  hostkit::DocFixture f;
  Scene() { benchsmoke::StageSmoke(f, kBenchMaterial, hostkit::AllocData<BenchVolume>); }
  std::vector<Vector> Render() {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, kWidth);
    rdata.SetLong(RDATA_YRES, kHeight);
    std::vector<Vector> px;
    hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px);
    return px;
  }
};

Scene& TheScene() {
  static Scene s;
  return s;
}

std::vector<float> RenderVdb(int threads) {
  using Intersector = openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid>;
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  openvdb::tools::Film film(kWidth, kHeight);
  openvdb::tools::PerspectiveCamera camera(film, openvdb::Vec3d(0.0), kEye);
  Intersector inter(*TheSmoke().vdb);
  openvdb::tools::VolumeRender<Intersector> renderer(inter, camera);
  renderer.setPrimaryStep(kPrimaryStep);
  renderer.setShadowStep(kShadowStep);
  renderer.setCutOff(kCutOff);
  renderer.setLightGain(kGain);
  renderer.setLightDir(kLightDir.x(), kLightDir.y(), kLightDir.z());
  renderer.render(threads > 1);
  std::vector<float> out;
  for (size_t j = 0; j < film.height(); ++j)
    for (size_t i = 0; i < film.width(); ++i) out.push_back(film.pixel(i, j).r);
  return out;
}

void BM_Ours(benchmark::State& st, int threads) {
  TheSmoke();
  hostimpl::SetCPUCount(threads);
  for (auto _ : st) benchmark::DoNotOptimize(TheScene().Render().data());
  hostimpl::SetCPUCount(0);
}

void BM_OpenVdb(benchmark::State& st, int threads) {
  TheSmoke();
  for (auto _ : st) benchmark::DoNotOptimize(RenderVdb(threads).data());
}

BENCHMARK_CAPTURE(BM_Ours, 8Threads, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, 8Threads, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ours, 1Thread, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OpenVdb, 1Thread, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  if (medians.empty()) return 1;
  std::printf("\nSmoke: %d^3 cells, %.1f%% above zero; image %ld x %ld. Medians of the runs above.\n", kCells,
              100.0 * TheSmoke().occupied, long(kWidth), long(kHeight));
  for (const char* key : {"8Threads", "1Thread"}) {
    auto a = medians.find(std::string("BM_Ours/") + key), b = medians.find(std::string("BM_OpenVdb/") + key);
    if (a != medians.end() && b != medians.end())
      std::printf("%-9s ours %9.2f ms, OpenVDB %9.2f ms, ratio %.3f\n", key, a->second * 1e-6, b->second * 1e-6,
                  a->second / b->second);
  }
  hostimpl::SetCPUCount(8);
  const std::vector<Vector> ours = TheScene().Render();
  hostimpl::SetCPUCount(0);
  const std::vector<float> vdb = RenderVdb(8);
  double sum = 0.0, peak = 0.0, largest = 0.0;
  for (size_t i = 0; i < vdb.size() && i < ours.size(); ++i) {
    const double d = ours[i].x - double(vdb[i]);
    sum += d * d;
    peak = std::max(peak, double(vdb[i]));
    largest = std::max(largest, std::abs(d));
  }
  std::printf("Image RMSE %.3e (brightest OpenVDB pixel %.3f), largest pixel difference %.3e\n",
              std::sqrt(sum / double(vdb.size())), peak, largest);
  // Both images, for a look.
  for (int which = 0; which < 2; ++which) {
    BaseBitmap* bmp = BaseBitmap::Alloc();
    if (bmp && bmp->Init(kWidth, kHeight, 24) == IMAGERESULT_OK) {
      for (LONG y = 0; y < kHeight; ++y)
        for (LONG x = 0; x < kWidth; ++x) {
          const size_t i = size_t(y) * size_t(kWidth) + size_t(x);
          const UCHAR v = hostimpl::ToByte(which == 0 ? ours[i].x : double(vdb[i]));
          bmp->SetPixel(x, y, v, v, v);
        }
      bmp->Save(Filename(which == 0 ? "volume_render_ours.png" : "volume_render_openvdb.png"), FILTER_PNG);
    }
    BaseBitmap::Free(bmp);
  }
  // The same grid for vdb_render (libopenvdb-tools), as a cross-check of the peer's time and image.
  openvdb::GridPtrVec grids{TheSmoke().vdb};
  openvdb::io::File("volume_render_smoke.vdb").write(grids);
  std::printf("Cross-check: vdb_render volume_render_smoke.vdb smoke.png -res %ldx%ld -cpus N -translate %g,%g,%g "
              "-rotate 0,0,0 -v\n", long(kWidth), long(kHeight), kEye.x(), kEye.y(), kEye.z());
  gDelete(TheSmoke().grid);
  return 0;
}

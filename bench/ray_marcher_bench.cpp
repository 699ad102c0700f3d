// The gas ray marcher on the host's ray driver beside OpenVDB's tools::VolumeRender: the 128-cubed
// fBm smoke of the volume benchmarks, 640 x 480, one light (ours: a far point light along
// VolumeRender's light direction), the same camera. Per frame, with 1, 2 and 8 threads:
//   (a) ours with scattering maps: precomputation and render; fine step 1 cell, coarse 2.5, map
//       step 1 cell, no host shadows, no jitter;
//   (b) ours with the coarse step equal to the fine one;
//   (c) tools::VolumeRender, primary and shadow step 1 voxel.
// Prints ms per frame (medians), the ratio (a) / (c), the CPU time of all the process's threads per
// frame of (a) (on a busy machine the work per thread says more than the wall time), and each
// image's RMSE against its own image at a 0.1-cell step and a hash of the bits of (a) and (b).
#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/RayIntersector.h>
#include <openvdb/tools/RayTracer.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/gradient.h"
#include "host/render.h"
#include "host/threads.h"
#include "hostkit/doc_fixture.h"
#include "rendering/ray_marcher.h"
#include "volume_smoke.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;
using benchsmoke::kCells;
using benchsmoke::kEye;
using benchsmoke::TheSmoke;

// Puts a gas ray marcher behind a material's render callbacks, so that a normal host render drives
// it, and times that against a direct OpenVDB render. Scene::Render publishes the settings through
// g_settings, the host then calls MarcherMaterial, whose InitRender precomputes from the shared
// Density channel and whose CalcVolumetric marches each ray segment. The smoke, the scene and the
// channel are built once on first use and shared by later runs. The benchmarks fill the medians
// and the CPU totals first; main then prints the table and renders the finer images untimed.
constexpr LONG kWidth = 640, kHeight = 480;
constexpr LONG kMarcherMaterial = 1999702;
// One unit vector serves both renderers: RenderVdb passes it as the light direction, and Scene
// places its point light along it. Changing it here keeps the two lit alike.
const openvdb::Vec3d kLightDir = openvdb::Vec3d(0.3, 0.3, 0.0).unit();
constexpr double kLightColour = 0.7, kScattering = 1.5, kAbsorption = 0.1;

// Knots at positions 0 and 1 run from one grey to the other, so Ramp(0, 1) rises and Ramp(1, 1) is
// a constant one.
Gradient Ramp(double from, double to) {
  Gradient g;
  g.InsertKnot(GradientKnot{Vector(from), 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{Vector(to), 1.0, 1.0, 0.5});
  return g;
}

// The material settings of a variant: steps in cells.
BaseContainer Settings(double fine, double coarse, double mapFine) {
  // The same function fills the timed settings and the finer reference ones, so these differ only
  // in the three steps given.
  BaseContainer bc;
  for (LONG id : {2252, 2303, 2602, 2651, 2701, 2754}) bc.SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, Ramp(0, 1)));
  bc.SetData(2227, GeData(CUSTOMDATATYPE_GRADIENT, Ramp(1, 1)));
  bc.SetReal(2154, fine);
  bc.SetReal(2155, coarse);
  bc.SetReal(2451, mapFine);
  // The map's second step stays 2.5 times its first in every variant. CoarseIsFine therefore
  // equalises only the steps along the view ray, 1.0 and 1.0, while this one is still 2.5.
  bc.SetReal(2452, 2.5 * mapFine);
  for (LONG jitter : {2153, 2450, 2503}) bc.SetReal(jitter, 0.0);
  bc.SetBool(2500, FALSE);
  bc.SetBool(2159, FALSE);
  bc.SetBool(2250, TRUE);
  bc.SetLong(2353, 0);  // isotropic
  // Extinction is scattering plus absorption, here 1.5 + 0.1 = 1.6. VolumeRender takes the two
  // parts separately and adds them itself, so both sides must come from the same constants.
  bc.SetReal(2351, kScattering + kAbsorption);
  bc.SetReal(2352, kScattering);
  bc.SetReal(2453, kScattering + kAbsorption);
  return bc;
}

// Builds the channel on the first call and hands the same one to every later InitRender, so the
// copy of the cells is paid once and not per frame. It lives until the process ends.
RenderScalarChannel* Density() {
  static RenderScalarChannel* c = [] {
    const RenderGrid& s = *TheSmoke().grid;
    RenderScalarChannel* d = CreateRenderScalarChannel(s.Resolution(), s.placement.origin, 1.0f, 60);
    d->GetGrid(0)->CopyCells(s);
    // The value range is written by hand after the copy, as 0 to 1.
    d->GetGrid(0)->minValue = 0.0;
    d->GetGrid(0)->maxValue = 1.0;
    return d;
  }();
  return c;
}

// The way settings reach the material, which the host creates itself. Scene::Render sets it before
// each render and InitRender dereferences it, so the container must outlive the render.
const BaseContainer* g_settings = nullptr;

class MarcherMaterial : public MaterialData {
 public:
  LONG GetRenderInfo(BaseMaterial*) override { return VOLUMEINFO_VOLUMETRIC; }
  LONG InitRender(BaseMaterial*, const InitRenderStruct& irs) override {
    // A new marcher for each render, so the precomputation falls inside every timed frame.
    marcher_ = std::make_unique<RayMarcher>(nullptr, nullptr);
    RenderSources src;
    src.density = Density();
    // A failed precomputation does not stop the render: the flag stays false and CalcVolumetric
    // leaves the ray unchanged.
    ok_ = marcher_->PrecomputeFrom(irs, *g_settings, src);
    return INITRENDERRESULT_OK;
  }
  void FreeRender(BaseMaterial*) override {
    // Finish comes before the marcher is destroyed. The test covers a call with no marcher, as
    // when InitRender has not run.
    if (marcher_) marcher_->Finish();
    marcher_.reset();
  }
  // The surface lets everything through, so what is seen of the object comes from CalcVolumetric
  // alone.
  void CalcTransparency(BaseMaterial*, VolumeData* vd) override { vd->trans = Vector(1.0); }
  void CalcVolumetric(BaseMaterial*, VolumeData* vd) override {
    // No added colour and full transmittance are set first, so the early return below means an
    // empty volume.
    vd->col = Vector();
    vd->trans = Vector(1.0);
    if (!ok_) return;
    RaySegment s;
    // The segment runs from the point where the ray enters, p, to back_p, the far end the host
    // gives.
    MakeRaySegment(s, Vec3D<double>{vd->p.x, vd->p.y, vd->p.z}, Vec3D<double>{vd->back_p.x, vd->back_p.y, vd->back_p.z});
    MarchResult r;
    marcher_->MarchRay(r, s, *vd);
    vd->col = Vector(r.colour.x, r.colour.y, r.colour.z);
    vd->trans = Vector(r.transmittance.x, r.transmittance.y, r.transmittance.z);
  }

 private:
  std::unique_ptr<RayMarcher> marcher_;
  bool ok_ = false;
};

struct Scene {
  hostkit::DocFixture f;
  Scene() {
    benchsmoke::StageSmoke(f, kMarcherMaterial, hostkit::AllocData<MarcherMaterial>);
    BaseObject* light = f.Add(Olight, "light");
    const double far = 1.0e5;
    // 63.5 is the middle of cells 0 to 127. At 100,000 units away the direction to the light
    // changes by only about 0.001 radian between the centre and a corner of the cube (111 /
    // 100,000), so the point light acts almost like VolumeRender's directional one.
    light->SetMg(MatrixMove(Vector(63.5 + kLightDir.x() * far, 63.5 + kLightDir.y() * far, 63.5 + kLightDir.z() * far)));
    light->GetDataInstance()->SetVector(LIGHT_COLOR, Vector(kLightColour));
  }
  // Renders one frame and returns the red channel, one number per pixel. Light, ramps and
  // coefficients are grey, so one channel is enough, and RenderVdb returns its red too.
  std::vector<double> Render(const BaseContainer& settings) {
    g_settings = &settings;
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, kWidth);
    rdata.SetLong(RDATA_YRES, kHeight);
    std::vector<Vector> px;
    hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px);
    std::vector<double> out;
    out.reserve(px.size());
    for (const Vector& v : px) out.push_back(v.x);
    return out;
  }
};

Scene& TheScene() {
  static Scene s;
  return s;
}

// Static, because Render keeps the address in g_settings beyond the call.
const BaseContainer& WithMaps() {
  static const BaseContainer bc = Settings(1.0, 2.5, 1.0);
  return bc;
}
const BaseContainer& CoarseIsFine() {
  static const BaseContainer bc = Settings(1.0, 1.0, 1.0);
  return bc;
}

std::vector<double> RenderVdb(int threads, double step) {
  using Intersector = openvdb::tools::VolumeRayIntersector<openvdb::FloatGrid>;
  // The limit holds while this object lives, so it ends with the function and does not reach the
  // marcher's runs.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  openvdb::tools::Film film(kWidth, kHeight);
  openvdb::tools::PerspectiveCamera camera(film, openvdb::Vec3d(0.0), kEye);
  Intersector inter(*TheSmoke().vdb);
  openvdb::tools::VolumeRender<Intersector> renderer(inter, camera);
  renderer.setPrimaryStep(step);
  renderer.setShadowStep(step);
  renderer.setScattering(kScattering, kScattering, kScattering);
  renderer.setAbsorption(kAbsorption, kAbsorption, kAbsorption);
  renderer.setLightColor(kLightColour, kLightColour, kLightColour);
  renderer.setLightDir(kLightDir.x(), kLightDir.y(), kLightDir.z());
  // With one thread the renderer takes its serial path and does not go through TBB's parallel
  // loop.
  renderer.render(threads > 1);
  std::vector<double> out;
  // Copies row by row, 640 x 480 = 307,200 values.
  for (size_t j = 0; j < film.height(); ++j)
    for (size_t i = 0; i < film.width(); ++i) out.push_back(film.pixel(i, j).r);
  return out;
}

double ProcessCpuMs() {
  timespec ts{};
  // This clock adds up the time of all threads in the process: eight threads busy for 100 ms count
  // as 800 ms.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// CPU ms of (a) summed over every run and frame, by thread count.
std::map<int, std::pair<double, long>>& WithMapsCpu() {
  // Holds the summed milliseconds and the frame count under each thread count. The library may
  // call a benchmark function several times, so the entries accumulate, and main divides them into
  // a mean, not a median.
  static std::map<int, std::pair<double, long>> m;
  return m;
}

void BM_OursWithMaps(benchmark::State& st, int threads) {
  // The smoke and the scene are built here, before the CPU clock is read, so their setup counts
  // neither as frame time nor as thread time.
  TheSmoke();
  TheScene();
  hostimpl::SetCPUCount(threads);
  const double cpu0 = ProcessCpuMs();
  for (auto _ : st) benchmark::DoNotOptimize(TheScene().Render(WithMaps()).data());
  auto& [ms, frames] = WithMapsCpu()[threads];
  ms += ProcessCpuMs() - cpu0;
  frames += long(st.iterations());
  // Leaves the count at 0, as every user of it here does, so this run's thread count does not
  // carry over to the next.
  hostimpl::SetCPUCount(0);
}

void BM_OursCoarseIsFine(benchmark::State& st, int threads) {
  TheSmoke();
  hostimpl::SetCPUCount(threads);
  for (auto _ : st) benchmark::DoNotOptimize(TheScene().Render(CoarseIsFine()).data());
  hostimpl::SetCPUCount(0);
}

// The thread count goes to RenderVdb, which sets TBB's limit itself. Building the camera, film and
// intersector is timed with the frame.
void BM_OpenVdb(benchmark::State& st, int threads) {
  TheSmoke();
  for (auto _ : st) benchmark::DoNotOptimize(RenderVdb(threads, 1.0).data());
}

// The name argument becomes the part after the slash, as in BM_OursWithMaps/8Threads, and main
// looks the medians up by that text. Wall time is used because the work runs on several threads.
#define PTL_MARCHER_BENCH(threads, name)                                                                     \
  BENCHMARK_CAPTURE(BM_OursWithMaps, name, threads)->Unit(benchmark::kMillisecond)->UseRealTime();        \
  BENCHMARK_CAPTURE(BM_OursCoarseIsFine, name, threads)->Unit(benchmark::kMillisecond)->UseRealTime();    \
  BENCHMARK_CAPTURE(BM_OpenVdb, name, threads)->Unit(benchmark::kMillisecond)->UseRealTime();
PTL_MARCHER_BENCH(8, 8Threads)
PTL_MARCHER_BENCH(2, 2Threads)
PTL_MARCHER_BENCH(1, 1Thread)

double Rmse(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  // Compares only the shared length, and two empty images give 0. For {1, 2} against {1, 4} the
  // sum is 4, the mean 2 and the result 1.414.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

// FNV-1a over the bits of an image: a change of speed must leave the picture's bits alone.
std::uint64_t Bits(const std::vector<double>& image) {
  std::uint64_t h = 14695981039346656037ull;
  for (const double v : image) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    // Takes the lowest byte first by shifting, so the hash does not depend on the machine's byte
    // order. Hashing bits also tells 0.0 from -0.0.
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 1099511628211ull;
  }
  return h;
}

std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string before = Load();
  const auto medians = benchsupport::RunForMedians(argc, argv, 3);
  if (medians.empty()) return 1;
  std::printf("\nSmoke: %d^3 cells, %.1f%% above zero; image %ld x %ld; load average before %s, after %s.\n", kCells,
              100.0 * TheSmoke().occupied, long(kWidth), long(kHeight), before.c_str(), Load().c_str());
  std::printf("%-15s %14s %14s %14s %10s %16s\n", "threads", "(a) maps ms", "(b) c=f ms", "(c) VDB ms", "(a)/(c)",
              "(a) thread-ms");
  for (const std::string& mode : benchsupport::Modes(medians))
    for (const char* key : {"1Thread", "2Threads", "8Threads"}) {
      auto a = medians.find(mode + "BM_OursWithMaps/" + key);
      auto b = medians.find(mode + "BM_OursCoarseIsFine/" + key);
      auto c = medians.find(mode + "BM_OpenVdb/" + key);
      // A row needs all three medians, so a run filtered down to some of the benchmarks prints
      // only complete rows.
      if (a == medians.end() || b == medians.end() || c == medians.end()) continue;
      // The first character of the key gives the thread count under which the CPU time was stored.
      const auto cpu = WithMapsCpu().find(key[0] == '1' ? 1 : key[0] == '2' ? 2 : 8);
      // The CPU totals are not split by mode, so only rows without a mode prefix show them; the
      // others print 0.0.
      const double threadMs =
          mode.empty() && cpu != WithMapsCpu().end() && cpu->second.second > 0 ? cpu->second.first / double(cpu->second.second) : 0.0;
      std::printf("%-15s %14.1f %14.1f %14.1f %10.3f %16.1f\n", (mode + key).c_str(), a->second * 1e-6,
                  b->second * 1e-6, c->second * 1e-6, a->second / c->second, threadMs);
    }
  // Each image against its own at a 0.1-cell step.
  hostimpl::SetCPUCount(8);
  const std::vector<double> a = TheScene().Render(WithMaps());
  const std::vector<double> b = TheScene().Render(CoarseIsFine());
  // The steps shrink tenfold but keep their proportions: 0.25 / 0.1 is still 2.5 for (a), and (b)
  // stays at equal steps. Each error thus measures step size, not a change of method.
  const BaseContainer fineA = Settings(0.1, 0.25, 0.1), fineB = Settings(0.1, 0.1, 0.1);
  const std::vector<double> aRef = TheScene().Render(fineA);
  const std::vector<double> bRef = TheScene().Render(fineB);
  hostimpl::SetCPUCount(0);
  const std::vector<double> c = RenderVdb(8, 1.0), cRef = RenderVdb(8, 0.1);
  std::printf("RMSE against the 0.1-cell image: (a) %.3e  (b) %.3e  (c) %.3e\n", Rmse(a, aRef), Rmse(b, bRef),
              Rmse(c, cRef));
  std::printf("Image bits: (a) %016llx  (b) %016llx\n", static_cast<unsigned long long>(Bits(a)),
              static_cast<unsigned long long>(Bits(b)));
  return 0;
}

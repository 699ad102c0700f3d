// The volume drawer's shadow walks beside OpenVDB's math::DDA on the same segments, and a whole redraw, on 1 and 8 threads.
//
// A 128^3 plume (a soft column of smoke rising from a disc) drawn at divider 2 (64^3 display cells)
// with one light: every smoke cell walks from its lit centre towards the light through the shadow
// grid, multiplying transmittances until the border or 0.001. BM_OurWalks runs those walks with the
// drawer's own cell walk (ClipSegmentToGrid, GridTraversal::NextCell); BM_VdbDDA the same segments
// with openvdb::math::DDA<Ray<double>, 0> over the same transmittance array; both cut the segments
// into fixed chunks that the threads take. BM_Redraw is one whole drawing: the voxels of the display
// space (opacity and colour passes, shadow walks included) and the slice bitmaps drawn into a view.
#include <openvdb/math/DDA.h>
#include <openvdb/math/Ray.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channels/channel_display.h"
#include "channels/volume_drawers.h"
#include "host/render.h"
#include "host/threads.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/draw_recorder.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using KELM_RENDERING::CellToWorld;
using KELM_RENDERING::ClipSegmentToGrid;
using KELM_RENDERING::GridTraversal;
using KELM_RENDERING::WorldToCell;

// The drawer's shadow walk is timed against OpenVDB's DDA on identical work, followed by a
// complete redraw. A single shared plume supplies the density, a coarser display space, one shadow
// transmittance per display cell and one segment to the light per smoky cell. Both walk benchmarks
// feed those segments through the same chunking helper and multiply the same array, so they differ
// only in how they find the next cell. The redraw uses just the plume's density and display space
// and lets the drawer do its own shading. The entry point turns the median times into nanoseconds
// per walk and ratios.
constexpr int kN = 128;
constexpr double kCell = 10.0;
constexpr double kShadowAbsorption = 0.03;  // the channel's default 1020
constexpr double kThreshold = 0.01;
// The light lies outside the plume's box, which spans -640 to 640 in x and z and 0 to 1280 in y,
// so a walk that is not cut off early runs to the border.
const Vec3D<double> kLight(-1300.0, 1900.0, -200.0);
// The chunk count does not depend on the thread count, so one and eight threads add up the same
// partial sums.
constexpr int kChunks = 256;

struct Plume {
  EGrid<double, double> density;
  GridSpace display;
  std::vector<double> shadow;  // display cells' shadow transmittance
  // One entry per display cell above the threshold, from that cell to the light. Its size is the
  // divisor for the time per walk.
  std::vector<std::pair<Vec3D<double>, Vec3D<double>>> segments;

  Plume()
      : density(VecInt3D{kN, kN, kN}, Vec3D<double>(kN * kCell, kN * kCell, kN * kCell), float(kCell), 3,
                Vec3D<double>(-kN * kCell / 2, 0.0, -kN * kCell / 2)) {
    for (int z = 0; z < kN; ++z)
      for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
          // The half cell puts the axis between cells 63 and 64, which get -0.5 and 0.5, so the
          // column is symmetric.
          const double dx = x - kN / 2 + 0.5, dz = z - kN / 2 + 0.5;
          // The radius is in cells: 8 at the bottom and 28 at y = 100. Density at that radius is
          // exp(-2), about 0.135.
          const double radius = 8.0 + 0.2 * y;  // widening as it rises
          const double r2 = (dx * dx + dz * dz) / (radius * radius);
          density.At(x, y, z) = std::exp(-2.0 * r2) * (y < kN - 8 ? 1.0 : 0.0);
        }
    display = DrawSpaceFromGrid(density, 2);
    const VecInt3D r = display.resolution;
    // Cells without smoke keep 1.0, which leaves a walk's product unchanged.
    shadow.assign(std::size_t(r.x) * r.y * r.z, 1.0);
    const double c = display.spacing.x;
    for (int z = 0; z < r.z; ++z)
      for (int y = 0; y < r.y; ++y)
        for (int x = 0; x < r.x; ++x) {
          const Vec3D<double> p = CellToWorld(display, Vec3D<double>(x + 0.5, y + 0.5, z + 0.5));
          // Samples sit at cell centres, hence the half cell taken off. The first display cell's
          // centre is density cell coordinate 1.0, which becomes 0.5, midway between samples 0 and
          // 1.
          const Vec3D<double> q = WorldToCell(density.placement, p) - Vec3D<double>(0.5, 0.5, 0.5);
          const double d = density.SampleSmooth(q.x, q.y, q.z);
          if (!(d > kThreshold)) continue;
          // Transmittance across one display cell's width. With a 20-unit cell at density 1 it is
          // exp(-0.6), about 0.549, so twelve such cells bring a walk below 0.001.
          shadow[(std::size_t(z) * r.y + y) * r.x + x] = std::exp(-kShadowAbsorption * c * d);
          // Truncation moves the start by less than one unit per axis, so it stays inside its
          // 20-unit cell.
          const Vec3D<double> start(std::trunc(p.x), std::trunc(p.y), std::trunc(p.z));
          segments.emplace_back(start, kLight);
        }
  }
};

const Plume& ThePlume() {
  static const Plume p;
  return p;
}

// body(first, end) over fixed chunks of n items, taken by `threads` threads.
template <class Body>
double Chunked(std::size_t n, int threads, Body&& body) {
  // Each chunk has its own slot, so threads share no running total, and adding the slots in order
  // gives the same rounding whichever thread took which chunk.
  std::vector<double> sums(kChunks, 0.0);
  std::atomic<int> next{0};
  auto work = [&] {
    // Neighbouring chunks meet exactly and the last one ends at n. For n = 1000 the first two are
    // [0, 3) and [3, 7); for n below 256 some are empty.
    for (int c = next.fetch_add(1); c < kChunks; c = next.fetch_add(1))
      sums[std::size_t(c)] = body(n * std::size_t(c) / kChunks, n * std::size_t(c + 1) / kChunks);
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too; with one thread nothing is spawned.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

void BM_OurWalks(benchmark::State& state, int threads) {
  const Plume& p = ThePlume();
  const VecInt3D r = p.display.resolution;
  for (auto _ : state) {
    const double sum = Chunked(p.segments.size(), threads, [&](std::size_t a, std::size_t b) {
      GridTraversal walk;
      walk.placement = p.display;
      walk.resolution = r;
      double s = 0.0;
      for (std::size_t i = a; i < b; ++i) {
        walk.worldStart = p.segments[i].first;
        walk.worldEnd = p.segments[i].second;
        // The clip supplies the cellIndex read below, so it must run after both ends are set and
        // before the first step.
        ClipSegmentToGrid(walk, Vec3D<double>{0.0, 0.0, 0.0}, true);
        double T = 1.0;
        do {
          const VecInt3D& c = walk.cellIndex;
          // The bounds test comes before the array access and also ends a walk that starts outside
          // the grid.
          if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= r.x || c.y >= r.y || c.z >= r.z) break;
          T *= p.shadow[(std::size_t(c.z) * r.y + c.y) * r.x + c.x];
        } while (walk.NextCell() && T > kShadowCutoff);
        s += T;
      }
      return s;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.counters["segments"] = double(p.segments.size());
}

void BM_VdbDDA(benchmark::State& state, int threads) {
  const Plume& p = ThePlume();
  const VecInt3D r = p.display.resolution;
  using RayT = openvdb::math::Ray<double>;
  for (auto _ : state) {
    const double sum = Chunked(p.segments.size(), threads, [&](std::size_t a, std::size_t b) {
      double s = 0.0;
      for (std::size_t i = a; i < b; ++i) {
        const Vec3D<double> c0 = WorldToCell(p.display, p.segments[i].first);
        const Vec3D<double> c1 = WorldToCell(p.display, p.segments[i].second);
        // The direction is the unnormalised difference, so times 0 to 1 cover exactly the segment
        // from start to light.
        const RayT ray(RayT::Vec3Type(c0.x, c0.y, c0.z), RayT::Vec3Type(c1.x - c0.x, c1.y - c0.y, c1.z - c0.z), 0.0,
                       1.0);
        openvdb::math::DDA<RayT, 0> dda(ray);
        double T = 1.0;
        do {
          const openvdb::Coord& c = dda.voxel();
          if (c.x() < 0 || c.y() < 0 || c.z() < 0 || c.x() >= r.x || c.y() >= r.y || c.z() >= r.z) break;
          T *= p.shadow[(std::size_t(c.z()) * r.y + c.y()) * r.x + c.x()];
        } while (dda.step() && T > kShadowCutoff);
        s += T;
      }
      return s;
    });
    benchmark::DoNotOptimize(sum);
  }
}

void BM_Redraw(benchmark::State& state, int threads) {
  const Plume& p = ThePlume();
  hostimpl::SetCPUCount(LONG(threads));
  hostkit::DocFixture f;
  BaseObject* lamp = f.Add(Olight, "lamp");
  lamp->SetMg(MatrixMove(Vector(kLight.x, kLight.y, kLight.z)));
  const std::vector<BaseObject*> lights{lamp};
  for (auto _ : state) {
    // A fresh view each time keeps draw records from piling up over iterations; its setup is part
    // of the measured time.
    BaseDraw bd;
    hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(Vector(0, 260, -2000), Vector(0, 640, 0)));
    GridTraversal walk;
    walk.placement = p.display;
    walk.resolution = p.display.resolution;
    const VecInt3D r = p.display.resolution;
    SmokeArbitraryVolumeDrawer drawer(p.display.size, Vec3D<double>(r.x, r.y, r.z), r.x, r.y, 1, &bd);
    VolumeDrawInput in;
    in.density = &p.density;
    in.display = &p.display;
    in.drawSpace = &walk;
    in.doc = f.doc();
    in.lights = &lights;
    in.shading.smokeShadowAbsorption = in.shading.smokeAbsorption = kShadowAbsorption;
    in.shading.smokeThreshold = kThreshold;
    in.shading.smokeScattering = 1.0;
    // The bitmaps are drawn only if the voxels were filled first; a failure of either marks the
    // run as an error.
    if (!drawer.DrawVoxels(in) || !drawer.Draw(&bd, p.display.origin)) state.SkipWithError("not drawn");
    benchmark::DoNotOptimize(hostimpl::DrawRecords(bd).size());
  }
  hostimpl::SetCPUCount(0);
}

// Real time is needed because much of the work runs on other threads. The 1T and 8T suffixes are
// the keys the summary looks up.
#define BOTH(fn)                                                                  \
  BENCHMARK_CAPTURE(fn, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime()

BOTH(BM_OurWalks);
BOTH(BM_VdbDDA);
BOTH(BM_Redraw);

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  const double segments = double(ThePlume().segments.size());
  std::printf("\n%.0f shadow walks of a 64^3 display grid; ratios (goal at most 1.0), redraw (goal under 100 ms):\n",
              segments);
  for (const char* T : {"1T", "8T"}) {
    const std::string s = std::string("/") + T;
    // A command-line filter can leave a benchmark out, so both names are checked before they are
    // read.
    if (t.count("BM_OurWalks" + s) && t.count("BM_VdbDDA" + s))
      std::printf("-- %s: walks ours %8.2f ns/walk  DDA %8.2f ns/walk  ours / DDA %.3f\n", T,
                  t.at("BM_OurWalks" + s) / segments, t.at("BM_VdbDDA" + s) / segments,
                  t.at("BM_OurWalks" + s) / t.at("BM_VdbDDA" + s));
    if (t.count("BM_Redraw" + s)) std::printf("-- %s: redraw %.1f ms\n", T, t.at("BM_Redraw" + s) * 1e-6);
  }
  return 0;
}

// The swirling and the turbulence forces beside peers on the same values, on 1 and 8 threads.
//
// Swirling at 128^3 (an ABC flow with a little noise on the gas solver's faces): our Prepare (curl,
// mean, magnitude, each cell's push) and our Execute through the grid-force cell pass, beside OpenVDB 10's
// tools::curl, tools::magnitude, tools::gradient, tools::normalize and a tools::foreach that forms
// N x w times the same scale, on the cell-centred velocity of the same faces. Our Prepare is set
// beside a copy of the bytes its curl reads (three face grids into three grids).
//
// Turbulence at 64^3 with 20,000 vortex particles of radius 4 voxels (kernel 1 - q): our Execute
// through the cell pass, beside the same sum over nanoflann's radiusSearch (sorted, as ours) on
// the same points, read from flat arrays.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nanoflann.hpp>
#include <openvdb/openvdb.h>
#include <openvdb/tools/GridOperators.h>
#include <openvdb/tools/ValueTransformer.h>

#include "bench_support.h"
#include "channels/grid_operator_test_fixture.h"
#include "core/worker_threads.h"
#include "forces/force_swirling.h"
#include "forces/force_turbulence.h"
#include "forces/grid_force_cells.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kSwirlingNode = 1300016;
constexpr LONG kTurbulenceNode = 1300017;
constexpr LONG kGroupNode = 1300036;
// Given to both scenes and also a factor in the peer's scale, so a change here reaches both sides
// of the swirling comparison.
constexpr double kDt = 0.04;

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kSwirlingNode, MakeEngineObject<Force_Swirling>});
  rows.push_back({kTurbulenceNode, MakeEngineObject<Force_GridTurbulence>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}
// One table for all scenes in this program, kept alive until exit so that no scene can outlast the
// rows it was made from.
const std::vector<EngineClassRow>& TheRows() {
  static const std::vector<EngineClassRow> rows = Rows();
  return rows;
}

// The grid-force stage's cell pass over a cell grid, on a pool of `threads` workers.
struct CellPass {
  // Allocates one force grid per axis, points the pass at them and at the list of forces, and then
  // sets up the pool. The pass holds pointers into this object, so the object must stay where it
  // was constructed.
  CellPass(iObject* force, std::int32_t n, double cell, LONG threads) : forces{force} {
    const VecInt3D res{n, n, n};
    const V size{n * cell, n * cell, n * cell};
    for (auto& g : grids) g = std::make_unique<DGrid>(res, size, float(cell), 60, V{});
    runner.pass.forces = &forces;
    runner.pass.resolution = res;
    runner.pass.cellSize = cell;
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = grids[a].get();
    pool.Configure(&runner, res, FALSE, VecInt3D(), VecInt3D(), threads, FALSE);
  }
  void Run() { pool.RunOnce(&runner); }
  struct Runner {
    GridForceCells pass;
    // Called by the pool with a slab; the cells it evaluates are bounded by slabStart and slabEnd,
    // which is how the grid is divided among the workers.
    void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
  };
  std::vector<iObject*> forces;
  std::unique_ptr<DGrid> grids[3];
  Runner runner;
  // Declared last and therefore destroyed first, while the runner and the grids it works on still
  // exist.
  ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<Runner>, QUARN_TOLUM::MPdata> pool;
};

// ---- Swirling, 128^3 ----

constexpr std::int32_t kSwirlN = 128;
constexpr double kSwirlCell = 1.0 / kSwirlN;  // exact in single precision
constexpr std::int64_t kSwirlCells = std::int64_t(kSwirlN) * kSwirlN * kSwirlN;

// The ABC flow at a point, with a little noise from the face's indices.
V Abc(double x, double y, double z) {
  // With this factor the flow repeats over the unit box. The curl of such a flow is the flow
  // itself times 2 pi, so the force has real vorticity to work on before the noise is added.
  const double t = 2.0 * std::numbers::pi;
  return V{std::sin(t * z) + std::cos(t * y), std::sin(t * x) + std::cos(t * z), std::sin(t * y) + std::cos(t * x)};
}

// A scene with a gas solver whose faces carry the test flow and a swirling force reading them. It
// is returned unprepared, so that each benchmark decides whether Prepare falls inside its timed
// loop.
struct SwirlOurs {
  explicit SwirlOurs(LONG threads) : scene(TheRows(), kDt, kSwirlCell) {
    scene.scene->SetThreads(threads);
    node = scene.Add(kSwirlingNode, "swirling");
    // The peer's scale contains the same 0.8; the two have to be changed together.
    hostkit::SetParam(node, Force_Swirling::kParamStrength, GeData(0.8));
    solver = scene.AddSolver("gas", VecInt3D{kSwirlN, kSwirlN, kSwirlN});
    scene.Build();
    VelocityChannel& v = *scene.Solver(solver)->GetVelocityChannel();
    const double h = kSwirlCell;
    // Velocities are staggered: the x component sits on the face at i * h and at the cell centre
    // in y and z, so face (64, 0, 0) is sampled at x = 0.5, y = z = 0.00390625. The other two
    // lines shift the half cell to their own axes and rotate the hash arguments, which gives each
    // component different noise.
    FillGrid(*v.GetGrid(0), [h](auto i, auto j, auto k) { return Abc(i * h, (j + .5) * h, (k + .5) * h).x + 0.1 * Hash(i, j, k); });
    FillGrid(*v.GetGrid(1), [h](auto i, auto j, auto k) { return Abc((i + .5) * h, j * h, (k + .5) * h).y + 0.1 * Hash(j, k, i); });
    FillGrid(*v.GetGrid(2), [h](auto i, auto j, auto k) { return Abc((i + .5) * h, (j + .5) * h, k * h).z + 0.1 * Hash(k, i, j); });
    Force().SetInput(&v);
  }
  Force_Swirling& Force() { return *scene.As<Force_Swirling>(node); }
  VelocityChannel& Velocity() { return *scene.Solver(solver)->GetVelocityChannel(); }
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* solver = nullptr;
};

void SetSwirlCells(benchmark::State& st) {
  // Time per cell as an inverted rate, in seconds. A pass of 10 ms over the 2,097,152 cells comes
  // out at about 4.8 ns.
  st.counters["ns_per_cell"] =
      benchmark::Counter(double(st.iterations()) * double(kSwirlCells), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SwirlPrepare(benchmark::State& st, LONG threads) {
  SwirlOurs ours(threads);
  Force_Swirling& f = ours.Force();
  for (auto _ : st) {
    // Finish is timed along with Prepare, so each pass starts from a finished force and the cost
    // of releasing its data is counted.
    f.Prepare(0);
    f.Finish();
  }
  SetSwirlCells(st);
}

void BM_SwirlExecute(benchmark::State& st, LONG threads) {
  SwirlOurs ours(threads);
  Force_Swirling& f = ours.Force();
  CellPass pass(&f, kSwirlN, kSwirlCell, threads);
  // Prepared once outside the loop and finished after it, so only the cell pass is timed. Pass.Run
  // reads what Prepare left in the force and must stay between the two calls.
  f.Prepare(0);
  for (auto _ : st) pass.Run();
  f.Finish();
  SetSwirlCells(st);
}

void BM_SwirlTotal(benchmark::State& st, LONG threads) {
  SwirlOurs ours(threads);
  Force_Swirling& f = ours.Force();
  CellPass pass(&f, kSwirlN, kSwirlCell, threads);
  // The whole cycle of a step. It is measured directly because the sum of the two separate
  // benchmarks would leave out effects such as caches still warm from Prepare.
  for (auto _ : st) {
    f.Prepare(0);
    pass.Run();
    f.Finish();
  }
  SetSwirlCells(st);
}

// Three face grids into three cell grids, split over the threads by z: the bytes of the curl pass
// at the speed of a copy.
void BM_SwirlCopy(benchmark::State& st, LONG threads) {
  SwirlOurs ours(threads);
  VelocityChannel& v = ours.Velocity();
  std::vector<double> out[3];
  // A face grid has one layer more than the cells along its own axis: 129 * 128 * 128 = 128^3 +
  // 128^2 = 2,113,536 values. Filling the buffers here also touches their pages before the timing
  // starts.
  for (auto& o : out) o.assign(std::size_t(kSwirlCells) + std::size_t(kSwirlN) * kSwirlN, 0.0);
  for (auto _ : st) {
    std::vector<std::thread> pool;
    for (LONG t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int c = 0; c < 3; ++c) {
          const DGrid& g = *v.GetGrid(c);
          // Contiguous ranges that meet at their bounds. On 8 threads 2,113,536 values split into
          // 264,192 each, about 2.1 MB per thread and component.
          const std::int64_t b = g.count * t / threads, e = g.count * (t + 1) / threads;
          std::memcpy(out[c].data() + b, g.cells + b, std::size_t(e - b) * sizeof(double));
        }
      });
    for (auto& th : pool) th.join();
    benchmark::ClobberMemory();
  }
  SetSwirlCells(st);
}

struct SwirlPeer {
  SwirlPeer() {
    // OpenVDB requires this call before its grids are used; it may be repeated without effect.
    openvdb::initialize();
    // A temporary scene that only supplies the faces. Its values are averaged into the velocity
    // grid below, so it can be destroyed when the constructor ends.
    SwirlOurs ours(1);
    VelocityChannel& v = ours.Velocity();
    const DGrid& u = *v.GetGrid(0);
    const DGrid& vv = *v.GetGrid(1);
    const DGrid& w = *v.GetGrid(2);
    velocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
    velocity->setTransform(openvdb::math::Transform::createLinearTransform(kSwirlCell));
    auto acc = velocity->getAccessor();
    // Each cell takes the mean of its two opposite faces per axis, and at i = 127 that reads face
    // 128, the last one. setValue also makes the voxel active, so the tools below process all
    // 128^3 cells. Voxels outside the box keep the zero background, which the differences at the
    // border pick up.
    for (std::int32_t k = 0; k < kSwirlN; ++k)
      for (std::int32_t j = 0; j < kSwirlN; ++j)
        for (std::int32_t i = 0; i < kSwirlN; ++i)
          acc.setValue(openvdb::Coord(i, j, k),
                       openvdb::Vec3d(0.5 * (u.At(i, j, k) + u.At(i + 1, j, k)), 0.5 * (vv.At(i, j, k) + vv.At(i, j + 1, k)),
                                      0.5 * (w.At(i, j, k) + w.At(i, j, k + 1))));
    // Cell size, strength, a factor of 0.2 and time step: 0.0078125 * 0.8 * 0.2 * 0.04 = 0.00005.
    scale = kSwirlCell * 0.8 * 0.2 * kDt;
  }
  // Curl, magnitude, gradient and unit gradient.
  void Prepare() {
    // Kept as a member because Execute needs the vorticity again; the magnitude and its gradient
    // are dropped when Prepare returns.
    omega = openvdb::tools::curl(*velocity);
    auto magnitude = openvdb::tools::magnitude(*omega);
    auto gradient = openvdb::tools::gradient(*magnitude);
    // push now holds the unit vectors N. Execute overwrites them, so a second Execute needs a new
    // Prepare or a restored copy.
    push = openvdb::tools::normalize(*gradient);
  }
  // N x w x scale in place of N.
  void Execute() {
    struct Cross {
      explicit Cross(const openvdb::Vec3dGrid& o, double s) : omega(o.getConstAccessor()), scale(s) {}
      // foreach copies the functor for its tasks. Every copy gets an accessor of its own, because
      // an accessor caches the tree nodes it last visited and must not be shared between threads.
      Cross(const Cross& other) : omega(other.omega), scale(other.scale) {}
      void operator()(const openvdb::Vec3dGrid::ValueOnIter& it) const {
        // N is read before setValue replaces it. Both grids derive from the same velocity grid, so
        // one coordinate names the same cell in each.
        const openvdb::Vec3d n = *it, o = omega.getValue(it.getCoord());
        it.setValue(n.cross(o) * scale);
      }
      // Mutable because getValue updates the accessor's cache while operator() is const.
      mutable openvdb::Vec3dGrid::ConstAccessor omega;
      double scale;
    };
    // The two flags ask for a threaded run and for a functor that is not shared, which is what
    // makes foreach use the copy constructor above.
    openvdb::tools::foreach(push->beginValueOn(), Cross(*omega, scale), true, false);
  }
  openvdb::Vec3dGrid::Ptr velocity, omega, push;
  double scale = 0.0;
};

// Filling the velocity grid takes one sequential pass over all cells, so a single peer serves all
// the OpenVDB benchmarks. They overwrite its omega and push but leave velocity as it is.
SwirlPeer& ThePeer() {
  static SwirlPeer peer;
  return peer;
}

void BM_VdbPrepare(benchmark::State& st, LONG threads) {
  // OpenVDB runs its loops on TBB, so the thread count is set by this cap. It holds until the
  // object goes out of scope, which must be after the timed loop.
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  SwirlPeer& peer = ThePeer();
  for (auto _ : st) peer.Prepare();
  SetSwirlCells(st);
}

void BM_VdbExecute(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  SwirlPeer& peer = ThePeer();
  peer.Prepare();
  // Execute works in place, so the unit vectors are saved once and restored before each pass.
  // Otherwise the second pass would form a cross product from the result of the first. The copy is
  // made with the timer paused.
  const openvdb::Vec3dGrid::Ptr unit = peer.push->deepCopy();
  for (auto _ : st) {
    st.PauseTiming();
    peer.push = unit->deepCopy();
    st.ResumeTiming();
    peer.Execute();
  }
  SetSwirlCells(st);
}

void BM_VdbTotal(benchmark::State& st, LONG threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  SwirlPeer& peer = ThePeer();
  for (auto _ : st) {
    // No copy is needed here, since Prepare makes a new push grid in each pass.
    peer.Prepare();
    peer.Execute();
  }
  SetSwirlCells(st);
}

// ---- Turbulence, 64^3, 20,000 vortices ----

constexpr std::int32_t kTurbN = 64;
constexpr double kTurbCell = 1.0 / kTurbN;
constexpr std::int64_t kTurbCells = std::int64_t(kTurbN) * kTurbN * kTurbN;
constexpr int kVortices = 20000;
// In world units 4 / 64 = 0.0625, so a query ball away from the walls holds about 22 of the
// vortices on average.
constexpr double kRadiusVoxels = 4.0;

struct VortexSet {
  std::vector<V> position, vorticity;
};
// Drawn once from a fixed seed, so our particle group and the peer's arrays hold the same vortices
// in the same order.
const VortexSet& Vortices() {
  static const VortexSet set = [] {
    VortexSet s;
    std::mt19937_64 rng(7);
    // Positions keep one cell away from the walls, between 0.015625 and 0.984375 on each axis;
    // vorticity components lie between -1 and 1.
    std::uniform_real_distribution<double> at(kTurbCell, 1.0 - kTurbCell), spin(-1.0, 1.0);
    for (int n = 0; n < kVortices; ++n) {
      s.position.push_back(V{at(rng), at(rng), at(rng)});
      s.vorticity.push_back(V{spin(rng), spin(rng), spin(rng)});
    }
    return s;
  }();
  return set;
}

struct TurbOurs {
  explicit TurbOurs(LONG threads) : scene(TheRows(), kDt, kTurbCell) {
    scene.scene->SetThreads(threads);
    node = scene.Add(kTurbulenceNode, "turbulence");
    group = scene.Add(kGroupNode, "vortices");
    hostkit::SetLinkParam(node, Force_GridTurbulence::kParamGroup, group);
    hostkit::SetParam(node, Force_GridTurbulence::kParamStrength, GeData(0.2));
    hostkit::SetParam(node, Force_GridTurbulence::kParamRadius, GeData(kRadiusVoxels));
    // The peer has no upper limit, so ours is set out of reach: even if all 20,000 vortices pushed
    // one cell at full weight, the peer's sum would stay below 20,000 * 1.74 * 0.2 = 6,960.
    hostkit::SetParam(node, Force_GridTurbulence::kParamMaximum, GeData(1e9));
    hostkit::SetParam(node, Force_GridTurbulence::kParamKernelType, GeData(LONG(6)));
    solver = scene.AddSolver("gas", VecInt3D{kTurbN, kTurbN, kTurbN});
    scene.Build();
    ParticleGroup& g = *scene.As<ParticleGroup>(group);
    const VortexSet& set = Vortices();
    // The group gets its particles after Build and before the benchmark calls Prepare, which has
    // to find them in place.
    for (int n = 0; n < kVortices; ++n) {
      TolumParticle* p = g.NewParticle(Force_GridTurbulence::kVortexType);
      p->position = set.position[std::size_t(n)];
      p->SetVector(set.vorticity[std::size_t(n)], ParticlePropertyId::Vorticity);
    }
    Force().SetInput(scene.Solver(solver)->GetVelocityChannel());
  }
  Force_GridTurbulence& Force() { return *scene.As<Force_GridTurbulence>(node); }
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* group = nullptr;
  BaseObject* solver = nullptr;
};

void SetTurbCells(benchmark::State& st) {
  st.counters["ns_per_cell"] =
      benchmark::Counter(double(st.iterations()) * double(kTurbCells), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TurbExecute(benchmark::State& st, LONG threads) {
  TurbOurs ours(threads);
  Force_GridTurbulence& f = ours.Force();
  CellPass pass(&f, kTurbN, kTurbCell, threads);
  // Prepared outside the loop, so the time covers the searches and sums of the cell pass but not
  // the preparation. The peer's tree is likewise set up before its timed loop.
  f.Prepare(0);
  for (auto _ : st) pass.Run();
  f.Finish();
  SetTurbCells(st);
}

// Holds only a pointer, so the vector must outlive the tree; here it belongs to the static vortex
// set.
struct Cloud {
  const std::vector<V>* pts;
  std::size_t kdtree_get_point_count() const { return pts->size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return (*pts)[i][int(d)]; }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

void BM_TurbNanoflann(benchmark::State& st, LONG threads) {
  const VortexSet& set = Vortices();
  Cloud cloud{&set.position};
  PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  // The cell size goes through single precision, as it does for the grids of CellPass. 1/64 is
  // exact there, so R is 0.0625 and R2 0.00390625.
  const double R = kRadiusVoxels * double(float(kTurbCell)), R2 = R * R, strength = 0.2;
  std::vector<double> out[3];
  for (auto& o : out) o.assign(std::size_t(kTurbCells), 0.0);
  std::vector<long> found(std::size_t(threads), 0);
  for (auto _ : st) {
    std::vector<std::thread> pool;
    for (LONG t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // Declared outside the cell loops so that its storage is reused from one query to the
        // next; 128 entries leave ample room above the average match count.
        std::vector<std::pair<std::uint32_t, double>> matches;
        matches.reserve(128);
        nanoflann::SearchParams params;  // sorted by distance, as ours
        const std::int32_t inner = kTurbN - 2;
        // The outermost layer of cells is left out, which leaves 62 layers to share. On 8 threads
        // the first takes layers 1 to 7 and the second 8 to 15, and the last one ends at layer 62.
        const std::int32_t z0 = 1 + std::int32_t(inner * t / threads), z1 = 1 + std::int32_t(inner * (t + 1) / threads);
        long sum = 0;
        for (std::int32_t k = z0; k < z1; ++k)
          for (std::int32_t j = 1; j < kTurbN - 1; ++j)
            for (std::int32_t i = 1; i < kTurbN - 1; ++i) {
              const V P{(i + 0.5) * kTurbCell, (j + 0.5) * kTurbCell, (k + 0.5) * kTurbCell};
              const double q[3] = {P.x, P.y, P.z};
              // The search takes the squared radius and returns the number of matches, which feeds
              // the neighbour counter.
              sum += long(tree.radiusSearch(q, R2, matches, params));
              V acc;
              for (const auto& [index, d2] : matches) {
                const V& pos = set.position[index];
                // Falls from 1 at the cell centre to 0 at the radius: a vortex 2 voxels away has
                // d2 / R2 = 0.25 and weight 0.75.
                const double w = std::max(0.0, 1.0 - d2 / R2);
                if (!(w > 0.0)) continue;
                V d = pos - P;
                const double dl = std::sqrt(d2);
                // A vortex exactly at the cell centre has no direction. Leaving d at zero avoids
                // the division and makes its cross product zero.
                if (dl != 0.0) d = d / dl;
                const V o = set.vorticity[index] * w;
                // Cross product of the unit direction to the vortex and its weighted vorticity.
                // With d = (1, 0, 0), o = (0, 0, 0.75) and strength 0.2 the push is (0, -0.15, 0).
                acc += V{d.y * o.z - d.z * o.y, d.z * o.x - d.x * o.z, d.x * o.y - d.y * o.x} * strength;
              }
              // x runs fastest, then y, then z. Threads own separate z layers, so no two of them
              // write the same element.
              const std::size_t at = std::size_t((std::int64_t(k) * kTurbN + j) * kTurbN + i);
              out[0][at] = acc.x;
              out[1][at] = acc.y;
              out[2][at] = acc.z;
            }
        found[std::size_t(t)] = sum;
      });
    for (auto& th : pool) th.join();
    benchmark::ClobberMemory();
  }
  long total = 0;
  for (long f : found) total += f;
  // Averaged over the 62^3 = 238,328 cells that were actually searched, using the counts of the
  // last pass.
  st.counters["neighbours"] = double(total) / double((kTurbN - 2) * (kTurbN - 2) * (kTurbN - 2));
  // The time per cell is divided by all 64^3 cells, the same count as for ours, so the ratio in
  // the summary is unaffected by the skipped border.
  SetTurbCells(st);
}

// Registers a function for 1 and 8 threads under the suffixes 1T and 8T, which main appends to its
// lookup keys. The last line has no semicolon because each use supplies it.
#define PAIR(fn)                                                                   \
  BENCHMARK_CAPTURE(fn, 1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, 8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime()

PAIR(BM_SwirlPrepare);
PAIR(BM_VdbPrepare);
PAIR(BM_SwirlExecute);
PAIR(BM_VdbExecute);
PAIR(BM_SwirlTotal);
PAIR(BM_VdbTotal);
PAIR(BM_SwirlCopy);
PAIR(BM_TurbExecute);
PAIR(BM_TurbNanoflann);

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  // Prints one comparison, and nothing if a filter left out either side. Both times are divided by
  // the same cell count, so that count changes the columns but not the ratio.
  auto ratio = [&](const char* what, const std::string& ours, const std::string& peer, double cells) {
    if (!t.count(ours) || !t.count(peer)) return;
    std::printf("%-26s ours %8.2f ns/cell  peer %8.2f ns/cell  ours / peer %.3f\n", what, t.at(ours) / cells,
                t.at(peer) / cells, t.at(ours) / t.at(peer));
  };
  const double swirl = double(kSwirlCells), turb = double(kTurbCells);
  std::printf("\nRatios (goal at most 1.0):\n");
  for (const char* T : {"1T", "8T"}) {
    const std::string s = std::string("/") + T;
    std::printf("-- %s\n", T);
    ratio("swirling Prepare", "BM_SwirlPrepare" + s, "BM_VdbPrepare" + s, swirl);
    ratio("swirling Execute", "BM_SwirlExecute" + s, "BM_VdbExecute" + s, swirl);
    ratio("swirling Prepare+Execute", "BM_SwirlTotal" + s, "BM_VdbTotal" + s, swirl);
    ratio("turbulence Execute", "BM_TurbExecute" + s, "BM_TurbNanoflann" + s, turb);
    // Shows how near Prepare comes to plain memory speed: if the copy takes 4 ms and Prepare 10 ms
    // the value is 0.4, and 1.0 would mean Prepare costs no more than the copy.
    if (t.count("BM_SwirlCopy" + s) && t.count("BM_SwirlPrepare" + s))
      std::printf("%-26s copy of the same bytes / curl pass = %.3f\n", "curl pass vs copy",
                  t.at("BM_SwirlCopy" + s) / t.at("BM_SwirlPrepare" + s));
  }
  return 0;
}

// Particle advection beside OpenVDB: 10^6 liquid particles carried by a 128^3 staggered double
// velocity of rigid rotation about the box's z axis, one step a run, on one and on eight threads
// (OpenVDB capped to the same count). Ours traces with order 1 (midpoint); OpenVDB's
// points::advectPoints (integration order 2, its point grid rebucketed every step) and its
// tools::VelocityIntegrator (rungeKutta<2>) over a plain std::vector sample the same faces. Then
// one revolution of each on eight threads for the distance to the exact circle. Last, ballistic
// flight (explicit, gravity only) beside the same update over six arrays and over records shaped
// as ours (a pointer list to 80-byte records), all against memcpy of the positions and
// velocities, as bytes moved per second.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/points/PointAdvect.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointDataGrid.h>
#include <openvdb/tools/VelocityFields.h>

#include "bench_support.h"
#include "channels/grid_operator_test_fixture.h"
#include "core/evaluation_pool.h"
#include "operators/particle_advection.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;

constexpr std::int32_t kN = 128;
constexpr double kCellSize = 1.0 / kN;
constexpr std::int64_t kParticles = 1000000;
// One revolution in kSteps steps; a particle 0.4 from the axis moves 2 cells a step.
constexpr int kSteps = 161;
constexpr double kDt = 1.0 / 30.0;
const double kOmega = 2.0 * std::numbers::pi / (kSteps * kDt);
constexpr LONG kAdvectionNode = 1300126;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kLiquid = 2;
const openvdb::Vec3d kGravity(0.0, -9.81, 0.0);

const EngineClassRow kBenchRows[] = {
    {kAdvectionNode, MakeEngineObject<ParticleAdvection>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kSolverNode, MakeEngineObject<StandInSolver>},
};

double U(std::int32_t, std::int32_t j) { return -kOmega * ((j + 0.5) * kCellSize - 0.5); }
double V(std::int32_t i, std::int32_t) { return kOmega * ((i + 0.5) * kCellSize - 0.5); }

// The particles' starts: a disc of radii 0.05 to 0.4 about the axis; the height names the radius,
// so that the distance to a particle's own circle needs no pairing of start and end.
double RadiusAt(double z) { return 0.05 + 0.35 * (z - 0.2) / 0.6; }
const std::vector<openvdb::Vec3d>& Starts() {
  static const std::vector<openvdb::Vec3d> starts = [] {
    std::mt19937_64 rng(0x9a7c1e5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<openvdb::Vec3d> out;
    out.reserve(kParticles);
    for (std::int64_t n = 0; n < kParticles; ++n) {
      const double z = 0.2 + 0.6 * unit(rng), a = 2.0 * std::numbers::pi * unit(rng), r = RadiusAt(z);
      out.emplace_back(0.5 + r * std::cos(a), 0.5 + r * std::sin(a), z);
    }
    return out;
  }();
  return starts;
}

// Mean distance of the points to their circles.
template <class Each>
double CircleError(Each&& each) {
  double sum = 0.0;
  std::int64_t n = 0;
  each([&](double x, double y, double z) {
    sum += std::abs(std::hypot(x - 0.5, y - 0.5) - RadiusAt(z));
    ++n;
  });
  return n ? sum / double(n) : 0.0;
}

// Our side: a stand-in container with the rotation, a group of liquid particles, an advection
// node tracing with order 1 (or flying ballistically).
struct Ours {
  Ours(LONG source, LONG threads) : scene(kBenchRows, kDt, kCellSize), threads(threads) {
    solver = scene.AddSolver("gas", VecInt3D{kN, kN, kN});
    group = scene.Add(kGroupNode, "group");
    node = scene.Add(kAdvectionNode, "advection");
    hostkit::SetLinkParam(node, ParticleAdvection::kParamGroup, group);
    hostkit::SetParam(node, ParticleAdvection::kParamVelocitySource, GeData(source));
    hostkit::SetParam(node, ParticleAdvection::kParamTracingOrder, GeData(LONG(1)));
    hostkit::SetParam(node, ParticleAdvection::kParamIntegrator, GeData(LONG(0)));
    hostkit::SetParam(node, ParticleAdvection::kParamCollisionMode, GeData(LONG(0)));
    hostkit::SetParam(node, ParticleAdvection::kParamKillInSolids, GeData(FALSE));
    hostkit::SetParam(node, ParticleAdvection::kParamExtraSubsteps, GeData(LONG(0)));
    hostkit::SetParam(node, ParticleAdvection::kParamParticleType, GeData(kLiquid));
    hostkit::SetParam(scene.root, kRootGravity, GeData(Vector(kGravity.x(), kGravity.y(), kGravity.z())));
    // The frame re-reads the domain from the root: keep the fixture's unit domain and cell size.
    hostkit::SetParam(scene.root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(scene.root, kRootScale, GeData(1.0));
    hostkit::SetParam(scene.root, kRootCellSize, GeData(kCellSize));
    scene.scene->ExecuteFrame(nullptr, false);
    scene.Build();
    FrameTimeRecord& ft = scene.scene->GetFrameTime();
    ft.step = kDt;
    ft.simulatedTime = 1.0;
    ft.substepNumber = 1;
    ft.lastSubstep = 1;
    VelocityChannel& v = *scene.Solver(solver)->GetVelocityChannel();
    for (DGrid* g : {v.GetGrid(0), v.GetPreviousGrid(0)}) FillGrid(*g, [](auto i, auto j, auto) { return U(i, j); });
    for (DGrid* g : {v.GetGrid(1), v.GetPreviousGrid(1)}) FillGrid(*g, [](auto i, auto j, auto) { return V(i, j); });
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)}) g->Fill(0.0);
    adv = scene.As<ParticleAdvection>(node);
    auto* grp = scene.As<ParticleGroup>(group);
    for (const openvdb::Vec3d& s : Starts()) {
      TolumParticle* p = grp->NewParticle(kLiquid);
      p->position = Vec3D<double>(s.x(), s.y(), s.z());
      p->velocity = Vec3D<double>(0.1, 0.2, 0.3);
    }
    cell = grp->GetFactoryCells(kLiquid);
    // The frame set the scene's worker count from the processor count; the pass is split for the
    // workers that run it.
    scene.scene->SetThreads(threads);
    // The scene's own workers, started once as a pass starts them, run every step's worker pass.
    pool.Start(EvaluationThreadData{}, threads);
    jobs.push_back(adv);
  }
  void Step() {
    adv->Prepare(0);
    adv->PrepareExecute(0);
    pool.SetJobs(&jobs);
    pool.StartAndWait();
    adv->Finish();
  }
  double Error() const {
    return CircleError([&](auto&& f) {
      for (const TolumParticle* p : *cell) f(p->position.x, p->position.y, p->position.z);
    });
  }

  OpScene scene;
  LONG threads;
  BaseObject* solver = nullptr;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
  ParticleAdvection* adv = nullptr;
  ParticleCell* cell = nullptr;
  EvaluationPool pool;
  std::vector<iObject*> jobs;
};

// OpenVDB's side: the same faces in a staggered tree, voxel centres on our cell centres.
openvdb::Vec3dGrid::Ptr PeerVelocity() {
  openvdb::initialize();
  auto transform = openvdb::math::Transform::createLinearTransform(kCellSize);
  transform->postTranslate(openvdb::Vec3d(0.5 * kCellSize));
  auto velocity = openvdb::Vec3dGrid::create(openvdb::Vec3d(0.0));
  velocity->setTransform(transform);
  velocity->setGridClass(openvdb::GRID_STAGGERED);
  auto a = velocity->getAccessor();
  for (std::int32_t k = -1; k <= kN; ++k)
    for (std::int32_t j = -1; j <= kN; ++j)
      for (std::int32_t i = -1; i <= kN; ++i) a.setValue(openvdb::Coord(i, j, k), openvdb::Vec3d(U(i, j), V(i, j), 0.0));
  return velocity;
}

// The points in a point grid of four cells a voxel, positions in double precision.
openvdb::points::PointDataGrid::Ptr PeerPoints() {
  auto transform = openvdb::math::Transform::createLinearTransform(4.0 * kCellSize);
  return openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(Starts(),
                                                                                                          *transform);
}

double PointsError(const openvdb::points::PointDataGrid& points) {
  return CircleError([&](auto&& f) {
    for (auto leaf = points.tree().cbeginLeaf(); leaf; ++leaf) {
      // Positions are kept in single precision, relative to their voxels.
      openvdb::points::AttributeHandle<openvdb::Vec3f> p(leaf->constAttributeArray("P"));
      for (auto index = leaf->beginIndexOn(); index; ++index) {
        const openvdb::Vec3d w = points.transform().indexToWorld(openvdb::Vec3d(p.get(*index)) + index.getCoord().asVec3d());
        f(w.x(), w.y(), w.z());
      }
    }
  });
}

void IntegrateVector(const openvdb::Vec3dGrid& velocity, std::vector<openvdb::Vec3d>& positions) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, positions.size(), 4096), [&](const auto& r) {
    // One integrator a range: its tree accessor caches per thread.
    const openvdb::tools::VelocityIntegrator<openvdb::Vec3dGrid, true> integrator(velocity);
    for (std::size_t n = r.begin(); n < r.end(); ++n) integrator.rungeKutta<2>(kDt, positions[n]);
  });
}

void SetParticles(benchmark::State& st) {
  st.counters["particles/s"] = benchmark::Counter(double(st.iterations() * kParticles), benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& st, int threads) {
  Ours ours(ParticleAdvection::kSourceSolver, LONG(threads));
  for (auto _ : st) ours.Step();
  SetParticles(st);
}

void BM_VdbAdvectPoints(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const auto velocity = PeerVelocity();
  auto points = PeerPoints();
  for (auto _ : st) openvdb::points::advectPoints(*points, *velocity, 2, kDt, 1);
  SetParticles(st);
}

void BM_VdbIntegrator(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const auto velocity = PeerVelocity();
  std::vector<openvdb::Vec3d> positions = Starts();
  for (auto _ : st) IntegrateVector(*velocity, positions);
  SetParticles(st);
}

// Positions and velocities: 48 bytes a particle read and written.
constexpr std::int64_t kBallisticBytes = 2 * 48 * kParticles;

void BM_OursBallistic(benchmark::State& st, int threads) {
  Ours ours(ParticleAdvection::kSourceBallistic, LONG(threads));
  for (auto _ : st) ours.Step();
  st.SetBytesProcessed(st.iterations() * kBallisticBytes);
}

void BM_ArraysBallistic(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  std::vector<double> x(kParticles, 0.5), y(kParticles, 0.5), z(kParticles, 0.5);
  std::vector<double> vx(kParticles, 0.1), vy(kParticles, 0.2), vz(kParticles, 0.3);
  for (auto _ : st)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, std::size_t(kParticles), 16384), [&](const auto& r) {
      for (std::size_t n = r.begin(); n < r.end(); ++n) {
        vx[n] += kGravity.x() * kDt;
        vy[n] += kGravity.y() * kDt;
        vz[n] += kGravity.z() * kDt;
        x[n] += vx[n] * kDt;
        y[n] += vy[n] * kDt;
        z[n] += vz[n] * kDt;
      }
    });
  benchmark::DoNotOptimize(x.data());
  st.SetBytesProcessed(st.iterations() * kBallisticBytes);
}

// A stand-in of the particle record: its size, position and velocity where ours has them.
struct Record {
  const void* table = nullptr;
  void* store = nullptr;
  std::int32_t id = 0;
  std::uint16_t flags = 0;
  double p[3] = {0.5, 0.5, 0.5};
  double v[3] = {0.1, 0.2, 0.3};
  void* links = nullptr;
};
static_assert(sizeof(Record) == sizeof(TolumParticle));
// A step reads the pointer and every line of the record, and writes the record's lines back.
constexpr std::int64_t kRecordStepBytes = std::int64_t(sizeof(void*) + 2 * sizeof(TolumParticle));

void BM_RecordsBallistic(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  std::vector<Record> records(kParticles);
  std::vector<Record*> list(records.size());
  for (std::size_t n = 0; n < records.size(); ++n) list[n] = &records[n];
  for (auto _ : st)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, std::size_t(kParticles), 16384), [&](const auto& r) {
      for (std::size_t n = r.begin(); n < r.end(); ++n) {
        Record& q = *list[n];
        for (int a = 0; a < 3; ++a) {
          q.v[a] += kGravity[a] * kDt;
          q.p[a] += q.v[a] * kDt;
        }
      }
    });
  benchmark::DoNotOptimize(records.data());
  st.SetBytesProcessed(st.iterations() * kBallisticBytes);
}

void BM_Memcpy(benchmark::State& st, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  std::vector<char> from(std::size_t(kBallisticBytes / 2), 1), to(from.size());
  constexpr std::size_t kBlock = 1 << 20;
  for (auto _ : st) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from.size(), kBlock), [&](const auto& r) {
      std::memcpy(to.data() + r.begin(), from.data() + r.begin(), r.size());
    });
    benchmark::DoNotOptimize(to.data());
  }
  st.SetBytesProcessed(st.iterations() * kBallisticBytes);
}

void Threads(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Ours, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Ours, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_VdbAdvectPoints, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_VdbAdvectPoints, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_VdbIntegrator, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_VdbIntegrator, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_OursBallistic, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_OursBallistic, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_ArraysBallistic, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_ArraysBallistic, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_RecordsBallistic, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_RecordsBallistic, 8T, 8)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Memcpy, 1T, 1)->Apply(Threads);
BENCHMARK_CAPTURE(BM_Memcpy, 8T, 8)->Apply(Threads);

}  // namespace

int main(int argc, char** argv) {
  bool accuracy = true;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no_accuracy") == 0)
      accuracy = false;
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  const std::map<std::string, double> t = benchsupport::RunForMedians(n, args.data(), 3);
  const auto rate = [&](const std::string& name) { return double(kParticles) / (t.at(name) * 1e-9); };
  const auto ratio = [&](const std::string& ours, const std::string& peer) {
    if (t.count(ours) && t.count(peer))
      std::printf("%-22s / %-26s = %.3f (%.3g against %.3g particles/s)\n", ours.c_str(), peer.c_str(),
                  t.at(ours) / t.at(peer), rate(ours), rate(peer));
  };
  std::printf("\nTime ratios (ours / OpenVDB; goal at most 1.0 against advectPoints):\n");
  for (const std::string& mode : benchsupport::Modes(t))
    for (const char* threads : {"1T", "8T"}) {
      ratio(mode + "BM_Ours/" + threads, mode + "BM_VdbAdvectPoints/" + threads);
      ratio(mode + "BM_Ours/" + threads, mode + "BM_VdbIntegrator/" + threads);
    }
  std::printf("\nBallistic bytes moved per second against memcpy (goal at least 1/3):\n");
  for (const char* threads : {"1T", "8T"})
    for (const char* side : {"BM_OursBallistic/", "BM_ArraysBallistic/", "BM_RecordsBallistic/"}) {
      const std::string name = std::string(side) + threads, copy = std::string("BM_Memcpy/") + threads;
      if (t.count(name) && t.count(copy))
        std::printf("%-24s %.3g B/s, memcpy %.3g B/s, ratio %.3f\n", name.c_str(), kBallisticBytes / (t.at(name) * 1e-9),
                    kBallisticBytes / (t.at(copy) * 1e-9), t.at(copy) / t.at(name));
    }
  // The records' own traffic: what the layout makes a step move, beside the counted positions and
  // velocities.
  std::printf("A step over records moves %lld B a particle, %.2f times the %lld counted:\n",
              static_cast<long long>(kRecordStepBytes), double(kRecordStepBytes) / double(kBallisticBytes / kParticles),
              static_cast<long long>(kBallisticBytes / kParticles));
  for (const char* threads : {"1T", "8T"})
    for (const char* side : {"BM_OursBallistic/", "BM_RecordsBallistic/"}) {
      const std::string name = std::string(side) + threads;
      if (t.count(name)) std::printf("%-24s %.3g B/s of records\n", name.c_str(), kRecordStepBytes * kParticles / (t.at(name) * 1e-9));
    }
  if (!accuracy) return 0;

  std::printf("\nOne revolution in %d steps on 8 threads (mean distance to the exact circle):\n", kSteps);
  Ours ours(ParticleAdvection::kSourceSolver, 8);
  for (int s = 0; s < kSteps; ++s) ours.Step();
  const double oursError = ours.Error();
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, 8);
  const auto velocity = PeerVelocity();
  auto points = PeerPoints();
  openvdb::points::advectPoints(*points, *velocity, 2, kDt, kSteps);
  const double pointsError = PointsError(*points);
  std::vector<openvdb::Vec3d> positions = Starts();
  for (int s = 0; s < kSteps; ++s) IntegrateVector(*velocity, positions);
  const double vectorError = CircleError([&](auto&& f) {
    for (const openvdb::Vec3d& p : positions) f(p.x(), p.y(), p.z());
  });
  std::printf("ours (order 1)          %.3e\nadvectPoints (order 2)  %.3e\nVelocityIntegrator RK2  %.3e\n", oursError,
              pointsError, vectorError);
  std::printf("error ratio ours / advectPoints = %.3f (goal at most 1.0)\n", oursError / pointsError);
  return 0;
}

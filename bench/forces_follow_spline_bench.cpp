// Follow-spline force: 10^6 cell records steered towards a 1,000-vertex spline (a helix through the
// unit box), 1 and 8 threads. Nearest vertex (mode 1): ours through its vertex tree, beside
// nanoflann's 1-nearest with the same tie rule (the first of equally near vertices, by line index)
// and then the same steering; also both bare searches. Nearest chord point (mode 0, a walk over every
// chord, timed on 10^4 records) is reported.
// The summary prints ns per record and ours / peer.
#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "channels/grid_operator_test_fixture.h"
#include "forces/force_follow_spline.h"
#include "host/spline_eval.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using F = Force_FollowSpline;

constexpr LONG kNode = 1300161;
constexpr int kVertices = 1000;
constexpr int kRecords = 1000000;
// Mode 0 walks every chord for every record: a hundredth of the records is enough to time it.
constexpr int kChordRecords = kRecords / 100;

// Drawn once from a fixed seed and shared by all benchmarks here, so both sides steer the same
// points. main calls this first, which keeps the drawing out of the benchmark runs.
const std::vector<V>& Records() {
  static const std::vector<V> pts = [] {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<V> v(kRecords);
    for (V& p : v) p = V(u(gen), u(gen), u(gen));
    return v;
  }();
  return pts;
}

// Extends the fixture's class table with a row that ties kNode to the force, so that the scene can
// create it.
std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kNode, MakeEngineObject<F>});
  return rows;
}

// The force over a helix of kVertices linear vertices, prepared.
struct Setup {
  // Order matters here: the spline is inserted and linked and the parameters are set before Build,
  // and Prepare comes last, so that the force is ready to be queried when the constructor returns.
  explicit Setup(LONG mode) : rows(Rows()), scene(rows, 0.04, 0.01) {
    node = scene.Add(kNode, "follow");
    SplineObject* spline = SplineObject::Alloc(kVertices, SPLINETYPE_LINEAR);
    for (int i = 0; i < kVertices; ++i) {
      // 0.06 radians per vertex makes 59.94 radians over the spline, about nine and a half turns.
      // x and y stay within 0.1 to 0.9 while z climbs from 0 to 1.
      const double a = 0.06 * i;
      spline->GetPointW()[i] = Vector(0.5 + 0.4 * std::cos(a), 0.5 + 0.4 * std::sin(a), double(i) / (kVertices - 1));
    }
    scene.doc.doc()->InsertObject(spline, nullptr, nullptr);
    hostkit::SetLinkParam(node, F::kParamSpline, spline);
    hostkit::SetParam(node, F::kParamTargetMode, GeData(mode));
    // The unit box has a diagonal of about 1.73, so no record lies as far as 10 from the spline.
    hostkit::SetParam(node, F::kParamMaxDistance, GeData(10.0));
    hostkit::SetParam(node, F::kParamAttractionSpeed, GeData(1.0));
    hostkit::SetParam(node, F::kParamTangentSpeed, GeData(1.0));
    hostkit::SetParam(node, F::kParamCaptureRadius, GeData(0.05));
    scene.Build();
    Force().Prepare(0);
  }
  // Pairs with the Prepare in the constructor. The body runs before the members are destroyed, so
  // the scene still holds the force.
  ~Setup() { Force().Finish(); }
  F& Force() { return *scene.As<F>(node); }
  // Declared before scene because members are initialised in declaration order and scene is
  // constructed from rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
};

// Half-open range of thread t out of n. With 10,000 records on 3 threads the ranges are 0 to
// 3,333, 3,333 to 6,666 and 6,666 to 10,000: no gap, no overlap, and the rounding evens out by the
// end.
std::pair<std::size_t, std::size_t> Chunk(LONG t, LONG n, int count) {
  return {std::size_t(count) * std::size_t(t) / std::size_t(n), std::size_t(count) * std::size_t(t + 1) / std::size_t(n)};
}

template <class Body>
void OnThreads(LONG threads, Body body, int count = kRecords) {
  std::vector<std::thread> pool;
  // t is captured by value because the loop goes on changing it while the thread starts. The rest
  // is captured by reference, which holds only because the threads are joined before this function
  // returns. Starting the threads is part of the measured time, for ours and the peer alike.
  for (LONG t = 0; t < threads; ++t) pool.emplace_back([&, t] { body(t, Chunk(t, threads, count)); });
  for (auto& th : pool) th.join();
}

void PerRecord(benchmark::State& st, int count = kRecords) {
  // A rate that is then inverted gives time per record, in seconds, which the console shows with a
  // unit prefix. For example 10 passes of 10^6 records in 5 s give 5e-7, printed as 500n.
  st.counters["ns_per_record"] =
      benchmark::Counter(double(st.iterations()) * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OursExecute(benchmark::State& st, LONG mode, LONG threads) {
  const int count = mode == F::kNearestChord ? kChordRecords : kRecords;
  Setup s(mode);
  F& f = s.Force();
  std::vector<V> out(kRecords);
  const std::vector<V>& pts = Records();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG t, std::pair<std::size_t, std::size_t> r) {
      // Each thread fills its own record and reuses it for its whole range, so the threads share
      // only the force and the output array, where they write separate elements.
      ForceEvaluationRecord rec = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
      rec.threadIndex = t;
      rec.cell.weight = 1.0;
      for (std::size_t i = r.first; i < r.second; ++i) {
        rec.cell.position = pts[i];
        // Cleared for each record, so that out[i] holds the push on this record alone and not a
        // sum over the range.
        rec.cell.accumulator = V{};
        f.Execute(rec);
        out[i] = rec.cell.accumulator;
      }
    }, count);
    // Makes the compiler treat the results as read, so it can't drop the stores to out.
    benchmark::ClobberMemory();
  }
  PerRecord(st, count);
}

// Times the vertex search without the steering. Only the index of the vertex is stored, as in
// BM_PeerSearch.
void BM_OursSearch(benchmark::State& st, LONG threads) {
  Setup s(F::kNearestVertex);
  F& f = s.Force();
  std::vector<std::int32_t> out(kRecords);
  const std::vector<V>& pts = Records();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) out[i] = f.FindSplineTarget(pts[i]).first;
    });
    benchmark::ClobberMemory();
  }
  PerRecord(st);
}

// The spline's vertices as the force sees them, with their line index, segment and offset.
struct Cloud {
  std::vector<V> p;
  std::vector<double> offset;
  std::size_t kdtree_get_point_count() const { return p.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return p[i][int(d)]; }
  // Returning false tells nanoflann to work out the bounding box from the points itself.
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const { return false; }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

// Needs a prepared force, as it reads the force's own line and evaluator. Points are added in line
// order, so an index found in the peer's tree is also the line index on which the tie rule
// depends.
Cloud VerticesOf(const F& f) {
  Cloud c;
  const LineObject* line = f.GetLine();
  for (LONG k = 0; k < line->GetPointCount(); ++k) {
    Vector p;
    f.GetEvaluator()->GetPosition(line->GetLineR()[k].t, 0, p);
    c.p.push_back(V(p.x, p.y, p.z));
    c.offset.push_back(line->GetLineR()[k].t);
  }
  return c;
}

// 1-nearest where the lowest index wins among equally near points: equal distances are let in.
struct FirstOfEquals {
  double best = std::numeric_limits<double>::infinity();
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
  // The search may prune from the start, because worstDist is infinite until a first point has
  // been found.
  bool full() const { return true; }
  // nanoflann passes on only points strictly nearer than this value. The next larger double
  // therefore lets through a point at exactly the best distance, which addPoint needs to see to
  // settle a tie.
  double worstDist() const { return std::nextafter(best, std::numeric_limits<double>::infinity()); }
  // If vertices 7 and 3 are equally near, 3 replaces 7 when it comes second, and 7 is refused when
  // it comes second, so the visiting order of the tree doesn't matter. Returning true lets the
  // search go on.
  bool addPoint(double d, std::uint32_t i) {
    if (d < best || (d == best && i < index)) {
      best = d;
      index = i;
    }
    return true;
  }
};

void BM_PeerExecute(benchmark::State& st, LONG threads) {
  Setup s(F::kNearestVertex);
  F& f = s.Force();
  const Cloud cloud = VerticesOf(f);
  // The tree keeps a reference to the cloud, so the cloud is declared first and outlives it.
  PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<V> out(kRecords);
  const std::vector<V>& pts = Records();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) {
        const double q[3] = {pts[i].x, pts[i].y, pts[i].z};
        FirstOfEquals found;
        tree.findNeighbors(found, q, nanoflann::SearchParams());
        // Fills in by hand the target that our own search would return, so that both sides go
        // through the same steering code. found.best is a squared distance, hence the root.
        F::SplineTarget t;
        t.found = true;
        t.distance = std::sqrt(found.best);
        t.first = std::int32_t(found.index);
        t.offset = cloud.offset[found.index];
        t.point = cloud.p[found.index];
        out[i] = f.ComputeSplineSteering(t, pts[i], V{});
      }
    });
    benchmark::ClobberMemory();
  }
  PerRecord(st);
}

void BM_PeerSearch(benchmark::State& st, LONG threads) {
  Setup s(F::kNearestVertex);
  const Cloud cloud = VerticesOf(s.Force());
  PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<std::int32_t> out(kRecords);
  const std::vector<V>& pts = Records();
  for (auto _ : st) {
    OnThreads(threads, [&](LONG, std::pair<std::size_t, std::size_t> r) {
      for (std::size_t i = r.first; i < r.second; ++i) {
        const double q[3] = {pts[i].x, pts[i].y, pts[i].z};
        FirstOfEquals found;
        tree.findNeighbors(found, q, nanoflann::SearchParams());
        out[i] = std::int32_t(found.index);
      }
    });
    benchmark::ClobberMemory();
  }
  PerRecord(st);
}

// The second argument becomes part of the benchmark name, and main assembles its lookup keys from
// the same pieces; renaming a case here silently drops its line from the summary.
BENCHMARK_CAPTURE(BM_OursExecute, mode1_1T, F::kNearestVertex, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursExecute, mode1_8T, F::kNearestVertex, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerExecute, mode1_1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerExecute, mode1_8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursSearch, mode1_1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursSearch, mode1_8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerSearch, mode1_1T, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PeerSearch, mode1_8T, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursExecute, mode0_1T, F::kNearestChord, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursExecute, mode0_8T, F::kNearestChord, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Records();
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 5);
  // Prints one comparison, or nothing if either side was filtered out. Times are taken as
  // nanoseconds per pass, so 2.5e8 over 10^6 records prints as 250 ns.
  auto line = [&](const char* what, const std::string& ours, const std::string& peer) {
    if (!t.count(ours) || !t.count(peer)) return;
    std::printf("%-30s ours %9.2f ns  nanoflann %9.2f ns  ours / peer %.3f\n", what, t.at(ours) / kRecords,
                t.at(peer) / kRecords, t.at(ours) / t.at(peer));
  };
  std::printf("\n%d records, %d vertices; ns per record (goal: ours / peer at most 1.0)\n", kRecords, kVertices);
  for (const char* T : {"1T", "8T"}) {
    const std::string s = std::string("/mode1_") + T;
    std::printf("-- %s\n", T);
    line("nearest vertex, Execute", "BM_OursExecute" + s, "BM_PeerExecute" + s);
    line("nearest vertex, bare search", "BM_OursSearch" + s, "BM_PeerSearch" + s);
    const std::string m0 = std::string("BM_OursExecute/mode0_") + T;
    // Mode 0 ran on fewer records, so its time is divided by kChordRecords; it has no peer and
    // gets no ratio.
    if (t.count(m0)) std::printf("%-30s ours %9.2f ns\n", "nearest chord point, Execute", t.at(m0) / kChordRecords);
  }
  return 0;
}

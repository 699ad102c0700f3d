// Surface properties steps 1 and 2 (normals, then classification with frames) over 10^6 dam-break
// particles, 1 and 8 threads, beside nanoflann radius searches with the same kernel sums over
// structure-of-arrays copies and Eigen's SelfAdjointEigenSolver for the frames; also the largest
// |A V - V D| of both eigen decompositions over the frames' covariance matrices.
#include <Eigen/Eigenvalues>
#include <nanoflann.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "operators/surface_operator_test_fixture.h"

namespace {

using namespace surface_ops;
using Props = PSurface_Properties;

// A dam-break block of 100^3 particles at half-voxel spacing, lightly jittered; the outer three
// layers lie in the surface density window, the rest above it.
constexpr int kSide = 100;
constexpr int kCount = kSide * kSide * kSide;
constexpr double kSpacing = 0.05;
// The voxel size is 0.1 rounded to float, so the radius is just over 0.25, or five particle
// spacings. A full ball of that size holds about 520 particles, twice kLimit, so deep inside the
// block the count and not the radius ends the search.
constexpr double kRadius = 2.5 * double(float(0.1));  // 2.5 voxels
constexpr std::size_t kLimit = 256;
constexpr double kLow = 0.05, kHigh = 0.7;

// Particle n = i + 100 j + 10,000 k. The scene is filled in this order and the peer and Residuals
// index the same arrays, so both sides work on the same particles.
struct Block {
  std::vector<double> x, y, z, rho;
  Block() {
    x.reserve(kCount), y.reserve(kCount), z.reserve(kCount), rho.reserve(kCount);
    for (int k = 0; k < kSide; ++k)
      for (int j = 0; j < kSide; ++j)
        for (int i = 0; i < kSide; ++i) {
          x.push_back(0.1 + kSpacing * i + 0.005 * Hash(i, j, k));
          y.push_back(0.1 + kSpacing * j + 0.005 * Hash(k, i, j));
          z.push_back(0.1 + kSpacing * k + 0.005 * Hash(j, k, i));
          // Layers to the nearest face, 0 on the face itself. The 94^3 = 830,584 inner particles
          // get density 1.0, above kHigh, which leaves 169,416 at 0.5 for the costly part of the
          // classification.
          const int edge = std::min({i, j, k, kSide - 1 - i, kSide - 1 - j, kSide - 1 - k});
          rho.push_back(edge < 3 ? 0.5 : 1.0);
        }
  }
};

const Block& TheBlock() {
  static const Block b;
  return b;
}

// ---- ours, through the operator as the scene runs it

SurfaceScene& OurScene() {
  static SurfaceScene* s = [] {
    auto* scene = new SurfaceScene(kPropertiesNode);
    // 2.5 is in voxels and must agree with kRadius, just as the density window and the neighbour
    // limit below must match the peer's, or the two sides do different work.
    scene->Set(Props::kParamCommonRadius, GeData(2.5));
    scene->Set(Props::kParamDensityLow, GeData(kLow));
    scene->Set(Props::kParamDensityHigh, GeData(kHigh));
    scene->Set(Props::kParamComputeFrames, GeData(true));
    const Block& b = TheBlock();
    for (int n = 0; n < kCount; ++n)
      scene->Put(V{b.x[std::size_t(n)], b.y[std::size_t(n)], b.z[std::size_t(n)]})
          ->SetScalar(b.rho[std::size_t(n)], ParticlePropertyId::Density);
    scene->Build();
    scene->scene.scene->SetThreads(8);
    scene->Group().BuildNeighbourTree(kLiquid, 8, true, int(kLimit));
    return scene;
  }();
  return *s;
}

void BM_Ours(benchmark::State& state) {
  const LONG threads = LONG(state.range(0));
  SurfaceScene& s = OurScene();
  Props& op = s.Op<Props>();
  s.scene.scene->SetThreads(threads);
  for (auto _ : state) {
    // Set-up and step 0 run with the timer stopped; only the two passes between ResumeTiming and
    // the next PauseTiming count. Each NextIteration comes before the pool pass of its step.
    state.PauseTiming();
    op.SetState(kStateDirty, true);
    op.Prepare(0);
    op.PrepareExecute(0);
    op.NextIteration();
    RunPoolPass(op, threads);  // step 0
    state.ResumeTiming();
    op.NextIteration();
    RunPoolPass(op, threads);  // step 1
    op.NextIteration();
    RunPoolPass(op, threads);  // step 2
    state.PauseTiming();
    // The remaining steps are advanced without running a pass until NextIteration returns false,
    // and only then is Finish called.
    while (op.NextIteration()) {
    }
    op.Finish();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// ---- the peer: nanoflann over arrays, Eigen for the frames

struct Cloud {
  const Block* b;
  std::size_t kdtree_get_point_count() const { return b->x.size(); }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return d == 0 ? b->x[i] : (d == 1 ? b->y[i] : b->z[i]); }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    // False tells nanoflann to work out the bounding box from the points itself.
    return false;
  }
};
using PeerTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>, Cloud, 3, std::uint32_t>;

// The tree refers to `cloud` and copies no points, so both are static. The first call builds the
// index; the worker threads then only read it.
PeerTree& ThePeerTree() {
  static Cloud cloud{&TheBlock()};
  static PeerTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  return tree;
}

// The nearest (at most 256) within the radius, as our tree answers.
std::size_t Near(const PeerTree& tree, const double* q, double r2, std::vector<std::uint32_t>& idx,
                 std::vector<double>& d2) {
  idx.resize(kLimit);
  d2.resize(kLimit);
  // knnSearch gives squared distances in ascending order, so those outside the radius sit at the
  // end and are cut off there. The test is strict: a point at exactly the radius is dropped. A
  // search from a block particle also finds that particle, at distance 0.
  std::size_t n = tree.knnSearch(q, kLimit, idx.data(), d2.data());
  while (n > 0 && !(d2[n - 1] < r2)) --n;
  return n;
}

struct PeerOut {
  std::vector<double> nx, ny, nz, curvature;
  std::vector<std::array<double, 9>> frame;
  std::vector<std::array<double, 3>> scales;
};

void PeerNormals(const Block& b, PeerOut& out, std::size_t from, std::size_t to) {
  const PeerTree& tree = ThePeerTree();
  std::vector<std::uint32_t> idx;
  std::vector<double> d2;
  // With h = 0.25, c is about -602, so g is negative inside the radius, for example -451 at half
  // of it. Each neighbour thus adds a vector pointing from it to the particle, and near a face the
  // sum points out of the block.
  const float hf = float(kRadius), c = -945.0f / (hf * hf * 32.0f * std::numbers::pi_v<float> * hf);
  for (std::size_t i = from; i < to; ++i) {
    const double q[3] = {b.x[i], b.y[i], b.z[i]};
    const std::size_t n = Near(tree, q, kRadius * kRadius, idx, d2);
    double sx = 0, sy = 0, sz = 0;
    for (std::size_t k = 0; n >= 2 && k < n; ++k) {
      const std::uint32_t j = idx[k];
      if (j == i) continue;
      const float r = float(std::sqrt(d2[k])), u = r / hf;
      const double g = r == 0.0f ? 0.0 : double(c * (1.0f - u * u));
      sx -= 0.5 * g * (b.x[i] - b.x[j]);
      sy -= 0.5 * g * (b.y[i] - b.y[j]);
      sz -= 0.5 * g * (b.z[i] - b.z[j]);
    }
    // Kept at full length, because PeerClassify takes the curvature from the length before it
    // normalises.
    out.nx[i] = sx, out.ny[i] = sy, out.nz[i] = sz;
  }
}

// Normalises the normals in place, so it needs a fresh PeerNormals result each time: a second run
// on the same data would see length 1 and give a curvature of 0.001.
void PeerClassify(const Block& b, PeerOut& out, std::size_t from, std::size_t to) {
  const PeerTree& tree = ThePeerTree();
  std::vector<std::uint32_t> idx;
  std::vector<double> d2;
  const double r2 = kRadius * kRadius;
  for (std::size_t i = from; i < to; ++i) {
    if (b.rho[i] > kHigh || b.rho[i] < kLow) {
      out.nx[i] = out.ny[i] = out.nz[i] = out.curvature[i] = 0.0;
      out.frame[i] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      out.scales[i] = {0.55, 0.55, 0.55};
      continue;
    }
    const double m = std::sqrt(out.nx[i] * out.nx[i] + out.ny[i] * out.ny[i] + out.nz[i] * out.nz[i]);
    if (m > 0.0) out.nx[i] /= m, out.ny[i] /= m, out.nz[i] /= m;
    out.curvature[i] = m / 1000.0;
    const double q[3] = {b.x[i], b.y[i], b.z[i]};
    const std::size_t n = Near(tree, q, r2, idx, d2);
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    double w = 0.0;
    // Weights fall from 1 at the particle to 0 at the radius; half the radius gives 0.75. The
    // particle itself counts here, unlike in PeerNormals.
    for (std::size_t k = 0; k < n; ++k) {
      const double wk = std::max(0.0, 1.0 - d2[k] / r2);
      mean += wk * Eigen::Vector3d(b.x[idx[k]], b.y[idx[k]], b.z[idx[k]]);
      w += wk;
    }
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    if (w > 0.0) {
      mean /= w;
      double ws = 0.0;
      for (std::size_t k = 0; k < n; ++k) {
        const Eigen::Vector3d d = Eigen::Vector3d(b.x[idx[k]], b.y[idx[k]], b.z[idx[k]]) - mean;
        // Measured from the mean, so d2 cannot be reused. A neighbour inside the particle's radius
        // may lie outside the same radius around the mean, where the clamp gives 0.
        const double wk = std::max(0.0, 1.0 - d.squaredNorm() / r2);
        s += wk * d * d.transpose();
        ws += wk;
      }
      if (ws > 0.0) s /= ws;
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(s);
    Eigen::Vector3d l = eig.eigenvalues();  // ascending: the largest last
    Eigen::Matrix3d e = eig.eigenvectors();
    // Values and columns are swapped together so that each value keeps its axis. The largest then
    // comes first, and if even that is not positive there is no spread to build a frame from.
    std::swap(l[0], l[2]);
    e.col(0).swap(e.col(2));
    if (!(l[0] > 0.0)) {
      out.frame[i] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      out.scales[i] = {0.55, 0.55, 0.55};
      continue;
    }
    for (int k = 0; k < 3; ++k) l[k] = std::clamp(l[k], 0.25, 8.0);
    // Dividing the geometric mean by each value makes the scales multiply to 1: values 2, 1 and
    // 0.5 give scales 0.5, 1 and 2, the smallest along the widest spread.
    const double root = std::cbrt(l[0] * l[1] * l[2]);
    const Eigen::Vector3d sc(root / l[0], root / l[1], root / l[2]);
    const Eigen::Matrix3d f = e * sc.asDiagonal() * e.transpose();
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) out.frame[i][std::size_t(3 * r + c)] = f(r, c);
    out.scales[i] = {sc[0], sc[1], sc[2]};
  }
}

// Thread t takes one contiguous share: of 8, thread 3 takes 375,000 up to but not including
// 500,000. Shares meet exactly and the last ends at n, so no particle is missed or done twice.
// Joining here means the normals are complete before classification starts.
template <class Work>
void OnThreads(int threads, const Work& work) {
  std::vector<std::thread> pool;
  const std::size_t n = kCount;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { work(n * std::size_t(t) / std::size_t(threads), n * std::size_t(t + 1) / std::size_t(threads)); });
  for (std::thread& th : pool) th.join();
}

void BM_Peer(benchmark::State& state) {
  const int threads = int(state.range(0));
  const Block& b = TheBlock();
  // Forces the index to be built before the timed loop.
  ThePeerTree();
  static PeerOut out;
  out.nx.assign(kCount, 0.0), out.ny.assign(kCount, 0.0), out.nz.assign(kCount, 0.0);
  out.curvature.assign(kCount, 0.0), out.frame.resize(kCount), out.scales.resize(kCount);
  for (auto _ : state) {
    OnThreads(threads, [&](std::size_t from, std::size_t to) { PeerNormals(b, out, from, to); });
    OnThreads(threads, [&](std::size_t from, std::size_t to) { PeerClassify(b, out, from, to); });
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

BENCHMARK(BM_Ours)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Peer)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest |A V - V D| of each decomposition over the covariance matrices of surface particles.
void Residuals() {
  const Block& b = TheBlock();
  const PeerTree& tree = ThePeerTree();
  std::vector<std::uint32_t> idx;
  std::vector<double> d2;
  const double r2 = kRadius * kRadius;
  double ours = 0.0, peer = 0.0;
  int tested = 0;
  // Takes every seventh particle. About 24,200 of those are surface ones, so the cap of 20,000
  // ends the loop before the block does.
  for (std::size_t i = 0; i < std::size_t(kCount) && tested < 20000; i += 7) {
    if (b.rho[i] > kHigh) continue;
    const double q[3] = {b.x[i], b.y[i], b.z[i]};
    const std::size_t n = Near(tree, q, r2, idx, d2);
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (std::size_t k = 0; k < n; ++k) {
      // Centred on the particle and not divided by the weights, unlike in PeerClassify; the
      // particle's own term is zero.
      const Eigen::Vector3d d(b.x[idx[k]] - b.x[i], b.y[idx[k]] - b.y[i], b.z[idx[k]] - b.z[i]);
      s += std::max(0.0, 1.0 - d2[k] / r2) * d * d.transpose();
    }
    Matrix3 a;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) a[std::size_t(3 * r + c)] = s(r, c);
    std::array<double, 3> dd;
    Matrix3 v;
    SlSymetricEigenDecomp(a, dd, v);
    Eigen::Matrix3d vo;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) vo(r, c) = v[std::size_t(3 * r + c)];
    // Treats the columns of v as the vectors belonging to dd in the same order. The measure is the
    // largest absolute entry, 0 for an exact decomposition, and it grows with the size of the
    // matrix.
    ours = std::max(ours, (s * vo - vo * Eigen::Vector3d(dd[0], dd[1], dd[2]).asDiagonal()).cwiseAbs().maxCoeff());
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(s);
    peer = std::max(peer, (s * eig.eigenvectors() - eig.eigenvectors() * eig.eigenvalues().asDiagonal())
                              .cwiseAbs()
                              .maxCoeff());
    ++tested;
  }
  std::printf("largest |A V - V D| over %d covariance matrices: ours %.3g, Eigen %.3g\n", tested, ours, peer);
}

}  // namespace

int main(int argc, char** argv) {
  // Both are built up front, so their cost falls outside the benchmarks.
  TheBlock();
  OurScene();
  const std::map<std::string, double> t = benchsupport::RunForMedians(argc, argv, 3);
  std::printf("\n%d dam-break particles, radius %.3f (about %zu neighbours kept), frames on\n", kCount, kRadius, kLimit);
  for (const char* threads : {"1", "8"}) {
    const std::string ours = std::string("BM_Ours/") + threads;
    const std::string peer = std::string("BM_Peer/") + threads;
    // A benchmark filter can leave either side out; the pair is then skipped.
    if (!t.count(ours) || !t.count(peer)) continue;
    // The medians are nanoseconds per run over all particles, so a run of 500 ms prints as 500 ns
    // per particle.
    std::printf("steps 1 and 2, %s thread(s): ours %.0f ns per particle, peer %.0f ns per particle, ours / peer %.2f\n",
                threads, t.at(ours) / kCount, t.at(peer) / kCount, t.at(ours) / t.at(peer));
  }
  Residuals();
  return 0;
}

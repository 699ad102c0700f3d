#include "solvers/hybrid_flip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/engine_factory.h"
#include "core/kernel_object.h"
#include "core/scene.h"
#include "core/scene_test_fixture.h"
#include "core/worker_threads.h"
#include "hostkit/hostkit.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"
#include "solvers/hybrid_flip_test_owner.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using FaceGrid = EGrid<double, double>;
using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;

constexpr double kCell = 0.1;
constexpr LONG kContainerNode = 1399040;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kKernelNode = 1399041;
constexpr LONG kKeepPrevious = 1002;

// A linked kernel that weighs every particle alike, so a face gets the mass-weighted mean.
class FlatKernel : public Kernel<double> {
 public:
  using Kernel<double>::Kernel;
  double EvaluatePositions(const Vec3D<double>&, const Vec3D<double>&, double) const override { return 1.0; }
  iBase* Clone() const override { return CloneAs(*this); }
};

const EngineClassRow kRows[] = {
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kKernelNode, MakeEngineObject<FlatKernel>},
};

class FlipScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

using flip_test::Owner;

// A container of `cells` (0.1 each) at the origin with one liquid group, the transfer reading the
// container's parameters (the engine's fallbacks where a test sets none) and a pool of `workers`.
struct Flip {
  explicit Flip(VecInt3D cells = VecInt3D(8, 7, 9), std::initializer_list<std::pair<LONG, GeData>> params = {},
                bool listGroup = true)
      : factory(kRows), cells(cells) {
    for (LONG id : {kSceneRootType, kContainerNode, kGroupNode, kKernelNode}) scene_fixture::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<FlipScene>(root);
    scene->SetFactory(&factory);
    scene->UpdateDomain(1.0, 1.0, kCell);
    container = doc.Add(kContainerNode, "liquid", root);
    groupNode = doc.Add(kGroupNode, "group", root);
    hostkit::AddToList(container, HybridFlip::kParamGroups, listGroup ? groupNode : container, 2);
    for (const auto& [id, value] : params) hostkit::SetParam(container, id, value);
    scene->SyncWithHost(doc.doc());
    group = dynamic_cast<ParticleGroup*>(scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
    owner = std::make_unique<Owner>(container, scene.get());
    owner->velocity.ReadParameters(0);
    owner->velocity.FitToBounds(V(), V(cells.x, cells.y, cells.z) * kCell);
    owner->sort.Setup(2, Face(0).placement, 16);
  }

  // A fresh transfer over the container, linked and owned.
  std::unique_ptr<HybridFlip> Make() {
    auto flip = std::make_unique<HybridFlip>(container, scene.get());
    flip->ReadParameters(0);
    flip->ResolveLinks(0);
    flip->SetOwner(owner.get());
    return flip;
  }
  // One pool of `workers` over the x-face grid with its border, as the solvers configure theirs.
  bool Configure(LONG workers, LONG sceneThreads = 0) {
    scene->SetThreads(sceneThreads > 0 ? sceneThreads : workers);
    return pool.Configure(nullptr, Face(0).Resolution(), FALSE, {}, {}, workers, TRUE);
  }

  TolumParticle* Put(const V& cellCoordinates, const V& velocity, std::int32_t type = 2) {
    TolumParticle* p = group->NewParticle(type);
    p->position = cellCoordinates * kCell;
    p->velocity = velocity;
    return p;
  }
  // n particles a cell at seeded positions with velocities in [-1, 1].
  void Fill(int perCell, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0), v(-1.0, 1.0);
    for (int k = 0; k < cells.z; ++k)
      for (int j = 0; j < cells.y; ++j)
        for (int i = 0; i < cells.x; ++i)
          for (int n = 0; n < perCell; ++n) {
            const V at(i + u(rng), j + u(rng), k + u(rng));
            Put(at, V(v(rng), v(rng), v(rng)));
          }
  }
  std::vector<TolumParticle*> Particles(std::int32_t type = 2) {
    std::vector<TolumParticle*> all;
    const ParticleFactory* f = group->GetFactoryConst(type);
    for (std::int32_t i = 0; f && i < f->GetLiveCount(0); ++i) all.push_back(f->GetParticle(i));
    return all;
  }
  FaceGrid& Face(int c) { return *owner->velocity.GetGrid(c); }
  FaceGrid* Previous(int c) { return owner->velocity.GetPreviousGrid(c); }
  void FillFaces(double value) {
    for (int c = 0; c < 3; ++c) Face(c).FillCells(value);
  }
  std::vector<double> Faces() {
    std::vector<double> all;
    for (int c = 0; c < 3; ++c) all.insert(all.end(), Face(c).cells, Face(c).cells + Face(c).count);
    return all;
  }

  hostkit::DocFixture doc;
  EngineFactory factory;
  VecInt3D cells;
  BaseObject* root = nullptr;
  BaseObject* container = nullptr;
  BaseObject* groupNode = nullptr;
  std::unique_ptr<FlipScene> scene;
  ParticleGroup* group = nullptr;
  std::unique_ptr<Owner> owner;
  Pool pool;
};

// Trilinear value of component c at grid coordinates g; beyond the samples, the outermost one.
double Trilinear(const FaceGrid& f, int c, const V& g) {
  const V o = GetSampleOffsetByCode(c);
  V x = g - o;
  const int n[3] = {f.nx, f.ny, f.nz};
  for (int a = 0; a < 3; ++a) x[a] = std::clamp(x[a], 0.0, n[a] - 1.0);
  const int i = int(std::floor(x.x)), j = int(std::floor(x.y)), k = int(std::floor(x.z));
  const double fx = x.x - i, fy = x.y - j, fz = x.z - k;
  double sum = 0.0;
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) {
        const double w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
        if (w != 0.0) sum += w * f.At(i + dx, j + dy, k + dz);
      }
  return sum;
}

TEST(HybridFlip, TheFirstHalfEndsAtThreeAndTheNextCallGoesOnWithFour) {
  HybridFlip flip;
  struct Step {
    bool more;
    LONG index;
  };
  const Step expected[] = {{true, 0},  {true, 1}, {true, 2},  {true, 3}, {false, 3},
                           {true, 4},  {true, 5}, {false, -1}, {true, 0}};
  for (const Step& s : expected) {
    const bool more = flip.NextIteration();
    EXPECT_EQ(more, s.more) << s.index;
    EXPECT_EQ(flip.GetIterationIndex(), s.index);
  }
  EXPECT_EQ(flip.GetIterationCount(), 6);
}

TEST(HybridFlip, ParametersFallBackAndLinksNeedAGroup) {
  Flip bare;
  auto flip = bare.Make();
  EXPECT_FALSE(flip->IsGather());
  EXPECT_EQ(flip->GetFlipRatio(), 0.0f);
  EXPECT_EQ(flip->GetKernelRadius(), 1.0f);
  ASSERT_EQ(flip->GetPortData().groups.size(), 1u);
  EXPECT_EQ(flip->GetPortData().GetPort(HybridFlip::kPortKernel), nullptr);

  Flip set({4, 4, 4}, {{HybridFlip::kParamFlipRatio, GeData(0.96)},
                       {HybridFlip::kParamGather, GeData(TRUE)},
                       {HybridFlip::kParamKernelRadius, GeData(1.4)}});
  BaseObject* kernel = set.doc.Add(kKernelNode, "kernel", set.root);
  hostkit::SetLinkParam(set.container, HybridFlip::kParamKernel, kernel);
  set.scene->SyncWithHost(set.doc.doc());
  auto linked = set.Make();
  EXPECT_TRUE(linked->IsGather());
  EXPECT_EQ(linked->GetFlipRatio(), 0.96f);
  EXPECT_EQ(linked->GetKernelRadius(), 1.4f);
  EXPECT_NE(linked->GetPortData().GetPort(HybridFlip::kPortKernel), nullptr);
  linked->ReleaseLinks();
  EXPECT_EQ(linked->GetOwner(), nullptr);
  EXPECT_TRUE(linked->GetPortData().groups.empty());
  EXPECT_TRUE(linked->GetPortData().HasNoPorts());

  // A list that names no group leaves the solver without any.
  Flip none({4, 4, 4}, {}, false);
  EXPECT_FALSE(none.Make()->ResolveLinks(0));
}

// Without a sorted particle the grid is still reset, and nothing else happens in either half.
TEST(HybridFlip, NothingSortedResetsTheGridAndLeavesParticlesAlone) {
  Flip f;
  ASSERT_TRUE(f.Configure(3));
  TolumParticle* outside = f.Put(V(-3, 2, 2), V(1, 2, 3));
  TolumParticle* passive = f.Put(V(2, 2, 2), V(4, 5, 6), 0);
  f.FillFaces(7.0);
  auto flip = f.Make();
  f.pool.RunStepsOnPool(*flip);
  EXPECT_FALSE(flip->HasState(kStateDataReady));
  for (double v : f.Faces()) ASSERT_EQ(v, 0.0);
  f.pool.RunStepsOnPool(*flip);
  EXPECT_EQ(outside->velocity, V(1, 2, 3));
  EXPECT_EQ(passive->velocity, V(4, 5, 6));
  EXPECT_FALSE(outside->flags & ParticleFlag::Sorted);
  EXPECT_EQ(flip->GetIterationIndex(), -1);
  EXPECT_FALSE(flip->InSecondHalf());
}

// Faces of component c against the serial trilinear sum over the particles inside the grid.
void ExpectSerialSum(Flip& f, int c, bool dense) {
  const FaceGrid& face = f.Face(c);
  std::vector<double> sum(std::size_t(face.count), 0.0), weight(std::size_t(face.count), 0.0);
  for (const TolumParticle* p : f.Particles()) {
    const V g = p->position / kCell - GetSampleOffsetByCode(c);
    bool inside = true;
    for (int a = 0; a < 3; ++a) inside = inside && p->position[a] >= 0.0 && p->position[a] < f.cells[a] * kCell;
    if (!inside) continue;
    int idx[3];
    double fr[3];
    const int n[3] = {face.nx, face.ny, face.nz};
    for (int a = 0; a < 3; ++a) {
      const double lower = std::floor(g[a]);
      if (lower < 0) idx[a] = 0, fr[a] = 0.0;
      else if (lower > n[a] - 2) idx[a] = n[a] - 2, fr[a] = 1.0;
      else idx[a] = int(lower), fr[a] = g[a] - lower;
    }
    for (int dz = 0; dz < 2; ++dz)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const double w = (dx ? fr[0] : 1 - fr[0]) * (dy ? fr[1] : 1 - fr[1]) * (dz ? fr[2] : 1 - fr[2]);
          const std::int64_t at = face.Index(idx[0] + dx, idx[1] + dy, idx[2] + dz);
          sum[std::size_t(at)] += w * p->velocity[c];
          weight[std::size_t(at)] += w;
        }
  }
  int weighted = 0;
  for (std::int64_t i = 0; i < face.count; ++i) {
    const double expected = weight[std::size_t(i)] != 0.0 ? sum[std::size_t(i)] / weight[std::size_t(i)] : 0.0;
    weighted += weight[std::size_t(i)] != 0.0;
    ASSERT_NEAR(face.cells[i], expected, 1e-12 * std::max(1.0, std::fabs(expected))) << c << " " << i;
  }
  EXPECT_EQ(weighted, dense ? face.count : 8) << "faces without weight keep the reset value";
}

// The scatter against a serial sum over the particles in the grid: faces with weight get the
// weighted mean, faces without keep the reset value; particles outside add nothing.
TEST(HybridFlip, ScatterIsTheSerialTrilinearSum) {
  for (const bool dense : {true, false}) {
    SCOPED_TRACE(dense ? "every cell filled" : "one particle");
    Flip f;
    if (dense)
      f.Fill(3, 11);
    else
      f.Put(V(2.3, 3.6, 4.7), V(0.5, -1, 2));
    for (const V& at : {V(-0.5, 3, 3), V(3, 7.5, 3), V(3, 3, 12), V(NAN, 1, 1)}) f.Put(at, V(50, 50, 50));
    ASSERT_TRUE(f.Configure(3));
    f.FillFaces(7.0);
    auto flip = f.Make();
    f.pool.RunStepsOnPool(*flip);
    ASSERT_EQ(flip->GetIterationIndex(), 3);
    // The weights stay for the next step, cleared by the division that read them.
    for (int c = 0; c < 3; ++c) {
      const FaceGrid* w = flip->GetWeightGrid(c);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(std::count(w->cells, w->cells + w->count, 0.0), w->count);
    }
    for (int c = 0; c < 3; ++c) ExpectSerialSum(f, c, dense);
  }
}

// Particles in every cell, all at one velocity: the faces and then the particles get it back.
TEST(HybridFlip, AUniformVelocitySurvivesTheRoundTrip) {
  const V v0(0.3, -1.25, 2.0);
  Flip f;
  f.Fill(2, 5);
  for (TolumParticle* p : f.Particles()) p->velocity = v0;
  ASSERT_TRUE(f.Configure(2));
  auto flip = f.Make();
  f.pool.RunStepsOnPool(*flip);
  for (int c = 0; c < 3; ++c)
    for (std::int64_t i = 0; i < f.Face(c).count; ++i) ASSERT_NEAR(f.Face(c).cells[i], v0[c], 1e-12);
  f.pool.RunStepsOnPool(*flip);
  for (const TolumParticle* p : f.Particles())
    for (int c = 0; c < 3; ++c) ASSERT_NEAR(p->velocity[c], v0[c], 1e-12);
  EXPECT_FALSE(flip->HasState(kStateDataReady));
}

// Between the halves the grid changes by D(x) = delta + b x (forces and pressure); every particle,
// also those within half a cell of the lower walls, then gets the blend the ratio asks for.
TEST(HybridFlip, TheRatioBlendsTheChangeWithTheGridVelocity) {
  struct Case {
    const char* name;
    double ratio;
    bool keepPrevious;
    double flip;  // weight of v + D; the grid velocity takes the rest
  };
  const Case cases[] = {
      {"pure PIC", 0.0, true, 0.0},     {"negative ratio is PIC", -0.5, true, 0.0}, {"quarter", 0.25, true, 0.25},
      {"pure FLIP", 1.0, true, 1.0},    {"above one is FLIP", 2.0, true, 1.0},
      {"no previous grids", 0.5, false, 0.0},
  };
  const V delta(0.5, -0.25, 0.125), slope(0.01, 0.02, -0.03);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Flip f(VecInt3D(8, 7, 9), {{HybridFlip::kParamFlipRatio, GeData(k.ratio)},
                               {kKeepPrevious, GeData(k.keepPrevious ? TRUE : FALSE)}});
    ASSERT_EQ(f.Previous(2) != nullptr, k.keepPrevious);
    f.Fill(2, 17);
    TolumParticle* outside = f.Put(V(4, 4, 20), V(9, 9, 9));
    ASSERT_TRUE(f.Configure(3));
    auto flip = f.Make();
    f.pool.RunStepsOnPool(*flip);
    for (int c = 0; c < 3; ++c) {
      FaceGrid& g = f.Face(c);
      for (int z = 0; z < g.nz; ++z)
        for (int y = 0; y < g.ny; ++y)
          for (int x = 0; x < g.nx; ++x) g.At(x, y, z) += delta[c] + slope[c] * (V(x, y, z) + GetSampleOffsetByCode(c))[c];
    }
    std::vector<V> v;
    for (const TolumParticle* p : f.Particles()) v.push_back(p->velocity);
    f.pool.RunStepsOnPool(*flip);
    const auto particles = f.Particles();
    for (std::size_t n = 0; n + 1 < particles.size(); ++n) {
      const V g = particles[n]->position / kCell;
      for (int c = 0; c < 3; ++c) {
        const double u = Trilinear(f.Face(c), c, g);
        const double d = delta[c] + slope[c] * g[c];
        const double expected = k.flip * (v[n][c] + d) + (1.0 - k.flip) * u;
        ASSERT_NEAR(particles[n]->velocity[c], expected, 1e-12) << n << " " << c;
      }
    }
    EXPECT_EQ(outside->velocity, V(9, 9, 9));
    // Without the change the previous grids stay as the reset left them.
    if (k.keepPrevious && k.ratio <= 0.0) {
      for (int c = 0; c < 3; ++c)
        for (std::int64_t i = 0; i < f.Previous(c)->count; ++i) ASSERT_EQ(f.Previous(c)->cells[i], 0.0);
    }
  }
}

// The gather at the x face (2, 1, 1), which sits at (2, 1.5, 1.5): a particle a in the face's own
// cell, b (mass 3) in the cell below it, c in the own cell 0.9 away.
TEST(HybridFlip, GatherWeighsTheParticlesAroundEachFace) {
  struct Case {
    const char* name;
    double radius;
    bool flatKernel;
    bool a, b, c;
    double expected;
  };
  const double va = 1.0, vb = 2.0, vc = 4.0;
  const Case cases[] = {
      {"radius below one: own cell", 0.5, false, true, true, true, va},
      {"beyond the radius weighs 0", 0.5, false, false, true, true, 0.0},
      {"one cell around", 1.5, false, true, true, false, (va + 3 * vb) / 4},
      {"linked kernel", 1.5, true, true, true, true, (va + 3 * vb + vc) / 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Flip f(VecInt3D(4, 4, 4), {{HybridFlip::kParamGather, GeData(TRUE)}, {HybridFlip::kParamKernelRadius, GeData(k.radius)}});
    if (k.flatKernel) {
      BaseObject* kernel = f.doc.Add(kKernelNode, "kernel", f.root);
      hostkit::SetLinkParam(f.container, HybridFlip::kParamKernel, kernel);
      f.scene->SyncWithHost(f.doc.doc());
    }
    if (k.a) f.Put(V(2.2, 1.5, 1.5), V(va, 0, 0));
    if (k.b) f.Put(V(1.8, 1.5, 1.5), V(vb, 0, 0))->SetScalar(3.0, ParticlePropertyId::Mass);
    if (k.c) f.Put(V(2.9, 1.5, 1.5), V(vc, 0, 0));
    ASSERT_TRUE(f.Configure(2));
    f.FillFaces(7.0);
    auto flip = f.Make();
    f.pool.RunStepsOnPool(*flip);
    EXPECT_NEAR(f.Face(0).At(2, 1, 1), k.expected, 1e-12);
    EXPECT_EQ(f.Face(0).At(0, 3, 3), 0.0) << "no particle near: 0";
    EXPECT_EQ(f.Face(2).At(3, 3, 4), 0.0);
  }
  // Radii a container should never hold still give finite faces; one beyond float is the fallback.
  for (const double radius : {double(NAN), -3.0, 1e30, 1e300, double(INFINITY)}) {
    Flip f(VecInt3D(4, 4, 4), {{HybridFlip::kParamGather, GeData(TRUE)}, {HybridFlip::kParamKernelRadius, GeData(radius)}});
    f.Put(V(2.2, 1.5, 1.5), V(va, 0, 0));
    f.Put(V(0.5, 3.5, 2.5), V(vb, vb, vb));
    ASSERT_TRUE(f.Configure(2));
    auto flip = f.Make();
    f.pool.RunStepsOnPool(*flip);
    for (double v : f.Faces()) ASSERT_TRUE(std::isfinite(v)) << radius;
    if (!std::isfinite(float(radius))) {
      EXPECT_EQ(flip->GetKernelRadius(), 1.0f);
    }
  }
}

// Both halves with the scatter and the gather, FLIP ratio 0.7: the same bits for any worker
// count, also when the scene splits the particles into more parts than the pool has workers.
TEST(HybridFlip, EveryPassIsTheSameForAnyWorkerCount) {
  for (const bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gather" : "scatter");
    std::vector<double> reference;
    struct Run {
      LONG workers, sceneThreads;
    };
    for (const Run r : {Run{1, 1}, Run{2, 2}, Run{3, 3}, Run{8, 8}, Run{2, 8}}) {
      Flip f(VecInt3D(8, 7, 9), {{HybridFlip::kParamFlipRatio, GeData(0.7)},
                                 {HybridFlip::kParamGather, GeData(gather ? TRUE : FALSE)},
                                 {HybridFlip::kParamKernelRadius, GeData(1.4)},
                                 {kKeepPrevious, GeData(TRUE)}});
      f.Fill(3, 23);
      ASSERT_TRUE(f.Configure(r.workers, r.sceneThreads));
      auto flip = f.Make();
      f.pool.RunStepsOnPool(*flip);
      for (int c = 0; c < 3; ++c)
        for (std::int64_t i = 0; i < f.Face(c).count; ++i) f.Face(c).cells[i] += 0.01 * double(i % 13) - 0.05;
      f.pool.RunStepsOnPool(*flip);
      std::vector<double> all = f.Faces();
      for (const TolumParticle* p : f.Particles())
        for (int c = 0; c < 3; ++c) all.push_back(p->velocity[c]);
      if (reference.empty()) {
        reference = all;
        continue;
      }
      ASSERT_EQ(all.size(), reference.size());
      EXPECT_EQ(std::memcmp(all.data(), reference.data(), all.size() * sizeof(double)), 0)
          << r.workers << " workers, " << r.sceneThreads << " parts";
    }
  }
}

}  // namespace

namespace {

// Particles in the lower half of a tall container only, far denser towards the floor, a few beyond
// the faces: the scatter's chunks follow the particles (every chunk at least two layers, about
// equal counts), and every pass gives the same bits for any worker count and whichever chunk is
// taken first.
TEST(HybridFlip, ChunksFollowTheParticlesAndAnyOrderGivesTheSameBits) {
  const VecInt3D cells(6, 5, 40);
  std::vector<double> reference;
  std::vector<std::int32_t> starts;
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
    for (const LONG workers : {1, 2, 3, 8}) {
      SetChunkOrder(order);
      Flip f(cells, {{HybridFlip::kParamFlipRatio, GeData(0.7)}, {kKeepPrevious, GeData(TRUE)}});
      std::mt19937 rng(77);
      std::uniform_real_distribution<double> u(0.0, 1.0), v(-1.0, 1.0);
      for (int k = 0; k < cells.z / 2; ++k)
        for (int n = 0; n < ((cells.z / 2 - k) * (cells.z / 2 - k) + 1) / 2; ++n)
          f.Put(V(u(rng) * cells.x, u(rng) * cells.y, k + u(rng)), V(v(rng), v(rng), v(rng)));
      for (const V& at : {V(-0.5, 3, 3), V(3, 4.99, 0.01), V(5.99, 0.2, 19.5)}) f.Put(at, V(5, -5, 5));
      ASSERT_TRUE(f.Configure(workers));
      auto flip = f.Make();
      f.pool.RunStepsOnPool(*flip);
      for (int c = 0; c < 3; ++c)
        for (std::int64_t i = 0; i < f.Face(c).count; ++i) f.Face(c).cells[i] += 0.01 * double(i % 13) - 0.05;
      f.pool.RunStepsOnPool(*flip);
      std::vector<double> all = f.Faces();
      for (const TolumParticle* p : f.Particles())
        for (int c = 0; c < 3; ++c) all.push_back(p->velocity[c]);
      std::vector<std::int32_t> chunkStarts;
      for (std::int32_t i = 0; i <= flip->ScatterChunkCount(); ++i) chunkStarts.push_back(flip->ScatterChunkStart(i));
      SetChunkOrder(ChunkOrder::Rising);
      if (reference.empty()) {
        reference = all;
        starts = chunkStarts;
        ASSERT_GE(starts.size(), std::size_t(9)) << "many more chunks than workers";
        EXPECT_EQ(starts.front(), 0);
        EXPECT_EQ(starts.back(), cells.z);
        for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 2);
        // Boundaries from the counts: two-layer chunks on the dense floor, a deeper one where the
        // particles thin out, and the empty half joined to the last.
        EXPECT_EQ(starts[1], 2);
        EXPECT_EQ(starts[2], 4);
        EXPECT_GT(starts[starts.size() - 2] - starts[starts.size() - 3], 2) << ::testing::PrintToString(starts);
        EXPECT_LE(starts[starts.size() - 2], cells.z / 2);
        continue;
      }
      EXPECT_EQ(chunkStarts, starts) << workers << " workers";
      ASSERT_EQ(all.size(), reference.size());
      EXPECT_EQ(std::memcmp(all.data(), reference.data(), all.size() * sizeof(double)), 0)
          << workers << " workers, order " << int(order);
    }
}

}  // namespace

namespace {

// Two steps with one transfer, the particles moved between them (some to other chunks, some out of
// the grid), against a fresh transfer for the second step: the weights and shared buffers kept
// from the first step give the same bits, also when the grid was refitted in between, and when
// the first step was stopped after its scatter, before any division cleared them.
TEST(HybridFlip, ScratchKeptBetweenStepsGivesTheBitsOfAFreshOne) {
  const VecInt3D cells(6, 5, 16);
  enum class Between { Move, Refit, StoppedScatter };
  for (const Between between : {Between::Move, Between::Refit, Between::StoppedScatter})
    for (const LONG workers : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << int(between) << " on " << workers);
      std::vector<double> results[2];
      for (const bool keep : {true, false}) {
        Flip f(cells, {{HybridFlip::kParamFlipRatio, GeData(0.7)}, {kKeepPrevious, GeData(TRUE)}});
        f.Fill(2, 41);
        ASSERT_TRUE(f.Configure(workers));
        auto flip = f.Make();
        if (between == Between::StoppedScatter) {
          // Phases 0 and 1 only, as a step that ends early leaves them.
          for (int phase = 0; phase < 2 && flip->NextIteration(); ++phase) {
            flip->Prepare(0);
            f.pool.RunOnce(flip.get());
            flip->Finish();
          }
          flip->SetIterationIndex(-1);
          flip->ReadParameters(0);
        } else {
          f.pool.RunStepsOnPool(*flip);
          f.pool.RunStepsOnPool(*flip);
        }
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> d(-0.2, 0.2);
        for (TolumParticle* p : f.Particles()) p->position += V(d(rng), d(rng), 4.0 * d(rng)) * kCell;
        if (between == Between::Refit) {
          f.owner->velocity.FitToBounds(V(), V(cells.x, cells.y, cells.z + 2) * kCell);
          f.owner->sort.Setup(2, f.Face(0).placement, 16);
        }
        std::unique_ptr<HybridFlip> fresh;
        if (!keep) fresh = f.Make();
        HybridFlip& second = keep ? *flip : *fresh;
        f.pool.RunStepsOnPool(second);
        std::vector<double> all = f.Faces();
        for (const TolumParticle* p : f.Particles())
          for (int c = 0; c < 3; ++c) all.push_back(p->velocity[c]);
        results[keep ? 0 : 1] = all;
      }
      ASSERT_EQ(results[0].size(), results[1].size());
      EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
    }
}

}  // namespace

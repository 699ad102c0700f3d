/*
 * Checks how the fraction channels are owned, prepared and computed. The first group needs no
 * level set: two of its tests plant counting channels in the map and read shared counters to see
 * resets, releases, copies and destruction arrive. The second group tries the geometric kernels on
 * hand-worked corner values, then fills a corner-centred level set from a formula, sends it
 * through Prepare and a worker pool, and compares the resulting grids with known constants, a
 * sphere's volume or a one-worker run. The last test edits a finished face grid to see which
 * layers the wall closing clears.
 */
#include "geometry/volume_fractions.h"

#include <gtest/gtest.h>

#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// A fraction channel that counts what reaches it; copies share the counters.
struct Counters {
  // The two kinds of FreeData call are counted apart, so a test can tell that the `all` flag was
  // passed on unchanged and not just that some release happened.
  int resets = 0, frees = 0, freesAll = 0, destroyed = 0;
};

class CountingChannel : public iBase {
 public:
  explicit CountingChannel(Counters* c) : counters(c) {}
  // The copy takes the same pointer, so originals and copies add to one total and a single number
  // shows whether all of them were destroyed.
  CountingChannel(const CountingChannel& other) : iBase(other), counters(other.counters) {}
  ~CountingChannel() override { ++counters->destroyed; }
  void Reset() override { ++counters->resets; }
  void FreeData(bool all) override { ++(all ? counters->freesAll : counters->frees); }
  iBase* Clone() const override { return CloneAs(*this); }
  // Not owned. The destructor writes through it, so the Counters must be declared before, and so
  // outlive, every Grid_VolumeFractions that holds such a channel.
  Counters* counters;
};

// The map takes ownership of the new channel. Each test must use a fresh key: emplace keeps an
// existing entry, and the rejected channel would be destroyed at once and counted in `destroyed`.
void AddChannel(Grid_VolumeFractions& f, int axis, int kind, Counters* c) {
  f.GetFractionMap().emplace(Grid_VolumeFractions::FractionKey(axis, kind),
                             Grid_VolumeFractions::FractionChannel(new CountingChannel(c)));
}

// Three channels under different keys make every expected count 3. Both release variants must
// empty the map and destroy the channels; they differ in which counter rises and in whether the
// ready state survives.
TEST(VolumeFractions, ResetAndFreeDataReachEveryChannel) {
  const struct { bool all; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Counters n;
    Grid_VolumeFractions f;
    AddChannel(f, 0, 0, &n);
    AddChannel(f, 1, 0, &n);
    AddChannel(f, 2, 1, &n);
    f.Reset();
    EXPECT_EQ(n.resets, 3);
    EXPECT_TRUE(f.HasState(kStateDataReady));
    f.FreeData(c.all);
    EXPECT_EQ(c.all ? n.freesAll : n.frees, 3);
    EXPECT_EQ(n.destroyed, 3);
    EXPECT_TRUE(f.GetFractionMap().empty());
    EXPECT_EQ(f.HasState(kStateDataReady), !c.all) << "only a full release clears its own data";
  }
}

TEST(VolumeFractions, CopiesOwnCopiesOfTheChannels) {
  // Declared outside the inner block so that it is still there when the three fraction sets die at
  // the block's end and their channels make the last counts.
  Counters n;
  {
    Grid_VolumeFractions f;
    // Not one of the named methods: the copy has to carry the word over as it is.
    f.SetMode(7);
    f.AddKindsMask(Grid_VolumeFractions::kKindFaceVolumes);
    f.SetComplement(true);
    AddChannel(f, 0, 0, &n);
    AddChannel(f, 1, 2, &n);
    Grid_VolumeFractions copy(f);
    EXPECT_EQ(copy.GetMode(), 7u);
    EXPECT_EQ(copy.GetKindsMask(), 8u);
    EXPECT_TRUE(copy.IsComplement());
    ASSERT_NE(copy.GetFractionChannel(1, 2), nullptr);
    EXPECT_NE(copy.GetFractionChannel(1, 2), f.GetFractionChannel(1, 2));
    EXPECT_EQ(copy.GetFractionChannel(2, 1), nullptr);
    Grid_VolumeFractions assigned;
    // Key (5, 5) does not occur in `f`, so a size of 2 after the assignment shows that the old
    // content was replaced; a merge would give 3.
    AddChannel(assigned, 5, 5, &n);
    assigned = f;
    EXPECT_EQ(assigned.GetFractionMap().size(), 2u);
    EXPECT_EQ(n.destroyed, 1) << "the target's own channel went";
  }
  // Two channels in `f`, two in `copy`, the one `assigned` held at first and the two it received:
  // 2 + 2 + 1 + 2 = 7. A shared channel or a leak would change the total.
  EXPECT_EQ(n.destroyed, 7) << "every channel freed once";
}

TEST(VolumeFractions, SettingsAndLinks) {
  hostkit::DocFixture doc;
  BaseObject* host = doc.Add(Onull, "volume");
  Grid_VolumeFractions f(host, nullptr);
  f.SetComplement(true);
  EXPECT_TRUE(f.ReadParameters(0));
  EXPECT_EQ(f.GetSettings(), 2u);
  EXPECT_FALSE(f.IsComplement());
  EXPECT_TRUE(f.ResolveLinks(0));
  // Any non-null object serves here, since the test only looks at whether the pointer is
  // forgotten.
  f.SetOwner(&f);
  f.ReleaseLinks();
  EXPECT_EQ(f.GetOwner(), nullptr);
  Grid_VolumeFractions orphan;
  EXPECT_TRUE(orphan.ReadParameters(0)) << "reads nothing of the host";
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

}  // namespace

// ---- fractions of a level set

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "core/worker_threads.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Pool = ScalarGridControlThread<ScalarGridThread<iObject>, MPdata>;
using Fractions = Grid_VolumeFractions;

// Edge length of a cell, used for the scene, the level set and the sample positions alike; node i
// lies at i * kCell.
constexpr double kCell = 0.1;

// An object offering a corner-centred level set, as the grid boundary does.
class SolidSource : public iObject, public iObjectGridSource {
 public:
  int GetTypeId() const override { return kTypeGridBoundary; }
  const EGrid<double, double>* GetOfferedGrid() const override { return grid; }
  iBase* Clone() const override { return nullptr; }
  // Borrowed: LevelSetFixture creates and deletes it, and a test may set it to null for a while to
  // play an owner without a level set.
  EGrid<double, double>* grid = nullptr;
};

// A level set over an n^3 cell box whose corner values come from a function of the position.
struct LevelSetFixture {
  // Corner values need one node more than cells per axis: n = 4 gives 5 nodes, at 0 to 0.4. Id 14
  // is the corner id with zero offset, which is why Fill can use i * kCell with no half-cell
  // shift.
  explicit LevelSetFixture(int n) : cells(n, n, n) {
    f.scene->UpdateDomain(1.0, 1.0, kCell);
    host = f.AddProbe("container");
    source.grid = EGrid<double, double>::Create(cells + VecInt3D(1, 1, 1), Vec3D<double>(n * kCell, n * kCell, n * kCell),
                                                float(kCell), 14, Vec3D<double>());
  }
  ~LevelSetFixture() { gDelete(source.grid); }
  void Fill(const std::function<double(double, double, double)>& phi) {
    EGrid<double, double>& g = *source.grid;
    for (int k = 0; k < g.nz; ++k)
      for (int j = 0; j < g.ny; ++j)
        for (int i = 0; i < g.nx; ++i) g.At(i, j, k) = phi(i * kCell, j * kCell, k * kCell);
  }
  // A fraction set over the level set, computed on `workers` workers.
  std::unique_ptr<Fractions> Run(ULONG mask, ULONG method, bool complement, LONG workers) {
    // The result keeps a plain pointer to `source`, so the fixture must outlive any further use of
    // it as an owner. The tests declare the fixture first, which destroys the result before it.
    auto fr = std::make_unique<Fractions>(host, f.scene.get());
    // Has to come before SetComplement, because reading the parameters clears the complement flag;
    // the other way round every run would store the solid part.
    fr->ReadParameters(0);
    fr->SetComplement(complement);
    fr->AddKindsMask(mask);
    fr->SetMode(method);
    fr->SetOwner(&source);
    fr->Prepare(0);
    // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(fr->HasState(kStateDataReady));
    Pool pool;
    EXPECT_TRUE(pool.Configure(nullptr, cells + VecInt3D(1, 1, 1), FALSE, {}, {}, workers, TRUE));
    pool.RunOnce(fr.get());
    return fr;
  }
  VecInt3D cells;
  scene_fixture::SceneFixture f;
  BaseObject* host = nullptr;
  SolidSource source;
};

// With values of -1 and 1 the surface crosses each mixed edge halfway. One negative corner then
// cuts off 0.5 * 0.5 / 2 = 0.125 of a face and 0.5 * 0.5 * 0.5 = 0.125 of a tetrahedron; swapping
// all signs gives 0.875.
TEST(VolumeFractionKernels, Table) {
  EXPECT_DOUBLE_EQ(FaceAreaFraction(-1, 1, -1, 1, true), 0.5);
  EXPECT_DOUBLE_EQ(FaceAreaFraction(-1, -1, -1, -1, true), 1.0);
  EXPECT_DOUBLE_EQ(FaceAreaFraction(1, 1, 1, 1, true), 0.0);
  EXPECT_DOUBLE_EQ(FaceAreaFraction(-1, 1, 1, 1, true), 0.125);  // one corner: half of a quarter-square
  EXPECT_DOUBLE_EQ(FaceAreaFraction(1, -1, -1, -1, true), 0.875);
  EXPECT_NEAR(FaceAreaFraction(0, 1, 1, 1, true), 0.0, 1e-15) << "a zero corner is inside but has no area";
  // Zero corners alone enclose nothing: a face beside a box edge, whose corners lie on two wall
  // planes, is wholly open; a face in a wall plane, or with a solid corner, is inside.
  const struct {
    double bl, br, tl, tr, inside;
  } zeros[] = {{0, 0, 0, 1, 0.0}, {1, 0, 0, 0, 0.0}, {0, 0, 1, 1, 0.0}, {0, 1, 1, 0, 0.0},
               {0, 0, 0, 0, 1.0}, {-1, 0, 0, 0, 1.0}, {0, -1, 0, 0, 1.0}};
  for (const auto& z : zeros)
    EXPECT_EQ(FaceAreaFraction(z.bl, z.br, z.tl, z.tr, true), z.inside) << z.bl << " " << z.br << " " << z.tl << " " << z.tr;
  EXPECT_DOUBLE_EQ(TetrahedronFraction(-1, 1, 1, 1), 0.125);
  EXPECT_DOUBLE_EQ(TetrahedronFraction(1, -1, -1, -1), 0.875);
  EXPECT_DOUBLE_EQ(TetrahedronFraction(-1, -1, 1, 1), 0.5);
  EXPECT_DOUBLE_EQ(TetrahedronFraction(1, 2, 3, 4), 0.0);
  EXPECT_DOUBLE_EQ(TetrahedronFraction(-1, -2, -3, -4), 1.0);
  const double inside[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  EXPECT_DOUBLE_EQ(CubeFraction(inside), 1.0);
  // Corner v[i + 2j + 4k] has i = 0 at even indices, so the alternating signs put the solid at low
  // x. The result is a mean over two splits into tetrahedra, hence a small tolerance.
  const double half[8] = {-1, 1, -1, 1, -1, 1, -1, 1};  // the plane x = 1/2
  EXPECT_NEAR(CubeFraction(half), 0.5, 1e-12);
  // With atMostZero off, an end at exactly 0 is outside, so nothing of the segment counts. In the
  // next line the crossing lies at 1 / (1 + 3) = 0.25 from the negative end.
  EXPECT_DOUBLE_EQ(LevelsetFraction(0.0, 1.0, false), 0.0);
  EXPECT_DOUBLE_EQ(LevelsetFraction(-1.0, 3.0, false), 0.25);
}

// Face ids have a zero on their own axis, edge ids a half on theirs. 13 and 200 check the fallback
// to the cell centre, 13 being right beside the corner id 14.
TEST(VolumeFractionKernels, DefaultVectors) {
  const struct {
    std::int32_t id;
    Vec3D<double> offset;
  } cases[] = {{0, {0.0, 0.5, 0.5}},   {1, {0.5, 0.0, 0.5}},   {2, {0.5, 0.5, 0.0}},   {14, {0, 0, 0}},
               {60, {0.5, 0.5, 0.5}},  {200, {0.5, 0.5, 0.5}}, {103, {0.0, 0.0, 0.5}}, {104, {0.0, 0.5, 0.0}},
               {105, {0.5, 0.0, 0.0}}, {13, {0.5, 0.5, 0.5}}};
  for (const auto& c : cases) EXPECT_EQ(GetDefaultVector(c.id), c.offset) << c.id;
}

TEST(VolumeFractions, PrepareNeedsAReadyOwnerWithALevelSet) {
  LevelSetFixture s(4);
  Fractions fr(s.host, s.f.scene.get());
  fr.AddKindsMask(Fractions::kKindCells);
  fr.Prepare(0);
  EXPECT_FALSE(fr.HasState(kStateDataReady)) << "no owner";
  fr.SetOwner(&s.source);
  s.source.SetState(kStateDataReady, false);
  fr.Prepare(0);
  EXPECT_FALSE(fr.HasState(kStateDataReady)) << "owner not ready";
  s.source.SetState(kStateDataReady, true);
  // Kept so that it can be put back: the fixture's destructor deletes whatever `source.grid`
  // points to, and leaving it null would leak the level set.
  EGrid<double, double>* grid = s.source.grid;
  s.source.grid = nullptr;
  fr.Prepare(0);
  EXPECT_FALSE(fr.HasState(kStateDataReady)) << "no level set";
  s.source.grid = grid;
  fr.Prepare(0);
  EXPECT_TRUE(fr.HasState(kStateDataReady));
  EXPECT_NE(fr.GetFractionGrid(0, Fractions::kKindCell), nullptr);
  EXPECT_EQ(fr.GetFractionGrid(1, Fractions::kKindFace), nullptr) << "a key the mask did not create";
  EXPECT_EQ(fr.GetFractionGrid(2, Fractions::kKindEdge), nullptr);
}

TEST(VolumeFractions, NegativeEverywhere) {
  for (ULONG method : {Fractions::kMethodSupersample, Fractions::kMethodFaceCorners, Fractions::kMethodTetrahedra})
    for (bool complement : {false, true}) {
      LevelSetFixture s(6);
      s.Fill([](double, double, double) { return -1.0; });
      auto fr = s.Run(Fractions::kKindCells | Fractions::kKindFaces, method, complement, 2);
      const float want = complement ? 0.0f : 1.0f;
      for (auto key : {std::pair{0, 0}, std::pair{0, 1}, std::pair{1, 1}, std::pair{2, 1}}) {
        const EGrid<float, double>* g = fr->GetFractionGrid(key.first, key.second);
        ASSERT_NE(g, nullptr);
        // Of the six cells per axis only indices 1 to 4 are compared, so the test says nothing
        // about the outermost layers. The comparison is exact, as 0 and 1 have exact float values.
        for (int k = 1; k < 5; ++k)
          for (int j = 1; j < 5; ++j)
            for (int i = 1; i < 5; ++i)
              EXPECT_EQ(g->At(i, j, k), want) << method << " " << key.first << "," << key.second;
      }
    }
}

TEST(VolumeFractions, SphereVolumeForEveryMethod) {
  // The box is 32 * 0.1 = 3.2 wide, so the sphere is centred and spans 0.4 to 2.8, clear of every
  // wall. Its volume is about 7.24, which makes the 1% tolerance about 0.07.
  const double r = 1.2, c = 1.6;
  const double exact = 4.0 / 3.0 * M_PI * r * r * r;
  const struct {
    // Mask 3 is cells and faces; 13 = 1 + 4 + 8 is cells, edges and face volumes without the
    // faces.
    ULONG mask, method;
  } cases[] = {{3, Fractions::kMethodSupersample},
               {3, Fractions::kMethodFaceCorners},
               {3, Fractions::kMethodTetrahedra},
               {13, Fractions::kMethodSupersample}};
  for (const auto& cs : cases) {
    LevelSetFixture s(32);
    s.Fill([&](double x, double y, double z) { return std::sqrt((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c)) - r; });
    auto fr = s.Run(cs.mask, cs.method, false, 3);
    const EGrid<float, double>* g = fr->GetFractionGrid(0, Fractions::kKindCell);
    ASSERT_NE(g, nullptr);
    double sum = 0.0;
    // The solid part is stored here, not the complement, so entries away from the sphere add 0 and
    // the whole array can be summed.
    for (std::int64_t i = 0; i < g->count; ++i) sum += g->cells[i];
    EXPECT_NEAR(sum * kCell * kCell * kCell, exact, 0.01 * exact) << cs.mask << " " << cs.method;
  }
}

TEST(VolumeFractions, SameBitsForAnyWorkerCount) {
  const struct {
    ULONG mask, method;
  } cases[] = {{3, Fractions::kMethodSupersample},
               {3, Fractions::kMethodFaceCorners},
               {15, Fractions::kMethodTetrahedra},
               {13, Fractions::kMethodSupersample}};
  for (const auto& cs : cases) {
    std::vector<std::vector<float>> first;
    // The one-worker run comes first and becomes the reference. The level set has 13 node layers
    // in z, which 2, 3 and 8 workers cannot share evenly, so slabs of unequal size are covered.
    for (LONG workers : {1, 2, 3, 8}) {
      LevelSetFixture s(12);
      s.Fill([](double x, double y, double z) { return std::sin(9 * x) + std::cos(7 * y) * z - 0.3; });
      auto fr = s.Run(cs.mask, cs.method, true, workers);
      std::vector<std::vector<float>> got;
      // The map is ordered by (axis, kind), so the grids are collected in the same sequence in
      // each run and can be compared position by position, without any tolerance.
      for (const auto& [key, channel] : fr->GetFractionMap()) {
        const EGrid<float, double>* g = fr->GetFractionGrid(key.first, key.second);
        got.emplace_back(g->cells, g->cells + g->count);
      }
      if (first.empty())
        first = got;
      else
        EXPECT_EQ(got, first) << cs.mask << " " << cs.method << " on " << workers;
    }
  }
}

TEST(VolumeFractions, MinusWallsOnTheXFaceGrid) {
  LevelSetFixture s(6);
  // Positive everywhere means no solid, and the complement is stored, so every fraction starts at
  // 1 and each 0 found later comes from the wall closing.
  s.Fill([](double, double, double) { return 1.0; });
  auto fr = s.Run(Fractions::kKindCells | Fractions::kKindFaces, Fractions::kMethodFaceCorners, true, 2);
  EGrid<float, double>* g = fr->GetFractionGridCurrent(0, Fractions::kKindFace);
  ASSERT_NE(g, nullptr);
  g->At(1, 3, 3) = -0.25f;  // not above 0: the second layer keeps it
  // The mask names all six sides (1 + 2 + 4 + 8 + 16 + 32 = 63) but the mode admits the minus ones
  // alone, so the high layers must stay at 1.
  fr->CloseDomainWallsX(Fractions::kWallsMinus, 63);
  for (int k = 0; k < g->nz; ++k)
    for (int j = 0; j < g->ny; ++j)
      for (int i = 0; i < g->nx; ++i) {
        float want = 1.0f;
        // On the grid's own axis x two layers are affected, i = 0 outright and i = 1 where
        // positive; on y and z just the outermost layer is.
        if (i == 0 || j == 0 || k == 0) want = 0.0f;
        else if (i == 1) want = (j == 3 && k == 3) ? -0.25f : 0.0f;
        EXPECT_EQ(g->At(i, j, k), want) << i << "," << j << "," << k;
      }
  // Both sides: the high layers go too.
  fr->CloseDomainWallsY(Fractions::kWallsBoth, Fractions::kSidePlusY);
  // Y is this grid's own axis, so layers ny - 1 and ny - 2 are cleared and ny - 3 is the first to
  // keep its 1.
  const EGrid<float, double>* v = fr->GetFractionGrid(1, Fractions::kKindFace);
  EXPECT_EQ(v->At(3, v->ny - 1, 3), 0.0f);
  EXPECT_EQ(v->At(3, v->ny - 2, 3), 0.0f);
  EXPECT_EQ(v->At(3, v->ny - 3, 3), 1.0f);
  // The earlier call did close the low y side, but in the x face grid; each face grid is closed by
  // its own call.
  EXPECT_EQ(v->At(3, 0, 3), 1.0f) << "the low y side was not asked for";
}

}  // namespace

/*
 * Runs the surface reconstructor through its per-frame calls on a small in-memory scene and checks
 * which particles take part, where the grid lies and what its nodes hold. A fixture builds the
 * host nodes and lets the scene make engine objects from them. Tests then write parameters and
 * links on the host nodes, which the engine object picks up at the next run, when parameters are
 * read and links resolved before the compute steps. A small liquid solver and a cutting constraint
 * give answers that can be worked out by hand. Several tests compare grids without tolerance, so a
 * change in summation order is enough to fail them.
 */
#include "surfacing/surface_reconstructor.h"

#include "constraints/constraint.h"
#include "core/evaluation_thread_data.h"
#include "core/kernel_object.h"
#include "core/scene_test_fixture.h"
#include "solvers/fluid_step_owner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Recon = SurfaceReconstructor;

// The reconstructor's id is the one the node header registers. The liquid and gas ids are both
// served by StandInLiquid in kRows, so a test that swaps them changes the host node's type and
// nothing else.
constexpr LONG kGroupNode = 1300036;
constexpr LONG kReconNode = 1300032;
constexpr LONG kKernelNode = 1300066;
constexpr LONG kLiquidNode = 1300003;
constexpr LONG kGasNode = 1300002;
constexpr LONG kCutNode = 1399300;  // a constraint that zeroes everything right of x = 0.6
constexpr double kCell = 0.1;

// A liquid solver whose level set is the plane y = 0.45: negative below.
class StandInLiquid : public iObject, public iFluidStepOwner {
 public:
  // The grid has 10 cells of 0.1 a side and so fills the unit cube from the origin.
  StandInLiquid(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    surface = std::make_unique<EGrid<double, double>>(VecInt3D{10, 10, 10}, Vec3D<double>(1, 1, 1), float(kCell), 60,
                                                      Vec3D<double>());
    // The value is the height of the cell's centre less 0.45: layer j = 0 holds 0.05 - 0.45 =
    // -0.40, layer 4 holds about 0, and layer 9 holds 0.50.
    for (int k = 0; k < 10; ++k)
      for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) surface->At(i, j, k) = (j + 0.5) * kCell - 0.45;
  }
  // The answer is the same under the gas id, so a gas container is not told apart by the engine
  // class but by its host node.
  int GetTypeId() const override { return kTypeWaterSolver; }
  int GetCategory() const override { return kCategorySolver; }
  VelocityChannel* GetVelocityChannel() override { return nullptr; }
  GridBoundary* GetGridBoundary() override { return nullptr; }
  Grid_VolumeFractions* GetSolidFractions() override { return nullptr; }
  ScalarChannelD* GetDivergenceSource() override { return nullptr; }
  // The solver keeps ownership; the pointer is good for as long as the solver lives.
  const EGrid<double, double>* GetSurfaceGrid() const override { return surface.get(); }
  iBase* Clone() const override { return nullptr; }

  std::unique_ptr<EGrid<double, double>> surface;
};

class CutConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  // To the right of the cut the weight becomes zero; elsewhere, x = 0.6 included, the incoming
  // factor is left as it was, so a weight set earlier survives. The answer tells whether any
  // weight is left: x = 0.7 gives false, x = 0.5 with factor 1 gives true.
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override {
    if (p.x > 0.6) factor = 0.0;
    return factor != 0.0;
  }
  iBase* Clone() const override { return CloneAs(*this); }
};

// A node type that a test adds and expects an engine object for needs a row here and an entry in
// the Fixture's registration list.
constexpr EngineClassRow kRows[] = {
    {kGroupNode, MakeEngineObject<ParticleGroup>},   {kReconNode, MakeEngineObject<SurfaceReconstructor>},
    {kKernelNode, MakeEngineObject<Kernel<double>>}, {kLiquidNode, MakeEngineObject<StandInLiquid>},
    {kGasNode, MakeEngineObject<StandInLiquid>},     {kCutNode, MakeEngineObject<CutConstraint>},
};

class ThreadedScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  // Writes the base scene's member directly, which lets a test name its worker count for each run.
  void SetThreads(LONG n) { threadCount_ = n; }
};

struct Fixture {
  // The order matters: node types are registered before nodes of them are added, and the factory
  // is set before the sync, which makes the engine objects the tests look up.
  Fixture() : factory(kRows) {
    for (LONG id : {kSceneRootType, kGroupNode, kReconNode, kKernelNode, kLiquidNode, kGasNode, kCutNode})
      scene_fixture::RegisterNodeType(id);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<ThreadedScene>(root);
    scene->SetFactory(&factory);
    // kCell is the scene's cell size, which the placement test expects as the grid's cell while
    // the divisor is untouched.
    scene->UpdateDomain(1.0, 1.0, kCell);
    group = doc.Add(kGroupNode, "group", root);
    recon = doc.Add(kReconNode, "recon", root);
    // Type 2 is also what Add creates; with another number here the test particles would not be
    // the ones the reconstructor reads.
    Set(Recon::kParamParticleType, GeData(LONG(2)));
    Set(Recon::kParamRadiusScale, GeData(1.0));
    // The link holds the host node, not the engine group; ResolveLinks turns it into the engine
    // object at run time.
    hostkit::SetParam(recon, Recon::kParamGroup, GeData(static_cast<BaseList2D*>(group)));
    scene->SyncWithHost(doc.doc());
  }
  // Changes the host node alone. The engine object keeps its old value until Run calls
  // ReadParameters.
  void Set(LONG id, const GeData& v) { hostkit::SetParam(recon, id, v); }
  ParticleGroup* Group() { return dynamic_cast<ParticleGroup*>(Obj(group)); }
  Recon* R() { return dynamic_cast<Recon*>(Obj(recon)); }
  // The caller need not know which category an object is filed under: the containers are searched
  // in turn and the first hit is returned, null when none knows the node.
  iBase* Obj(const BaseList2D* host) {
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(host)) return obj;
    return nullptr;
  }
  // Tests hold the returned pointer across later Add calls and across Run, to read the flags the
  // run has set.
  TolumParticle* Add(const Vec3D<double>& p) {
    TolumParticle* made = Group()->NewParticle(2);
    made->position = p;
    return made;
  }
  // The sync is needed before the new node is used in a link, since until then it has no engine
  // object to resolve to.
  BaseObject* AddNode(LONG type, const char* name) {
    BaseObject* op = doc.Add(type, name, root);
    scene->SyncWithHost(doc.doc());
    return op;
  }
  // Stage 20 as the frame driver runs a serial object on a dirty frame.
  void Run(LONG threads = 1) {
    scene->SetThreads(threads);
    Recon* r = R();
    // A failed ASSERT leaves Run but not the calling test, which goes on with whatever state the
    // object has. Tests that expect no grid still need both calls to answer true.
    ASSERT_TRUE(r->ReadParameters(0));
    ASSERT_TRUE(r->ResolveLinks(0));
    // Without the dirty mark the three calls below would keep the previous grid, as
    // ANotDirtyFrameKeepsItsGridAndACachedFrameComputesNothing shows.
    r->MarkDirty(false);
    r->Prepare(0);
    EvaluationThreadData data;
    r->Execute(data);
    r->Finish();
  }
  // Copies the nodes, so the result can be compared after the fixture is gone. No grid gives an
  // empty vector, hence the tests' checks that it is not empty: two missing grids would compare
  // equal.
  std::vector<double> Values() {
    const auto* g = R()->GetImplicitGrid();
    return g ? std::vector<double>(g->cells, g->cells + g->count) : std::vector<double>();
  }

  // Members are destroyed in reverse order, so the scene goes before the factory it points to and
  // before the document that holds its nodes. Keep the document and the factory above the scene.
  hostkit::DocFixture doc;
  EngineFactory factory;
  BaseObject* root = nullptr;
  std::unique_ptr<ThreadedScene> scene;
  BaseObject* group = nullptr;
  BaseObject* recon = nullptr;
};

// A block of liquid particles spaced one voxel apart.
void AddBlock(Fixture& f, int n, std::uint32_t seed = 0) {
  // A fixed seed gives the same block each time, so two fixtures with equal n and seed hold the
  // same particles. The jitter of 0.02 either way leaves neighbours in a row at least 0.06 apart
  // along it.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        f.Add(Vec3D<double>(0.3 + x * kCell + jitter(gen), 0.3 + y * kCell + jitter(gen),
                            0.3 + z * kCell + jitter(gen)));
}

TEST(SurfaceReconstructor, ClassDefaults) {
  Fixture f;
  Recon* r = f.R();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetTypeId(), 90);
  EXPECT_EQ(r->GetCategory(), kCategoryGeometry);
  EXPECT_TRUE(r->HasDataFlag(kDataBitParticles));
  EXPECT_TRUE(r->IsSerial());
  EXPECT_TRUE(r->RunsOnCachedFrame());
  EXPECT_EQ(r->GetPriority(), 6);
  EXPECT_EQ(r->GetStageMask(), 1u << kStageReconstruction);
  EXPECT_EQ(r->GetImplicitGrid(), nullptr);
  // Sampling before the first run must answer 0 rather than touch a grid that is not there.
  EXPECT_EQ(r->SampleField(1, 1, 1), 0.0);
}

TEST(SurfaceReconstructor, NoGroupLinkNoObject) {
  Fixture f;
  // Clears the link the fixture has set. ResolveLinks is called directly because Run asserts that
  // it succeeds.
  hostkit::SetParam(f.recon, Recon::kParamGroup, GeData(static_cast<BaseList2D*>(nullptr)));
  EXPECT_FALSE(f.R()->ResolveLinks(0));
}

// Particles A (density 0.5), B (none) and C (density 2, right of the cut).
TEST(SurfaceReconstructor, WhoTakesPart) {
  struct Case {
    const char* name;
    bool filter;
    double densityLimit;
    bool constraint;
    std::vector<bool> marked;  // A, B, C
  };
  // With limit 0.0, A (0.5) and C (2) lie above it and drop out, while B has no density and stays.
  // With limit 0.6, A stays at 0.5, and C is capped to 1 and still drops. The first row links the
  // cut as well, which must have no effect while the filter is off.
  const std::vector<Case> cases = {
      {"filter off takes all", false, 0.0, true, {true, true, true}},
      {"limit 1.0 disables the density test", true, 1.0, false, {true, true, true}},
      {"limit 0.0 drops every positive density", true, 0.0, false, {false, true, false}},
      {"limit 0.6: density capped at 1 still above", true, 0.6, false, {true, true, false}},
      {"a constraint's zero weight", true, 1.0, true, {true, true, false}},
  };
  for (const Case& k : cases) {
    Fixture f;
    // A and B lie left of the cut at 0.6 and C right of it, so the constraint can take out C
    // alone.
    TolumParticle* a = f.Add(Vec3D<double>(0.5, 0.5, 0.5));
    TolumParticle* b = f.Add(Vec3D<double>(0.52, 0.5, 0.5));
    TolumParticle* c = f.Add(Vec3D<double>(0.7, 0.5, 0.5));
    a->SetScalar(0.5, ParticlePropertyId::Density);
    b->SetScalar(1.0, ParticlePropertyId::Mass);
    c->SetScalar(2.0, ParticlePropertyId::Density);
    f.Set(Recon::kParamFilter, GeData(LONG(k.filter)));
    f.Set(Recon::kParamDensityLimit, GeData(k.densityLimit));
    if (k.constraint) {
      BaseObject* cut = f.AddNode(kCutNode, "cut");
      hostkit::AddToList(f.recon, Recon::kParamConstraints, cut, 1);
    }
    f.Run();
    // Without the filter the surface flags are not checked; the count of particles taking part
    // below covers that row.
    if (k.filter) {
      EXPECT_EQ(bool(a->flags & ParticleFlag::Surface), k.marked[0]) << k.name;
      EXPECT_EQ(bool(b->flags & ParticleFlag::Surface), k.marked[1]) << k.name;
      EXPECT_EQ(bool(c->flags & ParticleFlag::Surface), k.marked[2]) << k.name;
    }
    int taking = 0;
    for (bool m : k.marked) taking += m;
    EXPECT_EQ(f.R()->GetWeights().taking, taking) << k.name;
    // In each row at least one particle takes part, so a grid must come out.
    ASSERT_NE(f.R()->GetImplicitGrid(), nullptr) << k.name;
  }
}

TEST(SurfaceReconstructor, LevelSetDepthOnlyWithALiquidContainer) {
  struct Case {
    const char* name;
    LONG container;
    bool deepKept;
  };
  // The solver's level set is the plane y = 0.45; depth 2 voxels leaves out what lies below 0.25.
  const std::vector<Case> cases = {
      {"liquid container", kLiquidNode, false},
      {"not a liquid container: no solver, no test", kGasNode, true},
  };
  for (const Case& k : cases) {
    Fixture f;
    // The level set is about -0.35 at the deep particle and -0.05 at the shallow one. A depth of 2
    // voxels is 0.2, so just the deep one falls outside the kept band.
    TolumParticle* deep = f.Add(Vec3D<double>(0.5, 0.1, 0.5));
    TolumParticle* shallow = f.Add(Vec3D<double>(0.5, 0.4, 0.5));
    BaseObject* container = f.AddNode(k.container, "liquid");
    hostkit::SetParam(f.recon, Recon::kParamContainer, GeData(static_cast<BaseList2D*>(container)));
    f.Set(Recon::kParamFilter, GeData(LONG(1)));
    // A limit of 1.0 switches the density test off and leaves the level set as the one test that
    // can drop a particle here.
    f.Set(Recon::kParamDensityLimit, GeData(1.0));
    f.Set(Recon::kParamLevelSetDepth, GeData(2.0));
    f.Run();
    EXPECT_EQ(f.R()->GetSolver() != nullptr, k.container == kLiquidNode) << k.name;
    EXPECT_EQ(bool(deep->flags & ParticleFlag::Surface), k.deepKept) << k.name;
    EXPECT_TRUE(shallow->flags & ParticleFlag::Surface) << k.name;
  }
}

TEST(SurfaceReconstructor, PlacementCoversTheParticlesWithAMargin) {
  Fixture f;
  // Bounds that land inside a cell of either size, so that both snap to the same box.
  f.Add(Vec3D<double>(0.42, 0.5, 0.55));
  f.Add(Vec3D<double>(0.68, 0.5, 0.55));
  f.Run();
  Recon* r = f.R();
  // Margin: one voxel (radius scale 1) and five more, snapped outwards to the cell size.
  const double m = kCell + double(float(kCell * 5.0f));
  // In numbers, m is 0.6: 0.42 - 0.6 = -0.18 snaps down to -0.2, and 0.68 + 0.6 = 1.28 snaps up to
  // 1.3, which makes 15 cells along x.
  const double lo = std::floor((0.42 - m) / kCell) * kCell, hi = std::ceil((0.68 + m) / kCell) * kCell;
  EXPECT_NEAR(r->GetOrigin().x, lo, 1e-9);
  EXPECT_EQ(r->GetResolution().x, std::lround((hi - lo) / kCell));
  ASSERT_NE(r->GetImplicitGrid(), nullptr);
  // Values sit on the cells' corners, so an axis with 15 cells has 16 nodes.
  EXPECT_EQ(r->GetImplicitGrid()->Resolution(), (r->GetResolution() + VecInt3D{1, 1, 1}));
  // The middle x index is 15 / 2 = 7, at x = -0.2 + 0.7 = 0.5, which is 0.08 from the left
  // particle. Negative values mean inside.
  EXPECT_LT(r->GetImplicitGrid()->At(r->GetResolution().x / 2, r->GetResolution().y / 2, r->GetResolution().z / 2),
            0.0)
      << "inside the particles";
  // The outermost layer of nodes keeps the initial value.
  const double far = r->GetImplicitGrid()->maxValue;
  EXPECT_EQ(r->GetImplicitGrid()->At(0, 0, 0), far);

  // Divisor 2: half the cell size, twice the resolution over the same bounds.
  f.Set(Recon::kParamDivisor, GeData(2.0));
  f.Run();
  EXPECT_EQ(r->GetCellSize(), float(kCell / 2.0));
  // The box staying put shows that the margin is measured in the scene's voxels: with a margin of
  // six halved cells the origin would move to 0.1. The resolution becomes 30.
  EXPECT_NEAR(r->GetOrigin().x, lo, 1e-9);
  EXPECT_EQ(r->GetResolution().x, 2 * std::lround((hi - lo) / kCell));
  EXPECT_NEAR(r->GetSize().x, hi - lo, 1e-9);
}

TEST(SurfaceReconstructor, ADivisorNotPositiveAndFiniteLeavesNoFrame) {
  for (double divisor : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    Fixture f;
    f.Add(Vec3D<double>(0.5, 0.5, 0.5));
    // This first run makes a grid, so the second must drop an existing one, not merely fail to
    // make one.
    f.Run();
    ASSERT_NE(f.R()->GetImplicitGrid(), nullptr);
    f.Set(Recon::kParamDivisor, GeData(divisor));
    f.Run();
    EXPECT_EQ(f.R()->GetImplicitGrid(), nullptr) << divisor;
    EXPECT_FALSE(f.R()->HasState(kStateDataReady)) << divisor;
  }
}

TEST(SurfaceReconstructor, PositionSources) {
  struct Case {
    LONG source;
    LONG property;
  };
  // Each row pairs the parameter's value with the particle property it must select.
  for (const Case& k : std::vector<Case>{{0, 40}, {1, 29}, {2, 48}}) {
    Fixture f;
    TolumParticle* p = f.Add(Vec3D<double>(0.5, 0.5, 0.5));
    // Each source moves the particle along a different axis, so reading the wrong property shows
    // in the grid's centre.
    p->SetVector(Vec3D<double>(1.5, 0.5, 0.5), 29);
    p->SetVector(Vec3D<double>(0.5, 2.5, 0.5), 48);
    f.Set(Recon::kParamPositionSource, GeData(k.source));
    f.Run();
    Recon* r = f.R();
    EXPECT_EQ(r->GetPositionProperty(), k.property);
    const Vec3D<double> at = k.source == 1 ? Vec3D<double>(1.5, 0.5, 0.5)
                             : k.source == 2 ? Vec3D<double>(0.5, 2.5, 0.5)
                                             : Vec3D<double>(0.5, 0.5, 0.5);
    // Both sides get the same margin and are snapped outwards by less than a cell, which shifts
    // the centre by less than half a cell; a tolerance of one cell is enough.
    const Vec3D<double> centre = r->GetOrigin() + r->GetSize() * 0.5;
    EXPECT_NEAR(centre.x, at.x, kCell) << k.source;
    EXPECT_NEAR(centre.y, at.y, kCell) << k.source;
    // The node nearest the source position is inside the particle.
    const auto* g = r->GetImplicitGrid();
    ASSERT_NE(g, nullptr);
    // Adding one half before taking the cell index rounds to the nearest node: an offset of 5.7
    // cells becomes 6.2 and gives node 6.
    const VecInt3D c = CellIndex(Div(at - r->GetOrigin(), g->placement.spacing) + Vec3D<double>(0.5, 0.5, 0.5));
    EXPECT_LT(g->At(c.x, c.y, c.z), 0.0) << k.source;
  }
}

// Every method, the same grid bit for bit whatever the worker count.
TEST(SurfaceReconstructor, MethodsAreBitIdenticalForAnyWorkerCount) {
  for (LONG method : {0, 1, 2}) {
    std::vector<double> first;
    for (LONG threads : {1, 2, 3, 8}) {
      // A new fixture for each count keeps a grid or other state of the previous run from hiding a
      // difference.
      Fixture f;
      AddBlock(f, 6, 3);
      f.Set(Recon::kParamMethod, GeData(method));
      f.Set(Recon::kParamRefine, GeData(LONG(1)));
      f.Set(Recon::kParamMassWeighting, GeData(LONG(1)));
      f.Run(threads);
      const std::vector<double> v = f.Values();
      ASSERT_FALSE(v.empty());
      // The single-worker grid, first in the list, is the reference for the other counts.
      if (first.empty()) first = v;
      EXPECT_EQ(v, first) << "method " << method << ", " << threads << " workers";
    }
  }
}

// The fill's layers taken in any order: the same grid bit for bit.
TEST(SurfaceReconstructor, TheFillIsBitIdenticalInAnyLayerOrder) {
  std::vector<double> first;
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled}) {
    // The order is not part of the fixture and outlasts it, so it is set before the run and put
    // back to Rising after the loop.
    SetChunkOrder(order);
    Fixture f;
    AddBlock(f, 6, 3);
    f.Set(Recon::kParamMethod, GeData(LONG(1)));
    f.Run(3);
    const std::vector<double> v = f.Values();
    ASSERT_FALSE(v.empty());
    if (first.empty()) first = v;
    EXPECT_EQ(v, first) << "order " << int(order);
  }
  SetChunkOrder(ChunkOrder::Rising);
}

TEST(SurfaceReconstructor, AKernelLinkWeighsTheNeighbours) {
  Fixture plain, kerneled;
  // Equal size and seed give both fixtures the same 64 particles, which leaves the kernel link as
  // the one difference.
  for (Fixture* f : {&plain, &kerneled}) AddBlock(*f, 4, 5);
  BaseObject* k = kerneled.AddNode(kKernelNode, "kernel");
  hostkit::SetParam(kerneled.recon, Recon::kParamKernel, GeData(static_cast<BaseList2D*>(k)));
  plain.Run();
  kerneled.Run();
  ASSERT_NE(kerneled.R()->GetImplicitGrid(), nullptr);
  EXPECT_NE(plain.Values(), kerneled.Values());
}

TEST(SurfaceReconstructor, ANotDirtyFrameKeepsItsGridAndACachedFrameComputesNothing) {
  Fixture f;
  AddBlock(f, 3);
  f.Run();
  const EGrid<double, double>* before = f.R()->GetImplicitGrid();
  ASSERT_NE(before, nullptr);
  Recon* r = f.R();
  // The calls are made by hand from here because Run would mark the object dirty again.
  r->SetState(kStateDirty, false);
  r->Prepare(0);
  EvaluationThreadData data;
  r->Execute(data);
  r->Finish();
  EXPECT_EQ(r->GetImplicitGrid(), before);
  r->MarkDirty(false);
  // The object is dirty now, so it is the loaded-from-cache state alone that must hold back the
  // computation.
  r->SetState(kStateLoadedFromCache, true);
  r->Prepare(0);
  r->Execute(data);
  r->Finish();
  EXPECT_EQ(r->GetImplicitGrid(), before);
}

// The grid kept into the next frame carries; a file of it, or of the liquid particles a played
// frame reconstructs it from, holds it.
TEST(SurfaceReconstructor, CarriesItsGridHeldByItsCacheOrItsParticles) {
  Fixture f;
  EXPECT_FALSE(f.R()->CarriesState());
  AddBlock(f, 2);
  f.Run();
  const Recon* r = f.R();
  ASSERT_NE(r->GetImplicitGrid(), nullptr);
  EXPECT_TRUE(r->CarriesState());
  const ParticleGroup* g = f.Group();
  // A held state names an object and, for a group, a particle type. Type 2 is the one the
  // reconstructor reads, so holding type 0 of the same group does not count.
  struct Case {
    const char* what;
    std::vector<HeldState> held;
    bool expected;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"its grid", {{r}}, true},
      {"its liquid particles", {{g, 2}}, true},
      {"another type of the group", {{g, 0}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(r->IsHeld(c.held), c.expected) << c.what;
  // The scene lets go of its links between frames; what made the grid stays known.
  f.R()->ReleaseLinks();
  for (const Case& c : cases) EXPECT_EQ(r->IsHeld(c.held), c.expected) << c.what << ", links released";
}

TEST(SurfaceReconstructor, NoParticlesNoGrid) {
  Fixture f;
  // The group link resolves here, unlike in NoGroupLinkNoObject; the group is simply empty.
  f.Run();
  EXPECT_EQ(f.R()->GetImplicitGrid(), nullptr);
  EXPECT_FALSE(f.R()->HasState(kStateDataReady));
  EXPECT_FALSE(f.R()->CarriesState());
}

// A linked object that is no particle group of the scene: its points are read into the
// reconstructor's own group for the frame.
TEST(SurfaceReconstructor, HostPointsAreImportedForTheFrame) {
  Fixture f;
  PolygonObject* points = PolygonObject::Alloc(8, 0);
  // The three bits of i pick the corner of a cube with side 0.1: i = 5 is binary 101 and gives
  // (0.6, 0.5, 0.6).
  for (int i = 0; i < 8; ++i)
    points->GetPointW()[i] = Vector(0.5 + 0.1 * (i & 1), 0.5 + 0.1 * (i >> 1 & 1), 0.5 + 0.1 * (i >> 2));
  f.doc.doc()->InsertObject(points, nullptr, nullptr);
  hostkit::SetParam(f.recon, Recon::kParamGroup, GeData(static_cast<BaseList2D*>(points)));
  // The second frame would count 16 particles if those of the first were still in the own group.
  for (int frame = 0; frame < 2; ++frame) {
    f.Run();
    ASSERT_NE(f.R()->GetImplicitGrid(), nullptr) << frame;
    EXPECT_EQ(f.R()->GetWeights().taking, 8) << "read afresh each frame";
    EXPECT_EQ(f.R()->GetSourceGroup(), nullptr) << "the own group is emptied after the frame";
    EXPECT_EQ(f.R()->GetParticleGroup().LiveParticleCount(), 0);
  }
  // This object has no points to read. The link itself still resolves, so the failure shows later,
  // and the grid of the earlier frames must go too.
  BaseObject* nothing = f.doc.Add(Onull, "nothing", f.root);
  hostkit::SetParam(f.recon, Recon::kParamGroup, GeData(static_cast<BaseList2D*>(nothing)));
  f.Run();
  EXPECT_EQ(f.R()->GetImplicitGrid(), nullptr) << "a failed import leaves no grid";
  EXPECT_FALSE(f.R()->HasState(kStateDataReady));
}

TEST(SurfaceReconstructor, ACopyOwnsItsGrid) {
  Fixture f;
  AddBlock(f, 3);
  f.Run();
  // Clone hands over a new object that the caller must delete.
  std::unique_ptr<iBase> copy(f.R()->Clone());
  auto* c = dynamic_cast<Recon*>(copy.get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->GetImplicitGrid(), nullptr);
  EXPECT_NE(c->GetImplicitGrid(), f.R()->GetImplicitGrid());
  EXPECT_EQ(c->GetResolution(), f.R()->GetResolution());
  EXPECT_EQ(c->SampleField(2, 2, 2), f.R()->SampleField(2, 2, 2));
}

// FNV-1a over the grid's bytes: a change of any bit of any node shows.
std::uint64_t GridHash(const std::vector<double>& values) {
  // Each byte is mixed in before the multiplication, so the node order counts as well as the
  // values. Bytes are taken lowest first by shifting, whatever the machine's byte order, and the
  // unsigned product wraps modulo 2^64.
  std::uint64_t h = 1469598103934665603ull;
  for (double v : values) {
    std::uint64_t bits;
    // Copying the bits tells 0.0 from -0.0, which a comparison of doubles does not.
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) h = (h ^ ((bits >> (8 * b)) & 0xffu)) * 1099511628211ull;
  }
  return h;
}

// Grids recorded once; speed work on the fill must leave every bit as it was. The lattice without
// jitter holds neighbours at equal distances, where only the same neighbour order gives the same sums.
TEST(SurfaceReconstructor, GridsKeepTheirRecordedValues) {
  struct Case {
    const char* name;
    bool jitter;
    LONG method;
    bool refine;
    bool cut;
    bool kernel;
    double high;  // the refinement's high threshold
    std::uint64_t hash;
  };
  // The first two rows share a hash: at a high threshold of 1.05 the refinement changes nothing on
  // these particles. At 60.0 it does, so the rows that need it to act use that value.
  const std::vector<Case> cases = {
      {"defaults, jittered", true, 0, true, false, false, 1.05, 1939027322941200550ull},
      {"no refine", true, 0, false, false, false, 1.05, 1939027322941200550ull},
      {"refine below the high threshold", true, 0, true, false, false, 60.0, 37543401984305431ull},
      {"lattice with ties", false, 0, true, false, false, 60.0, 12707130582805235737ull},
      {"anisotropic density", true, 1, true, false, false, 1.05, 4269037803158695458ull},
      {"anisotropic surface", true, 2, true, false, false, 1.05, 17489349996394107866ull},
      {"filtered by a constraint", true, 0, true, true, false, 60.0, 1167086918446436867ull},
      {"kernel link", true, 0, true, false, true, 60.0, 89128550325855983ull},
  };
  for (const Case& k : cases) {
    // Both worker counts are held to the same recorded number.
    for (LONG threads : {1, 3}) {
      Fixture f;
      std::mt19937 gen(17);
      std::uniform_real_distribution<double> jitter(-0.03, 0.03), mass(0.5, 2.0);
      for (int z = 0; z < 7; ++z)
        for (int y = 0; y < 6; ++y)
          for (int x = 0; x < 8; ++x) {
            const Vec3D<double> p(0.3 + x * 0.05, 0.3 + y * 0.05, 0.3 + z * 0.05);
            // The jitter is drawn even for the plain lattice, so the generator stays in step and
            // the masses are the same with and without it.
            const Vec3D<double> d(jitter(gen), jitter(gen), jitter(gen));
            f.Add(k.jitter ? p + d : p)->SetScalar(mass(gen), ParticlePropertyId::Mass);
          }
      f.Set(Recon::kParamMethod, GeData(k.method));
      f.Set(Recon::kParamRefine, GeData(LONG(k.refine)));
      f.Set(Recon::kParamMassWeighting, GeData(LONG(1)));
      f.Set(Recon::kParamHighThreshold, GeData(k.high));
      // The column x = 7 starts at 0.65 and stays above 0.6 under a jitter of 0.03, so it is cut
      // whole; in column 6, at 0.6, the jitter decides.
      if (k.cut) {
        f.Set(Recon::kParamFilter, GeData(LONG(1)));
        f.Set(Recon::kParamDensityLimit, GeData(1.0));
        BaseObject* cut = f.AddNode(kCutNode, "cut");
        hostkit::AddToList(f.recon, Recon::kParamConstraints, cut, 1);
      }
      if (k.kernel) {
        BaseObject* node = f.AddNode(kKernelNode, "kernel");
        hostkit::SetParam(f.recon, Recon::kParamKernel, GeData(static_cast<BaseList2D*>(node)));
      }
      f.Run(threads);
      const std::vector<double> v = f.Values();
      ASSERT_FALSE(v.empty()) << k.name;
      EXPECT_EQ(GridHash(v), k.hash) << k.name << ", " << threads << " workers";
    }
  }
}

}  // namespace

namespace {

TEST(SurfaceReconstructor, AGridPastTheBudgetLeavesNoGridAndOneLine) {
  // Nothing bounds the grid here (no liquid serves the group): one far particle asks for more
  // cells than an axis holds, and a small budget refuses even the block.
  struct Case {
    const char* name;
    double far;  // 0: the block alone
    LLONG budget;
    const char* said;
  };
  // A particle at 1e9 needs about 1e10 cells of 0.1. For the block, the margins alone take 12
  // cells an axis, and 13 x 13 x 13 nodes of 8 bytes are already over 17000 bytes. A null text
  // marks the row that must succeed, where budget 0 sets no limit.
  const Case cases[] = {
      {"one particle 1e9 out", 1e9, 0, "is beyond the largest grid (2147483647 cells a side); not ready this frame"},
      {"the block over a 4 KB budget", 0.0, 4096, "is over the memory budget of 4.0 KB; not ready this frame"},
      {"the block within the budget", 0.0, 0, nullptr},
  };
  for (const Case& c : cases) {
    Fixture f;
    AddBlock(f, 3);
    if (c.far != 0.0) f.Add(Vec3D<double>(c.far, 0.4, 0.4));
    // The budget is in force for the run alone: set after the particles are made and lifted right
    // after, so it refuses neither the fixture's nor later tests' memory.
    hostimpl::SetMemoryBudget(c.budget);
    // Drops what the setup may have logged, so the lines counted below come from the run.
    hostimpl::ClearLogs();
    f.Run();
    hostimpl::SetMemoryBudget(0);
    const std::vector<std::string> lines = hostimpl::ConsoleLines();
    if (!c.said) {
      EXPECT_NE(f.R()->GetImplicitGrid(), nullptr) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_TRUE(f.scene->GetFailures().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(f.R()->GetImplicitGrid(), nullptr) << c.name;
    EXPECT_FALSE(f.R()->HasState(kStateDataReady)) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test. The line opens with the host node's name.
    EXPECT_EQ(lines[0].rfind("recon: the implicit grid of ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_EQ(f.scene->GetFailures(), lines) << c.name;
  }
}

}  // namespace

/*
 * Runs the emitter on small hand-built scenes and checks which particles come out, where they sit
 * and in what order. VolumeScene builds a document with volume, group, settings and emitter, and
 * its Step drives one emission through the engine's phases on a chosen number of workers. Expected
 * counts rely on the outermost layer of cells being left out, so a volume of 3 cells a side has
 * one interior cell and one of 6 has 4 x 4 x 4. At the default exponent 1 an interior cell offers
 * 8 candidates, which is where many of the numbers come from.
 */
#include "emitters/particle_volume_emitter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "constraints/constraint.h"
#include "core/scene_test_fixture.h"
#include "core/solver_access.h"
#include "host/memory.h"
#include "host/render.h"
#include "emitters/emitter_test_rows.h"
#include "emitters/emitter_test_support.h"
#include "geometry/multi_volume.h"
#include "geometry/volume_mesh.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_memory.h"
#include "particles/particle_test_fixture.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using Emitter = ObjectParticleGridEmitter;

constexpr LONG kEmitterNode = 1300006;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kSettingsNode = 1300026;
constexpr LONG kRateNode = 1300011;
constexpr LONG kDurationNode = 1028240;
constexpr LONG kDirectionNode = 1300010;
constexpr LONG kVolumeNode = 1028106;
constexpr LONG kMultiVolumeNode = 1300133;
constexpr LONG kScalarPropertyNode = 1300037;
constexpr LONG kVectorPropertyNode = 1300038;
constexpr LONG kGasNode = 1399310;
constexpr LONG kLiquidNode = 1399311;
constexpr LONG kCutConstraintNode = 1399312;

// A solver whose interior is x below 9101; 9102 groups in its particle sort; type 9103.
class InteriorSolver : public iObject, public iSolverInterior {
 public:
  using iObject::iObject;
  int GetCategory() const override { return kCategorySolver; }
  int GetTypeId() const override { return type_; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    // Without the parameter the limit is DBL_MAX, so every ordinary position counts as inside.
    limit_ = handle_.GetDouble(9101, DBL_MAX);
    groups_ = handle_.GetLong(9102, 1);
    // The type comes from a parameter so that one class can stand for the gas solver, which the
    // emitter drops from its list, and for a liquid.
    type_ = handle_.GetLong(9103, kTypeWaterSolver);
    return true;
  }
  bool IsInsideInterior(const Vec3D<double>& p) const override { return p.x < limit_; }
  std::int32_t GetSortedGroupCount() const override { return groups_; }

 private:
  double limit_ = DBL_MAX;
  std::int32_t groups_ = 1;
  int type_ = kTypeWaterSolver;
};

// Factor 0 left of x = 9101.
class CutConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    limit_ = handle_.GetDouble(9101, 0.0);
    return true;
  }
  // Writes factor only left of the limit and returns true on both sides, so the emitter drops a
  // point here because of the factor and not because of the return value.
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override {
    if (p.x < limit_) factor = 0.0;
    return true;
  }

 private:
  double limit_ = 0.0;
};

class TestScene : public TolumScene {
 public:
  using TolumScene::TolumScene;
  void SetThreads(LONG n) { threadCount_ = n; }
};

// A copy by value that stays usable after its scene is gone, as the tests that compare several
// runs need. Equality is exact in id and position, with no tolerance.
struct Particle {
  std::int32_t id;
  V position;
  bool operator==(const Particle& o) const { return id == o.id && position == o.position; }
};

// A scene at cell size 0.1, simulation space equal to host space, a volume of cells x cells x
// cells, a group, settings and the emitter, driven by hand.
struct VolumeScene {
  static constexpr double kCell = 0.1;

  // Builds the host nodes first, then syncs so that engine objects exist, and only then shapes the
  // volume's grid through the engine object.
  explicit VolumeScene(std::int32_t cells = 8) {
    for (LONG id : {kEmitterNode, kGroupNode, kSettingsNode, kRateNode, kDurationNode, kDirectionNode, kVolumeNode,
                    kMultiVolumeNode, kScalarPropertyNode, kVectorPropertyNode, kGasNode, kLiquidNode, kCutConstraintNode})
      scene_fixture::RegisterNodeType(id);
    scene_fixture::RegisterNodeType(kSceneRootType);
    rows.assign(std::begin(emitter_test::kRows), std::end(emitter_test::kRows));
    rows.push_back({kEmitterNode, MakeEngineObject<Emitter>});
    rows.push_back({kSettingsNode, MakeEngineObject<ParticleEmissionSettings>});
    rows.push_back({kScalarPropertyNode, MakeEngineObject<Property<double>>});
    rows.push_back({kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>});
    rows.push_back({kGasNode, MakeEngineObject<InteriorSolver>});
    rows.push_back({kLiquidNode, MakeEngineObject<InteriorSolver>});
    rows.push_back({kCutConstraintNode, MakeEngineObject<CutConstraint>});
    factory = std::make_unique<EngineFactory>(rows);
    root = doc.Add(kSceneRootType, "root");
    scene = std::make_unique<TestScene>(root);
    scene->SetFactory(factory.get());
    scene->UpdateDomain(2.0, 1.0, kCell);
    // A positive step is required: the emitter multiplies it by its count gate and emits nothing
    // when the product is 0.
    scene->GetFrameTime().step = 0.125;

    volume = Add(kVolumeNode, "volume");
    group = Add(kGroupNode, "group");
    settings = Add(kSettingsNode, "settings");
    emitter = Add(kEmitterNode, "emitter");
    hostkit::SetLinkParam(emitter, Emitter::kParamSource, volume);
    hostkit::SetLinkParam(emitter, Emitter::kParamGroup, group);
    hostkit::SetLinkParam(emitter, Emitter::kParamSettings, settings);
    // Empty lists: no constraint or solver of the scene joins unless listed.
    none = Add(Onull, "none");
    hostkit::AddToList(emitter, Emitter::kParamConstraints, none);
    hostkit::AddToList(emitter, Emitter::kParamSolvers, none);
    Sync();
    VolumeBase* v = Get<VolumeBase>(volume);
    v->SetVoxelSize(kCell);
    v->SetPlacement(VecInt3D{cells, cells, cells}, V{cells * kCell, cells * kCell, cells * kCell}, V{});
    v->AllocateGrid();
    // With a range of 1 the band parameters read directly as distances, so an inner band of 0.3
    // means a depth of 0.3.
    v->GetVoxeliser().distanceRange = 1.0;
  }

  BaseObject* Add(LONG type, const char* name) { return doc.Add(type, name, root); }
  void Sync() { scene->SyncWithHost(doc.doc()); }
  template <class T>
  T* Get(BaseObject* op) {
    // Searches the categories until one holds an object for the host node. The result is null when
    // there is none or when it is not a T.
    for (LONG c : kSceneCategories)
      if (iBase* obj = scene->GetContainer(c).Find(op)) return dynamic_cast<T*>(obj);
    return nullptr;
  }
  VolumeBase& Volume() { return *Get<VolumeBase>(volume); }
  Emitter& TheEmitter() { return *Get<Emitter>(emitter); }
  ParticleFactory& Factory(LONG type = 0) { return *Get<ParticleGroup>(group)->GetFactory(type); }

  // Distance samples of a sphere of radius r about c.
  void Sphere(const V& c, double r) {
    EGrid<double, double>& g = *Volume().GetDistanceGrid();
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          // Sample (i, j, k) belongs to the position i * 0.1, j * 0.1, k * 0.1. For the sphere
          // about 0.6 with radius 0.37, sample (6, 6, 6) is -0.37: negative inside, positive
          // outside.
          const V p{i * kCell, j * kCell, k * kCell};
          g.At(i, j, k) = std::sqrt((p.x - c.x) * (p.x - c.x) + (p.y - c.y) * (p.y - c.y) + (p.z - c.z) * (p.z - c.z)) - r;
        }
  }
  void Fill(double d) { Volume().GetDistanceGrid()->FillCells(d); }

  // One emission step on `workers` workers running at once.
  Emitter& Step(LONG workers) {
    scene->SetThreads(workers);
    // The volumes are set up by hand: they are not read again.
    const LONG categories[] = {kCategorySettings, kCategoryEmission, kCategoryParticle, kCategorySolver,
                               kCategoryEmitter};
    for (LONG c : categories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ReadParameters(0);
    // A loop of its own, after every object has read its parameters: the emitter copies ids and
    // values out of the property nodes while it resolves links.
    for (LONG c : categories)
      for (const auto& [host, obj] : scene->GetContainer(c)) obj->ResolveLinks(0);
    Emitter& e = TheEmitter();
    // Prepare, PrepareExecute and Execute return at once for a clean emitter, so a second step on
    // an unchanged scene could otherwise do nothing.
    e.MarkDirty(false);
    e.Prepare(0);
    e.PrepareExecute(0);
    const bool ran = particletest::RunOnWorkers(workers, [&](LONG w) {
      EvaluationThreadData data;
      data.threadIndex = w;
      e.Execute(data);
    });
    EXPECT_TRUE(ran);
    e.Finish();
    return e;
  }

  std::vector<Particle> Particles(LONG type = 0) {
    std::vector<Particle> out;
    // Taken in list order without sorting, since several tests check that order and the ids along
    // with it.
    for (const TolumParticle* p : Factory(type).cells[0]) out.push_back(Particle{p->id, p->position});
    return out;
  }

  hostkit::DocFixture doc;
  std::vector<EngineClassRow> rows;
  std::unique_ptr<EngineFactory> factory;
  BaseObject* root = nullptr;
  std::unique_ptr<TestScene> scene;
  BaseObject *volume, *group, *settings, *emitter, *none;
};

// Cell (i, j, k) of a position as i + 10 j + 100 k.
std::int32_t CellKey(const V& p) {
  // Truncation gives the cell index, so (0.15, 0.15, 0.15) maps to 111. Keys are unique while each
  // index stays below 10, which limits the helper to volumes of at most 10 cells a side.
  const double c = VolumeScene::kCell;
  return std::int32_t(p.x / c) + 10 * std::int32_t(p.y / c) + 100 * std::int32_t(p.z / c);
}

// Compares the emitted particles one by one with a list worked out by the helper VolumeCandidates,
// first by count, then by id and position, and last by the band itself.
TEST(ParticleVolumeEmitter, FillsTheDistanceBandAsTheCandidateRulesDo) {
  struct Case {
    const char* name;
    double innerBand, outerBand;  // 1013, 1014; R = 1
    std::int32_t exponent;        // 1016 and 1017
  };
  const Case cases[] = {
      {"defaults: negative distance only", 1.0, 0.0, 1},
      {"a shell inside the surface", 0.3, 0.0, 1},
      {"a band across the surface", 0.1, 0.05, 1},
      {"one candidate per cell", 1.0, 0.0, 0},
      {"64 candidates per cell", 1.0, 0.0, 2},
  };
  for (const Case& c : cases) {
    VolumeScene s(12);
    // The sphere reaches from 0.23 to 0.97 in a volume 1.2 wide, so its surface and the band
    // around it stay clear of the border cells.
    s.Sphere(V{0.6, 0.6, 0.6}, 0.37);
    hostkit::SetParam(s.emitter, Emitter::kParamInnerBand, GeData(c.innerBand));
    hostkit::SetParam(s.emitter, Emitter::kParamOuterBand, GeData(c.outerBand));
    hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionOuter, GeData(LONG(c.exponent)));
    hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionInner, GeData(LONG(c.exponent)));
    s.Step(2);
    const std::vector<Particle> made = s.Particles();
    const std::vector<V> expected =
        emitter_test::VolumeCandidates(s.Volume(), c.exponent, c.innerBand != 1.0, -c.innerBand, c.outerBand, 0.0);
    ASSERT_EQ(made.size(), expected.size()) << c.name;
    EXPECT_GT(made.size(), 100u) << c.name;
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].id, std::int32_t(i)) << c.name;
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(made[i].position[a], expected[i][a], 1e-12) << c.name << " " << i;
      const double d = s.Volume().SampleDistance(made[i].position);
      // 1.0 stands for no inner limit, so the lower bound is checked for the other cases only. It
      // includes its end while the upper bound excludes it, as the emitter rejects a distance
      // equal to the outer limit.
      if (c.innerBand != 1.0) {
        EXPECT_GE(d, -c.innerBand) << c.name;
      }
      EXPECT_LT(d, c.outerBand) << c.name;
    }
  }
}

// Past the run's memory budget every later particle would be refused too: a worker stops its part of
// the fill at the first refusal instead of sampling the rest of up to 32768 candidates a cell.
TEST(ParticleVolumeEmitter, AFillStopsAtTheFirstParticleTheBudgetRefuses) {
  // Of 4 cells a side 2 x 2 x 2 are interior, so the full fill would be 8 * 32768 = 262144
  // particles, far beyond the 64 KiB granted below.
  VolumeScene s(4);
  s.Fill(-1.0);
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionOuter, GeData(LONG(5)));
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionInner, GeData(LONG(5)));
  TakeParticleBudgetRefusals();
  hostimpl::SetMemoryBudget(GeMemoryBudgetInUse() + (LLONG(64) << 10));
  constexpr LONG kWorkers = 2;
  s.Step(kWorkers);
  hostimpl::SetMemoryBudget(0);
  const std::size_t made = s.Particles().size();
  EXPECT_GT(made, 0u);
  EXPECT_LT(made, 4u * 4u * 4u * 32768u);
  const std::size_t refused = TakeParticleBudgetRefusals();
  EXPECT_GE(refused, 1u);
  // One refusal per slab a worker fills at most (a few per worker).
  EXPECT_LE(refused, std::size_t(4 * kWorkers));
}

TEST(ParticleVolumeEmitter, EachCellTakesItsOwnLattice) {
  // Inner cells (distance below 1015 cells) take 1017, outer cells 1016; the band is the whole
  // volume, so every candidate of an inner cell is emitted.
  VolumeScene s(5);
  s.Fill(-1.0);
  // Sample (1, 1, 1) touches a single interior cell, the one with the same indices, so the other
  // 26 keep a plain -1.0.
  s.Volume().GetDistanceGrid()->At(1, 1, 1) = 1.0;  // cell (1, 1, 1) centre lies deeper than -0.85
  hostkit::SetParam(s.emitter, Emitter::kParamOuterBand, GeData(2.0));
  hostkit::SetParam(s.emitter, Emitter::kParamRegionThreshold, GeData(-9.0));  // -0.9: below it is inner
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionOuter, GeData(LONG(0)));
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionInner, GeData(LONG(2)));
  s.Step(1);
  std::map<std::int32_t, int> perCell;
  for (const Particle& p : s.Particles()) ++perCell[CellKey(p.position)];
  ASSERT_EQ(perCell.size(), 27u);
  for (const auto& [cell, count] : perCell)
    EXPECT_EQ(count, cell == 111 ? 1 : 64) << cell;  // the outer cell: one candidate at its centre
}

// Pins positions and order together: the run index n advances with x fastest, then y, then z, and
// the coordinates are 0.125 and 0.175. The tolerance allows for the lattice spacing being stored
// as a float.
TEST(ParticleVolumeEmitter, CandidatesSitOnTheHalfCellLattice) {
  VolumeScene s(3);  // one interior cell, (1, 1, 1)
  s.Fill(-1.0);
  s.Step(1);
  const std::vector<Particle> made = s.Particles();
  ASSERT_EQ(made.size(), 8u);
  const double c = VolumeScene::kCell;
  std::size_t n = 0;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x, ++n)
        for (int a = 0; a < 3; ++a)
          EXPECT_NEAR(made[n].position[a], c + c / 4 + (a == 0 ? x : a == 1 ? y : z) * c / 2, 1e-7) << n;
}

// Without jitter every candidate of a second step meets the particle it made the first time. With
// jitter a cell only takes what it lacks: full cells stay as they are.
TEST(ParticleVolumeEmitter, ARefillAddsNothing) {
  for (double jitter : {0.0, 0.5, 1.0}) {
    VolumeScene s(10);
    s.Sphere(V{0.5, 0.5, 0.5}, 0.33);
    hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamJitter, GeData(jitter));
    s.Step(3);
    const std::vector<Particle> first = s.Particles();
    ASSERT_GT(first.size(), 500u) << jitter;
    // The cell counts after the first step; the second step may add only where a cell had fewer
    // than 8, the lattice count at exponent 1.
    std::map<std::int32_t, int> held;
    for (const Particle& p : first) ++held[CellKey(p.position)];
    s.scene->GetFrameTime().simulatedTime += 0.125;
    s.Step(3);
    const std::vector<Particle> second = s.Particles();
    if (jitter == 0.0) {
      EXPECT_EQ(second, first);
      continue;
    }
    // With jitter a refill may add to cells that are short, but the first particles must stay an
    // unchanged prefix of the list. The size check comes first because std::equal reads second
    // over the length of first.
    ASSERT_GE(second.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin())) << jitter;
    for (std::size_t i = first.size(); i < second.size(); ++i)
      EXPECT_LT(held[CellKey(second[i].position)], 8) << jitter;
  }
}

TEST(ParticleVolumeEmitter, ParticlesInACellCountAgainstItsCandidates) {
  struct Case {
    int held;           // particles placed near the centre of cell (1, 1, 1)
    std::size_t added;  // by the step
  };
  // The expected number is 8 less the particles held, and never below 0: 7 held leave 1, and 20
  // leave 0.
  for (const Case& c : {Case{0, 8}, Case{7, 1}, Case{8, 0}, Case{20, 0}}) {
    VolumeScene s(3);
    s.Fill(-1.0);
    for (int i = 0; i < c.held; ++i) {
      BaseParticleData record;
      // The particles run from 0.15 to at most 0.169 in x, so they stay in the cell spanning 0.1
      // to 0.2. The nearest candidate is about 0.036 away, beyond the closeness radius of 0.025,
      // so the count alone decides.
      record.position = V{0.15 + 0.001 * i, 0.15, 0.15};
      ASSERT_NE(s.Factory().Emit(record, 0), nullptr);
    }
    s.Step(1);
    const std::vector<Particle> all = s.Particles();
    ASSERT_EQ(all.size(), std::size_t(c.held) + c.added) << c.held;
    if (c.added == 1) {
      // The one free place goes to the first candidate of the lattice, the one with the lowest
      // coordinates.
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(all.back().position[a], 0.125, 1e-7);
    }
  }
}

TEST(ParticleVolumeEmitter, CandidatesPerCellHaveAHardBound) {
  // Exponent 10 lies in the described range but would try 2^30 candidates a cell.
  struct Case {
    std::int32_t exponent, perAxis, candidates;
  };
  const Case cases[] = {{0, 1, 1}, {1, 2, 8}, {4, 16, 4096}, {5, 32, 32768}, {6, 32, 32768}, {10, 32, 32768}, {11, 32, 32768}};
  for (const Case& c : cases) {
    Emitter::Lattice lattice;
    lattice.Setup(c.exponent, 0.1, 1.0);
    // Fatal: the run below would otherwise try 2^30 candidates.
    ASSERT_EQ(lattice.perAxis, c.perAxis) << c.exponent;
    ASSERT_EQ(lattice.candidates, c.candidates) << c.exponent;
    EXPECT_EQ(lattice.spacing, float(0.1 / c.perAxis)) << c.exponent;
  }
  // One inner cell at exponent 10 takes the bounded lattice, and the emitter says so once.
  VolumeScene s(3);
  s.Fill(-1.0);
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionOuter, GeData(LONG(10)));
  hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionInner, GeData(LONG(10)));
  hostimpl::ClearLogs();
  s.Step(1);
  // One interior cell that starts empty takes its full lattice, 32 * 32 * 32 particles.
  EXPECT_EQ(s.Particles().size(), 32768u);
  std::size_t told = 0;
  // Each matching line adds 1, so a message repeated within the step would show up as 2.
  for (const std::string& line : hostimpl::ConsoleLines())
    told += line.find(": subdivision exponent 10 is taken as 5 (32768 candidates a cell at most)") != std::string::npos;
  EXPECT_EQ(told, 1u);
}

TEST(ParticleVolumeEmitter, GatesThatStopEmission) {
  struct Case {
    const char* name;
    LONG rate;    // integer of a linked value object; -1: none
    bool closed;  // a time window that has not started
    std::size_t expected;
    LONG cachedType = -1;  // the particle type the cache filled in playback; -1: none
  };
  // Each row closes one gate in Prepare or leaves it open. Value 5 still yields 8 particles,
  // because 5 * 0.125 is merely tested for being above 0.
  const Case cases[] = {
      {"no value object", -1, false, 8},
      {"value 5: a switch, not a count", 5, false, 8},
      {"value 0", 0, false, 0},
      {"closed window", -1, true, 0},
      {"the cache filled the emitted type", -1, false, 0, 0},
      {"the cache filled another type", -1, false, 8, 1},
  };
  for (const Case& c : cases) {
    VolumeScene s(3);
    s.Fill(-1.0);
    if (c.cachedType >= 0) {
      // The emitter keeps its default particle type 0, so a cached type 0 blocks it and a cached
      // type 1 does not.
      ParticleGroup* group = s.Get<ParticleGroup>(s.group);
      group->SetTypeFromCache(c.cachedType);
      group->SetState(kStateLoadedFromCache, true);
    }
    if (c.rate >= 0) {
      BaseObject* rate = s.Add(kRateNode, "rate");
      hostkit::SetParam(rate, EmissionRate::kParamKind, GeData(LONG(2)));
      hostkit::SetParam(rate, EmissionRate::kParamInteger, GeData(c.rate));
      hostkit::SetLinkParam(s.settings, ParticleEmissionSettings::kParamValueObject, rate);
    }
    if (c.closed) {
      BaseObject* window = s.Add(kDurationNode, "window");
      // The window opens at 5.0 and this test never advances the scene's time, so the step falls
      // before it.
      hostkit::SetParam(window, Duration::kParamStart, GeData(5.0));
      hostkit::SetLinkParam(s.settings, ParticleEmissionSettings::kParamTimeWindow, window);
    }
    s.Sync();
    s.Step(1);
    EXPECT_EQ(s.Particles().size(), c.expected) << c.name;
  }
}

TEST(ParticleVolumeEmitter, OnlyParticleSolversRestrictTheFill) {
  struct Case {
    const char* name;
    std::vector<LONG> solvers;  // 0 gas (type 42), 1 liquid inside x < 0.3, 2 liquid sorting no group
    std::size_t expected;       // of the 4 x 4 x 4 cells, 8 candidates each
  };
  const Case cases[] = {
      {"no solver", {}, 512},
      {"a gas solver alone: no test", {0}, 512},
      {"a liquid without groups: no test", {2}, 512},
      {"a liquid: its inside only", {0, 1}, 2 * 4 * 4 * 8},
  };
  for (const Case& c : cases) {
    // The interior holds 4 cells per axis with centres at 0.15, 0.25, 0.35 and 0.45; a limit of x
    // = 0.3 keeps the first two, which gives 2 * 4 * 4 * 8 = 256.
    VolumeScene s(6);
    s.Fill(-1.0);
    for (LONG kind : c.solvers) {
      BaseObject* op = s.Add(kind == 0 ? kGasNode : kLiquidNode, "solver");
      hostkit::SetParam(op, 9103, GeData(kind == 0 ? LONG(kTypeFluidSolver) : LONG(kTypeWaterSolver)));
      // Solvers that should not restrict get an unlimited interior, so the particle count alone
      // would not reveal that they were used; the solver count below does.
      hostkit::SetParam(op, 9101, GeData(kind == 1 ? 0.3 : DBL_MAX));
      hostkit::SetParam(op, 9102, GeData(kind == 2 ? LONG(0) : LONG(1)));
      hostkit::AddToList(s.emitter, Emitter::kParamSolvers, op);
    }
    s.Sync();
    Emitter& e = s.Step(2);
    EXPECT_EQ(s.Particles().size(), c.expected) << c.name;
    // Prepare removes the unsuitable solvers from the list itself, so the list read after the step
    // holds those that took part.
    EXPECT_EQ(e.GetSolvers().size(), c.expected == 512 ? 0u : 1u) << c.name;
    for (const Particle& p : s.Particles()) ASSERT_LT(p.position.x, c.expected == 512 ? 1.0 : 0.3) << c.name;
  }
}

TEST(ParticleVolumeEmitter, ConstraintsPerCellOrPerCandidate) {
  struct Case {
    LONG perPoint;  // 1007
    std::size_t expected;
  };
  // Factor 0 left of x = 0.27: candidates at 0.125, 0.175, 0.225 go; per cell, cells 1 and 2 go
  // (centres 0.15 and 0.25).
  for (const Case& c : {Case{1, 2 * 4 * 4 * 8 + 4 * 4 * 4}, Case{0, 2 * 4 * 4 * 8}}) {
    // Per candidate, half of cell 2 survives, the places at x = 0.275, which adds 4 * 4 * 4 = 64
    // to the 256 of cells 3 and 4. Per cell those 64 go too, as the centre at 0.25 decides.
    VolumeScene s(6);
    s.Fill(-1.0);
    BaseObject* cut = s.Add(kCutConstraintNode, "cut");
    hostkit::SetParam(cut, 9101, GeData(0.27));
    hostkit::AddToList(s.emitter, Emitter::kParamConstraints, cut);
    hostkit::SetParam(s.emitter, Emitter::kParamPerPointConstraints, GeData(c.perPoint));
    s.Sync();
    s.Step(2);
    EXPECT_EQ(s.Particles().size(), c.expected) << c.perPoint;
  }
}

TEST(ParticleVolumeEmitter, VorticityComesFromThePreparedDirectionSource) {
  VolumeScene s(6);
  s.Sphere(V{0.3, 0.3, 0.3}, 0.2);
  BaseObject* direction = s.Add(kDirectionNode, "direction");
  hostkit::SetParam(direction, AlignmentVector2D<double>::kParamMode, GeData(LONG(6)));  // volume normal
  hostkit::SetLinkParam(s.settings, ParticleEmissionSettings::kParamDirectionSource, direction);
  // A type other than the default 0 shows that the particles reach the matching factory and carry
  // its flag; factory 0 must stay empty.
  hostkit::SetParam(s.emitter, Emitter::kParamParticleType, GeData(LONG(1)));
  s.Sync();
  s.Step(2);
  const ParticleFactory& f = s.Factory(1);
  ASSERT_GT(f.cells[0].size(), 10u);
  for (const TolumParticle* p : f.cells[0]) {
    V vorticity;
    ASSERT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::Vorticity, vorticity));
    // The normal is sampled again at the final position and scaled to length 1 here, because the
    // comparison is with a unit vector.
    const V n = s.Volume().GetNormal(p->position);
    const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    EXPECT_NEAR(vorticity.x, n.x / length, 1e-12);
    EXPECT_NEAR(vorticity.y, n.y / length, 1e-12);
    EXPECT_NEAR(vorticity.z, n.z / length, 1e-12);
    EXPECT_TRUE(p->flags & ParticleFlag::EmittedType1);
  }
  // Finished: the source follows its own parameters again.
  auto* source = s.Get<AlignmentVector3D<double>>(direction);
  EXPECT_EQ(source->GetSourceVolume(), nullptr);
  EXPECT_TRUE(s.Particles(0).empty());
}

// Members in member order, each with its own slabs; a member without a grid is skipped.
TEST(ParticleVolumeEmitter, AMultiVolumeFillsEveryMemberInOrder) {
  for (LONG workers : {1, 2, 3}) {
    VolumeScene s(3);
    BaseObject* multiNode = s.Add(kMultiVolumeNode, "multi");
    hostkit::SetLinkParam(s.emitter, Emitter::kParamSource, multiNode);
    s.Sync();
    auto* multi = s.Get<MultiVolume>(multiNode);
    ASSERT_NE(multi, nullptr);
    for (int m = 0; m < 3; ++m) {
      VolumeMesh* member = multi->GetOrCreateMember(s.Add(Onull, "member"), -1, -1, nullptr);
      ASSERT_NE(member, nullptr);
      // The member exists but never gets a grid, so PrepareExecute passes over it and builds 2
      // tables for 3 members.
      if (m == 1) continue;
      member->SetVoxelSize(VolumeScene::kCell);
      // Member 0 at x = 1, member 2 at the origin: order is the members', not the space's.
      member->SetPlacement(VecInt3D{3, 3, 5}, V{0.3, 0.3, 0.5}, V{m == 0 ? 1.0 : 0.0, 0.0, 0.0});
      member->AllocateGrid();
      member->GetDistanceGrid()->FillCells(-1.0);
    }
    multi->SetState(kStateDataReady, true);
    Emitter& e = s.Step(workers);
    EXPECT_EQ(e.GetSlabTables().size(), 2u);
    const std::vector<Particle> made = s.Particles();
    // 3 x 3 x 5 cells have 1 x 1 x 3 interior ones, so each of the two members takes 24 particles
    // and 48 come out in all.
    ASSERT_EQ(made.size(), 2u * 3 * 8) << workers;  // cells (1, 1, 1..3) of each member
    for (std::size_t i = 0; i < made.size(); ++i) {
      EXPECT_EQ(made[i].id, std::int32_t(i));
      // The first 24 belong to member 0 at x above 1, whatever the number of workers, since
      // results are appended by volume before worker.
      EXPECT_EQ(made[i].position.x > 1.0, i < 24) << workers << " " << i;
    }
  }
}

// The sample's 3D point as its colour.
class WhereShader : public ShaderData {
 public:
  // Returning the sample point makes the colour show where the emitter sampled; without volume
  // data it returns a zero vector.
  Vector Output(BaseShader*, ChannelData* cd) override { return cd->vd ? cd->vd->p : Vector(); }
};
constexpr LONG kWhereShader = 1399521;
constexpr LONG kPlainMaterial = 1399522;

TEST(ParticleVolumeEmitter, ColourFromTheLinkedShaderWhereTheTemplateHasOne) {
  ASSERT_TRUE(hostkit::RegisterTestType(kWhereShader, hostimpl::NodeKind::Shader, hostkit::AllocData<WhereShader>));
  ASSERT_TRUE(hostkit::RegisterTestType(kPlainMaterial, hostimpl::NodeKind::Material, hostkit::AllocData<MaterialData>));
  struct Case {
    const char* name;
    int link;     // 0 none, 1 the shader, 2 an object that is no shader
    bool colour;  // the template has a colour
  };
  const Case cases[] = {
      {"shader", 1, true},
      {"no shader: the template's colour", 0, true},
      {"no shader behind the link: white", 2, true},
      {"no colour in the template: none set", 1, false},
  };
  for (const Case& c : cases) {
    VolumeScene s(3);
    s.Fill(-1.0);
    // Shaders live in the document below a material.
    BaseMaterial* material = BaseMaterial::Alloc(kPlainMaterial);
    BaseShader* shader = BaseShader::Alloc(kWhereShader);
    ASSERT_TRUE(material && shader);
    s.doc.doc()->InsertMaterial(material);
    material->InsertShader(shader);
    if (c.link == 1) hostkit::SetLinkParam(s.emitter, Emitter::kParamColourShader, shader);
    // An ordinary object passes as a link but is no shader, and the particles are then expected to
    // be white instead of keeping the template's colour.
    if (c.link == 2) hostkit::SetLinkParam(s.emitter, Emitter::kParamColourShader, s.none);
    if (c.colour) {
      BaseObject* colour = s.Add(kVectorPropertyNode, "colour");
      hostkit::SetParam(colour, iProperty::kParamPropertyId, GeData(LONG(ParticlePropertyId::Color)));
      hostkit::SetParam(colour, iProperty::kParamValue, GeData(Vector(0.25, 0.5, 0.75)));
      hostkit::AddToList(s.emitter, Emitter::kParamProperties, colour);
    }
    s.Sync();
    s.Step(1);
    const Vec3D<double> toWorld = s.scene->GetDomain().sizeOverExtent;
    ASSERT_EQ(s.Factory().cells[0].size(), 8u) << c.name;
    for (const TolumParticle* p : s.Factory().cells[0]) {
      V colour;
      // A shader alone adds no colour: the emitter overwrites a Color record the template has and
      // does not create one.
      ASSERT_EQ(p->GetVectorIfPresent(ParticlePropertyId::Color, colour), c.colour) << c.name;
      if (!c.colour) continue;
      const V expected = c.link == 1   ? V{p->position.x * toWorld.x, p->position.y * toWorld.y, p->position.z * toWorld.z}
                         : c.link == 2 ? V{1, 1, 1}
                                       : V{0.25, 0.5, 0.75};
      EXPECT_EQ(colour, expected) << c.name;
    }
  }
}

// Ids, positions and order must match the run with one worker exactly. This holds because each
// worker's particles are kept apart and appended in a fixed order after the pass.
TEST(ParticleVolumeEmitter, SameParticlesForAnyWorkerCountWithoutJitter) {
  std::vector<Particle> reference;
  for (LONG workers : {1, 2, 3, 8}) {
    VolumeScene s(16);
    s.Sphere(V{0.8, 0.75, 0.8}, 0.55);
    s.Step(workers);
    const std::vector<Particle> made = s.Particles();
    if (reference.empty()) {
      reference = made;
      ASSERT_GT(reference.size(), 1000u);
      continue;
    }
    EXPECT_EQ(made, reference) << workers;
  }
}

TEST(ParticleVolumeEmitter, JitterRepeatsForTheSameWorkerCount) {
  for (LONG workers : {1, 3, 8}) {
    std::vector<Particle> runs[2];
    // Two separate scenes with the same settings, so agreement comes from the keyed draws and not
    // from state left by an earlier run.
    for (auto& run : runs) {
      VolumeScene s(16);
      s.Sphere(V{0.8, 0.75, 0.8}, 0.55);
      hostkit::SetParam(s.settings, ParticleEmissionSettings::kParamJitter, GeData(0.5));
      s.scene->GetFrameTime().simulatedTime = 0.25;
      s.Step(workers);
      run = s.Particles();
    }
    ASSERT_GT(runs[0].size(), 1000u);
    EXPECT_EQ(runs[0], runs[1]) << workers;
    // Jitter moves particles off the lattice, by at most a quarter cell per axis times 0.5.
    const double c = VolumeScene::kCell;
    int off = 0;
    for (const Particle& p : runs[0]) {
      // Unjittered places lie at 0.025 plus multiples of 0.05, which gives a remainder of 0.
      // Rounding can also leave it just under 0.05, so both ends count as on the lattice.
      const double fx = std::fmod(p.position.x - c / 4, c / 2);
      off += std::fabs(fx) > 1e-9 && std::fabs(fx - c / 2) > 1e-9;
    }
    EXPECT_GT(off, 100) << workers;
  }
}

TEST(ParticleVolumeEmitter, ReadsAndClampsItsParameters) {
  struct Case {
    LONG outer, inner;    // 1016, 1017 as written
    std::int32_t a, b;    // as read
    LONG perPoint;        // 1007
    bool perPointRead;
  };
  // Exponents above 10 come back as 10 and negative ones as 0; the further cut to 5 is made for
  // the lattice and does not show in these getters. A per-point value of 2 reads as false, like 0.
  const Case cases[] = {
      {1, 1, 1, 1, 1, true},
      {11, 40, 10, 10, 0, false},
      {-1, -7, 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    VolumeScene s(3);
    hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionOuter, GeData(c.outer));
    hostkit::SetParam(s.emitter, Emitter::kParamSubdivisionInner, GeData(c.inner));
    hostkit::SetParam(s.emitter, Emitter::kParamPerPointConstraints, GeData(c.perPoint));
    hostkit::SetParam(s.emitter, Emitter::kParamInnerBand, GeData(0.25));
    hostkit::SetParam(s.emitter, Emitter::kParamRegionThreshold, GeData(2.0));
    Emitter& e = s.TheEmitter();
    ASSERT_TRUE(e.ReadParameters(0));
    EXPECT_EQ(e.GetSubdivisionOuter(), c.a);
    EXPECT_EQ(e.GetSubdivisionInner(), c.b);
    EXPECT_EQ(e.HasPerPointConstraints(), c.perPointRead);
    EXPECT_EQ(e.GetInnerBand(), -0.25);
    EXPECT_NEAR(e.GetRegionThreshold(), 0.2, 1e-7);
    EXPECT_EQ(e.GetPriority(), Emitter::kPriority);
  }
  VolumeScene s(3);
  Emitter& e = s.TheEmitter();
  EXPECT_EQ(e.GetTypeId(), 7);
  EXPECT_EQ(e.GetCategory(), kCategoryEmitter);
  EXPECT_TRUE(e.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(e.GetStageMask(), 1u << kStageEmitters);
}

TEST(ParticleVolumeEmitter, LinksAndTheTemplate) {
  struct Case {
    const char* name;
    LONG missing;  // link left empty, 0 none
    bool expected;
  };
  for (const Case& c : {Case{"complete", 0, true}, Case{"no volume", Emitter::kParamSource, false},
                        Case{"no group", Emitter::kParamGroup, false},
                        Case{"no settings", Emitter::kParamSettings, false}}) {
    VolumeScene s(3);
    if (c.missing) hostkit::SetLinkParam(s.emitter, c.missing, nullptr);
    BaseObject* age = s.Add(kScalarPropertyNode, "age");
    hostkit::SetParam(age, iProperty::kParamPropertyId, GeData(LONG(ParticlePropertyId::Age)));
    hostkit::SetParam(age, iProperty::kParamValue, GeData(3.5));
    BaseObject* velocity = s.Add(kVectorPropertyNode, "velocity");
    hostkit::SetParam(velocity, iProperty::kParamPropertyId, GeData(LONG(ParticlePropertyId::Velocity)));
    hostkit::SetParam(velocity, iProperty::kParamValue, GeData(Vector(1, 2, 3)));
    hostkit::AddToList(s.emitter, Emitter::kParamProperties, age);
    hostkit::AddToList(s.emitter, Emitter::kParamProperties, velocity);
    s.Sync();
    for (LONG cat : {kCategoryParticle, kCategoryEmitter})
      for (const auto& [host, obj] : s.scene->GetContainer(cat)) obj->ReadParameters(0);
    Emitter& e = s.TheEmitter();
    ASSERT_EQ(e.ResolveLinks(0), c.expected) << c.name;
    if (!c.expected) continue;
    const BaseParticleData& t = e.GetTemplate();
    EXPECT_EQ(t.velocity, (V{1, 2, 3}));
    // Empty because the velocity record was moved into the template's own field.
    EXPECT_TRUE(t.vectors.empty());
    ASSERT_EQ(t.scalars.count(ParticlePropertyId::Age), 1u);
    ASSERT_EQ(t.scalars.count(ParticlePropertyId::Birth), 1u);
    // No birth node is listed; the value was copied from the age of 3.5.
    EXPECT_EQ(t.scalars.find(ParticlePropertyId::Birth)->second.value, 3.5);
    e.ReleaseLinks();
    EXPECT_EQ(e.GetSourceVolume(), nullptr);
    EXPECT_EQ(e.GetGroup(), nullptr);
    EXPECT_TRUE(e.GetTemplate().scalars.empty());
  }
}

}  // namespace

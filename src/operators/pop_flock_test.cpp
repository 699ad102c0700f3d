// The flock operator over two groups of a scene built from host nodes under the real plug-in ids
// (cell size 0.1, substep 0.04), run as the scene runs an iterative pool node.
#include "operators/pop_flock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kFlockNode = 1300160, kGroupNode = 1300036;
constexpr LONG kType = 2;
constexpr double kDt = 0.04;
// The cell size goes through float as well as double: 0.1 as a float is off by about 1.5e-9,
// enough to push the expected velocities outside the 1e-12 tolerance.
const double kVoxel = double(float(kCell));

// Copies the fixture's class table and adds the two classes these tests need, leaving the shared
// table alone.
std::vector<EngineClassRow> FlockRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kFlockNode, MakeEngineObject<POP_Flock>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

// A test constructs the scene, sets parameters, calls scene.Build(), adds particles and then calls
// Run. Predators() may be used only when the scene was made with predators, since predatorNode is
// null otherwise.
struct FlockScene {
  explicit FlockScene(bool withPredators) : rows(FlockRows()), scene(rows) {
    node = scene.Add(kFlockNode, "boids");
    flockNode = scene.Add(kGroupNode, "flock");
    hostkit::SetLinkParam(node, POP_Flock::kParamFlock, flockNode);
    hostkit::SetParam(node, POP_Flock::kParamFlockType, GeData(kType));
    hostkit::SetParam(node, POP_Flock::kParamPredatorType, GeData(kType));
    if (withPredators) {
      predatorNode = scene.Add(kGroupNode, "predators");
      hostkit::SetLinkParam(node, POP_Flock::kParamPredators, predatorNode);
    }
  }
  void Set(LONG id, double v) { hostkit::SetParam(node, id, GeData(v)); }
  ParticleGroup& Flock() { return *scene.As<ParticleGroup>(flockNode); }
  ParticleGroup& Predators() { return *scene.As<ParticleGroup>(predatorNode); }
  POP_Flock& Op() { return *scene.As<POP_Flock>(node); }
  TolumParticle* Add(ParticleGroup& g, const V& position, const V& velocity = {}) {
    TolumParticle* p = g.NewParticle(kType);
    p->position = position;
    p->velocity = velocity;
    return p;
  }
  // One substep as the scene runs the node; the iteration indices it went through.
  std::vector<LONG> Run(LONG workers = 1) {
    // The worker count must be set before Prepare, which splits the index ranges by it.
    scene.scene->SetThreads(workers);
    // Prepare and Execute both return at once on a clean operator, so each substep has to mark it
    // dirty first.
    Op().SetState(kStateDirty, true);
    Op().Prepare(0);
    Op().PrepareExecute(0);
    std::vector<LONG> seen;
    // When Prepare finds nothing to do, the loop is skipped and the returned list stays empty;
    // Finish still runs.
    if (Op().HasState(kStateDataReady))
      while (Op().NextIteration()) {
        seen.push_back(Op().GetIterationIndex());
        RunPoolPass(Op(), workers);
      }
    Op().Finish();
    return seen;
  }

  // Must stay declared before scene: members are initialised in declaration order, and scene is
  // built from these rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* flockNode = nullptr;
  BaseObject* predatorNode = nullptr;
};

// The default is zero, so a property that was cleared and one that was never stored look the same.
V Steering(const TolumParticle* p) {
  V v;
  p->GetVector(v, V{}, POP_Flock::kSteeringProperty);
  return v;
}

void ExpectVec(const V& a, const V& b, const std::string& name) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << name << " axis " << i;
}

TEST(POPFlock, IdentityIterationsAndEngineDefaults) {
  for (const bool predators : {false, true}) {
    FlockScene s(predators);
    s.scene.Build();
    POP_Flock& op = s.Op();
    EXPECT_EQ(op.GetTypeId(), 122);
    EXPECT_EQ(op.GetCategory(), kCategoryOperator);
    EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
    EXPECT_TRUE(op.IsIterative());
    EXPECT_EQ(op.GetIterationCount(), 3);
    EXPECT_EQ(op.GetPriority(), 20);
    // All particles lie within a voxel of each other, so it is the zero radii and speeds, not
    // distance, that keep them still.
    TolumParticle* a = s.Add(s.Flock(), {0, 0, 0}, {1, 2, 3});
    TolumParticle* b = s.Add(s.Flock(), {0.05, 0, 0}, {-1, 0, 0});
    if (predators) s.Add(s.Predators(), {0.02, 0, 0}, {0, 1, 0});
    // Without a predator group iteration 1 is skipped.
    EXPECT_EQ(s.Run(), predators ? (std::vector<LONG>{0, 1, 2}) : (std::vector<LONG>{0, 2})) << predators;
    // Every real parameter at its engine fallback 0.0: nothing moves.
    EXPECT_EQ(a->velocity, (V{1, 2, 3}));
    EXPECT_EQ(b->velocity, (V{-1, 0, 0}));
    if (predators) {
      EXPECT_EQ(s.Predators().GetFactory(kType)->GetParticle(0)->velocity, (V{0, 1, 0}));
    }
  }
  // No flock particles: not ready, no iteration.
  FlockScene empty(false);
  empty.scene.Build();
  EXPECT_TRUE(empty.Run().empty());
  // No flock link: the links fail.
  FlockScene unlinked(false);
  // Replaces the link the constructor has set.
  hostkit::SetLinkParam(unlinked.node, POP_Flock::kParamFlock, nullptr);
  unlinked.scene.Build();
  EXPECT_FALSE(unlinked.Op().ResolveLinks(0));
}

// Sets one weight per case, leaving the other two at 0, so the velocity shows a single rule. The
// boid starts at rest, so its steering hits the limit of 0.25. After a substep of 0.04, cohesion
// gives 0.25 * 0.5 * 0.04 = 0.005 along +x, separation 0.003 along -x and alignment 0.0015 along
// +y.
TEST(POPFlock, EachBoidsRuleSteers) {
  // Two boids a voxel apart along x; radii 2 voxels, maximum speed 10 voxels, so each rule's
  // steering is a quarter of that speed along its direction, times its weight.
  const double speed = 10.0 * kVoxel, limit = 0.25 * speed;
  struct Case {
    const char* name;
    LONG weightId;
    double weight;
    V direction;
  };
  const Case cases[] = {
      {"cohesion towards the neighbour", POP_Flock::kParamCohesionWeight, 0.5, {1, 0, 0}},
      {"separation away from it", POP_Flock::kParamSeparationWeight, 0.3, {-1, 0, 0}},
      {"alignment with its velocity", POP_Flock::kParamAlignmentWeight, 0.15, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    FlockScene s(false);
    s.Set(POP_Flock::kParamMaxSpeed, 10.0);
    for (LONG r : {POP_Flock::kParamCohesionRadius, POP_Flock::kParamSeparationRadius, POP_Flock::kParamAlignmentRadius})
      s.Set(r, 2.0);
    s.Set(c.weightId, c.weight);
    s.scene.Build();
    TolumParticle* p = s.Add(s.Flock(), {0, 0, 0});
    // The neighbour's velocity is perpendicular to the offset between the two, so alignment cannot
    // be mistaken for cohesion or separation.
    s.Add(s.Flock(), {kCell, 0, 0}, {0, 3, 0});
    s.Run();
    // The expected weight is narrowed to float first: 0.3 as a float is off by about 1.2e-8, which
    // would show at this tolerance.
    const double w = double(float(c.weight));
    ExpectVec(p->velocity, c.direction * (limit * w * kDt), c.name);
    // Applied and cleared.
    EXPECT_EQ(Steering(p), V{}) << c.name;
  }
}

TEST(POPFlock, AloneOrFleeing) {
  auto scene = [](FlockScene& s) {
    s.Set(POP_Flock::kParamMaxSpeed, 10.0);
    s.Set(POP_Flock::kParamCohesionWeight, 0.5);
    s.Set(POP_Flock::kParamCohesionRadius, 2.0);
    s.Set(POP_Flock::kParamFlightWeight, 0.8);
    s.Set(POP_Flock::kParamFlightRadius, 3.0);
    s.Set(POP_Flock::kParamChaseRadius, 5.0);
    s.scene.Build();
  };
  // Alone: its velocity stays.
  FlockScene alone(true);
  // The predator group is linked but holds no particles, so the chase pass runs without doing
  // anything.
  scene(alone);
  TolumParticle* lone = alone.Add(alone.Flock(), {0, 0, 0}, {0.5, 0, 0});
  // Nine voxels away, well outside the cohesion radius of two, so the search around the first boid
  // returns just itself.
  alone.Add(alone.Flock(), {0.9, 0, 0});
  alone.Run();
  EXPECT_EQ(lone->velocity, (V{0.5, 0, 0}));

  // A predator within the flight radius: flee straight away from it at full speed times the
  // flight weight; the neighbour it would have joined is ignored.
  FlockScene s(true);
  scene(s);
  TolumParticle* p = s.Add(s.Flock(), {0, 0, 0});
  s.Add(s.Flock(), {kCell, 0, 0});
  s.Add(s.Predators(), {0, 0.2, 0});
  s.Run();
  const double speed = 10.0 * kVoxel;
  // Speed 1.0 times 0.8 times 0.04 gives 0.032 along -y, more than the quarter limit would allow.
  // The weight is not narrowed to float here because flightWeight is a double.
  ExpectVec(p->velocity, V{0, -1, 0} * (speed * 0.8 * kDt), "flees");
  // A predator on the boid itself has no direction: the boid flocks instead.
  FlockScene onTop(true);
  scene(onTop);
  TolumParticle* q = onTop.Add(onTop.Flock(), {0, 0, 0});
  onTop.Add(onTop.Flock(), {kCell, 0, 0});
  onTop.Add(onTop.Predators(), {0, 0, 0});
  onTop.Run();
  // The same 0.005 along +x as in the cohesion case, which shows that the predator at distance
  // zero changed nothing.
  ExpectVec(q->velocity, V{1, 0, 0} * (0.25 * speed * double(float(0.5)) * kDt), "flocks");
}

// The catch radius of 0.15 takes in the prey at 0.1 but not the one at 0.3, while the chase radius
// of 0.5 takes in both. No flight radius is set, so the prey do not flee.
TEST(POPFlock, PredatorsChaseKeepApartAndCatch) {
  FlockScene s(true);
  s.Set(POP_Flock::kParamPredatorMaxSpeed, 10.0);
  s.Set(POP_Flock::kParamChaseWeight, 0.5);
  s.Set(POP_Flock::kParamChaseRadius, 5.0);
  s.Set(POP_Flock::kParamPredatorSeparationWeight, 0.3);
  s.Set(POP_Flock::kParamPredatorSeparationRadius, 2.0);
  s.Set(POP_Flock::kParamCatchRadius, 1.5);
  hostkit::SetParam(s.node, POP_Flock::kParamCatch, GeData(TRUE));
  s.scene.Build();
  TolumParticle* near = s.Add(s.Flock(), {0.1, 0, 0});
  TolumParticle* far = s.Add(s.Flock(), {0.3, 0, 0});
  for (TolumParticle* prey : {near, far}) {
    prey->SetScalar(0.7, ParticlePropertyId::Age);
    prey->SetScalar(-3.0, ParticlePropertyId::Birth);
  }
  TolumParticle* q = s.Add(s.Predators(), {0, 0, 0});
  // Besides being the rival, this predator is about 0.141 from the near prey, inside the catch
  // radius. That prey is therefore caught twice, and the checks below also show that a repeat does
  // no harm.
  s.Add(s.Predators(), {0, 0.1, 0});
  s.Run();
  // Towards the mean prey (0.2, 0, 0), away from the rival along -y; no substep factor.
  const double limit = 0.25 * 10.0 * kVoxel;
  // The chase gives 0.25 * 0.5 = 0.125 along +x and the separation 0.25 * 0.3 = 0.075 along -y.
  ExpectVec(q->velocity, V{limit * double(float(0.5)), -limit * double(float(0.3)), 0}, "predator");
  EXPECT_EQ(Steering(q), V{});
  // Caught: age -1, birth raised to -1, no longer alive; the other prey is untouched.
  EXPECT_EQ(near->GetScalar(0.0, ParticlePropertyId::Age), -1.0);
  EXPECT_EQ(near->GetScalar(0.0, ParticlePropertyId::Birth), -1.0);
  EXPECT_EQ(near->flags & ParticleFlag::Alive, 0);
  EXPECT_EQ(far->GetScalar(0.0, ParticlePropertyId::Age), 0.7);
  EXPECT_NE(far->flags & ParticleFlag::Alive, 0);
  // Without the switch nothing is caught.
  FlockScene off(true);
  // The prey lies within both radii, so the unset catch switch is the one thing that saves it.
  off.Set(POP_Flock::kParamChaseRadius, 5.0);
  off.Set(POP_Flock::kParamCatchRadius, 1.5);
  off.scene.Build();
  TolumParticle* safe = off.Add(off.Flock(), {0.1, 0, 0});
  off.Add(off.Predators(), {0, 0, 0});
  off.Run();
  EXPECT_NE(safe->flags & ParticleFlag::Alive, 0);
}

// Runs the same crowd with different worker counts and compares the raw bytes. Floating-point sums
// depend on their order, so a neighbour order or a velocity read that varied with the split would
// show up here.
TEST(POPFlock, WorkersAgreeBitForBit) {
  struct State {
    std::vector<V> velocities;
    std::vector<std::uint16_t> flags;
  };
  auto run = [](LONG workers) {
    FlockScene s(true);
    // The host node's own values.
    const std::pair<LONG, double> values[] = {{1011, 0.5}, {1012, 0.3}, {1013, 0.15}, {1014, 2.0}, {1015, 2.0},
                                              {1016, 2.0}, {1017, 10.0}, {1018, 0.5}, {1019, 5.0}, {1020, 0.3},
                                              {1021, 3.0}, {1022, 10.0}, {1025, 0.8}, {1026, 3.0}, {1028, 0.5}};
    for (const auto& [id, v] : values) s.Set(id, v);
    hostkit::SetParam(s.node, POP_Flock::kParamCatch, GeData(TRUE));
    s.scene.Build();
    // Positions and velocities come from a hash of the index, so every run starts from the same
    // state.
    for (int i = 0; i < 600; ++i)
      s.Add(s.Flock(), V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)} * 0.6,
            V{Hash(i, 7, 8) - 0.5, Hash(i, 9, 1) - 0.5, 0.0});
    for (int i = 0; i < 40; ++i) s.Add(s.Predators(), V{Hash(i, 2, 9), Hash(i, 4, 7), Hash(i, 6, 5)} * 0.6);
    // Three substeps let an early difference grow and let the catches of one step act on the next.
    for (int step = 0; step < 3; ++step) s.Run(workers);
    State out;
    for (ParticleGroup* g : {&s.Flock(), &s.Predators()})
      for (TolumParticle* p : g->GetFactory(kType)->cells[0]) {
        out.velocities.push_back(p->velocity);
        out.flags.push_back(p->flags);
      }
    return out;
  };
  const State first = run(1);
  std::size_t caught = 0;
  for (std::uint16_t f : first.flags) caught += (f & ParticleFlag::Alive) == 0;
  // Without at least one catch, the comparison of flags would pass without testing how the
  // per-worker lists are merged.
  EXPECT_GT(caught, 0u);
  // 40 predators do not divide evenly by 3, so uneven ranges are covered too.
  for (const LONG workers : {2, 3, 8}) {
    const State other = run(workers);
    // Has to stop the test on a mismatch, because memcmp below reads as many elements as the first
    // run had.
    ASSERT_EQ(other.velocities.size(), first.velocities.size());
    // A byte comparison is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(other.velocities.data(), first.velocities.data(), first.velocities.size() * sizeof(V)), 0)
        << workers;
    EXPECT_EQ(other.flags, first.flags) << workers;
  }
}

}  // namespace

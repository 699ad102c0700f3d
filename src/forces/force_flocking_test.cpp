// The three flocking forces on particle records of a group built by a scene from host nodes under
// the real plug-in ids (cell size 0.1, substep 0.04).
#include "forces/force_flocking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kCohesionNode = 1300157, kAlignmentNode = 1300158, kSeparationNode = 1300159;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kType = 2;

// Extends the fixture's class table, so the scene can build engine objects for the force and group
// nodes next to the fixture's own.
std::vector<EngineClassRow> FlockingRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kCohesionNode, MakeEngineObject<Force_Cohesion>});
  rows.push_back({kAlignmentNode, MakeEngineObject<Force_Alignment>});
  rows.push_back({kSeparationNode, MakeEngineObject<Force_Separation>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

struct Particle {
  V position, velocity;
};

// One force node over a group; `Fill` builds the scene and adds the particles. Records are for
// particle 0 unless said.
struct FlockingScene {
  // Adds the nodes without building the scene, so a test can still set parameters, links and
  // constraints before it calls Fill.
  explicit FlockingScene(LONG forceNode, double strength = 2.0, double radius = 1.0)
      : rows(FlockingRows()), scene(rows) {
    node = scene.Add(forceNode, "force");
    groupNode = scene.Add(kGroupNode, "group");
    hostkit::SetParam(node, FlockingForce::kParamStrength, GeData(strength));
    hostkit::SetParam(node, FlockingForce::kParamRadius, GeData(radius));
  }
  FlockingScene(LONG forceNode, const std::vector<Particle>& particles, bool buildTree = true)
      : FlockingScene(forceNode) {
    Fill(particles, buildTree);
  }
  // The scene is built first because Group() needs the engine object. Particles are then added in
  // list order, which makes the first one index 0, and the tree comes last so that it covers them
  // all.
  void Fill(const std::vector<Particle>& particles, bool buildTree = true) {
    scene.Build();
    for (const Particle& p : particles) {
      TolumParticle* made = Group().NewParticle(kType);
      made->position = p.position;
      made->velocity = p.velocity;
    }
    if (buildTree) Group().BuildNeighbourTree(kType, 1, true, 0);
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  FlockingForce& Force() { return *scene.As<FlockingForce>(node); }
  // Reads the position from the particle itself, so the index must exist; a test for a missing
  // particle changes the index afterwards.
  ForceEvaluationRecord Record(std::int32_t index = 0, double weight = 1.0) {
    ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, &Group(), kType);
    r.particle.index = index;
    r.particle.weight = weight;
    r.particle.position = Group().GetFactory(kType)->GetParticle(index)->position;
    return r;
  }
  // Runs one whole step on its own copy of the record, so the caller's accumulator stays as it was
  // and runs can be compared. Prepare inside it also drops any neighbour data handed in before.
  V Run(ForceEvaluationRecord r) {
    Force().Prepare(0);
    Force().Execute(r);
    Force().Finish();
    return r.particle.accumulator;
  }

  // Declared before the scene because members are initialised in this order and the scene is
  // constructed from the rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
};

// The tolerance grows with the expected value: 1e-12 near zero, 2.6e-12 for an expected 1.6.
void ExpectVec(const V& a, const V& b, const std::string& name) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12 * (1.0 + std::abs(b[i]))) << name << " axis " << i;
}

// The expected radius goes through float because 0.1 as a float differs from 0.1 as a double, and
// the comparison is exact.
TEST(FlockingForces, IdentityAndDefaults) {
  const struct {
    LONG node;
    int type;
  } cases[] = {{kAlignmentNode, 123}, {kCohesionNode, 124}, {kSeparationNode, 125}};
  for (const auto& c : cases) {
    FlockingScene s(c.node, {{}});
    EXPECT_EQ(s.Force().GetTypeId(), c.type);
    EXPECT_EQ(s.Force().GetCategory(), kCategoryForce);
    EXPECT_TRUE(s.Force().HasDataFlag(kDataBitParticles));
    EXPECT_FALSE(s.Force().HasDataFlag(kDataBitGrid));
    // A radius of 1 is one voxel of the domain.
    EXPECT_EQ(s.Force().GetRadius(), double(float(kCell)));
    // The engine's own fallbacks, on a node without the parameters.
    s.node->GetDataInstance()->RemoveData(FlockingForce::kParamStrength);
    // With both entries gone, ReadParameters has to fall back on 80 and on a radius of one voxel.
    s.node->GetDataInstance()->RemoveData(FlockingForce::kParamRadius);
    s.Force().ReadParameters(0);
    EXPECT_EQ(s.Force().GetStrength(), 80.0);
    EXPECT_EQ(s.Force().GetRadius(), double(float(kCell)));
  }
}

TEST(FlockingForces, EachRuleOverItsNeighbours) {
  // Particle 0 at the origin moving along x; radius one voxel (0.1), strength 2, dt 0.04.
  const V a{0.05, 0, 0}, b{0, 0.04, 0}, far{0.5, 0, 0};
  const Particle self{{}, {1, 0, 0}};
  const Particle na{a, {0, 2, 0}}, nb{b, {0, 0, 4}}, nfar{far, {9, 9, 9}}, onTop{{}, {3, 0, 0}};
  // The step times the strength; weight and window factor are 1 in these cases.
  const double k = 0.04 * 2.0;
  struct Case {
    const char* name;
    LONG node;
    std::vector<Particle> particles;
    V expected;
  };
  const Case cases[] = {
      {"alone: nothing", kAlignmentNode, {self, nfar}, {}},
      {"alone: nothing", kCohesionNode, {self, nfar}, {}},
      {"alone: nothing", kSeparationNode, {self, nfar}, {}},
      {"one neighbour divides by 1", kAlignmentNode, {self, na}, (V{0, 2, 0} - V{1, 0, 0}) * k},
      {"one neighbour divides by 1", kCohesionNode, {self, na}, a * k},
      {"one neighbour divides by 1", kSeparationNode, {self, na}, a / (0.05 * 0.05) * k},
      {"the mean of two", kAlignmentNode, {self, na, nb, nfar}, ((V{0, 2, 4}) / 2.0 - V{1, 0, 0}) * k},
      {"the mean of two", kCohesionNode, {self, na, nb, nfar}, (a + b) / 2.0 * k},
      {"the mean of two", kSeparationNode, {self, na, nb, nfar},
       (a / (0.05 * 0.05) + b / (0.04 * 0.04)) / 2.0 * k},
      // A neighbour on the particle itself adds no separation term but still counts.
      {"a coincident neighbour", kSeparationNode, {self, na, onTop}, a / (0.05 * 0.05) / 2.0 * k},
      {"a coincident neighbour", kCohesionNode, {self, na, onTop}, a / 2.0 * k},
  };
  for (const Case& c : cases) {
    FlockingScene s(c.node, c.particles);
    const V got = s.Run(s.Record());
    ExpectVec(got, c.expected, std::string(c.name) + " " + std::to_string(c.node));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(got[i])) << c.name;
  }
}

// Covers the early exits of Execute, each of which must leave the accumulator at zero, and then
// checks that the result is linear in the weight.
TEST(FlockingForces, NothingWithoutTreeParticleOrParticleRecord) {
  const std::vector<Particle> pair = {{{}, {}}, {{0.05, 0, 0}, {1, 0, 0}}};
  for (LONG node : {kAlignmentNode, kCohesionNode, kSeparationNode}) {
    // The forces never build the tree themselves.
    FlockingScene noTree(node, pair, false);
    ExpectVec(noTree.Run(noTree.Record()), {}, "no tree");

    FlockingScene s(node, pair);
    ForceEvaluationRecord missing = s.Record();
    // Changed after Record has read particle 0's position; index 5 is beyond the two particles of
    // the group.
    missing.particle.index = 5;
    ExpectVec(s.Run(missing), {}, "no such particle");
    // A grid record has no particle to find neighbours for, so Execute returns on its kind.
    ForceEvaluationRecord cell = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
    s.Force().Prepare(0);
    s.Force().Execute(cell);
    s.Force().Finish();
    ExpectVec(cell.cell.accumulator, {}, "grid record");
    ExpectVec(s.Run(s.Record(0, 0.0)), {}, "weight 0");
    // Half the weight, half the change.
    const V full = s.Run(s.Record());
    ExpectVec(s.Run(s.Record(0, 0.5)), full * 0.5, "half weight");
  }
}

// Follows one force through a closed window, an open one, a constraint that cuts and a copy. The
// parts build on each other: the time set for the second holds for the rest.
TEST(FlockingForces, TimeWindowAndConstraintClones) {
  FlockingScene s(kCohesionNode);
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  hostkit::SetLinkParam(s.node, FlockingForce::kParamTimeWindow, window);
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  // Both particles have x of at least 0, so a bound of -1 lets them through until the test raises
  // it to 1.
  hostkit::SetParam(cut, kParamCutBelow, GeData(-1.0));
  hostkit::AddToList(s.node, kForceParamConstraints, cut);
  s.Fill({{{}, {}}, {{0.05, 0, 0}, {}}});
  ExpectVec(s.Run(s.Record()), {}, "before the window");
  EXPECT_FALSE(s.Force().HasState(kStateDataReady));

  // The window runs from 1 to 2, so 1.5 gives a factor of 0.5 and an expected x of 0.05 * 0.08 *
  // 0.5 = 0.002.
  s.scene.scene->GetFrameTime().simulatedTime = 1.5;
  s.Force().Prepare(0);
  // The force prepares clones of its own, not the scene's constraint.
  ASSERT_EQ(s.Force().GetPortData().constraints.size(), 1u);
  EXPECT_NE(s.Force().GetPortData().constraints[0], s.scene.Obj(cut));
  EXPECT_EQ(static_cast<CutConstraint*>(s.scene.Obj(cut))->prepared, 0);
  // One preparation on the clone and none on the original shows which of the two the force works
  // with.
  EXPECT_EQ(static_cast<CutConstraint*>(s.Force().GetPortData().constraints[0])->prepared, 1);
  ForceEvaluationRecord r = s.Record();
  s.Force().Execute(r);
  s.Force().Finish();
  // Finish has deleted the clones, so a pointer taken from the list earlier must not be used from
  // here on.
  EXPECT_TRUE(s.Force().GetPortData().constraints.empty());
  // Halfway through a linear envelope.
  ExpectVec(r.particle.accumulator, V{0.05, 0, 0} * (0.04 * 2.0 * 0.5), "inside the window");

  // The clone cuts everything left of x = 1 once the scene has read the change (the force reads
  // its clones itself only when asked with zero).
  hostkit::SetParam(cut, kParamCutBelow, GeData(1.0));
  s.scene.Obj(cut)->ReadParameters(kForceArgNone);
  ExpectVec(s.Run(s.Record()), {}, "cut by the constraint");
  // A copy shares the window but none of the clones.
  s.Force().Prepare(0);
  iBase* copy = s.Force().Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(static_cast<FlockingForce*>(copy)->GetPortData().constraints.empty());
  // The copy is deleted while the force still holds its clones, which the copy must not free.
  delete copy;
  s.Force().Finish();
}

// A copy handed in is read in place of the neighbours' particles until the next Prepare.
TEST(FlockingForces, NeighboursFromAHandedCopy) {
  const Particle self{{}, {1, 0, 0}}, na{{0.05, 0, 0}, {0, 2, 0}};
  // Differ from what the particle and the tree hold, so a result shows where a value was read.
  // Separation takes its offset from the copy but its squared distance from the tree's entry:
  // (0.02, 0.03, 0) / 0.0025 * 0.08 = (0.64, 0.96, 0).
  const V moved{0.02, 0.03, 0}, faster{0, 6, 0};
  const double k = 0.04 * 2.0;
  struct Case {
    const char* name;
    LONG node;
    bool missing;
    V expected;
  };
  const Case cases[] = {
      {"the copy's velocity", kAlignmentNode, false, (faster - self.velocity) * k},
      {"the copy's position", kCohesionNode, false, moved * k},
      {"away from the copy's position", kSeparationNode, false, moved / (0.05 * 0.05) * k},
      {"a missing entry adds nothing", kCohesionNode, true, {}},
  };
  for (const Case& c : cases) {
    FlockingScene s(c.node, {self, na});
    const ParticleFactory& f = *s.Group().GetFactory(kType);
    FlockingNeighbours shared;
    PackedParticles& copy = shared.copy;
    copy.Reset(2, true, false);
    copy.Store(0, f.GetParticle(0));
    copy.Store(1, c.missing ? nullptr : f.GetParticle(1));
    // Written for the missing entry too, so a zero result there shows that the entry's state
    // decides and not its position.
    copy.position[1] = moved;
    copy.velocity[1] = faster;
    // Makes the slot for one worker and marks it as holding no query; without a slot for the
    // record's thread Execute would pass over the copy.
    shared.Forget(1);
    s.Force().Prepare(0);
    // Has to follow Prepare, which clears the list of handed-in data.
    s.Force().ReadPacked(&s.Group(), kType, &shared);
    ForceEvaluationRecord r = s.Record();
    s.Force().Execute(r);
    s.Force().Finish();
    ExpectVec(r.particle.accumulator, c.expected, c.name);
    // Run prepares anew without handing in the copy, so the particle's own values must give
    // another result.
    EXPECT_NE(s.Run(s.Record()), c.expected) << c.name << ": read from the particles again";
  }
}

}  // namespace

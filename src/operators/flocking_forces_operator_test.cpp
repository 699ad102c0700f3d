// The flocking forces as the particle forces operator runs them: every particle sees the others as
// the step found them, whichever worker reached them first.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "operators/flocking_forces_test_support.h"

namespace {

using namespace flocking_forces;
using V = Vec3D<double>;

constexpr LONG kType = 2;

struct Scene {
  explicit Scene(std::initializer_list<LONG> forces) : rows(Rows()), scene(rows) {
    node = scene.Add(kOperatorNode, "forces");
    groupNode = scene.Add(kGroupNode, "group");
    hostkit::AddToList(node, ParticleForces::kParamGroups, groupNode, 2);
    for (LONG f : forces) {
      BaseObject* op = scene.Add(f, "force");
      hostkit::SetParam(op, FlockingForce::kParamStrength, GeData(-9.81));
      hostkit::SetParam(op, FlockingForce::kParamRadius, GeData(1.5));
      hostkit::AddToList(node, ParticleForces::kParamForces, op);
      forceNodes.push_back(op);
    }
    scene.Build();
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  ParticleForces& Op() { return *scene.As<ParticleForces>(node); }
  // Scattered particles and two on one spot (no separation term between them).
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      TolumParticle* p = Group().NewParticle(kType);
      p->position = V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)} * 0.5;
      p->velocity = V{Hash(i, 7, 8) - 0.5, Hash(i, 9, 1) - 0.5, Hash(i, 2, 7) - 0.5};
    }
    Group().NewParticle(kType);
    Group().NewParticle(kType);
  }
  // Links again (groups count only with particles) and builds the tree, as another node would.
  void Ready() {
    Op().ReleaseLinks();
    ASSERT_TRUE(Op().ReadParameters(0) && Op().ResolveLinks(0));
    Group().BuildNeighbourTree(kType, 8, true, 0);
  }
  void Run(LONG workers) {
    scene.scene->SetThreads(workers);
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }
  std::vector<V> Velocities() {
    std::vector<V> out;
    for (TolumParticle* p : Group().GetFactory(kType)->cells[0]) out.push_back(p->velocity);
    return out;
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  std::vector<BaseObject*> forceNodes;
};

TEST(FlockingForcesOperator, EachParticleSeesTheVelocitiesTheStepFound) {
  // Two particles matching each other's velocity: each moves by the same amount towards the
  // other's old velocity, whichever went first.
  Scene s({kAlignmentNode});
  TolumParticle* a = s.Group().NewParticle(kType);
  TolumParticle* b = s.Group().NewParticle(kType);
  b->position = V{0.1, 0, 0};
  b->velocity = V{1, 0, 0};
  s.Ready();
  s.Run(1);
  EXPECT_TRUE(s.Op().WritesInFinish());
  const double k = 0.04 * -9.81;
  EXPECT_EQ(a->velocity, (V{k, 0, 0}));
  EXPECT_EQ(b->velocity, (V{1.0 - k, 0, 0}));
}

TEST(FlockingForcesOperator, WorkersAgreeBitForBit) {
  std::vector<V> first;
  for (const LONG workers : {1, 2, 3, 8}) {
    Scene s({kAlignmentNode, kCohesionNode, kSeparationNode});
    s.Fill(400);
    s.Ready();
    for (int pass = 0; pass < 2; ++pass) s.Run(workers);
    const std::vector<V> v = s.Velocities();
    for (const V& x : v)
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(x[c])) << workers;
    if (first.empty()) first = v;
    ASSERT_EQ(v.size(), first.size());
    EXPECT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(V)), 0) << workers;
  }
}

// The operator hands the forces a packed copy of the group and lets them share a query of the same
// radius; the forces run alone read the particles and query each. Both give the same bits, with a
// tree point whose particle is gone, for one radius and for the separation's own.
TEST(FlockingForcesOperator, PackedNeighboursGiveTheParticlesBits) {
  for (const double separationRadius : {1.5, 0.8}) {
    Scene s({kAlignmentNode, kSeparationNode, kCohesionNode});
    hostkit::SetParam(s.forceNodes[1], FlockingForce::kParamRadius, GeData(separationRadius));
    s.Fill(150);
    s.Ready();
    ParticleCell& cell = s.Group().GetFactory(kType)->cells[0];
    TolumParticle* gone = cell[7];
    cell[7] = nullptr;
    std::vector<V> expected(cell.size());
    const std::vector<iBase*>& forces = s.Op().GetPortData().forces;
    ASSERT_EQ(forces.size(), 3u);
    for (iBase* f : forces) {
      static_cast<iObject*>(f)->ReadParameters(0);
      static_cast<iObject*>(f)->Prepare(0);
    }
    for (std::size_t i = 0; i < cell.size(); ++i) {
      if (!cell[i]) continue;
      ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, &s.Group(), kType);
      r.particle.index = std::int32_t(i);
      r.particle.position = cell[i]->position;
      r.particle.weight = 1.0;
      for (iBase* f : forces) static_cast<iObject*>(f)->Execute(r);
      expected[i] = cell[i]->velocity + r.particle.accumulator;
    }
    for (iBase* f : forces) static_cast<iObject*>(f)->Finish();
    s.Run(3);
    for (std::size_t i = 0; i < cell.size(); ++i) {
      if (cell[i]) {
        EXPECT_EQ(std::memcmp(&cell[i]->velocity, &expected[i], sizeof(V)), 0) << i << " " << separationRadius;
      }
    }
    EXPECT_NE(expected[0], V{});
    cell[7] = gone;
  }
}

}  // namespace

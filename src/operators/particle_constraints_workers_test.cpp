// The acceleration force of the particle forces operator gated by each constraint that looks at
// particles (particle count, particle distance, attribute bit, scalar property), built from nodes
// under the real plug-in ids: the same bits for 1, 2, 3 and 8 workers, and the gate in effect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "constraints/constraint_particle_count.h"
#include "constraints/constraint_per_particle.h"
#include "forces/force_acceleration.h"
#include "operators/particle_forces_operator.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

// RunGated compares its kind argument with the four gate ids here to choose which settings to
// write, so a new gate needs an id, a row in Rows() and a branch there.
constexpr LONG kOperatorNode = 1300127, kGroupNode = 1300036, kScalarPropertyNode = 1300037,
               kAccelerationNode = 1300055, kDistanceNode = 1300090, kCountNode = 1300091,
               kAttributeNode = 1300092, kPropertyNode = 1300093;
// Not a multiple of 2, 3 or 8 (601 = 8 * 75 + 1), so no tested worker count above one can split
// the particles evenly.
constexpr int kParticles = 601;

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kOperatorNode, MakeEngineObject<ParticleForces>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kScalarPropertyNode, MakeEngineObject<Property<double>>});
  rows.push_back({kAccelerationNode, MakeEngineObject<ParticleForce_Acceleration>});
  rows.push_back({kDistanceNode, MakeEngineObject<ParticleDistanceConstraint>});
  rows.push_back({kCountNode, MakeEngineObject<ParticleCountConstraint>});
  rows.push_back({kAttributeNode, MakeEngineObject<ParticleConstraint_Attribute>});
  rows.push_back({kPropertyNode, MakeEngineObject<ParticleConstraint_Property>});
  return rows;
}

// One scene: the operator over the group's liquid particles, one acceleration gated by the
// constraint `kind` makes; count and distance measure a second group.
std::vector<V> RunGated(LONG kind, LONG workers) {
  // Declared before the scene, so the table is destroyed after it.
  const std::vector<EngineClassRow> rows = Rows();
  OpScene scene(rows);
  BaseObject* node = scene.Add(kOperatorNode, "forces");
  BaseObject* groupNode = scene.Add(kGroupNode, "group");
  hostkit::AddToList(node, ParticleForces::kParamGroups, groupNode, 2);
  hostkit::SetParam(node, ParticleForces::kParamVelocityChange, GeData(TRUE));
  BaseObject* acceleration = scene.Add(kAccelerationNode, "acceleration");
  hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamDirection, GeData(Vector(1, 2, 3)));
  hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamStrength, GeData(-9.81));
  hostkit::AddToList(node, ParticleForces::kParamForces, acceleration);
  BaseObject* gate = scene.Add(kind, "gate");
  hostkit::AddToList(acceleration, kForceParamConstraints, gate);
  // The measured particles are others than the pushed ones: a particle is never its own neighbour.
  BaseObject* othersNode = scene.Add(kGroupNode, "others");
  if (kind == kCountNode || kind == kDistanceNode) {
    hostkit::SetLinkParam(gate, ParticleNeighbourConstraint::kParamGroup, othersNode);
    hostkit::SetParam(gate, ParticleNeighbourConstraint::kParamParticleType, GeData(LONG(2)));
    // The two gates get different radii, 1.0 for the count and 1.5 for the distance.
    hostkit::SetParam(gate, ParticleNeighbourConstraint::kParamRadius, GeData(kind == kCountNode ? 1.0 : 1.5));
    hostkit::SetParam(gate, ParticleCountConstraint::kParamMaximum, GeData(LONG(4)));
  } else if (kind == kAttributeNode) {
    hostkit::SetParam(gate, ParticleConstraint_Attribute::kParamBit, GeData(LONG(3)));
  } else {
    BaseObject* mass = scene.Add(kScalarPropertyNode, "mass");
    hostkit::SetParam(mass, iProperty::kParamPropertyId, GeData(LONG(ParticlePropertyId::Mass)));
    hostkit::SetLinkParam(gate, ParticleConstraint_Property::kParamProperty, mass);
    hostkit::SetParam(gate, ParticleConstraint_Property::kParamScalarMaximum, GeData(2.0));
  }
  hostkit::SetParam(gate, Constraint::kParamClampAbove, GeData(TRUE));
  hostkit::SetParam(gate, Constraint::kParamClampBelow, GeData(TRUE));
  hostkit::SetParam(gate, Constraint::kParamInputMaximum, GeData(1.0));
  scene.Build();
  auto& group = *scene.As<ParticleGroup>(groupNode);
  for (int i = 0; i < kParticles; ++i) {
    TolumParticle* p = group.NewParticle(2);
    // Positions depend on the index alone, so each run starts from the same particles whatever its
    // worker count.
    p->position = V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)};
    p->velocity = V{};
    // Indices 0, 3, up to 600 carry the bit the attribute gate looks at: 201 of the 601 particles.
    if (i % 3 == 0) p->flags |= ParticleFlag::Split;                          // bit 3
    // Every fourth particle, 151 in all, has no mass, so the property gate also meets particles
    // that lack the value. The masses reach past the gate's maximum of 2.0, which puts particles
    // on both sides of it.
    if (i % 4 != 0) p->SetScalar(Hash(i, 7, 8) * 2.5, ParticlePropertyId::Mass);  // 0 to 2.5
  }
  auto& others = *scene.As<ParticleGroup>(othersNode);
  for (int i = 0; i < 300; ++i) others.NewParticle(2)->position = V{Hash(i, 11, 12), Hash(i, 13, 14), Hash(i, 15, 16)};
  // The positions were written straight into the particles, so the tree must be rebuilt before the
  // count and distance gates search it.
  others.MarkNeighbourTreeDirty(2);
  auto& op = *scene.As<ParticleForces>(node);
  op.ReleaseLinks();
  EXPECT_TRUE(op.ReadParameters(0) && op.ResolveLinks(0));
  // The second pass starts from the velocities the first one left, as nothing resets them. The
  // operator is marked dirty again before each pass.
  for (int pass = 0; pass < 2; ++pass) {
    scene.scene->SetThreads(workers);
    op.SetState(kStateDirty, true);
    RunPool(op, workers);
  }
  std::vector<V> out;
  // Only cell 0 is read; the size check in the test fails if particles are found missing from it.
  for (TolumParticle* p : group.GetFactory(2)->cells[0]) out.push_back(p->velocity);
  return out;
}

// The run with one worker comes first and becomes the reference for the others.
TEST(ParticleConstraintsGatingAForce, WorkersAgreeBitForBitAndTheGateActs) {
  for (const LONG kind : {kCountNode, kDistanceNode, kAttributeNode, kPropertyNode}) {
    std::vector<V> first;
    for (const LONG workers : {1, 2, 3, 8}) {
      const std::vector<V> v = RunGated(kind, workers);
      // Stops the test on a wrong size, since the memcmp below reads as many bytes from first as v
      // holds.
      ASSERT_EQ(v.size(), std::size_t(kParticles));
      if (first.empty()) {
        first = v;
        // The gate acts: some particles are pushed, and not all alike.
        int moved = 0, unlike = 0;
        // A gate that blocks everything leaves moved at 0. A gate that lets everything through
        // alike gives equal velocities, so unlike stays 0.
        for (const V& x : v) {
          moved += x == V{} ? 0 : 1;
          unlike += x == v[0] ? 0 : 1;
        }
        EXPECT_GT(moved, 0) << kind;
        EXPECT_GT(unlike, 0) << kind;
      }
      // Comparing bytes is stricter than comparing values: 0.0 and -0.0 count as different here.
      EXPECT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(V)), 0) << kind << " with " << workers;
    }
  }
}

}  // namespace

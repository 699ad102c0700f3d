// "POP::Forces" pushing liquid particles with "PF::Acceleration" gated by "CS::Gradient", "CS::Particle
// Count", "CS::Distance To Object" over a mesh node and "PCS::Attribute" on bit 0, every one its real
// host object in a document stepped by the scene hook, without gravity: after one substep each
// particle's velocity change is the acceleration times the step times the four factors worked out
// here from the positions alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "constraints/constraint_gradient.h"
#include "constraints/constraint_particle_count.h"
#include "constraints/constraint_per_particle.h"
#include "constraints/constraint_voxel_distance.h"
#include "constraints/constraint_voxel_distance_node.h"
#include "constraints/gradient_constraint_nodes.h"
#include "constraints/particle_constraint_nodes.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "forces/force_acceleration.h"
#include "forces/force_record.h"
#include "forces/particle_force_nodes.h"
#include "geometry/geometry_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/particle_group_node.h"
#include "nodes/particle_operator_nodes.h"
#include "operators/particle_forces_operator.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;
using V = Vec3D<double>;

constexpr LONG kMeshNode = 1300143;
constexpr LONG kLiquid = 2, kLiquidEntry = 2;  // the type and the group-list flag that picks it
constexpr LONG kFps = 30;
// Host units are simulation units (domain 1, scale 1, and a cell size that single precision holds).
constexpr double kCell = 0.125;
constexpr double kStrength = 6.0;
const Vector kDirection(2, -1, 2);  // length 3
// The gradient's object and its ramp along its y axis.
const Vector kGradientAt(0.3, 0.1, -0.2);
constexpr double kRampLength = 0.8;
// Neighbours counted within 2.5 cells; 5 of them open the gate fully.
constexpr double kCountCells = 2.5;
constexpr LONG kCountMaximum = 5;
// The box whose corners the distance is measured to, and the distance that opens the gate fully.
const Vector kBoxCentre(0.5, 0.5, 0.5), kBoxSize(0.5, 0.5, 0.5);
constexpr double kFullDistance = 0.3;
// 48 particles receive the force; 40 others are only counted as neighbours.
constexpr int kPushed = 48, kCounted = 40;

// Engine objects by node id. The host classes for the same ids are registered in SetUpTestSuite,
// and a node needs both halves to take part in the step. The scene root and the hook have no row,
// as they are not built through this table.
const EngineClassRow kRows[] = {
    {ID_TLPARTICLEGROUP, MakeEngineObject<ParticleGroup>},
    {ID_TLPARTICLEFORCES, MakeEngineObject<ParticleForces>},
    {ID_TLPFORCE_ACCELERATION, MakeEngineObject<ParticleForce_Acceleration>},
    {ID_TLCONSTRAINT_GRADIENT, MakeEngineObject<GradientConstraint>},
    {ID_TLCONSTRAINT_PARTICLECOUNT, MakeEngineObject<ParticleCountConstraint>},
    {ID_TLCONSTRAINT_DISTANCE, MakeEngineObject<VoxelDistanceConstraint>},
    {ID_TLPCONSTRAINT_ATTRIBUTE, MakeEngineObject<ParticleConstraint_Attribute>},
    {kMeshNode, MakeEngineObject<Mesh>},
};

// A point of the unit box, 0.05 from its faces, the same on every run.
V Scatter(int i, int salt) {
  // Mixes the bits with shifts and multiplications in 32-bit unsigned arithmetic, where overflow
  // wraps by definition, so the points agree on each platform. Dividing by 2^32 - 1 gives 0 to 1,
  // and the scaling turns that into 0.05 to 0.95.
  const auto unit = [](std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return 0.05 + 0.9 * double(h) / 4294967295.0;
  };
  // Three consecutive inputs per point keep the coordinates independent. The salt moves the whole
  // run: salt 1 with 48 points uses 7919 to 8062 and salt 2 with 40 points uses 15838 to 15957, so
  // the two groups share no input.
  const std::uint32_t base = std::uint32_t(i) * 3u + std::uint32_t(salt) * 7919u;
  return V{unit(base), unit(base + 1u), unit(base + 2u)};
}

// Registers the host node types once for the suite and swaps the engine factory in and out around
// each test.
class GatedForcesDocument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scope has to exist before the registrations below and lists the same ids; releasing it
    // in TearDownTestSuite ends their lifetime there instead of at program exit.
    types = std::make_unique<hostkit::NodeTypeScope>(std::vector<LONG>{
        kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLPARTICLEGROUP, ID_TLPARTICLEFORCES, ID_TLPFORCE_ACCELERATION,
        ID_TLCONSTRAINT_GRADIENT, ID_TLCONSTRAINT_PARTICLECOUNT, ID_TLCONSTRAINT_DISTANCE, ID_TLPCONSTRAINT_ATTRIBUTE,
        kMeshNode});
    const struct {
      LONG id;
      NodeKind kind;
      hostimpl::DataAllocator alloc;
      Bool generator;
    } classes[] = {
        {kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>, FALSE},
        {ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>, FALSE},
        {ID_TLPARTICLEGROUP, NodeKind::Object, hostkit::AllocData<C4D_ParticleGroup_Object>, TRUE},
        {ID_TLPARTICLEFORCES, NodeKind::Object, hostkit::AllocData<C4D_Operator_ParticleForces_Object>, FALSE},
        {ID_TLPFORCE_ACCELERATION, NodeKind::Object, hostkit::AllocData<C4D_ParticleForce_Acceleration_Object>,
         FALSE},
        {ID_TLCONSTRAINT_GRADIENT, NodeKind::Object, hostkit::AllocData<C4D_Constraint_Gradient_Object>, FALSE},
        {ID_TLCONSTRAINT_PARTICLECOUNT, NodeKind::Object, hostkit::AllocData<C4D_Constraint_ParticleCount_Object>,
         FALSE},
        {ID_TLCONSTRAINT_DISTANCE, NodeKind::Object, hostkit::AllocData<C4D_Constraint_VoxelDistance_Object>, FALSE},
        {ID_TLPCONSTRAINT_ATTRIBUTE, NodeKind::Object, hostkit::AllocData<C4D_Constraint_Particle_Attribute_Object>,
         FALSE},
        {kMeshNode, NodeKind::Object, hostkit::AllocData<C4D_Mesh_Object>, FALSE},
    };
    // The id in the message tells which class failed; the assertion ends the registration at the
    // first one.
    for (const auto& c : classes) ASSERT_TRUE(hostkit::RegisterTestType(c.id, c.kind, c.alloc, 0, c.generator)) << c.id;
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    // The installed factory is remembered and put back in TearDown. factory_ is a member and dies
    // with the fixture, so leaving it installed would leave a dangling pointer for the next test.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
  }
  void TearDown() override {
    // Undoes the worker count set in the test body, even when a failed assertion ended that body
    // early.
    hostimpl::SetCPUCount(0);
    InstallEngineFactory(previous_);
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
};

TEST_F(GatedForcesDocument, EachVelocityChangeIsTheAccelerationTimesTheFactorsWorkedOutByHand) {
  // One worker and three workers must give the same velocities, whether or not the particles are
  // split up. A new document for each count keeps the first run's particles out of the second.
  for (const LONG workers : {1, 3}) {
    SCOPED_TRACE(workers);
    hostimpl::SetCPUCount(workers);
    hostkit::DocFixture f;
    f.doc()->SetFps(kFps);
    BaseObject* root = f.Add(kSceneRootType, "root");
    // Gravity is zero so that the force alone changes the velocities. The range is given here and
    // not taken from the document, and it contains the two frames stepped below, 0 and 1.
    const std::pair<LONG, GeData> settings[] = {
        {kRootDomainSize, GeData(1.0)},       {kRootScale, GeData(1.0)},
        {kRootCellSize, GeData(kCell)},       {kRootTimeScale, GeData(1.0)},
        {kRootThreadLimit, GeData(LONG(0))},  {kRootUseDocumentRange, GeData(FALSE)},
        {kRootStartFrame, GeData(LONG(0))},   {kRootEndFrame, GeData(LONG(90))},
        {kRootTimeStepMode, GeData(LONG(1))}, {kRootSubsteps, GeData(LONG(0))},
        {kRootMinSubsteps, GeData(LONG(0))},  {kRootGravity, GeData(Vector(0.0))},
    };
    for (const auto& [id, value] : settings) hostkit::SetParam(root, id, value);

    PolygonObject* box = geometry_test::MakeBoxObject(kBoxSize);
    box->SetMg(MatrixMove(kBoxCentre));
    // The box goes into the document itself and not under the scene root; the simulation sees it
    // only through the mesh node that links to it.
    f.doc()->InsertObject(box, nullptr, nullptr);
    BaseObject* mesh = f.Add(kMeshNode, "mesh", root);
    hostkit::SetLinkParam(mesh, Mesh::kParamGeometry, box);

    // Only water is listed in the forces operator, and only crowd is linked to the count gate. A
    // pushed particle therefore never counts itself or its fellows, and the count depends on the
    // crowd's positions alone.
    BaseObject* water = f.Add(ID_TLPARTICLEGROUP, "water", root);
    BaseObject* crowd = f.Add(ID_TLPARTICLEGROUP, "crowd", root);

    // The ramp at its host defaults (white at 1, black at 0, linear, not squared, both sides), along y.
    BaseObject* ramp = f.Add(ID_TLCONSTRAINT_GRADIENT, "ramp", root);
    ramp->SetMg(MatrixMove(kGradientAt));
    hostkit::SetParam(ramp, GradientConstraint::kParamLength, GeData(kRampLength));
    BaseObject* count = f.Add(ID_TLCONSTRAINT_PARTICLECOUNT, "count", root);
    hostkit::SetLinkParam(count, ParticleNeighbourConstraint::kParamGroup, crowd);
    hostkit::SetParam(count, ParticleNeighbourConstraint::kParamRadius, GeData(kCountCells));
    hostkit::SetParam(count, ParticleCountConstraint::kParamMaximum, GeData(kCountMaximum));
    BaseObject* distance = f.Add(ID_TLCONSTRAINT_DISTANCE, "distance", root);
    hostkit::SetLinkParam(distance, VoxelDistanceConstraint::kParamObject, mesh);
    hostkit::SetParam(distance, VoxelDistanceConstraint::kParamDistance, GeData(kFullDistance));
    distance->Message(MSG_DESCRIPTION_VALIDATE);  // the object copies the distance into the remap
    BaseObject* alive = f.Add(ID_TLPCONSTRAINT_ATTRIBUTE, "alive", root);
    hostkit::SetParam(alive, ParticleConstraint_Attribute::kParamBit, GeData(LONG(0)));

    BaseObject* acceleration = f.Add(ID_TLPFORCE_ACCELERATION, "acceleration", root);
    hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamStrength, GeData(kStrength));
    hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamDirection, GeData(kDirection));
    // All four gates hang on the same force, so their factors multiply. The order matches the
    // factors array further down.
    for (BaseObject* gate : {ramp, count, distance, alive})
      hostkit::AddToList(acceleration, kForceParamConstraints, gate);
    BaseObject* forces = f.Add(ID_TLPARTICLEFORCES, "forces", root);
    hostkit::AddToList(forces, ParticleForces::kParamGroups, water, kLiquidEntry);
    hostkit::AddToList(forces, ParticleForces::kParamForces, acceleration);
    forces->Message(MSG_DESCRIPTION_VALIDATE);

    // Frame 0 is stepped with both groups still empty, because the scene and its engine objects
    // can be looked up only once the hook has run. The particles are then placed directly in the
    // engine groups.
    f.doc()->SetTime(BaseTime(0, kFps));
    ASSERT_TRUE(f.Step());
    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* hookData = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    TolumScene* scene = hookData ? hookData->FindSceneOfRoot(root) : nullptr;
    ASSERT_NE(scene, nullptr);
    // The container maps the host object to the engine object made for it, and the cast makes sure
    // it is a particle group.
    auto* pushed = dynamic_cast<ParticleGroup*>(scene->GetContainer(kCategoryParticle).Find(water));
    auto* counted = dynamic_cast<ParticleGroup*>(scene->GetContainer(kCategoryParticle).Find(crowd));
    ASSERT_TRUE(pushed && counted);
    for (int i = 0; i < kCounted; ++i) counted->NewParticle(kLiquid)->position = Scatter(i, 2);
    // Positions are written straight into the particles, which tells the group nothing, so its
    // neighbour tree is marked for rebuilding by hand. A stale tree would spoil the count gate.
    counted->MarkNeighbourTreeDirty(kLiquid);
    std::vector<V> start, velocity;
    std::vector<bool> living;
    for (int i = 0; i < kPushed; ++i) {
      TolumParticle* p = pushed->NewParticle(kLiquid);
      p->position = Scatter(i, 1);
      // The starting velocities differ between particles and are not zero, so a force that
      // overwrote the velocity instead of adding to it would be noticed. Particle 7, for example,
      // starts at (0.25, -0.5, 0.25).
      p->velocity = V{0.25 * (i % 3), -0.5, 0.125 * (i % 5)};
      // Takes the Alive bit from particles 3, 10, 17, 24, 31, 38 and 45. The cast is needed
      // because the complement is computed as an int.
      if (i % 7 == 3) p->flags &= std::uint16_t(~ParticleFlag::Alive);
      start.push_back(p->position);
      velocity.push_back(p->velocity);
      // Read back from the flags rather than from i, so the expectation follows what the particle
      // really carries.
      living.push_back((p->flags & ParticleFlag::Alive) != 0);
    }
    pushed->MarkNeighbourTreeDirty(kLiquid);

    f.doc()->SetTime(BaseTime(1, kFps));
    ASSERT_TRUE(f.Step());
    // The expected change is one push of length dt. With more substeps the force would act several
    // times and the velocity seen by the test would be their sum.
    ASSERT_EQ(scene->GetFrameTime().substepCount, 1);
    const double dt = scene->GetFrameTime().step;
    ASSERT_GT(dt, 0.0);

    // The factors from the positions alone.
    const double radius = kCountCells * kCell;
    std::vector<V> corners;
    for (LONG k = 0; k < box->GetPointCount(); ++k) {
      // The points are local to the box, so its matrix moves them to where the mesh node's
      // geometry lies.
      const Vector c = box->GetMg() * box->GetPointR()[k];
      corners.push_back(V{c.x, c.y, c.z});
    }
    // Dividing by the length 3 gives the unit vector (2/3, -1/3, 2/3); the strength alone sets the
    // size of the push.
    const Vector dir = kDirection * (1.0 / 3.0);
    const ParticleCell* cell = pushed->GetFactory(kLiquid)->GetCell(0);
    ASSERT_NE(cell, nullptr);
    // The indices of start, velocity and living are valid for this cell only if it holds exactly
    // the particles created above, in that order. The size is checked here and the position of
    // each particle in the loop.
    ASSERT_EQ(cell->size(), std::size_t(kPushed));
    int open = 0, shut = 0, partial[4] = {}, shutByFlagsAlone = 0;
    for (int i = 0; i < kPushed; ++i) {
      SCOPED_TRACE(i);
      const TolumParticle& p = *(*cell)[std::size_t(i)];
      // Also shows that the step left the particle in place, so factors worked out from the stored
      // positions are those the gates saw.
      ASSERT_EQ(p.position, start[std::size_t(i)]);
      const V& x = p.position;
      // The ramp acts on both sides, hence the absolute value, and is full from 0.8 on. At y = 0.5
      // the offset from 0.1 is 0.4, which gives 0.5; at y = 0.95 it is 0.85, which is cut to 1.
      const double ramp_t = std::min(std::abs(x.y - kGradientAt.y) / kRampLength, 1.0);
      int n = 0;
      for (int j = 0; j < kCounted; ++j) {
        const double r = Length(x - Scatter(j, 2));
        // A neighbour this close to the sphere could fall on either side by rounding alone, so the
        // test stops instead of depending on it.
        ASSERT_GT(std::abs(r - radius), 1e-9) << "a neighbour on the search sphere";
        n += r < radius;
      }
      // Three neighbours give 3 / 5 = 0.6, while eight are cut to five and give 1.
      const double crowd_t = double(std::min<LONG>(n, kCountMaximum)) / double(kCountMaximum);
      double nearest = 1e300;
      // The distance is taken to the nearest of the box's points, not to its faces. 0.15 away from
      // one gives 0.15 / 0.3 = 0.5.
      for (const V& c : corners) nearest = std::min(nearest, Length(x - c));
      const double distance_t = std::min(nearest / kFullDistance, 1.0);
      const double alive_t = living[std::size_t(i)] ? 1.0 : 0.0;
      const double factors[] = {ramp_t, crowd_t, distance_t, alive_t};
      // With a step of 1/30, the ungated push is 6 / 30 = 0.2. Factors 0.5, 0.6, 1 and 1 reduce it
      // to 0.06, and the x axis then receives 0.06 x 2/3 = 0.04.
      double product = kStrength * dt;
      for (int k = 0; k < 4; ++k) {
        product *= factors[k];
        // Counts how often each gate is neither fully open nor shut, which is where its ramp and
        // not just its end values is tested.
        partial[k] += factors[k] > 0.0 && factors[k] < 1.0;
      }
      (product == 0.0 ? shut : open) += 1;
      // These particles would pass the three gates based on position, so only the attribute gate
      // can have stopped them. Without such a case a gate that ignored the flag would go
      // unnoticed.
      shutByFlagsAlone += alive_t == 0.0 && ramp_t * crowd_t * distance_t > 0.0;
      const V change = p.velocity - velocity[std::size_t(i)];
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(change[a], product * dir[a], 1e-12) << "axis " << a;
    }
    // Each gate shut some particles, or weighed them, and some went through.
    EXPECT_GT(open, 5);
    EXPECT_GT(shut, 5);
    // The attribute gate is left out: its factor is 0 or 1, so partial[3] stays at zero.
    for (int k = 0; k < 3; ++k) EXPECT_GT(partial[k], 5) << "gate " << k;
    EXPECT_GT(shutByFlagsAlone, 0);
  }
}

}  // namespace

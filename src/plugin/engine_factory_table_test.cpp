#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/scene_test_fixture.h"
#include "core/carried_tag.h"
#include "plugin/engine_factory_table.h"
#include "plugin/registrations.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

struct ClassOfId {
  LONG pluginId, type, category;
};

// Every plug-in id a scene builds an engine class for, with the class's type id and category.
const ClassOfId kEveryClass[] = {
    {1300027, 49, 1},  // ScalarGridChannel
    {1300028, 52, 1},  // FuelGridChannel
    {1300029, 54, 1},  // FireGridChannel
    {1300030, 50, 1},  // VectorGridChannel
    {1300112, 53, 1},  // TemperatureGridChannel
    {1028106, 84, 2},  // VolumeMesh
    {1300032, 90, 2},  // SurfaceReconstructor
    {1300033, 91, 2},  // ImplicitMesher
    {1300034, 85, 2},  // CSGoperatorGrid
    {1300133, 76, 2},  // MultiVolume
    {1300143, 95, 2},  // Mesh
    {1300144, 96, 2},  // MultiMesh
    {1300155, 121, 2},  // ParticleTracer
    {1300005, 4, 3},  // ObjectGridEmitter
    {1300006, 7, 3},  // ObjectParticleGridEmitter
    {1300007, 6, 3},  // ObjectParticleMeshEmitter
    {1300008, 8, 3},  // ParticleToGridEmitter
    {1300121, 5, 3},  // Grid_CellEmitter
    {1300001, 100, 4},  // GridDiffusion
    {1300035, 74, 4},  // LevelSetSmoother
    {1300040, 64, 4},  // ParticleConverter
    {1300041, 62, 4},  // GridCooling
    {1300042, 63, 4},  // GridCombustion
    {1300054, 102, 4},  // ParticleForce_Corrector
    {1300064, 103, 4},  // ParticleSheet
    {1300065, 105, 4},  // ParticleVolumeProperties
    {1300077, 97, 4},  // FoamSprayBubbles
    {1300078, 112, 4},  // ParticleForce_SurfaceTension
    {1300079, 112, 4},  // PSurface_Properties
    {1300116, 65, 4},  // GridDissipate
    {1300122, 0, 4},  // GridAdvection
    {1300123, 9, 4},  // Bullet_VelocityEmitter
    {1300125, 66, 4},  // GridVariableDensity
    {1300126, 106, 4},  // ParticleAdvection
    {1300127, 107, 4},  // ParticleForces
    {1300135, 67, 4},  // MeshCurvatureOperator
    {1300136, 67, 4},  // MeshSmoothingOperator
    {1300138, 109, 4},  // GridToParticles
    {1300140, 70, 4},  // PluginOperator
    {1300146, 0, 4},  // Grid_Sand
    {1300154, 108, 4},  // POP_Property
    {1300160, 122, 4},  // POP_Flock
    {1300162, 126, 4},  // Pop_FollowSpline
    {1300163, 127, 4},  // POP_Geometry
    {1300166, 128, 4},  // POP_Deform
    {1300002, 42, 5},  // FluidSolver
    {1300003, 43, 5},  // WaterSolver
    {1300004, 43, 5},  // WaterSolver
    {1300137, 45, 5},  // PositionBasedFluidDynamics
    {1300036, 72, 6},  // ParticleGroup
    {1300037, 73, 6},  // Property
    {1300038, 73, 6},  // Property
    {1300039, 73, 6},  // Property
    {13000391, 73, 6},  // Property
    {1300014, 35, 7},  // Force_Gravity
    {1300015, 33, 7},  // Force_Buoyancy
    {1300016, 37, 7},  // Force_Swirling
    {1300017, 36, 7},  // Force_GridTurbulence
    {1300055, 110, 7},  // ParticleForce_Acceleration
    {1300060, 111, 7},  // ParticleForce_Coffee
    {1300089, 38, 7},  // Force_TrigoWave
    {1300115, 39, 7},  // Force_Vortex
    {1300141, 113, 7},  // PluginForce
    {1300142, 40, 7},  // Force_Curl
    {1300157, 124, 7},  // Force_Cohesion
    {1300158, 123, 7},  // Force_Alignment
    {1300159, 125, 7},  // Force_Separation
    {1300161, 41, 7},  // Force_FollowSpline
    {13000141, 34, 7},  // Force_Coffee
    {1300098, 59, 8},  // GridCacher
    {1300099, 60, 8},  // ParticleCacher
    {1300100, 61, 8},  // MeshCacher
    {1300011, 0, 10},  // EmissionRate
    {1300012, 98, 10},  // ChannelPair
    {1300013, 99, 10},  // ChannelValue
    {1300024, 10, 10},  // GridEmissionSettings
    {1300026, 11, 10},  // ParticleEmissionSettings
    {1028240, 56, 11},  // Duration
    {1300010, 58, 11},  // AlignmentVector3D
    {1300018, 22, 11},  // VoxelDistanceConstraint
    {1300019, 21, 11},  // VolumeConstraint
    {1300020, 20, 11},  // NoiseConstraint
    {1300021, 19, 11},  // GridValueConstraint
    {1300022, 18, 11},  // GradientConstraint
    {1300023, 17, 11},  // ChannelAverageConstraint
    {1300056, 114, 11},  // ChannelOperator_Math
    {1300057, 25, 11},  // CoffeeConstraint
    {1300059, 115, 11},  // ChannelOperator_Coffee
    {1300066, 57, 11},  // Kernel
    {1300090, 23, 11},  // ParticleDistanceConstraint
    {1300091, 24, 11},  // ParticleCountConstraint
    {1300092, 26, 11},  // ParticleConstraint_Attribute
    {1300093, 27, 11},  // ParticleConstraint_Property
    {1300109, 119, 11},  // InstantOperator_Spawn
    {1300110, 120, 11},  // InstantOperator_Repulsion
    {1300139, 28, 11},  // PluginConstraint
    {1300147, 29, 11},  // StrainConstraint
    {1300148, 30, 11},  // RotationConstraint
    {1300149, 31, 11},  // FractionsConstraint
    {1300156, 32, 11},  // QuadricsConstraint
};

TEST(EngineFactoryTable, EveryRowBuildsTheClassOfItsId) {
  std::map<LONG, ClassOfId> known;
  for (const ClassOfId& c : kEveryClass) known[c.pluginId] = c;
  ASSERT_EQ(known.size(), 100u);
  // Eight-digit ids are their own classes, not their seven-digit neighbours'.
  EXPECT_EQ(known.at(13000141).type, kTypeForce_Coffee);
  EXPECT_EQ(known.at(1300141).type, kTypePluginForce);
  EXPECT_EQ(known.at(13000391).category, kCategoryParticle);

  scene_fixture::SceneFixture f;
  std::set<LONG> seen;
  for (const EngineClassRow& row : EngineFactoryTable()) {
    EXPECT_TRUE(seen.insert(row.pluginId).second) << "twice: " << row.pluginId;
    auto it = known.find(row.pluginId);
    ASSERT_NE(it, known.end()) << "unknown id " << row.pluginId;
    BaseObject* op = f.AddNode(Onull, "node");
    iBase* obj = PluginEngineFactory().Create(row.pluginId, op, f.scene.get());
    ASSERT_NE(obj, nullptr) << row.pluginId;
    EXPECT_EQ(obj->GetTypeId(), it->second.type) << row.pluginId;
    EXPECT_EQ(obj->GetCategory(), it->second.category) << row.pluginId;
    EXPECT_EQ(obj->GetHostObject(), op);
    EXPECT_EQ(obj->GetScene(), f.scene.get());
    delete obj;
  }
  EXPECT_EQ(PluginEngineFactory().size(), EngineFactoryTable().size());
  EXPECT_EQ(PluginEngineFactory().Create(1399999, nullptr, nullptr), nullptr);
}

// A played frame is proved by the digests of what each object keeps: a class that neither answers
// nor says it keeps nothing would go unproved.
TEST(EngineFactoryTable, EveryClassSaysWhatItKeeps) {
  const std::set<LONG> nothing(KeepsNothing().begin(), KeepsNothing().end());
  EXPECT_EQ(nothing.size(), KeepsNothing().size()) << "an id listed twice";
  scene_fixture::SceneFixture f;
  std::size_t answering = 0;
  for (const EngineClassRow& row : EngineFactoryTable()) {
    BaseObject* op = f.AddNode(Onull, "node");
    iBase* obj = PluginEngineFactory().Create(row.pluginId, op, f.scene.get());
    ASSERT_NE(obj, nullptr) << row.pluginId;
    const bool answers = dynamic_cast<const iCarriedState*>(obj) != nullptr;
    answering += answers;
    EXPECT_NE(answers, nothing.count(row.pluginId) > 0)
        << row.pluginId << (answers ? " answers what it keeps and is listed as keeping nothing" : " says nothing of what it keeps");
    delete obj;
  }
  std::size_t tags = 0;
  for (const ptl::ClassRow& row : ptl::TagAndNodeRows()) {
    if (row.kind != ptl::ClassKind::Tag || !row.alloc) continue;
    ++tags;
    NodeData* data = row.alloc();
    ASSERT_NE(data, nullptr) << row.id;
    const bool answers = dynamic_cast<const iCarriedTag*>(data) != nullptr;
    answering += answers;
    EXPECT_NE(answers, nothing.count(row.id) > 0)
        << row.id << (answers ? " answers what it keeps and is listed as keeping nothing" : " says nothing of what it keeps");
    delete data;
  }
  EXPECT_GT(tags, 0u);
  EXPECT_EQ(answering + nothing.size(), EngineFactoryTable().size() + tags) << "a listed id nothing builds";
}

TEST(EngineFactoryTable, InstalledForScenesWithoutTheirOwn) {
  const EngineFactory* before = InstalledEngineFactory();
  InstallPluginEngineFactory();
  EXPECT_EQ(InstalledEngineFactory(), &PluginEngineFactory());
  scene_fixture::RegisterNodeType(1300036);
  scene_fixture::SceneFixture f;
  f.scene->SetFactory(nullptr);
  BaseObject* group = f.AddNode(1300036, "group");
  f.Sync();
  ASSERT_NE(f.Obj(group), nullptr);
  EXPECT_EQ(f.Obj(group)->GetTypeId(), kTypeParticleGroup);
  EXPECT_EQ(f.scene->GetContainer(kCategoryParticle).Find(group), f.Obj(group));
  InstallEngineFactory(before);
}

}  // namespace

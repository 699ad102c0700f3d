// 1,000 boxes falling onto a plane for 100 substeps: through the scene's physics world and the
// mesh bodies (settings pushed, contact callback, meshes moved with their bodies every substep)
// beside the same scene built directly on Bullet, in the same run. Reports the ratio.
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>
#include <btBulletDynamicsCommon.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "geometry/bullet_convert.h"
#include "geometry/bullet_world.h"
#include "geometry/rigid_body.h"

namespace {

using namespace QUARN_GLOBAL;

// Builds the same pile of boxes twice, once through the project's world and body classes and once
// with plain Bullet objects, and times the same number of substeps on each. Both scenes take their
// meshes, positions and constants from the shared helpers, and both keep the plane at index 0 with
// the boxes after it. Run works with either type, since each offers a default constructor and
// Substep. Shapes, solver settings or step sizes must be changed on both sides, or the ratio
// compares different work.
constexpr int kBoxes = 1000;
constexpr int kRows = 40;  // 40 x 25 boxes, two units apart
constexpr int kSubsteps = 100;
constexpr double kStep = 1.0 / 60.0;
constexpr float kMargin = 0.04f, kFriction = 0.3f, kRestitution = 0.4f, kRolling = 0.3f;
constexpr float kLinearSleep = 0.1f, kAngularSleep = 0.08726646f;

// Corner i of the unit box: bit 0 x, bit 1 y, bit 2 z.
Vector Corner(int i) { return Vector(i & 1 ? 0.5 : -0.5, i & 2 ? 0.5 : -0.5, i & 4 ? 0.5 : -0.5); }
// Each row lists one face's corners in order around it, so that the cross product of its edges
// points out of the box. The first row is the z = -0.5 face.
constexpr int kQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

// Integer division picks the row: box 44 stands at x = 8, y = 2, z = 2. The boxes start at heights
// 1, 1.5 and 2 with a gap of one unit between neighbours, so they clear the plane at first and do
// not all land in the same substep.
Vector BoxPosition(int i) { return Vector(2.0 * (i % kRows), 1.0 + 0.5 * (i % 3), 2.0 * (i / kRows)); }

// The vertices are in world coordinates and the placement holds the box's centre; BulletScene::Add
// subtracts that centre again.
TriMesh BoxMesh(const Vector& at) {
  TriMesh mesh;
  mesh.Resize(12, 8);
  for (int i = 0; i < 8; ++i) {
    const Vector p = at + Corner(i);
    mesh.GetVertices()[size_t(i)] = Vec3D<double>(p.x, p.y, p.z);
  }
  for (int f = 0; f < 6; ++f) {
    // Splits the quad along its first and third corners: face 0 becomes (0, 2, 3) and (0, 3, 1),
    // both wound the same way.
    mesh.GetTriangles()[size_t(2 * f)] = VecInt3D(kQuads[f][0], kQuads[f][1], kQuads[f][2]);
    mesh.GetTriangles()[size_t(2 * f + 1)] = VecInt3D(kQuads[f][0], kQuads[f][2], kQuads[f][3]);
  }
  mesh.SetPlacement(MatrixMove(at));
  return mesh;
}

TriMesh PlaneMesh() {
  TriMesh mesh;
  mesh.Resize(2, 4);
  // The plane reaches 200 units each way, while the boxes start within about 0 to 78 in x and 0 to
  // 48 in z, which leaves room for them to roll.
  const double e = 200.0;
  mesh.GetVertices() = {Vec3D<double>(-e, 0, -e), Vec3D<double>(-e, 0, e), Vec3D<double>(e, 0, e),
                        Vec3D<double>(e, 0, -e)};
  mesh.GetTriangles() = {VecInt3D(0, 1, 2), VecInt3D(0, 2, 3)};
  return mesh;
}

// The Obstacle tag's values for a body of `mass`.
BaseContainer Settings(double mass) {
  // Friction, restitution, margin and sleeping thresholds use the constants that BulletScene::Add
  // sets by hand.
  BaseContainer bc;
  bc.SetReal(kObstacleMass, mass);
  bc.SetReal(kObstacleMargin, kMargin);
  bc.SetReal(kObstacleFriction, kFriction);
  bc.SetReal(kObstacleRestitution, kRestitution);
  bc.SetReal(kObstacleRollingFriction, kRolling);
  bc.SetReal(kObstacleLinearSleeping, kLinearSleep);
  bc.SetReal(kObstacleAngularSleeping, kAngularSleep);
  bc.SetVector(kObstacleLinearFactor, Vector(1, 1, 1));
  bc.SetVector(kObstacleAngularFactor, Vector(1, 1, 1));
  return bc;
}

// ---- through the system

struct OurScene {
  // Declared first so that it is destroyed last: the bodies hold its address.
  BulletWorld world;
  std::vector<TriMesh> meshes;
  std::vector<std::unique_ptr<QUARN_TOLUM::RigidBody_Variational>> bodies;

  OurScene() {
    // The mode is chosen before the world is created, and matches the btDbvtBroadphase of the
    // direct scene.
    world.SetBroadphaseMode(BulletWorld::kBroadphaseTree);
    world.CreateWorld();
    // Space for the plane and every box is reserved, and the meshes are complete before the first
    // body is made, so none of them moves in memory afterwards.
    meshes.reserve(kBoxes + 1);
    meshes.push_back(PlaneMesh());
    for (int i = 0; i < kBoxes; ++i) meshes.push_back(BoxMesh(BoxPosition(i)));
    for (size_t i = 0; i < meshes.size(); ++i) {
      auto body = std::make_unique<QUARN_TOLUM::RigidBody_Variational>(&world, nullptr);
      // Mass 0 makes the plane static, as it does in Bullet; each box weighs 1.
      const BaseContainer bc = Settings(i == 0 ? 0.0 : 1.0);
      body->ReadSettings(&bc);
      body->ReadSettings(&bc);  // as the next frame does: the mass is known
      body->Create(meshes[i], false);
      bodies.push_back(std::move(body));
    }
  }
  // One substep as the scene runs it: records cleared, the world stepped, each mesh moved with its
  // body (which pushes its settings again).
  void Substep() {
    for (auto& b : bodies) b->ClearPendingRecords();
    world.BeforeStep();
    world.StepSimulation(kStep, 1, Vec3D<double>(0, -9.81, 0));
    world.AfterStep();
    // Starts at 1 because the plane at index 0 never moves.
    for (size_t i = 1; i < bodies.size(); ++i) bodies[i]->SyncMeshFromBody(meshes[i]);
  }
};

// ---- directly on Bullet, the same shapes and settings

struct BulletScene {
  btDefaultCollisionConfiguration* configuration = nullptr;
  btCollisionDispatcher* dispatcher = nullptr;
  // The world keeps only the addresses of the broadphase and solver. The destructor deletes the
  // world in its body, before these members go.
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld* world = nullptr;
  // btTriangleIndexVertexArray stores pointers into these buffers and copies nothing. When the
  // outer vectors grow they move the inner ones, whose heap buffers stay where they are, so the
  // pointers remain valid.
  std::vector<std::vector<int>> indices;
  std::vector<std::vector<float>> vertices;
  std::vector<std::unique_ptr<btTriangleIndexVertexArray>> arrays;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> motions;
  // Declared after the shapes and motion states, which the bodies point to, so the bodies are
  // destroyed first.
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<btTransform> read;

  BulletScene() {
    btDefaultCollisionConstructionInfo info;
    info.m_defaultMaxPersistentManifoldPoolSize = 4096;
    info.m_defaultMaxCollisionAlgorithmPoolSize = 4096;
    info.m_useEpaPenetrationAlgorithm = 1;
    configuration = new btDefaultCollisionConfiguration(info);
    dispatcher = new btCollisionDispatcher(configuration);
    world = new btDiscreteDynamicsWorld(dispatcher, &broadphase, &solver, configuration);
    btContactSolverInfo& si = world->getSolverInfo();
    si.m_solverMode |= SOLVER_SIMD | SOLVER_RANDMIZE_ORDER;
    si.m_numIterations = 10;
    si.m_splitImpulse = 1;
    si.m_splitImpulsePenetrationThreshold = -0.02f;
    si.m_splitImpulseTurnErp = 0.1f;
    world->getDispatchInfo().m_useContinuous = true;
    world->getDispatchInfo().m_allowedCcdPenetration = 0.04f;
    // Bullet's default configuration has no collision algorithm for GImpact shapes. Without this
    // registration the boxes would fall through the plane.
    btGImpactCollisionAlgorithm::registerAlgorithm(dispatcher);
    world->setGravity(btVector3(0, -9.81f, 0));

    // Same order as OurScene: the plane, then the boxes. Bullet's solver works through contacts in
    // an order that depends on the bodies, so this keeps the scenes alike.
    Add(PlaneMesh(), 0.0f);
    for (int i = 0; i < kBoxes; ++i) Add(BoxMesh(BoxPosition(i)), 1.0f);
    read.resize(bodies.size());
  }
  ~BulletScene() {
    // The bodies leave the world while it still exists. It is then deleted before the dispatcher
    // and the configuration it uses.
    for (auto& b : bodies) world->removeRigidBody(b.get());
    delete world;
    delete dispatcher;
    delete configuration;
  }
  void Add(const TriMesh& mesh, float mass) {
    const Vector at = mesh.GetPlacement().off;
    std::vector<int> idx;
    // The corners go in reversed, so triangle (0, 2, 3) is stored as 3, 2, 0.
    for (const VecInt3D& t : mesh.GetTriangles()) idx.insert(idx.end(), {t.z, t.y, t.x});
    std::vector<float> vtx;
    for (const Vec3D<double>& v : mesh.GetVertices()) {
      // Shape vertices must be relative to the body's origin, so the centre is taken off here and
      // put back through the start transform below.
      const btVector3 p = HostToBulletVector(Vector(v.x, v.y, v.z) - at);
      vtx.insert(vtx.end(), {p.x(), p.y(), p.z()});
    }
    indices.push_back(std::move(idx));
    vertices.push_back(std::move(vtx));
    // Both strides are 12 bytes, three ints per triangle and three floats per vertex, packed
    // without gaps.
    arrays.push_back(std::make_unique<btTriangleIndexVertexArray>(mesh.GetTriangleCount(), indices.back().data(),
                                                                  3 * int(sizeof(int)), mesh.GetVertexCount(),
                                                                  vertices.back().data(), 3 * int(sizeof(float))));
    btCollisionShape* shape = nullptr;
    // A BVH triangle mesh works only for static bodies, so the plane gets one and the moving boxes
    // need GImpact.
    if (mass == 0.0f) {
      shape = new btBvhTriangleMeshShape(arrays.back().get(), true, true);
    } else {
      auto* g = new btGImpactMeshShape(arrays.back().get());
      g->setMargin(kMargin);
      // GImpact needs its bounds computed before use, and they include the margin, so the margin
      // is set first.
      g->updateBound();
      shape = g;
    }
    shape->setMargin(kMargin);
    shapes.emplace_back(shape);
    btVector3 inertia(0, 0, 0);
    // The static plane keeps zero inertia.
    if (mass != 0.0f) shape->calculateLocalInertia(mass, inertia);
    btTransform start;
    start.setIdentity();
    start.setOrigin(HostToBulletVector(at));
    motions.push_back(std::make_unique<btDefaultMotionState>(start));
    auto body = std::make_unique<btRigidBody>(
        btRigidBody::btRigidBodyConstructionInfo(mass, motions.back().get(), shape, inertia));
    body->setContactProcessingThreshold(1e18f);
    body->setFriction(kFriction);
    body->setRestitution(kRestitution);
    body->setRollingFriction(kRolling);
    body->setSleepingThresholds(kLinearSleep, kAngularSleep);
    world->addRigidBody(body.get());
    bodies.push_back(std::move(body));
  }
  void Substep() {
    // The fixed step equals the time passed in and at most one substep is allowed, so each call
    // advances exactly one step with no remainder.
    world->stepSimulation(float(kStep), 1, float(kStep));
    // Reads each box's transform as the counterpart of moving the meshes. No vertices are moved
    // here, so that work in OurScene shows up in the ratio.
    for (size_t i = 1; i < bodies.size(); ++i) motions[i]->getWorldTransform(read[i]);
  }
};

template <class Scene>
void Run(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from a fresh scene, since a settled pile would cost a different
    // amount. Construction and destruction both happen with the timer paused.
    auto scene = std::make_unique<Scene>();
    state.ResumeTiming();
    for (int s = 0; s < kSubsteps; ++s) scene->Substep();
    state.PauseTiming();
    scene.reset();
    state.ResumeTiming();
  }
}

void BM_OurWorldAndBodies(benchmark::State& state) { Run<OurScene>(state); }
// Three iterations are fixed, so each repetition times 300 substeps.
BENCHMARK(BM_OurWorldAndBodies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BulletDirectly(benchmark::State& state) { Run<BulletScene>(state); }
BENCHMARK(BM_BulletDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 5);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    // A benchmark that was filtered out gives 0, and the test below then skips the report, which
    // also avoids dividing by zero.
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median("BM_OurWorldAndBodies"), bullet = median("BM_BulletDirectly");
  if (ours > 0 && bullet > 0) {
    std::printf("\n%d boxes, %d substeps; median ms: ours %.1f, Bullet directly %.1f\n", kBoxes, kSubsteps, ours / 1e6,
                bullet / 1e6);
    // Both medians are in nanoseconds, so the units cancel: 210 ms against 200 ms prints 1.050.
    std::printf("ratio ours / Bullet: %.3f  (goal <= 1.10)\n", ours / bullet);
  }
  return 0;
}

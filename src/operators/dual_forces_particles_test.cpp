// The vortex, curl and wave forces on particles through "POP::Forces" on the scene's pool: the
// same velocities, bit for bit, for any number of workers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "forces/dual_force_test_support.h"
#include "operators/particle_forces_operator.h"

namespace {

using namespace dual_forces;

constexpr LONG kOperatorNode = 1300127;


TEST(DualForcesOnParticles, WorkersAgreeBitForBit) {
  // Holds the velocities of the single-worker run, which the later runs are compared with.
  std::vector<V> first;
  for (const LONG workers : {1, 2, 3, 8}) {
    // A new scene for each worker count, so no run starts from forces or particles that an earlier
    // one has changed.
    DualScene s(kCell, 100.0, {{kOperatorNode, MakeEngineObject<ParticleForces>}});
    OpScene& scene = s.scene;
    BaseObject* op = scene.Add(kOperatorNode, "forces");
    BaseObject* groupNode = scene.Add(kGroupNode, "group");
    hostkit::AddToList(op, ParticleForces::kParamGroups, groupNode, 2);
    BaseObject* vortex = scene.Add(kVortexNode, "vortex");
    vortex->SetMg(MatrixMove(Vector(50, 40, 0)) * MatrixRotY(0.3));
    BaseObject* curl = scene.Add(kCurlNode, "curl");
    BaseObject* field = scene.Add(kFieldNode, "field");
    hostkit::SetParam(field, kParamFieldAmplitude, GeData(Vector(0.5, 0.3, 0.2)));
    hostkit::SetParam(field, kParamFieldFrequency, GeData(Vector(3, 5, 7)));
    hostkit::AddToList(curl, kForceParamConstraints, field);
    BaseObject* wave = scene.Add(kWaveNode, "wave");
    hostkit::SetParam(wave, Force_TrigoWave::kParamAmplitude, GeData(15.0));
    hostkit::SetParam(wave, Force_TrigoWave::kParamAnimate, GeData(TRUE));
    wave->SetMg(MatrixMove(Vector(40, 50, 60)));
    for (BaseObject* f : {vortex, curl, wave}) hostkit::AddToList(op, ParticleForces::kParamForces, f);
    scene.Build();
    auto* group = scene.As<ParticleGroup>(groupNode);
    // 1001 does not divide evenly by 2, 3 or 8, so the particles cannot be split into equal
    // shares.
    for (int i = 0; i < 1001; ++i) {
      TolumParticle* p = group->NewParticle(2);
      // The positions depend on the index alone and the velocities start at zero, so each run has
      // the same input.
      p->position = V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)};
      p->velocity = V{};
    }
    auto* forces = scene.As<ParticleForces>(op);
    forces->ReleaseLinks();
    ASSERT_TRUE(forces->ReadParameters(0) && forces->ResolveLinks(0));
    scene.scene->SetThreads(workers);
    for (int pass = 0; pass < 3; ++pass) {
      // The animated wave sees a new time in each pass: 0, 0.04 and 0.08.
      scene.scene->GetFrameTime().simulatedTime = 0.04 * pass;
      forces->SetState(kStateDirty, true);
      RunPool(*forces, workers);
    }
    std::vector<V> v;
    for (TolumParticle* p : group->GetFactory(2)->cells[0]) {
      ASSERT_TRUE(Finite(p->velocity));
      v.push_back(p->velocity);
    }
    // If the forces did nothing, the runs would agree on zeros; this rules that out.
    EXPECT_GT(std::fabs(v[7].x) + std::fabs(v[7].y) + std::fabs(v[7].z), 0.0);
    if (first.empty()) first = v;
    ASSERT_EQ(v.size(), first.size());
    // Compares bytes, so even 0.0 against -0.0 counts as a difference. The sizes are checked first
    // because both buffers are read to the length of v.
    EXPECT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(V)), 0) << workers;
  }
}

}  // namespace

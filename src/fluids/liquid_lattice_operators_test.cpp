// Known answers of the volume properties and weak-spring operators on the liquid test scene's
// particle lattices (eight particles a cell, half a voxel apart), run directly on the scene's pool
// records and through the scene's own substep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "fluids/water_test_fixture.h"
#include "operators/particle_force_corrector.h"
#include "operators/particle_volume_properties.h"
#include "particles/particle_iso_density.h"

namespace {

using namespace water_test;
using V = Vec3D<double>;
using Id = ParticlePropertyId;
using Volume = ParticleVolumeProperties;
using Spring = ParticleForce_Corrector;

constexpr LONG kVolumeNode = 1300065;
constexpr LONG kSpringNode = 1300054;
constexpr std::int32_t kCells = 8;

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kWaterRows), std::end(kWaterRows));
  rows.push_back({kVolumeNode, MakeEngineObject<ParticleVolumeProperties>});
  rows.push_back({kSpringNode, MakeEngineObject<ParticleForce_Corrector>});
  return rows;
}

// A filled container whose engine objects come from the water rows plus the two operators.
struct LatticeScene {
  explicit LatticeScene(LONG workers) : rows(Rows()), factory(rows), w(workers, kCells) {
    RegisterPlainNode(kVolumeNode);
    RegisterPlainNode(kSpringNode);
    w.scene->SetFactory(&factory);
    w.FillLattice([](const VecInt3D&) { return true; });
  }
  BaseObject* AddNode(LONG type, const char* name) {
    BaseObject* op = w.doc.Add(type, name, w.root);
    hostkit::SetLinkParam(op, 1000, w.groupNode);
    return op;
  }
  template <class T>
  T* Build(BaseObject* op) {
    w.scene->SyncWithHost(w.doc.doc());
    T* node = dynamic_cast<T*>(w.scene->GetContainer(kCategoryOperator).Find(op));
    if (node && node->ReadParameters(0) && node->ResolveLinks(0)) return node;
    return nullptr;
  }
  // One substep of the node as the scene's iterative pool runs it.
  int Run(iObject& node, LONG workers) {
    node.SetState(kStateDirty, true);
    node.Prepare(0);
    node.PrepareExecute(0);
    int passes = 0;
    if (node.HasState(kStateDataReady))
      while (node.NextIteration()) {
        grid_ops::RunPoolPass(node, workers);
        ++passes;
      }
    node.Finish();
    return passes;
  }
  bool Interior(const TolumParticle* p, double margin) const {
    for (int a = 0; a < 3; ++a)
      if (p->position[a] < margin || p->position[a] > kCells * kCell - margin) return false;
    return true;
  }

  std::vector<EngineClassRow> rows;
  EngineFactory factory;
  LiquidScene w;
};

TEST(LiquidLatticeOperators, RelativeDensityOneInsideTheSamplersLattice) {
  LatticeScene s(1);
  // The sampler at two particles a voxel per axis, radius 4 half voxels, kernel type 6; the
  // operator with the same radius and kernel.
  hostkit::SetParam(s.w.root, ParticleIsoDensity::kParamNeighbourCount, GeData(LONG(1)));
  hostkit::SetParam(s.w.root, ParticleIsoDensity::kParamRadius, GeData(4.0));
  s.w.scene->UpdateDomain(1.0, 1.0, kCell);
  const double rhoRef = s.w.scene->GetIsoDensity()->GetReferenceDensity();
  EXPECT_NEAR(rhoRef, 54.0, 1e-9);
  BaseObject* node = s.AddNode(kVolumeNode, "volume properties");
  hostkit::SetParam(node, Volume::kParamRadius, GeData(4.0));
  hostkit::SetParam(node, Volume::kParamKernelType, GeData(LONG(6)));
  for (LONG id : {Volume::kParamKeepPosition, Volume::kParamKeepRelativeDensity, Volume::kParamKeepDensity})
    hostkit::SetParam(node, id, GeData(TRUE));
  Volume* op = s.Build<Volume>(node);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetReferenceDensity(), rhoRef);

  // The positions stay, so every run measures the same: the bits must not depend on the workers.
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    s.w.scene->SetThreads(workers);
    EXPECT_EQ(s.Run(*op, workers), 2);
    std::vector<double> got;
    int inside = 0;
    for (const TolumParticle* p : s.w.Particles()) {
      const double relative = p->GetScalar(NAN, Id::Density), density = p->GetScalar(NAN, Volume::kClampedDensity);
      V smooth;
      p->GetVectorInto(smooth, V(NAN, NAN, NAN), Volume::kSmoothedPosition);
      // The 72 nearest reach sqrt(6) lattice steps: farther in, a particle sees what the sampler's
      // inner particles see.
      if (s.Interior(p, 2.5 * 0.5 * kCell)) {
        ++inside;
        EXPECT_NEAR(relative, 1.0, 1e-12);
        EXPECT_NEAR(density, rhoRef, 1e-10);
        // Which 15 of the 24 tied at sqrt(6) steps make the 72 is the tree's choice: the mean
        // leans a little, a fifth of it shows.
        EXPECT_LT(Length(smooth - p->position), 0.2 * 0.5 * kCell);
      } else if (!s.Interior(p, 0.5 * kCell)) {
        EXPECT_LT(relative, 1.0);  // the outer layer
      }
      for (double v : {relative, density, smooth.x, smooth.y, smooth.z}) got.push_back(v);
    }
    EXPECT_EQ(inside, 12 * 12 * 12);
    if (first.empty()) first = got;
    ASSERT_EQ(got.size(), first.size());
    EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

TEST(LiquidLatticeOperators, SpringsAboveTheLatticeSpacingKeepItStill) {
  std::vector<double> first;
  for (LONG workers : {1, 2, 3, 8}) {
    LatticeScene s(workers);
    BaseObject* node = s.AddNode(kSpringNode, "weak spring");
    hostkit::SetParam(node, Spring::kParamStrength, GeData(5.0));
    hostkit::SetParam(node, Spring::kParamRadiusScale, GeData(0.4));  // h = 0.04, the lattice 0.05
    Spring* op = s.Build<Spring>(node);
    ASSERT_NE(op, nullptr);
    std::vector<V> positions, velocities;
    for (TolumParticle* p : s.w.Particles()) {
      p->velocity = V(std::sin(7 * p->position.x), std::cos(5 * p->position.y), p->position.x * p->position.z);
      positions.push_back(p->position);
      velocities.push_back(p->velocity);
    }
    EXPECT_EQ(s.Run(*op, workers), 4);
    std::vector<double> got;
    const auto all = s.w.Particles();
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]->position, positions[i]);
      EXPECT_NEAR(Length(all[i]->velocity - velocities[i]), 0.0, 1e-12);
      for (int a = 0; a < 3; ++a) got.push_back(all[i]->velocity[a]);
    }
    if (first.empty()) first = got;
    EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0) << workers;
  }
}

TEST(LiquidLatticeOperators, TheScenesSubstepRunsBothInTheOperatorsStage) {
  LatticeScene s(3);
  BaseObject* volume = s.AddNode(kVolumeNode, "volume properties");
  hostkit::SetParam(volume, Volume::kParamKeepRelativeDensity, GeData(TRUE));
  BaseObject* spring = s.AddNode(kSpringNode, "weak spring");
  hostkit::SetParam(spring, Spring::kParamStrength, GeData(5.0));
  hostkit::SetParam(spring, Spring::kParamRadiusScale, GeData(0.5));
  s.w.Sync();
  ASSERT_TRUE(s.w.Substep());
  for (const TolumParticle* p : s.w.Particles()) {
    EXPECT_TRUE(p->HasProperty(Id::Density));
    EXPECT_TRUE(std::isfinite(p->GetScalar(NAN, Id::Density)));
    EXPECT_FALSE(p->HasProperty(Spring::kPredictedPosition));
    EXPECT_FALSE(p->HasProperty(Spring::kCorrectedVelocity));
    for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(p->position[a]) && std::isfinite(p->velocity[a]));
  }
}

}  // namespace

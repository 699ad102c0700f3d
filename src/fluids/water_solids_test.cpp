// The liquid against a real solid: a box mesh voxelised by a "Volume" with a static Obstacle tag,
// a plate across the whole container with liquid on one side, stepped by the frame driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/engine_factory.h"
#include "fluids/water_solver.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/volume_mesh.h"
#include "geometry/volume_nodes.h"
#include "hostkit/hostkit.h"
#include "operators/particle_advection.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kLiquidContainer = 1300003;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kAdvectionNode = 1300126;
constexpr LONG kCells = 16;
constexpr double kCell = 0.1;    // simulation units
constexpr double kHost = 100.0;  // host units to one simulation unit
// The plate: x from 7 to 9 cells, across the whole height and depth.
constexpr double kPlateLow = 7.0 * kCell, kPlateHigh = 9.0 * kCell;

// The scene root's type is registered once per process by whichever fixture comes first; a bare one
// (another fixture's, without the root's node data) leaves the root without its settings and the
// liquid without gravity. Registered at start-up, the root is always the full one here.
const bool kRootRegistered = (mesh_fixture::RegisterTypes(), true);

const EngineClassRow kRows[] = {
    {ID_TLVOLUME_OBJECT, MakeEngineObject<VolumeMesh>},
    {mesh_fixture::kMeshNode, MakeEngineObject<Mesh>},
    {kGroupNode, MakeEngineObject<ParticleGroup>},
    {kLiquidContainer, MakeEngineObject<WaterSolver>},
    {kAdvectionNode, MakeEngineObject<ParticleAdvection>},
};

struct PlateScene {
  explicit PlateScene(LONG workers) : factory(kRows), f(&factory) {
    hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>);
    for (LONG id : {kLiquidContainer, kGroupNode, kAdvectionNode}) grid_ops::RegisterPlainNode(id);
    f.SetRoot(kRootCellSize, GeData(kCell));
    f.SetRoot(kRootThreadLimit, GeData(workers));
    f.FixedSubsteps(5);
    const double side = kCells * kCell * kHost;
    const double plate = (kPlateHigh - kPlateLow) * kHost;
    Matrix at;
    at.off = Vector(0.5 * (kPlateLow + kPlateHigh) * kHost, 0.5 * side, 0.5 * side);
    // A little beyond the container on the other axes, so no liquid passes around it.
    BaseObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(plate, side + 20.0, side + 20.0)), at);
    BaseObject* meshNode = f.AddMeshNode(box);
    BaseObject* volume = f.doc.Add(ID_TLVOLUME_OBJECT, "plate", f.root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, meshNode);
    f.AddObstacle(volume, {{kObstacleMass, GeData(0.0)}});

    container = f.doc.Add(kLiquidContainer, "liquid", f.root);
    const std::pair<LONG, GeData> params[] = {
        {FluidSolver::kParamContainerSize, GeData(Vector(side))},
        {FluidSolver::kParamMargin, GeData(LONG(kCells))},
        {Grid_Incompressibility::kParamDensity, GeData(1000.0)},
        {Grid_Incompressibility::kParamLinearSolver, GeData(LONG(Grid_Incompressibility::kConjugateGradient))},
        {kParamSolverIterations, GeData(LONG(200))},
        {kParamSolverAccuracy, GeData(0.5)},
        {kParamPreconditionerMinDiagonal, GeData(0.25)},
        {kParamPreconditionerModification, GeData(0.97)},
        {GridExtrapolation::kParamLayers, GeData(LONG(3))},
        {HybridFlip::kParamFlipRatio, GeData(0.96)},
    };
    for (const auto& [id, value] : params) hostkit::SetParam(container, id, value);
    group = f.doc.Add(kGroupNode, "water", f.root);
    hostkit::AddToList(container, WaterSolver::kParamGroups, group, 2);
    BaseObject* advection = f.doc.Add(kAdvectionNode, "advect", f.root);
    hostkit::SetLinkParam(advection, ParticleAdvection::kParamGroup, group);
    hostkit::AddToList(advection, ParticleAdvection::kParamSolvers, container, 0);
    hostkit::SetParam(advection, ParticleAdvection::kParamVelocitySource, GeData(LONG(ParticleAdvection::kSourceSolver)));
    hostkit::SetParam(advection, ParticleAdvection::kParamCollisionMode, GeData(LONG(2)));
    hostkit::SetParam(advection, ParticleAdvection::kParamParticleType, GeData(LONG(2)));
  }

  ParticleGroup* Group() const {
    return dynamic_cast<ParticleGroup*>(f.scene->FindObject(group, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
  }
  WaterSolver* Solver() const {
    return dynamic_cast<WaterSolver*>(f.scene->GetContainer(kCategorySolver).Find(container));
  }
  // 8 particles at rest a cell, on a lattice, in the 4 lowest x layers up to `height` cells.
  void Fill(std::int32_t height) {
    ParticleGroup* g = Group();
    for (std::int32_t k = 0; k < kCells; ++k)
      for (std::int32_t j = 0; j < height; ++j)
        for (std::int32_t i = 0; i < 4; ++i)
          for (int q = 0; q < 8; ++q) {
            TolumParticle* p = g->NewParticle(2);
            p->position = Vec3D<double>(i + 0.25 + 0.5 * (q & 1), j + 0.25 + 0.5 * ((q >> 1) & 1),
                                        k + 0.25 + 0.5 * (q >> 2)) * kCell;
          }
  }
  std::vector<TolumParticle*> Particles() const {
    std::vector<TolumParticle*> all;
    const ParticleFactory* pf = Group()->GetFactoryConst(2);
    for (std::int32_t i = 0; pf && i < pf->GetLiveCount(0); ++i) all.push_back(pf->GetParticle(i));
    return all;
  }

  EngineFactory factory;
  mesh_fixture::MeshScene f;
  BaseObject* container = nullptr;
  BaseObject* group = nullptr;
};

TEST(WaterSolids, LiquidDoesNotLeakThroughAPlate) {
  PlateScene p(3);
  ASSERT_TRUE(p.f.Frame(0));
  ASSERT_NE(p.Group(), nullptr);
  p.Fill(14);
  const std::size_t count = p.Particles().size();
  // Ten frames of five substeps.
  ASSERT_TRUE(p.f.Frames(1, 10));
  WaterSolver* s = p.Solver();
  ASSERT_NE(s, nullptr);
  const std::vector<TolumParticle*> after = p.Particles();
  ASSERT_EQ(after.size(), count);
  double top = 0.0, right = 0.0;
  for (const TolumParticle* q : after) {
    top = std::max(top, std::sqrt(Dot(q->velocity, q->velocity)));
    right = std::max(right, q->position.x);
  }
  EXPECT_GT(top, 0.1) << "the column moves";
  EXPECT_LT(right, kPlateLow) << "no particle in or beyond the plate";
  EXPECT_GT(right, kPlateLow - kCell) << "the liquid reached the plate";
  // Faces the plate closes carry no velocity (the border layers hold the walls' copies).
  std::int64_t closed = 0;
  for (int a = 0; a < 3; ++a) {
    const EGrid<float, double>* open = s->GetSolidFractions()->GetFractionGrid(a, Grid_VolumeFractions::kKindFace);
    const EGrid<double, double>* face = s->GetVelocityChannel()->GetGrid(a);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->Resolution(), face->Resolution());
    for (LONG k = 1; k + 1 < face->nz; ++k)
      for (LONG j = 1; j + 1 < face->ny; ++j)
        for (LONG i = 1; i + 1 < face->nx; ++i)
          if (open->At(i, j, k) == 0.0f) {
            ++closed;
            ASSERT_EQ(face->At(i, j, k), 0.0) << "axis " << a << " face " << i << " " << j << " " << k;
          }
  }
  EXPECT_GT(closed, 2 * kCells * kCells) << "the plate closes faces";
}

}  // namespace

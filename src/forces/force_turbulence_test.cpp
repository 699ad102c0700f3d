// The turbulence force: vortex particles of a particle group stretched by the stand-in solver's
// flow and turning the cells around them, built by a scene from host nodes under the real plug-in
// ids, and run through the grid-force cell pass on real workers.
#include "forces/force_turbulence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/worker_threads.h"
#include "forces/force_swirling.h"
#include "forces/grid_force_cells.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kTurbulenceNode = 1300017;
constexpr LONG kSwirlingNode = 1300016;
constexpr LONG kGroupNode = 1300036;
constexpr std::int32_t kN = 12;

std::vector<EngineClassRow> TurbulenceRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kTurbulenceNode, MakeEngineObject<Force_GridTurbulence>});
  rows.push_back({kSwirlingNode, MakeEngineObject<Force_Swirling>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  return rows;
}

struct TurbulenceScene {
  // Strength 0.2, influence radius 4 voxels, kernel 1 - q, magnitudes kept between 0 and 1e6.
  TurbulenceScene() : rows(TurbulenceRows()), scene(rows) {
    node = scene.Add(kTurbulenceNode, "turbulence");
    group = scene.Add(kGroupNode, "vortices");
    solver = scene.AddSolver("gas");
    hostkit::SetLinkParam(node, Force_GridTurbulence::kParamGroup, group);
    Set(Force_GridTurbulence::kParamStrength, 0.2);
    Set(Force_GridTurbulence::kParamRadius, 4.0);
    Set(Force_GridTurbulence::kParamMaximum, 1e9);
    hostkit::SetParam(node, Force_GridTurbulence::kParamKernelType, GeData(LONG(6)));
  }
  void Set(LONG id, double value) { hostkit::SetParam(node, id, GeData(value)); }
  void Build(LONG threads = 1) {
    scene.scene->SetThreads(threads);
    scene.Build();
    F().SetInput(Velocity());
  }
  Force_GridTurbulence& F() { return *scene.As<Force_GridTurbulence>(node); }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(group); }
  VelocityChannel* Velocity() { return scene.Solver(solver)->GetVelocityChannel(); }
  TolumParticle* Vortex(const V& p, const V& vorticity) {
    TolumParticle* q = Group().NewParticle(Force_GridTurbulence::kVortexType);
    q->position = p;
    q->SetVector(vorticity, ParticlePropertyId::Vorticity);
    return q;
  }
  // Prepare, one cell record at p, Finish.
  V At(const V& p) {
    F().Prepare(0);
    ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
    r.cell.position = p;
    F().Execute(r);
    F().Finish();
    return r.cell.accumulator;
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* group = nullptr;
  BaseObject* solver = nullptr;
};

void ExpectVec(const V& a, const V& b, const std::string& name, double tolerance = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << name << " axis " << i;
}

const V kP{0.55, 0.55, 0.55};

TEST(ForceTurbulence, IdentityAndLinks) {
  TurbulenceScene s;
  s.Build();
  Force_GridTurbulence& f = s.F();
  EXPECT_EQ(f.GetTypeId(), 36);
  EXPECT_EQ(f.GetCategory(), kCategoryForce);
  ULONG flags = 0;
  f.GetDataFlags(flags);
  EXPECT_EQ(flags, 0x40u);
  EXPECT_EQ(f.GetStageMask(), 0u);
  EXPECT_NEAR(f.GetInfluenceRadius(), 0.4, 1e-7);
  // The copy keeps the parameters and its own kernel, and is not ready before its own Prepare.
  s.Vortex(kP, {0, 0, 1});
  f.Prepare(0);
  ASSERT_TRUE(f.HasState(kStateDataReady));
  std::unique_ptr<iBase> copy(f.Clone());
  auto* c = dynamic_cast<Force_GridTurbulence*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->HasState(kStateDataReady));
  EXPECT_EQ(c->GetBuiltInKernel().type, 6);
  EXPECT_EQ(c->GetInfluenceRadius(), f.GetInfluenceRadius());
  f.Finish();
  // The particle group is required.
  TurbulenceScene none;
  hostkit::SetLinkParam(none.node, Force_GridTurbulence::kParamGroup, nullptr);
  none.scene.Build();
  EXPECT_FALSE(none.F().ResolveLinks(0));
}

// One vortex particle 0.1 from the cell centre: the cell turns by d x w x kernel x strength, not
// times the substep. A uniform flow along x leaves every vorticity its length.
TEST(ForceTurbulence, ParticleCases) {
  struct Case {
    const char* name;
    double strength, radius;
    double radiusProperty;  // below 0: none
    V offset, vorticity;
    bool useFlow;
    V unit;  // the push over kernel x 0.2
  };
  const V x{0.1, 0, 0}, y{0, 0.1, 0};
  const Case cases[] = {
      {"a particle 0.1 away", 0.2, 4.0, -1.0, x, {0, 0, 1}, false, {0, -1, 0}},
      {"strength 0 is off with particles present", 0.0, 4.0, -1.0, x, {0, 0, 1}, false, {}},
      {"a radius property below the hit distance skips the particle", 0.2, 4.0, 0.05, x, {0, 0, 1}, false, {}},
      {"a radius property above it counts", 0.2, 4.0, 0.2, x, {0, 0, 1}, false, {0, -1, 0}},
      {"radius property 0 uses the influence radius", 0.2, 4.0, 0.0, x, {0, 0, 1}, false, {0, -1, 0}},
      {"influence radius 0 finds nothing", 0.2, 0.0, -1.0, x, {0, 0, 1}, false, {}},
      {"flow mode: vorticity across the flow adds nothing", 0.2, 4.0, -1.0, x, {0, 0, 1}, true, {}},
      // Normalised w, scaled by |w| (1) x U . w x kernel (2 x kernel).
      {"flow mode: vorticity along the flow", 0.2, 4.0, -1.0, y, {1, 0, 0}, true, {0, 0, -2}},
  };
  for (const Case& c : cases) {
    TurbulenceScene s;
    s.Set(Force_GridTurbulence::kParamStrength, c.strength);
    s.Set(Force_GridTurbulence::kParamRadius, c.radius);
    hostkit::SetParam(s.node, Force_GridTurbulence::kParamUseFlow, GeData(c.useFlow ? TRUE : FALSE));
    s.Build();
    for (int a = 0; a < 3; ++a) s.Velocity()->GetGrid(a)->Fill(a == 0 ? 2.0 : 0.0);
    TolumParticle* p = s.Vortex(kP + c.offset, c.vorticity);
    if (c.radiusProperty >= 0.0) p->SetScalar(c.radiusProperty, ParticlePropertyId::Radius);
    const double r = s.F().GetInfluenceRadius();
    const double w = r > 0.0 ? 1.0 - SquaredLength(c.offset) / (r * r) : 0.0;
    ExpectVec(s.At(kP), c.unit * (w * 0.2), c.name);
  }
}

TEST(ForceTurbulence, StretchingAndClamping) {
  struct Case {
    const char* name;
    double minimum, maximum;  // parameters, thousandths
    V vorticity, after;
  };
  const Case cases[] = {
      {"a minimum above the stretched length raises it", 5000.0, 1e9, {0, 0, 1}, {0, 0, 5}},
      {"zero stays zero", 5000.0, 1e9, {0, 0, 0}, {0, 0, 0}},
      {"a maximum below it lowers it", 0.0, 500.0, {0, 3, 4}, {0, 0.3, 0.4}},
      {"in range: kept", 0.0, 1e9, {0, 3, 4}, {0, 3, 4}},
  };
  for (const Case& c : cases) {
    TurbulenceScene s;
    s.Set(Force_GridTurbulence::kParamMinimum, c.minimum);
    s.Set(Force_GridTurbulence::kParamMaximum, c.maximum);
    s.Build();
    TolumParticle* p = s.Vortex(kP, c.vorticity);
    TolumParticle* bare = s.Group().NewParticle(Force_GridTurbulence::kVortexType);  // no vorticity property
    bare->position = kP;
    s.At(kP);
    V got;
    p->GetVector(got, V{}, ParticlePropertyId::Vorticity);
    ExpectVec(got, c.after, c.name);
    EXPECT_FALSE(bare->HasProperty(ParticlePropertyId::Vorticity)) << c.name;
  }
}

// du/dy = 1 on every face: w = (0, 1, 0) gains (dt, 0, 0) per substep before the clamp.
TEST(ForceTurbulence, StretchingFollowsTheVelocityGradients) {
  TurbulenceScene s;
  s.Build();
  FillGrid(*s.Velocity()->GetGrid(0), [](auto, auto j, auto) { return j * double(0.1f); });
  TolumParticle* p = s.Vortex(kP, {0, 1, 0});
  s.At(kP);
  V got;
  p->GetVector(got, V{}, ParticlePropertyId::Vorticity);
  ExpectVec(got, V{0.04, 1, 0}, "stretched", 1e-9);
}

// Vortices at one distance from the cell centre are summed in particle-index order, whatever
// order the tree met them in: four of them, every way round, against the sum made by hand.
TEST(ForceTurbulence, EqualDistancesSumInParticleIndexOrder) {
  const V offsets[4] = {{0.125, 0, 0}, {-0.125, 0, 0}, {0, 0.125, 0}, {0, -0.125, 0}};
  // Each gives a z push of +-1, 1e-16 or so: the sum depends on its order.
  const V vorticity[4] = {{0, 1, 0}, {0, 1e-16, 0}, {-1, 0, 0}, {3e-16, 0, 0}};
  std::vector<int> order = {0, 1, 2, 3};
  do {
    TurbulenceScene s;
    s.Build();
    const V P{0.5, 0.5, 0.5};
    for (int slot = 0; slot < 4; ++slot) s.Vortex(P + offsets[order[slot]], vorticity[order[slot]]);
    const V got = s.At(P);
    const double r = s.F().GetInfluenceRadius();
    V expected;
    for (int slot = 0; slot < 4; ++slot) {
      const V d = offsets[order[slot]] / 0.125;
      const double w = 1.0 - 0.125 * 0.125 / (r * r);
      const V o = vorticity[order[slot]] * w;
      expected += V{d.y * o.z - d.z * o.y, d.z * o.x - d.x * o.z, d.x * o.y - d.y * o.x} * (1.0 * 0.2);
    }
    EXPECT_EQ(got, expected) << order[0] << order[1] << order[2] << order[3];
  } while (std::next_permutation(order.begin(), order.end()));
}

// Each cell sums the vortices the group's tree answers, nearest first and equal distances by index,
// whatever way the force gathers them: lattices full of equal distances, a cluster past the tree's
// neighbour limit (72) and a negative radius (the tree squares it), against the sum by hand.
TEST(ForceTurbulence, CellsSumWhatTheTreeAnswers) {
  struct Case {
    const char* name;
    double radius;
    int lattice, cluster;  // vortices on a 0.1 lattice of this side; this many within 0.05 of kP
  };
  const Case cases[] = {
      {"lattice", 1.5, 6, 0},
      {"past the neighbour limit", 4.0, 0, 90},
      {"negative radius", -1.5, 6, 10},
  };
  for (const Case& c : cases) {
    TurbulenceScene s;
    s.Set(Force_GridTurbulence::kParamRadius, c.radius);
    s.Build();
    std::vector<TolumParticle*> vortices;
    for (int n = 0; n < c.lattice * c.lattice * c.lattice; ++n) {
      const int side = c.lattice;
      const V p{0.2 + 0.1 * (n % side), 0.2 + 0.1 * (n / side % side), 0.2 + 0.1 * (n / side / side)};
      vortices.push_back(s.Vortex(p, V{Hash(n, 1, 2) - 0.5, Hash(n, 3, 4) - 0.5, Hash(n, 5, 6) - 0.5}));
    }
    for (int n = 0; n < c.cluster; ++n)
      vortices.push_back(s.Vortex(kP + V{Hash(n, 7, 8), Hash(n, 9, 1), Hash(n, 2, 3)} * 0.05 - V{0.025, 0.025, 0.025},
                                  V{Hash(n, 4, 5) - 0.5, 0.5, Hash(n, 6, 7)}));
    Force_GridTurbulence& f = s.F();
    f.Prepare(0);
    ASSERT_TRUE(f.HasState(kStateDataReady)) << c.name;
    ParticleKdTree* tree = s.Group().GetNeighbourTree(Force_GridTurbulence::kVortexType);
    ASSERT_NE(tree, nullptr);
    const double r = f.GetInfluenceRadius();
    std::vector<KdNeighbour> hits;
    for (int cell = 0; cell < 300; ++cell) {
      // Half on the lattice's own planes, where equal distances abound.
      const V P = cell % 2 ? V{Hash(cell, 1, 1), Hash(cell, 2, 2), Hash(cell, 3, 3)}
                           : V{0.05 * (cell % 17), 0.05 * (cell / 17 % 17), 0.55};
      ForceEvaluationRecord rec = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
      rec.cell.position = P;
      f.Execute(rec);
      hits.clear();
      tree->CollectNeighbours(P, r, hits, 0);
      std::stable_sort(hits.begin(), hits.end(), [](const KdNeighbour& a, const KdNeighbour& b) {
        return a.distance2 < b.distance2 || (a.distance2 == b.distance2 && a.index < b.index);
      });
      V expected;
      for (const KdNeighbour& h : hits) {
        const V at = vortices[std::size_t(h.index)]->position;
        const double w = f.GetBuiltInKernel().Evaluate(P, at, r);
        if (!(w > 0.0)) continue;
        V d = at - P;
        if (Length(d) != 0.0) d = d / Length(d);
        V o;
        vortices[std::size_t(h.index)]->GetVector(o, V{}, ParticlePropertyId::Vorticity);
        o = o * w;
        expected += V{d.y * o.z - d.z * o.y, d.z * o.x - d.x * o.z, d.x * o.y - d.y * o.x} * (1.0 * 0.2);
      }
      EXPECT_EQ(rec.cell.accumulator, expected) << c.name << " cell " << cell;
    }
    f.Finish();
  }
}

// Two forces on one group: the second's Prepare rebuilds the group's tree, and the first still
// finds it when the cells are visited.
TEST(ForceTurbulence, TwoForcesOnOneGroup) {
  TurbulenceScene s;
  BaseObject* other = s.scene.Add(kTurbulenceNode, "second");
  hostkit::SetLinkParam(other, Force_GridTurbulence::kParamGroup, s.group);
  hostkit::SetParam(other, Force_GridTurbulence::kParamStrength, GeData(0.2));
  hostkit::SetParam(other, Force_GridTurbulence::kParamRadius, GeData(4.0));
  hostkit::SetParam(other, Force_GridTurbulence::kParamMaximum, GeData(1e9));
  hostkit::SetParam(other, Force_GridTurbulence::kParamKernelType, GeData(LONG(6)));
  s.Build();
  Force_GridTurbulence& second = *s.scene.As<Force_GridTurbulence>(other);
  second.SetInput(s.Velocity());
  s.Vortex(kP + V{0.1, 0, 0}, {0, 0, 1});
  s.F().Prepare(0);
  second.Prepare(0);
  ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
  r.cell.position = kP;
  s.F().Execute(r);
  second.Execute(r);
  s.F().Finish();
  second.Finish();
  const double rr = s.F().GetInfluenceRadius();
  ExpectVec(r.cell.accumulator, V{0, -1, 0} * (2.0 * 0.2 * (1.0 - 0.01 / (rr * rr))), "both", 1e-12);
}

// The cell pass with both forces and 300 vortex particles on a lattice (many equal distances):
// the same bits for 1, 2, 3 and 8 workers.
struct CellPassRunner {
  GridForceCells pass;
  void Execute(QUARN_TOLUM::MPdata& slab) { EvaluateGridForceCells(pass, slab, slab.slabStart, slab.slabEnd); }
};

TEST(ForceTurbulence, WorkersAgreeToTheBit) {
  std::vector<double> first[3];
  for (const LONG workers : {1, 2, 3, 8}) {
    TurbulenceScene s;
    s.Set(Force_GridTurbulence::kParamMinimum, 1.0);
    s.Set(Force_GridTurbulence::kParamMaximum, 3000.0);
    hostkit::SetParam(s.node, Force_GridTurbulence::kParamUseFlow, GeData(TRUE));
    BaseObject* swirl = s.scene.Add(kSwirlingNode, "swirling");
    hostkit::SetParam(swirl, Force_Swirling::kParamStrength, GeData(0.7));
    s.Build(workers);
    auto& swirling = *s.scene.As<Force_Swirling>(swirl);
    swirling.SetInput(s.Velocity());
    FillGrid(*s.Velocity()->GetGrid(0), [](auto i, auto j, auto k) { return Hash(i, j, k) - 0.5; });
    FillGrid(*s.Velocity()->GetGrid(1), [](auto i, auto j, auto k) { return Hash(j + 5, k, i); });
    FillGrid(*s.Velocity()->GetGrid(2), [](auto i, auto j, auto k) { return 0.5 - Hash(k, j + 2, i); });
    for (int n = 0; n < 300; ++n) {
      const V p{0.1 + 0.15 * (n % 7), 0.1 + 0.15 * ((n / 7) % 7), 0.1 + 0.05 * (n / 49)};
      s.Vortex(p, V{Hash(n, 1, 2) - 0.5, Hash(n, 3, 4) - 0.5, Hash(n, 5, 6) - 0.5});
    }
    const VecInt3D n{kN, kN, kN};
    DGrid force[3] = {DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {}), DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {}),
                      DGrid(n, V{1.2, 1.2, 1.2}, 0.1f, 60, {})};
    std::vector<iObject*> forces = {&s.F(), &swirling};
    CellPassRunner runner;
    runner.pass.forces = &forces;
    runner.pass.resolution = n;
    runner.pass.cellSize = kCell;
    for (int a = 0; a < 3; ++a) runner.pass.force[a] = &force[a];
    for (iObject* f : forces) f->Prepare(0);
    ASSERT_TRUE(s.F().HasState(kStateDataReady));
    ScalarGridControlThread<QUARN_TOLUM::ScalarGridThread<CellPassRunner>, QUARN_TOLUM::MPdata> pool;
    ASSERT_TRUE(pool.Configure(&runner, n, FALSE, VecInt3D(), VecInt3D(), workers, FALSE));
    ASSERT_TRUE(pool.StartAndWait());
    for (iObject* f : forces) f->Finish();
    for (int a = 0; a < 3; ++a) {
      if (first[a].empty()) first[a] = Cells(force[a]);
      EXPECT_EQ(Cells(force[a]), first[a]) << workers;
    }
  }
  EXPECT_NE(first[0], std::vector<double>(first[0].size(), 0.0));
}

}  // namespace

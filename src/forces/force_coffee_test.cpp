// The scripted grid and particle forces on their records: what they add, when they add nothing,
// and the same sums for any worker count.
#include "forces/force_coffee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kGridNode = 13000141, kParticleNode = 1300060, kGroupNode = 1300036, kRefuseNode = 1399340;

// A constraint that refuses one particle, the group's second.
class RefuseSecond : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  bool EvaluateParticle(const Vec3D<double>&, double&, void*, LONG, TolumParticle* particle) override {
    return !(particle && particle->velocity.x == 2.0);
  }
};

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kGridNode, MakeEngineObject<Force_Coffee>});
  rows.push_back({kParticleNode, MakeEngineObject<ParticleForce_Coffee>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kRefuseNode, MakeEngineObject<RefuseSecond>});
  return rows;
}

// A scene stepping 0.01 with one scripted force of each kind.
struct Forces {
  Forces() : rows(Rows()), s(rows, 0.01) {
    grid = s.Add(kGridNode, "grid force");
    particle = s.Add(kParticleNode, "particle force");
  }
  void Script(BaseObject* node, const String& text, double intensity) {
    hostkit::SetParam(node, kCoffeeParamScript, GeData(text));
    hostkit::SetParam(node, Force_Coffee::kParamIntensity, GeData(intensity));
  }
  Force_Coffee& Grid() { return *s.As<Force_Coffee>(grid); }
  ParticleForce_Coffee& Particle() { return *s.As<ParticleForce_Coffee>(particle); }
  static ForceEvaluationRecord Cell(LONG thread, const V& p, double weight = 1.0) {
    EvaluationThreadData worker;
    worker.threadIndex = thread;
    ForceEvaluationRecord r = ForceEvaluationRecord::For(worker, ForceEvaluationRecord::kCell);
    r.cell.position = p;
    r.cell.weight = weight;
    return r;
  }

  std::vector<EngineClassRow> rows;
  OpScene s;
  BaseObject* grid = nullptr;
  BaseObject* particle = nullptr;
};

void Fill(DGrid& g, int component) {
  FillGrid(g, [&](std::int32_t i, std::int32_t j, std::int32_t k) { return 0.5 + 0.1 * i - 0.07 * j + 0.03 * k + component; });
}

void ExpectVec(const V& a, const V& b, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << what << " axis " << i;
}

// Intensity 2, substep 0.01 and a script returning (1, 0, 0) add (0.02, 0, 0) to a cell of weight 1.
TEST(ForceCoffee, AddsTheScriptTimesStepIntensityAndWeight) {
  struct Case {
    const char* script;
    double intensity, weight;
    V expected;
  };
  const Case cases[] = {
      {"main(op) { return vector(1, 0, 0); }", 2.0, 1.0, {0.02, 0, 0}},
      {"main(op) { return vector(1, 0, 0); }", 2.0, 0.5, {0.01, 0, 0}},
      {"main(op) { return physical_pos * intensity; }", 3.0, 1.0, {0.09 * 0.1, 0.09 * 0.2, 0.09 * 0.3}},
      {"main(op) { return 1; }", 1.0, 1.0, {0, 0, 0}},  // a real is no vector
  };
  for (const Case& c : cases) {
    Forces f;
    f.Script(f.grid, c.script, c.intensity);
    f.s.Build();
    Force_Coffee& force = f.Grid();
    EXPECT_EQ(force.GetTypeId(), 34);
    EXPECT_EQ(force.GetCategory(), kCategoryForce);
    force.Prepare(0);
    ASSERT_TRUE(force.HasState(kStateDataReady)) << c.script;
    ForceEvaluationRecord r = Forces::Cell(0, {0.1, 0.2, 0.3}, c.weight);
    force.Execute(r);
    force.Finish();
    ExpectVec(r.cell.accumulator, c.expected, c.script);
  }
}

// "cell_velocity" holds the solver's face values at the record's three faces; the default drag
// script adds -0.05 of it per unit of step and intensity.
TEST(ForceCoffee, ReadsTheVelocityFaces) {
  Forces f;
  BaseObject* solver = f.s.AddSolver("gas");
  f.Script(f.grid, DefaultGridForceScript(), 2.0);
  f.s.Build();
  VelocityChannel& velocity = *f.s.Solver(solver)->GetVelocityChannel();
  for (int k = 0; k < 3; ++k) Fill(*velocity.GetGrid(k), k);
  Force_Coffee& force = f.Grid();
  force.SetInput(&velocity);
  force.SetInput(nullptr);  // the boundary the solver also hands over keeps it
  EXPECT_EQ(force.GetVelocityInput(), &velocity);
  force.Prepare(0);
  ForceEvaluationRecord r = Forces::Cell(0, {});
  V faces;
  for (int k = 0; k < 3; ++k) {
    r.cell.faceIndex[k] = std::uint32_t(velocity.GetGrid(k)->Index(2 + k, 3, 4));
    faces[k] = velocity.GetGrid(k)->cells[r.cell.faceIndex[k]];
  }
  force.Execute(r);
  force.Finish();
  ExpectVec(r.cell.accumulator, faces * (-0.05 * 0.01 * 2.0), "drag");
}

// A script that does not compile adds nothing for the substep, keeps its error and prints it once;
// so does a time window that has not begun.
TEST(ForceCoffee, IdleSubsteps) {
  hostimpl::ClearLogs();
  Forces f;
  f.Script(f.grid, "main(op)\n{\n  return vector(1, 0, 0)\n}", 1.0);
  f.s.Build();
  Force_Coffee& force = f.Grid();
  for (int substep = 0; substep < 2; ++substep) {
    force.Prepare(0);
    EXPECT_FALSE(force.HasState(kStateDataReady));
    ForceEvaluationRecord r = Forces::Cell(0, {});
    force.Execute(r);
    force.Finish();
    ExpectVec(r.cell.accumulator, {}, "broken script");
  }
  EXPECT_EQ(force.GetScriptHost().GetErrorLine(), 4);
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("grid force: script error, line 4, column 1: ", 0), 0u) << lines[0];

  Forces w;
  w.Script(w.grid, "main(op) { return vector(1, 0, 0); }", 1.0);
  BaseObject* window = w.s.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetLinkParam(w.grid, Force_Coffee::kParamTimeWindow, window);
  w.s.Build();
  w.Grid().Prepare(0);
  EXPECT_FALSE(w.Grid().HasState(kStateDataReady));
}

// The default particle script adds -0.05 x velocity x step x intensity x weight.
TEST(ParticleForceCoffee, DefaultScriptIsADrag) {
  Forces f;
  BaseObject* groupNode = f.s.Add(kGroupNode, "group");
  f.Script(f.particle, DefaultParticleForceScript(), 2.0);
  f.s.Build();
  auto* group = f.s.As<ParticleGroup>(groupNode);
  TolumParticle* p = group->NewParticle(2);
  ASSERT_NE(p, nullptr);
  p->velocity = V{1, 2, 3};
  ParticleForce_Coffee& force = f.Particle();
  EXPECT_EQ(force.GetTypeId(), 111);
  force.Prepare(0);
  ASSERT_TRUE(force.HasState(kStateDataReady));

  ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, group, 2);
  r.particle.index = 0;
  r.particle.weight = 0.5;
  force.Execute(r);
  ExpectVec(r.particle.accumulator, V{1, 2, 3} * (-0.05 * 0.01 * 2.0 * 0.5), "drag");

  // A particle the group does not have, a rigid body and a cell record get nothing.
  ForceEvaluationRecord missing = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, group, 2);
  missing.particle.index = 7;
  force.Execute(missing);
  ForceEvaluationRecord body = ForceEvaluationRecord::ForBody(EvaluationThreadData{});
  force.Execute(body);
  ForceEvaluationRecord cell = Forces::Cell(0, {});
  force.Execute(cell);
  force.Finish();
  ExpectVec(missing.particle.accumulator, {}, "missing particle");
  ExpectVec(body.particle.accumulator, {}, "body");
  ExpectVec(cell.cell.accumulator, {}, "cell");
}

// A constraint that refuses a particle suppresses the force for that particle only.
TEST(ParticleForceCoffee, ConstraintsActPerParticle) {
  Forces f;
  BaseObject* groupNode = f.s.Add(kGroupNode, "group");
  hostkit::AddToList(f.particle, kForceParamConstraints, f.s.Add(kRefuseNode, "refuse"));
  f.Script(f.particle, "main(op) { return particle_acceleration; }", 1.0);
  f.s.Build();
  auto* group = f.s.As<ParticleGroup>(groupNode);
  for (double x : {1.0, 2.0, 3.0}) group->NewParticle(2)->velocity = V{x, 0, 0};
  ParticleForce_Coffee& force = f.Particle();
  force.Prepare(0);
  std::vector<double> added;
  for (int i = 0; i < 3; ++i) {
    ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, group, 2);
    r.particle.index = i;
    force.Execute(r);
    added.push_back(r.particle.accumulator.x);
  }
  force.Finish();
  EXPECT_EQ(added, (std::vector<double>{0.01, 0.0, 0.03}));
}

// Records spread over 1, 2, 3 or 8 workers (each on its own engine, last worker first) get the
// same bits; the scripts read globals each worker sets for itself.
TEST(ScriptedForces, SameBitsForAnyWorkerCount) {
  std::vector<double> reference;
  for (LONG workers : {1, 2, 3, 8}) {
    Forces f;
    BaseObject* groupNode = f.s.Add(kGroupNode, "group");
    f.Script(f.grid, "main(op) { var n = Noise(physical_pos); return vector(n, n * n, velocity_u_index); }", 1.5);
    f.Script(f.particle,
             "main(op) { if (particle_index > 3) { return particle_pos * intensity; } return particle_acceleration; }",
             0.7);
    f.s.Build();
    f.s.scene->SetThreads(workers);
    auto* group = f.s.As<ParticleGroup>(groupNode);
    constexpr int kSamples = 24;
    for (int i = 0; i < kSamples; ++i)
      if (TolumParticle* p = group->NewParticle(2)) p->velocity = V{0.1 * i, -0.2 * i, 0.3};
    f.Grid().Prepare(0);
    f.Particle().Prepare(0);
    std::vector<V> sums(2 * kSamples);
    for (LONG w = workers - 1; w >= 0; --w)
      for (int i = int(w); i < kSamples; i += int(workers)) {
        ForceEvaluationRecord c = Forces::Cell(w, V{0.05 * i, 0.5, 1.0 - 0.03 * i});
        c.cell.faceIndex[0] = std::uint32_t(i);
        f.Grid().Execute(c);
        EvaluationThreadData worker;
        worker.threadIndex = w;
        ForceEvaluationRecord p = ForceEvaluationRecord::ForParticles(worker, group, 2);
        p.particle.index = i;
        p.particle.position = V{0.01 * i, 0.2, 0.3};
        f.Particle().Execute(p);
        sums[std::size_t(i)] = c.cell.accumulator;
        sums[std::size_t(kSamples + i)] = p.particle.accumulator;
      }
    f.Grid().Finish();
    f.Particle().Finish();
    std::vector<double> result;
    for (const V& v : sums) result.insert(result.end(), {v.x, v.y, v.z});
    if (reference.empty()) {
      reference = result;
      continue;
    }
    ASSERT_EQ(result, reference) << workers << " workers";
  }
}

}  // namespace

// The optional argument of a force's links, in every force: none (the scene) collects the list
// and leaves the constraints to the scene, zero collects and reads and links each constraint with
// it, any other value takes no constraints at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "forces/force_acceleration.h"
#include "forces/force_buoyancy.h"
#include "forces/force_coffee.h"
#include "forces/force_curl.h"
#include "forces/force_flocking.h"
#include "forces/force_follow_spline.h"
#include "forces/force_gravity.h"
#include "forces/force_swirling.h"
#include "forces/force_turbulence.h"
#include "forces/force_vortex.h"
#include "forces/force_wave.h"
#include "forces/plugin_force.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;

constexpr LONG kCountingNode = 1399090, kGroupNode = 1300036;

// Counts, over itself and its clones, the reads and links it gets and the owners that prepare it.
struct Counts {
  int reads = 0, links = 0, prepares = 0;
  std::vector<int> arguments;
};
Counts counts;

class CountingConstraint : public Constraint {
 public:
  CountingConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    ++counts.reads;
    counts.arguments.push_back(flags);
    return Constraint::ReadParameters(flags);
  }
  bool ResolveLinks(int flags) override {
    ++counts.links;
    counts.arguments.push_back(flags);
    return Constraint::ResolveLinks(flags);
  }
  void Prepare(void*) override { ++counts.prepares; }
};

struct ForceRow {
  const char* name;
  LONG node;
  bool preparesHere;  // prepares its constraints without the solver's velocity
};
const ForceRow kForces[] = {
    {"gravity", 1300014, true},         {"buoyancy", 1300015, true},        {"swirling", 1300016, false},
    {"turbulence", 1300017, false},     {"wave", 1300089, true},            {"vortex", 1300115, true},
    {"curl", 1300142, true},            {"acceleration", 1300055, true},    {"grid script", 13000141, true},
    {"particle script", 1300060, true}, {"plug-in", 1399091, true},       {"follow spline", 1300161, true},
    {"flocking", 1300158, true},
};

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({1300014, MakeEngineObject<Force_Gravity>});
  rows.push_back({1300015, MakeEngineObject<Force_Buoyancy>});
  rows.push_back({1300016, MakeEngineObject<Force_Swirling>});
  rows.push_back({1300017, MakeEngineObject<Force_GridTurbulence>});
  rows.push_back({1300089, MakeEngineObject<Force_TrigoWave>});
  rows.push_back({1300115, MakeEngineObject<Force_Vortex>});
  rows.push_back({1300142, MakeEngineObject<Force_Curl>});
  rows.push_back({1300055, MakeEngineObject<ParticleForce_Acceleration>});
  rows.push_back({13000141, MakeEngineObject<Force_Coffee>});
  rows.push_back({1300060, MakeEngineObject<ParticleForce_Coffee>});
  rows.push_back({1399091, MakeEngineObject<PluginForce>});
  rows.push_back({1300161, MakeEngineObject<Force_FollowSpline>});
  rows.push_back({1300158, MakeEngineObject<Force_Alignment>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kCountingNode, MakeEngineObject<CountingConstraint>});
  return rows;
}

TEST(ForceArgumentRule, NoneLeavesTheConstraintsToTheSceneZeroLinksThemAnyOtherTakesNone) {
  struct Case {
    int argument;
    int links;     // reads and links of the constraint by the force (or its copies)
    bool prepared;  // whether the force's list holds the constraint
  };
  const Case cases[] = {{kForceArgNone, 0, true}, {kForceArgZero, 1, true}, {kForceArgOther, 0, false}};
  const std::vector<EngineClassRow> rows = Rows();
  for (const ForceRow& force : kForces)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(force.name) + ", argument " + std::to_string(c.argument));
      OpScene s(rows);
      s.AddSolver("gas");
      BaseObject* op = s.Add(force.node, "force");
      BaseObject* constraint = s.Add(kCountingNode, "constraint");
      hostkit::AddToList(op, kForceParamConstraints, constraint);
      // What some forces cannot link or prepare without: a particle group (turbulence), a
      // temperature (buoyancy), a spline (follow spline).
      if (force.node == 1300161) {
        SplineObject* spline = SplineObject::Alloc(2, SPLINETYPE_LINEAR);
        spline->GetPointW()[1] = Vector(1, 0, 0);
        s.doc.doc()->InsertObject(spline, nullptr, nullptr);
        hostkit::SetLinkParam(op, Force_FollowSpline::kParamSpline, spline);
      }
      if (force.node == 1300017) hostkit::SetLinkParam(op, Force_GridTurbulence::kParamGroup, s.Add(kGroupNode, "group"));
      if (force.node == 1300015)
        hostkit::SetLinkParam(op, Force_Buoyancy::kParamTemperature, s.AddScalarChannel("temperature", 0.0, 1.0));
      s.Build();
      auto* f = s.As<iObject>(op);
      ASSERT_NE(f, nullptr);
      counts = Counts{};
      f->ReadParameters(c.argument);
      f->ResolveLinks(c.argument);
      f->Prepare(c.argument);
      EXPECT_EQ(counts.reads, c.links);
      EXPECT_EQ(counts.links, c.links);
      for (int a : counts.arguments) EXPECT_EQ(a, c.argument);
      // The list shows where the force prepares it; without the solver's velocity swirling and
      // turbulence stop before, so they show only that no list is prepared.
      if (force.preparesHere || !c.prepared) {
        EXPECT_EQ(counts.prepares > 0, c.prepared);
      }
      f->Finish();
      f->ReleaseLinks();
    }
}

}  // namespace

// The vortex, curl and wave forces in the gas solver's grid-force stage: the same bits for any
// number of workers, and inputs they refuse or tame leaving the run going and its grids finite.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fluids/gas_test_fixture.h"
#include "forces/dual_force_test_support.h"

namespace {

using namespace gas_test;
using dual_forces::FieldConstraint;
using dual_forces::kCurlNode;
using dual_forces::kFieldNode;
using dual_forces::kVortexNode;
using dual_forces::kWaveNode;

// Adds the three forces and the field constraint to the gas fixture's rows. Rows and factory are
// function statics, built once and still alive when a scene uses the factory's address.
const EngineFactory& DualGasFactory() {
  static const std::vector<EngineClassRow> rows = [] {
    std::vector<EngineClassRow> r(std::begin(kGasRows), std::end(kGasRows));
    r.push_back({kWaveNode, MakeEngineObject<Force_TrigoWave>});
    r.push_back({kVortexNode, MakeEngineObject<Force_Vortex>});
    r.push_back({kCurlNode, MakeEngineObject<Force_Curl>});
    r.push_back({kFieldNode, MakeEngineObject<FieldConstraint>});
    return r;
  }();
  static const EngineFactory factory(rows);
  return factory;
}

// A gas scene with one container and one box inside it. Tables, node types and factory are set up
// before the container is made; the methods then add forces, and Run steps the whole.
struct DualGas {
  explicit DualGas(LONG workers) : g(workers) {
    BuildTrigTables();
    for (LONG id : {kWaveNode, kVortexNode, kCurlNode, kFieldNode}) RegisterPlainNode(id);
    g.scene->SetFactory(&DualGasFactory());
    g.Container({{kMargin, GeData(LONG(1))}, {kLayers, GeData(LONG(3))}, {GridBoundary::kParamHighY, GeData(LONG(0))}});
    g.AddBox({0.25, 0.15, 0.35}, {0.95, 0.85, 0.75});
  }
  // The force goes under the scene root and into the container's force list, which ties it to this
  // gas.
  BaseObject* Link(LONG type, const char* name) {
    BaseObject* f = g.doc.Add(type, name, g.root);
    hostkit::AddToList(g.container, VelocityGridEmitter::kParamForces, f);
    return f;
  }
  BaseObject* Vortex() {
    BaseObject* v = Link(kVortexNode, "vortex");
    v->SetMg(MatrixMove(Vector(0.6, 0.5, 0)) * MatrixRotX(0.3));
    return v;
  }
  // The field constraint joins the curl's own constraint list, not the container's. Its amplitude
  // and frequency differ along each axis.
  BaseObject* Curl(double spacing = 1.0) {
    BaseObject* c = Link(kCurlNode, "curl");
    hostkit::SetParam(c, Force_Curl::kParamSpacing, GeData(spacing));
    BaseObject* field = g.doc.Add(kFieldNode, "field", g.root);
    hostkit::SetParam(field, dual_forces::kParamFieldAmplitude, GeData(Vector(0.5, 0.3, 0.2)));
    hostkit::SetParam(field, dual_forces::kParamFieldFrequency, GeData(Vector(9, 7, 5)));
    hostkit::AddToList(c, kForceParamConstraints, field);
    return c;
  }
  BaseObject* Wave(const Vector& scale = Vector(1.0)) {
    BaseObject* w = Link(kWaveNode, "wave");
    hostkit::SetParam(w, Force_TrigoWave::kParamAmplitude, GeData(0.2));
    hostkit::SetParam(w, Force_TrigoWave::kParamWavelength, GeData(0.5));
    hostkit::SetParam(w, Force_TrigoWave::kParamType, GeData(LONG(1)));
    hostkit::SetParam(w, Force_TrigoWave::kParamMode, GeData(LONG(5)));
    hostkit::SetParam(w, Force_TrigoWave::kParamAnimate, GeData(TRUE));
    hostkit::SetParam(w, Force_TrigoWave::kParamScale, GeData(scale));
    w->SetMg(MatrixMove(Vector(0.6, 0.5, 0.55)));
    return w;
  }
  // Substeps of the whole simulation pass.
  bool Run(int substeps) {
    // Simulated time is moved on by hand after each finished pass, so the animated wave meets a
    // later time in every substep. A failed pass stops the run at once.
    for (int s = 0; s < substeps; ++s) {
      g.Sync();
      if (!g.Pass()) return false;
      g.EndFrame();
      g.scene->GetFrameTime().simulatedTime += g.scene->GetFrameTime().step;
    }
    return true;
  }
  GasScene g;
};

// Twelve runs, three forces by four worker counts, each in a fresh scene so that nothing carries
// over. The run with one worker sets the reference.
TEST(DualForcesInTheGasSolver, EachForceGivesTheSameBitsForAnyWorkerCount) {
  for (int which = 0; which < 3; ++which) {
    std::vector<double> first;
    for (const LONG workers : {1, 2, 3, 8}) {
      DualGas d(workers);
      if (which == 0) d.Vortex();
      if (which == 1) d.Curl();
      if (which == 2) d.Wave();
      ASSERT_TRUE(d.Run(3));
      const std::vector<double> got = d.g.Velocities();
      // Fields of zeros would match trivially, so the summed size must be positive. A NaN fails
      // this test too.
      double size = 0.0;
      for (double v : got) size += std::fabs(v);
      EXPECT_GT(size, 0.0) << which;  // only the force moves the gas
      if (first.empty()) first = got;
      ASSERT_EQ(got.size(), first.size());
      // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would differ. The sizes
      // are asserted first so that memcmp stays within both arrays.
      EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0)
          << "force " << which << ", " << workers << " workers";
    }
  }
}

// A curl spacing of 0 turns that force off with one console line and the run goes on; a wave
// scale with a zero component keeps every face finite.
TEST(DualForcesInTheGasSolver, ZeroCurlSpacingAndAFlatWaveScale) {
  DualGas d(3);
  BaseObject* curl = d.Curl(0.0);
  curl->SetName("Curl Without Spacing");
  d.Wave(Vector(0, 1, 1));
  // Cleared after the set-up, so only lines printed during the run are counted.
  hostimpl::ClearLogs();
  ASSERT_TRUE(d.Run(4));
  int told = 0;
  for (const std::string& line : hostimpl::ConsoleLines())
    if (line.find("Curl Without Spacing") != std::string::npos) ++told;
  // Four substeps and one line: the message must not repeat with each substep.
  EXPECT_EQ(told, 1);
  double size = 0.0;
  for (double v : d.g.Velocities()) {
    ASSERT_TRUE(std::isfinite(v));
    size += std::fabs(v);
  }
  EXPECT_GT(size, 0.0);  // the wave still moves the gas
}

}  // namespace

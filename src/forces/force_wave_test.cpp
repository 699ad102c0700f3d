// The trigonometric wave force: its settings, the five wave types' profiles through the tables,
// the wave input point L / scale, and the inputs that must give no displacement.
#include "forces/force_wave.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "forces/dual_force_test_support.h"

namespace {

using namespace dual_forces;

constexpr double kStep = 0.04;

struct WaveScene : DualScene {
  explicit WaveScene(double hostFactor = 1.0) : DualScene(kExactCell, hostFactor) { node = scene.Add(kWaveNode, "wave"); }
  // Amplitude, wavelength (host units), type and mode; speed 0 unless given.
  void Set(double amplitude, double wavelength, LONG type, LONG mode, double speed = 0.0) {
    hostkit::SetParam(node, Force_TrigoWave::kParamAmplitude, GeData(amplitude));
    hostkit::SetParam(node, Force_TrigoWave::kParamWavelength, GeData(wavelength));
    hostkit::SetParam(node, Force_TrigoWave::kParamType, GeData(type));  // stored as integers
    hostkit::SetParam(node, Force_TrigoWave::kParamMode, GeData(mode));
    hostkit::SetParam(node, Force_TrigoWave::kParamSpeed, GeData(speed));
  }
  Force_TrigoWave& F() { return *scene.As<Force_TrigoWave>(node); }
  // The displacement at q for the wave time of a Prepare.
  V At(const V& q) {
    F().Prepare(0);
    const V r = F().Displacement(q);
    F().Finish();
    return r;
  }
  BaseObject* node = nullptr;
};

TEST(ForceWave, IdentityConstructionValuesAndFallbacks) {
  WaveScene s(100.0);
  Force_TrigoWave unread(s.node, s.scene.scene.get());
  EXPECT_EQ(unread.GetSettings().amplitude, 1.0);
  EXPECT_EQ(unread.GetSettings().speed, 50.0);
  EXPECT_EQ(unread.GetSettings().frequency, 200.0);
  EXPECT_EQ(unread.GetSettings().type, 4);
  s.Build();
  Force_TrigoWave& f = s.F();
  EXPECT_EQ(f.GetTypeId(), 38);
  EXPECT_EQ(f.GetCategory(), kCategoryForce);
  EXPECT_TRUE(f.HasDataFlag(kDataBitGrid));
  EXPECT_TRUE(f.HasDataFlag(kDataBitParticles));
  // Host lengths become simulation lengths by the x factor, 0.01 here.
  const Force_TrigoWave::Settings& w = f.GetSettings();
  EXPECT_NEAR(w.amplitude, 0.8, 1e-15);
  EXPECT_NEAR(w.speed, 0.5, 1e-15);
  EXPECT_NEAR(w.frequency, 0.5, 1e-15);
  EXPECT_EQ(w.type, 4);
  EXPECT_EQ(w.mode, 0);
  // Without a stored 1009 the wave stands still; the host object's Init stores true.
  EXPECT_FALSE(w.animate);
  ExpectVec(w.inverseScale, {1, 1, 1}, "inverse scale");
}

// Type 0 along the object's z: mode 0 rides between 0 and a, mode 4 between -a and a, and the
// displacement leaves through the object's axes.
TEST(ForceWave, PlaneWaveRangesAlongTheObjectsZ) {
  struct Case {
    LONG mode;
    double low, high;
  };
  const Case cases[] = {{0, 0.0, 0.8}, {4, -0.8, 0.8}};
  for (const Case& c : cases) {
    WaveScene s(100.0);
    s.Set(80.0, 200.0, 0, c.mode);
    s.node->SetMg(Matrix(Vector(30, -20, 10), Vector(0, 1, 0), Vector(0, 0, 1), Vector(1, 0, 0)));  // local z = x
    s.Build();
    double low = 1e9, high = -1e9;
    for (int i = 0; i < 128; ++i) {
      // A wavelength (2 simulation units) along the object's axis, away from its origin.
      const V p{0.3 + 2.0 * i / 128.0, -0.2 + 0.37, 0.1 - 0.11};
      const V d = s.Cell(s.F(), p) / kStep;
      EXPECT_EQ(d.y, 0.0);
      EXPECT_EQ(d.z, 0.0);
      low = std::min(low, d.x);
      high = std::max(high, d.x);
    }
    EXPECT_NEAR(low, c.low, 1e-3) << c.mode;
    EXPECT_NEAR(high, c.high, 1e-3) << c.mode;
  }
}

TEST(ForceWave, CasesThatGiveNoDisplacement) {
  struct Case {
    const char* name;
    LONG type, mode;
    double wavelength;
    V q;
    bool adds;
  };
  // Amplitude 1: a spiral is off unless 1 < rho < 101.
  const Case cases[] = {
      {"spiral inside its radius", 4, 0, 2.0, {0.5, 0.3, 0}, false},
      {"spiral at its radius", 4, 0, 2.0, {0, 1, 0}, false},
      {"spiral at sigma 100", 4, 0, 2.0, {101, 0, 0}, false},
      {"spiral far away", 4, 0, 2.0, {0, -250, 0}, false},
      {"spiral between", 4, 0, 2.0, {2.1, 1.3, 0}, true},
      {"circular on its axis", 3, 0, 2.0, {0, 0, 0.4}, false},
      {"circular off it", 3, 0, 2.0, {0.3, 0.2, 0.4}, true},
      {"a frequency above 1000", 0, 4, 0.0009, {0.1, 0.2, 0.3}, false},
      {"a frequency below it", 0, 4, 0.0011, {0.1, 0.2, 0.3}, true},
      {"type 5", 5, 0, 2.0, {0.1, 0.2, 0.3}, false},
      {"type -1", -1, 0, 2.0, {0.1, 0.2, 0.3}, false},
      {"mode 11", 0, 11, 2.0, {0.1, 0.2, 0.3}, false},
  };
  for (const Case& c : cases) {
    WaveScene s;
    s.Set(1.0, c.wavelength, c.type, c.mode, 0.35);
    hostkit::SetParam(s.node, Force_TrigoWave::kParamFixedTime, GeData(0.3));
    s.Build();
    const V r = s.At(c.q);
    const double size = std::fabs(r.x) + std::fabs(r.y) + std::fabs(r.z);
    if (c.adds)
      EXPECT_GT(size, 1e-6) << c.name;
    else
      EXPECT_EQ(size, 0.0) << c.name;
  }
}

TEST(ForceWave, WaveTimeIsFixedUnlessAnimated) {
  for (const bool animate : {false, true}) {
    WaveScene s;
    s.Set(1.0, 2.0, 0, 4, 0.7);
    hostkit::SetParam(s.node, Force_TrigoWave::kParamAnimate, GeData(animate ? TRUE : FALSE));
    hostkit::SetParam(s.node, Force_TrigoWave::kParamFixedTime, GeData(0.25));
    hostkit::SetParam(s.node, Force_TrigoWave::kParamPhase, GeData(0.5));
    s.Build();
    const V q{0.1, 0.2, 0.3};
    const V early = s.At(q);
    EXPECT_EQ(s.F().GetWaveTime(), animate ? 0.5 : 0.75);
    s.scene.scene->GetFrameTime().simulatedTime = 1.3;
    const V late = s.At(q);
    EXPECT_EQ(s.F().GetWaveTime(), animate ? 1.8 : 0.75);
    if (animate)
      EXPECT_NE(early.z, late.z);
    else
      ExpectVec(late, early, "stands still", 0.0);
  }
}

// q = L / scale: the wave reads the sample's point in the object's frame, so moving the object
// moves the wave with it and a scale of 2 along z stretches it twice as long.
TEST(ForceWave, WaveInputIsTheLocalPointOverTheScale) {
  auto at = [](const V& p, const Matrix& mg, const V& scale) {
    WaveScene s;
    s.Set(1.0, 2.0, 1, 5, 0.0);  // radial swing: reads x, y and z
    s.node->SetMg(mg);
    hostkit::SetParam(s.node, Force_TrigoWave::kParamScale, GeData(ToVector(scale)));
    s.Build();
    return s.Cell(s.F(), p);
  };
  const V p{0.3, 0.45, 0.21};
  const V reference = at(p, Matrix(), {1, 1, 1});
  EXPECT_GT(std::fabs(reference.x) + std::fabs(reference.z), 1e-4);
  ExpectVec(at(p + V{5, -3, 0.5}, MatrixMove(Vector(5, -3, 0.5)), {1, 1, 1}), reference, "moved object", 1e-12);
  ExpectVec(at(V{p.x, p.y, 2 * p.z}, Matrix(), {1, 1, 2}), reference, "scaled along z", 1e-12);
}

// A zero wave scale and every division by rho or phi: no term reaches an accumulator as NaN.
TEST(ForceWave, ZeroScaleAndDivisionsByZeroStayFinite) {
  // A zero scale component takes that axis out of the wave input.
  auto at = [](LONG type, const V& scale, const V& p) {
    WaveScene s;
    s.Set(1.0, 2.0, type, 5, 0.0);
    hostkit::SetParam(s.node, Force_TrigoWave::kParamScale, GeData(ToVector(scale)));
    s.Build();
    return s.Cell(s.F(), p);
  };
  for (const LONG type : {0, 1, 3}) {
    const V flat = at(type, {0, 1, 1}, {0.1, 0.2, 0.3});
    EXPECT_TRUE(Finite(flat)) << type;
    ExpectVec(flat, at(type, {1, 1, 1}, {0.0, 0.2, 0.3}), "zero x scale", 1e-15);
    EXPECT_GT(std::fabs(flat.x) + std::fabs(flat.y) + std::fabs(flat.z), 0.0) << type;
  }
  // The axis (rho = 0) and a ring's crest (phi = 0 where rho = v T) for every type and mode.
  const V points[] = {{0, 0, 0}, {0, 0, 0.37}, {0.6, 0.8, 0.0}, {0.3, 0.4, 0.1}, {1e-300, 0, 0}};
  for (LONG type = 0; type <= 4; ++type)
    for (LONG mode = 0; mode <= 10; ++mode) {
      WaveScene s;
      s.Set(1.0, 2.0, type, mode, 1.0);
      hostkit::SetParam(s.node, Force_TrigoWave::kParamFixedTime, GeData(0.5));
      s.Build();
      for (const V& q : points) {
        const V r = s.At(q);
        EXPECT_TRUE(Finite(r)) << "type " << type << " mode " << mode << " at " << q.x << ", " << q.y << ", " << q.z;
      }
    }
}

TEST(ForceWave, ParticlesBodiesAndConstraints) {
  WaveScene s;
  s.Set(1.0, 2.0, 0, 4, 0.0);
  BaseObject* probe = s.scene.Add(kProbeNode, "probe");
  hostkit::AddToList(s.node, kForceParamConstraints, probe);
  BaseObject* groupNode = s.scene.Add(kGroupNode, "group");
  s.Build();
  auto* group = s.scene.As<ParticleGroup>(groupNode);
  TolumParticle* p = group->NewParticle(2);
  const V at{0.1, 0.2, 0.3};
  const V cell = s.Cell(s.F(), at, 0.5);
  EXPECT_GT(std::fabs(cell.z), 0.0);
  ExpectVec(s.Particle(s.F(), group, 0, at, 0.5), cell, "a particle as a cell");
  EXPECT_EQ(s.scene.As<ProbeConstraint>(probe)->seen, p);
  ExpectVec(s.Particle(s.F(), group, 2, at), {}, "no such particle", 0.0);
  ExpectVec(s.Particle(s.F(), nullptr, -1, at), {}, "rigid body", 0.0);
  hostkit::SetParam(probe, kParamProbeAnswer, GeData(FALSE));
  s.scene.As<ProbeConstraint>(probe)->ReadParameters(0);
  ExpectVec(s.Particle(s.F(), group, 0, at), {}, "constraint says no", 0.0);
}

}  // namespace

/*
 * Builds small particle groups by hand, runs the stream over them and compares what comes out with
 * values worked out in the test. Most checks take one route: fill a settings record, construct a
 * stream, drain it into records of floats keyed by channel name, compare. The channel list, the
 * flag word and the particle count are read straight from the stream, without draining it.
 * Streams, links and constraint lists hold plain pointers, so groups, properties, gradients and
 * constraints are declared before the settings and streams that use them and die after them.
 */
#include "krakatoa/krakatoa_particle_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "constraints/constraint.h"
#include "core/scene.h"
#include "host/gradient.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

using Stream = Krakatoa_Tolum_ParticleStream;

// One particle's channels by name, read back from the buffer.
using Record = std::map<std::string, std::vector<float>>;

// Finds each channel by the offset and arity the stream declared, so a test need not know the
// buffer's layout. Elements are taken as four-byte floats; a channel of another width would be
// misread here.
Record Read(const Stream& s, const std::vector<char>& buffer) {
  Record r;
  for (const auto& c : s.channels()) {
    std::vector<float> v(std::size_t(c.arity));
    std::memcpy(v.data(), buffer.data() + c.offset, v.size() * 4);
    r[c.name] = v;
  }
  return r;
}

// Every particle the stream delivers.
std::vector<Record> Drain(Stream& s) {
  // Ends at the first false from the stream, so the number of records is the number of particles
  // delivered, whatever ParticleCount says.
  std::vector<Record> out;
  std::vector<char> buffer(s.buffer_size());
  while (s.GetNextParticle(buffer.data())) {
    out.push_back(Read(s, buffer));
    // Cleared after each read, so a channel the next particle failed to write would show as 0 and
    // not as its predecessor's value.
    std::fill(buffer.begin(), buffer.end(), 0);
  }
  return out;
}

std::vector<std::string> Names(const Stream& s) {
  std::vector<std::string> n;
  for (const auto& c : s.channels()) n.push_back(c.name);
  return n;
}

// Particles sit at x0, x0 + 1 and so on, with y 2 and z 3, so an x value tells both the group and
// the place within it. The caller keeps the returned pointer alive, since the stream's group list
// holds bare pointers.
std::unique_ptr<ParticleGroup> Group(LONG type, int count, double x0 = 0.0, TolumScene* scene = nullptr) {
  auto g = std::make_unique<ParticleGroup>(nullptr, scene);
  for (int i = 0; i < count; ++i) {
    TolumParticle* p = g->NewParticle(type);
    p->SetPosition(Vec3D<double>{x0 + i, 2.0, 3.0});
  }
  return g;
}

// A particle property as the scene finds it for a property node.
std::unique_ptr<iProperty> PropertyLink(std::int32_t id) {
  auto p = std::make_unique<iProperty>(nullptr, nullptr);
  p->propertyId = id;
  return p;
}

// Multiplies by a fixed factor and counts its calls.
class FactorConstraint : public Constraint {
 public:
  // Factors are picked per test so that the product shows which constraints of a chain ran: 3 or 7
  // left in a result means that one was called.
  explicit FactorConstraint(double f) : factor(f) {}
  bool EvaluateParticle(const Vec3D<double>&, double& value, void* owner, LONG thread, TolumParticle*) override {
    ++calls;
    // Kept to show that the stream hands itself over as owner during evaluation, as it does when
    // preparing.
    lastOwner = owner;
    // The value is changed in place, so factors build up along a chain: 4 through 0.5 is 2, and
    // through 0 after that is 0.
    value *= factor;
    return true;
  }
  void Prepare(void* owner) override { prepared = owner; }
  void Finish() override { ++finished; }
  double factor;
  int calls = 0, finished = 0;
  void* prepared = nullptr;
  void* lastOwner = nullptr;
};

// Empty groups stand between filled ones and read different types, so the walk has to pass over
// them in the middle of the stream. The live count is 2 + 3 + 1 = 6.
TEST(KrakatoaParticleStream, GroupsWithoutParticlesAreSkippedAndEachParticleComesOnce) {
  auto a = Group(0, 2, 0.0), empty1 = Group(0, 0), b = Group(2, 3, 10.0), empty2 = Group(2, 0), c = Group(1, 1, 20.0);
  // Particles of other types than the one read do not count.
  a->NewParticle(1);
  std::vector<ParticleGroup*> groups{a.get(), empty1.get(), b.get(), empty2.get(), c.get()};
  std::vector<LONG> types{0, 0, 2, 2, 1};
  Stream s(groups, types, KrakatoaChannelSettings());
  EXPECT_EQ(s.ParticleCount(), 6);
  const std::vector<Record> all = Drain(s);
  std::vector<float> xs;
  // The minus undoes the mirroring, giving back the x values the groups were built with.
  for (const Record& r : all) xs.push_back(-r.at("Position")[0]);
  EXPECT_EQ(xs, (std::vector<float>{0, 1, 10, 11, 12, 20}));
}

// Covers the lists that yield nothing or only part of their entries: no groups, too few types, a
// null group and a type nobody has made particles of.
TEST(KrakatoaParticleStream, NoGroupsGiveAnEmptyStream) {
  std::vector<ParticleGroup*> groups;
  std::vector<LONG> types;
  Stream s(groups, types, KrakatoaChannelSettings());
  EXPECT_EQ(s.ParticleCount(), 0);
  std::vector<char> buffer(s.buffer_size());
  EXPECT_FALSE(s.GetNextParticle(buffer.data()));
  // A type list shorter than the group list counts the extra groups as empty.
  auto g = Group(0, 2);
  std::vector<ParticleGroup*> one{g.get()};
  Stream t(one, types, KrakatoaChannelSettings());
  EXPECT_EQ(t.ParticleCount(), 0);
  // Null groups and types without a factory hold nothing; the groups after them still count.
  std::vector<ParticleGroup*> odd{nullptr, g.get(), g.get()};
  // The same group is listed under type 7 and again under type 0. Only the second listing
  // contributes, so the count is 2 and not 4.
  std::vector<LONG> oddTypes{0, 7, 0};
  Stream u(odd, oddTypes, KrakatoaChannelSettings());
  EXPECT_EQ(u.ParticleCount(), 2);
  EXPECT_EQ(Drain(u).size(), 2u);
}

// Channels are fixed at construction, so no particles are needed here. Names are compared as an
// ordered list, which pins the order of declaration too. Position, velocity and normal have no bit
// in the flag word: that is why phong adds a channel yet leaves the flags at 0x02, while colour
// gives 0x01 + 0x02 = 0x03.
TEST(KrakatoaParticleStream, ChannelsFollowTheSettings) {
  auto scalar = PropertyLink(ParticlePropertyId::Density);
  // A factor of 1 changes no value; only its presence in the list matters for the absorption case.
  FactorConstraint k(1.0);
  struct Case {
    const char* what;
    std::function<void(KrakatoaChannelSettings&)> set;
    std::vector<std::string> channels;
    ULONG flags;
  };
  const std::vector<std::string> base{"Position", "Velocity", "Emission"};
  const Case cases[] = {
      {"defaults", [](KrakatoaChannelSettings&) {}, base, 0x02},
      {"colour not white", [](KrakatoaChannelSettings& s) { s.color = Vec3D<double>{1, 0.5, 1}; },
       {"Position", "Velocity", "Color", "Emission"}, 0x03},
      {"colour mode 1", [](KrakatoaChannelSettings& s) { s.colorMode = 1; },
       {"Position", "Velocity", "Color", "Emission"}, 0x03},
      {"phong", [](KrakatoaChannelSettings& s) { s.shaderIsPhong = true; },
       {"Position", "Velocity", "Normal", "Emission"}, 0x02},
      {"absorption constraint", [&](KrakatoaChannelSettings& s) { s.absorptionConstraints = {&k}; },
       {"Position", "Velocity", "Emission", "Absorption"}, 0x06},
      {"every link",
       [&](KrakatoaChannelSettings& s) {
         // One property serves all seven links, as the channel list depends on a link being set
         // and not on what it reads. Emission is there by default and Normal comes with phong,
         // which makes eleven channels and all eight flag bits.
         s.colorLink.scalar = s.absorptionLink.scalar = s.densityLink.scalar = s.lightingLink.scalar =
             s.eccentricityLink.scalar = s.specularLevelLink = s.specularPowerLink = scalar.get();
         s.shaderIsPhong = true;
       },
       {"Position", "Velocity", "Color", "Normal", "Emission", "Absorption", "Density", "Lighting", "Eccentricity",
        "SpecularLevel", "SpecularPower"},
       0xff},
  };
  std::vector<ParticleGroup*> groups;
  std::vector<LONG> types;
  for (const Case& c : cases) {
    // Made afresh for each case, so one case's changes do not leak into the next.
    KrakatoaChannelSettings settings;
    c.set(settings);
    Stream s(groups, types, settings);
    EXPECT_EQ(Names(s), c.channels) << c.what;
    EXPECT_EQ(s.GetChannelFlags(), c.flags) << c.what;
  }
}

// Runs one particle through each colour mode. The particle's own colour, the linked vector, the
// gradient and the settings' colour all differ, so the result names its source.
TEST(KrakatoaParticleStream, ColourSources) {
  auto g = Group(0, 1);
  TolumParticle* p = g->GetFactory(0)->GetParticle(0);
  p->SetVector(Vec3D<double>{0.1, 0.2, 0.3}, ParticlePropertyId::Color);
  p->SetScalar(0.75, ParticlePropertyId::Density);
  p->SetVector(Vec3D<double>{0.4, 0.5, 0.6}, ParticlePropertyId::Vorticity);
  auto scalar = PropertyLink(ParticlePropertyId::Density);
  auto vector = PropertyLink(ParticlePropertyId::Vorticity);
  // A ramp from 0 to 1 over its length, so the grey read from it equals the position looked up and
  // the expected value can be checked by hand.
  Gradient ramp;
  ramp.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  ramp.InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  // Done here because the settings take the gradient as a pointer to const; the ramp has to be
  // ready before a stream samples it.
  ramp.InitRender(nullptr);
  // Not white, so the Color channel is declared even in mode 0 and the lookup by name below finds
  // it. It is also the fallback expected when mode 2 lacks a usable link or gradient.
  const Vec3D<double> own{0.9, 0.8, 0.7};
  struct Case {
    const char* what;
    LONG mode;
    const iProperty* scalar;
    const iProperty* vector;
    const Gradient* gradient;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"mode 0", 0, scalar.get(), nullptr, &ramp, {0.9f, 0.8f, 0.7f}},
      {"mode 1: particle colour", 1, nullptr, nullptr, nullptr, {0.1f, 0.2f, 0.3f}},
      {"mode 2 without link", 2, nullptr, nullptr, &ramp, {0.9f, 0.8f, 0.7f}},
      {"mode 2 scalar without gradient", 2, scalar.get(), nullptr, nullptr, {0.9f, 0.8f, 0.7f}},
      // 0.75 ramped between low 0.5 and high 1.0: 0.5 on the gradient.
      {"mode 2 scalar with gradient", 2, scalar.get(), nullptr, &ramp, {0.5f, 0.5f, 0.5f}},
      {"mode 2 vector", 2, nullptr, vector.get(), nullptr, {0.4f, 0.5f, 0.6f}},
  };
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  for (const Case& c : cases) {
    KrakatoaChannelSettings settings;
    settings.color = own;
    settings.colorMode = c.mode;
    settings.colorLink = {c.scalar, c.vector};
    settings.colorGradient = c.gradient;
    settings.colorLow = 0.5;
    settings.colorHigh = 1.0;
    Stream s(groups, types, settings);
    const std::vector<Record> all = Drain(s);
    ASSERT_EQ(all.size(), 1u);
    const std::vector<float>& got = all[0].at("Color");
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[std::size_t(k)], c.expected[std::size_t(k)], 1e-6) << c.what;
  }
}

TEST(KrakatoaParticleStream, EmissionAbsorptionDensityAndEccentricity) {
  auto g = Group(0, 2);
  TolumParticle* with = g->GetFactory(0)->GetParticle(0);
  // The root of 0 + 9 + 16 is 5. From it follow density 5 / 2 = 2.5, eccentricity 5 / 5 = 1 and
  // emission 5 / 10 = 0.5 times the colour.
  with->SetVector(Vec3D<double>{0.0, 3.0, 4.0}, ParticlePropertyId::Vorticity);  // length 5
  with->SetVector(Vec3D<double>{0.2, 0.3, 0.4}, ParticlePropertyId::Color);
  auto color = PropertyLink(ParticlePropertyId::Color);
  auto vorticity = PropertyLink(ParticlePropertyId::Vorticity);
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  // The length of (1, 1, 1), which takes the place of a missing vector in the density and
  // eccentricity cases.
  const float root3 = std::sqrt(3.0f);
  struct Case {
    const char* what;
    std::function<void(KrakatoaChannelSettings&)> set;
    const char* channel;
    std::vector<float> first, second;  // the particle with the property, the one without
  };
  const Case cases[] = {
      {"emission link to the colour: as it is",
       [&](KrakatoaChannelSettings& s) {
         s.emissionColor = Vec3D<double>{1, 1, 1};
         s.emissionLink.vector = color.get();
         // Makes the linked vector the emission itself. Left unset, as in the next case, only the
         // vector's length counts and scales the emission colour.
         s.emissionVectorIsColor = true;
       },
       "Emission", {0.2f, 0.3f, 0.4f}, {1, 1, 1}},
      {"emission link to another vector: length over high times the colour",
       [&](KrakatoaChannelSettings& s) {
         // For the second particle this colour is used twice: its length, the root of 0.25 + 1 or
         // about 1.118, over 10 gives 0.1118, which then scales the colour to about (0.056, 0.112,
         // 0).
         s.emissionColor = Vec3D<double>{0.5, 1, 0};
         s.emissionHigh = 10.0;
         s.emissionLink.vector = vorticity.get();
       },
       // Without the property the emission colour stands in for the vector.
       "Emission", {0.25f, 0.5f, 0}, {0.5f * std::sqrt(1.25f) / 10, std::sqrt(1.25f) / 10, 0}},
      {"emission high 0 gives no emission",
       [&](KrakatoaChannelSettings& s) {
         s.emissionColor = Vec3D<double>{0.5, 1, 0};
         s.emissionHigh = 0.0;
         s.emissionLink.vector = vorticity.get();
       },
       "Emission", {0, 0, 0}, {0, 0, 0}},
      {"absorption vector link, default the colour",
       [&](KrakatoaChannelSettings& s) {
         s.absorptionColor = Vec3D<double>{0.1, 0.1, 0.1};
         s.absorptionLink.vector = vorticity.get();
       },
       "Absorption", {0, 3, 4}, {0.1f, 0.1f, 0.1f}},
      {"density vector link: a missing property gives the root of 3",
       [&](KrakatoaChannelSettings& s) {
         s.densityNormaliser = 2.0f;
         s.densityLink.vector = vorticity.get();
       },
       "Density", {2.5f}, {root3}},
      {"density normaliser 0 gives 0",
       [&](KrakatoaChannelSettings& s) {
         s.densityNormaliser = 0.0f;
         s.densityLink.vector = vorticity.get();
       },
       "Density", {0}, {0}},
      {"lighting normaliser 0 gives 0",
       [&](KrakatoaChannelSettings& s) {
         s.lightingNormaliser = 0.0f;
         s.lightingLink.vector = vorticity.get();
       },
       "Lighting", {0}, {0}},
      {"eccentricity vector link: missing counts as (1, 1, 1)",
       [&](KrakatoaChannelSettings& s) {
         s.eccentricityNormaliser = 5.0f;
         s.eccentricityLink.vector = vorticity.get();
       },
       "Eccentricity", {1}, {root3 / 5}},
      {"eccentricity normaliser 0 gives 0",
       [&](KrakatoaChannelSettings& s) {
         s.eccentricityNormaliser = 0.0f;
         s.eccentricityLink.vector = vorticity.get();
       },
       "Eccentricity", {0}, {0}},
      {"specular level: missing scalar is 1",
       [&](KrakatoaChannelSettings& s) { s.specularLevelLink = color.get(); }, "SpecularLevel", {1}, {1}},
  };
  // In the last case the link names the colour, which the first particle holds as a vector. A
  // scalar read does not find it, so both particles are expected to give 1.
  for (const Case& c : cases) {
    KrakatoaChannelSettings settings;
    c.set(settings);
    Stream s(groups, types, settings);
    const std::vector<Record> all = Drain(s);
    // An assertion that stops the test, because the loop below indexes both records.
    ASSERT_EQ(all.size(), 2u) << c.what;
    for (std::size_t k = 0; k < c.first.size(); ++k) {
      EXPECT_NEAR(all[0].at(c.channel)[k], c.first[k], 1e-6) << c.what;
      EXPECT_NEAR(all[1].at(c.channel)[k], c.second[k], 1e-6) << c.what;
      // A division by a normaliser of 0 would surface here as infinity or not-a-number.
      EXPECT_TRUE(std::isfinite(all[1].at(c.channel)[k])) << c.what;
    }
  }
}

// Follows values through lists of constraints: which are called, with which owner, where a chain
// stops and how often each is finished.
TEST(KrakatoaParticleStream, ConstraintChains) {
  auto g = Group(0, 1);
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  // Declared outside the scopes below because the settings records still call Finish on them when
  // they are destroyed.
  FactorConstraint half(0.5), zero(0.0), off(3.0), after(7.0);
  off.SetState(kStateEnabled, false);
  {
    // The scope destroys the stream and this record before the finish count is read. The factor
    // 0.5 stands in two lists, and two records hold those lists, hence four calls.
    KrakatoaChannelSettings settings;
    settings.density = 4.0f;
    // The disabled one is passed over; the zero ends the chain before the last.
    settings.densityConstraints = {&half, &off, &zero, &after};
    settings.emissionColor = Vec3D<double>{1, 1, 1};
    // Had the disabled factor 3 been applied, emission would be 1.5 and not 0.5. The list has no
    // zero, so it shows the skipping apart from the early stop.
    settings.emissionConstraints = {&half, &off};
    Stream s(groups, types, settings);
    // Checked before draining, as preparation belongs to the constructor.
    EXPECT_EQ(half.prepared, &s);
    const std::vector<Record> all = Drain(s);
    EXPECT_EQ(all[0].at("Density")[0], 0.0f);
    EXPECT_EQ(all[0].at("Emission"), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(off.calls, 0);
    EXPECT_EQ(after.calls, 0);
    EXPECT_EQ(half.lastOwner, &s);
  }
  // The stream's copy and the caller's record each finish their constraints, once per list.
  EXPECT_EQ(half.finished, 4);
  {
    // A list whose first entry is null is no chain.
    KrakatoaChannelSettings settings;
    settings.density = 4.0f;
    settings.densityConstraints = {nullptr};
    Stream s(groups, types, settings);
    EXPECT_EQ(Drain(s)[0].at("Density")[0], 4.0f);
  }
}

// Mirroring is checked together with the scale to world size and the division of velocity by the
// time step, both of which come from the group's scene.
TEST(KrakatoaParticleStream, PositionsVelocitiesAndNormalsAreMirrored) {
  TolumScene scene;
  scene.UpdateDomain(1000.0, 2.0, 0.5);
  // Read after UpdateDomain, so the expected positions use the same scale the stream finds in the
  // scene.
  const Vec3D<double> toWorld = scene.GetDomain().sizeOverExtent;
  struct Case {
    const char* what;
    TolumScene* scene;
    double step;
    Vec3D<double> scale;
    double divisor;
  };
  // With a step of 0.5 the velocity (0.5, 1, -1.5) becomes (-1, -2, 3). A step of 0 must not
  // divide, and a group without a scene has no step to divide by, so both give (-0.5, -1, 1.5).
  const Case cases[] = {
      {"no scene", nullptr, 0.5, {1, 1, 1}, 1.0},
      {"scene", &scene, 0.5, toWorld, 0.5},
      {"scene before any step", &scene, 0.0, toWorld, 1.0},
  };
  for (const Case& c : cases) {
    // Set in every case because the scene is shared, and before the stream is built.
    scene.GetFrameTime().step = c.step;
    auto g = Group(3, 1, 0.0, c.scene);
    TolumParticle* p = g->GetFactory(3)->GetParticle(0);
    p->SetPosition(Vec3D<double>{1.0, -2.0, 3.0});
    p->SetVelocity(Vec3D<double>{0.5, 1.0, -1.5});
    p->SetVector(Vec3D<double>{0.0, 0.6, 0.8}, ParticlePropertyId::Normal);
    std::vector<ParticleGroup*> groups{g.get()};
    std::vector<LONG> types{3};
    KrakatoaChannelSettings settings;
    settings.shaderIsPhong = true;
    Stream s(groups, types, settings);
    const Record r = Drain(s).at(0);
    // Compared with a small tolerance, since the scale may round. The velocities are halves and
    // whole numbers that a float holds exactly, so they are compared for equality.
    EXPECT_FLOAT_EQ(r.at("Position")[0], float(-1.0 * c.scale.x)) << c.what;
    EXPECT_FLOAT_EQ(r.at("Position")[1], float(2.0 * c.scale.y)) << c.what;
    EXPECT_FLOAT_EQ(r.at("Position")[2], float(-3.0 * c.scale.z)) << c.what;
    EXPECT_EQ(r.at("Velocity"), (std::vector<float>{float(-0.5 / c.divisor), float(-1.0 / c.divisor),
                                                    float(1.5 / c.divisor)}))
        << c.what;
    // Only the sign changes: a normal is a direction and takes neither the scale nor the step.
    // Comparing -0 with 0 counts as equal.
    EXPECT_EQ(r.at("Normal"), (std::vector<float>{-0.0f, -0.6f, -0.8f})) << c.what;
  }
  // Without the property the normal is (0, 1, 0), mirrored.
  auto g = Group(0, 1);
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  KrakatoaChannelSettings settings;
  settings.shaderIsPhong = true;
  Stream s(groups, types, settings);
  EXPECT_EQ(Drain(s).at(0).at("Normal"), (std::vector<float>{-0.0f, -1.0f, -0.0f}));
}


// With chunks of 64, the 190 particles fill two chunks and part of a third, and the group boundary
// at index 150 falls inside that third one.
TEST(KrakatoaParticleStream, EachParticleAnswersWithItsOwnEntriesWhateverTheirLayout) {
  // Particles whose entries sit at other places, or are missing, follow one another over more than
  // one batch and across a group boundary: none may take the place or value of the one before.
  auto a = Group(0, 150), b = Group(0, 40, 1000.0);
  std::vector<double> density, colourY;
  for (ParticleGroup* g : {a.get(), b.get()})
    for (std::int32_t i = 0; i < g->GetFactory(0)->LiveCount(); ++i) {
      TolumParticle* p = g->GetFactory(0)->GetParticle(i);
      // The size of the list is the particle's stream index. The sum runs through 0, 3, 1, 4, 2
      // and repeats, in both groups, so neighbours never share a layout.
      const int layout = (i * 7 + int(density.size())) % 5;
      if (layout == 1 || layout == 3) p->SetScalar(0.25, ParticlePropertyId::Radius);  // before density
      if (layout >= 2) p->SetScalar(0.5, ParticlePropertyId::Temperature);           // after it
      // Stream index plus a half: different for each particle, and exact as a float, so a value
      // carried over from another particle cannot pass.
      if (layout != 4) p->SetScalar(double(density.size()) + 0.5, ParticlePropertyId::Density);
      if (layout == 2) p->SetVector(Vec3D<double>{1, 1, 1}, ParticlePropertyId::Color);
      if (layout != 1) p->SetVector(Vec3D<double>{0, double(i), 0}, ParticlePropertyId::Vorticity);
      // Comes after the other uses of the size, as the push moves the index on. The 3 and the 9
      // below must match the density and colour set further down, which stand in for a missing
      // property.
      density.push_back(layout != 4 ? double(density.size()) + 0.5 : 3.0);
      colourY.push_back(layout != 1 ? double(i) : 9.0);
    }
  auto densityLink = PropertyLink(ParticlePropertyId::Density);
  auto vorticityLink = PropertyLink(ParticlePropertyId::Vorticity);
  KrakatoaChannelSettings settings;
  settings.densityLink.scalar = densityLink.get();
  settings.density = 3.0;
  settings.colorMode = 2;
  settings.colorLink.vector = vorticityLink.get();
  settings.color = Vec3D<double>{9, 9, 9};
  std::vector<ParticleGroup*> groups{a.get(), b.get()};
  std::vector<LONG> types{0, 0};
  Stream s(groups, types, settings);
  const std::vector<Record> all = Drain(s);
  ASSERT_EQ(all.size(), density.size());
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].at("Density")[0], float(density[k])) << k;
    EXPECT_EQ(all[k].at("Color")[1], float(colourY[k])) << k;
  }
}
}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING

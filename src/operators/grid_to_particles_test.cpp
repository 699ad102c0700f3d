/*
 * Runs the operator on small scenes and compares the particles' properties afterwards. A test
 * creates a Scene, links a source and a target, calls Build, then fills the grids and adds
 * particles, and Run puts the operator through the worker pool. Particles start with marker
 * values, so one that was passed over can be told from one that was written. The cases cover the
 * choice of particle type, the conversion between kinds, groups played from a cache, volumes,
 * constraints, empty groups, and equal results for different worker counts and chunk orders.
 */
#include "operators/grid_to_particles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "constraints/constraint_per_particle.h"
#include "geometry/volume_mesh.h"
#include "particles/particle_group.h"
#include "particles/played_replacements.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kGroupNode = 1300036;
constexpr LONG kScalarProperty = 1300037;
constexpr LONG kVectorProperty = 1300038;
constexpr LONG kStateProperty = 13000391;
constexpr LONG kVolumeNode = 1028106;
constexpr LONG kOperatorNode = 1300138;
constexpr LONG kAttributeNode = 1300092;  // "PCS::Attribute"
constexpr LONG kPropertyGateNode = 1300093;  // "PCS::Property"

// Property ids of the vocabulary: a scalar, a vector and a state.
constexpr std::int32_t kScalarId = 3, kVectorId = 27, kStateId = 52;

const std::vector<EngineClassRow>& Rows() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid for
  // each scene.
  static const std::vector<EngineClassRow> rows = [] {
    std::vector<EngineClassRow> r(std::begin(kRows), std::end(kRows));
    r.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
    r.push_back({kScalarProperty, MakeEngineObject<Property<double>>});
    r.push_back({kVectorProperty, MakeEngineObject<Property<Vec3D<double>>>});
    r.push_back({kStateProperty, MakeEngineObject<Property<bool>>});
    r.push_back({kVolumeNode, MakeEngineObject<VolumeMesh>});
    r.push_back({kOperatorNode, MakeEngineObject<GridToParticles>});
    r.push_back({kAttributeNode, MakeEngineObject<ParticleConstraint_Attribute>});
    r.push_back({kPropertyGateNode, MakeEngineObject<ParticleConstraint_Property>});
    return r;
  }();
  return rows;
}

// A 12-cell solver box at cell size 0.1, one group and the operator; the caller links a source and
// a target and adds particles after Build.
struct Scene {
  explicit Scene(LONG threads = 1) : s(Rows()) {
    s.scene->SetThreads(threads);
    solver = s.AddSolver("box");
    group = s.Add(kGroupNode, "group");
    node = s.Add(kOperatorNode, "to particles");
  }
  // Creates a property node with the given id and links it as the operator's target. The operator
  // picks the kind of value from the id and not from the node type, so callers pass a matching
  // pair, such as kVectorProperty with kVectorId.
  BaseObject* Target(LONG type, std::int32_t id) {
    BaseObject* p = s.Add(type, "property");
    hostkit::SetParam(p, iProperty::kParamPropertyId, GeData(LONG(id)));
    hostkit::SetLinkParam(node, GridToParticles::kParamProperty, p);
    return p;
  }
  void Source(BaseObject* op) { hostkit::SetLinkParam(node, GridToParticles::kParamSource, op); }
  // The default flag 1 selects particle type 0, the default type of Particle below. The group
  // joins the list only here, so an entry that a test adds earlier comes before it.
  void Build(LONG flags = 1) {
    hostkit::AddToList(node, GridToParticles::kParamGroups, group, flags);
    s.Build();
  }
  GridToParticles& Op() { return *s.As<GridToParticles>(node); }
  ParticleGroup& Group() { return *s.As<ParticleGroup>(group); }
  // A passive particle holding the three target properties.
  TolumParticle* Particle(const V& at, LONG type = 0) {
    TolumParticle* p = Group().NewParticle(type);
    p->SetPosition(at);
    // The marker -7 lies outside the ranges of the channels used here, so a particle that was not
    // written cannot pass for a written one. The state starts as true, so a written false shows.
    p->SetScalar(-7.0, kScalarId);
    p->SetVector(V{-7, -7, -7}, kVectorId);
    p->SetState(true, kStateId);
    return p;
  }
  // Execute returns at once on an operator that is not dirty, so the mark is set before each run;
  // a second run on the same scene then writes again.
  void Run() {
    Op().MarkDirty(false);
    RunPool(Op(), s.scene->GetThreadCount());
  }

  OpScene s;
  BaseObject* solver = nullptr;
  BaseObject* group = nullptr;
  BaseObject* node = nullptr;
};

// The box measures 12 * 0.1 = 1.2 along each axis, so 0.55 falls near its middle and 5.0 far
// beyond it.
const V kInside{0.55, 0.55, 0.55};
const V kOutside{5.0, 5.0, 5.0};

TEST(GridToParticles, EntryFlagsSelectTheParticleType) {
  struct Case {
    LONG flags, type;
  };
  // The combined flags pin the order in which the bits are tested: 3 and 6 must give type 2
  // although another bit is set, and 5 must give 0 and not 1.
  for (const Case c : {Case{0, -1}, Case{-1, -1}, Case{1, 0}, Case{2, 2}, Case{3, 2}, Case{4, 1}, Case{5, 0},
                       Case{8, 3}, Case{6, 2}}) {
    EXPECT_EQ(GridToParticles::TypeOfEntryFlags(c.flags), c.type) << c.flags;
  }
  // An entry without flags is ignored; without any entry the links fail.
  Scene none;
  none.Build(0);
  EXPECT_TRUE(none.Op().GetPorts().groups.empty());
  Scene both;
  both.Build(3);
  ASSERT_EQ(both.Op().GetPorts().groups.size(), 1u);
  EXPECT_EQ(both.Op().GetPorts().types[0], 2);
  Scene empty;
  // Builds the inner scene directly, because Scene::Build would add the group and the list would
  // no longer be empty.
  empty.s.Build();
  EXPECT_FALSE(empty.Op().ResolveLinks(0));
}

// Sources of each kind into targets of each kind, inside and outside the source's grid.
TEST(GridToParticles, WritesTheSampleConvertedToTheTargetKind) {
  enum Source { kScalarSrc, kVectorSrc, kSolverSrc };
  struct Case {
    const char* name;
    Source source;
    LONG targetNode;
    double value;  // the channel's uniform value (each component for vectors)
  };
  // Each channel is filled with one uniform value, so the expected sample does not depend on where
  // in a cell the particle lies. For vectors the value goes into each component: 0.5 gives a
  // length of sqrt(0.75), about 0.866.
  const Case cases[] = {
      {"scalar into scalar", kScalarSrc, kScalarProperty, 0.25},
      {"scalar into vector", kScalarSrc, kVectorProperty, 0.25},
      {"scalar into state", kScalarSrc, kStateProperty, 0.25},
      {"zero scalar into state", kScalarSrc, kStateProperty, 0.0},
      {"vector into scalar", kVectorSrc, kScalarProperty, 0.5},
      {"vector into vector", kVectorSrc, kVectorProperty, 0.5},
      {"zero vector into state", kVectorSrc, kStateProperty, 0.0},
      {"solver velocity into vector", kSolverSrc, kVectorProperty, 0.0},
  };
  for (const Case& c : cases) {
    Scene s;
    BaseObject* source = nullptr;
    if (c.source == kScalarSrc) source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
    if (c.source == kVectorSrc) source = s.s.AddVectorChannel("vector", -1.0, 1.0);
    if (c.source == kSolverSrc) source = s.solver;
    ASSERT_NE(source, nullptr) << c.name;
    s.Source(source);
    const std::int32_t id = c.targetNode == kScalarProperty ? kScalarId : c.targetNode == kVectorProperty ? kVectorId : kStateId;
    s.Target(c.targetNode, id);
    s.Build();
    V u{c.value, c.value, c.value};
    if (c.source == kScalarSrc) s.s.Scalar(source)->GetGrid(0)->Fill(c.value);
    if (c.source == kVectorSrc)
      for (int a = 0; a < 3; ++a) s.s.Vector3(source)->GetGrid(a)->Fill(c.value);
    // The solver case does not use the table's value. It sets a uniform velocity and takes the
    // expected vector from the solver's own channel at the same point; the check on its length
    // makes sure that the comparison is not between zeros.
    if (c.source == kSolverSrc) {
      s.s.Solver(source)->SetUniformVelocity(V{1, 2, 3});
      u = s.s.Solver(source)->GetVelocityChannel()->Sample(kInside);
      ASSERT_GT(Length(u), 0.0) << c.name;
    }
    TolumParticle* in = s.Particle(kInside);
    TolumParticle* out = s.Particle(kOutside);
    s.Run();
    // Mirrors the operator's conversion: a scalar stands for its own length and fills all three
    // components, while a vector gives its length to a scalar or a state.
    const double len = c.source == kScalarSrc ? c.value : Length(u);
    const V vec = c.source == kScalarSrc ? V{c.value, c.value, c.value} : u;
    if (c.targetNode == kScalarProperty) {
      EXPECT_DOUBLE_EQ(in->GetScalar(0.0, kScalarId), len) << c.name;
    }
    if (c.targetNode == kVectorProperty) {
      V got;
      ASSERT_TRUE(in->GetVectorIfPresent(kVectorId, got)) << c.name;
      for (int a = 0; a < 3; ++a) EXPECT_DOUBLE_EQ(got[a], vec[a]) << c.name;
    }
    // The particle begins with true, so the zero cases are the ones in which the write changes the
    // state.
    if (c.targetNode == kStateProperty) {
      EXPECT_EQ(in->GetState(false, kStateId), len != 0.0) << c.name;
    }
    // Outside the grid the particle keeps every value.
    EXPECT_EQ(out->GetScalar(0.0, kScalarId), -7.0) << c.name;
    V kept;
    ASSERT_TRUE(out->GetVectorIfPresent(kVectorId, kept));
    EXPECT_EQ(kept, (V{-7, -7, -7})) << c.name;
    EXPECT_TRUE(out->GetState(false, kStateId)) << c.name;
  }
}

// Outside a played frame the operator uses the setters that write only a property already there,
// so a particle inside the grid but without the property must not gain it.
TEST(GridToParticles, AParticleWithoutTheTargetPropertyIsLeftAlone) {
  Scene s;
  BaseObject* source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
  s.Source(source);
  s.Target(kScalarProperty, kScalarId);
  s.Build();
  s.s.Scalar(source)->GetGrid(0)->Fill(0.5);
  TolumParticle* bare = s.Group().NewParticle(0);
  bare->SetPosition(kInside);
  s.Run();
  EXPECT_FALSE(bare->HasProperty(kScalarId));
}

// A played frame keeps what its file gave the particles and samples what it did not give them,
// adding it where the play left them without it; once the mark is cleared, the simulated rule.
TEST(GridToParticles, PlayedParticlesGetWhatTheirFileDidNotGive) {
  struct Case {
    const char* name;
    LONG targetNode;
    std::int32_t id;
    bool noted;                        // the cache said what its file gave
    std::vector<std::int32_t> given;   // what it gave
    bool sampled;                      // the target is written, and added to a bare particle
  };
  const Case cases[] = {
      {"scalar given", kScalarProperty, kScalarId, true, {kScalarId, 9}, false},
      {"scalar not given", kScalarProperty, kScalarId, true, {9}, true},
      {"vector not given", kVectorProperty, kVectorId, true, {}, true},
      {"state not given", kStateProperty, kStateId, true, {kScalarId}, true},
      {"state given", kStateProperty, kStateId, true, {kStateId}, false},
      {"nothing said", kScalarProperty, kScalarId, false, {}, false},
  };
  for (const Case& c : cases) {
    Scene s;
    BaseObject* source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
    s.Source(source);
    s.Target(c.targetNode, c.id);
    s.Build();
    s.s.Scalar(source)->GetGrid(0)->Fill(0.5);
    // Three particles tell the outcomes apart: held already carries the target, bare lies at the
    // same spot without it, and away lacks it and lies outside the grid, so it must not gain it in
    // any case.
    TolumParticle* held = s.Particle(kInside);
    TolumParticle* bare = s.Group().NewParticle(0);
    bare->SetPosition(kInside);
    TolumParticle* away = s.Group().NewParticle(0);
    away->SetPosition(kOutside);
    s.Group().SetTypeFromCache(0);
    // Without this note the operator treats the target as given by the file, so the last case
    // expects no write although the group is marked as played.
    if (c.noted) NoteGivenProperties(s.Group(), 0, c.given);
    s.Run();
    EXPECT_FALSE(away->HasProperty(c.id)) << c.name;
    EXPECT_EQ(bare->HasProperty(c.id), c.sampled) << c.name;
    for (const TolumParticle* p : {held, bare}) {
      // In the cases that are not sampled bare has no property to compare, and held must still
      // show its marker. In the sampled ones both particles must hold the same new value.
      if (!p->HasProperty(c.id)) continue;
      const bool written = c.sampled;
      if (c.targetNode == kScalarProperty) {
        EXPECT_EQ(p->GetScalar(0.0, c.id), written ? 0.5 : -7.0) << c.name;
      }
      if (c.targetNode == kStateProperty) {
        EXPECT_TRUE(p->GetState(false, c.id)) << c.name;  // 0.5 is not 0
      }
      if (c.targetNode == kVectorProperty) {
        V got;
        ASSERT_TRUE(p->GetVectorIfPresent(c.id, got)) << c.name;
        EXPECT_EQ(got, written ? V(0.5, 0.5, 0.5) : V(-7, -7, -7)) << c.name;
      }
    }
    // The next frame is simulated: what the particles carry is written, nothing is added.
    s.Group().ClearTypeFromCache(0);
    // A new particle is needed here, since bare may have gained the property in the played run and
    // would no longer show whether the simulated run adds one.
    TolumParticle* later = s.Group().NewParticle(0);
    later->SetPosition(kInside);
    s.Run();
    EXPECT_FALSE(later->HasProperty(c.id)) << c.name;
    // held is written in this run whatever its file gave: where the played run kept -7, the value
    // now becomes 0.5.
    if (c.targetNode == kScalarProperty) {
      EXPECT_EQ(held->GetScalar(0.0, c.id), 0.5) << c.name;
    }
  }
}

TEST(GridToParticles, AVolumeWritesItsDistanceOnlyInside) {
  Scene s;
  BaseObject* volume = s.s.Add(kVolumeNode, "volume");
  s.Source(volume);
  s.Target(kScalarProperty, kScalarId);
  s.Build();
  auto* v = s.s.As<VolumeBase>(volume);
  ASSERT_NE(v, nullptr);
  // Distance x - 0.6 over [0, 1.2)^3: inside below x = 0.6.
  const double h = kCell;
  // The voxel size and the placement are set before the grid is allocated, and the distance grid
  // is fetched and filled after that.
  v->SetVoxelSize(h);
  v->SetPlacement(VecInt3D{12, 12, 12}, V{1.2, 1.2, 1.2}, V{});
  v->AllocateGrid();
  DGrid& d = *v->GetDistanceGrid();
  // The distance rises along x only: with a cell size of 0.1, index 3 holds 0.3 - 0.6 = -0.3 and
  // index 9 holds 0.3.
  FillGrid(d, [&](std::int32_t i, std::int32_t, std::int32_t) { return i * h - 0.6; });
  const V inside{0.3, 0.5, 0.5}, outside{0.9, 0.5, 0.5};
  ASSERT_TRUE(v->IsInside(inside, 0.0f));
  ASSERT_FALSE(v->IsInside(outside, 0.0f));
  TolumParticle* a = s.Particle(inside);
  TolumParticle* b = s.Particle(outside);
  s.Run();
  // The expected value comes from the volume itself, so the test does not repeat its
  // interpolation. The check below zero shows that the distance is stored with its sign and not as
  // a magnitude.
  EXPECT_DOUBLE_EQ(a->GetScalar(0.0, kScalarId), v->SampleDistance(inside));
  EXPECT_LT(a->GetScalar(0.0, kScalarId), 0.0);
  EXPECT_EQ(b->GetScalar(0.0, kScalarId), -7.0);
}

TEST(GridToParticles, AZeroWeightKeepsTheParticle) {
  Scene s;
  BaseObject* source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
  BaseObject* cut = s.s.Add(kCutNode, "cut");
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.5));
  // Has to come before Build, because the operator collects its constraints when the links are
  // resolved.
  hostkit::AddToList(s.node, GridToParticles::kParamConstraints, cut);
  s.Source(source);
  s.Target(kScalarProperty, kScalarId);
  s.Build();
  s.s.Scalar(source)->GetGrid(0)->Fill(0.25);
  // The two particles differ only in x and lie on either side of the cut at 0.5, so the constraint
  // alone explains why one keeps its marker and the other takes 0.25.
  TolumParticle* cutAway = s.Particle(V{0.3, 0.5, 0.5});
  TolumParticle* kept = s.Particle(V{0.7, 0.5, 0.5});
  s.Run();
  EXPECT_EQ(cutAway->GetScalar(0.0, kScalarId), -7.0);
  EXPECT_EQ(kept->GetScalar(0.0, kScalarId), 0.25);
}

// Constraints that judge the particle itself gate which particles are written: the chain is asked
// with each particle, not only with its position.
TEST(GridToParticles, ParticleConstraintsKeepAndRefuseParticles) {
  constexpr std::int32_t kGateScalarId = 5;  // the scalar the property constraint reads
  struct Case {
    const char* name;
    LONG constraint;
    LONG bit;               // attribute: the flag bit tested
    std::uint16_t flags;    // the particle's flag word
    double gateScalar;      // property: the particle's scalar 5, range [0, 1]
    bool written;
  };
  // The attribute rows give a bit number, and the flag word is its mask: bit 2 passes with 0x4 and
  // fails with 0x1. The property rows show that the lower bound is excluded, since 0.5 passes and
  // exactly 0.0 is refused.
  const Case cases[] = {
      {"attribute bit 2 set", kAttributeNode, 2, 0x4, 0.0, true},
      {"attribute bit 2 clear", kAttributeNode, 2, 0x1, 0.0, false},
      {"attribute bit 0 set", kAttributeNode, 0, 0x1, 0.0, true},
      {"attribute bit 0 clear", kAttributeNode, 0, 0x4, 0.0, false},
      {"property above the minimum", kPropertyGateNode, 0, 0x1, 0.5, true},
      {"property at the minimum", kPropertyGateNode, 0, 0x1, 0.0, false},
  };
  for (const Case& c : cases) {
    Scene s;
    BaseObject* source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
    BaseObject* gate = s.s.Add(c.constraint, "gate");
    if (c.constraint == kAttributeNode) {
      hostkit::SetParam(gate, ParticleConstraint_Attribute::kParamBit, GeData(c.bit));
    } else {
      // The constraint reads a property of its own, scalar 5, while the operator writes scalar 3,
      // so the value being written cannot affect the decision.
      BaseObject* read = s.s.Add(kScalarProperty, "gate property");
      hostkit::SetParam(read, iProperty::kParamPropertyId, GeData(LONG(kGateScalarId)));
      hostkit::SetLinkParam(gate, ParticleConstraint_Property::kParamProperty, read);
    }
    hostkit::AddToList(s.node, GridToParticles::kParamConstraints, gate);
    s.Source(source);
    s.Target(kScalarProperty, kScalarId);
    s.Build();
    s.s.Scalar(source)->GetGrid(0)->Fill(0.25);
    TolumParticle* p = s.Particle(kInside);
    // Replaces the whole flag word, so the case's bit is the only one set when the constraint
    // tests it.
    p->flags = c.flags;
    p->SetScalar(c.gateScalar, kGateScalarId);
    s.Run();
    EXPECT_EQ(p->GetScalar(0.0, kScalarId), c.written ? 0.25 : -7.0) << c.name;
  }
}

// The empty group enters the list before the filled one, which Build appends, so the particle
// belongs to the group at index 1. Its chunk must still lead to that group although index 0
// supplies no chunks. Three workers also outnumber the single particle.
TEST(GridToParticles, AnEmptyGroupLeavesTheOthersWritten) {
  Scene s(3);
  BaseObject* source = s.s.AddScalarChannel("scalar", 0.0, 1.0);
  BaseObject* empty = s.s.Add(kGroupNode, "empty");
  hostkit::AddToList(s.node, GridToParticles::kParamGroups, empty, 1);
  s.Source(source);
  s.Target(kScalarProperty, kScalarId);
  s.Build();
  ASSERT_EQ(s.Op().GetPorts().groups.size(), 2u);
  s.s.Scalar(source)->GetGrid(0)->Fill(0.25);
  TolumParticle* p = s.Particle(kInside);
  s.Run();
  EXPECT_EQ(p->GetScalar(0.0, kScalarId), 0.25);
}

// Runs twelve combinations, three chunk orders with four worker counts, each on a fresh scene. The
// first, one worker in rising order, sets the reference, and the others must equal it exactly,
// without a tolerance.
TEST(GridToParticles, SameValuesForAnyWorkerCountAndChunkOrder) {
  std::vector<double> reference;
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
    for (LONG workers : {1, 2, 3, 8}) {
      SetChunkOrder(order);
      Scene s(workers);
      BaseObject* source = s.s.AddVectorChannel("vector", -1.0, 1.0);
      s.Source(source);
      s.Target(kScalarProperty, kScalarId);
      hostkit::SetParam(s.node, GridToParticles::kParamInterpolation, GeData(LONG(1)));
      s.Build();
      // The values differ from cell to cell and between components, so a sample stored on the
      // wrong particle would show up in the comparison.
      for (int a = 0; a < 3; ++a)
        FillGrid(*s.s.Vector3(source)->GetGrid(a), [a](std::int32_t i, std::int32_t j, std::int32_t k) {
          return Hash(i + a, j, k) - 0.5;
        });
      // Two chunks of particles.
      std::vector<TolumParticle*> particles;
      // The particles lie along a diagonal that stays within the 1.2 wide box: the last one, n =
      // 100, is at x = 0.05 + 1.1 = 1.15, y = 0.1 + 0.93 = 1.03 and z = 1.1 - 0.97 = 0.13.
      for (int n = 0; n < 101; ++n)
        particles.push_back(s.Particle(V{0.05 + 0.011 * n, 0.1 + 0.0093 * n, 1.1 - 0.0097 * n}));
      s.Run();
      // The chunk order is set outside the scene and would outlast it, so it is put back as soon
      // as the run is over.
      SetChunkOrder(ChunkOrder::Rising);
      std::vector<double> got;
      for (TolumParticle* p : particles) got.push_back(p->GetScalar(0.0, kScalarId));
      if (reference.empty()) {
        reference = got;
        // Without this check the test would also pass if no run wrote anything, since all of them
        // would then agree on the marker.
        EXPECT_NE(reference[50], -7.0);
      } else {
        EXPECT_EQ(got, reference) << workers << " workers, order " << int(order);
      }
    }
}

}  // namespace

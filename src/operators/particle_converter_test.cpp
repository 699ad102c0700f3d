// The particle converter over groups of a scene built from host nodes, and over a host point object
// read as its source; run as the scene's pool runs it.
#include "operators/particle_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "emitters/particle_source_readers.h"
#include "geometry/host_lookups.h"
#include "hostkit/mutation.h"
#include "hostkit/outside_particles.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;
using C = ParticleConverter;

constexpr LONG kConverterNode = 1399040, kGroupNode = 1300036, kEmissionNode = 1300026;
constexpr LONG kDensity = 3;  // the scalar that tells sources apart

// The rows tie a host node id to the engine object made for it. The fixture's own rows are copied
// first and the three classes these tests need on top are appended, so kRows itself stays
// unchanged.
std::vector<EngineClassRow> ConverterRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kConverterNode, MakeEngineObject<ParticleConverter>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kEmissionNode, MakeEngineObject<ParticleEmissionSettings>});
  return rows;
}

// A scene with one converter between two empty groups, type 2 to type 3. Links and parameters set
// on the host node take effect when the engine objects are built from it, so tests call Set,
// SpawnPerSubstep and WeightZeroBelow before scene.Build(), and add particles after it.
struct ConverterScene {
  ConverterScene() : rows(ConverterRows()), scene(rows, 0.04, kCell) {
    node = scene.Add(kConverterNode, "converter");
    source = scene.Add(kGroupNode, "source");
    target = scene.Add(kGroupNode, "target");
    Set(C::kParamSourceType, GeData(LONG(2)));
    Set(C::kParamTargetType, GeData(LONG(3)));
    hostkit::SetLinkParam(node, C::kParamSource, source);
    hostkit::SetLinkParam(node, C::kParamTarget, target);
    // As the host node starts: an empty constraint list.
    node->GetDataInstance()->SetData(C::kParamConstraints, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  // Spawn count per substep, from an emission settings node.
  void SpawnPerSubstep(LONG count) {
    BaseObject* settings = scene.Add(kEmissionNode, "emission");
    hostkit::SetParam(settings, ParticleEmissionSettings::kParamPerSubstep, GeData(TRUE));
    hostkit::SetParam(settings, ParticleEmissionSettings::kParamCount, GeData(count));
    hostkit::SetLinkParam(node, C::kParamSettings, settings);
  }
  // Links a cut node as the only constraint, replacing the empty list of the constructor. Sources
  // with x below the cut weigh 0 and are to be passed over by conversion and removal alike.
  void WeightZeroBelow(double x) {
    BaseObject* cut = scene.Add(kCutNode, "cut");
    hostkit::SetParam(cut, kParamCutBelow, GeData(x));
    InExcludeData list;
    list.InsertObject(cut, 1);
    node->GetDataInstance()->SetData(C::kParamConstraints, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
  }
  // Group, Cell and Op dereference the engine object without a check, so they are for use after
  // scene.Build().
  ParticleGroup& Group(BaseObject* g) { return *scene.As<ParticleGroup>(g); }
  ParticleCell& Cell(BaseObject* g, LONG type) { return *Group(g).GetFactoryCells(type); }
  // Tags the new particle with its index in its list through kDensity: the first gets 0, the
  // second 1. A converted particle copies its source's properties, so the tag tells which source
  // it came from. Ended particles that are still stored count towards the index.
  TolumParticle* Add(BaseObject* g, LONG type, const V& at, std::uint16_t extraFlags = 0) {
    TolumParticle* p = Group(g).NewParticle(type);
    p->position = at;
    p->velocity = V{1.0, -2.0, 0.5};
    p->flags = std::uint16_t(p->flags | extraFlags);
    p->SetScalar(double(Cell(g, type).size() - 1), kDensity);
    return p;
  }
  // n sources of type 2 in the source group, 3 cells apart along x.
  void AddSources(int n, std::uint16_t flags = 0) {
    for (int i = 0; i < n; ++i) Add(source, 2, V{0.05 + 0.3 * i, 0.5, 0.5}, flags);
  }
  C& Op() { return *scene.As<C>(node); }
  // One full step of the converter on `workers` threads. The state is set dirty before each pass
  // because tests run the same scene several times without moving time or changing a setting.
  void Run(LONG workers = 1) {
    scene.scene->SetThreads(workers);
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }

  // Must stay declared before `scene`: members are initialized in declaration order, and the
  // scene's constructor takes these rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* source = nullptr;
  BaseObject* target = nullptr;
};

// Counts live particles, whereas cell.size() counts stored ones. An ended particle may stay in its
// list without the Alive flag, and a slot may be null, so the two numbers differ after a removal.
std::size_t CountAlive(const ParticleCell& cell) {
  return std::size_t(std::count_if(cell.begin(), cell.end(),
                                   [](const TolumParticle* p) { return p && (p->flags & ParticleFlag::Alive); }));
}

TEST(ParticleConverter, IdentityAndLinks) {
  ConverterScene s;
  s.scene.Build();
  C& op = s.Op();
  EXPECT_EQ(op.GetTypeId(), 64);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageChannelsOperators));
  EXPECT_EQ(op.GetSourceGroup(), &s.Group(s.source));
  EXPECT_EQ(op.GetTargetGroup(), &s.Group(s.target));
  EXPECT_TRUE(op.GetSettings().copyAllProperties);
  // Engine fallbacks where the node lacks a parameter.
  EXPECT_EQ(op.GetSettings().velocityScale1, 0.0);
  EXPECT_TRUE(op.GetSettings().removeSource);
  EXPECT_TRUE(op.GetSettings().reuseOutside);
  // Links are resolved once by Build, so the old ones are let go before resolving again. Without a
  // source link the converter has to refuse.
  hostkit::SetLinkParam(s.node, C::kParamSource, nullptr);
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0));
}

// Removal (target type 100), the weight of the constraints and the split-particle rule.
TEST(ParticleConverter, RemovalTable) {
  // One row per rule. `alive` and `stored` describe the source list after the step, `made` the
  // target list. In the fourth row, for instance, two of six sources weigh 0, so four are ended: 2
  // alive, all 6 still stored, and nothing made since type 100 only removes.
  struct Case {
    const char* what;
    LONG targetType;
    bool removeSource;
    bool oneSplit;        // one source carries flag 0x8
    double weightZeroBelow;  // sources below this x weigh 0
    std::size_t alive, stored, made;
  };
  // Six sources at x = 0.05 + 0.3 i; with a cut at 0.5 the first two weigh 0.
  const Case cases[] = {
      {"remove only, removeSource off: removed all the same", 100, false, false, -1.0, 0, 6, 0},
      {"removed without a split particle stay stored", 100, true, false, -1.0, 0, 6, 0},
      {"one split particle: every removed one is deleted", 100, true, true, -1.0, 0, 0, 0},
      {"weight 0: neither removed", 100, true, false, 0.5, 2, 6, 0},
      {"weight 0: neither converted nor removed", 3, true, false, 0.5, 2, 6, 4},
      {"converted, sources kept", 3, false, false, -1.0, 6, 6, 6},
      {"converted and split: deleted", 3, true, true, -1.0, 0, 0, 6},
  };
  for (const Case& c : cases) {
    ConverterScene s;
    s.Set(C::kParamTargetType, GeData(c.targetType));
    s.Set(C::kParamRemoveSource, GeData(c.removeSource ? TRUE : FALSE));
    s.Set(C::kParamOneToOne, GeData(TRUE));
    // The -1.0 of the table stands for no constraint at all, not for a cut at -1.
    if (c.weightZeroBelow > 0.0) s.WeightZeroBelow(c.weightZeroBelow);
    s.scene.Build();
    s.AddSources(6);
    // Index 4 sits at x = 0.05 + 0.3 x 4 = 1.25. It is one particle in one worker's range, while
    // the expected stored count of 0 also covers the sources of the other workers, so their
    // separate removal marks have to be combined before the list is cleaned up.
    if (c.oneSplit) s.Cell(s.source, 2)[4]->flags |= ParticleFlag::Split;
    s.Run(3);
    const ParticleCell& src = s.Cell(s.source, 2);
    EXPECT_EQ(CountAlive(src), c.alive) << c.what;
    EXPECT_EQ(src.size(), c.stored) << c.what;
    EXPECT_EQ(s.Cell(s.target, 3).size(), c.made) << c.what;
    // One to one puts the new particle exactly where its source was, so an x under the cut would
    // reveal a converted source of weight 0. With target type 100 the list is empty and the loop
    // checks nothing.
    if (c.weightZeroBelow > 0.0) {
      for (const TolumParticle* p : s.Cell(s.target, 3)) EXPECT_GE(p->position.x, c.weightZeroBelow) << c.what;
    }
  }
}

// Sources at x = 0.05, 0.35, 0.65 and 0.95 with a cut at 0.5: the last two are removed, and their
// Split flag turns the removal into deletion for the whole list of that type.
TEST(ParticleConverter, ASplitParticleDeletesEveryEndedOneOfTheType) {
  ConverterScene s;
  s.Set(C::kParamTargetType, GeData(LONG(100)));
  s.WeightZeroBelow(0.5);
  s.scene.Build();
  s.AddSources(4, ParticleFlag::Split);
  // Ended by another node before: it goes too, though the converter did not touch it.
  TolumParticle* ended = s.Add(s.source, 2, V{0.01, 0.1, 0.1});
  // Clears only the Alive bit, so the particle stays stored. It also lies below the cut, which
  // means only the size check of 2 shows that it was deleted; its x would pass the position check.
  ended->flags &= std::uint16_t(~ParticleFlag::Alive);
  s.Run();
  const ParticleCell& src = s.Cell(s.source, 2);
  ASSERT_EQ(src.size(), 2u);  // the two that weigh 0
  for (const TolumParticle* p : src) EXPECT_LT(p->position.x, 0.5);
}

TEST(ParticleConverter, SpawnedParticlesSitOneCellAway) {
  ConverterScene s;
  s.SpawnPerSubstep(3);
  s.Set(C::kParamVariation, GeData(0.0));
  // The factor goes by the target type, not the source type. The sources here are of type 2, so
  // taking the wrong one would halve the velocities compared below.
  s.Set(C::kParamVelocityScale2, GeData(0.5));  // type 3 has no factor: 1
  s.scene.Build();
  s.AddSources(5);
  std::vector<V> at;
  // Positions are saved in list order before the step, so the kDensity tag of a made particle is
  // an index into this vector.
  for (const TolumParticle* p : s.Cell(s.source, 2)) at.push_back(p->position);
  s.Run(2);
  EXPECT_EQ(s.Op().GetSettings().spawnCount, 3);
  const ParticleCell& made = s.Cell(s.target, 3);
  ASSERT_EQ(made.size(), 15u);
  // Rounded through float because the spawn distance is held to that precision. For a cell of 0.1
  // the float value differs from the double by about 1.5e-9, far more than the tolerance of 1e-12.
  const double cell = double(float(kCell));
  std::map<int, int> perSource;
  for (const TolumParticle* q : made) {
    // The fallback of -1 turns a missing tag into a failed assertion instead of an index out of
    // range.
    const int from = int(q->GetScalar(-1.0, kDensity));
    ASSERT_GE(from, 0);
    ++perSource[from];
    const V d = q->position - at[std::size_t(from)];
    EXPECT_NEAR(std::sqrt(Dot(d, d)), cell, 1e-12);
    EXPECT_EQ(q->velocity, (V{1.0, -2.0, 0.5}));
    EXPECT_TRUE(q->flags & ParticleFlag::Alive);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(perSource[i], 3);
  EXPECT_EQ(CountAlive(s.Cell(s.source, 2)), 0u);  // removeSource by default
}

// Each source draws its own count between (1 - variation) x count and count, rounded to the
// nearest whole number. With 300 sources and nine possible counts, both ends of the range should
// turn up.
TEST(ParticleConverter, VariationSpreadsTheCountOverItsRange) {
  ConverterScene s;
  s.SpawnPerSubstep(10);
  s.Set(C::kParamVariation, GeData(0.8));
  s.Set(C::kParamRemoveSource, GeData(FALSE));
  s.scene.Build();
  for (int i = 0; i < 300; ++i) s.Add(s.source, 2, V{0.001 * i, 0.5, 0.5});
  s.Run(3);
  std::map<int, int> perSource;
  for (const TolumParticle* q : s.Cell(s.target, 3)) ++perSource[int(q->GetScalar(-1.0, kDensity))];
  int lo = 1000, hi = 0;
  for (int i = 0; i < 300; ++i) {
    // The map's operator[] adds a 0 for a source that made nothing, so such a source would pull
    // `lo` down to 0 rather than go unnoticed.
    lo = std::min(lo, perSource[i]);
    hi = std::max(hi, perSource[i]);
  }
  // trunc(0.2 x 10 + 0.5) = 2 to trunc(10 + 0.5) = 10, both reached.
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 10);
}

TEST(ParticleConverter, OneToOneCopiesTheParticleWithTheTargetsVelocityFactor) {
  ConverterScene s;
  s.Set(C::kParamOneToOne, GeData(TRUE));
  s.Set(C::kParamTargetType, GeData(LONG(0)));
  s.Set(C::kParamVelocityScale0, GeData(0.5));
  s.scene.Build();
  // This pointer is still read after the step. That works because the source has no Split flag: it
  // is ended but stays stored. A split source would be deleted and leave the pointer dangling.
  TolumParticle* p = s.Add(s.source, 2, V{0.2, 0.3, 0.4});
  p->SetVector(V{0.1, 0.1, 0.1}, ParticlePropertyId::OldPosition);
  p->SetScalar(7.0, 13);
  s.Run();
  const ParticleCell& made = s.Cell(s.target, 0);
  ASSERT_EQ(made.size(), 1u);
  const TolumParticle* q = made[0];
  EXPECT_EQ(q->position, p->position);
  // (1, -2, 0.5) times 0.5 is exact in binary, so plain equality holds without a tolerance.
  EXPECT_EQ(q->velocity, (V{0.5, -1.0, 0.25}));
  EXPECT_EQ(q->GetScalar(0.0, 13), 7.0);
  V old;
  ASSERT_TRUE(q->GetVectorIfPresent(ParticlePropertyId::OldPosition, old));
  EXPECT_EQ(old, (V{0.1, 0.1, 0.1}));
}

// Source and target the same list: what a step makes is appended after the pass, never read by it.
TEST(ParticleConverter, OneGroupNeverReadsWhatItMakes) {
  for (bool oneToOne : {true, false}) {
    ConverterScene s;
    hostkit::SetLinkParam(s.node, C::kParamTarget, s.source);
    s.Set(C::kParamTargetType, GeData(LONG(2)));
    s.Set(C::kParamRemoveSource, GeData(FALSE));
    s.Set(C::kParamOneToOne, GeData(oneToOne ? TRUE : FALSE));
    s.Set(C::kParamVariation, GeData(0.0));
    if (!oneToOne) s.SpawnPerSubstep(3);
    s.scene.Build();
    s.AddSources(4);
    s.Run(2);
    const ParticleCell& cell = s.Cell(s.source, 2);
    // Four sources and four copies make 8; four sources and 4 x 3 spawned ones make 16. A pass
    // that also read its own output would exceed these sizes.
    ASSERT_EQ(cell.size(), oneToOne ? 8u : 16u);
    for (std::size_t i = 4; i < cell.size(); ++i) EXPECT_LT(cell[i]->GetScalar(-1.0, kDensity), 4.0);
  }
}

// The made particles of every path, as bytes that matter: id, flags, position, velocity.
std::vector<double> Snapshot(const ParticleCell& cell) {
  std::vector<double> out;
  for (const TolumParticle* p : cell)
    out.insert(out.end(), {double(p->id), double(p->flags), p->position.x, p->position.y, p->position.z,
                           p->velocity.x, p->velocity.y, p->velocity.z, p->GetScalar(-1.0, kDensity)});
  return out;
}

TEST(ParticleConverter, WorkerCountsGiveTheSameBitsWhereNothingIsDrawn) {
  for (bool oneToOne : {true, false}) {
    std::map<LONG, std::vector<double>> byWorkers;
    // A fresh scene for each count keeps earlier runs from influencing the compared ids. The 3
    // appears twice so that one count is repeated: spawning is compared only between those two
    // runs, one to one with the run on a single worker.
    for (LONG workers : {1, 2, 3, 8, 3}) {
      ConverterScene s;
      s.Set(C::kParamOneToOne, GeData(oneToOne ? TRUE : FALSE));
      s.Set(C::kParamVariation, GeData(0.5));
      if (!oneToOne) s.SpawnPerSubstep(4);
      s.scene.Build();
      // 37 is prime, so no worker count above 1 divides it evenly and the ranges differ in length.
      // Every seventh source carries the Split flag, six in all, which brings deletion into the
      // comparison.
      for (int i = 0; i < 37; ++i)
        s.Add(s.source, 2, V{0.01 * i, 0.02 * (i % 5), 0.5}, i % 7 == 0 ? ParticleFlag::Split : 0);
      s.Run(workers);
      const std::vector<double> now = Snapshot(s.Cell(s.target, 3));
      ASSERT_FALSE(now.empty());
      // One to one draws nothing: every count agrees. Spawning draws per worker: a count repeats.
      const auto same = byWorkers.find(oneToOne ? 1 : workers);
      if (same != byWorkers.end()) {
        EXPECT_EQ(now, same->second) << workers << " workers, one to one " << oneToOne;
      }
      // emplace leaves an existing entry as it is, so the first run of a count stays the
      // reference.
      byWorkers.emplace(workers, now);
    }
  }
}

// Removal of sources is on by default, yet a step that cannot make anything must not end them. A
// spawn count of 0 and an unknown target type both have to leave all three alive, unlike type 100,
// which removes on purpose.
TEST(ParticleConverter, NothingHappensOutsideTheWindowOrWithoutParticles) {
  {
    ConverterScene s;
    s.SpawnPerSubstep(0);  // a count of 0
    s.scene.Build();
    s.AddSources(3);
    s.Run();
    EXPECT_EQ(CountAlive(s.Cell(s.source, 2)), 3u);
    EXPECT_TRUE(s.Cell(s.target, 3).empty());
  }
  {
    ConverterScene s;
    s.Set(C::kParamTargetType, GeData(LONG(7)));  // no such type
    s.scene.Build();
    s.AddSources(3);
    s.Run();
    EXPECT_EQ(CountAlive(s.Cell(s.source, 2)), 3u);
  }
}

TEST(ParticleConverter, AHostPointObjectIsReadIntoTheOwnGroupForTheStep) {
  ConverterScene s;
  s.Set(C::kParamOneToOne, GeData(TRUE));
  s.Set(C::kParamSourceType, GeData(LONG(0)));
  PolygonObject* points = PolygonObject::Alloc(3, 0);
  for (LONG i = 0; i < 3; ++i) points->GetPointW()[i] = Vector(0.1 * double(i), 0.2, 0.3);
  // Inserting hands the object to the document, which frees it; the test must not.
  s.scene.doc.doc()->InsertObject(points, nullptr, nullptr);
  hostkit::SetLinkParam(s.node, C::kParamSource, points);
  s.scene.Build();
  // The link is valid but leads to no particle group. The own group stands in as the source only
  // from Prepare to Finish, hence null both here and after the run.
  EXPECT_EQ(s.Op().GetSourceGroup(), nullptr);
  s.Run();
  const ParticleCell& made = s.Cell(s.target, 3);
  ASSERT_EQ(made.size(), 3u);
  const V scale = SourceScale(s.Group(s.target));
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(made[i]->position, Mul(V{0.1 * double(i), 0.2, 0.3}, scale));
  EXPECT_EQ(s.Op().GetSourceGroup(), nullptr) << "let go in Finish";
  EXPECT_EQ(s.Op().GetParticleGroup().LiveParticleCount(), 0);
}

// ---- outside systems

// The host's particle system as the plug-in finds it at start of activity.
struct HostSystem {
  // The library has to be installed before CheckLib can find it. Both globals are set as the
  // plug-in sets them, and the destructor resets them so that later tests see a host without the
  // system.
  HostSystem() {
    hostimpl::InstallHostParticleSystem();
    HostParticleSystemPresent = CheckLib(ID_HOST_PARTICLE_SYSTEM, 0, &HostParticleLibrary) ? 1 : 0;
    lib = static_cast<HostParticleSystemLibrary*>(HostParticleLibrary);
  }
  ~HostSystem() {
    HostParticleSystemPresent = 0;
    HostParticleLibrary = nullptr;
  }
  HostParticleSystemLibrary* lib = nullptr;
};

V ToV(const Vector& v) { return V{v.x, v.y, v.z}; }

// Host units per simulation unit of the scene.
V ToWorld(ConverterScene& s) { return s.scene.scene->GetDomain().sizeOverExtent; }

// Replaces the fixture's target link by an outside object holding `existing` particles, so it is
// to be made before scene.Build(). Their radius of 9 differs from what a converted or a new
// particle gets, which shows later whether it was kept.
struct OutsideTarget {
  explicit OutsideTarget(ConverterScene& s, int existing) {
    object = hostkit::OutsideParticleFake::AllocObject();
    s.scene.doc.doc()->InsertObject(object, nullptr, nullptr);
    for (int i = 0; i < existing; ++i) fake.Add(object, {.position = Vector(-1.0 * i, 0, 0), .radius = 9.0});
    hostkit::SetLinkParam(s.node, C::kParamTarget, object);
    s.Set(C::kParamOneToOne, GeData(TRUE));
  }
  hostkit::OutsideParticleFake fake;
  BaseObject* object = nullptr;
};

// Two sources meet five existing particles. With reuse on, indices 0 and 1 are overwritten, 2 to 4
// ended, and the size stays 5. With reuse off, all five are left alone and the new ones take
// indices 5 and 6.
TEST(ParticleConverter, AnOutsideTargetIsOverwrittenInOrderAndTrimmed) {
  for (bool reuse : {true, false}) {
    ConverterScene s;
    OutsideTarget out(s, 5);
    s.Set(C::kParamReuseOutside, GeData(reuse ? TRUE : FALSE));
    s.scene.Build();
    EXPECT_EQ(s.Op().GetTargetGroup(), nullptr);
    s.AddSources(2);
    // Only the first source gets a radius; the second shows the fallback.
    s.Cell(s.source, 2)[0]->SetScalar(0.5, ParticlePropertyId::Radius);
    s.Run(2);
    const V k = ToWorld(s);
    ASSERT_EQ(out.fake.Size(out.object), reuse ? 5 : 7) << reuse;
    const LONG first = reuse ? 0 : 5;  // where the two converted particles went
    for (LONG i = 0; i < 2; ++i) {
      const auto& v = out.fake.Values(out.object, first + i);
      EXPECT_EQ(ToV(v.position), Mul(V{0.05 + 0.3 * double(i), 0.5, 0.5}, k)) << reuse;
      EXPECT_EQ(ToV(v.velocity), Mul(V{1.0, -2.0, 0.5}, k));
      EXPECT_DOUBLE_EQ(v.speed, std::sqrt(Dot(ToV(v.velocity), ToV(v.velocity))));
      EXPECT_FALSE(out.fake.Ended(out.object, first + i));
      const auto& data = out.fake.Data(out.object, first + i);
      ASSERT_EQ(data.size(), 1u);
      EXPECT_EQ(std::get<0>(data[0]), 1311100);
      EXPECT_EQ(std::get<1>(data[0]), std::to_string(std::get<2>(data[0])));
    }
    // Radii in host units; a particle without one keeps the outside particle's (a new one its own).
    EXPECT_DOUBLE_EQ(out.fake.Values(out.object, first).radius, 0.5 * k.x);
    EXPECT_DOUBLE_EQ(out.fake.Values(out.object, first + 1).radius, reuse ? 9.0 : 1.0);
    for (LONG i = 2; i < 5; ++i) EXPECT_EQ(out.fake.Ended(out.object, i), reuse) << "surplus " << i;
    EXPECT_EQ(CountAlive(s.Cell(s.source, 2)), 0u);
    EXPECT_EQ(s.Op().GetParticleGroup().LiveParticleCount(), 0) << "the own group is emptied";
  }
}

// The check of the library record must come before any conversion: otherwise the sources would be
// ended and their new particles have nowhere to go. So the sources stay alive and the object keeps
// its one particle.
TEST(ParticleConverter, AnOutsideTargetThatCannotBeWrittenConvertsNothing) {
  struct Case {
    const char* what;
    std::function<void(hostkit::OutsideParticleFake&)> spoil;
  };
  const Case cases[] = {
      {"another version", [](hostkit::OutsideParticleFake& f) { f.Republish(2, LONG(sizeof(OutsideParticleLibrary))); }},
      {"a shorter record", [](hostkit::OutsideParticleFake& f) { f.Republish(1, 64); }},
      {"no add", [](hostkit::OutsideParticleFake& f) { f.Record().Add = nullptr; }},
  };
  for (const Case& c : cases) {
    ConverterScene s;
    OutsideTarget out(s, 1);
    c.spoil(out.fake);
    s.scene.Build();
    s.AddSources(3);
    s.Run();
    EXPECT_EQ(CountAlive(s.Cell(s.source, 2)), 3u) << c.what;
    EXPECT_EQ(out.fake.Size(out.object), 1) << c.what;
  }
}

TEST(ParticleConverter, ABrokenOutsideWalkIsNeitherReusedNorTrimmed) {
  ConverterScene s;
  OutsideTarget out(s, 3);
  // The chain now runs 0, 1, 2, 0 and has no end, so the walk must be bounded. As it gives no
  // reliable order, the three old particles are left alone and the two new ones are added at 3 and
  // 4, although reuse is on.
  out.fake.SetNext(out.object, 2, 0);  // a loop
  s.scene.Build();
  s.AddSources(2);
  s.Run();
  ASSERT_EQ(out.fake.Size(out.object), 5);
  for (LONG i = 0; i < 3; ++i) EXPECT_FALSE(out.fake.Ended(out.object, i));
  EXPECT_EQ(ToV(out.fake.Values(out.object, 3).position), Mul(V{0.05, 0.5, 0.5}, ToWorld(s)));
}

TEST(ParticleConverter, ConvertedOutsideParticlesAreEndedThere) {
  ConverterScene s;
  hostkit::OutsideParticleFake fake;
  BaseObject* object = hostkit::OutsideParticleFake::AllocObject();
  s.scene.doc.doc()->InsertObject(object, nullptr, nullptr);
  // Host units; the cut below weighs the first one 0 in simulation units.
  const V k = s.scene.scene->GetDomain().extentOverSize;
  // Dividing by k turns simulation units into host units. Read back, the four lie at x = 0.1, 0.4,
  // 0.7 and 1.0, so the cut at 0.2 spares only the first.
  for (int i = 0; i < 4; ++i) fake.Add(object, {.position = Vector((0.1 + 0.3 * i) / k.x, 0.5, 0.5), .time = 2.0});
  hostkit::SetLinkParam(s.node, C::kParamSource, object);
  s.Set(C::kParamOneToOne, GeData(TRUE));
  s.WeightZeroBelow(0.2);
  s.scene.Build();
  s.Run(2);
  EXPECT_EQ(s.Cell(s.target, 3).size(), 3u);
  EXPECT_FALSE(fake.Ended(object, 0));
  for (LONG i = 1; i < 4; ++i) {
    EXPECT_TRUE(fake.Ended(object, i)) << i;
    // An outside particle is ended by putting its end at its own current time, the 2.0 given
    // above.
    EXPECT_EQ(fake.EndTime(object, i), 2.0);
  }
}

TEST(ParticleConverter, HostSystemGroupsAsSourceAndTarget) {
  ConverterScene s;
  HostSystem h;
  ASSERT_NE(h.lib, nullptr);
  BaseSceneHook* sys = FindHostParticleSystemHook(s.scene.doc.doc());
  ASSERT_NE(sys, nullptr);
  const HostParticleSystemTable& t = *h.lib->system;
  BaseObject* from = s.scene.doc.Add(Ohostparticlegroup, "from");
  BaseObject* into = s.scene.doc.Add(Ohostparticlegroup, "into");
  const V k = s.scene.scene->GetDomain().extentOverSize;
  // Builds a system particle directly through the table. A zero life makes an ended one; the user
  // value 7 is there to check later that reuse keeps it.
  auto make = [&](BaseObject* group, double x, bool alive) {
    const LONG id = t.Alloc(sys);
    t.SetPosition(sys, id, Vector(x / k.x, 0.5 / k.y, 0.5 / k.z));
    t.SetLife(sys, id, alive ? BaseTime(1, 1) : BaseTime());
    t.SetGroup(sys, id, group);
    t.SetUser(sys, id, 7.0);
    t.Commit(sys, id);
    return id;
  };
  // An ended particle between live ones: the walk in step skips it as the reader did.
  const LONG a = make(from, 0.1, true), ended = make(from, 0.4, false), b = make(from, 0.7, true);
  const LONG c = make(from, 0.9, true);
  const LONG old1 = make(into, 5.0, true), old2 = make(into, 6.0, true);

  // From the system into our group: the ones weighing 0 (x below 0.5) stay alive there.
  hostkit::SetLinkParam(s.node, C::kParamSource, from);
  s.Set(C::kParamOneToOne, GeData(TRUE));
  s.WeightZeroBelow(0.5);
  s.scene.Build();
  s.Run(2);
  EXPECT_EQ(s.Cell(s.target, 3).size(), 2u);
  EXPECT_EQ(t.Alive(sys, a), 1);
  EXPECT_EQ(t.Alive(sys, ended), 0);
  EXPECT_EQ(t.Alive(sys, b), 0);
  EXPECT_EQ(t.Alive(sys, c), 0);

  // From our group into the system: one reused, one made; with one fewer than there were, the
  // surplus ends.
  hostkit::SetLinkParam(s.node, C::kParamSource, s.source);
  hostkit::SetLinkParam(s.node, C::kParamTarget, into);
  // The source added next lies at x = 0.2 and would weigh 0 under the old cut at 0.5, so the
  // constraint list is emptied first.
  s.node->GetDataInstance()->SetData(C::kParamConstraints, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  // After Build, changed links and parameters reach the converter only through these calls,
  // release first. A failed ASSERT inside the lambda leaves the lambda only, not the test.
  auto relink = [&] {
    s.Op().ReleaseLinks();
    ASSERT_TRUE(s.Op().ReadParameters(0));
    ASSERT_TRUE(s.Op().ResolveLinks(0));
  };
  relink();
  s.Add(s.source, 2, V{0.2, 0.3, 0.4});
  s.Run();
  const V w = ToWorld(s);
  EXPECT_EQ(t.Alive(sys, old1), 1);
  EXPECT_EQ(ToV(t.GetPosition(sys, old1)), Mul(V{0.2, 0.3, 0.4}, w));
  EXPECT_EQ(t.GetUser(sys, old1), 7.0) << "the kept value";
  EXPECT_EQ(t.Alive(sys, old2), 0);
  // Ids count up from 0 here, so the present count is also the id of the next particle made.
  const LONG before = hostimpl::HostParticleCount(sys);
  s.Set(C::kParamReuseOutside, GeData(FALSE));
  relink();
  s.Add(s.source, 2, V{0.6, 0.3, 0.4});
  s.Run();
  // The source of the previous run is still stored but ended, so the count grows by one and not by
  // two.
  ASSERT_EQ(hostimpl::HostParticleCount(sys), before + 1) << "only the live source was converted";
  const LONG made = before;
  EXPECT_EQ(t.Alive(sys, made), 1) << "a new particle lives at least one tick";
  EXPECT_EQ(ToV(t.GetPosition(sys, made)), Mul(V{0.6, 0.3, 0.4}, w));
  EXPECT_EQ(t.GetMass(sys, made), 1.0);
  EXPECT_EQ(hostimpl::HostParticle(sys, made)->group, into->GetUniqueId());
}

// Mutants of the outside tables (chains, counts, values, the record's version and size), as the
// source and as the target, under the sanitizers: a result, never a crash or a hang.
TEST(ParticleConverter, SeededOutsideTableMutations) {
  for (bool asTarget : {false, true}) {
    ConverterScene s;
    OutsideTarget out(s, 4);
    // The OutsideTarget constructor linked the object as the target, so for the source case both
    // links are set again.
    if (!asTarget) {
      hostkit::SetLinkParam(s.node, C::kParamSource, out.object);
      hostkit::SetLinkParam(s.node, C::kParamTarget, s.target);
    }
    s.scene.Build();
    std::vector<std::string> corpus = {out.fake.Table(out.object)};
    // The second seed table is already inconsistent: particle 3 leads back to 1, and the count
    // reports 2 of 4.
    out.fake.SetNext(out.object, 3, 1);
    out.fake.SetReportedCount(out.object, 2);
    corpus.push_back(out.fake.Table(out.object));
    const int only = hostkit::MutantToReproduce();
    // A negative `only` runs all 300 mutants. Otherwise just that one runs: 17 gives the range
    // from 17 up to, but not including, 18. The fixed seed keeps the index meaning the same
    // mutant.
    for (int i = only < 0 ? 0 : only; i < (only < 0 ? 300 : only + 1); ++i) {
      out.fake.LoadTable(out.object, hostkit::Mutant(corpus, 0x51c, i));
      // Taken after loading, since a mutant may change the number of particles. The target list is
      // carried over from one mutant to the next, so its size is noted as well and only the growth
      // is compared.
      const LONG before = out.fake.Size(out.object);
      const LONG made = LONG(s.Cell(s.target, 3).size());
      // A pass that converted leaves its sources ended, so three new ones are added; after a pass
      // that converted nothing the live ones serve again. This keeps 3 as the bound on what a pass
      // can add.
      if (asTarget && CountAlive(s.Cell(s.source, 2)) < 3) s.AddSources(3);
      s.Run(2);
      // Never more particles than were there to convert.
      if (asTarget)
        EXPECT_LE(out.fake.Size(out.object), before + 3) << "mutant " << i;
      else
        EXPECT_LE(LONG(s.Cell(s.target, 3).size()) - made, before) << "mutant " << i;
    }
  }
}

}  // namespace

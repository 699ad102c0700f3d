// The geometry operator over a group of a scene built from host nodes (the host node a plain
// stand-in with a child to place), or over a host point object read as a particle source; run as
// the scene's pool runs it.
#include "operators/pop_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/carried_state.h"
#include "particles/played_replacements.h"
#include "host/render.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

// Node type ids that GeometryRows pairs with the engine classes to build for them.
constexpr LONG kGeometryNode = 1399163, kGroupNode = 1300036, kRejectNode = 1399020, kCacheNode = 1399168;
// The particle type that Add creates and the operator is told to draw, unless a test sets another.
constexpr LONG kType = 2;
constexpr double kPi = 3.14159265358979323846;

// Answers false below x = 9203: the chain ends there.
constexpr LONG kParamRejectBelow = 9203;
class RejectConstraint : public Constraint {
 public:
  RejectConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    limit_ = handle_.GetDouble(kParamRejectBelow, 0.0);
    return true;
  }
  // The factor is halved before the answer is given, so a chain that ends here has still reached
  // 0.5. The scale and rotation tests measure that weight.
  bool Evaluate(const Vec3D<double>& p, double& factor, void*, LONG) override {
    factor *= 0.5;
    // A particle exactly at the limit passes. With a limit of 0.15, x = 0.1 is refused and x = 0.2
    // is accepted.
    return !(p.x < limit_);
  }

 private:
  double limit_ = 0.0;
};

// A cache whose file of the frame holds what a test says.
class HoldingCache : public iObject, public iFrameHoldings {
 public:
  using iObject::iObject;
  int GetCategory() const override { return kCategoryCache; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Hands out the list by reference, so a test changes what the cache holds by writing to held
  // between runs.
  const std::vector<HeldState>& GetHeldStates() const override { return held; }
  std::vector<HeldState> held;
};

// A node of the visual pass at a priority of its own, standing for one that writes a group late.
class LateNode : public iObject {
 public:
  // Needs neither host nor scene, since the stage and the priority are what place it before or
  // after the operator, which runs at 20.
  explicit LateNode(LONG priority) { SetClassDefaults(1u << kStageVisualPost, priority); }
  iBase* Clone() const override { return CloneAs(*this); }
};

// Starts from the fixture's own rows, so its node types can still be built, and adds the classes
// these tests need.
std::vector<EngineClassRow> GeometryRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kGeometryNode, MakeEngineObject<POP_Geometry>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kRejectNode, MakeEngineObject<RejectConstraint>});
  rows.push_back({kCacheNode, MakeEngineObject<HoldingCache>});
  return rows;
}

// Compares component by component within 1e-12; the text names the failing case in the output.
void ExpectNear(const Vector& got, const Vector& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << what;
  EXPECT_NEAR(got.y, want.y, 1e-12) << what;
  EXPECT_NEAR(got.z, want.z, 1e-12) << what;
}

// A scene with one geometry node, its child and one particle group. Tests set parameters first,
// then call scene.Build(), then add particles, because Group() and Op() look up the engine objects
// belonging to the host nodes. The operator sees a parameter changed after Build once
// ReadParameters has run again.
struct GeometryScene {
  GeometryScene() : rows(GeometryRows()), scene(rows, 0.04, 0.125) {
    node = scene.Add(kGeometryNode, "geometry");
    // Prepare gives up when the host node has nothing below it, so a child is present by default.
    child = scene.doc.Add(Onull, "child", node);
    groupNode = scene.Add(kGroupNode, "group");
    hostkit::SetLinkParam(node, POP_Geometry::kParamSource, groupNode);
    hostkit::SetParam(node, POP_Geometry::kParamType, GeData(kType));
    // As the host node starts: three empty lists (a missing list would take every constraint).
    for (LONG id : {POP_Geometry::kParamConstraints, POP_Geometry::kParamScaleConstraints,
                    POP_Geometry::kParamRotationConstraints})
      node->GetDataInstance()->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  }
  // Writes to the host node alone and does not touch the values the operator has already read.
  void Set(LONG id, const GeData& value) { hostkit::SetParam(node, id, value); }
  TolumParticle* Add(const V& at) {
    TolumParticle* p = Group().NewParticle(kType);
    p->position = at;
    // Ids count up from 100 in the order of adding, so the first particle is 100 and the second
    // 101. They differ from the list index, which shows a mix-up of the two.
    p->id = std::int32_t(particles.size()) + 100;
    particles.push_back(p);
    return p;
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  POP_Geometry& Op() { return *scene.As<POP_Geometry>(node); }
  // Uses at(), so a missing record raises an exception instead of reading past the list.
  const POP_Geometry::InstanceRecord& Record(std::size_t i) { return Op().GetInstanceRecords().at(i); }
  void Run(LONG workers = 1) {
    // The thread count has to be set before the pool runs, because Prepare splits the particles by
    // it.
    scene.scene->SetThreads(workers);
    // Prepare returns at once on a clean node, so each run marks it dirty to force a new
    // placement.
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }

  // Declared before scene because members are built in this order and scene's constructor takes
  // the rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* child = nullptr;
  BaseObject* groupNode = nullptr;
  std::vector<TolumParticle*> particles;
};

TEST(POPGeometry, IdentityAndLinks) {
  GeometryScene s;
  s.scene.Build();
  POP_Geometry& op = s.Op();
  EXPECT_EQ(op.GetTypeId(), 127);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageVisualPost));
  EXPECT_TRUE(op.RunsOnCachedFrame());
  EXPECT_TRUE(op.ResetOnChange());
  // The port stores an iBase pointer, so the group is converted to that base before the addresses
  // are compared.
  EXPECT_EQ(op.GetPortData().GetPort(POP_Geometry::kPortGroup), static_cast<iBase*>(&s.Group()));
  // With the link gone and the old ports released, resolving must fail instead of falling back to
  // the earlier group.
  hostkit::SetLinkParam(s.node, POP_Geometry::kParamSource, nullptr);
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0));
}

TEST(POPGeometry, OrientationScaleAndOffset) {
  // One orientation and scale with the three axes expected from them. There is no stretch and no
  // rotation, so axis 2 is the chosen direction times its scale.
  struct Case {
    const char* name;
    LONG mode;
    V velocity;
    V scale;
    Vector v1, v2, v3;
  };
  // For the X axis, axis 2 is (1, 0, 0), axis 3 is (0, 1, 0), and axis 1 is their cross product
  // (0, 0, 1). The scaled rows show that the scale follows the record's own axes: scale (2, 3, 4)
  // gives axis 1 length 2 although it points along world Z.
  const Case cases[] = {
      {"X axis", 0, V{}, V{}, Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, 1, 0)},
      {"Y axis", 1, V{}, V{}, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)},
      {"Z axis", 2, V{}, V{}, Vector(0, 1, 0), Vector(0, 0, 1), Vector(1, 0, 0)},
      {"mode 3 at rest: axis 2 along +Y", 3, V{}, V{}, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)},
      {"mode 3 along the velocity", 3, V{0, 0, -2}, V{}, Vector(0, -1, 0), Vector(0, 0, -1), Vector(1, 0, 0)},
      {"mode 3 along x", 3, V{2, 0, 0}, V{}, Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, 1, 0)},
      {"another mode leaves no axes", 7, V{}, V{}, Vector(), Vector(), Vector()},
      {"scale 0 means 1", 1, V{}, V{0, 2, 0}, Vector(1, 0, 0), Vector(0, 2, 0), Vector(0, 0, 1)},
      {"scale on every axis", 0, V{}, V{2, 3, 4}, Vector(0, 0, 2), Vector(3, 0, 0), Vector(0, 4, 0)},
  };
  for (const Case& k : cases) {
    // A new scene for each case, so the single particle has id 100 every time and no stored
    // numbers carry over.
    GeometryScene s;
    s.Set(POP_Geometry::kParamOrientation, GeData(k.mode));
    s.Set(POP_Geometry::kParamScale, GeData(ToVector(k.scale)));
    s.scene.Build();
    TolumParticle* p = s.Add(V{0.25, 0.5, 0.75});
    // Set after Build but before Run, since Place reads the velocity when it chooses the axis.
    p->velocity = k.velocity;
    s.Run();
    ASSERT_EQ(s.Op().GetInstanceRecords().size(), 1u) << k.name;
    const auto& r = s.Record(0);
    EXPECT_EQ(r.id, 100) << k.name;
    ExpectNear(r.m.off, Vector(0.25, 0.5, 0.75), k.name);
    ExpectNear(r.m.v1, k.v1, k.name);
    ExpectNear(r.m.v2, k.v2, k.name);
    ExpectNear(r.m.v3, k.v3, k.name);
  }
}

// A placement turns its object, it never mirrors it: the axes' determinant is the product of the
// (positive) scales, stretch included, for every orientation and direction of travel.
TEST(POPGeometry, PlacementsAreRotationsNeverMirrors) {
  // Covers a particle at rest, travel along and against the usual up axis, and slanted directions,
  // where a basis could change its handedness.
  const V velocities[] = {V{}, V{0, 3, 0}, V{0, -1, 0}, V{1, 0, 0}, V{0, 0, -2}, V{0.3, -0.8, 0.5}, V{-1, 1, 1}};
  for (LONG mode : {0, 1, 2, 3, 4}) {
    GeometryScene s;
    s.Set(POP_Geometry::kParamOrientation, GeData(mode));
    s.Set(POP_Geometry::kParamScale, GeData(Vector(1, 2, 3)));
    s.Set(POP_Geometry::kParamStretch, GeData(Vector(0.5, 0.5, 0.5)));
    s.Set(POP_Geometry::kParamRotation, GeData(Vector(0.3, -0.2, 0.9)));
    // Mode 4 needs a camera away from the particles; the other modes ignore it.
    BaseObject* camera = s.scene.doc.Add(Ocamera, "camera");
    camera->SetMl(MatrixMove(Vector(4, 5, 6)));
    s.scene.Build();
    for (const V& v : velocities) s.Add(V{0.1, 0.2, 0.3})->velocity = v;
    s.Run();
    for (std::size_t i = 0; i < std::size(velocities); ++i) {
      const Matrix& m = s.Record(i).m;
      // The triple product is the signed volume of the three axes, so a mirrored placement would
      // come out negative. Rotations leave it unchanged.
      const double det = m.v1 * Cross(m.v2, m.v3);
      // The stretch is 0.5 on every component, so axis 2 grows by 1.5 whatever its direction,
      // giving 1 * 2 * 3 * 1.5 = 9. Camera facing skips the stretch and stays at 6.
      const double stretch = mode == 4 ? 1.0 : 1.5;
      EXPECT_NEAR(det, 6.0 * stretch, 1e-9) << "mode " << mode << ", particle " << i;
    }
  }
}

TEST(POPGeometry, TheScaleVectorScalesByItsNonZeroComponents) {
  GeometryScene s;
  s.scene.Build();
  // For scale (2, 0, -1) the vector (1, -2, 3) gives (2, -2, -3): the zero component passes -2
  // through, while the negative one flips the sign.
  const struct {
    Vector scale;
    V v, want;
  } cases[] = {
      {Vector(0, 0, 0), {1, -2, 3}, {1, -2, 3}},
      {Vector(2, 0, -1), {1, -2, 3}, {2, -2, -3}},
      {Vector(0.5, 4, 0), {1, -2, 3}, {0.5, -8, 3}},
      {Vector(3, 3, 3), {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    s.Set(POP_Geometry::kParamScale, GeData(c.scale));
    // Reading the parameters is enough here, because ApplyScaleVector uses the scale alone and
    // needs no run.
    ASSERT_TRUE(s.Op().ReadParameters(0));
    EXPECT_EQ(s.Op().ApplyScaleVector(c.v), c.want) << c.scale.x << " " << c.scale.y << " " << c.scale.z;
  }
}

TEST(POPGeometry, PositionSourcesAndStretch) {
  GeometryScene s;
  s.Set(POP_Geometry::kParamOrientation, GeData(LONG(1)));
  // With axis 2 along Y this gives (0, 1, 0) + (0, 2, 0) = (0, 3, 0), the value checked for every
  // source.
  s.Set(POP_Geometry::kParamStretch, GeData(Vector(0, 2, 0)));
  s.scene.Build();
  TolumParticle* a = s.Add(V{0.1, 0, 0});
  TolumParticle* b = s.Add(V{0.2, 0, 0});
  // Each particle carries just one of the two properties, so every source also meets a particle
  // that lacks it and has to fall back to its position.
  a->SetVector(V{1, 2, 3}, 29);
  b->SetVector(V{4, 5, 6}, 48);
  for (LONG source : {0, 1, 2}) {
    s.Set(POP_Geometry::kParamPositionSource, GeData(source));
    // The scene is already built, so the operator has to read the changed source explicitly.
    ASSERT_TRUE(s.Op().ReadParameters(0));
    s.Run();
    const Vector wantA = source == 1 ? Vector(1, 2, 3) : Vector(0.1, 0, 0);
    const Vector wantB = source == 2 ? Vector(4, 5, 6) : Vector(0.2, 0, 0);
    ExpectNear(s.Record(0).m.off, wantA, "a");
    ExpectNear(s.Record(1).m.off, wantB, "b");
    ExpectNear(s.Record(0).m.v2, Vector(0, 3, 0), "axis 2 stretched by 1 + 2");
  }
}

TEST(POPGeometry, RandomVariationIsStableAndUniformOnRequest) {
  for (const bool uniform : {false, true}) {
    GeometryScene s;
    s.Set(POP_Geometry::kParamUniform, GeData(uniform ? TRUE : FALSE));
    // Three different scales, so dividing each axis length by its own scale leaves just the random
    // factor.
    s.Set(POP_Geometry::kParamScale, GeData(Vector(2, 3, 4)));
    for (LONG id : {POP_Geometry::kParamScaleVariationX, POP_Geometry::kParamScaleVariationY,
                    POP_Geometry::kParamScaleVariationZ})
      s.Set(id, GeData(0.5));
    s.scene.Build();
    for (int i = 0; i < 5; ++i) s.Add(V{0.1 * i, 0, 0});
    s.Run();
    // Taken as a copy, because the next run clears the operator's own list.
    std::vector<POP_Geometry::InstanceRecord> first = s.Op().GetInstanceRecords();
    std::vector<V> r1;
    for (TolumParticle* p : s.particles) {
      V r;
      ASSERT_TRUE(p->GetVectorIfPresent(46, r));
      ASSERT_TRUE(p->HasProperty(47));
      // The upper bound is exclusive, matching a 32-bit draw scaled by 2^-32.
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(r[c] >= 0.0 && r[c] < 1.0);
      r1.push_back(r);
    }
    // Another frame seeds the generators anew; the particles keep their numbers.
    s.scene.scene->GetFrameTime().simulatedTime = 0.04;
    s.Run();
    for (std::size_t i = 0; i < first.size(); ++i) {
      // Compares the bytes: a second run has to repeat the matrix exactly, not merely within a
      // tolerance.
      EXPECT_EQ(std::memcmp(&first[i].m, &s.Record(i).m, sizeof(Matrix)), 0) << i;
      const auto& m = first[i].m;
      // The axes start with length 1, so the length over the scale is the variation factor. A draw
      // of 0.4 with variation 0.5 gives 0.8.
      const double fx = Len(m.v1) / 2.0, fy = Len(m.v2) / 3.0, fz = Len(m.v3) / 4.0;
      const V r = r1[i];
      EXPECT_NEAR(fx, 1.0 - 0.5 * r.x, 1e-12);
      // In uniform mode the particle still stores three different numbers, so the test compares
      // the factors with each other and not with r.y and r.z.
      if (uniform) {
        EXPECT_NEAR(fy, fx, 1e-12);
        EXPECT_NEAR(fz, fx, 1e-12);
      } else {
        EXPECT_NEAR(fy, 1.0 - 0.5 * r.y, 1e-12);
        EXPECT_NEAR(fz, 1.0 - 0.5 * r.z, 1e-12);
      }
    }
  }
}

TEST(POPGeometry, RotationAndStretchVariationKeepAcrossFrames) {
  GeometryScene s;
  s.Set(POP_Geometry::kParamStretch, GeData(Vector(1, 2, 3)));
  s.Set(POP_Geometry::kParamStretchVariation, GeData(0.5));
  s.Set(POP_Geometry::kParamRotation, GeData(Vector(0.4, 0.5, 0.6)));
  // Full variation lets an angle fall anywhere between its setting and nearly 0, so a new draw
  // would show clearly in the matrix.
  s.Set(POP_Geometry::kParamRotationVariation, GeData(1.0));
  s.scene.Build();
  for (int i = 0; i < 5; ++i) s.Add(V{0.1 * i, 0, 0});
  s.Run();
  const std::vector<POP_Geometry::InstanceRecord> first = s.Op().GetInstanceRecords();
  s.scene.scene->GetFrameTime().simulatedTime = 0.04;
  // One more particle lengthens the list. The first five must keep their matrices, since their
  // numbers depend on themselves and not on the list.
  s.Add(V{1, 1, 1});
  s.Run();
  ASSERT_EQ(s.Op().GetInstanceRecords().size(), first.size() + 1);
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(std::memcmp(&first[i].m, &s.Record(i).m, sizeof(Matrix)), 0) << i;
}

// Each particle's numbers are its own: any worker count, and any order of the particles in their
// list, draws the same numbers for the same particle and places the same copies.
TEST(POPGeometry, EachParticleDrawsItsOwnNumbersOnAnyWorkerCount) {
  // Keeps the numbers by particle id as well as the records by index, so that runs with a
  // different list order can still be compared.
  struct Placed {
    std::vector<POP_Geometry::InstanceRecord> records;
    std::map<std::int32_t, std::pair<V, V>> numbers;  // by particle id
  };
  const auto run = [](LONG workers, bool reversed) {
    GeometryScene s;
    s.Set(POP_Geometry::kParamScaleVariationX, GeData(0.5));
    s.Set(POP_Geometry::kParamScaleVariationY, GeData(0.3));
    s.Set(POP_Geometry::kParamRotation, GeData(Vector(0.4, 0.5, 0.6)));
    s.Set(POP_Geometry::kParamRotationVariation, GeData(1.0));
    s.scene.Build();
    // 23 divides evenly by neither 3 nor 8, so the workers get unequal shares.
    constexpr int kCount = 23;
    for (int i = 0; i < kCount; ++i) s.Add(V{0.01 * i, 0, 0});
    // Gives the first particle id 122 and the last id 100, so the same ids meet the workers in the
    // opposite order.
    if (reversed)
      for (int i = 0; i < kCount; ++i) s.particles[std::size_t(i)]->id = 100 + kCount - 1 - i;
    s.Run(workers);
    Placed out;
    out.records = s.Op().GetInstanceRecords();
    for (TolumParticle* p : s.particles) {
      V a, b;
      EXPECT_TRUE(p->GetVectorIfPresent(POP_Geometry::kScaleRandom, a) && p->GetVectorIfPresent(POP_Geometry::kRotationRandom, b));
      out.numbers[p->id] = {a, b};
    }
    return out;
  };
  // One worker is the reference that the other runs are measured against.
  const Placed one = run(1, false);
  for (const LONG workers : {3, 8}) {
    const Placed many = run(workers, false);
    ASSERT_EQ(many.records.size(), one.records.size());
    for (std::size_t i = 0; i < one.records.size(); ++i) {
      EXPECT_EQ(many.records[i].id, one.records[i].id) << workers << " workers, " << i;
      EXPECT_EQ(std::memcmp(&many.records[i].m, &one.records[i].m, sizeof(Matrix)), 0) << workers << " workers, " << i;
    }
    EXPECT_EQ(many.numbers, one.numbers) << workers << " workers";
  }
  // Compares the numbers alone: the positions stay with the list index, so the same id sits
  // elsewhere and its record differs.
  EXPECT_EQ(run(3, true).numbers, one.numbers) << "the list in reverse";
  // A set drops duplicates, so its size equals the number of particles only if no two share a
  // first number.
  std::set<double> distinct;
  for (const auto& [id, n] : one.numbers) distinct.insert(n.first.x);
  EXPECT_EQ(distinct.size(), one.numbers.size()) << "every particle its own numbers";
}

// A group a cache's file played as recorded is as the recorded frame left it: a particle without
// its random numbers came after the operator in that frame, which placed no copy of it. The play
// places the others as recorded and draws nothing; the next frame draws that particle's numbers as
// it does after the recorded frame. A play that does not hold the group draws as before.
TEST(POPGeometry, AFramePlayedAsRecordedDrawsNoNumbersAndPlacesWhatTheRecordedFramePlaced) {
  // kNone skips the played frame, kAsRecorded plays it with the cache holding the group, and
  // kNotHeld marks the type as played while the cache lists nothing.
  enum Play { kNone, kAsRecorded, kNotHeld };
  struct Run {
    std::vector<POP_Geometry::InstanceRecord> recorded, played, next;
    bool lateDrawnInPlay = false;
    V late;  // the late particle's numbers after the next frame
  };
  const auto run = [](Play play) {
    Run r;
    GeometryScene s;
    s.Set(POP_Geometry::kParamScaleVariationX, GeData(0.5));
    s.Set(POP_Geometry::kParamRotationVariation, GeData(1.0));
    BaseObject* cacheNode = s.scene.Add(kCacheNode, "cache");
    s.scene.Build();
    for (int i = 0; i < 3; ++i) s.Add(V{0.1 * i, 0, 0});
    s.Run();
    r.recorded = s.Op().GetInstanceRecords();
    // Added after the run, so it has neither random vector, and a play of this frame has to
    // recognise it by that.
    TolumParticle* late = s.Add(V{1, 1, 1});  // made after the operator ran
    if (play != kNone) {
      auto* cache = s.scene.As<HoldingCache>(cacheNode);
      // This is the one difference between the two plays; both mark the type as coming from a
      // cache below.
      if (play == kAsRecorded) cache->held = {{&s.Group(), kType}};
      s.Group().SetTypeFromCache(kType);
      s.Run();
      r.played = s.Op().GetInstanceRecords();
      r.lateDrawnInPlay = late->HasProperty(POP_Geometry::kScaleRandom);
      // The mark and the held list are taken back, so the next run is an ordinary frame that may
      // draw numbers again.
      s.Group().ClearTypeFromCache(kType);
      cache->held.clear();
    }
    s.scene.scene->GetFrameTime().simulatedTime = 0.04;
    s.Run();
    r.next = s.Op().GetInstanceRecords();
    EXPECT_TRUE(late->GetVectorIfPresent(POP_Geometry::kScaleRandom, r.late));
    return r;
  };
  // Each call builds its own scene with the same ids, seed and parameters, so the results can be
  // compared across runs.
  const Run unbroken = run(kNone), played = run(kAsRecorded), notHeld = run(kNotHeld);
  // The list has a slot for every live particle, including the late one, which is recognised by
  // its id of -1 and not by a shorter list.
  ASSERT_EQ(played.played.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::memcmp(&played.played[i].m, &unbroken.recorded[i].m, sizeof(Matrix)), 0) << i;
  EXPECT_EQ(played.played[3].id, -1) << "no copy of the late particle";
  EXPECT_FALSE(played.lateDrawnInPlay);
  ASSERT_EQ(played.next.size(), unbroken.next.size());
  for (std::size_t i = 0; i < unbroken.next.size(); ++i) {
    EXPECT_EQ(played.next[i].id, unbroken.next[i].id) << i;
    EXPECT_EQ(std::memcmp(&played.next[i].m, &unbroken.next[i].m, sizeof(Matrix)), 0) << i;
  }
  // Leaving the late particle undrawn during the play matters here: its first draw comes in the
  // next frame, as it does without a play.
  EXPECT_EQ(played.late, unbroken.late);
  // Without a held state the play counts as an ordinary run, so the late particle is placed and
  // draws its numbers at once.
  ASSERT_EQ(notHeld.played.size(), 4u);
  EXPECT_NE(notHeld.played[3].id, -1) << "a copy of every particle";
  EXPECT_TRUE(notHeld.lateDrawnInPlay);
}

// A node that writes the group after the operator (foam moving in the visual pass) changes it before
// the frame's file is written: a frame played from that file draws the particles as the play found
// them, where the recorded frame drew them, and draws their numbers as the recorded frame did. With
// the writer before the operator the play draws the file's particles, as the recorded frame did.
TEST(POPGeometry, AFramePlayedDrawsWhereTheRecordedFrameDrewBeforeALateWriter) {
  struct Case {
    const char* name;
    LONG writerPriority;
    bool writerAfter;
  };
  // A particle's place and numbers as the frame's file holds them.
  struct Kept {
    V position, scale, turn;
    bool numbers = false;
  };
  // The operator has priority 20, so a writer at 40 comes after it and one at 10 comes before.
  for (const Case& c : {Case{"writer after", 40, true}, Case{"writer before", 10, false}}) {
    // Shared by both calls of frame: the recording fills it and the play reads it.
    std::vector<Kept> file;
    const auto frame = [&](bool play) {
      GeometryScene s;
      s.Set(POP_Geometry::kParamScaleVariationX, GeData(0.5));
      s.Set(POP_Geometry::kParamRotation, GeData(Vector(0.4, 0.5, 0.6)));
      s.Set(POP_Geometry::kParamRotationVariation, GeData(1.0));
      BaseObject* cacheNode = s.scene.Add(kCacheNode, "cache");
      s.scene.Build();
      for (int i = 0; i < 3; ++i) s.Add(V{0.1 * i, 0, 0});  // as the frame before left them
      const LateNode writer(c.writerPriority);
      // Registered before anything is kept, since a group with a late writer is what the check
      // after KeepReplaced relies on.
      NoteLateWriter(s.Group(), kType, writer);
      const auto write = [&] {  // the writer moves them and makes one
        for (TolumParticle* p : s.particles) p->position = p->position + V{0, 1, 0};
        s.Add(V{2, 2, 2});
      };
      if (!play) {
        // With the writer first, the operator sees four moved particles. With the writer last, it
        // sees the three at their first places.
        if (!c.writerAfter) write();
        s.Run();
        const std::vector<POP_Geometry::InstanceRecord> records = s.Op().GetInstanceRecords();
        if (c.writerAfter) write();
        // Filled after the writer in both cases. When the writer comes last, the particle it made
        // has no numbers yet, and the entry says so.
        for (TolumParticle* p : s.particles) {
          Kept k;
          k.position = p->position;
          k.numbers = p->GetVectorIfPresent(POP_Geometry::kScaleRandom, k.scale) &&
                      p->GetVectorIfPresent(POP_Geometry::kRotationRandom, k.turn);
          file.push_back(k);
        }
        return records;
      }
      s.scene.As<HoldingCache>(cacheNode)->held = {{&s.Group(), kType}};
      s.Group().SetTypeFromCache(kType);
      // Has to come before write(), because the copies must show the particles as they were before
      // the play changed them.
      KeepReplaced(s.Group(), kType);
      EXPECT_NE(ReplacedParticles(s.Group(), kType), nullptr) << c.name << ": a group with a late writer keeps them";
      write();  // the play: the group as the file holds it
      EXPECT_EQ(s.particles.size(), file.size());
      // Checks both sizes because the expectation above reports a difference without stopping the
      // test.
      for (std::size_t i = 0; i < s.particles.size() && i < file.size(); ++i) {
        s.particles[i]->position = file[i].position;
        // A particle that had no numbers in the file gets none here either; giving it zeros would
        // make it look placed.
        if (file[i].numbers) {
          s.particles[i]->SetVector(file[i].scale, POP_Geometry::kScaleRandom);
          s.particles[i]->SetVector(file[i].turn, POP_Geometry::kRotationRandom);
        }
      }
      s.Run();
      const std::vector<POP_Geometry::InstanceRecord> records = s.Op().GetInstanceRecords();
      s.Group().ClearTypeFromCache(kType);
      // The replaced particles are tied to the cache mark, so clearing the mark must let them go.
      EXPECT_EQ(ReplacedParticles(s.Group(), kType), nullptr) << c.name << ": the copies go with the mark";
      return records;
    };
    // The recording has to come first, as it fills the file that the play reads. Declarators in
    // one declaration are evaluated from left to right.
    const std::vector<POP_Geometry::InstanceRecord> recorded = frame(false), played = frame(true);
    // With the writer last, both lists have three records although the played group holds four
    // particles, because the operator counts the kept ones.
    ASSERT_EQ(played.size(), recorded.size()) << c.name;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_EQ(played[i].id, recorded[i].id) << c.name << " " << i;
      EXPECT_EQ(std::memcmp(&played[i].m, &recorded[i].m, sizeof(Matrix)), 0) << c.name << " " << i;
    }
  }
}

TEST(POPGeometry, RotationsConstraintsAndRejection) {
  // o.x turns about axis 3: on a Y-facing record (axes X, Y, Z) a quarter turn takes axis 1 to Y.
  {
    GeometryScene s;
    s.Set(POP_Geometry::kParamOrientation, GeData(LONG(1)));
    s.Set(POP_Geometry::kParamRotation, GeData(Vector(kPi / 2, 0, 0)));
    s.scene.Build();
    s.Add(V{});
    s.Run();
    ExpectNear(s.Record(0).m.v3, Vector(0, 0, 1), "axis 3 kept");
    // The sign is left open: the test fixes which axis turns and by how much, not the direction of
    // the turn.
    EXPECT_NEAR(std::abs(s.Record(0).m.v1.y), 1.0, 1e-12);
  }
  // A zero angle skips its rotation though variation and weights would change it; rotation
  // weights scale the angle.
  {
    GeometryScene s;
    s.Set(POP_Geometry::kParamRotation, GeData(Vector(0, kPi / 2, 0)));
    s.Set(POP_Geometry::kParamRotationVariation, GeData(0.5));
    BaseObject* half = s.scene.Add(kRejectNode, "half");
    // The particle at x = 0 lies above this limit, so the constraint passes and merely halves the
    // angle.
    hostkit::SetParam(half, kParamRejectBelow, GeData(-100.0));
    hostkit::AddToList(s.node, POP_Geometry::kParamRotationConstraints, half);
    s.scene.Build();
    s.Add(V{});
    s.Run();
    V r2;
    ASSERT_TRUE(s.particles[0]->GetVectorIfPresent(47, r2));
    // With r2.y = 0.4 the angle is (pi/2 - pi/2 * 0.4 * 0.5) * 0.5 = 0.2 * pi, about 0.628.
    const double angle = (kPi / 2 - kPi / 2 * r2.y * 0.5) * 0.5;
    // Only axis 2 turned: axis 2 stays, axes 1 and 3 of the X record (Z, Y) turn about it.
    ExpectNear(s.Record(0).m.v2, Vector(1, 0, 0), "axis 2 kept");
    // Axis 1 starts as (0, 0, 1), so its z component is the cosine of the turn. The clamp keeps
    // rounding just past 1 from making acos return NaN.
    EXPECT_NEAR(std::acos(std::clamp(s.Record(0).m.v1.z, -1.0, 1.0)), angle, 1e-9);
  }
  // Selection: a constraint answering false leaves id -1; scale weights use the weight reached.
  GeometryScene s;
  BaseObject* reject = s.scene.Add(kRejectNode, "reject");
  // Lies between the two particles at x = 0.1 and x = 0.2, so exactly one of them is refused.
  hostkit::SetParam(reject, kParamRejectBelow, GeData(0.15));
  hostkit::AddToList(s.node, POP_Geometry::kParamConstraints, reject);
  BaseObject* scaleBy = s.scene.Add(kRejectNode, "scale");
  // Lies above both particles, so this constraint always answers no and shows that the scale still
  // uses the weight.
  hostkit::SetParam(scaleBy, kParamRejectBelow, GeData(100.0));
  hostkit::AddToList(s.node, POP_Geometry::kParamScaleConstraints, scaleBy);
  s.scene.Build();
  s.Add(V{0.1, 0, 0});
  s.Add(V{0.2, 0, 0});
  s.Run();
  EXPECT_EQ(s.Record(0).id, -1);
  EXPECT_FALSE(s.particles[0]->HasProperty(46)) << "no numbers drawn for a rejected particle";
  EXPECT_EQ(s.Record(1).id, 101);
  // The scale parameter is unset and counts as 1, so the axis length is the weight itself.
  EXPECT_NEAR(Len(s.Record(1).m.v1), 0.5, 1e-12) << "the chain said no at 0.5: that weight is used";
}

TEST(POPGeometry, IdleWithoutChildParticlesOrWindow) {
  {
    GeometryScene s;
    s.child->Remove();
    // The child is freed by hand, because once removed from the document it no longer belongs to
    // it.
    BaseObject::Free(s.child);
    s.scene.Build();
    s.Add(V{});
    s.Run();
    EXPECT_TRUE(s.Op().GetInstanceRecords().empty()) << "no child";
  }
  {
    GeometryScene s;
    s.scene.Build();
    // Run without adding a particle: a count of 0 ends Prepare after the records were cleared.
    s.Run();
    EXPECT_TRUE(s.Op().GetInstanceRecords().empty()) << "no particles";
  }
  GeometryScene s;
  BaseObject* w = s.scene.Add(kDurationNode, "window");
  // The window opens at 5.0 while the scene is still at its start, so its factor is refused and
  // nothing is placed.
  hostkit::SetParam(w, Duration::kParamStart, GeData(5.0));
  hostkit::SetLinkParam(s.node, POP_Geometry::kParamTimeWindow, w);
  s.scene.Build();
  s.Add(V{});
  s.Run();
  EXPECT_TRUE(s.Op().GetInstanceRecords().empty()) << "outside the window";
}

TEST(POPGeometry, AHostPointObjectIsReadForTheStep) {
  GeometryScene s;
  // Type 0 replaces the default of 2 for this test, and the host source is read into that type of
  // the operator's own group.
  hostkit::SetParam(s.node, POP_Geometry::kParamType, GeData(LONG(0)));
  PolygonObject* points = PolygonObject::Alloc(3, 0);
  for (LONG i = 0; i < 3; ++i) points->GetPointW()[i] = Vector(0.1 * i, 0.2, 0.3);
  s.scene.doc.doc()->InsertObject(points, nullptr, nullptr);
  hostkit::SetLinkParam(s.node, POP_Geometry::kParamSource, points);
  s.scene.Build();
  POP_Geometry& op = s.Op();
  // The points are no engine group, so resolving leaves the port empty, and Prepare reads them
  // when the step runs.
  EXPECT_EQ(op.GetPortData().GetPort(POP_Geometry::kPortGroup), nullptr);
  s.Run();
  ASSERT_EQ(op.GetInstanceRecords().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) ExpectNear(s.Record(i).m.off, Vector(0.1 * double(i), 0.2, 0.3), "point");
  EXPECT_EQ(op.GetPortData().GetPort(POP_Geometry::kPortGroup), nullptr) << "let go in Finish";
  // The records outlive the step, while the particles read for it are gone from the operator's own
  // group.
  EXPECT_EQ(op.GetParticleGroup().LiveParticleCount(), 0);
}

TEST(POPGeometry, FacesTheRenderCamera) {
  GeometryScene s;
  s.Set(POP_Geometry::kParamOrientation, GeData(LONG(POP_Geometry::kFaceCamera)));
  // A large stretch that must have no effect, since the camera mode skips it; axis 2 would
  // otherwise be six times as long.
  s.Set(POP_Geometry::kParamStretch, GeData(Vector(5, 5, 5)));
  BaseObject* camera = s.scene.doc.Add(Ocamera, "camera");
  // The particle sits at (1, 2, 3), so the direction to the camera is (0, 0, 7), which normalizes
  // to +Z and gives axes along X, Y and Z.
  camera->SetMl(MatrixMove(Vector(1, 2, 10)));
  s.scene.Build();
  s.Add(V{1, 2, 3});
  s.Run();
  const auto& m = s.Record(0).m;
  ExpectNear(m.v3, Vector(0, 0, 1), "axis 3 towards the camera");
  ExpectNear(m.v2, Vector(0, 1, 0), "upright, not stretched");
  ExpectNear(m.v1, Vector(1, 0, 0), "across");
}

TEST(POPGeometry, RepeatsForEachWorkerCount) {
  for (LONG workers : {1, 2, 3, 8}) {
    std::vector<POP_Geometry::InstanceRecord> runs[2];
    // Each pass builds a new scene, so the second run cannot reuse numbers stored on the particles
    // of the first.
    for (auto& out : runs) {
      GeometryScene s;
      s.Set(POP_Geometry::kParamOrientation, GeData(LONG(3)));
      s.Set(POP_Geometry::kParamScale, GeData(Vector(1, 2, 3)));
      s.Set(POP_Geometry::kParamScaleVariationX, GeData(0.7));
      // The Y variation stays at 0, so varied and unvaried axes occur in the same record.
      s.Set(POP_Geometry::kParamScaleVariationZ, GeData(0.3));
      s.Set(POP_Geometry::kParamStretch, GeData(Vector(0.5, 1, 2)));
      s.Set(POP_Geometry::kParamStretchVariation, GeData(0.4));
      s.Set(POP_Geometry::kParamRotation, GeData(Vector(0.3, -0.2, 0.9)));
      s.Set(POP_Geometry::kParamRotationVariation, GeData(0.6));
      s.scene.Build();
      // The velocities differ per particle but keep y at 1, so none is at rest and each axis comes
      // from the velocity itself.
      for (int i = 0; i < 41; ++i) s.Add(V{0.01 * i, 0.1, 0.2})->velocity = V{std::sin(i * 1.0), 1.0, std::cos(i * 0.5)};
      s.Run(workers);
      out = s.Op().GetInstanceRecords();
    }
    ASSERT_EQ(runs[0].size(), 41u);
    ASSERT_EQ(runs[1].size(), 41u);
    for (std::size_t i = 0; i < 41; ++i) {
      EXPECT_EQ(std::memcmp(&runs[0][i].m, &runs[1][i].m, sizeof(Matrix)), 0) << workers << " workers, " << i;
      EXPECT_EQ(runs[0][i].id, runs[1][i].id);
    }
  }
}

}  // namespace

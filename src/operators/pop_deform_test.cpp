// The deform operator over a group of a scene built from host nodes, its host node a stand-in
// generator whose cache is a given point cloud (what deformers would leave), run as the scene's
// pool runs it (substep 0.04; cells of 0.125, so host and simulation units agree exactly).
#include "operators/pop_deform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "particles/property_objects.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kCloudNode = 1399166, kGroupNode = 1300036, kVectorNode = 1300038;
constexpr LONG kType = 2;
// kTarget repeats POP_Deform::kDeformTarget as a plain number, so changing the constant there
// makes these tests fail.
constexpr std::int32_t kTarget = 48, kNormal = 34, kVelocity = 37;

V Get(const TolumParticle* p, std::int32_t id) {
  V out;
  p->GetVectorInto(out, V{}, id);
  return out;
}

// The deformed cloud the host would hand back, in the node's local space.
std::vector<Vector>& Cloud() {
  // One list shared by all scenes of the program: each test has to refill it before the operator
  // runs, or it sees the points of the test before.
  static std::vector<Vector> points;
  return points;
}

class StandInCloud : public ObjectData {
 public:
  // Builds a new object with points and no polygons at each call, reading Cloud() at that moment;
  // the points can therefore be set after the scene is built. If the allocation fails, the loop is
  // skipped and null is returned.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    PolygonObject* out = PolygonObject::Alloc(LONG(Cloud().size()), 0);
    for (std::size_t i = 0; out && i < Cloud().size(); ++i) out->GetPointW()[i] = Cloud()[i];
    return out;
  }
};

void RegisterCloud() {
  // Each DeformScene comes through here, but the node type must be registered only once per
  // program.
  if (hostimpl::FindNodeType(kCloudNode)) return;
  hostimpl::NodeType t;
  t.id = kCloudNode;
  t.name = "Test cloud";
  t.bases = {kSceneRootType};
  t.alloc = hostkit::AllocData<StandInCloud>;
  t.hookGetVirtualObjects = TRUE;
  hostimpl::RegisterNodeType(t);
}

std::vector<EngineClassRow> DeformRows() {
  RegisterCloud();
  // The fixture's own rows come first, so its duration and constraint nodes are available beside
  // the three classes added here.
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kCloudNode, MakeEngineObject<POP_Deform>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kVectorNode, MakeEngineObject<Property<V>>});
  return rows;
}

// Four particles of type 2 at (0.125 i, 0.25, 0.375); the node sits at x = 0.5, so its cloud moves
// each particle by `offset` when the cloud holds position - (0.5, 0, 0) + offset.
struct DeformScene {
  DeformScene() : rows(DeformRows()), scene(rows, 0.04, 0.125) {
    node = scene.Add(kCloudNode, "deform");
    node->SetMl(MatrixMove(Vector(0.5, 0.0, 0.0)));
    groupNode = scene.Add(kGroupNode, "group");
    hostkit::SetLinkParam(node, POP_Deform::kParamGroup, groupNode);
    hostkit::SetParam(node, POP_Deform::kParamType, GeData(kType));
    // With the time step off and strength 1, the weight is exactly 1 and a particle's target lands
    // on its cloud point, unless a test sets other values.
    hostkit::SetParam(node, POP_Deform::kParamTimeStep, GeData(FALSE));
    hostkit::SetParam(node, POP_Deform::kParamStrength, GeData(1.0));
  }
  // Call it after scene.Build(), since Group() needs the engine object. Particle 1 with offset
  // (0.125, -0.25, 0.0625) gets the cloud point (-0.25, 0, 0.4375), which the node's move by 0.5
  // brings to (0.25, 0, 0.4375), the position plus the offset. With fewer points than particles,
  // the last particles get none.
  void Particles(const V& offset, std::size_t points = 4) {
    Cloud().clear();
    for (int i = 0; i < 4; ++i) {
      TolumParticle* p = Group().NewParticle(kType);
      p->position = V{0.125 * i, 0.25, 0.375};
      particles.push_back(p);
      if (std::size_t(i) < points) Cloud().push_back(ToVector(p->position + offset) - Vector(0.5, 0.0, 0.0));
    }
  }
  ParticleGroup& Group() { return *scene.As<ParticleGroup>(groupNode); }
  POP_Deform& Op() { return *scene.As<POP_Deform>(node); }
  void Run(LONG workers = 1) {
    // PrepareExecute splits by the scene's thread count, so it must match the number of workers
    // the pool runs; otherwise some ranges would have no worker.
    scene.scene->SetThreads(workers);
    // Prepare and Execute return at once on an operator that is not dirty, so the flag is set by
    // hand.
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }

  // rows must stay declared before scene: members are initialised in order of declaration, and
  // scene is built from rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
  std::vector<TolumParticle*> particles;
};

TEST(POPDeform, IdentityAndLinks) {
  DeformScene s;
  s.scene.Build();
  POP_Deform& op = s.Op();
  EXPECT_EQ(op.GetTypeId(), 128);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_TRUE(op.RunsInStage(kStageStartVisual));
  EXPECT_FALSE(op.RunsInStage(kStageOperators));
  EXPECT_EQ(op.GetPortData().GetPort(POP_Deform::kPortGroup), &s.Group());

  // Engine fallbacks: type 0, mode 0, time-step switch on, strength 0.
  for (LONG id : {POP_Deform::kParamType, POP_Deform::kParamTimeStep, POP_Deform::kParamStrength})
    s.node->GetDataInstance()->RemoveData(id);
  ASSERT_TRUE(op.ReadParameters(0));
  EXPECT_EQ(op.GetParticleType(), 0);
  EXPECT_EQ(op.GetMode(), 0);
  EXPECT_TRUE(op.GetTimeStepSwitch());
  EXPECT_EQ(op.GetStrength(), 0.0);

  hostkit::SetLinkParam(s.node, POP_Deform::kParamGroup, nullptr);
  op.ReleaseLinks();
  EXPECT_FALSE(op.ResolveLinks(0)) << "no group link";
}

// Each case builds its own scene, runs one step and compares the property with base + offset *
// weight, where the weight is written out in the table instead of being read from the operator.
TEST(POPDeform, WeightsTargetsAndModes) {
  const V offset{0.125, -0.25, 0.0625};
  enum Window { kNone, kPositive, kZeroLength, kOutside };
  enum Target { kDefault, kVelocityTarget, kNormalTarget };
  struct Case {
    const char* name;
    double strength;
    bool timeStep;
    Window window;
    LONG mode;
    Target target;
    bool preset;        // property 48 (or the target) holds (1, 1, 1) before
    double weight;      // expected weight; 0: nothing written
  };
  // The time is 0.25 in every case. The positive window starts at 0 with length 1 and yields 0.75,
  // with the strength of 3 dropped; the step case yields 2 * 0.04 = 0.08.
  const Case cases[] = {
      {"strength 0, no switch, no window, mode 0", 0.0, false, kNone, 0, kDefault, false, 0.0},
      {"strength 0, no switch, no window, mode 1", 0.0, false, kNone, 1, kDefault, true, 0.0},
      {"mode 1 sets position plus the offset", 1.0, false, kNone, 1, kDefault, false, 1.0},
      {"mode 1 ignores the value before", 0.5, false, kNone, 1, kDefault, true, 0.5},
      {"mode 0 adds to the value before", 0.5, false, kNone, 0, kDefault, true, 0.5},
      {"mode 0 starts from the position", 0.5, false, kNone, 0, kDefault, false, 0.5},
      {"the switch multiplies by the step", 2.0, true, kNone, 1, kDefault, false, 2.0 * 0.04},
      {"a velocity target writes 48", 1.0, false, kNone, 1, kVelocityTarget, false, 1.0},
      {"a vector target", 1.0, false, kNone, 0, kNormalTarget, true, 1.0},
      {"a window of positive length replaces the strength", 3.0, false, kPositive, 1, kDefault, false, 0.75},
      {"a window of zero length keeps the strength", 3.0, false, kZeroLength, 1, kDefault, false, 3.0},
      {"outside the window nothing", 3.0, false, kOutside, 1, kDefault, false, 0.0},
  };
  for (const Case& c : cases) {
    DeformScene s;
    hostkit::SetParam(s.node, POP_Deform::kParamStrength, GeData(c.strength));
    hostkit::SetParam(s.node, POP_Deform::kParamTimeStep, GeData(c.timeStep ? TRUE : FALSE));
    hostkit::SetParam(s.node, POP_Deform::kParamMode, GeData(c.mode));
    if (c.window != kNone) {
      BaseObject* w = s.scene.Add(kDurationNode, "window");
      // A start of 5 puts the time of 0.25 before the window.
      hostkit::SetParam(w, Duration::kParamStart, GeData(c.window == kOutside ? 5.0 : 0.0));
      hostkit::SetParam(w, Duration::kParamLength, GeData(c.window == kZeroLength ? 0.0 : 1.0));
      hostkit::SetLinkParam(s.node, POP_Deform::kParamTimeWindow, w);
    }
    // id is the property where the result is expected: it stays 48 for a velocity target and
    // changes only for the normal target.
    std::int32_t id = kTarget;
    if (c.target != kDefault) {
      BaseObject* t = s.scene.Add(kVectorNode, "target");
      hostkit::SetParam(t, iProperty::kParamPropertyId, GeData(LONG(c.target == kVelocityTarget ? kVelocity : kNormal)));
      hostkit::SetLinkParam(s.node, POP_Deform::kParamTarget, t);
      if (c.target == kNormalTarget) id = kNormal;
    }
    s.scene.Build();
    s.scene.scene->GetFrameTime().simulatedTime = 0.25;
    s.Particles(offset);
    const V before{1, 1, 1};
    if (c.preset)
      for (TolumParticle* p : s.particles) p->SetVector(before, id);
    s.Run();
    for (std::size_t i = 0; i < s.particles.size(); ++i) {
      TolumParticle* p = s.particles[i];
      // Position and velocity must be untouched in every case, including the one that links a
      // velocity target.
      EXPECT_EQ(p->position, (V{0.125 * double(i), 0.25, 0.375})) << c.name;
      EXPECT_EQ(p->velocity, V{}) << c.name;
      if (id != kTarget) {
        EXPECT_FALSE(p->HasProperty(kTarget)) << c.name;
      }
      V got;
      const bool has = p->GetVectorIfPresent(id, got);
      // With weight 0 the operator must not even create the property, so it exists only where the
      // case had preset it.
      if (c.weight == 0.0) {
        EXPECT_EQ(has, c.preset) << c.name;
        if (has) {
          EXPECT_EQ(got, before) << c.name;
        }
        continue;
      }
      ASSERT_TRUE(has) << c.name;
      // With weight 0.5 and a preset of (1, 1, 1), mode 0 expects (1.0625, 0.875, 1.03125). Mode 1
      // ignores the preset and expects particle 0 at (0.0625, 0.125, 0.40625).
      const V base = (c.mode == 0 && c.preset) ? before : p->position;
      const V want = base + offset * c.weight;
      EXPECT_NEAR(got.x, want.x, 1e-12) << c.name;
      EXPECT_NEAR(got.y, want.y, 1e-12) << c.name;
      EXPECT_NEAR(got.z, want.z, 1e-12) << c.name;
    }
  }
}

TEST(POPDeform, EqualPointsMissingPointsAndConstraintsLeaveParticlesAlone) {
  for (LONG mode : {0, 1}) {
    DeformScene s;
    hostkit::SetParam(s.node, POP_Deform::kParamMode, GeData(mode));
    s.scene.Build();
    // A zero offset puts each cloud point on its particle. Mode 1 would otherwise write the
    // position into the property, so its absence shows that the write was skipped.
    s.Particles(V{}, 4);
    s.particles[0]->SetVector(V{7, 7, 7}, kTarget);
    s.Run();
    EXPECT_EQ(Get(s.particles[0], kTarget), (V{7, 7, 7})) << "mode " << mode;
    for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(s.particles[i]->HasProperty(kTarget)) << "mode " << mode;
  }
  // Two points for four particles: the last two have no deformed point.
  DeformScene s;
  BaseObject* cut = s.scene.Add(kCutNode, "cut");
  // The four particles differ only in x, at 0, 0.125, 0.25 and 0.375, so a cut at 0.05 takes out
  // particle 0 alone.
  hostkit::SetParam(cut, kParamCutBelow, GeData(0.05));
  hostkit::AddToList(s.node, POP_Deform::kParamConstraints, cut);
  s.scene.Build();
  // The cloud gets three points, so only particle 3 lies past its end; particles 1 and 2 show that
  // the rest is still moved.
  s.Particles(V{0, 1, 0}, 3);
  s.Run();
  EXPECT_FALSE(s.particles[0]->HasProperty(kTarget)) << "zeroed by the constraint";
  EXPECT_TRUE(s.particles[1]->HasProperty(kTarget));
  EXPECT_TRUE(s.particles[2]->HasProperty(kTarget));
  EXPECT_FALSE(s.particles[3]->HasProperty(kTarget)) << "past the evaluated points";
  EXPECT_EQ(s.Op().GetEvaluatedObject(), nullptr) << "freed in Finish";
}

// Each worker count must give the same result as the single worker that runs first and sets the
// reference.
TEST(POPDeform, SameBitsForAnyWorkerCount) {
  std::vector<V> reference;
  for (LONG workers : {1, 2, 3, 8}) {
    DeformScene s;
    hostkit::SetParam(s.node, POP_Deform::kParamStrength, GeData(0.3));
    s.scene.Build();
    Cloud().clear();
    // 37 is not divisible by 2, 3 or 8, so the ranges can't all be of equal length, and a particle
    // lost at a border would show up.
    for (int i = 0; i < 37; ++i) {
      TolumParticle* p = s.Group().NewParticle(kType);
      p->position = V{0.01 * i, std::sin(0.3 * i), 0.1};
      s.particles.push_back(p);
      Cloud().push_back(Vector(std::cos(0.7 * i), 0.2 * i, -0.5) - Vector(0.5, 0.0, 0.0));
    }
    s.Run(workers);
    std::vector<V> got;
    for (TolumParticle* p : s.particles) got.push_back(Get(p, kTarget));
    if (reference.empty()) reference = got;
    // The bytes are compared, which is stricter than ==: even 0.0 and -0.0 would count as
    // different.
    ASSERT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(V)), 0) << workers << " workers";
  }
}

TEST(POPDeform, ACopyClonesTheEvaluatedObject) {
  DeformScene s;
  s.scene.Build();
  s.Particles(V{0, 1, 0});
  POP_Deform& op = s.Op();
  op.SetState(kStateDirty, true);
  // Only Prepare is called, because a full Run would end with Finish and free the object this test
  // copies.
  op.Prepare(0);
  ASSERT_NE(op.GetEvaluatedObject(), nullptr);
  EXPECT_EQ(op.GetEvaluatedObject()->GetName(), s.node->GetName());
  POP_Deform copy(op);
  ASSERT_NE(copy.GetEvaluatedObject(), nullptr);
  EXPECT_NE(copy.GetEvaluatedObject(), op.GetEvaluatedObject());
  // The copy already holds a clone here, so the assignment also goes through freeing the old one
  // before cloning again.
  copy = op;
  EXPECT_NE(copy.GetEvaluatedObject(), op.GetEvaluatedObject());
  // Finishing the source must leave the copy's clone alive; the copy frees it in its own
  // destructor.
  op.Finish();
  EXPECT_EQ(op.GetEvaluatedObject(), nullptr);
  EXPECT_NE(copy.GetEvaluatedObject(), nullptr);
}

}  // namespace

// The particle forces operator over particle groups of a scene built from host nodes under the
// real plug-in ids, with stand-in forces and constraints, run as the scene's pool runs it.
#include "operators/particle_forces_operator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "forces/force_acceleration.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kOperatorNode = 1300127;
// The group, property and acceleration nodes use ids of their own too, so the rows below can pair
// each of them with an engine class.
constexpr LONG kGroupNode = 1300036;
constexpr LONG kVectorPropertyNode = 1300038;
constexpr LONG kAccelerationNode = 1300055;
constexpr LONG kPushNode = 1399030;   // a particle force adding a vector plus a share of the position
constexpr LONG kVetoNode = 1399031;   // a constraint that says no and scales nothing
constexpr LONG kParamPush = 9501;
constexpr LONG kParamPositionShare = 9502;

// Adds a contribution that can be worked out by hand for each particle, and counts its Prepare
// calls so that a test can tell whether the operator reached its forces at all.
class PushForce : public iObject {
 public:
  PushForce(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    push_ = handle_.GetVector(kParamPush, V{});
    share_ = handle_.GetDouble(kParamPositionShare, 0.0);
    return true;
  }
  void Prepare(int) override { ++prepared; }
  void Execute(EvaluationThreadData& data) override {
    // Data that is no force record is passed over. The contribution is added to the accumulator,
    // so what other forces put there stays. With weight 1, push (0.1, -0.2, 0.3), share 0.37 and
    // position (0.5, 0.5, 0.5) it is (0.285, -0.015, 0.485).
    if (ForceEvaluationRecord* r = AsForceRecord(data))
      r->particle.accumulator += (push_ + r->particle.position * share_) * r->particle.weight;
  }
  void Finish() override { ++finished; }
  int prepared = 0, finished = 0;

 private:
  V push_;
  double share_ = 0.0;
};

class VetoConstraint : public Constraint {
 public:
  using Constraint::Constraint;
  iBase* Clone() const override { return CloneAs(*this); }
  // Rejects by the return value alone and leaves the scalar argument as it was, so a particle that
  // keeps its velocity was spared because of the answer and not because of a factor of 0.
  bool EvaluateParticle(const V&, double&, void*, LONG, TolumParticle*) override { return false; }
};

std::vector<EngineClassRow> OperatorRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kOperatorNode, MakeEngineObject<ParticleForces>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kVectorPropertyNode, MakeEngineObject<Property<V>>});
  rows.push_back({kAccelerationNode, MakeEngineObject<ParticleForce_Acceleration>});
  rows.push_back({kPushNode, MakeEngineObject<PushForce>});
  rows.push_back({kVetoNode, MakeEngineObject<VetoConstraint>});
  return rows;
}

// One operator node and one group node with helpers around them. The usual order is to add nodes
// and parameters, then call Build, Fill, Relink and Run; the engine objects that Group and Op
// return are looked up from the host nodes.
struct ForcesScene {
  ForcesScene() : rows(OperatorRows()), scene(rows) {
    node = scene.Add(kOperatorNode, "forces");
    groupNode = scene.Add(kGroupNode, "group");
  }
  BaseObject* AddPush(const V& push, double share = 0.0) {
    BaseObject* f = scene.Add(kPushNode, "push");
    hostkit::SetParam(f, kParamPush, GeData(ToVector(push)));
    hostkit::SetParam(f, kParamPositionShare, GeData(share));
    hostkit::AddToList(node, ParticleForces::kParamForces, f);
    return f;
  }
  void Build() { scene.Build(); }
  ParticleGroup& Group(BaseObject* host = nullptr) { return *scene.As<ParticleGroup>(host ? host : groupNode); }
  ParticleForces& Op() { return *scene.As<ParticleForces>(node); }
  // n particles of the type at deterministic places.
  void Fill(LONG type, int n, BaseObject* host = nullptr) {
    for (int i = 0; i < n; ++i) {
      TolumParticle* p = Group(host).NewParticle(type);
      // Hash of the index gives particle i the same place in each scene, which the bit-for-bit
      // comparison of separate scenes relies on.
      p->position = V{Hash(i, 1, 2), Hash(i, 3, 4), Hash(i, 5, 6)};
      p->velocity = V{};
    }
  }
  // Links again (groups are kept only with particles), then one pool run of the stage.
  bool Relink() {
    // The particles are added after Build, so the links have to be dropped and read again once
    // they exist. ResolveLinks is not reached when ReadParameters fails.
    Op().ReleaseLinks();
    return Op().ReadParameters(0) && Op().ResolveLinks(0);
  }
  void Run(LONG workers) {
    scene.scene->SetThreads(workers);
    // An operator that is not dirty does nothing, so the flag is set before each run; without it a
    // second pass could leave the velocities as they were.
    Op().SetState(kStateDirty, true);
    RunPool(Op(), workers);
  }
  std::vector<V> Velocities(LONG type, BaseObject* host = nullptr) {
    std::vector<V> out;
    // Reads the first list only, in index order, so entry i of two results belongs to the same
    // particle i.
    for (TolumParticle* p : Group(host).GetFactory(type)->cells[0]) out.push_back(p->velocity);
    return out;
  }

  // Declared before scene because members are initialised in this order and scene is constructed
  // from rows.
  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
  BaseObject* groupNode = nullptr;
};

TEST(ParticleForcesOperator, IdentityAndAnEmptyGroupList) {
  ForcesScene s;
  s.Build();
  ParticleForces& op = s.Op();
  EXPECT_EQ(op.GetTypeId(), 107);
  EXPECT_EQ(op.GetCategory(), kCategoryOperator);
  EXPECT_TRUE(op.HasDataFlag(kDataBitParticles));
  EXPECT_EQ(op.GetPriority(), 20);
  EXPECT_EQ(op.GetStageMask(), 1u << kStageOperators);
  EXPECT_EQ(op.GetMode(), 0);
  EXPECT_TRUE(op.IsVelocityChange());
  EXPECT_FALSE(op.ResolveLinks(0));
}

TEST(ParticleForcesOperator, EntryFlagsChooseOneTypeAndGroupsNeedLiveParticles) {
  // Each entry yields at most one type: 1 gives type 0, 2 type 2, 4 type 1 and 8 type 3. With two
  // bits set, 3 gives type 2 and 5 gives type 0, so bit 2 goes before 1 and 1 before 4. 0 and -2
  // give no type, though -2 has bits 2, 4 and 8 set.
  struct Case {
    LONG flags;
    std::vector<LONG> types;
  };
  const Case cases[] = {
      {3, {2}}, {8, {3}}, {5, {0}}, {4, {1}}, {1, {0}}, {2, {2}}, {0, {}}, {-2, {}},
  };
  for (const Case& c : cases) {
    ForcesScene s;
    hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, c.flags);
    s.Build();
    // All four types get particles, so an empty result can come only from the flags.
    for (LONG t = 0; t < 4; ++t) s.Fill(t, 2);
    ASSERT_TRUE(s.Relink());
    EXPECT_EQ(s.Op().GetPortData().types, c.types) << c.flags;
  }
  // A type without particles, and an entry that is no particle group, are left out.
  ForcesScene s;
  BaseObject* other = s.scene.Add(kGroupNode, "other");
  BaseObject* notAGroup = s.scene.Add(kVectorPropertyNode, "property");  // category 6, but no group
  hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
  hostkit::AddToList(s.node, ParticleForces::kParamGroups, notAGroup, 2);
  hostkit::AddToList(s.node, ParticleForces::kParamGroups, other, 1);
  s.Build();
  // The other group holds types 2 and 0 while its entry has flags 1, which asks for type 0.
  // groupNode stays empty, so of three entries one is left.
  s.Fill(2, 1, other);
  s.Fill(0, 1, other);
  ASSERT_TRUE(s.Relink());
  EXPECT_EQ(s.Op().GetPortData().groups, std::vector<iBase*>{&s.Group(other)});
  EXPECT_EQ(s.Op().GetPortData().types, std::vector<LONG>{0});
}

struct ApplyCase {
  const char* name;
  LONG mode;
  bool velocityChange;
  V push;
  V start;
  V expected;
  // Substep length the sum is divided by when velocityChange is off: -0.4 / 0.04 = -10.
  double step = 0.04;
};

TEST(ParticleForcesOperator, TheSumAddsSetsOrIsAnAcceleration) {
  const ApplyCase cases[] = {
      {"mode 0 adds", 0, true, {0, -0.1, 0}, {1, 2, 3}, {1, 1.9, 3}},
      {"mode 1 sets every velocity", 1, true, {0, -0.1, 0}, {1, 2, 3}, {0, -0.1, 0}},
      {"1006 off divides by the substep", 0, false, {0, -0.4, 0}, {0, 0, 0}, {0, -10, 0}},
      {"any other mode adds", 7, true, {0.5, 0, 0}, {1, 0, 0}, {1.5, 0, 0}},
      // Not divided by a substep of 0: no change, where the quotient would be no number.
      {"1006 off without a substep", 0, false, {0, -0.4, 0}, {1, 2, 3}, {1, 2, 3}, 0.0},
  };
  for (const ApplyCase& c : cases) {
    ForcesScene s;
    hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
    hostkit::SetParam(s.node, ParticleForces::kParamMode, GeData(c.mode));
    hostkit::SetParam(s.node, ParticleForces::kParamVelocityChange, GeData(c.velocityChange ? TRUE : FALSE));
    s.AddPush(c.push);
    s.Build();
    s.Fill(2, 5);
    for (TolumParticle* p : s.Group().GetFactory(2)->cells[0]) p->velocity = c.start;
    ASSERT_TRUE(s.Relink());
    s.scene.scene->GetFrameTime().step = c.step;
    s.Run(2);
    for (const V& v : s.Velocities(2))
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(v[a], c.expected[a], 1e-12) << c.name;
  }
}

TEST(ParticleForcesOperator, TargetPropertyTakesTheSumUnlessItNamesTheVelocity) {
  struct Case {
    const char* name;
    LONG propertyId;
    LONG mode;
    bool particleHasIt;
    V velocity;  // expected
    V property;  // expected, when the particle has it
  };
  // Added to a start of (1, 1, 1) this gives (1, 1.5, 1); set in its place it gives (0, 0.5, 0).
  const V push{0, 0.5, 0};
  const Case cases[] = {
      {"velocity node acts as none", 37, 0, true, {1, 1.5, 1}, {}},
      {"adds to the property", 28, 0, true, {}, {1, 1.5, 1}},
      {"sets the property", 28, 1, true, {}, {0, 0.5, 0}},
      {"a particle without it is left alone", 28, 1, false, {}, {}},
      {"a particle without it gains nothing", 28, 0, false, {}, {}},
  };
  for (const Case& c : cases) {
    ForcesScene s;
    hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
    hostkit::SetParam(s.node, ParticleForces::kParamMode, GeData(c.mode));
    BaseObject* target = s.scene.Add(kVectorPropertyNode, "target");
    hostkit::SetParam(target, iProperty::kParamPropertyId, GeData(c.propertyId));
    hostkit::SetLinkParam(s.node, ParticleForces::kParamTarget, target);
    s.AddPush(push);
    s.Build();
    s.Fill(2, 3);
    for (TolumParticle* p : s.Group().GetFactory(2)->cells[0]) {
      p->SetVector(V{0, 0, 9}, 26);  // some vector entry, so only the target's presence decides
      // Id 37 stands for the velocity itself: this write replaces the zero from Fill, and the push
      // then takes it to (1, 1.5, 1).
      if (c.particleHasIt) p->SetVector(V{1, 1, 1}, std::int32_t(c.propertyId));
    }
    ASSERT_TRUE(s.Relink());
    s.Run(1);
    for (TolumParticle* p : s.Group().GetFactory(2)->cells[0]) {
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(p->velocity[a], c.velocity[a], 1e-12) << c.name;
      if (c.propertyId == 37) continue;
      // The operator must not create the property on a particle that lacks it; GetVector below
      // then falls back to zero, which is what those cases expect.
      EXPECT_EQ(p->HasProperty(std::int32_t(c.propertyId)), c.particleHasIt) << c.name;
      V got;
      p->GetVector(got, V{}, std::int32_t(c.propertyId));
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], c.property[a], 1e-12) << c.name;
    }
  }
}

TEST(ParticleForcesOperator, ConstraintOrTimeWindowLeavesParticlesAlone) {
  const V start{0.25, 0, 0};
  for (const char* what : {"constraint says no", "outside the time window"}) {
    ForcesScene s;
    hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
    BaseObject* force = s.AddPush({0, -1, 0});
    if (what[0] == 'c') {
      hostkit::AddToList(s.node, ParticleForces::kParamConstraints, s.scene.Add(kVetoNode, "veto"));
    } else {
      BaseObject* w = s.scene.Add(kDurationNode, "window");
      hostkit::SetParam(w, Duration::kParamStart, GeData(5.0));
      hostkit::SetLinkParam(s.node, ParticleForces::kParamTimeWindow, w);
    }
    s.Build();
    s.Fill(2, 4);
    for (TolumParticle* p : s.Group().GetFactory(2)->cells[0]) p->velocity = start;
    ASSERT_TRUE(s.Relink());
    s.Run(3);
    for (const V& v : s.Velocities(2)) EXPECT_EQ(v, start) << what;
    // A vetoed particle still costs a prepared force, since constraints are asked per particle
    // during the pass. A closed time window stops the operator before it prepares its forces, so
    // the count stays 0.
    EXPECT_EQ(s.scene.As<PushForce>(force)->prepared, what[0] == 'c' ? 1 : 0) << what;
  }
}

TEST(ParticleForcesOperator, ChunksComeFromTheParticleCountAlone) {
  // Three particles are one chunk for eight workers; a thousand are cut alike for any workers.
  const struct {
    int particles;
    LONG workers;
    std::int32_t chunks;
  } cases[] = {{3, 8, 1}, {1001, 1, 16}, {1001, 8, 16}};
  for (const auto& c : cases) {
    ForcesScene s;
    hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
    s.AddPush({1, 0, 0});
    s.Build();
    s.Fill(2, c.particles);
    ASSERT_TRUE(s.Relink());
    s.scene.scene->SetThreads(c.workers);
    ParticleForces& op = s.Op();
    op.SetState(kStateDirty, true);
    // The phases are called one by one here because the chunk list has to be looked at before
    // Finish, which empties it.
    op.Prepare(0);
    op.PrepareExecute(0);
    ASSERT_EQ(op.GetChunks().size(), 1u);
    EXPECT_EQ(op.GetChunks()[0].Chunks(), c.chunks) << c.particles << " particles, " << c.workers << " workers";
    RunPoolPass(op, c.workers);
    op.Finish();
    EXPECT_TRUE(op.GetChunks().empty());
    // 0 + 1 is exact, so equality holds without a tolerance, and a particle handled by two chunks
    // would show 2.
    for (const V& v : s.Velocities(2)) ASSERT_EQ(v, (V{1, 0, 0}));
  }
}

TEST(ParticleForcesOperator, WorkersAndChunkOrdersAgreeBitForBit) {
  // Velocities of the first combination, rising order with one worker; the other eleven are
  // compared with it.
  std::vector<V> first;
  for (const ChunkOrder order : {ChunkOrder::Rising, ChunkOrder::Falling, ChunkOrder::Shuffled})
    for (const LONG workers : {1, 2, 3, 8}) {
      SetChunkOrder(order);
      ForcesScene s;
      hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
      s.AddPush({0.1, -0.2, 0.3}, 0.37);
      BaseObject* acceleration = s.scene.Add(kAccelerationNode, "acceleration");
      hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamDirection, GeData(Vector(1, 2, 3)));
      hostkit::SetParam(acceleration, ParticleForce_Acceleration::kParamStrength, GeData(-9.81));
      hostkit::AddToList(s.node, ParticleForces::kParamForces, acceleration);
      hostkit::SetParam(s.node, ParticleForces::kParamVelocityChange, GeData(FALSE));
      s.Build();
      s.Fill(2, 1001);
      ASSERT_TRUE(s.Relink());
      // Three passes add to the same velocities, so a rounding difference in an early pass is
      // carried into the result.
      for (int pass = 0; pass < 3; ++pass) s.Run(workers);
      // The chunk order outlives the scene, so it is put back for the tests that follow.
      SetChunkOrder(ChunkOrder::Rising);
      const std::vector<V> v = s.Velocities(2);
      if (first.empty()) first = v;
      ASSERT_EQ(v.size(), first.size());
      // Compares bits, not values: 0.0 and -0.0 are equal as numbers but differ here. The sizes
      // are checked first because memcmp reads v.size() entries from both.
      EXPECT_EQ(std::memcmp(v.data(), first.data(), v.size() * sizeof(V)), 0) << workers << " workers, order "
                                                                                << int(order);
    }
}

TEST(ParticleForcesOperator, NothingWhileNotDirtyOrWhenAGroupEmptied) {
  ForcesScene s;
  hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
  s.AddPush({1, 0, 0});
  s.Build();
  s.Fill(2, 2);
  ASSERT_TRUE(s.Relink());
  ParticleForces& op = s.Op();
  op.SetState(kStateDirty, false);
  RunPool(op, 1);
  for (const V& v : s.Velocities(2)) EXPECT_EQ(v, V{});
  // The group lost its particles after the links were read: the step is off.
  s.Group().GetFactory(2)->DestroyAllParticles();
  // Dirty again, so only the empty group can keep the step from becoming ready.
  op.SetState(kStateDirty, true);
  op.Prepare(0);
  op.PrepareExecute(0);
  EXPECT_FALSE(op.HasState(kStateDataReady));
  op.Finish();
}

TEST(ParticleForcesOperator, AChangedPortObjectMakesItAndItsConstraintsDirty) {
  ForcesScene s;
  hostkit::AddToList(s.node, ParticleForces::kParamGroups, s.groupNode, 2);
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetLinkParam(s.node, ParticleForces::kParamTimeWindow, window);
  BaseObject* veto = s.scene.Add(kVetoNode, "veto");
  hostkit::AddToList(s.node, ParticleForces::kParamConstraints, veto);
  s.Build();
  s.Fill(2, 1);
  ASSERT_TRUE(s.Relink());
  ParticleForces& op = s.Op();
  iBase* w = s.scene.Obj(window);
  iBase* c = s.scene.Obj(veto);
  // Changes still pending from the build are taken in first and the flags cleared after, so the
  // next sync starts from a settled state.
  for (iBase* obj : {static_cast<iBase*>(&op), w, c}) {
    obj->SyncDirtyState();
    obj->SetState(kStateDirty, false);
  }
  op.SyncDirtyState();
  EXPECT_FALSE(op.IsDirty());  // nothing changed, time stood still
  // Only the window is marked, and only the operator is synced afterwards. The constraint turning
  // dirty therefore shows that the operator passes the change on to it.
  w->MarkDirty(false);
  op.SyncDirtyState();
  EXPECT_TRUE(op.IsDirty());
  EXPECT_TRUE(c->IsDirty());
}

}  // namespace

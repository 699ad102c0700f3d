// The plug-in constraint against nodes built on the published constraint node class, as another
// plug-in builds them: what the node leaves in the value is the constraint's effect, every
// operation reaches the node with its arguments, and a node that is gone or has no interface gets
// no call.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "constraints/constraint_plugin.h"
#include "core/scene_test_fixture.h"
#include "hostkit/doc_fixture.h"
#include "nodebase/api/tl_constraint_node_data.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_API::TLConstraintNodeData;
using QUARN_API::TLNodeData;
using V = QUARN_GLOBAL::Vec3D<double>;

constexpr LONG kOutsideNode = 1399300;      // on the plug-in constraint base
constexpr LONG kConstraintAndForce = 1399301;  // on the constraint and force bases
constexpr LONG kForceOnly = 1399302;         // on the plug-in force base
constexpr LONG kBareNode = 1399303;          // on the constraint base, without the interface
constexpr LONG kHostDataNode = 1399304;      // the same with the host's object data only
constexpr LONG kNoDataNode = 1399305;        // the same without node data

// Every call the nodes receive, in order.
std::vector<std::string> g_calls;

// Multiplies its factor into the value and answers `answer`; records its arguments.
class OutsideConstraint : public TLConstraintNodeData {
 public:
  Bool ReadParameters(BaseObject* op) override {
    g_calls.push_back(op == Get() ? "read" : "read other");
    return readAnswer;
  }
  Bool ResolveLinks(BaseObject* op, BaseSceneHook* hook) override {
    g_calls.push_back(op == Get() ? "resolve" : "resolve other");
    return TRUE;
  }
  void ReleaseLinks() override { g_calls.push_back("release"); }
  Bool ConstraintUsesParticles() override {
    g_calls.push_back("uses particles");
    return usesParticles;
  }
  void ConstraintPrepare(void* owner) override { preparedFor = owner; }
  void ConstraintFinish() override { g_calls.push_back("finish"); }
  Bool ConstraintEvaluate(const Vector& p, Real& value, void* owner, LONG thread) override {
    position = p;
    lastOwner = owner;
    lastThread = thread;
    value *= factor;
    return answer;
  }
  Bool ConstraintEvaluateParticle(const Vector& p, Real& value, void* owner, LONG thread,
                                  TolumParticle* particle) override {
    lastParticle = particle;
    return ConstraintEvaluate(p, value, owner, thread);
  }

  double factor = 0.5;
  Bool answer = TRUE;
  Bool readAnswer = TRUE;
  Bool usesParticles = FALSE;
  void* preparedFor = nullptr;
  Vector position;
  void* lastOwner = nullptr;
  LONG lastThread = -1;
  TolumParticle* lastParticle = nullptr;
};

// A node built against the node base alone.
class BareNode : public TLNodeData {
 public:
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == kSceneRootType; }
  Bool ReadParameters(BaseObject*) override {
    g_calls.push_back("bare read");
    return TRUE;
  }
};

// Multiplies by 3 and counts its calls: shows whether the chain went on after the plug-in.
class Tripling : public Constraint {
 public:
  bool Evaluate(const V&, double& value, void*, LONG) override {
    ++calls;
    value *= 3.0;
    return true;
  }
  int calls = 0;
};

template <LONG kType, LONG kCategory>
using Tagged = scene_fixture::Tagged<kType, kCategory>;

constexpr EngineClassRow kRows[] = {
    {kPluginConstraintId, MakeEngineObject<PluginConstraint>},
    {kPluginForceId, MakeEngineObject<Tagged<kTypePluginForce, kCategoryForce>>},
};

void Register(LONG id, hostimpl::DataAllocator alloc, std::vector<LONG> bases) {
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Outside " + LongToString(id);
  t.alloc = alloc;
  t.bases = std::move(bases);
  hostimpl::RegisterNodeType(t);
}

// A scene with the plug-in rows and the outside node types; the types come first so that they
// outlive the document.
struct Outside {
  Outside() {
    Register(kOutsideNode, hostkit::AllocData<OutsideConstraint>, {kPluginConstraintId});
    Register(kConstraintAndForce, hostkit::AllocData<OutsideConstraint>, {kPluginConstraintId, kPluginForceId});
    Register(kForceOnly, nullptr, {kSceneRootType, kPluginForceId});
    Register(kBareNode, hostkit::AllocData<BareNode>, {kPluginConstraintId});
    Register(kHostDataNode, hostkit::AllocData<ObjectData>, {kSceneRootType, kPluginConstraintId});
    Register(kNoDataNode, nullptr, {kSceneRootType, kPluginConstraintId});
    f.scene->SetFactory(&factory);
    g_calls.clear();
    hostimpl::ClearLogs();
  }
  // The engine object of a new outside node of `type`, after a sync.
  PluginConstraint* Add(LONG type, const char* name, BaseObject** host = nullptr) {
    BaseObject* op = f.AddNode(type, name);
    f.Sync();
    if (host) *host = op;
    return dynamic_cast<PluginConstraint*>(f.Obj(op));
  }
  static OutsideConstraint& Node(BaseObject* op) { return *static_cast<OutsideConstraint*>(op->GetNodeData()); }

  hostkit::NodeTypeScope types{kOutsideNode, kConstraintAndForce, kForceOnly, kBareNode, kHostDataNode, kNoDataNode};
  scene_fixture::SceneFixture f;
  EngineFactory factory{kRows};
};

std::size_t ConsoleLinesWith(const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : hostimpl::ConsoleLines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(PluginConstraint, WhatTheNodeLeavesInTheValueIsTheConstraintsEffect) {
  struct Case {
    double factor;
    Bool answer;
    double intensity;  // settable only from code; the node's TRUE brings it in
    double want;
    bool wantChain;
    int wantLaterCalls;
  };
  // A start value of 0.8 through the plug-in constraint, then a constraint tripling it.
  const Case cases[] = {
      {0.5, TRUE, 1.0, 0.8 * 0.5 * 3.0, true, 1},   // halves the chain
      {0.5, FALSE, 1.0, 0.8 * 0.5 * 3.0, true, 1},  // whatever it answers
      {0.0, FALSE, 1.0, 0.0, false, 0},             // a zero stops the chain all the same
      {0.0, TRUE, 1.0, 0.0, false, 0},
      {0.5, TRUE, 2.0, 0.8 * 0.5 * 2.0 * 3.0, true, 1},  // TRUE: the common remap and intensity
      {0.5, FALSE, 2.0, 0.8 * 0.5 * 3.0, true, 1},       // FALSE: the node's value as it is
      {-1.0, FALSE, 1.0, -0.8 * 3.0, true, 1},           // a negative value goes on
  };
  Outside o;
  BaseObject* host = nullptr;
  PluginConstraint* c = o.Add(kOutsideNode, "half", &host);
  ASSERT_NE(c, nullptr);
  int marker = 0;
  auto* particle = reinterpret_cast<TolumParticle*>(&marker);  // opaque to the node
  for (const Case& k : cases) {
    OutsideConstraint& node = Outside::Node(host);
    node.factor = k.factor;
    node.answer = k.answer;
    c->SetIntensity(k.intensity);
    for (const bool perParticle : {false, true}) {
      Tripling later;
      const std::vector<iBase*> chain = {c, &later};
      double value = 0.8;
      const bool result = perParticle
                              ? EvaluateConstraintList(&later, chain, V(1, 2, 3), value, 3, particle, kConstraintsAll)
                              : EvaluateConstraints(&later, chain, V(1, 2, 3), value, 3);
      const std::string at = std::to_string(k.factor) + (k.answer ? " true " : " false ") +
                             std::to_string(k.intensity) + (perParticle ? " per particle" : "");
      EXPECT_DOUBLE_EQ(value, k.want) << at;
      EXPECT_EQ(result, k.wantChain) << at;
      EXPECT_EQ(later.calls, k.wantLaterCalls) << at;
      EXPECT_EQ(node.position.x, 1.0) << at;
      EXPECT_EQ(node.position.z, 3.0) << at;
      EXPECT_EQ(node.lastOwner, &later) << at;
      EXPECT_EQ(node.lastThread, 3) << at;
      EXPECT_EQ(node.lastParticle, perParticle ? particle : nullptr) << at;
      node.lastParticle = nullptr;
    }
    // The constraint itself always lets the chain decide.
    double value = 0.8;
    EXPECT_TRUE(c->Evaluate(V(0, 0, 0), value, nullptr, 0));
  }
}

TEST(PluginConstraint, EveryOperationReachesTheNodeWithItsArguments) {
  Outside o;
  BaseObject* host = nullptr;
  PluginConstraint* c = o.Add(kOutsideNode, "node", &host);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetTypeId(), kTypePluginConstraint);
  EXPECT_EQ(c->GetCategory(), kCategorySettings);
  EXPECT_TRUE(c->HasDataFlag(kDataBitConstraint));
  OutsideConstraint& node = Outside::Node(host);

  EXPECT_TRUE(c->ReadParameters(0));
  node.readAnswer = FALSE;
  EXPECT_FALSE(c->ReadParameters(0));  // the node's answer is the object's
  EXPECT_TRUE(c->ResolveLinks(0));
  EXPECT_FALSE(c->UsesParticles());
  node.usesParticles = TRUE;
  EXPECT_TRUE(c->UsesParticles());
  int owner = 0;
  PrepareConstraints({c}, &owner);
  EXPECT_EQ(node.preparedFor, &owner);
  FinishConstraints({c});
  c->ReleaseLinks();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"read", "read", "resolve", "uses particles", "uses particles",
                                                "finish", "release"}));

  // Modes of the per-particle chain ask the node whether it uses particles.
  double value = 1.0;
  EXPECT_TRUE(EvaluateConstraintList(nullptr, {c}, V(), value, 0, nullptr, kConstraintsNonParticle));
  EXPECT_EQ(value, 1.0);
  EXPECT_TRUE(EvaluateConstraintList(nullptr, {c}, V(), value, 0, nullptr, kConstraintsParticleOnly));
  EXPECT_EQ(value, 0.5);

  // Neither the common nor the constraint parameters are read: the remap stays neutral.
  hostkit::SetParam(host, Constraint::kParamIntensity, GeData(4.0));
  hostkit::SetParam(host, Constraint::kParamOutputLow, GeData(0.5));
  ASSERT_FALSE(c->ReadParameters(0));
  EXPECT_EQ(c->GetIntensity(), 1.0);
  EXPECT_EQ(c->GetRemap().outputLow, 0.0);
  EXPECT_EQ(c->GetRemap().flags, 0);

  // A clone is a plug-in constraint of the same node.
  std::unique_ptr<iBase> clone(c->Clone());
  auto* copy = dynamic_cast<PluginConstraint*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetHostObject(), host);
  value = 1.0;
  node.factor = 0.25;
  copy->Evaluate(V(), value, nullptr, 0);
  EXPECT_EQ(value, 0.25);
}

TEST(PluginConstraint, ANodeOnTheConstraintAndForceBasesBecomesAConstraint) {
  Outside o;
  BaseObject* both = o.f.AddNode(kConstraintAndForce, "both");
  BaseObject* force = o.f.AddNode(kForceOnly, "force");
  BaseObject* constraint = o.f.AddNode(kOutsideNode, "constraint");
  o.f.Sync();
  for (BaseObject* op : {both, constraint}) {
    auto* c = dynamic_cast<PluginConstraint*>(o.f.Obj(op));
    ASSERT_NE(c, nullptr) << op->GetName().Std();
    EXPECT_EQ(o.f.scene->GetContainer(kCategorySettings).Find(op), c);
    EXPECT_EQ(o.f.scene->GetContainer(kCategoryForce).Find(op), nullptr);
  }
  ASSERT_NE(o.f.Obj(force), nullptr);
  EXPECT_EQ(o.f.Obj(force)->GetTypeId(), kTypePluginForce);
  // Lists collect it as any constraint.
  std::vector<iBase*> list;
  InExcludeData* links = hostkit::AddToList(force, 2502, both);
  CollectConstraints(o.f.scene.get(), links, list);
  EXPECT_EQ(list, std::vector<iBase*>{o.f.Obj(both)});
}

TEST(PluginConstraint, ANodeThatIsGoneGetsNoCall) {
  Outside o;
  BaseObject* host = nullptr;
  PluginConstraint* c = o.Add(kOutsideNode, "gone", &host);
  ASSERT_NE(c, nullptr);
  c->ReleaseLinks();
  EXPECT_EQ(g_calls, std::vector<std::string>{"release"});

  // Taken out of the document (as into an undo step): alive, but no longer the scene's.
  host->Remove();
  g_calls.clear();
  c->ReleaseLinks();
  EXPECT_FALSE(c->ReadParameters(0));
  EXPECT_FALSE(c->ResolveLinks(0));
  EXPECT_FALSE(c->UsesParticles());
  c->Prepare(nullptr);
  c->Finish();
  double value = 0.8;
  EXPECT_TRUE(c->Evaluate(V(), value, nullptr, 0));
  EXPECT_TRUE(c->EvaluateParticle(V(), value, nullptr, 0, nullptr));
  EXPECT_EQ(value, 0.8);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  EXPECT_EQ(Outside::Node(host).preparedFor, nullptr);

  // Deleted: its node data is freed with it (a call would read freed memory).
  BaseObject::Free(host);
  c->ReleaseLinks();
  EXPECT_TRUE(c->Evaluate(V(), value, nullptr, 0));
  EXPECT_EQ(value, 0.8);
  EXPECT_EQ(g_calls, std::vector<std::string>{});
  EXPECT_EQ(ConsoleLinesWith("constraint interface"), 0u);  // gone is not wrongly built
}

TEST(PluginConstraint, ASwitchedOffNodeLeavesTheChainsAfterItsRelease) {
  Outside o;
  BaseObject* host = nullptr;
  PluginConstraint* c = o.Add(kOutsideNode, "switch", &host);
  ASSERT_NE(c, nullptr);
  o.f.SyncDirty();
  EXPECT_TRUE(c->IsEnabledState());
  host->SetDeformMode(FALSE);
  o.f.SyncDirty();
  EXPECT_FALSE(c->IsEnabledState());
  double value = 0.8;
  EXPECT_TRUE(EvaluateConstraints(nullptr, {c}, V(), value, 0));
  EXPECT_EQ(value, 0.8);
  host->SetDeformMode(TRUE);
  o.f.SyncDirty();
  EXPECT_TRUE(c->IsEnabledState());
}

TEST(PluginConstraint, ANodeWithoutTheInterfaceIsNeutralAndReportedOnce) {
  for (const LONG type : {kBareNode, kHostDataNode, kNoDataNode}) {
    Outside o;
    PluginConstraint* c = o.Add(type, "Bare");
    ASSERT_NE(c, nullptr) << type;
    EXPECT_FALSE(c->ReadParameters(0)) << type;
    EXPECT_FALSE(c->ResolveLinks(0)) << type;
    EXPECT_FALSE(c->UsesParticles()) << type;
    c->Prepare(nullptr);
    c->Finish();
    c->ReleaseLinks();
    // Evaluations of several threads at once.
    std::vector<std::thread> threads;
    std::vector<double> values(4, 0.8);
    std::vector<char> results(4, 0);
    for (LONG t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          results[t] =
              c->Evaluate(V(), values[t], nullptr, t) && c->EvaluateParticle(V(), values[t], nullptr, t, nullptr);
      });
    for (std::thread& t : threads) t.join();
    for (LONG t = 0; t < 4; ++t) {
      EXPECT_EQ(values[t], 0.8) << type;
      EXPECT_TRUE(results[t]) << type;
    }
    EXPECT_EQ(g_calls, std::vector<std::string>{}) << type;  // not even the node base's reading
    EXPECT_EQ(ConsoleLinesWith("Plug-in constraint Bare: its node has no constraint interface"), 1u) << type;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << type;
  }
}

}  // namespace

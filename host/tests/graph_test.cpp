/*
 * Checks how expression graphs are built, ordered, calculated, stored and reported on, using small
 * probe operators that note each calculation in global logs. Each test starts with a graph on the
 * tag of an object named "holder", adds nodes and connections, runs it through the node master or
 * the document's passes, then compares the logs, the values kept by Record nodes or the console
 * lines. Probe types are registered once for the suite, while their descriptions are loaded again
 * for each test, before nodes are made. Setup clears the logs except `g_order` and `g_listen`,
 * which the test that listens handles itself.
 */
#include "host/graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/graph.h"
#include "hostkit/mutation.h"
#include "hostscene/scene_loader.h"
#include "ptl_paths.h"

namespace {

using hostimpl::NodeKind;

// The scene text further down names the pass and side types by number, 1990201 and 1990202, so
// changing either value here means changing that text as well.
constexpr LONG kPassId = 1990201;
constexpr LONG kSideId = 1990202;
constexpr LONG kIterId = 1990203;
constexpr LONG kHookId = 1990204;
constexpr LONG kThrowId = 1990205;

// Counting up from 1000 gives GP_MULTI 1001, GP_OUT 1002, GP_INDEX 1003, GP_VECTOR 1004 and
// GP_COUNT 1005. The expected error messages and the scene text spell some of these as plain
// numbers, so the order must stay.
enum : LONG { GP_IN = 1000, GP_MULTI, GP_OUT, GP_INDEX, GP_VECTOR, GP_COUNT };

// How often each node was calculated, and what the side-effect nodes read.
std::map<const GvNode*, int> g_calcs;
std::vector<std::vector<Real>> g_seen;  // per side-effect calculation: GP_IN, then GP_MULTI's ports
// One entry per call of `SideOp::Calculate`, whether it succeeds or not.
std::vector<LONG> g_cpus;
std::vector<std::string> g_members;  // side-effect nodes by name, in the order they were calculated
// Graph calculations and simulation passes in the order they ran, while a test listens.
bool g_listen = false;
// Not cleared by SetUp; the test that listens empties it before each run.
std::vector<std::string> g_order;

// A simulation that runs its pass at 4000, as the plug-in's scene hook does.
struct PassHook : SceneHookData {
  Bool AddToExecution(BaseSceneHook* node, PriorityList* list) override {
    list->Add(node, EXECUTIONPRIORITY_DYNAMICS, 0);
    return TRUE;
  }
  LONG Execute(BaseSceneHook*, BaseDocument*, BaseThread*, LONG, LONG) override {
    // Tests that do not listen leave no entries behind, so the log holds just the runs under test.
    if (g_listen) g_order.push_back("pass");
    return EXECUTIONRESULT_OK;
  }
};

// Out = In + 1.
struct PassOp : GvOperatorData {
  GvValuesInfo v;
  // With GP_IN as the sole id asked for, `in_values[0]` is that input, which Calculate relies on.
  Bool InitCalculation(GvNode* bn, GvCalc* c, GvRun* r) override { return GvBuildInValuesTable(bn, v, c, r, {GP_IN}); }
  void FreeCalculation(GvNode* bn, GvCalc*) override { GvFreeValuesTable(bn, v); }
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* r, GvCalc* c) override {
    ++g_calcs[bn];
    // A call without a port is refused, since this operator has a result only for an output being
    // read. A failure above it is passed on, so a broken chain fails as far down as its reader.
    if (!port || !v.in_values[0]->Calculate(bn, GV_PORT_INPUT, r, c)) return FALSE;
    Real x = 0.0;
    // Without a connected port `x` stays 0 and the output is 1.
    if (GvPort* in = v.in_values[0]->GetPort()) in->GetFloat(&x, r);
    return port->SetFloat(x + 1.0, r);
  }
};

// Joins the calculation table and keeps what its inputs show.
struct SideOp : GvOperatorData {
  GvValuesInfo v;
  // No id list here, unlike in PassOp: the table covers the node's inputs at large, and Calculate
  // walks it by `nr_of_in_values`.
  Bool InitCalculation(GvNode* bn, GvCalc* c, GvRun* r) override { return GvBuildInValuesTable(bn, v, c, r); }
  void FreeCalculation(GvNode* bn, GvCalc*) override { GvFreeValuesTable(bn, v); }
  // This is what gets the node calculated with nobody reading it. PassOp has no such override and
  // so runs only when an output of it is read.
  Bool AddToCalculationTable(GvNode* bn, GvRun* r) override { return r->AddNodeToCalculationTable(bn); }
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* r, GvCalc* c) override {
    // Counted before anything can fail, so a calculation whose inputs fail still shows in the
    // count.
    ++g_calcs[bn];
    g_cpus.push_back(r->GetCpuID());
    if (g_listen) g_order.push_back("graph");
    // The node offers no output value, so reading one fails. The ordering tests connect side nodes
    // to each other and therefore get failing reads on purpose.
    if (port) return FALSE;
    // Noted after the port check and before the inputs are read: a node appears once for its own
    // turn, not for reads by others, and appears even if its inputs then fail.
    g_members.push_back(bn->GetName().Std());
    std::vector<Real> seen;
    for (LONG i = 0; i < v.nr_of_in_values; ++i) {
      GvValue* in = v.in_values[i];
      // The vector input comes with the node, so without this skip each list would carry an extra
      // entry that is no real number.
      if (in->GetMainID() == GP_VECTOR) continue;
      // The value has to be calculated before its ports are read below; this is the call that
      // pulls the chain above the node.
      if (!in->Calculate(bn, GV_PORT_INPUT, r, c)) return FALSE;
      for (LONG k = 0; k < in->NrOfPorts(); ++k) {
        // Starts at -1 so that a port whose read writes nothing can be told from one that gives 0.
        Real x = -1.0;
        in->GetPort(k)->GetFloat(&x, r);
        seen.push_back(x);
      }
    }
    // Reached only when every input could be calculated, so an empty `g_seen` after a run means
    // that no side node finished.
    g_seen.push_back(seen);
    return TRUE;
  }
};

// Visits 0 .. GP_COUNT - 1 on GP_INDEX, recalculating what that output feeds once per index.
struct IterOp : GvOperatorData {
  // Allocated in InitCalculation and given back in FreeCalculation, so one table serves all visits
  // of a calculation.
  GvCalcTable* table = nullptr;
  // The index that a read of GP_INDEX returns; the loop in Calculate advances it between table
  // runs.
  LONG current = -1;
  GvValuesInfo v;
  Bool iCreateOperator(GvNode* bn) override {
    // Three visits unless a test sets another count on the node.
    bn->GetOpContainerInstance()->SetLong(GP_COUNT, 3);
    return GvOperatorData::iCreateOperator(bn);
  }
  Bool InitCalculation(GvNode* bn, GvCalc* c, GvRun* r) override {
    // The table comes from the calculation's world, so there is nothing to iterate with if either
    // is absent.
    if (!c || !c->GetWorld()) return FALSE;
    table = c->GetWorld()->AllocCalculationTable(c->GetCpuCount(), TRUE, 16, TRUE);
    return table && GvBuildInValuesTable(bn, v, c, r, {GP_IN});
  }
  void FreeCalculation(GvNode* bn, GvCalc* c) override {
    if (table) c->GetWorld()->FreeCalculationTable(table);
    GvFreeValuesTable(bn, v);
  }
  Bool AddToCalculationTable(GvNode* bn, GvRun* r) override { return r->AddNodeToCalculationTable(bn); }
  Bool Calculate(GvNode* bn, GvPort* port, GvRun* r, GvCalc* c) override {
    ++g_calcs[bn];
    // A read from below during a visit lands here while the loop is still running. It must return
    // before the loop, or each visit would start the iteration again.
    if (port) return port->SetInteger(current, r);
    // Read once, ahead of the loop, so the chain above the iterator is calculated once however
    // many visits follow.
    if (!v.in_values[0]->Calculate(bn, GV_PORT_INPUT, r, c)) return FALSE;
    GvPort* out = bn->GetOutPortFirstMainID(GP_INDEX);
    const LONG n = bn->GetOpContainerInstance()->GetLong(GP_COUNT);
    for (current = 0; current < n; ++current) {
      // Each visit makes the iterator's own table the current one, puts the output in it as
      // forced, and calculates what hangs below. With a count of 3, `current` is 0, 1 and 2 in
      // turn.
      r->SetCalculationTable(table);
      r->AddPortToCalculationTable(out, TRUE);
      r->CalculateTable(c);
    }
    // The loop leaves `current` at `n`, one past the last visit. Stepping back makes a later read
    // give the last index visited, 2 for a count of 3, or -1 for a count of 0.
    current = n - 1;
    // The output is forced once more, but no CalculateTable follows, so the nodes below are not
    // run a fourth time after three visits.
    r->SetCalculationTable(table);
    r->AddPortToCalculationTable(out, TRUE);
    table->ResetTable();
    return TRUE;
  }
};

// Joins the calculation table and cannot get memory while `g_throw` says so.
bool g_throw = false;
struct ThrowOp : GvOperatorData {
  Bool AddToCalculationTable(GvNode* bn, GvRun* r) override { return r->AddNodeToCalculationTable(bn); }
  Bool Calculate(GvNode* bn, GvPort* port, GvRun*, GvCalc*) override {
    // Counted before the throw, so a dropped pass still shows in the count.
    ++g_calcs[bn];
    if (g_throw) throw std::bad_alloc();
    return TRUE;
  }
};

// Fixture with one graph per test: a null object named "holder", an expression tag on it, and that
// tag's node master in `m_`. The object's name matters, since expected console lines quote it.
class Graph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hostkit::RegisterTestType(kPassId, NodeKind::GraphNode, hostkit::AllocData<PassOp>);
    hostkit::RegisterTestType(kSideId, NodeKind::GraphNode, hostkit::AllocData<SideOp>);
    hostkit::RegisterTestType(kIterId, NodeKind::GraphNode, hostkit::AllocData<IterOp>);
    hostkit::RegisterTestType(kThrowId, NodeKind::GraphNode, hostkit::AllocData<ThrowOp>);
    hostkit::RegisterTestType(kHookId, NodeKind::SceneHook, hostkit::AllocData<PassHook>);
  }
  void SetUp() override {
    ASSERT_TRUE(res_.Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/graph_plugin"))));
    // All four probes share one description and so offer the same ports; which of them a probe
    // uses is up to its operator. It has to be in place before a test creates a node, because
    // ports are checked against it. The scene hook gets none.
    for (LONG id : {kPassId, kSideId, kIterId, kThrowId})
      ASSERT_TRUE(RegisterDescription(id, String("tl_graph_probe"), &res_));
    g_calcs.clear();
    g_members.clear();
    g_throw = false;
    g_seen.clear();
    g_cpus.clear();
    // Must come before the tag, and the tag before the node master, as each is obtained from the
    // one before.
    op_ = f_.Add(Onull, "holder");
    tag_ = op_->MakeTag(Texpresso);
    ASSERT_NE(tag_, nullptr);
    m_ = GvGetNodeMaster(tag_);
    ASSERT_NE(m_, nullptr);
  }
  // Undoes what SetUp registered, so the next test loads its descriptions afresh.
  void TearDown() override {
    res_.Free();
    hostimpl::ResetDescriptions();
  }

  // Creates a node and names it, so that error texts and FindNode can refer to it. A failed
  // creation is reported but does not stop the test, and null is returned.
  GvNode* Node(LONG type, const char* name) {
    GvNode* n = m_->CreateNode(type);
    EXPECT_NE(n, nullptr) << type;
    if (n) n->SetName(name);
    return n;
  }
  // Connects out port `o` of `a` to in port `i` of `b`, adding the ports.
  void Wire(GvNode* a, LONG o, GvNode* b, LONG i) {
    String err;
    // An existing output port is used again, so one output can feed several nodes. The input port
    // is new each time, which lets repeated calls fill a multi-input; on an input that takes one
    // port a second call fails.
    GvPort* out = a->GetOutPortFirstMainID(o);
    if (!out) out = a->AddPort(GV_PORT_OUTPUT, o, &err);
    GvPort* in = b->AddPort(GV_PORT_INPUT, i, &err);
    // A fatal assertion here ends only this helper; the calling test carries on with the
    // connection absent.
    ASSERT_TRUE(m_->Connect(a, out, b, in, &err)) << err.Std();
  }

  hostkit::DocFixture f_;
  GeResource res_;
  // This pointer and the two after it are set in SetUp and not freed by the fixture's own code.
  BaseObject* op_ = nullptr;
  BaseTag* tag_ = nullptr;
  GvNodeMaster* m_ = nullptr;
};

TEST_F(Graph, ConstantIntoRecordOncePerPass) {
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  c->GetOpContainerInstance()->SetReal(GV_CONST_REAL, 2.5);
  c->GetOpContainerInstance()->SetVector(GV_CONST_VECTOR, Vector(1, 2, 3));
  Wire(c, GV_CONST_REAL, r, GV_RECORD_REAL);
  Wire(c, GV_CONST_VECTOR, r, GV_RECORD_VECTOR);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  // Changing the parameter between passes shows that the second pass reads the constant anew.
  c->GetOpContainerInstance()->SetReal(GV_CONST_REAL, -1.0);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  const std::vector<GvRecordEntry> got = GvRecordedValues(r);
  // Two connected inputs times two passes; within a pass the real comes before the vector.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].pass, 0);
  EXPECT_EQ(got[0].id, GV_RECORD_REAL);
  EXPECT_EQ(got[0].value.GetReal(), 2.5);
  EXPECT_EQ(got[1].value.GetVector(), Vector(1, 2, 3));
  EXPECT_EQ(got[2].pass, 1);
  EXPECT_EQ(got[2].value.GetReal(), -1.0);
  EXPECT_EQ(m_->GetPassCount(), 2);
}

// Two of three ports of a multi-input connected: the list has three entries, 0 for the other.
TEST_F(Graph, MultiInputListsEveryPort) {
  GvNode* a = Node(ID_GV_OPERATOR_CONSTANT, "a");
  GvNode* b = Node(ID_GV_OPERATOR_CONSTANT, "b");
  GvNode* s = Node(kSideId, "s");
  a->GetOpContainerInstance()->SetReal(GV_CONST_REAL, 1.5);
  // An integer feeding a real input: the side node reads it as 3.0.
  b->GetOpContainerInstance()->SetLong(GV_CONST_INTEGER, 3);
  Wire(a, GV_CONST_REAL, s, GP_MULTI);
  // A port added without a connection, between the two connected ones, so that the gap falls in
  // the middle of the list.
  ASSERT_NE(s->AddPort(GV_PORT_INPUT, GP_MULTI), nullptr);
  Wire(b, GV_CONST_INTEGER, s, GP_MULTI);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  ASSERT_EQ(g_seen.size(), 1u);
  // GP_IN has no port: no entry; then the three ports in port order.
  EXPECT_EQ(g_seen[0], (std::vector<Real>{1.5, 0.0, 3.0}));
}

TEST_F(Graph, UnreadSideEffectNodeRunsOncePerPassAndUnreadOutputsNever) {
  GvNode* s = Node(kSideId, "s");
  GvNode* p = Node(kPassId, "p");
  // The output exists but nothing reads it, so the pass node must stay at zero calculations.
  ASSERT_NE(p->AddPort(GV_PORT_OUTPUT, GP_OUT), nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_->Execute(f_.doc()));
  EXPECT_EQ(g_calcs[s], 3);
  EXPECT_EQ(g_calcs[p], 0);
}

// const -> up -> iterator (3 visits) -> down -> side: the chain below the iterator is calculated
// per visit, the one above it once; the side node is the iteration table's, not the pass's.
TEST_F(Graph, ForcedOutputRecalculatesItsDownstreamPerIteration) {
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* up = Node(kPassId, "up");
  GvNode* it = Node(kIterId, "it");
  GvNode* down = Node(kPassId, "down");
  GvNode* s = Node(kSideId, "s");
  Wire(c, GV_CONST_REAL, up, GP_IN);
  Wire(up, GP_OUT, it, GP_IN);
  Wire(it, GP_INDEX, down, GP_IN);
  Wire(down, GP_OUT, s, GP_IN);
  // The counter is compared as a difference, so tables allocated earlier do not matter.
  const LONG before = hostimpl::GraphTableAllocations();
  ASSERT_TRUE(m_->Execute(f_.doc()));
  EXPECT_EQ(g_calcs[up], 1);
  EXPECT_EQ(g_calcs[it], 1 + 3);  // the iteration, then one read per visit
  EXPECT_EQ(g_calcs[down], 3);
  EXPECT_EQ(g_calcs[s], 3);
  ASSERT_EQ(g_seen.size(), 3u);
  // The iterator gives 0, 1, 2 and the pass node adds one, so the side node sees 1, 2, 3.
  EXPECT_EQ(g_seen[0][0], 1.0);
  EXPECT_EQ(g_seen[2][0], 3.0);
  EXPECT_EQ(hostimpl::GraphTableAllocations() - before, 1);
  it->GetOpContainerInstance()->SetLong(GP_COUNT, 50);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  // The counts run on across passes: three visits from the first, fifty from the second.
  EXPECT_EQ(g_calcs[s], 3 + 50);
  EXPECT_EQ(hostimpl::GraphTableAllocations() - before, 2);  // one per calculation, not per visit
}

TEST_F(Graph, RunsCarryTheChosenProcessor) {
  Node(kSideId, "s");
  // Set before Execute and in force until the end of the test; the side node then reports 5 as its
  // processor.
  hostkit::GraphProcessorScope cpu(5);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  EXPECT_EQ(g_cpus, (std::vector<LONG>{5}));
}

TEST_F(Graph, RefusedConnectionsSayWhy) {
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* p = Node(kPassId, "p");
  GvNode* q = Node(kPassId, "q");
  GvPort* vecOut = c->AddPort(GV_PORT_OUTPUT, GV_CONST_VECTOR);
  GvPort* realOut = c->AddPort(GV_PORT_OUTPUT, GV_CONST_REAL);
  GvPort* pIn = p->AddPort(GV_PORT_INPUT, GP_IN);
  GvPort* pOut = p->AddPort(GV_PORT_OUTPUT, GP_OUT);
  GvPort* qOut = q->AddPort(GV_PORT_OUTPUT, GP_OUT);
  GvPort* qIn = q->AddPort(GV_PORT_INPUT, GP_IN);
  ASSERT_TRUE(vecOut && realOut && pIn && pOut && qOut && qIn);
  // Occupies the single port of p's input, which the "is connected already" case below needs.
  ASSERT_TRUE(m_->Connect(c, realOut, p, pIn));
  // Ports appear in the messages as node name and main id. The constant's vector output and GP_OUT
  // both happen to be 1002, so "c.1002" and "p.1002" are different kinds of port.
  const struct {
    GvNode* a;
    GvPort* out;
    GvNode* b;
    GvPort* in;
    const char* says;
  } cases[] = {
      {c, vecOut, q, qIn, "cannot connect \"c.1002\" to \"q.1000\": a vector does not go into a real"},
      {p, pIn, q, qIn, "cannot connect \"p.1000\" to \"q.1000\": \"p.1000\" is not an output"},
      {p, pOut, q, qOut, "cannot connect \"p.1002\" to \"q.1002\": \"q.1002\" is not an input"},
      {q, qOut, p, pIn, "cannot connect \"q.1002\" to \"p.1000\": \"p.1000\" is connected already"},
      {c, nullptr, q, qIn, "a port is missing"},
  };
  // Each message is matched as a part of the error text, not as the whole of it.
  for (const auto& k : cases) {
    String err;
    EXPECT_FALSE(m_->Connect(k.a, k.out, k.b, k.in, &err)) << k.says;
    EXPECT_NE(err.Std().find(k.says), std::string::npos) << err.Std();
  }
  String err;
  // The input already has a port from above, connected or not, and this input is not a
  // multi-input.
  EXPECT_EQ(p->AddPort(GV_PORT_INPUT, GP_IN, &err), nullptr);
  EXPECT_EQ(err.Std(), "input \"p.1000\" takes one port only");
  // 1000 is an input in the description, so asking for it as an output is refused.
  EXPECT_EQ(p->AddPort(GV_PORT_OUTPUT, GP_IN, &err), nullptr);
  EXPECT_EQ(err.Std(), "node \"p\" has no output port 1000");
  EXPECT_EQ(m_->CreateNode(1990299, &err), nullptr);
  EXPECT_EQ(err.Std(), "unknown node type 1990299");
}

TEST_F(Graph, PortsComeFromTheDescription) {
  GvNode* p = Node(kPassId, "p");
  // CREATEPORT makes the vector input with the node.
  ASSERT_EQ(p->GetInPortCount(), 1);
  // The name comes from the description until the port is given one of its own, as the rename
  // below shows.
  GvPort* v = p->GetInPort(0);
  EXPECT_EQ(v->GetMainID(), GP_VECTOR);
  EXPECT_EQ(v->GetValueType(), GV_TYPE_VECTOR);
  EXPECT_EQ(v->GetName().Std(), "Vector");
  v->SetName("Renamed");
  EXPECT_EQ(v->GetName().Std(), "Renamed");
  std::vector<LONG> ins;
  // Described ports are listed whether or not the node has them: three are listed here although
  // the node was made with one.
  for (const auto& [id, pd] : p->GetDescribedPorts(GV_PORT_INPUT)) ins.push_back(id);
  EXPECT_EQ(ins, (std::vector<LONG>{GP_IN, GP_MULTI, GP_VECTOR}));
  Vector body;
  p->GetBodyColor(&body, nullptr);
  EXPECT_EQ(body, Vector(GV_DEFAULT_BODY_R, GV_DEFAULT_BODY_G, GV_DEFAULT_BODY_B));
}

TEST_F(Graph, TagRunsItsGraphWithExpressionsOnly) {
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  Wire(c, GV_CONST_INTEGER, r, GV_RECORD_INTEGER);
  // The next two calls differ in the third argument alone, which turns expressions on or off. The
  // first run records one value; the second must add none.
  ASSERT_TRUE(f_.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0));
  ASSERT_TRUE(f_.doc()->ExecutePasses(nullptr, TRUE, FALSE, TRUE, 0));
  EXPECT_EQ(GvRecordedValues(r).size(), 1u);
  // Switching the tag itself off has the same effect even with expressions on, so the record still
  // holds one value.
  tag_->GetDataInstance()->SetBool(EXPRESSION_ENABLE, FALSE);
  ASSERT_TRUE(f_.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0));
  EXPECT_EQ(GvRecordedValues(r).size(), 1u);
}

// The tag's priority puts its graph before or after the simulation pass, never inside it.
TEST_F(Graph, GraphsRunAtTheirPriorityBetweenPasses) {
  Node(kSideId, "s");
  g_listen = true;
  // One priority on each side of the hook's EXECUTIONPRIORITY_DYNAMICS: the first puts the graph
  // ahead of the pass, the second behind it.
  for (LONG priority : {EXECUTIONPRIORITY_EXPRESSION, EXECUTIONPRIORITY_GENERATOR}) {
    g_order.clear();
    tag_->GetDataInstance()->SetLong(EXPRESSION_PRIORITY, priority);
    ASSERT_TRUE(f_.doc()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0));
    EXPECT_EQ(g_order, priority == EXECUTIONPRIORITY_EXPRESSION ? (std::vector<std::string>{"graph", "pass"})
                                                              : (std::vector<std::string>{"pass", "graph"}));
  }
  g_listen = false;
}

TEST_F(Graph, ObjectNodeGivesTheLinkedObject) {
  BaseObject* target = f_.Add(Onull, "target");
  target->SetMg(MatrixMove(Vector(1, 2, 3)));
  GvNode* o = Node(ID_GV_OPERATOR_OBJECT, "o");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  o->GetOpContainerInstance()->SetLink(GV_OBJECT_OBJECT, target);
  // The object is connected first but recorded last: entries follow the order of the record's
  // inputs, with the vector before the object, not the order of connecting.
  Wire(o, GV_OBJECT_OBJECT, r, GV_RECORD_OBJECT);
  Wire(o, GV_OBJECT_POSITION, r, GV_RECORD_VECTOR);
  ASSERT_TRUE(m_->Execute(f_.doc()));
  const auto got = GvRecordedValues(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value.GetVector(), Vector(1, 2, 3));
  EXPECT_EQ(got[1].value.GetLink(f_.doc()), target);
}

// Nodes, names, parameters, ports (renamed ones too) and connections go with the document.
TEST_F(Graph, GraphsAreStoredWithTheDocument) {
  BaseObject* target = f_.Add(Onull, "target");
  GvNode* o = Node(ID_GV_OPERATOR_OBJECT, "o");
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  o->GetOpContainerInstance()->SetLink(GV_OBJECT_OBJECT, target);
  c->GetOpContainerInstance()->SetReal(GV_CONST_REAL, 4.25);
  Wire(o, GV_OBJECT_OBJECT, r, GV_RECORD_OBJECT);
  Wire(c, GV_CONST_REAL, r, GV_RECORD_REAL);
  // A third port, left unconnected. It has to survive storing, yet adds no entry when the loaded
  // graph runs, hence three ports but two recorded values.
  ASSERT_NE(r->AddPort(GV_PORT_INPUT, GV_RECORD_REAL), nullptr);
  // Port 0 is the object port, the first one connected; its own name must come back at the same
  // position.
  r->GetInPort(0)->SetName("first");
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f_.doc(), &bytes));
  BaseDocument* doc = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(doc, nullptr);
  // The holder was added before "target", and is expected to be the first object in the loaded
  // document too.
  BaseObject* holder = doc->GetFirstObject();
  ASSERT_NE(holder, nullptr);
  GvNodeMaster* m = GvGetNodeMaster(holder->GetTag(Texpresso));
  ASSERT_NE(m, nullptr);
  GvNode* r2 = m->FindNode("r");
  GvNode* c2 = m->FindNode("c");
  ASSERT_TRUE(r2 && c2 && m->FindNode("o"));
  EXPECT_EQ(c2->GetOpContainerInstance()->GetReal(GV_CONST_REAL), 4.25);
  ASSERT_EQ(r2->GetInPortCount(), 3);
  EXPECT_EQ(r2->GetInPort(0)->GetName().Std(), "first");
  ASSERT_TRUE(m->Execute(doc));
  const auto got = GvRecordedValues(r2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value.GetReal(), 4.25);
  // The link must lead to the loaded document's own object, so it is resolved against `doc` and
  // compared by name, not with the `target` pointer of the first document.
  ASSERT_NE(got[1].value.GetLink(doc), nullptr);
  EXPECT_EQ(got[1].value.GetLink(doc)->GetName().Std(), "target");
  BaseDocument::Free(doc);
}

TEST_F(Graph, ClonedTagsCopyTheGraph) {
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  Wire(c, GV_CONST_BOOL, r, GV_RECORD_BOOL);
  // The clone belongs to no document, so the test frees it at the end.
  auto* copy = static_cast<BaseTag*>(tag_->GetClone(0, nullptr));
  ASSERT_NE(copy, nullptr);
  GvNodeMaster* m = GvGetNodeMaster(copy);
  ASSERT_NE(m, nullptr);
  GvNode* r2 = m->FindNode("r");
  ASSERT_NE(r2, nullptr);
  ASSERT_EQ(r2->GetInPortCount(), 1);
  // Copying the port alone would not do; the connection inside the copied graph must be there too.
  EXPECT_TRUE(r2->GetInPort(0)->IsIncomingConnected());
  BaseTag::Free(copy);
}

}  // namespace

namespace {

// A loop of two nodes fails the read that enters it instead of calculating for ever.
TEST_F(Graph, ALoopFailsTheReadThatEntersIt) {
  GvNode* a = Node(kPassId, "a");
  GvNode* b = Node(kPassId, "b");
  GvNode* s = Node(kSideId, "s");
  // a and b feed each other, and a also feeds the side node, whose read is the one that enters the
  // loop.
  Wire(a, GP_OUT, b, GP_IN);
  Wire(b, GP_OUT, a, GP_IN);
  Wire(a, GP_OUT, s, GP_IN);
  EXPECT_FALSE(m_->Execute(f_.doc()));
  // The side node did get its turn; its input failed, so nothing was added to `g_seen`.
  EXPECT_EQ(g_calcs[s], 1);
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace

namespace {

// Mixes the ways a scene can refer to things: types by name or number, ports by number, constant
// name or "@" label, and a link by object id. The empty "ports" list of p removes the input it is
// made with, and s lists two multi ports to which its connection adds a third.
constexpr const char* kGraphScene = R"({
  "objects": [
    { "id": "target", "type": "Null", "pos": [1, 2, 3] },
    { "id": "h", "type": "Null",
      "tags": [ { "id": "g", "type": "XPresso", "params": { "EXPRESSION_PRIORITY": 2500 },
        "graph": {
          "nodes": [
            { "id": "c", "type": "Constant", "params": { "GV_CONST_REAL": 2.5 } },
            { "id": "o", "type": "Object", "params": { "1000": { "link": "target" } } },
            { "id": "p", "type": 1990201, "ports": [] },
            { "id": "s", "type": 1990202, "name": "side", "ports": ["GP_MULTI", "GP_MULTI"] },
            { "id": "r", "type": "Record" } ],
          "connections": [ ["c.1001", "p.1000"], ["p.GP_OUT", "s.@Multi"], ["o.1001", "r.1002"],
                           ["o.GV_OBJECT_OBJECT", "r.1005"] ] } } ] } ] })";

// Load, write, load and write again: the same text, the same graph, and it runs.
TEST_F(Graph, SceneFilesDescribeGraphsAndWriteThemBack) {
  std::string err;
  auto first = hostscene::ParseScene(kGraphScene, "graph.json", &err);
  ASSERT_TRUE(first) << err;
  const std::string text = hostscene::WriteScene(first->GetDocument());
  auto second = hostscene::ParseScene(text, "graph.json", &err);
  ASSERT_TRUE(second) << err << "\n" << text;
  // The two written texts are compared with each other, not with the hand-written scene, because
  // writing need not keep its mixed spellings.
  EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);

  BaseList2D* tag = second->Find("g");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetDataInstance()->GetLong(EXPRESSION_PRIORITY), 2500);
  GvNodeMaster* m = GvGetNodeMaster(tag);
  ASSERT_NE(m, nullptr);
  // Found by its name, "side", which differs from the id "s" used in the scene's connections.
  GvNode* s = m->FindNode("side");
  GvNode* r = m->FindNode("r");
  ASSERT_TRUE(s && r);
  // The listed ports replace the one the probe is made with; the connection adds its own.
  ASSERT_EQ(s->GetInPortCount(), 3);
  EXPECT_FALSE(s->GetInPort(0)->IsIncomingConnected());
  EXPECT_TRUE(s->GetInPort(2)->IsIncomingConnected());
  ASSERT_TRUE(second->GetDocument()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0));
  ASSERT_EQ(g_seen.size(), 1u);
  // The constant's 2.5 becomes 3.5 in the pass node and arrives at the third port; the two listed
  // ports are unconnected and read 0.
  EXPECT_EQ(g_seen[0], (std::vector<Real>{0.0, 0.0, 3.5}));
  const auto got = GvRecordedValues(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value.GetVector(), Vector(1, 2, 3));
  EXPECT_EQ(got[1].value.GetLink(second->GetDocument()), second->Find("target"));
}

}  // namespace

namespace {

// A read that pulls through thousands of outputs in a row fails with one console line instead of
// running the stack out; a chain within the bound still gives its value.
TEST_F(Graph, AChainLongerThanTheBoundFailsItsReadWithOneLine) {
  struct Case {
    int passes;
    bool ok;
  };
  // With the constant and the side node, 1998 pass nodes make a chain of exactly 2000, the number
  // named in the message. The second case is far beyond it.
  for (const Case& c : {Case{1998, true}, Case{20000, false}}) {
    while (GvNode* n = m_->GetFirstNode()) m_->FreeNode(n);
    // SetUp runs once per test, not per case, so what the previous case logged has to go.
    g_seen.clear();
    GvNode* prev = Node(ID_GV_OPERATOR_CONSTANT, "c");
    LONG out = GV_CONST_REAL;
    for (int i = 0; i < c.passes; ++i) {
      GvNode* p = m_->CreateNode(kPassId);
      ASSERT_NE(p, nullptr);
      Wire(prev, out, p, GP_IN);
      prev = p;
      out = GP_OUT;
    }
    GvNode* s = Node(kSideId, "s");
    Wire(prev, out, s, GP_IN);
    // Emptied after building, so that the lines counted below come from Execute alone.
    hostimpl::ClearLogs();
    EXPECT_EQ(m_->Execute(f_.doc()), c.ok) << c.passes;
    const auto lines = hostimpl::ConsoleLines();
    if (c.ok) {
      ASSERT_EQ(g_seen.size(), 1u);
      // The constant gives 0 and each pass node adds one, so the value equals the number of pass
      // nodes.
      EXPECT_EQ(g_seen[0][0], Real(c.passes));
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_TRUE(g_seen.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("graph on \"holder\": a value is fed through more than 2000 nodes"), std::string::npos)
        << lines[0];
    // Said once per graph.
    hostimpl::ClearLogs();
    // The read fails again on the second pass, but silently.
    EXPECT_FALSE(m_->Execute(f_.doc()));
    EXPECT_TRUE(hostimpl::ConsoleLines().empty());
  }
}

// Members that feed others come after them, the rest in graph order; a loop holds nobody back.
// A long chain made last-first sorts in time that grows with the graph, not its cube.
TEST_F(Graph, MembersFollowTheirFeedersThenGraphOrder) {
  struct Case {
    std::vector<std::string> made;
    std::vector<std::pair<int, int>> feeds;  // positions in `made`: from, to
    std::vector<std::string> order;
  };
  // In the first case a waits for d and c for b, so b, c and d run in graph order and a goes last.
  // In the second a and b feed each other; c feeds a and so goes first, then the loop's members
  // follow in graph order. The third has no connections and keeps graph order.
  const Case cases[] = {
      {{"a", "b", "c", "d"}, {{3, 0}, {1, 2}}, {"b", "c", "d", "a"}},
      {{"a", "b", "c"}, {{0, 1}, {1, 0}, {2, 0}}, {"c", "a", "b"}},
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    while (GvNode* n = m_->GetFirstNode()) m_->FreeNode(n);
    std::vector<GvNode*> nodes;
    for (const std::string& name : c.made) nodes.push_back(Node(kSideId, name.c_str()));
    for (auto [from, to] : c.feeds) {
      String err;
      GvPort* out = nodes[size_t(from)]->GetOutPortFirstMainID(GP_OUT);
      if (!out) out = nodes[size_t(from)]->AddPort(GV_PORT_OUTPUT, GP_OUT, &err);
      // The multi-input is used because a node may have several feeders, such as a in the second
      // case, fed by both b and c.
      GvPort* in = nodes[size_t(to)]->AddPort(GV_PORT_INPUT, GP_MULTI, &err);
      ASSERT_TRUE(m_->Connect(nodes[size_t(from)], out, nodes[size_t(to)], in, &err)) << err.Std();
    }
    g_members.clear();
    // The result is not checked: side nodes refuse reads of their outputs, so connected ones make
    // the pass fail. The order is logged all the same.
    m_->Execute(f_.doc());
    EXPECT_EQ(g_members, c.order);
  }

  while (GvNode* n = m_->GetFirstNode()) m_->FreeNode(n);
  constexpr int kChain = 1200;
  std::vector<GvNode*> chain;
  for (int i = 0; i < kChain; ++i) chain.push_back(Node(kSideId, ("s" + std::to_string(i)).c_str()));
  // Each node feeds the one made just before it, so the last made, s1199, has to run first and s0
  // last: the reverse of graph order throughout.
  for (int i = kChain - 1; i > 0; --i) Wire(chain[size_t(i)], GP_OUT, chain[size_t(i - 1)], GP_IN);
  g_members.clear();
  m_->Execute(f_.doc());
  ASSERT_EQ(g_members.size(), size_t(kChain));
  for (int i = 0; i < kChain; ++i) ASSERT_EQ(g_members[size_t(i)], "s" + std::to_string(kChain - 1 - i));
}

// A record keeps a bounded number of values and says once that it drops the rest.
TEST_F(Graph, ARecordFedWithoutEndKeepsItsBound) {
  GvNode* it = Node(kIterId, "it");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  // Five visits more than a record keeps, so five values must be dropped with a single console
  // line.
  it->GetOpContainerInstance()->SetLong(GP_COUNT, GV_RECORD_MAX_ENTRIES + 5);
  Wire(it, GP_INDEX, r, GV_RECORD_INTEGER);
  hostimpl::ClearLogs();
  ASSERT_TRUE(m_->Execute(f_.doc()));
  const auto got = GvRecordedValues(r);
  ASSERT_EQ(got.size(), size_t(GV_RECORD_MAX_ENTRIES));
  // Indices start at 0, so the last value kept is one less than the bound, which shows that the
  // first values stay and the later ones go.
  EXPECT_EQ(got.back().value.GetLong(), GV_RECORD_MAX_ENTRIES - 1);
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Record node \"r\": keeps its first " + std::to_string(GV_RECORD_MAX_ENTRIES) +
                          " values; later ones are dropped");
}

// An operator that cannot get memory drops the pass with one line; the graph runs again after.
TEST_F(Graph, AnAllocationFailureDropsThePassNotTheProgram) {
  GvNode* t = Node(kThrowId, "t");
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  Wire(c, GV_CONST_REAL, r, GV_RECORD_REAL);
  g_throw = true;
  hostimpl::ClearLogs();
  EXPECT_FALSE(m_->Execute(f_.doc()));
  EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"graph on \"holder\": out of memory; the pass is dropped"});
  g_throw = false;
  EXPECT_TRUE(m_->Execute(f_.doc()));
  // Once in the dropped pass and once in the good one.
  EXPECT_EQ(g_calcs[t], 2);
  EXPECT_FALSE(GvRecordedValues(r).empty());
}

// Where `value` is stored as a port's sub id right after main id `main`: the offset of its bytes.
size_t SubIdAt(const std::vector<UCHAR>& bytes, LONG main, LONG value) {
  // The byte order of the stored numbers is not assumed: big-endian is tried first, then
  // little-endian.
  for (bool big : {true, false}) {
    auto put = [big](LONG v, UCHAR* out) {
      // For 77 this gives 0, 0, 0, 77 in big-endian order and 77, 0, 0, 0 in little-endian order.
      for (int b = 0; b < 4; ++b) out[b] = UCHAR(ULONG(v) >> (big ? 24 - 8 * b : 8 * b));
    };
    UCHAR m[4], v[4];
    put(main, m);
    put(value, v);
    // The pattern spans nine bytes: four of main id, one byte skipped, four of sub id. Adding 9 on
    // the left, not subtracting it from the size, keeps a buffer shorter than that from wrapping
    // around.
    for (size_t i = 0; i + 9 <= bytes.size(); ++i)
      if (!std::memcmp(&bytes[i], m, 4) && !std::memcmp(&bytes[i + 5], v, 4)) return i + 5;
  }
  return std::string::npos;
}

// Overwrites four bytes in place, so the stored data keeps its length. `at` must leave room for
// all four, and `big` must match the order the data was stored in.
void PutLong(std::vector<UCHAR>& bytes, size_t at, LONG v, bool big) {
  for (int b = 0; b < 4; ++b) bytes[at + size_t(b)] = UCHAR(ULONG(v) >> (big ? 24 - 8 * b : 8 * b));
}

// A stored port whose sub id is the largest a LONG holds is dropped, and a node whose next sub id
// is used up refuses new ports: no id overflows.
TEST_F(Graph, StoredSubIdsAtTheirLimitDoNotOverflow) {
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  // Sub ids count up from 1 and are not given out again after a removal: the one port left keeps
  // 77, and the node's next sub id is 78.
  for (int i = 0; i < 77; ++i) ASSERT_NE(r->AddPort(GV_PORT_INPUT, GV_RECORD_REAL), nullptr);
  while (r->GetInPortCount() > 1) r->RemovePort(r->GetInPort(0));
  ASSERT_EQ(r->GetInPort(0)->GetSubID(), 77);
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f_.doc(), &bytes));
  const size_t at = SubIdAt(bytes, GV_RECORD_REAL, 77);
  ASSERT_NE(at, std::string::npos);
  // The low byte comes last in big-endian order, so finding 77 at the fourth byte tells which
  // order is in use.
  const bool big = bytes[at + 3] == 77;
  // The stored next sub id (78) lies three values (of five bytes) before the port's main id.
  const size_t next = at - 5 * 4;
  // The main id's bytes start 5 before `at`, and three values of five bytes take 15 more, hence
  // 20. Finding 78 there confirms the place before it is overwritten.
  ASSERT_EQ(bytes[big ? next + 3 : next], 78);
  // Both limits are set in one go: the port's own sub id, then the node's next one.
  PutLong(bytes, at, std::numeric_limits<LONG>::max(), big);
  PutLong(bytes, next, std::numeric_limits<LONG>::max(), big);
  BaseDocument* doc = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(doc, nullptr);
  GvNode* back = GvGetNodeMaster(doc->GetFirstObject()->GetTag(Texpresso))->FindNode("r");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetInPortCount(), 0);
  String err;
  EXPECT_EQ(back->AddPort(GV_PORT_INPUT, GV_RECORD_REAL, &err), nullptr);
  EXPECT_EQ(err.Std(), "node \"r\" has no port id left");
  BaseDocument::Free(doc);
}

// Stored graphs, mutated: a document or a clean failure; what loads runs, takes a port on every
// node and saves again.
TEST_F(Graph, MutatedStoredGraphsLoadOrFailCleanly) {
  // A fixed seed, so that a mutant's number is enough to make the same mutant again.
  constexpr std::uint64_t kSeed = 0x6a7b5eedull;
  constexpr int kMutants = 1500;
  GvNode* c = Node(ID_GV_OPERATOR_CONSTANT, "c");
  GvNode* p = Node(kPassId, "p");
  GvNode* s = Node(kSideId, "s");
  GvNode* r = Node(ID_GV_OPERATOR_RECORD, "r");
  Wire(c, GV_CONST_REAL, p, GP_IN);
  Wire(p, GP_OUT, r, GV_RECORD_REAL);
  Wire(p, GP_OUT, s, GP_MULTI);
  Wire(c, GV_CONST_INTEGER, r, GV_RECORD_INTEGER);
  std::vector<std::string> corpus;
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f_.doc(), &bytes));
  corpus.emplace_back(bytes.begin(), bytes.end());
  const int only = hostkit::MutantToReproduce();
  // Either the one mutant asked for or all of them from 0; a negative number means none was asked
  // for.
  for (int i = only >= 0 ? only : 0; i < (only >= 0 ? only + 1 : kMutants); ++i) {
    const std::string mutant = hostkit::Mutant(corpus, kSeed, i);
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(mutant.data(), LLONG(mutant.size()), SCENEFILTER_OBJECTS);
    // Refusing to load is an accepted outcome.
    if (!doc) continue;
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext())
      if (GvNodeMaster* m = GvGetNodeMaster(op->GetTag(Texpresso))) {
        // Neither this result nor those of AddPort and saving are checked: a damaged graph may
        // fail at any of them, and the test asks only that the calls return.
        m->Execute(doc);
        for (GvNode* n = m->GetFirstNode(); n; n = n->GetNext()) n->AddPort(GV_PORT_INPUT, GP_MULTI);
      }
    std::vector<UCHAR> saved;
    hostimpl::SaveDocumentToMemory(doc, &saved);
    BaseDocument::Free(doc);
  }
}

}  // namespace

namespace {

// A scene file of a large graph loads and writes back in time that grows with the graph: many
// nodes of one name get distinct ids, the smallest free suffix each, as before.
TEST_F(Graph, AGraphOfManyNodesOfOneNameLoadsAndWritesBack) {
  constexpr int kNodes = 20000;
  std::string text = R"({ "objects": [ { "id": "h", "type": "Null", "tags": [ { "id": "g", "type": "XPresso",
      "graph": { "nodes": [ { "id": "first", "type": "Constant", "name": "c#3" })";
  for (int i = 0; i < kNodes; ++i) text += R"(, { "id": "n)" + std::to_string(i) + R"(", "type": "Constant", "name": "c" })";
  text += " ] } } ] } ] }";
  std::string err;
  auto scene = hostscene::ParseScene(text, "many.json", &err);
  ASSERT_TRUE(scene) << err;
  const std::string written = hostscene::WriteScene(scene->GetDocument());
  // "c#3" is taken by the first node's name, so the nodes called "c" get "c", "c#2", "c#4" and so
  // on. That is two ids plus the 19998 from "c#4" to "c#20001", 20000 in all, and "c#20002" must
  // not appear.
  for (const char* id : {"\"id\": \"c#3\"", "\"id\": \"c\"", "\"id\": \"c#2\"", "\"id\": \"c#4\"",
                         "\"id\": \"c#20001\""})
    EXPECT_NE(written.find(id), std::string::npos) << id;
  EXPECT_EQ(written.find("\"id\": \"c#20002\""), std::string::npos);
  auto back = hostscene::ParseScene(written, "many.json", &err);
  ASSERT_TRUE(back) << err;
  LONG n = 0;
  for (GvNode* node = GvGetNodeMaster(back->Find("g"))->GetFirstNode(); node; node = node->GetNext()) ++n;
  // The node named "c#3" comes on top of the 20000.
  EXPECT_EQ(n, kNodes + 1);
}

}  // namespace


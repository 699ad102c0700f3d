#include "plugin/tolum_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "hostkit/hostkit.h"

using QUARN_GLOBAL::QUARN_TOLUM::ParticleFactory;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;

namespace {

constexpr LONG kNode = 1399201;   // a node of the system with a link field
constexpr LONG kTypeA = 1399202;  // node kinds a link field accepts
constexpr LONG kTypeB = 1399203;
constexpr LONG kPlain = 1399204;   // a host object of none of them
constexpr LONG kLink = 1000;       // accepts A and B (and node groups)
constexpr LONG kAnyObject = 1001;  // accepts only the generic object type

// A node whose description has the two link fields.
class LinkNode : public C4D_TolumNode {
 public:
  Bool GetDDescription(GeListNode* node, Description* d, LONG& flags) override {
    if (flags & DESCFLAGS_DESC_RECURSIONLOCK) return FALSE;
    auto field = [d](LONG id, std::initializer_list<LONG> types) {
      BaseContainer accept;
      for (LONG t : types) accept.SetString(t, "");
      BaseContainer bc;
      bc.SetContainer(DESC_ACCEPT, accept);
      d->SetParameter(DescID(DescLevel(id, DA_ALIASLINK, 0)), bc, DescID(DESCID_ROOT));
    };
    field(kLink, {ID_TOLUM_NODE_GROUP, kTypeA, kTypeB});
    field(kAnyObject, {Obase});
    flags |= DESCFLAGS_DESC_LOADED;
    return TRUE;
  }
};

class NodeBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hostkit::RegisterTestType(kNode, hostimpl::NodeKind::Object, hostkit::AllocData<LinkNode>, 0, TRUE));
    // Node groups are plain objects here: only their type matters to the node base.
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_NODE_GROUP, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(kTypeA, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(kTypeB, hostimpl::NodeKind::Object, nullptr));
    ASSERT_TRUE(hostkit::RegisterTestType(kPlain, hostimpl::NodeKind::Object, nullptr));
  }

  static C4D_TolumNode* Data(BaseList2D* op) { return dynamic_cast<C4D_TolumNode*>(op->GetNodeData()); }

  // Fills the first cell of the type-0 factory with particles of these ids, then `kept` objects
  // kept for reuse (free slots trail the live particles).
  static void Fill(C4D_TolumNode* n, std::initializer_list<LONG> ids, LONG kept = 0) {
    ParticleFactory* f = n->particles.GetFactory(0);
    for (LONG id : ids) {
      auto* p = new TolumParticle(QUARN_GLOBAL::Vec3D<double>(id, 0, 0));
      p->id = id;
      f->cells[0].push_back(p);
    }
    for (LONG k = 0; k < kept; ++k) f->cells[0].push_back(new TolumParticle());
    f->freeSlots.resize(f->cells.size(), 0);
    f->freeSlots[0] = kept;
  }
  static std::vector<LONG> Ids(C4D_TolumNode* n) {
    std::vector<LONG> ids;
    for (const TolumParticle* p : n->particles.GetFactory(0)->cells[0]) ids.push_back(p ? p->id : 0);
    return ids;
  }

  // Drags `element` onto field `field` of `target`; answers the drop check's result.
  static Bool Drag(BaseObject* target, LONG field, BaseList2D* element) {
    DescriptionCheckDragAndDrop dd;
    dd.id = DescID(field);
    dd.element = element;
    EXPECT_TRUE(target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd));
    return dd.result;
  }
  // What the host does after an accepted drop: store the dragged object, then report the change.
  void Drop(BaseObject* target, LONG field, BaseList2D* element) {
    target->SetParameter(DescID(field), GeData(element));
    const DescID id(field);
    DescriptionPostSetValue ps;
    ps.doc = f.doc();
    ps.descid = &id;
    target->Message(MSG_DESCRIPTION_POSTSETPARAMETER, &ps);
  }
  BaseList2D* LinkOf(BaseObject* op, LONG field) { return op->GetDataInstance()->GetLink(field, f.doc()); }

  hostkit::DocFixture f;
};

TEST_F(NodeBase, NewNodeHasTheCommonParameters) {
  BaseObject* op = f.Add(kNode);
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  const struct {
    LONG id;
    LONG type;
    LONG value;
  } cases[] = {
      {TLBASE_STAGE, DA_LONG, 0},
      {TLBASE_PRIORITY, DA_LONG, 0},
      {TLBASE_ITERATIONS, DA_LONG, 0},
      {TLBASE_RUNALONE, DA_LONG, 1},  // check boxes are integers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bc->GetType(c.id), c.type) << c.id;
    EXPECT_EQ(bc->GetLong(c.id, -7), c.value) << c.id;
  }
  EXPECT_TRUE(bc->GetBool(TLBASE_RUNALONE));
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(TLBASE_CONSTRAINTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetObjectCount(), 0);
  EXPECT_FALSE(Data(op)->rendering);
  EXPECT_FALSE(Data(op)->dropPending);
}

TEST_F(NodeBase, EveryNodeIsAnInstanceOfTheSceneRoot) {
  BaseObject* op = f.Add(kNode);
  EXPECT_TRUE(op->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
  EXPECT_TRUE(op->IsInstanceOf(kNode));
  EXPECT_FALSE(op->IsInstanceOf(kTypeA));
  EXPECT_FALSE(f.Add(kPlain)->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
}

TEST_F(NodeBase, RenderNotificationSetsRenderingOnlyForRendersInTheEditor) {
  const struct {
    LONG start, external;
    Bool before, after;
  } cases[] = {
      {1, 0, FALSE, TRUE},
      {0, 0, TRUE, FALSE},
      {1, 1, FALSE, FALSE},  // external renders leave it
      {0, 1, TRUE, TRUE},
  };
  BaseObject* op = f.Add(kNode);
  for (const auto& c : cases) {
    Data(op)->rendering = c.before;
    RenderNotificationData rn;
    rn.doc = f.doc();
    rn.start = c.start;
    rn.external = c.external;
    op->Message(MSG_MULTI_RENDERNOTIFICATION, &rn);
    EXPECT_EQ(Data(op)->rendering, c.after) << c.start << c.external;
  }
  op->Message(MSG_MULTI_RENDERNOTIFICATION, nullptr);
  EXPECT_TRUE(Data(op)->rendering);
}

class NodeStream : public NodeBase {
 protected:
  // Writes `from`'s particle block and reads it into `to` at `level`.
  static Bool RoundTrip(C4D_TolumNode* from, C4D_TolumNode* to, LONG level) {
    HyperFile out;
    EXPECT_TRUE(out.OpenMemoryWrite('test'));
    EXPECT_TRUE(from->Write(nullptr, &out));
    out.Close();
    const std::vector<UCHAR> bytes = out.GetMemory();
    HyperFile in;
    EXPECT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
    return to->Read(nullptr, &in, level);
  }
};

TEST_F(NodeStream, LevelBelow26000RestoresNoParticles) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  C4D_TolumNode* b = Data(f.Add(kNode));
  Fill(a, {11, 12, 13});
  Fill(b, {7});
  EXPECT_TRUE(RoundTrip(a, b, 25999));
  EXPECT_EQ(Ids(b), std::vector<LONG>({7}));
}

TEST_F(NodeStream, Level26000RoundTripsTheLiveParticles) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  C4D_TolumNode* b = Data(f.Add(kNode));
  Fill(a, {11, 13, 15}, 2);  // two objects kept for reuse are not live
  Fill(b, {1, 2, 3, 4, 5, 6, 7});
  // Particles of other cells and factories are not stored.
  b->particles.ResizeCells(2);
  b->particles.GetFactory(0)->cells[1].push_back(new TolumParticle());
  b->particles.GetFactory(2)->cells[0].push_back(new TolumParticle());
  ASSERT_TRUE(RoundTrip(a, b, 26000));
  EXPECT_EQ(Ids(b), std::vector<LONG>({11, 13, 15}));
  EXPECT_EQ(b->particles.GetFactory(0)->LiveCount(), 3);
  EXPECT_TRUE(b->particles.GetFactory(0)->cells[1].empty());
  EXPECT_EQ(b->particles.GetFactory(0)->GetParticle(2)->position.x, 15.0);

  C4D_TolumNode* c = Data(f.Add(kNode));
  ASSERT_TRUE(RoundTrip(b, c, 26055));
  EXPECT_EQ(Ids(c), std::vector<LONG>({11, 13, 15}));
}

TEST_F(NodeStream, TruncatedBlockFails) {
  C4D_TolumNode* a = Data(f.Add(kNode));
  HyperFile out;
  ASSERT_TRUE(out.OpenMemoryWrite('test'));
  out.WriteLong(3);
  TolumParticle(QUARN_GLOBAL::Vec3D<double>(1, 2, 3)).Write(&out, nullptr, true);  // one record of three
  out.Close();
  const std::vector<UCHAR> bytes = out.GetMemory();
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  EXPECT_FALSE(a->Read(nullptr, &in, 26000));
  EXPECT_GE(Ids(a).size(), 1u);  // what was read up to the failure
  EXPECT_EQ(a->particles.GetFactory(0)->GetParticle(0)->position.z, 3.0);
}

TEST_F(NodeStream, ClonesCarryTheirParticles) {
  BaseObject* op = f.Add(kNode);
  Fill(Data(op), {4, 5});
  BaseObject* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Ids(Data(copy)), std::vector<LONG>({4, 5}));
  EXPECT_NE(Data(copy)->particles.GetFactory(0)->cells[0][0], Data(op)->particles.GetFactory(0)->cells[0][0]);
  BaseObject::Free(copy);
}

TEST_F(NodeBase, GeneratorRebuildsAnEmptyPolygonObjectOnlyAfterAChange) {
  BaseObject* op = f.Add(kNode);
  f.Step();
  auto* first = dynamic_cast<PolygonObject*>(op->GetCache());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetPointCount(), 0);
  EXPECT_EQ(first->GetPolygonCount(), 0);
  f.Step();
  EXPECT_EQ(op->GetCache(), first);
  hostkit::SetParam(op, TLBASE_PRIORITY, GeData(LONG(3)));
  f.Step();
  EXPECT_NE(op->GetCache(), nullptr);
  EXPECT_NE(op->GetCache(), first);
}

TEST_F(NodeBase, HideDescriptionParameterSetsTheHideFlagOfExistingElements) {
  BaseObject* op = f.Add(kNode);
  Description d;
  ASSERT_TRUE(BuildNodeDescription(op, &d));
  HideDescriptionParameter(&d, nullptr, kLink, TRUE);
  ASSERT_NE(d.GetParameterI(DescID(kLink)), nullptr);
  EXPECT_TRUE(d.GetParameterI(DescID(kLink))->GetBool(DESC_HIDE));
  HideDescriptionParameter(&d, nullptr, kLink, FALSE);
  EXPECT_FALSE(d.GetParameterI(DescID(kLink))->GetBool(DESC_HIDE, TRUE));
  const LONG before = d.GetCount();
  HideDescriptionParameter(&d, nullptr, 4242, TRUE);
  HideDescriptionParameter(nullptr, nullptr, kLink, TRUE);
  EXPECT_EQ(d.GetCount(), before);
}

// Node groups dropped onto link fields resolve to the matching node inside them.
TEST_F(NodeBase, DroppedNodeGroupResolvesToItsOnlyMatchingNode) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "group");
  BaseObject* inner = f.Add(kPlain, "inner", group);
  BaseObject* match = f.Add(kTypeB, "match", inner);  // found below other objects
  ASSERT_TRUE(Drag(target, kLink, group));
  EXPECT_TRUE(Data(target)->dropPending);
  Drop(target, kLink, group);
  EXPECT_EQ(LinkOf(target, kLink), match);
  EXPECT_FALSE(Data(target)->dropPending);
}

TEST_F(NodeBase, NodeGroupWithoutAcceptedNodesIsRefused) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kPlain, nullptr, group);
  DescriptionCheckDragAndDrop dd;
  dd.id = DescID(kLink);
  dd.element = group;
  dd.result = TRUE;
  target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd);
  EXPECT_FALSE(dd.result);
  EXPECT_FALSE(Data(target)->dropPending);
}

TEST_F(NodeBase, FieldOfTheGenericObjectTypeTakesAnyNonEmptyGroupAndStaysEmpty) {
  BaseObject* target = f.Add(kNode);
  BaseObject* empty = f.Add(ID_TOLUM_NODE_GROUP);
  EXPECT_FALSE(Drag(target, kAnyObject, empty));
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kPlain, nullptr, group);
  ASSERT_TRUE(Drag(target, kAnyObject, group));
  Drop(target, kAnyObject, group);
  EXPECT_EQ(LinkOf(target, kAnyObject), nullptr);
  EXPECT_FALSE(Data(target)->dropPending);
}

TEST_F(NodeBase, SeveralMatchingNodesWithoutTheLinkMenuKeepTheDropPending) {
  BaseObject* target = f.Add(kNode);
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP);
  f.Add(kTypeA, nullptr, group);
  f.Add(kTypeB, nullptr, group);
  ASSERT_TRUE(Drag(target, kLink, group));
  Drop(target, kLink, group);
  EXPECT_EQ(LinkOf(target, kLink), group);
  EXPECT_TRUE(Data(target)->dropPending);
}

TEST_F(NodeBase, OtherDraggedObjectsAndChangesPassUnchanged) {
  BaseObject* target = f.Add(kNode);
  BaseObject* plain = f.Add(kTypeA);
  DescriptionCheckDragAndDrop dd;
  dd.id = DescID(kLink);
  dd.element = plain;
  dd.result = TRUE;
  EXPECT_TRUE(target->Message(MSG_DESCRIPTION_CHECKDRAGANDDROP, &dd));
  EXPECT_TRUE(dd.result) << "left to the host";
  EXPECT_FALSE(Data(target)->dropPending);

  // A pending drop whose field no longer holds a node group ends without touching the field.
  Data(target)->dropPending = TRUE;
  Drop(target, kLink, plain);
  EXPECT_EQ(LinkOf(target, kLink), plain);
  EXPECT_FALSE(Data(target)->dropPending);
}

}  // namespace

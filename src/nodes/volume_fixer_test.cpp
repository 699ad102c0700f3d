// "Fix Volumes": mesh nodes between volumes and their sources, the multi-mesh node a larger or
// MoGraph member list shares, effectors re-linked, one undo step, and nothing left for a second run.
#include "nodes/volume_fixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/object_collector.h"
#include "geometry/geometry_nodes.h"
#include "geometry/multi_mesh_node.h"
#include "host/in_exclude_data.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/hostkit.h"
#include "nodebase/stand_in_nodes.h"

namespace {

using F = FixVolumeMesh;

class FixVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept in a static pointer because the registrations have to outlast this function;
    // TearDownTestSuite deletes it.
    types_ = new hostkit::NodeTypeScope({LONG(F::kVolume), LONG(F::kMultiVolume), LONG(F::kMultiVolumeEffector),
                                         LONG(F::kMeshNode), LONG(F::kMultiMeshNode), LONG(F::kMoGraphA)});
    using hostimpl::NodeKind;
    hostkit::RegisterTestType(F::kVolume, NodeKind::Object, stand_in::Make<F::kVolume>);
    hostkit::RegisterTestType(F::kMultiVolume, NodeKind::Object, stand_in::Make<F::kMultiVolume>);
    hostkit::RegisterTestType(F::kMultiVolumeEffector, NodeKind::Object, stand_in::Make<F::kMultiVolumeEffector>);
    hostkit::RegisterTestType(F::kMoGraphA, NodeKind::Object, stand_in::Make<F::kMoGraphA>);
    hostkit::RegisterTestType(F::kMeshNode, NodeKind::Object, hostkit::AllocData<C4D_Mesh_Object>);
    hostkit::RegisterTestType(F::kMultiMeshNode, NodeKind::Object, hostkit::AllocData<C4D_MultiMesh_Object>);
  }
  static void TearDownTestSuite() {
    delete types_;
    types_ = nullptr;
  }
  void TearDown() override { stand_in::Refused().clear(); }

  // A multi-volume listing these sources, each a polygon object named "s0", "s1" ... or, where
  // `mograph` says so, a MoGraph object.
  BaseObject* MultiVolume(int n, std::vector<bool> mograph = {}) {
    BaseObject* mv = f->Add(F::kMultiVolume, "mv");
    for (int k = 0; k < n; ++k) {
      // The vector may be shorter than n: sources beyond its end are polygon objects.
      const bool mo = k < int(mograph.size()) && mograph[std::size_t(k)];
      hostkit::AddToList(mv, F::kMembers, f->Add(mo ? LONG(F::kMoGraphA) : LONG(Opolygon), ("s" + std::to_string(k)).c_str()));
    }
    return mv;
  }
  std::vector<BaseObject*> Members(BaseObject* op, LONG id) {
    std::vector<BaseObject*> out;
    auto* list = static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    // An object without such a list gives an empty result, and an entry that no longer resolves is
    // kept as null.
    for (LONG i = 0; list && i < list->GetObjectCount(); ++i)
      out.push_back(static_cast<BaseObject*>(list->ObjectFromIndex(f->doc(), i)));
    return out;
  }
  static std::string Names(const std::vector<BaseObject*>& objects) {
    std::string s;
    // A null entry prints as "-", so a dead link stays visible in a comparison.
    for (BaseObject* op : objects) s += (s.empty() ? "" : ",") + (op ? op->GetName().Std() : std::string("-"));
    return s;
  }
  BaseObject* Linked(BaseObject* op, LONG id) {
    return static_cast<BaseObject*>(op->GetDataInstance()->GetLink(id, f->doc()));
  }
  // Every object with its type, name, links and lists, in document order.
  std::string State() {
    std::vector<BaseObject*> all;
    // Goes down first, then to the next sibling; at the end of a level it climbs until an ancestor
    // has a next one. After the last top-level object op becomes null and the walk ends.
    for (BaseObject* op = f->doc()->GetFirstObject(); op;) {
      all.push_back(op);
      if (op->GetDown()) {
        op = op->GetDown();
        continue;
      }
      while (op && !op->GetNext()) op = op->GetUp();
      if (op) op = op->GetNext();
    }
    std::string s;
    for (BaseObject* op : all) {
      s += std::to_string(op->GetType()) + ":" + op->GetName().Std();
      // Each id is tried on each object, whatever its type. kMembers is tried twice, here as a
      // link and below as a list, because effectors and multi-volumes use the same id for
      // different things.
      for (LONG id : {LONG(F::kVolumeSource), LONG(F::kMeshSource), LONG(F::kMembers)})
        if (BaseObject* l = Linked(op, id)) s += " " + std::to_string(id) + "=" + l->GetName().Std();
      for (LONG id : {LONG(F::kMembers), LONG(F::kMultiMeshSources)})
        if (!Members(op, id).empty()) s += " [" + Names(Members(op, id)) + "]";
      s += ";";
    }
    return s;
  }

  static inline hostkit::NodeTypeScope* types_ = nullptr;
  void Fresh() {
    // Destroys the old document before the new one is made; assigning directly would have both
    // alive for a moment.
    f.reset();
    f = std::make_unique<hostkit::DocFixture>();
  }
  // A failed ASSERT leaves just this helper, and the calling test goes on.
  void Fix() { ASSERT_TRUE(FixVolumeMesh().Execute(f->doc())); }

  std::unique_ptr<hostkit::DocFixture> f = std::make_unique<hostkit::DocFixture>();
};

TEST_F(FixVolumes, PlainMembersGetMeshNodesWhileTheListIsShort) {
  // The count compared with 5 grows with each appended node. With 4 members, s0 sees 4 and gets
  // its own node, s1 then sees 5, and s1 to s3 share. With 5 or 6, even s0 is shared. A MoGraph
  // object goes to the shared node even when it is alone.
  struct Case {
    int n;
    std::vector<bool> mograph;
    std::string meshSources;  // what the new mesh nodes link, in list order
    std::string shared;       // the multi-mesh node's sources, "" without one
  } cases[] = {
      {2, {}, "s0,s1", ""},
      {3, {}, "s0,s1", "s2"},
      {4, {}, "s0", "s1,s2,s3"},
      {5, {}, "", "s0,s1,s2,s3,s4"},
      {6, {}, "", "s0,s1,s2,s3,s4,s5"},
      {2, {false, true}, "s0", "s1"},
      {1, {true}, "", "s0"},
  };
  for (const Case& c : cases) {
    Fresh();
    BaseObject* mv = MultiVolume(c.n, c.mograph);
    Fix();
    std::string meshSources, shared;
    int multiMeshes = 0;
    // The list should now hold nothing but new nodes; an original left in it fails the type check
    // below.
    for (BaseObject* node : Members(mv, F::kMembers)) {
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(node->GetUp(), mv) << "the new nodes live under the multi-volume";
      if (node->GetType() == F::kMeshNode) {
        meshSources += (meshSources.empty() ? "" : ",") + Linked(node, F::kMeshSource)->GetName().Std();
        EXPECT_TRUE(node->GetName().Std().ends_with(" " + Linked(node, F::kMeshSource)->GetName().Std()));
      } else {
        ASSERT_EQ(node->GetType(), F::kMultiMeshNode);
        // A second multi-mesh node would overwrite shared, so the nodes are counted as well.
        ++multiMeshes;
        shared = Names(Members(node, F::kMultiMeshSources));
        EXPECT_TRUE(node->GetName().Std().ends_with(" " + Members(node, F::kMultiMeshSources)[0]->GetName().Std() + ",.."));
      }
    }
    EXPECT_EQ(meshSources, c.meshSources) << c.n << " members";
    EXPECT_EQ(shared, c.shared) << c.n << " members";
    EXPECT_EQ(multiMeshes, c.shared.empty() ? 0 : 1) << c.n << " members";
    // One update for the whole list, however many members were moved.
    EXPECT_EQ(stand_in::UpdatesOf(mv), 1);
  }
}

TEST_F(FixVolumes, VolumesAndEffectorsRelinkedInOneUndoStepAndASecondRunChangesNothing) {
  BaseObject* source = f->Add(Opolygon, "cube");
  BaseObject* volume = f->Add(F::kVolume, "vol");
  hostkit::SetLinkParam(volume, F::kVolumeSource, source);
  BaseObject* empty = f->Add(F::kVolume, "empty");
  // Five members are enough for a shared node, so the effector on mv has something to be relinked
  // to. The single member of small gets a plain mesh node, so the effector on it must keep its
  // link.
  BaseObject* mv = MultiVolume(5);
  BaseObject* small = MultiVolume(1);
  BaseObject* effector = f->Add(F::kMultiVolumeEffector, "eff");
  hostkit::SetLinkParam(effector, F::kMembers, mv);
  BaseObject* keeps = f->Add(F::kMultiVolumeEffector, "keeps");
  hostkit::SetLinkParam(keeps, F::kMembers, small);
  f->Add(F::kMultiVolumeEffector, "unlinked");
  const std::string before = State();

  Fix();
  BaseObject* node = Linked(volume, F::kVolumeSource);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetType(), F::kMeshNode);
  EXPECT_EQ(volume->GetDown(), node) << "the volume's first child";
  EXPECT_EQ(Linked(node, F::kMeshSource), source);
  EXPECT_TRUE(node->GetName().Std().ends_with(" cube"));
  EXPECT_EQ(Linked(empty, F::kVolumeSource), nullptr);
  EXPECT_EQ(empty->GetDown(), nullptr);
  EXPECT_EQ(stand_in::UpdatesOf(volume), 1);
  // A volume without a source is left before its update is sent.
  EXPECT_EQ(stand_in::UpdatesOf(empty), 0);
  BaseObject* shared = Linked(effector, F::kMembers);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->GetType(), F::kMultiMeshNode);
  EXPECT_EQ(shared->GetUp(), mv);
  EXPECT_EQ(Linked(keeps, F::kMembers), small) << "no multi-mesh node there";

  // Taken after the first run, so that the second is compared with the repaired scene and not with
  // the initial one.
  const std::string fixed = State();
  Fix();
  EXPECT_EQ(State(), fixed);

  ASSERT_TRUE(f->doc()->DoUndo()) << "the second run recorded nothing: this undoes the first";
  EXPECT_EQ(State(), before);
  // No older step is left, so the first run put its new nodes, links and list changes into a
  // single one.
  EXPECT_FALSE(f->doc()->DoUndo());
}

TEST_F(FixVolumes, RefusedNodesSkipOnlyTheirObject) {
  hostkit::NodeTypeScope refusing({LONG(F::kMeshNode)});
  ASSERT_TRUE(hostkit::RegisterTestType(F::kMeshNode, hostimpl::NodeKind::Object, stand_in::Make<F::kMeshNode>));
  stand_in::Refused() = {F::kMeshNode};
  BaseObject* source = f->Add(Opolygon, "cube");
  BaseObject* volume = f->Add(F::kVolume, "vol");
  hostkit::SetLinkParam(volume, F::kVolumeSource, source);
  // Two plain members followed by a MoGraph one: mesh nodes fail here, while the multi-mesh node
  // can still be made.
  BaseObject* mv = MultiVolume(3, {false, false, true});
  Fix();
  EXPECT_EQ(Linked(volume, F::kVolumeSource), source);
  EXPECT_EQ(volume->GetDown(), nullptr);
  const std::vector<BaseObject*> members = Members(mv, F::kMembers);
  // s0 and s1 stay in place, and s2 is replaced by the appended multi-mesh node, so the count is
  // three again with the node last.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(Names({members[0], members[1]}), "s0,s1") << "kept where no mesh node could be made";
  EXPECT_EQ(members[2]->GetType(), F::kMultiMeshNode);
  EXPECT_EQ(Names(Members(members[2], F::kMultiMeshSources)), "s2");
}

}  // namespace

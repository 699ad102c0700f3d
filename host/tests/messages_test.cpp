/*
 * Checks how the host hands events, running states and parameter edits to plugins. Recording
 * classes stand at the receiving end: they store what they are called with, and the tests compare
 * these records with the call that caused them. Plugins, logged events and running states belong
 * to the whole process, so the tests have to leave them as they found them. The node type for
 * parameter edits is instead registered in a scope within each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"
#include "host/plugin_registration.h"
#include "hostkit/hostkit.h"

namespace {

// Stores each event's id and the container's entries 1 and 2, where the event's two parameters
// arrive. Its return value is set from outside: FALSE keeps the event from the plugins behind it.
struct Listener : MessageData {
  Bool CoreMessage(LONG id, const BaseContainer& bc) override {
    seen.push_back({id, bc.GetLong(1), bc.GetLong(2)});
    return pass;
  }
  struct Seen {
    LONG id, p1, p2;
  };
  std::vector<Seen> seen;
  Bool pass = TRUE;
};

TEST(CoreEvents, ReachEveryMessagePluginUntilOneStopsThem) {
  // Plugins or events left by an earlier test would upset the counts, so both lists are emptied
  // first.
  hostimpl::ReleasePlugins();
  hostimpl::ClearCoreEvents();
  auto* first = new Listener();
  auto* second = new Listener();
  auto* third = new Listener();
  second->pass = FALSE;
  ASSERT_TRUE(RegisterMessagePlugin(1990101, String(), 0, first));
  ASSERT_TRUE(RegisterMessagePlugin(1990102, String(), 0, second));
  ASSERT_TRUE(RegisterMessagePlugin(1990103, String(), 0, third));
  // The records are read straight after this call, so delivery has to happen before it returns.
  SpecialEventAdd(1300129, 1, 0);
  ASSERT_EQ(first->seen.size(), 1u);
  EXPECT_EQ(first->seen[0].id, 1300129);
  EXPECT_EQ(first->seen[0].p1, 1);
  EXPECT_EQ(first->seen[0].p2, 0);
  // The plugin that stops an event has still received it; only the third sees nothing.
  EXPECT_EQ(second->seen.size(), 1u);
  EXPECT_TRUE(third->seen.empty());
  const auto events = hostimpl::CoreEvents();
  // The host logs the event once, however many plugins it reached.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1300129);
  // Comes after the last look at the listeners, since the host lets go of its plugins here.
  hostimpl::ReleasePlugins();
  hostimpl::ClearCoreEvents();
}

TEST(RunningState, PlaybackOnlyWhileSet) {
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  hostimpl::SetAnimationRunning(TRUE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  // An unknown query answers FALSE even while playback runs.
  EXPECT_FALSE(CheckIsRunning(7));
  hostimpl::SetAnimationRunning(FALSE);
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
}

TEST(RunningState, ExternalRendersAreCountedUntilTheLastEnds) {
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  hostimpl::SetExternalRenderRunning(TRUE);
  hostimpl::SetExternalRenderRunning(TRUE);
  // Two starts and one end leave a count of 1, so a render is still running.
  hostimpl::SetExternalRenderRunning(FALSE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  hostimpl::SetExternalRenderRunning(FALSE);
  hostimpl::SetExternalRenderRunning(FALSE);  // an unmatched end changes nothing
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  // If the unmatched end had taken the count to -1, this start would only bring it back to 0 and
  // the next check would fail.
  hostimpl::SetExternalRenderRunning(TRUE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  hostimpl::SetExternalRenderRunning(FALSE);
}

// A node that logs what the host asks of it.
struct EditedNode : ObjectData {
  struct Seen {
    LONG type, id;
    BaseDocument* doc;
    GeData value;
  };
  // Each message type has its own data struct, so the id and document are read through the
  // matching cast. Other messages leave id null and are not logged.
  Bool Message(GeListNode* node, LONG type, void* data) override {
    const DescID* id = nullptr;
    BaseDocument* doc = nullptr;
    if (type == MSG_DESCRIPTION_CHECKUPDATE) {
      id = static_cast<DescriptionCheckUpdate*>(data)->descid;
      doc = static_cast<DescriptionCheckUpdate*>(data)->doc;
    } else if (type == MSG_DESCRIPTION_POSTSETPARAMETER) {
      id = static_cast<DescriptionPostSetValue*>(data)->descid;
      doc = static_cast<DescriptionPostSetValue*>(data)->doc;
    } else if (type == MSG_DESCRIPTION_VALIDATE) {
      id = static_cast<DescriptionValidate*>(data)->descid;
      doc = static_cast<DescriptionValidate*>(data)->doc;
    }
    // The value is read from the node's container while the message is being handled, which shows
    // whether the edit was stored by then.
    if (id) seen.push_back({type, (*id)[0].id, doc, static_cast<BaseList2D*>(node)->GetDataInstance()->GetData((*id)[0].id)});
    return TRUE;
  }
  // Logs the flags of every request, then describes a single real parameter, 1000, named "Size",
  // below the root.
  Bool GetDDescription(GeListNode* node, Description* d, LONG& flags) override {
    askedFlags.push_back(flags);
    BaseContainer bc;
    bc.SetString(DESC_NAME, "Size");
    return d->SetParameter(DescID(DescLevel(1000, DA_REAL, 0)), bc, DescID(DescLevel(DESCID_ROOT)));
  }
  std::vector<Seen> seen;
  std::vector<LONG> askedFlags;
};

constexpr LONG kEditedNode = 1990201;

TEST(ParameterEdits, SetThenCheckUpdatePostSetAndValidateWithTheIdAndDocument) {
  hostkit::NodeTypeScope scope({kEditedNode});
  ASSERT_TRUE(hostkit::RegisterTestType(kEditedNode, hostimpl::NodeKind::Object, hostkit::AllocData<EditedNode>));
  hostkit::DocFixture f;
  BaseObject* op = f.Add(kEditedNode);
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(EditParameter(op, DescID(1000), GeData(2.5), f.doc()));
  const auto& seen = static_cast<EditedNode*>(op->GetNodeData())->seen;
  ASSERT_EQ(seen.size(), 3u);
  // Plain numbers rather than the constants, so the test pins the message values as well as their
  // order.
  const LONG order[] = {19, 17, 20};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, order[i]);
    EXPECT_EQ(seen[i].id, 1000);
    EXPECT_EQ(seen[i].doc, f.doc());
    EXPECT_EQ(seen[i].value, GeData(2.5)) << "set before the messages";
  }
  // A missing object makes the edit fail instead of crashing.
  EXPECT_FALSE(EditParameter(nullptr, DescID(1000), GeData(1.0), f.doc()));
}

TEST(ParameterEdits, GetDescriptionAsksTheClassWithTheCallersFlags) {
  hostkit::NodeTypeScope scope({kEditedNode});
  ASSERT_TRUE(hostkit::RegisterTestType(kEditedNode, hostimpl::NodeKind::Object, hostkit::AllocData<EditedNode>));
  hostkit::DocFixture f;
  BaseObject* op = f.Add(kEditedNode);
  ASSERT_NE(op, nullptr);
  Description d;
  ASSERT_TRUE(op->GetDescription(&d, DESCFLAGS_DESC_FETCHED));
  const BaseContainer* size = d.GetParameterI(DescID(1000));
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->GetString(DESC_NAME), String("Size"));
  // A list of exactly one entry: the class was asked once, with the flags unchanged.
  EXPECT_EQ(static_cast<EditedNode*>(op->GetNodeData())->askedFlags, std::vector<LONG>{DESCFLAGS_DESC_FETCHED});
  // Asked again while its own build runs, the class sees the recursion lock.
  Description again;
  auto* data = static_cast<EditedNode*>(op->GetNodeData());
  // The callback runs as part of the build and asks the same object for its description again. It
  // passes no flags, yet the class must see the lock as its latest entry, so the host adds it.
  EXPECT_TRUE(hostimpl::BuildDescription(op, &again, 0, [&](Description*, LONG&) {
    op->GetDescription(&d, DESCFLAGS_DESC_NONE);
    return data->askedFlags.back() == DESCFLAGS_DESC_RECURSIONLOCK;
  }));
}

}  // namespace

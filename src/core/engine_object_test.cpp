/*
 * Checks engine objects by themselves, with probe nodes and a scene supplied by a fixture. A frame
 * is imitated by hand: change a host parameter, call SyncDirtyState, look at the state bits, then
 * call ReleaseLinks so that the next sync compares again. Other cases run the iteration counter,
 * the stage and priority parameters, port records, copies and linked settings. Objects built
 * directly on the stack are not in the scene's containers, whereas the linked-settings case takes
 * its objects from the scene after a sync.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/engine_object.h"
#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using scene_fixture::ProbeConfig;
using scene_fixture::SceneFixture;

TEST(EngineObject, NewObjectAndCopyStartStates) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a", {.stageMask = 4, .priority = 7});
  scene_fixture::ProbeObject obj(op, f.scene.get());
  // 67 is 1 + 2 + 64: data ready, enabled and follows scene bounds.
  EXPECT_EQ(obj.GetState(), 67u);
  EXPECT_EQ(obj.GetStoredDirtyCount(), 100000000u);
  EXPECT_EQ(obj.GetName(), String("a"));
  EXPECT_EQ(obj.GetScene(), f.scene.get());
  EXPECT_EQ(obj.GetFrameTime(), &f.scene->GetFrameTime());
  EXPECT_EQ(obj.GetTag(), -1);
  EXPECT_EQ(obj.GetIterationIndex(), -1);
  EXPECT_EQ(obj.GetIterationCount(), 1);

  obj.SyncDirtyState();
  obj.SetTag(3);
  scene_fixture::ProbeObject copy(obj);
  // The original has just synced, yet the copy starts from 0 instead of taking over its counter,
  // so the copy's next comparison reports a change.
  EXPECT_EQ(copy.GetStoredDirtyCount(), 0u);
  EXPECT_EQ(copy.GetState(), obj.GetState());
  EXPECT_EQ(copy.GetStageMask(), 4u);
  EXPECT_EQ(copy.GetPriority(), 7);
  EXPECT_EQ(copy.GetTag(), 3);
  EXPECT_EQ(copy.GetHostObject(), op);
  EXPECT_TRUE(copy.IsHostObject(0, nullptr));

  // Without a host object the state bits are the same, but reading parameters and resolving links
  // both answer false.
  iBase empty;
  EXPECT_EQ(empty.GetState(), 67u);
  EXPECT_FALSE(empty.ReadParameters(0));
  EXPECT_FALSE(empty.ResolveLinks(0));
}

TEST(EngineObject, SyncDirtyStateComparesOncePerFrame) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  scene_fixture::ProbeObject obj(op, f.scene.get());

  obj.SyncDirtyState();  // the first comparison always finds a change
  EXPECT_TRUE(obj.IsDirty());
  EXPECT_TRUE(obj.HasState(kStateRefreshed));

  // This raises the host's data counter while refreshed is still set. Dirty stays on from the
  // first sync, and the new counter is only compared after ReleaseLinks.
  hostkit::SetParam(op, 1000, GeData(LONG(5)));
  obj.SyncDirtyState();  // same frame: no second comparison
  EXPECT_TRUE(obj.IsDirty());
  obj.ReleaseLinks();
  obj.SyncDirtyState();  // next frame: the change is seen
  EXPECT_TRUE(obj.IsDirty());

  obj.MarkDirty(true);
  obj.ReleaseLinks();
  obj.SyncDirtyState();  // MarkDirty moved the stored counter, so this frame is dirty too
  EXPECT_TRUE(obj.IsDirty());
  obj.ReleaseLinks();
  obj.SyncDirtyState();  // nothing changed
  // The previous sync stored the current counter, so an unchanged host now compares equal. Both
  // dirty and marked are dropped, which shows that marks do not outlive a quiet frame.
  EXPECT_FALSE(obj.IsDirty());
  EXPECT_FALSE(obj.HasState(kStateMarked));
}

TEST(EngineObject, SwitchedOffHostClearsEnabledDirtyMarked) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  obj.SyncDirtyState();
  obj.MarkDirty(true);
  obj.ReleaseLinks();

  // The deform mode is the host switch that the sync reads. Switching it off has to wipe the marks
  // set above as well as enabled.
  op->SetDeformMode(FALSE);
  obj.SyncDirtyState();
  EXPECT_FALSE(obj.HasState(kStateEnabled));
  EXPECT_FALSE(obj.HasState(kStateDirty));
  EXPECT_FALSE(obj.HasState(kStateMarked));
  EXPECT_FALSE(obj.HasState(kStateRefreshed));  // so the next call asks again

  op->SetDeformMode(TRUE);
  // No ReleaseLinks is needed before this call, because the sync of a switched-off host left
  // refreshed clear.
  obj.SyncDirtyState();
  EXPECT_TRUE(obj.HasState(kStateEnabled));
  EXPECT_TRUE(obj.IsDirty());  // switching on changed the data counter
}

TEST(EngineObject, ReadParametersStageMaskAndPriority) {
  // Class defaults: stage mask 0x30, priority 10.
  struct Case {
    LONG stage, priority;
    ULONG wantMask;
    LONG wantPriority;
  };
  // A stage of 1 or more replaces the mask with that one bit and takes the priority as is: 3 gives
  // 1 << 3 = 8, and 31 gives the top bit. Stage 40 does not fit in 32 bits, so the mask is 0 and
  // the object runs in no stage. At 0 or below the class mask returns and the priority is an
  // offset: 10 + 5 = 15, 10 - 3 = 7.
  const Case cases[] = {
      {3, 4, 8u, 4},              // one stage, priority taken as is
      {0, 5, 0x30u, 15},          // class default plus the offset
      {-1, -3, 0x30u, 7},
      {31, 0, 0x80000000u, 0},
      {40, 2, 0u, 2},             // no such stage
  };
  SceneFixture f;
  BaseObject* op = f.AddProbe("a", {.stageMask = 0x30, .priority = 10});
  scene_fixture::ProbeObject obj(op, f.scene.get());
  for (const Case& c : cases) {
    hostkit::SetParam(op, kParamStage, GeData(c.stage));
    hostkit::SetParam(op, kParamPriority, GeData(c.priority));
    // Twice: the value is read afresh each frame and never accumulates.
    for (int frame = 0; frame < 2; ++frame) {
      ASSERT_TRUE(obj.ReadParameters(0));
      EXPECT_EQ(obj.GetStageMask(), c.wantMask) << c.stage << " frame " << frame;
      EXPECT_EQ(obj.GetPriority(), c.wantPriority) << c.stage << " frame " << frame;
    }
  }
  EXPECT_FALSE(obj.HasState(kStateRunAlone));
  hostkit::SetParam(op, kParamRunAlone, GeData(TRUE));
  obj.ReadParameters(0);
  EXPECT_TRUE(obj.HasState(kStateRunAlone));
}

TEST(EngineObject, NextIterationSequences) {
  struct Case {
    LONG count, repeatIndex, repeatCount;
    std::vector<LONG> indices;  // the indices run before NextIteration answers false
  };
  // The repeat count is how often the repeat index must be reached before the run goes past it.
  // With index 2 and count 2, the first arrival at 2 goes back to 0 and the second passes, giving
  // 0 1 0 1 2. With index 1 and count 3, two arrivals are sent back and the third passes, giving 0
  // 0 0 1 2.
  const Case cases[] = {
      {1, -2, 0, {0}},
      {3, -2, 0, {0, 1, 2}},
      {0, -2, 0, {}},
      {3, 2, 2, {0, 1, 0, 1, 2}},     // back to 0 once more at index 2
      {3, 1, 3, {0, 0, 0, 1, 2}},
      {2, 5, 2, {0, 1}},              // repeat index never reached
  };
  for (const Case& c : cases) {
    iBase obj;
    obj.SetIterationCount(c.count);
    obj.SetRepeat(c.repeatIndex, c.repeatCount);
    for (int substep = 0; substep < 2; ++substep) {  // the same again in the next substep
      // The limit of 50 makes a sequence that never ends fail the comparison below instead of
      // hanging the test.
      std::vector<LONG> seen;
      while (obj.NextIteration() && seen.size() < 50) seen.push_back(obj.GetIterationIndex());
      EXPECT_EQ(seen, c.indices) << "count " << c.count << " repeat " << c.repeatIndex;
      // The index must be back at -1, since the next substep starts counting from there without
      // any reset call.
      EXPECT_EQ(obj.GetIterationIndex(), -1);
    }
  }
}

TEST(EngineObject, DataFlagsAndDirtyMarks) {
  SceneFixture f;
  // 0x402 is 1024 + 2, so exactly bits 10 and 1 are set.
  BaseObject* op = f.AddProbe("a", {.flags = 0x402});
  scene_fixture::ProbeObject obj(op, f.scene.get());
  EXPECT_TRUE(obj.HasDataFlag(1));
  EXPECT_TRUE(obj.HasDataFlag(10));
  EXPECT_FALSE(obj.HasDataFlag(2));
  EXPECT_FALSE(obj.HasDataFlag(31));  // "any" is never a flag
  EXPECT_FALSE(obj.HasDataFlag(-1));

  ULONG before = obj.GetStoredDirtyCount();
  // The answer is the counter after the decrement, one below the value read before.
  EXPECT_EQ(obj.MarkDirty(false), before - 1);
  EXPECT_TRUE(obj.IsDirty());
  EXPECT_FALSE(obj.HasState(kStateMarked));
  obj.MarkDirty(true);
  EXPECT_TRUE(obj.HasState(kStateMarked));

  iBase a, b;
  std::map<int, iBase*> linked{{1, &a}, {2, &b}};
  // A new object has the sentinel counter but no dirty bit: it becomes dirty only through a sync
  // or a mark.
  EXPECT_FALSE(iBase::AnyDirty(linked));
  iBase::MarkContainerDirty(linked);
  EXPECT_TRUE(a.IsDirty() && b.IsDirty());
  EXPECT_EQ(a.GetStoredDirtyCount(), kNewDirtyCounter - 1);
  EXPECT_TRUE(iBase::AnyDirty(linked));
}

TEST(EngineObject, PortData) {
  iBase::iPortData ports;
  // A port record does not own its pointers, so the addresses of locals will do.
  int x = 0, y = 0;
  EXPECT_TRUE(ports.HasNoPorts());
  EXPECT_FALSE(ports.SetPort(1, nullptr));
  EXPECT_TRUE(ports.HasNoPorts());
  EXPECT_TRUE(ports.SetPort(1, &x));
  EXPECT_TRUE(ports.SetPort(1, &y));  // replaces
  EXPECT_EQ(ports.GetPortCount(), 1u);
  EXPECT_EQ(ports.GetPort(1), &y);
  EXPECT_EQ(ports.RemovePort(2), 0u);
  EXPECT_EQ(ports.RemovePort(1), 1u);
  EXPECT_TRUE(ports.HasNoPorts());
}

TEST(EngineObject, CopiesOwnTheirParticleGroup) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  auto* original = new scene_fixture::ProbeObject(op, f.scene.get());
  // The group takes ownership of this particle and frees it when the node is deleted.
  original->GetParticleGroup().GetFactory(0)->cells[0].push_back(new TolumParticle());
  original->GetParticleGroup().GetFactory(0)->cells[0][0]->id = 9;

  iBase* clone = original->Clone();
  ASSERT_NE(clone, nullptr);
  auto* copy = dynamic_cast<scene_fixture::ProbeObject*>(clone);
  ASSERT_NE(copy, nullptr);
  scene_fixture::ProbeObject assigned(op, f.scene.get());
  // Covers the second way of copying: Clone goes through the copy constructor, CopyFrom assigns
  // into an existing node.
  assigned.CopyFrom(*original);

  TolumParticle* mine = original->GetParticleGroup().GetFactory(0)->cells[0][0];
  for (iObject* other : {static_cast<iObject*>(copy), static_cast<iObject*>(&assigned)}) {
    TolumParticle* theirs = other->GetParticleGroup().GetFactory(0)->cells[0][0];
    ASSERT_NE(theirs, nullptr);
    // A different address with the same id proves a deep copy. A shared pointer would be freed
    // twice once both nodes are gone.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->id, 9);
  }
  delete original;  // the copies keep working and free their own particles
  EXPECT_EQ(copy->GetParticleGroup().GetFactory(0)->cells[0][0]->id, 9);
  delete clone;
}

TEST(EngineObject, EmissionSettingsFollowTheirLinkedSettings) {
  SceneFixture f;
  BaseObject* a = f.AddNode(scene_fixture::kProbeSettingsNode, "a");
  BaseObject* b = f.AddNode(scene_fixture::kProbeSettingsNode, "b");
  scene_fixture::WriteConfig(a, {.category = kCategoryEmission});
  scene_fixture::WriteConfig(b, {.category = kCategoryEmission});
  hostkit::SetLinkParam(a, iEmissionSettings::kParamLinkedSettings, b);
  // The scene builds the engine objects here; before this, looking them up by node would have
  // nothing to find.
  f.Sync();
  auto* sa = dynamic_cast<iEmissionSettings*>(f.Obj(a));
  auto* sb = dynamic_cast<iEmissionSettings*>(f.Obj(b));
  ASSERT_TRUE(sa && sb);

  // Frame 1: both new. Frame 2: nothing changed. Frame 3: only b changed, a follows.
  for (int frame = 1; frame <= 3; ++frame) {
    // Only b's data counter moves, so a can become dirty in this frame through the link alone.
    if (frame == 3) hostkit::SetParam(b, 1000, GeData(2.0));
    // The linked object goes first. With a ahead of b, a would read b's state from before its sync
    // and miss the change in frame 3. Resolving must also come before syncing, because
    // ReleaseLinks cleared the pointer at the end of the previous frame.
    for (iEmissionSettings* s : {sb, sa}) {
      ASSERT_TRUE(s->ResolveLinks(0));
      s->SyncDirtyState();
    }
    EXPECT_EQ(sa->GetLinkedSettings(), sb);
    EXPECT_EQ(sb->GetLinkedSettings(), nullptr);
    EXPECT_EQ(sa->IsDirty(), frame != 2) << frame;
    EXPECT_EQ(sb->IsDirty(), frame != 2) << frame;
    for (iEmissionSettings* s : {sb, sa}) s->ReleaseLinks();
    EXPECT_EQ(sa->GetLinkedSettings(), nullptr);
  }

  // A link to a node with no emission settings object resolves to none.
  hostkit::SetLinkParam(a, iEmissionSettings::kParamLinkedSettings, f.root);
  // Finding no settings object is not a failure: the answer stays true, and the pointer from an
  // earlier frame must not survive.
  EXPECT_TRUE(sa->ResolveLinks(0));
  EXPECT_EQ(sa->GetLinkedSettings(), nullptr);
}

TEST(EngineObject, IsHostObjectEndsWithTheNode) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  EXPECT_TRUE(obj.IsHostObject(0, nullptr));
  EXPECT_TRUE(obj.IsHostObject(kSceneRootType, f.doc.doc()));
  // The object outlives its node here. The check goes through the handle's link, so it turns false
  // once the node is freed.
  BaseObject::Free(op);
  EXPECT_FALSE(obj.IsHostObject(0, nullptr));
}

}  // namespace

namespace {

TEST(EngineObject, SceneSettingsAreTheSceneDomain) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  f.scene->UpdateDomain(10.0, 1.0, 0.5);
  const QUARN_GLOBAL::GridSpace* domain = obj.GetSceneSettings();
  // Addresses are compared, because the object must hand out the scene's own domain and not a copy
  // that could fall behind.
  ASSERT_EQ(domain, &f.scene->GetDomain());
  EXPECT_FLOAT_EQ(domain->cellSize, 0.5f);
  EXPECT_DOUBLE_EQ(domain->size.x, 5.0);

  // A host object alone is not enough; the domain is reached through the scene.
  scene_fixture::ProbeObject loose(op, nullptr);
  EXPECT_EQ(loose.GetSceneSettings(), nullptr);
  iBase empty;
  EXPECT_EQ(empty.GetSceneSettings(), nullptr);
}

TEST(EngineObject, SceneStoppingFollowsTheExecutingThread) {
  SceneFixture f;
  BaseObject* op = f.AddProbe("a");
  scene_fixture::ProbeObject obj(op, f.scene.get());
  // No frame has run yet, so there is no executing thread to ask.
  EXPECT_FALSE(obj.IsSceneStopping());
  EXPECT_FALSE(iBase().IsSceneStopping());

  BaseThread running;
  f.scene->ExecuteFrame(&running, false);
  EXPECT_FALSE(obj.IsSceneStopping());
  BaseThread stopped;
  // Ending the thread makes it ask for a break. The object reports this after ExecuteFrame has
  // returned, so the scene's answer holds beyond the call itself.
  stopped.End(FALSE);
  f.scene->ExecuteFrame(&stopped, false);
  EXPECT_TRUE(obj.IsSceneStopping());
}

}  // namespace

#include <gtest/gtest.h>

#include "host/host.h"
#include "host/plugin_registration.h"

namespace {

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
  hostimpl::ReleasePlugins();
  hostimpl::ClearCoreEvents();
  auto* first = new Listener();
  auto* second = new Listener();
  auto* third = new Listener();
  second->pass = FALSE;
  ASSERT_TRUE(RegisterMessagePlugin(1990101, String(), 0, first));
  ASSERT_TRUE(RegisterMessagePlugin(1990102, String(), 0, second));
  ASSERT_TRUE(RegisterMessagePlugin(1990103, String(), 0, third));
  SpecialEventAdd(1300129, 1, 0);
  ASSERT_EQ(first->seen.size(), 1u);
  EXPECT_EQ(first->seen[0].id, 1300129);
  EXPECT_EQ(first->seen[0].p1, 1);
  EXPECT_EQ(first->seen[0].p2, 0);
  EXPECT_EQ(second->seen.size(), 1u);
  EXPECT_TRUE(third->seen.empty());
  const auto events = hostimpl::CoreEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1300129);
  hostimpl::ReleasePlugins();
  hostimpl::ClearCoreEvents();
}

TEST(RunningState, PlaybackOnlyWhileSet) {
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  hostimpl::SetAnimationRunning(TRUE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  EXPECT_FALSE(CheckIsRunning(7));
  hostimpl::SetAnimationRunning(FALSE);
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
}

TEST(RunningState, ExternalRendersAreCountedUntilTheLastEnds) {
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  hostimpl::SetExternalRenderRunning(TRUE);
  hostimpl::SetExternalRenderRunning(TRUE);
  hostimpl::SetExternalRenderRunning(FALSE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_ANIMATIONRUNNING));
  hostimpl::SetExternalRenderRunning(FALSE);
  hostimpl::SetExternalRenderRunning(FALSE);  // an unmatched end changes nothing
  EXPECT_FALSE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  hostimpl::SetExternalRenderRunning(TRUE);
  EXPECT_TRUE(CheckIsRunning(CHECKISRUNNING_EXTERNALRENDERING));
  hostimpl::SetExternalRenderRunning(FALSE);
}

}  // namespace

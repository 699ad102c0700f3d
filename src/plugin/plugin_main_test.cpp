/*
 * Drives the plug-in through its start, message and end functions as the host does and checks what
 * it holds after each step. Its objects live in globals, so the tests compare allocation counts
 * taken before and after a call. The fixture's teardown ends the activity and the plug-in before
 * it resets the host state they use.
 */
#include "plugin/plugin_main.h"

#include <gtest/gtest.h>

#include "core/engine_factory.h"

#include <string>

#include "core/trig_tables.h"
#include "host/memory.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "plugin/registrations.h"

namespace {

// Host memory the plug-in's life-cycle code holds (its registration object and menu).
size_t HeldByPluginMain() {
  size_t n = 0;
  // Allocations carry the source file that made them; matching the end of the path keeps the count
  // independent of the build folder.
  for (const auto& a : hostimpl::LiveAllocations())
    if (a.file.ends_with("plugin/plugin_main.cpp")) ++n;
  return n;
}

class PluginLife : public ::testing::Test {
 protected:
  void TearDown() override {
    // PluginEnd does not free the menu, so the end of activity has to be sent too. Both find null
    // pointers when a test has already released its objects.
    PluginMessage(PLUGINMSG_END_ACTIVITY, nullptr);
    PluginEnd();
    hostimpl::ReleasePlugins();
    hostimpl::ResetMenuResources();
    hostimpl::ResetLibraries();
  }
};

TEST_F(PluginLife, MessagesAnswerAsTheHostExpects) {
  LONG version = 0;
  EXPECT_TRUE(PluginMessage(PLUGINMSG_VERSION_QUERY, &version));
  EXPECT_EQ(version, 250);
  // Three of these sit right beside handled numbers: 2 follows 1, 999 precedes 1000 and 1001189
  // follows 1001188.
  for (LONG other : {2, 999, 1001189, -1}) EXPECT_FALSE(PluginMessage(other, nullptr)) << other;
}

TEST_F(PluginLife, StartOfActivityLooksForTheHostParticleSystem) {
  ASSERT_TRUE(PluginMessage(PLUGINMSG_START_ACTIVITY, nullptr));
  EXPECT_EQ(HostParticleSystemPresent, 0);
  C4DLibrary particles{};
  ASSERT_TRUE(InstallLibrary(ID_HOST_PARTICLE_SYSTEM, &particles, 1, 64));
  ASSERT_TRUE(PluginMessage(PLUGINMSG_START_ACTIVITY, nullptr));
  EXPECT_EQ(HostParticleSystemPresent, 1);
  EXPECT_EQ(HostParticleLibrary, &particles);
}

TEST_F(PluginLife, EndOfActivityFreesTheMenuOnce) {
  const size_t before = HeldByPluginMain();
  ASSERT_TRUE(PluginMessage(PLUGINMSG_BUILD_MENU, nullptr));
  EXPECT_EQ(HeldByPluginMain(), before + 1);
  EXPECT_TRUE(PluginMessage(PLUGINMSG_END_ACTIVITY, nullptr));
  EXPECT_EQ(PluginMenu(), nullptr);
  EXPECT_EQ(HeldByPluginMain(), before);
  // The first message left the menu pointer null, so the repeat has nothing to delete.
  EXPECT_TRUE(PluginMessage(PLUGINMSG_END_ACTIVITY, nullptr));
  EXPECT_EQ(HeldByPluginMain(), before);
}

TEST_F(PluginLife, TheUpdateCheckWithoutSystemStartDoesNothing) {
  // The updater is made by the system start message, which no test here sends, so its pointer is
  // null.
  const size_t before = hostimpl::LiveAllocationCount();
  EXPECT_TRUE(PluginMessage(PLUGINMSG_UPDATE_CHECK, nullptr));
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
}

TEST_F(PluginLife, StartRegistersAndEndReleases) {
  PluginEnd();  // without a registration object: nothing to release
  ASSERT_EQ(PluginRegistrations(), nullptr);
  const size_t before = HeldByPluginMain();

  ASSERT_TRUE(PluginStart());
  ASSERT_NE(PluginRegistrations(), nullptr);
  EXPECT_EQ(HeldByPluginMain(), before + 1);
  EXPECT_NE(QUARN_GLOBAL::SineTable(), nullptr) << "built before the registrations";
  ASSERT_NE(QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory(), nullptr);
  EXPECT_NE(QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory()->Find(1300036), nullptr) << "the particle group row";
  // Step 0 always finds its XPresso class and groups.
  ASSERT_EQ(hostimpl::XPressoClasses().size(), 1u);
  EXPECT_EQ(hostimpl::XPressoClasses()[0]->id, 1023622);
  EXPECT_EQ(hostimpl::XPressoGroups().size(), 3u);

  PluginEnd();
  EXPECT_EQ(PluginRegistrations(), nullptr);
  EXPECT_EQ(HeldByPluginMain(), before);
  EXPECT_EQ(QUARN_GLOBAL::SineTable(), nullptr);
  EXPECT_EQ(QUARN_GLOBAL::QUARN_TOLUM::InstalledEngineFactory(), nullptr);
}

}  // namespace

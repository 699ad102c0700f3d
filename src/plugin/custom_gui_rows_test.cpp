/*
 * Checks how the message plug-in and the two GUIs are registered by the graph view step. The first
 * test reads the row table, builds the list of plug-ins it should lead to, then runs the step and
 * compares that list with what the host holds. The second makes the host refuse one library and
 * follows what still gets registered, in that step and in the next. Plug-ins, refusals and
 * installed libraries are host state shared by the tests, so the fixture releases and resets them
 * around each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/custom_gui.h"
#include "host/host.h"
#include "host/resources.h"
#include "plugin/registrations.h"
#include "ptl_paths.h"

namespace {

using namespace ptl;

constexpr LONG kMessages = 1300151, kVisibility = 1022772, kDouble = 1025617;

class CustomGuiRows : public ::testing::Test {
 protected:
  void SetUp() override {
    hostimpl::SetPluginPath(Filename(PTL_FOLDER));
    hostimpl::ReleasePlugins();
    ASSERT_TRUE(res.Init(Filename(PTL_FOLDER)));
  }
  // A refusal set by one test would otherwise still hold in the next, so it is lifted for both GUI
  // ids even where no test set it.
  void TearDown() override {
    hostimpl::ReleasePlugins();
    for (LONG id : {kVisibility, kDouble}) {
      hostimpl::RefuseLibraryInstall(id, FALSE);
      hostimpl::UninstallLibrary(id);
    }
  }
  // (id, type) of the plug-ins registered so far, in order.
  static std::vector<std::pair<LONG, LONG>> Registered() {
    std::vector<std::pair<LONG, LONG>> out;
    for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext()) out.emplace_back(p->GetID(), p->GetPluginType());
    return out;
  }
  GeResource res;
};

TEST_F(CustomGuiRows, TheGuisFollowTheMessagePluginVisibilityFirst) {
  const struct {
    LONG id;
    ClassKind kind;
    const char* name;
  } rows[] = {{kMessages, ClassKind::Message, ""},
              {kVisibility, ClassKind::CustomGui, "Kelm Eye Switch"},
              {kDouble, ClassKind::CustomGui, "Double Precision"}};
  const auto table = GraphViewBaseRows();
  ASSERT_EQ(table.size(), std::size(rows));
  std::vector<std::pair<LONG, LONG>> expected;
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, rows[i].id);
    EXPECT_EQ(table[i].kind, rows[i].kind);
    EXPECT_STREQ(table[i].name, rows[i].name);
    // Only rows with a factory are expected in the host, so the size check below fails as soon as
    // one of the three rows has none.
    if (table[i].HasFactory())
      expected.emplace_back(rows[i].id, rows[i].kind == ClassKind::Message ? PLUGINTYPE_MESSAGE : PLUGINTYPE_CUSTOMGUI);
  }
  EXPECT_EQ(expected.size(), 3u) << "every row of the step is built";

  Registrations_Tolum reg;
  reg.RegisterGraphViewBase();
  EXPECT_EQ(Registered(), expected);
  BasePlugin* gui = FindPlugin(kDouble, PLUGINTYPE_CUSTOMGUI);
  ASSERT_NE(gui, nullptr);
  EXPECT_EQ(gui->GetName(), String("Double Precision"));
  EXPECT_EQ(gui->GetInfo(), 0);
  EXPECT_EQ(hostimpl::FindCustomGuiBySymbol("DOUBLE"), gui->GetData());
  const C4DLibrary* lib = CheckLib(kDouble, 0, nullptr);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->version, 1000);
  EXPECT_EQ(lib->size, LONG(sizeof(CustomGuiLib)));
  hostimpl::ReleasePlugins();  // before the registration object goes
}

TEST_F(CustomGuiRows, ARefusedLibraryRegistersNothingAndTheRestGoesOn) {
  // Has to come before the registration, since the library is installed while the step runs.
  hostimpl::RefuseLibraryInstall(kDouble, TRUE);
  Registrations_Tolum reg;
  // The step reports the failure in its result but does not stop at it, as the checks below show.
  EXPECT_FALSE(reg.RegisterGraphViewBase());
  EXPECT_EQ(FindPlugin(kDouble, PLUGINTYPE_CUSTOMGUI), nullptr);
  EXPECT_EQ(hostimpl::FindCustomGuiBySymbol("DOUBLE"), nullptr);
  EXPECT_NE(FindPlugin(kMessages, PLUGINTYPE_MESSAGE), nullptr);
  EXPECT_NE(FindPlugin(kVisibility, PLUGINTYPE_CUSTOMGUI), nullptr) << "the GUI before it is not touched";
  EXPECT_EQ(hostimpl::XPressoClasses().size(), 1u) << "the step goes on after the GUI";
  reg.RegisterCommands();
  EXPECT_NE(FindPlugin(1026809, PLUGINTYPE_COMMAND), nullptr) << "and so do the later steps";
  // The registration object is local to the test and is destroyed before TearDown runs, so
  // releasing there would come too late.
  hostimpl::ReleasePlugins();
}

TEST_F(CustomGuiRows, TheShippedMarksAreCodePageBytes) {
  // One byte per mark is expected; a UTF-8 string would hold two bytes for each and fail here.
  EXPECT_EQ(GeLoadString(1458).Std(), "\xB2");
  EXPECT_EQ(GeLoadString(1459).Std(), "\xB3");
}

}  // namespace

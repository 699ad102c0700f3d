// A node group saved into the preset library through its button and merged back through the
// "High-Level" command: the same tree, published parameters and values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "host/description.h"
#include "host/messages.h"
#include "hostkit/dialog_queue.h"
#include "nodes/node_group.h"
#include "nodes/preset_scene.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kScalar = 1300027, kTemperature = 1300112;

// Points HOST_HOME at a temporary folder for the length of a test, so presets are saved and looked
// up there and not in the user's own library.
class NodeGroupPresets : public plugin_rows::RowsTest {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), {ID_TOLUM_SCENE_ROOT, ID_TOLUM_NODE_GROUP, kScalar, kTemperature});
  }
  void SetUp() override {
    RowsTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's folder.
    home_ = fs::temp_directory_path() / ("node_group_presets_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    const char* home = std::getenv("HOST_HOME");
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty string
    // makes TearDown unset the variable.
    previousHome_ = home ? home : "";
    ::setenv("HOST_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (previousHome_.empty())
      ::unsetenv("HOST_HOME");
    else
      ::setenv("HOST_HOME", previousHome_.c_str(), 1);
    fs::remove_all(home_);
  }

  // "type name(children)" depth first.
  static std::string Tree(BaseObject* op) {
    // Walks the siblings of op as well as its children. A scalar "Density" followed by a
    // temperature "Heat" gives "1300027 Density,1300112 Heat".
    std::string out;
    for (; op; op = op->GetNext()) {
      if (!out.empty()) out += ",";
      out += std::to_string(op->GetType()) + " " + op->GetName().Std();
      if (op->GetDown()) out += "(" + Tree(op->GetDown()) + ")";
    }
    return out;
  }

  // The group's published parameters (ids from 50000) with their values.
  static void Collect(BaseObject* group, const Description& d, DescEntry* e, std::map<LONG, std::string>& out) {
    for (; e; e = d.GetNext(e)) {
      const BaseContainer* bc = nullptr;
      DescID id;
      d.GetDescEntry(e, &bc, &id);
      const LONG p = id[0].id;
      // Group entries hold no value and are skipped, but the recursion below still goes through
      // their children.
      if (p >= 50000 && id[0].dtype != DTYPE_GROUP) {
        GeData v;
        group->GetParameter(DescID(p), v);
        // The type goes in front so that an integer 1 and a real 1.0 don't compare equal; a real
        // is written with six decimals, as in 0.500000.
        out[p] = std::to_string(v.GetType()) + ":" + std::to_string(v.GetType() == DA_REAL ? v.GetReal() : v.GetLong());
      }
      Collect(group, d, d.GetDown(e), out);
    }
  }
  static std::map<LONG, std::string> Published(BaseObject* group) {
    Description d;
    group->GetDescription(&d, 0);
    std::map<LONG, std::string> out;
    Collect(group, d, d.GetFirst(), out);
    return out;
  }

  fs::path home_;
  std::string previousHome_;
};

TEST_F(NodeGroupPresets, SavedAndMergedBackTheGroupIsTheSame) {
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "Smoke Setup");
  f.Add(kScalar, "Density", group);
  f.Add(kTemperature, "Heat", group);
  const std::map<LONG, std::string> before = Published(group);
  ASSERT_FALSE(before.empty());
  // A published value the user changed travels with the preset.
  const LONG changed = before.begin()->first;
  // The map is sorted, so this is the lowest published id; the assertion before it makes begin()
  // valid.
  GeData v;
  group->GetParameter(DescID(changed), v);
  // Adding 0.5 changes a real whatever its default is, for example 1.0 to 1.5.
  const GeData edit = v.GetType() == DA_REAL ? GeData(v.GetReal() + 0.5) : GeData(LONG(1));
  ASSERT_TRUE(EditParameter(group, DescID(changed), edit, f.doc()));
  const std::map<LONG, std::string> edited = Published(group);

  // The answer is queued before the press that asks for it; AllAnswersUsed at the end proves it
  // was taken.
  hostkit::ChoosePopupId(900000);
  DescriptionCommand cmd;
  cmd.id = DescID(TLGROUP_SAVEPRESET);
  EXPECT_TRUE(group->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  ASSERT_TRUE(fs::exists(home_ / "Kelm" / "Tolum" / "Nodes" / "Smoke Setup_1300150.c4d"));

  // A second, empty document, so its first object can be nothing but the merged group.
  hostkit::DocFixture g;
  PresetHighLevelNode command;
  ASSERT_TRUE(command.Message(COMMAND_MSG_PREPARE, nullptr));
  BaseContainer menu;
  ASSERT_TRUE(command.GetSubContainer(g.doc(), menu));
  // Entry 2 of the menu is the saved group, and the same id is then executed.
  ASSERT_EQ(menu.GetString(2), String("Smoke Setup&i1300150&"));
  EXPECT_TRUE(command.ExecuteSubID(g.doc(), 2));
  BaseObject* merged = g.doc()->GetFirstObject();
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(Tree(merged), Tree(group));
  // The merged copy is marked as a preset, while saving leaves the original unmarked.
  EXPECT_TRUE(merged->GetDataInstance()->GetBool(TLGROUP_PRESET));
  EXPECT_FALSE(group->GetDataInstance()->GetBool(TLGROUP_PRESET));
  EXPECT_EQ(Published(merged), edited);
  EXPECT_TRUE(hostkit::AllAnswersUsed());
}

}  // namespace

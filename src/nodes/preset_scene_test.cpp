/*
 * Runs the preset commands against real files in a temporary plug-in folder and user folder. Scene
 * tests write a scene file, execute a command and compare the document's tree, materials and undo
 * state. Library tests queue the answers to pop-ups and dialogs first, then save a group and
 * compare the folder's contents. The fixture sets the two locations and clears the host's shared
 * logs before each test, then restores the locations afterwards.
 */
#include "nodes/preset_scene.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/dialogs.h"
#include "host/document_io.h"
#include "host/file_system.h"
#include "host/popup_menu.h"
#include "host/render.h"
#include "host/view_requests.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/doc_fixture.h"
#include "nodebase/tolum_node.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kChannel = 1390541;   // a node of the tree the material links to
constexpr LONG kParticles = 1300036;  // an inner node type a preset name may carry
constexpr LONG kGasMaterial = 1390542;
constexpr LONG kMaterialLink = 2100;

// Folders of the test's own: the plug-in folder (its res/scenes) and the user folder.
class PresetScenes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held for the whole suite, since every test creates or loads nodes of these types.
    types_ = new hostkit::NodeTypeScope(
        {LONG(ID_TOLUM_SCENE_ROOT), LONG(ID_TOLUM_NODE_GROUP), kChannel, kParticles, kGasMaterial});
    // A braced list in a range-for needs a single element type, hence the casts on the two ID
    // constants.
    for (LONG id : {LONG(ID_TOLUM_SCENE_ROOT), LONG(ID_TOLUM_NODE_GROUP), kChannel, kParticles})
      hostkit::RegisterTestType(id, hostimpl::NodeKind::Object, nullptr);
    hostkit::RegisterTestType(kGasMaterial, hostimpl::NodeKind::Material, nullptr);
  }
  static void TearDownTestSuite() {
    delete types_;
    types_ = nullptr;
  }
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Whatever an earlier
    // process with the same id left behind is removed first.
    base_ = fs::temp_directory_path() / ("preset_scenes_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "plugin" / "res" / "scenes");
    fs::create_directories(base_ / "home");
    // Read before the path is replaced, so that TearDown can put it back.
    previousPlugin_ = GeGetPluginPath();
    hostimpl::SetPluginPath(Filename(base_ / "plugin"));
    const char* home = std::getenv("HOST_HOME");
    // An unset variable and an empty one are both kept as an empty string, and TearDown then
    // removes the variable.
    previousHome_ = home ? home : "";
    ::setenv("HOST_HOME", (base_ / "home").c_str(), 1);
    // These logs and queues outlive a single test, so the exact counts checked later depend on an
    // empty start.
    hostimpl::ClearLogs();
    hostimpl::ClearPopups();
    hostimpl::ClearDrawViewsRequests();
    hostimpl::ClearDialogs();
  }
  void TearDown() override {
    hostimpl::SetPluginPath(previousPlugin_);
    if (previousHome_.empty())
      ::unsetenv("HOST_HOME");
    else
      ::setenv("HOST_HOME", previousHome_.c_str(), 1);
    hostimpl::ClearPopups();
    fs::remove_all(base_);
  }

  fs::path Scene(const char* name) const { return base_ / "plugin" / "res" / "scenes" / (std::string(name) + ".c4d"); }
  // Spelled out here instead of calling PresetLibraryFolder, so that a change of the library's
  // location makes the tests fail.
  fs::path Library() const { return base_ / "home" / "Kelm" / "Tolum" / "Nodes"; }

  // A scene file: a first object of `firstType` holding a channel, and a material linking to the
  // channel when `material`.
  void WriteScene(const char* name, LONG firstType, bool material) {
    hostkit::DocFixture f;
    BaseObject* root = f.Add(firstType, "Shipped Root");
    BaseObject* channel = f.Add(kChannel, "Smoke", root);
    // A second top-level object, which a scene load must leave behind because it copies just the
    // first one.
    f.Add(kChannel, "Elsewhere");
    if (material) {
      BaseMaterial* mat = BaseMaterial::Alloc(kGasMaterial);
      mat->SetName(String("Gas Renderer"));
      // The link runs from the material to a node inside the tree, so it comes out right only if
      // both copies are translated together.
      mat->GetDataInstance()->SetLink(kMaterialLink, channel);
      f.doc()->InsertMaterial(mat);
      BaseMaterial* second = BaseMaterial::Alloc(kGasMaterial);
      // Inserted after `mat`, which therefore stays the first material and the one to be copied.
      f.doc()->InsertMaterial(second, mat);
    }
    // A failed ASSERT in a helper leaves the helper but not the test that called it, so the test
    // goes on without the file.
    ASSERT_TRUE(SaveDocument(f.doc(), Filename(Scene(name)), 0));
  }

  // A tree of names, depth first: "name(child,child)".
  static std::string Tree(BaseObject* op) {
    // Starts at `op` and includes its following siblings, so passing the first object prints the
    // whole document, for example "Shipped Root(Smoke),Mine".
    std::string out;
    for (; op; op = op->GetNext()) {
      if (!out.empty()) out += ",";
      out += op->GetName().Std();
      if (op->GetDown()) out += "(" + Tree(op->GetDown()) + ")";
    }
    return out;
  }
  static LONG MaterialCount(BaseDocument* doc) {
    LONG n = 0;
    for (BaseMaterial* m = doc->GetFirstMaterial(); m; m = m->GetNext()) ++n;
    return n;
  }

  fs::path base_;
  Filename previousPlugin_;
  std::string previousHome_;
  static hostkit::NodeTypeScope* types_;
};
hostkit::NodeTypeScope* PresetScenes::types_ = nullptr;

TEST_F(PresetScenes, ACommandCopiesTheRootAndTheFirstMaterialWithLinksBetweenTheCopies) {
  WriteScene("gas_windsmoke", ID_TOLUM_SCENE_ROOT, true);
  hostkit::DocFixture f;
  f.Add(kChannel, "Mine");
  PresetSmokeWind command;
  ASSERT_TRUE(command.Execute(f.doc()));
  // The copied root stands before the user's own object, and "Elsewhere" from the scene file is
  // missing.
  EXPECT_EQ(Tree(f.doc()->GetFirstObject()), "Shipped Root(Smoke),Mine");
  ASSERT_EQ(MaterialCount(f.doc()), 1);
  BaseMaterial* mat = f.doc()->GetFirstMaterial();
  EXPECT_EQ(mat->GetName(), String("Gas Renderer"));
  // The link must lead to the "Smoke" in this document. A clone without translated links would not
  // find it here.
  EXPECT_EQ(mat->GetDataInstance()->GetLink(kMaterialLink, f.doc()), f.doc()->GetFirstObject()->GetDown());
  EXPECT_FALSE(f.doc()->DoUndo()) << "a preset scene load records no undo step";
  EXPECT_EQ(hostimpl::DrawViewsRequests(), std::vector<LONG>{DRAWFLAGS_FORCEFULLREDRAW});
}

TEST_F(PresetScenes, WithoutMaterialOnlyTheRootAndBadFilesChangeNothing) {
  WriteScene("liquid", ID_TOLUM_SCENE_ROOT, false);
  WriteScene("liquid_viscous", kChannel, true);
  // This file exists but cannot be read as a document, which is a different path from the
  // "missing" case.
  std::ofstream(Scene("fire"), std::ios::binary) << "not a document";
  struct Case {
    const char* scene;
    Bool answer;
    const char* tree;
  } cases[] = {
      {"liquid", TRUE, "Shipped Root(Smoke),Mine"},
      {"liquid_viscous", FALSE, "Mine"},  // the first object is no scene root
      {"missing", FALSE, "Mine"},
      {"fire", FALSE, "Mine"},  // not our format
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so that nothing a previous case inserted can hide or fake a
    // result.
    hostkit::DocFixture f;
    f.Add(kChannel, "Mine");
    PresetScene command;
    EXPECT_EQ(command.LoadPresetScene(f.doc(), String(c.scene)), c.answer) << c.scene;
    EXPECT_EQ(Tree(f.doc()->GetFirstObject()), c.tree) << c.scene;
    // No case may add a material. "liquid" has none, and "liquid_viscous" does have some, but its
    // first object is refused before materials are looked at.
    EXPECT_EQ(MaterialCount(f.doc()), 0) << c.scene;
  }
}

TEST_F(PresetScenes, UndoHelpersRecordOneStepEach) {
  hostkit::DocFixture f;
  PresetScene helper;
  // The helpers record steps but do not open a group. This bracket makes one undo take back all
  // four calls.
  f.doc()->StartUndo();
  BaseObject* parent = helper.CreateObjectWithUndo(f.doc(), kChannel, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  BaseObject* child = helper.CreateObjectWithUndo(f.doc(), kChannel, parent, nullptr);
  EXPECT_TRUE(helper.SetLinkWithUndo(f.doc(), parent, 1000, child));
  EXPECT_NE(helper.CreateMaterialWithUndo(f.doc(), kGasMaterial, nullptr), nullptr);
  f.doc()->EndUndo();
  EXPECT_EQ(parent->GetDown(), child);
  EXPECT_EQ(parent->GetDataInstance()->GetLink(1000, f.doc()), child);
  // Allocation fails for a type that is not registered, and the helper returns before it records
  // anything. The list call below also stops before its undo step, so the DoUndo further down
  // still meets the group above.
  EXPECT_EQ(helper.CreateObjectWithUndo(f.doc(), 1390999, nullptr, nullptr), nullptr) << "unknown type";
  // Not an in/exclude list: nothing happens.
  EXPECT_TRUE(helper.AddToListWithUndo(f.doc(), parent, 1000, child, 1));
  EXPECT_EQ(parent->GetDataInstance()->GetLink(1000, f.doc()), child);
  EXPECT_TRUE(f.doc()->DoUndo());
  // One undo removed the parent, with the child below it, and the material.
  EXPECT_EQ(f.doc()->GetFirstObject(), nullptr);
  EXPECT_EQ(f.doc()->GetFirstMaterial(), nullptr);
}

// The "High-Level" sub-menu as (id, text) lines, sub-menus indented.
void Outline(const BaseContainer& menu, const std::string& indent, std::vector<std::string>& out) {
  for (LONG i = 0; i < menu.GetCount(); ++i) {
    const LONG id = menu.GetIndexId(i);
    const GeData* d = menu.GetIndexData(i);
    // An entry that holds a container is a folder. Its title is stored inside that container under
    // POPUPMENU_TITLE and is already printed in the folder's line, so the other branch skips it.
    if (const BaseContainer* sub = d->GetContainer()) {
      out.push_back(indent + std::to_string(id) + " [" + sub->GetString(POPUPMENU_TITLE).Std() + "]");
      Outline(*sub, indent + "  ", out);
    } else if (id != POPUPMENU_TITLE) {
      out.push_back(indent + std::to_string(id) + " " + d->GetString().Std());
    }
  }
}

TEST_F(PresetScenes, HighLevelListsPresetFilesByLabelAndType) {
  PresetHighLevelNode command;
  hostkit::DocFixture f;
  BaseContainer menu;
  EXPECT_FALSE(command.GetSubContainer(f.doc(), menu)) << "no library folder";
  EXPECT_EQ(menu.GetCount(), 0);
  EXPECT_TRUE(command.Message(COMMAND_MSG_PREPARE, nullptr));
  EXPECT_TRUE(fs::is_directory(Library()));
  // Messages other than the prepare message are answered with FALSE, even though the folder exists
  // by now.
  EXPECT_FALSE(command.Message(1, nullptr));

  fs::create_directories(Library() / "Gas");
  // One letter is enough as content, because the listing goes by file names and does not open the
  // files.
  for (const char* name : {"a_b_1300036.c4d", "plain.c4d", "notes.txt", "Gas/Smoke_1300150.c4d"})
    std::ofstream(Library() / name) << "x";
  ASSERT_TRUE(command.GetSubContainer(f.doc(), menu));
  std::vector<std::string> lines;
  Outline(menu, "", lines);
  // Ids follow the order of the walk. The file in "Gas" takes 2 and the folder takes 3 once its
  // contents are done, then the two files beside it take 4 and 5. "notes.txt" uses up no id.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"3 [Gas]", "  2 Smoke&i1300150&", "4 a_b&i1300036&", "5 plain&i1300150&"}));
}

TEST_F(PresetScenes, HighLevelMergesTheChosenPresetAndNothingFromAForeignFile) {
  fs::create_directories(Library());
  {
    // The inner block ends the document that wrote the preset, so what is merged later can come
    // only from the file.
    hostkit::DocFixture f;
    BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "Group");
    f.Add(kChannel, "Inner", group);
    ASSERT_TRUE(SaveDocument(f.doc(), Filename(Library() / "Group_1300150.c4d"), 0));
  }
  std::ofstream(Library() / "Broken_1300150.c4d") << "not a document";
  PresetHighLevelNode command;
  hostkit::DocFixture f;
  f.Add(kChannel, "Mine");
  BaseContainer menu;
  ASSERT_TRUE(command.GetSubContainer(f.doc(), menu));
  // These two lines tie the ids to the files before ids 2 and 3 are executed below.
  ASSERT_EQ(menu.GetString(2), String("Broken&i1300150&"));
  ASSERT_EQ(menu.GetString(3), String("Group&i1300150&"));
  hostimpl::ClearLogs();
  // The answer is TRUE although nothing is merged. The failure shows as one line on the console,
  // which is why the log was cleared just before.
  EXPECT_TRUE(command.ExecuteSubID(f.doc(), 2));
  EXPECT_EQ(Tree(f.doc()->GetFirstObject()), "Mine");
  EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u);
  EXPECT_TRUE(command.ExecuteSubID(f.doc(), 3));
  // The merged group, with its inner node, stands before the object that was already there.
  EXPECT_EQ(Tree(f.doc()->GetFirstObject()), "Group(Inner),Mine");
  EXPECT_TRUE(command.ExecuteSubID(f.doc(), 99)) << "an entry the menu does not hold";
  EXPECT_EQ(Tree(f.doc()->GetFirstObject()), "Group(Inner),Mine");
}

// The library's files and folders, relative, sorted.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  // Directory iteration has no fixed order, so the comparisons need the sort.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PresetScenes, SavingAGroupWritesNameAndTypeIntoTheChosenCategory) {
  hostkit::DocFixture f;
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "My Smoke");
  // No icon is chosen, so the name gets the node group's own type, 1300150, although the group
  // holds a particles node.
  group->GetDataInstance()->SetLong(1001, 0);
  f.Add(kParticles, "Particles", group);
  f.Add(kChannel, "Inner", group);

  // Answers are queued before the call, because the pop-up takes its answer from the queue instead
  // of waiting for a user.
  hostkit::ChoosePopupId(900000);  // "In High-Level"
  EXPECT_TRUE(SaveNodeGroupPreset(group));
  EXPECT_EQ(Listing(Library()), std::vector<std::string>{"My Smoke_1300150.c4d"});
  ASSERT_EQ(hostimpl::PopupLog().size(), 1u);
  EXPECT_EQ(hostimpl::PopupLog()[0].flags, 136);

  // The saved group is marked as a preset; the document's own group is not.
  BaseDocument* saved = LoadDocument(Filename(Library() / "My Smoke_1300150.c4d"), SCENEFILTER_OBJECTS);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(Tree(saved->GetFirstObject()), "My Smoke(Particles,Inner)");
  EXPECT_TRUE(saved->GetFirstObject()->GetDataInstance()->GetBool(1006));
  EXPECT_TRUE(saved->GetFirstObject()->GetDown()->GetNBit(14));
  BaseDocument::Free(saved);
  // The mark was set on the isolated copy, so the group in the open document must still be without
  // it.
  EXPECT_FALSE(group->GetDataInstance()->GetBool(1006));

  // The icon type names the file when an inner node has it.
  group->GetDataInstance()->SetLong(1001, kParticles);
  hostkit::ChoosePopupId(900000);
  EXPECT_TRUE(SaveNodeGroupPreset(group));
  EXPECT_TRUE(fs::exists(Library() / "My Smoke_1300036.c4d"));
  // No node in the group has this type, so the name falls back to 1300150. That file exists from
  // the first save, hence the queued Yes.
  group->GetDataInstance()->SetLong(1001, 1300099);
  hostkit::ChoosePopupId(900000);
  hostkit::AnswerYes();
  EXPECT_TRUE(SaveNodeGroupPreset(group));  // no such inner node: the group's own type, overwritten

  // Listed as its label with the node group's icon.
  PresetHighLevelNode command;
  BaseContainer menu;
  ASSERT_TRUE(command.GetSubContainer(f.doc(), menu));
  // Both files have the same label and differ just in the type, so they are two entries with
  // consecutive ids.
  EXPECT_EQ(menu.GetString(2), String("My Smoke&i1300036&"));
  EXPECT_EQ(menu.GetString(3), String("My Smoke&i1300150&"));
}

TEST_F(PresetScenes, NewCategoryTwiceMakesOneFolderAndADeclinedOverwriteSavesNothing) {
  hostkit::DocFixture f;
  BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, "G");
  // The second round finds the folder already there and must still answer TRUE without adding
  // another.
  for (int i = 0; i < 2; ++i) {
    hostkit::ChoosePopupId(900001);  // "In new category"
    hostkit::AnswerRename(String("New Category"));
    EXPECT_TRUE(SaveNodeGroupPreset(group));
  }
  EXPECT_EQ(Listing(Library()), std::vector<std::string>{"New Category"});
  ASSERT_FALSE(hostimpl::DialogLog().empty());
  EXPECT_EQ(hostimpl::DialogLog()[0].text, "New Category") << "the dialog starts with the default name";

  // The category's sub-menu: "In here", "In new category", stored under the next id.
  hostkit::ChoosePopupId(900002);
  EXPECT_TRUE(SaveNodeGroupPreset(group));
  const BaseContainer shown = hostimpl::PopupLog().back().menu;
  const BaseContainer* sub = shown.GetContainerInstance(900004);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetString(POPUPMENU_TITLE), String("New Category"));
  EXPECT_EQ(sub->GetString(900002), String("In here"));
  EXPECT_EQ(sub->GetString(900003), String("In new category"));
  const fs::path file = Library() / "New Category" / "G_1300150.c4d";
  ASSERT_TRUE(fs::exists(file));

  // The saved preset is replaced by a known text, so that any write after the declined question
  // would show.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "kept";
  hostkit::ChoosePopupId(900002);
  hostkit::AnswerNo();
  EXPECT_FALSE(SaveNodeGroupPreset(group));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  // An id below 1 means that the pop-up was closed without a choice. This gives FALSE, unlike a
  // refused name, which gives TRUE.
  hostkit::ChoosePopupId(0);
  EXPECT_FALSE(SaveNodeGroupPreset(group)) << "nothing chosen";
}

TEST_F(PresetScenes, UnsafeNamesLeaveTheLibraryUnchanged) {
  fs::create_directories(Library() / "Kept");
  const std::vector<std::string> before = Listing(Library());
  // The names try a parent folder, a separator, a colon, a control character and a bare "..". The
  // fourth is written as two literals because a hex escape would otherwise take the "b" as a
  // further digit.
  for (const char* name : {"../x", "a/b", "C:x", "a\x01" "b", ".."}) {
    hostkit::DocFixture f;
    BaseObject* group = f.Add(ID_TOLUM_NODE_GROUP, name);
    hostimpl::ClearLogs();
    // The same text is used twice per round, first as the group's name for a preset file and then
    // as the typed name of a category.
    hostkit::ChoosePopupId(900000);
    EXPECT_TRUE(SaveNodeGroupPreset(group)) << name;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << name;
    hostimpl::ClearLogs();
    hostkit::ChoosePopupId(900001);
    hostkit::AnswerRename(String(name));
    EXPECT_TRUE(SaveNodeGroupPreset(group)) << name;
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << name;
    EXPECT_EQ(Listing(Library()), before) << name;
    // The folder above the library is listed as well, because a name like "../x" would leave its
    // trace there and not in the library.
    EXPECT_EQ(Listing(base_ / "home" / "Kelm" / "Tolum"), (std::vector<std::string>{"Nodes", "Nodes/Kept"})) << name;
  }
  // Every queued answer was used, so the pop-up and the rename dialog did appear and the names
  // were refused after them.
  EXPECT_TRUE(hostkit::AllAnswersUsed());
}

}  // namespace

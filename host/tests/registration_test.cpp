/*
 * Checks which plug-in registrations the host accepts, which it refuses and what it keeps of an
 * accepted one. The fixture clears plug-ins and descriptions around each test and opens the
 * resources of a test plug-in, so a test starts with an empty list. The tests register a class,
 * look the entry up by id and kind, and compare it with what was passed in; some follow it on to
 * the node type, to allocated nodes or to a drawn view. Command, message and tool instances made
 * with new pass to the host at the call, so the tests never delete them.
 */
#include <gtest/gtest.h>

#include "host/base_bitmap.h"
#include "host/description.h"
#include "host/host.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "ptl_paths.h"

namespace {

const Filename kPlugin = Filename(String(std::string(PTL_TESTDATA_DIR) + "/desc_plugin"));

// Ids of this file; node types stay registered for the process, so every test takes its own.
enum : LONG {
  // The table that uses these has five rows, so 1390000 to 1390004 are taken; further rows fit
  // below ID_NO_DESCRIPTION.
  ID_HOOKS_BASE = 1390000,  // + row index
  ID_NO_DESCRIPTION = 1390100,
  ID_DUPLICATE = 1390101,
  // Several tests register message or command plug-ins under this id, and the release between
  // tests frees it again. No test uses it for a node class.
  ID_SHARED = 1390102,
  ID_EFFECTOR = 1390103,
  ID_RAW = 1390104,
  ID_RAW_SHORT = 1390105,
  ID_OPERATOR = 1390106,
  ID_OPCLASS = 1390107,
  ID_OPGROUP = 1390108,
  ID_ICON = 1390109,
  ID_ORDER = 1390110,  // .. + 2
  ID_REFUSED_TOOL = 1390120,
  ID_TEST_BASE = 1390130,  // the description base tl_test_base
  ID_BUILDS_ON_BASE = 1390131,
  ID_OWN_ONLY = 1390132,
  ID_TOOL = 1390140,  // .. + 2
  ID_NODE_ICON = 1390150,  // .. + 2
};

class Node : public ObjectData {};
NodeData* AllocNode() { return new Node(); }
class Hook : public SceneHookData {};
NodeData* AllocHook() { return new Hook(); }

// Goes up in the constructor and down in the destructor. Tests compare it with absolute values, so
// a test that registers counted commands has to end with them all released.
int g_commandsAlive = 0;
class CountedCommand : public CommandData {
 public:
  CountedCommand() { ++g_commandsAlive; }
  ~CountedCommand() override { --g_commandsAlive; }
};

// Names a description that the test resources do not have, so that registering the tool fails on
// its resource symbol.
class MissingResourceTool : public ToolData {
 public:
  const CHAR* GetResourceSymbol() override { return "tl_nowhere"; }
};

// Notes what the host hands its Draw and draws one screen line as long as its setting 1000.
class HighlightTool : public ToolData {
 public:
  // The id is what GetToolPluginId reports, which may differ from the id the tool is registered
  // under; the tool test passes a matching id, a wrong one and 0.
  explicit HighlightTool(LONG ownId) : ownId_(ownId) {}
  void InitDefaultSettings(BaseDocument*, BaseContainer& data) override { data.SetReal(1000, 5.0); }
  LONG Draw(BaseDocument*, BaseContainer& data, BaseDraw* bd, BaseDrawHelp*, BaseThread*, LONG flags) override {
    ++draws;
    lastFlags = flags;
    lastLength = data.GetReal(1000);
    // Selects screen space first, so that the end points of the line count as screen coordinates.
    bd->SetMatrix_Screen();
    bd->DrawLine2D(Vector(0, 0, 0), Vector(lastLength, 0, 0));
    return DRAWRESULT_OK;
  }
  LONG GetToolPluginId() override { return ownId_; }
  // Static because the host owns the instances once they are registered; the test reads the values
  // without holding a tool. They are shared by all instances and outlive a test, so the counter is
  // set to 0 before use.
  static inline int draws = 0;
  static inline LONG lastFlags = 0;
  static inline Real lastLength = 0.0;

 private:
  LONG ownId_;
};

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also done before a test, so that entries left by other code in the same process cannot take
    // an id or appear in the list.
    hostimpl::ReleasePlugins();
    hostimpl::ResetDescriptions();
    // A failed assertion here skips the test body, so no test runs without the resources.
    ASSERT_TRUE(res.Init(kPlugin));
  }
  void TearDown() override {
    hostimpl::ReleasePlugins();
    hostimpl::ResetDescriptions();
    // The effector test installs a library that lives on its own stack and first expects it to be
    // absent; the reset keeps that installation from reaching another test.
    hostimpl::ResetLibraries();
  }
  GeResource res;
};

// Each row gives the info bits and the four hooks they must switch on. Bits add up: generator with
// spline gives both virtual objects and contour, but not modify or particles.
TEST_F(Registration, ObjectHooksFollowTheInfoBits) {
  struct Case {
    LONG info;
    Bool virtualObjects, modify, contour, particles;
  } cases[] = {
      {0, FALSE, FALSE, FALSE, FALSE},
      {OBJECT_GENERATOR, TRUE, FALSE, FALSE, FALSE},
      {OBJECT_MODIFIER, FALSE, TRUE, FALSE, FALSE},
      {OBJECT_GENERATOR | OBJECT_ISSPLINE, TRUE, FALSE, TRUE, FALSE},
      {OBJECT_PARTICLEMODIFIER, FALSE, FALSE, FALSE, TRUE},
  };
  LONG id = ID_HOOKS_BASE;
  for (const auto& c : cases) {
    ASSERT_TRUE(RegisterObjectPlugin(id, "Hooks", c.info, AllocNode, String(), nullptr, 26055)) << c.info;
    BasePlugin* p = FindPlugin(id, PLUGINTYPE_OBJECT);
    ASSERT_NE(p, nullptr);
    const ObjectPluginRecord& rec = p->GetObjectRecord();
    EXPECT_EQ(rec.hookGetVirtualObjects, c.virtualObjects) << c.info;
    EXPECT_EQ(rec.hookModifyObject, c.modify) << c.info;
    EXPECT_EQ(rec.hookGetContour, c.contour) << c.info;
    EXPECT_EQ(rec.hookModifyParticles, c.particles) << c.info;
    // These three hooks are on whatever the info bits say, even in the first row, where info is 0.
    EXPECT_TRUE(rec.hookDraw && rec.hookExecute && rec.hookCheckDirty);
    EXPECT_EQ(p->GetDiskLevel(), 26055);
    // Documents allocate the class through the node type that mirrors it.
    const hostimpl::NodeType* t = hostimpl::FindNodeType(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->hookGetVirtualObjects, c.virtualObjects);
    ++id;
  }
}

TEST_F(Registration, AClassWhoseDescriptionFailsIsNotRegistered) {
  // The refusal must leave neither a plug-in entry nor a node type behind; otherwise the second
  // registration under the same id could not succeed.
  EXPECT_FALSE(RegisterObjectPlugin(ID_NO_DESCRIPTION, "Lost", OBJECT_GENERATOR, AllocNode, "tl_nowhere", nullptr, 0));
  EXPECT_EQ(FindPlugin(ID_NO_DESCRIPTION, PLUGINTYPE_OBJECT), nullptr);
  EXPECT_EQ(hostimpl::FindNodeType(ID_NO_DESCRIPTION), nullptr);

  ASSERT_TRUE(
      RegisterObjectPlugin(ID_NO_DESCRIPTION, "Found", OBJECT_GENERATOR, AllocNode, "tl_test_node", nullptr, 0));
  EXPECT_TRUE(hostimpl::IsDescriptionRegistered(ID_NO_DESCRIPTION));
  EXPECT_EQ(FindPlugin(ID_NO_DESCRIPTION, PLUGINTYPE_OBJECT)->GetDescriptionName(), String("tl_test_node"));
}

TEST_F(Registration, AnIdIsTakenOncePerKind) {
  ASSERT_TRUE(RegisterTagPlugin(ID_DUPLICATE, "Tag", TAG_VISIBLE | TAG_EXPRESSION, AllocNode, String(), nullptr, 0));
  // Another name and other flags do not help: the id within the kind decides.
  EXPECT_FALSE(RegisterTagPlugin(ID_DUPLICATE, "Tag again", 0, AllocNode, String(), nullptr, 0));

  // A message plug-in and a command may share an id.
  EXPECT_TRUE(RegisterMessagePlugin(ID_SHARED, String(), 0, new MessageData()));
  EXPECT_TRUE(
      RegisterCommandPlugin(ID_SHARED, "Command", PLUGINFLAG_HIDEPLUGINMENU, nullptr, "Help", new CommandData()));
  EXPECT_NE(FindPlugin(ID_SHARED, PLUGINTYPE_MESSAGE), nullptr);
  EXPECT_EQ(FindPlugin(ID_SHARED, PLUGINTYPE_COMMAND)->GetHelp(), String("Help"));
}

TEST_F(Registration, RefusedAndReleasedInstancesAreDeleted) {
  ASSERT_TRUE(RegisterCommandPlugin(ID_SHARED, "Command", 0, nullptr, String(), new CountedCommand()));
  // For a moment two commands exist; the refused call deletes the one it was given, which brings
  // the count from 2 back to 1.
  EXPECT_FALSE(RegisterCommandPlugin(ID_SHARED, "Command", 0, nullptr, String(), new CountedCommand()));
  EXPECT_EQ(g_commandsAlive, 1) << "the refused instance is gone";
  EXPECT_FALSE(RegisterToolPlugin(ID_REFUSED_TOOL, "Tool", 0, nullptr, String(), new MissingResourceTool()));
  EXPECT_EQ(FindPlugin(ID_REFUSED_TOOL, PLUGINTYPE_TOOL), nullptr);
  // Released here and not left to TearDown, so that the count can still be checked: the one
  // registered command goes and 1 becomes 0.
  hostimpl::ReleasePlugins();
  EXPECT_EQ(g_commandsAlive, 0);
  EXPECT_EQ(GetFirstPlugin(), nullptr);
}

TEST_F(Registration, EffectorsNeedTheMoGraphLibrary) {
  EXPECT_FALSE(RegisterEffectorPlugin(ID_EFFECTOR, "Effector", 0x10008000, AllocNode, String(), nullptr, 0));
  C4DLibrary lib{};
  ASSERT_TRUE(InstallLibrary(ID_MOGRAPH_EFFECTOR_LIBRARY, &lib, 1, 64));
  ASSERT_TRUE(RegisterEffectorPlugin(ID_EFFECTOR, "Effector", 0x10008000, AllocNode, String(), nullptr, 0));
  // Effectors are listed as objects, and registration adds bits to the caller's info: 0x10008000
  // becomes 0x10008201.
  EXPECT_EQ(FindPlugin(ID_EFFECTOR, PLUGINTYPE_OBJECT)->GetInfo(), 0x10008000 | 0x201);
}

TEST_F(Registration, RawObjectRecordsKeepTheirHooks) {
  // Zeroed, so every hook that is not set below stays off.
  unsigned char record[824] = {};
  auto* rec = reinterpret_cast<ObjectPluginRecord*>(record);
  rec->info = OBJECT_MODIFIER;  // the hooks decide, not the info bits
  rec->diskLevel = 26055;
  rec->alloc = AllocNode;
  rec->hookGetVirtualObjects = TRUE;
  ASSERT_TRUE(GeRegisterPlugin(PLUGINTYPE_OBJECT, ID_RAW, "Raw", record, sizeof(record)));
  const ObjectPluginRecord& kept = FindPlugin(ID_RAW, PLUGINTYPE_OBJECT)->GetObjectRecord();
  EXPECT_TRUE(kept.hookGetVirtualObjects);
  EXPECT_FALSE(kept.hookModifyObject);
  EXPECT_TRUE(hostimpl::FindNodeType(ID_RAW)->hookGetVirtualObjects);

  // The size passed in is checked: 8 bytes are too few for an object, and the 824 bytes that an
  // object takes are refused for a tag.
  EXPECT_FALSE(GeRegisterPlugin(PLUGINTYPE_OBJECT, ID_RAW_SHORT, "Short", record, 8));
  EXPECT_FALSE(GeRegisterPlugin(PLUGINTYPE_TAG, ID_RAW_SHORT, "Tag", record, sizeof(record)));
}

// Returns a reference to a function static, so the name stays valid for whoever calls through the
// record later.
const String& ClassName() {
  static const String s("Class");
  return s;
}

TEST_F(Registration, XPressoOperatorsNeedTheirClassAndGroup) {
  XPressoCategoryRecord opClass{ID_OPCLASS, &ClassName, nullptr};
  XPressoCategoryRecord group{ID_OPGROUP, &ClassName, nullptr};
  // Refused while neither the class nor the group exists; the same call succeeds below once both
  // are registered.
  EXPECT_FALSE(
      GvRegisterOperatorPlugin(ID_OPERATOR, "Op", 0, AllocNode, String(), 0, ID_OPCLASS, ID_OPGROUP, 1001142, nullptr));
  EXPECT_FALSE(GvRegisterOperatorClassType(&opClass, 16)) << "smaller than the record";
  ASSERT_TRUE(GvRegisterOperatorClassType(&opClass, 24));
  EXPECT_FALSE(GvRegisterOperatorClassType(&opClass, 24)) << "taken";
  ASSERT_TRUE(GvRegisterOperatorGroupType(&group, 24));
  ASSERT_TRUE(
      GvRegisterOperatorPlugin(ID_OPERATOR, "Op", 0, AllocNode, String(), 0, ID_OPCLASS, ID_OPGROUP, 1001142, nullptr));
  EXPECT_EQ(FindPlugin(ID_OPERATOR, PLUGINTYPE_GV_OPERATOR)->GetOperatorGroup(), ID_OPGROUP);
  // The two refused class calls added nothing, and the group is not counted among the classes.
  ASSERT_EQ(hostimpl::XPressoClasses().size(), 1u);
  // The host stores the pointer and makes no copy, so a record has to stay alive for as long as it
  // is registered.
  EXPECT_EQ(hostimpl::XPressoClasses()[0], &opClass) << "kept by address";
}

TEST_F(Registration, TheHostKeepsItsOwnIcon) {
  BaseBitmap* icon = BaseBitmap::Alloc();
  ASSERT_EQ(icon->Init(24, 24, 24), IMAGERESULT_OK);
  ASSERT_TRUE(RegisterCommandPlugin(ID_ICON, "Iconic", 0, icon, String(), new CommandData()));
  // The caller still owns its bitmap. Freeing it before the lookup shows that the entry does not
  // depend on it.
  BaseBitmap::Free(icon);
  const BaseBitmap* kept = FindPlugin(ID_ICON, PLUGINTYPE_COMMAND)->GetIcon();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetBw(), 24);
}

// Without an answer to the icon request a node shows its class's icon, with its alpha when the
// icon has one; a class registered without icon gives none.
TEST_F(Registration, ANodesIconIsItsClasssUnlessItDrawsItsOwn) {
  const struct {
    LONG id, depth;  // depth 0: no icon
    LONG flags;
  } cases[] = {{ID_NODE_ICON, 24, 0}, {ID_NODE_ICON + 1, 32, ICONDATAFLAGS_APPLYALPHA}, {ID_NODE_ICON + 2, 0, 0}};
  for (const auto& c : cases) {
    BaseBitmap* icon = nullptr;
    if (c.depth) {
      icon = BaseBitmap::Alloc();
      ASSERT_EQ(icon->Init(24, 20, c.depth), IMAGERESULT_OK);
    }
    ASSERT_TRUE(RegisterObjectPlugin(c.id, "Iconic", 0, AllocNode, String(), icon, 0));
    BaseBitmap::Free(icon);
    BaseObject* op = BaseObject::Alloc(c.id);
    ASSERT_NE(op, nullptr);
    IconData dat;
    // A value that no row expects, so the comparison below fails if GetIcon leaves the flags
    // untouched.
    dat.flags = 99;
    op->GetIcon(&dat);
    if (!c.depth) {
      EXPECT_EQ(dat.bmp, nullptr);
    } else {
      // Compared by address: the node hands out the bitmap of the class entry itself, and the
      // rectangle covers all of its 24 x 20 pixels.
      EXPECT_EQ(dat.bmp, FindPlugin(c.id, PLUGINTYPE_OBJECT)->GetIcon());
      EXPECT_EQ(std::vector<LONG>({dat.x, dat.y, dat.w, dat.h}), (std::vector<LONG>{0, 0, 24, 20}));
      EXPECT_EQ(dat.flags, c.flags) << c.depth;
    }
    // A null request must be tolerated.
    op->GetIcon(nullptr);
    BaseObject::Free(op);
  }
}

TEST_F(Registration, TheListRunsInRegistrationOrder) {
  ASSERT_TRUE(RegisterSceneHookPlugin(ID_ORDER, "Hook", 0, AllocHook, 8184, 0));
  ASSERT_TRUE(RegisterMessagePlugin(ID_ORDER + 1, String(), 0, new MessageData()));
  ASSERT_TRUE(RegisterShaderPlugin(ID_ORDER + 2, "Shader", 0, AllocNode, String(), 0));
  std::vector<LONG> ids;
  // One list holds all kinds, so a scene hook, a message plug-in and a shader come out in the
  // order they were registered, not grouped by kind.
  for (BasePlugin* p = GetFirstPlugin(); p; p = p->GetNext()) ids.push_back(p->GetID());
  EXPECT_EQ(ids, (std::vector<LONG>{ID_ORDER, ID_ORDER + 1, ID_ORDER + 2}));
  EXPECT_EQ(FindPlugin(ID_ORDER, PLUGINTYPE_SCENEHOOK)->GetPriority(), 8184);
}

// A class is an instance of every registered description base its description INCLUDEs, also
// through another include; the plug-in entry and the class's nodes answer alike.
TEST_F(Registration, ClassesAreInstancesOfTheDescriptionBasesTheyInclude) {
  ASSERT_TRUE(RegisterDescription(ID_TEST_BASE, "tl_test_base"));
  ASSERT_TRUE(RegisterObjectPlugin(ID_BUILDS_ON_BASE, "Builds", 0, AllocNode, "tl_test_constraint", nullptr, 0));
  ASSERT_TRUE(RegisterObjectPlugin(ID_OWN_ONLY, "Own", 0, AllocNode, String(), nullptr, 0));
  BaseObject* builds = BaseObject::Alloc(ID_BUILDS_ON_BASE);
  BaseObject* own = BaseObject::Alloc(ID_OWN_ONLY);
  ASSERT_TRUE(builds && own);
  // Besides the included base, a class counts as its own id and as the general object type, but
  // not as a sibling class or the tag type.
  const struct {
    LONG cls, type;
    bool instance;
  } cases[] = {
      {ID_BUILDS_ON_BASE, ID_TEST_BASE, true},
      {ID_BUILDS_ON_BASE, Obase, true},
      {ID_BUILDS_ON_BASE, ID_BUILDS_ON_BASE, true},
      {ID_BUILDS_ON_BASE, ID_OWN_ONLY, false},
      {ID_BUILDS_ON_BASE, Tbase, false},
      {ID_OWN_ONLY, ID_TEST_BASE, false},
      {ID_OWN_ONLY, Obase, true},
  };
  for (const auto& c : cases) {
    const BasePlugin* p = FindPlugin(c.cls, PLUGINTYPE_OBJECT);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bool(p->IsInstanceOf(c.type)), c.instance) << c.cls << " of " << c.type;
    BaseObject* node = c.cls == ID_BUILDS_ON_BASE ? builds : own;
    EXPECT_EQ(bool(node->IsInstanceOf(c.type)), c.instance) << c.cls << " node of " << c.type;
  }
  BaseObject::Free(builds);
  BaseObject::Free(own);
}

}  // namespace

namespace {

TEST_F(Registration, ToolsKeepTheirOwnIdAndTheActiveOneDrawsTheHighlights) {
  // Registered under ID_TOOL but reporting ID_TOOL + 1, so it is refused. The same id remains free
  // for the next call, and a tool reporting 0 is accepted under any id, as ID_TOOL + 1 shows.
  EXPECT_FALSE(RegisterToolPlugin(ID_TOOL, "Tool", 0, nullptr, String(), new HighlightTool(ID_TOOL + 1)))
      << "its settings belong to another id";
  ASSERT_TRUE(RegisterToolPlugin(ID_TOOL, "Tool", 0, nullptr, String(), new HighlightTool(ID_TOOL)));
  ASSERT_TRUE(RegisterToolPlugin(ID_TOOL + 1, "Plain", 0, nullptr, String(), new HighlightTool(0)));
  ASSERT_TRUE(RegisterCommandPlugin(ID_SHARED, "Command", 0, nullptr, String(), new CountedCommand()));
  BaseDocument* doc = BaseDocument::Alloc();
  BaseDraw bd;
  HighlightTool::draws = 0;
  // Neither no action nor an unregistered one may make a tool draw, although two tools are
  // registered by now.
  for (LONG action : {LONG(0), LONG(ID_TOOL + 2)}) {
    doc->SetAction(action);
    hostimpl::DrawEditorView(doc, bd);
    EXPECT_EQ(HighlightTool::draws, 0) << "no registered tool is active: " << action;
  }
  doc->SetAction(ID_TOOL);
  hostimpl::DrawEditorView(doc, bd);
  EXPECT_EQ(HighlightTool::draws, 1);
  EXPECT_EQ(HighlightTool::lastFlags, TOOLDRAWFLAGS_HIGHLIGHT);
  EXPECT_EQ(HighlightTool::lastLength, 5.0) << "the tool's defaults";
  // Read before the second highlight drawing further down, so exactly one line is expected.
  const auto lines = hostimpl::DrawRecordsOfKind(bd, hostimpl::DrawKind::Line2D);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].pass, DRAWPASS_HIGHLIGHTS);
  // The settings stay with the document.
  BaseContainer* settings = GetToolData(doc, ID_TOOL);
  ASSERT_NE(settings, nullptr);
  // Changes the container in place; the next drawing must report 7.0, which shows that the
  // defaults of 5.0 are not filled in again.
  settings->SetReal(1000, 7.0);
  EXPECT_EQ(GetToolData(doc, ID_TOOL), settings);
  hostimpl::DrawEditorView(doc, bd);
  EXPECT_EQ(HighlightTool::lastLength, 7.0);
  // Without a document, for an unregistered id and for an id that belongs to a command, there are
  // no settings and the result is null.
  EXPECT_EQ(GetToolData(nullptr, ID_TOOL), nullptr);
  EXPECT_EQ(GetToolData(doc, ID_TOOL + 2), nullptr);
  EXPECT_EQ(GetToolData(doc, ID_SHARED), nullptr) << "no tool";
  // Slots a tool leaves alone: every parameter enabled, its registered id.
  ToolData plain;
  EXPECT_EQ(plain.GetToolPluginId(), 0);
  EXPECT_TRUE(plain.GetDEnabling(doc, *settings, DescID(1000), GeData(), 0, nullptr));
  // Comes last because the settings pointer used above belongs to the document.
  BaseDocument::Free(doc);
}

}  // namespace

/*
 * Tests the scene root object inside a simulated host: defaults, validation, storage, description
 * and the cache buttons. The base fixture registers the node types once per suite and gives each
 * test a new document with one root. Tests write to the root's container and then send it the
 * message the host would send, so the real message path runs. The second fixture also steps the
 * document once, because the list and create buttons do nothing without a scene. Cache classes
 * stay unregistered unless a test asks for them, which lets the tests cover failed allocation as
 * well.
 */
#include "nodebase/server_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/resource_parser.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "ptl_paths.h"

using QUARN_GLOBAL::QUARN_TOLUM::TolumHook;

namespace {

constexpr LONG kCounter = 1399301;  // counts the validation messages it gets
constexpr LONG kParticleGroup = 1300036;
constexpr LONG kScalarChannel = 1300027;
constexpr LONG kVectorChannel = 1300030;
constexpr LONG kLiquid = 1300003;
constexpr LONG kMesher = 1300033;
constexpr LONG kGridCache = 1300098;
constexpr LONG kParticleCache = 1300099;
constexpr LONG kMeshCache = 1300100;

// Stands below the root in the tree and shows whether, and how often, the root passed its
// validation message down.
struct Counter : NodeData {
  Bool Message(GeListNode*, LONG type, void*) override {
    if (type == MSG_DESCRIPTION_VALIDATE) ++validations;
    return TRUE;
  }
  int validations = 0;
};

// The plug-in folder of the source tree: its res/ holds the descriptions.
Filename RepoRoot() {
  // Three levels up from the test data folder: x/a/b/c gives x.
  return Filename(std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
}

class Root : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using hostimpl::NodeKind;
    // The scope lives as long as the suite, while the documents change with each test. The derived
    // fixture inherits this function, so its suite registers the types anew after the first has
    // let them go.
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{
        ID_TOLUM_SCENE_ROOT, ID_TOLUM_SCENE_HOOK, kCounter, kParticleGroup, kScalarChannel, kVectorChannel, kLiquid,
        kMesher});
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_ROOT, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(kCounter, NodeKind::Object, hostkit::AllocData<Counter>));
    // These kinds need no behaviour here, so they are registered without node data; the tests use
    // their type, container and place in the tree.
    for (LONG id : {kParticleGroup, kScalarChannel, kVectorChannel, kLiquid, kMesher})
      ASSERT_TRUE(hostkit::RegisterTestType(id, NodeKind::Object, nullptr));
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    root = f.Add(ID_TOLUM_SCENE_ROOT, "root");
    // Points into the root's own container, so it must not be used once the root is freed.
    bc = root->GetDataInstance();
  }

  C4D_Server_Object* Data(BaseObject* op = nullptr) {
    return dynamic_cast<C4D_Server_Object*>((op ? op : root)->GetNodeData());
  }
  // An edit in the parameter editor: the new values, then the validation message.
  void Edit(std::initializer_list<std::pair<LONG, GeData>> values) {
    // All values are in place before the single message, as Validate compares the whole container.
    // The message names the first id only, so the list must not be empty.
    for (const auto& [id, v] : values) bc->SetData(id, v);
    const DescID id(values.begin()->first);
    DescriptionValidate dv;
    dv.doc = f.doc();
    dv.descid = &id;
    root->Message(MSG_DESCRIPTION_VALIDATE, &dv);
  }
  void Press(LONG button, BaseObject* op = nullptr) {
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    (op ? op : root)->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // Looked up on each call, null if the container has no such list. Tests fetch it again after an
  // edit instead of holding on to an old pointer.
  InExcludeData* List(BaseObject* op, LONG id) {
    return static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }
  // Direct children in tree order; the cache tests check that order.
  std::vector<BaseObject*> Children(BaseObject* op) {
    std::vector<BaseObject*> out;
    for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) out.push_back(c);
    return out;
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  // Each test starts without cache classes; a test that wants them registers them.
  hostkit::NodeTypeScope cacheTypes{kGridCache, kParticleCache, kMeshCache};
  // Declared after the type scopes and so destroyed before them: the document goes while its
  // classes are still registered.
  hostkit::DocFixture f;
  hostkit::DialogScope dialogs;
  BaseObject* root = nullptr;
  BaseContainer* bc = nullptr;
};

TEST_F(Root, NewRootHasTheDefaults) {
  const struct {
    LONG id;
    Real value;
  } numbers[] = {{1000, 100.0}, {1001, 1.0}, {1002, 0.2}, {1015, 0.2}, {1003, 0}, {1004, 0.2}, {1005, 2},    {1010, 0},
                 {1011, 2.0},   {1006, 1},   {1007, 0},   {1008, 90},  {1009, 0}, {1013, 1.0}, {1014, 2150}, {1300, 10},
                 {1301, 10},    {1302, 0},   {1401, 1},   {1402, 2.5}, {1500, 0}, {1501, 1},   {1505, 0},    {1506, -1},
                 {1507, 0},     {1508, 0},   {1509, 21},  {1510, 0},   {1511, 0}, {1513, 0},   {1514, 0},    {1518, 1}};
  // The ids are written as numbers, so a changed symbol shows up as well. The fallback of -99
  // occurs nowhere in the table, so a missing parameter cannot pass for a default of 0.
  for (const auto& n : numbers) EXPECT_EQ(bc->GetReal(n.id, -99.0), n.value) << n.id;
  EXPECT_EQ(bc->GetVector(1012), Vector(0, -9.81, 0));
  EXPECT_EQ(bc->GetType(1503), DA_STRING);
  EXPECT_EQ(bc->GetType(1504), DA_STRING);
  ASSERT_NE(List(root, 1512), nullptr);
  ASSERT_NE(List(root, 1515), nullptr);
  EXPECT_EQ(List(root, 1515)->GetObjectCount(), 0);
  // The node base's parameters are not the root object's.
  EXPECT_EQ(bc->GetType(TLBASE_STAGE), DA_NIL);
  EXPECT_EQ(Data()->lastScale, 1.0);
  EXPECT_EQ(Data()->lastVoxelSize, 0.2);
  EXPECT_TRUE(root->IsInstanceOf(ID_TOLUM_SCENE_ROOT));
}

TEST_F(Root, ScaleChangesRescaleTheCellSizes) {
  const struct {
    Real scale;
    Real voxel, renderVoxel;  // expected afterwards
  } steps[] = {
      {2.0, 0.4, 0.4},  // from 1: doubled
      {1.0, 0.2, 0.2},  // halved again
      {0.0, 0.2, 0.2},  // no proportion to 0: left as they were
      {4.0, 0.2, 0.2},  // nor from 0
      {2.0, 0.1, 0.1},
  };
  // The steps build on each other. From 0 to 4 the sizes stay at 0.2, yet 4 is remembered, so the
  // next step to 2 has the factor 0.5 and gives 0.1.
  for (const auto& s : steps) {
    Edit({{TLSERVER_SCALE, GeData(s.scale)}});
    EXPECT_DOUBLE_EQ(bc->GetReal(TLSERVER_VOXELSIZE), s.voxel) << s.scale;
    EXPECT_DOUBLE_EQ(bc->GetReal(TLSERVER_RENDERVOXELSIZE), s.renderVoxel) << s.scale;
    EXPECT_TRUE(std::isfinite(bc->GetReal(TLSERVER_VOXELSIZE)));
    EXPECT_EQ(Data()->lastScale, s.scale);
    EXPECT_DOUBLE_EQ(Data()->lastVoxelSize, s.voxel);
  }
  // The ratio stays far below the limit throughout, so the voxel question must not appear.
  EXPECT_TRUE(hostkit::QuestionsAsked().empty());
}

TEST_F(Root, TinyVoxelsAskFirst) {
  const std::string question =
      "The voxel size is really small. Are you sure you want this size to be used? Make sure you have enough RAM "
      "available.";
  const struct {
    Real voxel;
    bool asked;
    bool yes;
    Real kept;
  } cases[] = {
      {0.000001, true, false, 0.2},  // ratio 1000000, "no": the old size comes back
      {0.000001, true, true, 0.000001},
      {0.00001, false, false, 0.00001},  // ratio 100000 is not above the limit
  };
  for (const auto& c : cases) {
    hostimpl::ClearDialogs();
    // Both the setting and the remembered size go back to 0.2, so that each case stands alone and
    // a "no" has a known size to return to.
    Data()->lastVoxelSize = 0.2;
    bc->SetReal(TLSERVER_VOXELSIZE, 0.2);
    // An answer is queued only where a question is due; the list of questions asked is compared in
    // each case, so an unexpected one fails the test.
    if (c.asked) hostkit::AnswerQuestions({c.yes});
    Edit({{TLSERVER_VOXELSIZE, GeData(c.voxel)}});
    EXPECT_EQ(hostkit::QuestionsAsked(), c.asked ? std::vector<std::string>{question} : std::vector<std::string>{})
        << c.voxel;
    EXPECT_DOUBLE_EQ(bc->GetReal(TLSERVER_VOXELSIZE), c.kept) << c.voxel;
    EXPECT_DOUBLE_EQ(Data()->lastVoxelSize, c.kept) << c.voxel;
  }
}

TEST_F(Root, RenderVoxelSizeStaysAtMostTheVoxelSize) {
  // 0.5 exceeds the voxel size of 0.2 and is cut to it; the 0.1 below is smaller and stays.
  Edit({{TLSERVER_RENDERVOXELSIZE, GeData(0.5)}});
  EXPECT_DOUBLE_EQ(bc->GetReal(TLSERVER_RENDERVOXELSIZE), 0.2);
  Edit({{TLSERVER_RENDERVOXELSIZE, GeData(0.1)}});
  EXPECT_DOUBLE_EQ(bc->GetReal(TLSERVER_RENDERVOXELSIZE), 0.1);
}

TEST_F(Root, AcceptedSizeChangesReachTheObjectsBelow) {
  BaseObject* child = f.Add(kCounter, "child", root);
  BaseObject* grandChild = f.Add(kCounter, "grand", child);
  auto count = [](BaseObject* op) { return dynamic_cast<Counter*>(op->GetNodeData())->validations; };
  Edit({{TLSERVER_DOMAIN, GeData(50.0)}});  // nothing the root object rescales
  EXPECT_EQ(count(child), 0);
  // The scale doubles the voxel size to 0.4 and the message goes down once, reaching the
  // grandchild as well as the child.
  Edit({{TLSERVER_SCALE, GeData(2.0)}});
  EXPECT_EQ(count(child), 1);
  EXPECT_EQ(count(grandChild), 1);
  // 0.3 differs from the 0.4 remembered after the scale change, so this counts as a second
  // accepted change.
  Edit({{TLSERVER_VOXELSIZE, GeData(0.3)}});
  EXPECT_EQ(count(child), 2);
  root->Message(MSG_DESCRIPTION_VALIDATE, nullptr);  // without data nothing is checked
  EXPECT_EQ(count(child), 2);
}

TEST_F(Root, CacheFolderKeepsTheLastExistingFolder) {
  const Filename home = GeGetStartupWritePath() + Filename("server_object_test");
  const Filename a = home + Filename("a");
  const Filename b = home + Filename("b");
  ASSERT_TRUE(GeFCreateDir(a));
  ASSERT_TRUE(GeFCreateDir(b));
  Edit({{TLSERVER_CACHE_FOLDER, GeData(a.GetString())}});
  EXPECT_EQ(Data()->lastCacheFolder, a.GetString());
  // This folder was never created while "a" still exists, so the setting falls back to "a".
  Edit({{TLSERVER_CACHE_FOLDER, GeData(String((home + Filename("missing")).GetString()))}});
  EXPECT_EQ(bc->GetString(TLSERVER_CACHE_FOLDER), a.GetString());
  // Shows that the fallback moves on with each existing folder and does not stay at the first.
  Edit({{TLSERVER_CACHE_FOLDER, GeData(b.GetString())}});
  EXPECT_EQ(bc->GetString(TLSERVER_CACHE_FOLDER), b.GetString());
  EXPECT_EQ(Data()->lastCacheFolder, b.GetString());
  GeFKill(home, GE_FKILL_DIRECTORY | GE_FKILL_RECURSIVE);
}

TEST_F(Root, CacheListKeepsOneModeBitPerEntry) {
  BaseObject* a = f.Add(kScalarChannel, "a", root);
  BaseObject* b = f.Add(kScalarChannel, "b", root);
  InExcludeData* list = List(root, TLSERVER_CACHE_LIST);
  list->InsertObject(a, 1);
  list->InsertObject(b, 0);
  // The value equals the default; the edit is there only to run the validation, which records the
  // modes 1 and 0 as the starting point.
  Edit({{TLSERVER_DOMAIN, GeData(100.0)}});
  const struct {
    LONG a, b;  // bits the user leaves on the two entries
    LONG wantA, wantB;
  } steps[] = {
      {1, 0, 1, 0},
      {3, 5, 2, 1},   // 2 switched on beside 1 leaves 2; 1 and 4 switched on together leave 1
      {2, 12, 2, 4},  // 4 and 8 together leave 4
      {2, 0, 2, 0},
  };
  // Each step starts from the modes the previous one left: in the third, the second entry has 1
  // remembered, so 4 and 8 are both new and the lower one stays.
  for (const auto& s : steps) {
    list = List(root, TLSERVER_CACHE_LIST);
    list->SetFlags(0, s.a);
    list->SetFlags(1, s.b);
    Edit({{TLSERVER_DOMAIN, GeData(100.0)}});
    list = List(root, TLSERVER_CACHE_LIST);
    EXPECT_EQ(list->GetFlags(0), s.wantA) << s.a;
    EXPECT_EQ(list->GetFlags(1), s.wantB) << s.b;
    EXPECT_EQ(Data()->cacheEntryModes, (std::vector<LONG>{s.wantA, s.wantB}));
  }
}

TEST_F(Root, DescriptionShowsWhatTheModesUse) {
  auto errors = [] {
    std::string all;
    for (const auto& e : hostimpl::ResourceErrors()) all += e + "\n";
    return all;
  };
  GeResource res;
  ASSERT_TRUE(res.Init(RepoRoot())) << errors();
  ASSERT_TRUE(RegisterDescription(ID_TOLUM_SCENE_ROOT, "tl_server", &res)) << errors();
  // Hidden ids per combination. The last case uses step mode 1 and cache mode 2, which match none
  // of the special modes, so every watched id is hidden.
  const struct {
    LONG stepMode, cacheMode;
    Bool documentRange;
    std::vector<LONG> hidden;
  } cases[] = {
      {0, 1, TRUE, {1007, 1008, 1004, 2002, 1518}},
      {2, 0, FALSE, {1010, 1011, 2003}},
      {1, 2, TRUE, {1007, 1008, 1004, 1010, 1011, 2002, 1518, 2003}},
  };
  const LONG watched[] = {1004, 1007, 1008, 1010, 1011, 1518, 2002, 2003};
  for (const auto& c : cases) {
    bc->SetLong(TLSERVER_TIMESTEPMODE, c.stepMode);
    bc->SetLong(TLSERVER_CACHE_MODE, c.cacheMode);
    bc->SetBool(TLSERVER_DOCUMENTRANGE, c.documentRange);
    Description d;
    ASSERT_TRUE(BuildNodeDescription(root, &d));
    for (LONG id : watched) {
      // Looked up before the flag is read: a hidden parameter must still be part of the
      // description.
      const BaseContainer* el = d.GetParameterI(DescID(id));
      ASSERT_NE(el, nullptr) << id;
      const bool want = std::find(c.hidden.begin(), c.hidden.end(), id) != c.hidden.end();
      EXPECT_EQ(el->GetBool(DESC_HIDE), want) << "mode " << c.stepMode << "/" << c.cacheMode << " id " << id;
    }
  }
  // With the recursion lock set, the call must refuse before it loads anything.
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description d;
  EXPECT_FALSE(Data()->GetDDescription(root, &d, flags));
  // Registered descriptions are global to the host, so they are dropped here for the sake of later
  // tests.
  hostimpl::ResetDescriptions();
}

TEST_F(Root, StoredDataRoundTripsAndCopiesLeaveTheFolder) {
  C4D_Server_Object* src = Data();
  // None of these values is a default, so a field that was not read back cannot go unnoticed.
  src->lastScale = 3.0;
  src->lastVoxelSize = 0.7;
  src->lastCacheFolder = "/tmp/somewhere";
  src->cacheEntryModes = {2, 1, 8};
  HyperFile out;
  ASSERT_TRUE(out.OpenMemoryWrite('test'));
  ASSERT_TRUE(src->Write(root, &out));
  out.Close();
  const std::vector<UCHAR> bytes = out.GetMemory();

  BaseObject* other = f.Add(ID_TOLUM_SCENE_ROOT);
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  // Read directly on a second root, whose members still hold the defaults, so that what matches
  // afterwards must come from the stream.
  ASSERT_TRUE(Data(other)->Read(other, &in, 26055));
  EXPECT_EQ(Data(other)->lastScale, 3.0);
  EXPECT_EQ(Data(other)->lastCacheFolder, String("/tmp/somewhere"));
  EXPECT_EQ(Data(other)->cacheEntryModes, (std::vector<LONG>{2, 1, 8}));
  EXPECT_EQ(Data(other)->lastVoxelSize, 0.2) << "not stored";

  // Held while the document loads, the control key skips the root objects' own data.
  BaseObject* skipped = f.Add(ID_TOLUM_SCENE_ROOT);
  HyperFile again;
  ASSERT_TRUE(again.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  ASSERT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, TRUE));
  // TRUE although nothing was read: skipping must not look like a damaged document.
  EXPECT_TRUE(Data(skipped)->Read(skipped, &again, 26055));
  hostimpl::ReleaseAllInput();
  // The stream holds 3.0, so 1.0 shows that the value from Init was kept.
  EXPECT_EQ(Data(skipped)->lastScale, 1.0);

  // A stream cut short fails.
  HyperFile cut;
  // Six bytes are missing at the end, so some read runs out of data and its failure must come
  // through as FALSE.
  ASSERT_TRUE(cut.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size()) - 6));
  EXPECT_FALSE(Data(skipped)->Read(skipped, &cut, 26055));

  // Cloning goes through CopyTo rather than the stream, which is why the voxel size arrives here
  // but not above, and the folder the other way round.
  BaseObject* copy = static_cast<BaseObject*>(root->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Data(copy)->lastScale, 3.0);
  EXPECT_EQ(Data(copy)->lastVoxelSize, 0.7);
  EXPECT_EQ(Data(copy)->cacheEntryModes, (std::vector<LONG>{2, 1, 8}));
  EXPECT_EQ(Data(copy)->lastCacheFolder, String());
  // The clone was never inserted into the document, so the test has to free it.
  BaseObject::Free(copy);
}

TEST_F(Root, GoingAwayTellsThePipelineViewer) {
  // Drops events from the setup, so that the one expected below can only come from freeing the
  // root.
  hostimpl::ClearCoreEvents();
  BaseObject::Free(root);
  const auto events = hostimpl::CoreEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 1300129);
  EXPECT_EQ(events[0].p1, 1u);
  EXPECT_EQ(events[0].p2, 0u);
}

TEST_F(Root, GeneratesAnEmptyPolygonObject) {
  // The generator's result exists only after the document has been executed.
  f.Step();
  auto* poly = dynamic_cast<PolygonObject*>(root->GetCache());
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(poly->GetPointCount(), 0);
  EXPECT_EQ(poly->GetPolygonCount(), 0);
}

TEST_F(Root, ChooseFolderButton) {
  hostkit::ChooseFile(Filename("/data/caches"));
  // The document has not been stepped and the root has no scene yet: this button works without
  // one.
  Press(TLSERVER_CACHE_CHOOSEFOLDER);
  EXPECT_EQ(bc->GetString(TLSERVER_CACHE_FOLDER), String("/data/caches"));
  const auto asked = hostkit::Requests(hostkit::DialogKind::FileSelect);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, "Please specify a cache folder...");
  EXPECT_EQ(asked[0].flags, FILESELECT_DIRECTORY);
  // The second press is cancelled and must leave the earlier choice in place.
  hostkit::CancelFileSelect();
  Press(TLSERVER_CACHE_CHOOSEFOLDER);
  EXPECT_EQ(bc->GetString(TLSERVER_CACHE_FOLDER), String("/data/caches"));
}

class CacheButtons : public Root {
 protected:
  void SetUp() override {
    Root::SetUp();
    f.Step();  // the scene hook makes the root's scene
    // Checked here because the buttons do nothing without a scene; tests that expect no change
    // would then pass for the wrong reason.
    ASSERT_NE(C4D_Server_Object::GetSceneOfRootObject(root), nullptr);
  }
  // Called by the tests that want real cache objects. Without it, allocating a cache gives null.
  static void RegisterCaches() {
    for (LONG id : {kGridCache, kParticleCache, kMeshCache})
      ASSERT_TRUE(hostkit::RegisterTestType(id, hostimpl::NodeKind::Object, nullptr));
  }
};

TEST_F(CacheButtons, FillListCollectsTheSimulationNodesTypeByType) {
  BaseObject* group = f.Add(kParticleGroup, "group", root);
  BaseObject* vector = f.Add(kVectorChannel, "vector", root);
  BaseObject* scalar = f.Add(kScalarChannel, "scalar", vector);
  f.Add(kCounter, "other", root);
  BaseObject* outside = f.Add(kScalarChannel, "outside");
  // An entry from outside the root, with a mode that filling does not use, shows that the old list
  // is replaced and not extended.
  List(root, TLSERVER_CACHE_LIST)->InsertObject(outside, 4);
  Press(TLSERVER_CACHE_FILLLIST);
  InExcludeData* list = List(root, TLSERVER_CACHE_LIST);
  ASSERT_EQ(list->GetObjectCount(), 3);
  const struct {
    BaseObject* op;
    // The tree has group and vector first, but the list goes by type: scalar channels, vector
    // channels, then particle groups. The scalar is found although it lies below the vector, and
    // the group gets mode 2.
    LONG flags;
  } want[] = {{scalar, 1}, {vector, 1}, {group, 2}};
  for (LONG i = 0; i < 3; ++i) {
    EXPECT_EQ(list->ObjectFromIndex(f.doc(), i), want[i].op) << i;
    EXPECT_EQ(list->GetFlags(i), want[i].flags) << i;
  }
}

TEST_F(CacheButtons, FillListOnARootWithoutNodesEmptiesTheList) {
  List(root, TLSERVER_CACHE_LIST)->InsertObject(f.Add(kScalarChannel, "outside"), 1);
  // Finding nothing is a valid result: the old entry goes, even with nothing to put in its place.
  Press(TLSERVER_CACHE_FILLLIST);
  EXPECT_EQ(List(root, TLSERVER_CACHE_LIST)->GetObjectCount(), 0);
}

TEST_F(CacheButtons, ButtonsNeedAnEnabledScene) {
  BaseObject* other = f.Add(ID_TOLUM_SCENE_ROOT, "not executed yet");
  f.Add(kScalarChannel, "s", other);
  // Added after the fixture's step, this root has no scene yet, so the press changes nothing.
  Press(TLSERVER_CACHE_FILLLIST, other);
  EXPECT_EQ(List(other, TLSERVER_CACHE_LIST)->GetObjectCount(), 0);
  f.Step();
  // Switching the root off hides its scene from the buttons; switching it on again is enough, with
  // no further step.
  other->SetDeformMode(FALSE);
  Press(TLSERVER_CACHE_FILLLIST, other);
  EXPECT_EQ(List(other, TLSERVER_CACHE_LIST)->GetObjectCount(), 0);
  other->SetDeformMode(TRUE);
  Press(TLSERVER_CACHE_FILLLIST, other);
  EXPECT_EQ(List(other, TLSERVER_CACHE_LIST)->GetObjectCount(), 1);
}

TEST_F(CacheButtons, WithoutCacheClassesOnlyTheLoadCopyIsMade) {
  BaseObject* group = f.Add(kParticleGroup, "group", root);
  List(root, TLSERVER_CACHE_LIST)->InsertObject(group, 2);
  // Mode 0 plays back, and the load copy switch is on by default, so the press builds the second
  // root.
  bc->SetLong(TLSERVER_CACHE_MODE, 0);
  Press(TLSERVER_CACHE_CREATE);
  BaseObject* load = root->GetNext();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->GetName(), String("Load Cache"));
  ASSERT_EQ(Children(load).size(), 1u);
  EXPECT_EQ(Children(load)[0]->GetType(), kParticleGroup);
  // The one child is the group itself: all three allocations gave null, and the function ended
  // after cloning.
  EXPECT_EQ(Children(root).size(), 1u) << "no cache under the root";
}

TEST_F(CacheButtons, OnlyParticleGroupsMakeOnlyTheParticleCache) {
  RegisterCaches();
  BaseObject* a = f.Add(kParticleGroup, "a", root);
  BaseObject* b = f.Add(kParticleGroup, "b", root);
  InExcludeData* list = List(root, TLSERVER_CACHE_LIST);
  list->InsertObject(a, 2);
  list->InsertObject(b, 4);
  // A lone cache keeps this name as it is; a suffix is added only when there are several.
  bc->SetString(TLSERVER_CACHE_NAME, "shot");
  bc->SetLong(TLSERVER_CACHE_FIXEDFRAME, 7);
  Press(TLSERVER_CACHE_CREATE);
  BaseObject* cache = root->GetDown();
  ASSERT_NE(cache, nullptr);
  // Also covers the unused grid and mesh caches, which were allocated but must not reach the
  // document.
  EXPECT_EQ(cache->GetType(), kParticleCache);
  EXPECT_EQ(Children(root).size(), 3u) << "one cache beside the two groups";
  EXPECT_EQ(root->GetNext(), nullptr) << "no load copy while recording";
  const BaseContainer* cc = cache->GetDataInstance();
  EXPECT_EQ(cc->GetString(1004), String("shot"));
  EXPECT_EQ(cc->GetLong(1006), 7);
  EXPECT_EQ(cc->GetLong(1001), 1);
  EXPECT_EQ(cc->GetLong(1010), 21) << "the particle format";
  InExcludeData* objects = List(cache, 1012);
  ASSERT_NE(objects, nullptr);
  ASSERT_EQ(objects->GetObjectCount(), 2);
  // While recording, the cache refers to the original groups, since no clones were made.
  EXPECT_EQ(objects->ObjectFromIndex(f.doc(), 0), a);
  // The entry's mode 4 is carried over from the cache list unchanged.
  EXPECT_EQ(objects->GetFlags(1), 4);
  // One undo takes it all back.
  EXPECT_TRUE(f.doc()->DoUndo());
  // Creation is bracketed as one undo step, so the cache goes and the two groups stay.
  EXPECT_EQ(Children(root).size(), 2u);
}

TEST_F(CacheButtons, PlayBackBuildsALoadCopyWithClonesAndTheCachesUnderIt) {
  RegisterCaches();
  BaseObject* scalar = f.Add(kScalarChannel, "scalar", root);
  BaseObject* liquid = f.Add(kLiquid, "liquid", root);
  BaseObject* mesher = f.Add(kMesher, "mesher", root);
  // The group bit, the list entry and the source link below are what the copies must lose and the
  // originals must keep.
  liquid->SetNBit(63, TRUE);
  hostkit::AddToList(liquid, 1008, scalar, 0);
  mesher->GetDataInstance()->SetLink(1001, liquid);
  InExcludeData* list = List(root, TLSERVER_CACHE_LIST);
  list->InsertObject(scalar, 1);
  list->InsertObject(liquid, 1);
  list->InsertObject(mesher, 1);
  bc->SetLong(TLSERVER_CACHE_MODE, 0);
  bc->SetBool(TLSERVER_CACHE_TIMEWINDOW, TRUE);  // its class is not registered: skipped
  Press(TLSERVER_CACHE_CREATE);

  BaseObject* load = root->GetNext();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->GetName(), String("Load Cache"));
  // Read with a fallback of -1, so that 0 means a stored zero and not a missing value.
  EXPECT_EQ(load->GetDataInstance()->GetLong(TLSERVER_SUBSTEPS, -1), 0);
  EXPECT_EQ(load->GetDataInstance()->GetLong(TLSERVER_MINSUBSTEPS, -1), 0);
  EXPECT_EQ(load->GetDataInstance()->GetLong(TLSERVER_CACHE_MODE, -1), 0);
  // Caches first (mesh, grid: the particle cache got nothing), then the clones in reverse list order.
  const std::vector<BaseObject*> kids = Children(load);
  ASSERT_EQ(kids.size(), 5u);
  EXPECT_EQ(kids[0]->GetType(), kMeshCache);
  EXPECT_EQ(kids[1]->GetType(), kGridCache);
  EXPECT_EQ(kids[2]->GetType(), kMesher);
  EXPECT_EQ(kids[3]->GetType(), kLiquid);
  EXPECT_EQ(kids[4]->GetType(), kScalarChannel);
  BaseObject* liquidCopy = kids[3];
  BaseObject* mesherCopy = kids[2];
  EXPECT_FALSE(liquidCopy->GetNBit(63));
  EXPECT_EQ(List(liquidCopy, 1008)->GetObjectCount(), 0);
  EXPECT_EQ(liquidCopy->GetDataInstance()->GetType(1002), DA_NIL) << "fluid containers stay active";
  // The fallback is TRUE, so FALSE proves that the copy was switched off explicitly.
  EXPECT_FALSE(kids[4]->GetDataInstance()->GetBool(1002, TRUE));
  EXPECT_EQ(mesherCopy->GetDataInstance()->GetType(1001), DA_NIL) << "played back, the mesher has no source";
  InExcludeData* grid = List(kids[1], 1012);
  ASSERT_EQ(grid->GetObjectCount(), 2);
  // The cache lists the clones in list order, although the clones themselves lie in reverse order
  // in the tree.
  EXPECT_EQ(grid->ObjectFromIndex(f.doc(), 0), kids[4]);
  EXPECT_EQ(grid->ObjectFromIndex(f.doc(), 1), liquidCopy);
  EXPECT_EQ(List(kids[0], 1012)->ObjectFromIndex(f.doc(), 0), mesherCopy);
  EXPECT_EQ(kids[1]->GetDataInstance()->GetLong(1010, -1), 0) << "the grid format";
  // The mesh cache has no format setting, so nothing may be stored under that id.
  EXPECT_EQ(kids[0]->GetDataInstance()->GetType(1010), DA_NIL);
  // The originals are untouched.
  EXPECT_TRUE(liquid->GetNBit(63));
  EXPECT_EQ(mesher->GetDataInstance()->GetLink(1001, f.doc()), liquid);
}

TEST_F(CacheButtons, EmptyListMakesOnlyTheLoadCopy) {
  RegisterCaches();
  bc->SetLong(TLSERVER_CACHE_MODE, 0);
  Press(TLSERVER_CACHE_CREATE);
  ASSERT_NE(root->GetNext(), nullptr);
  // The copy is made before the list is looked at, so it exists but has neither clones nor caches.
  EXPECT_EQ(root->GetNext()->GetDown(), nullptr);
  bc->SetBool(TLSERVER_CACHE_LOADCOPY, FALSE);
  Press(TLSERVER_CACHE_CREATE);
  // A second copy would have gone in right after the root, pushing the first one back; no further
  // sibling means that none was made.
  EXPECT_EQ(root->GetNext()->GetNext(), nullptr);
}

}  // namespace

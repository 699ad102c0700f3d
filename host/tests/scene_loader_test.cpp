/*
 * Feeds scene texts and saved documents to the loader and checks the document that results, or the
 * single error line when nothing may be built. Most tests run one path: JSON text goes through
 * `Load` to `ParseScene`, the test reads the nodes back through the host's own containers, and
 * some then write the scene again or pass it through `Reload` as a binary document. `LoaderNode`
 * is the probe along that path: its static message list and live count show what the loader told
 * the nodes and whether a refused scene left any behind. Both statics, the host's console log and
 * the registered types are shared by the tests, so `SetUp` empties the list and a test that
 * compares console lines clears the log first.
 */
#include "hostscene/scene_loader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/graph.h"
#include "host/host.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/mutation.h"
#include "ptl_paths.h"

namespace {

using hostimpl::NodeKind;
using hostscene::ParseScene;
using hostscene::Scene;

// These ids also stand as plain numbers inside the scene texts and the expected errors ("1990102"
// as a tag type, "1990103" and "1990104" in the ambiguous name case), so a change here must be
// made there too.
constexpr LONG kNodeId = 1990101;
constexpr LONG kTagId = 1990102;
constexpr LONG kTwinAId = 1990103;
constexpr LONG kTwinBId = 1990104;
constexpr LONG kPostId = 1990105;

// A node with one parameter of every kind a scene file can hold; it records its messages.
struct LoaderNode : ObjectData {
  // Counts the nodes in existence across the whole suite. `SetUp` does not reset it, so a test
  // that expects 0 also depends on earlier tests having destroyed their scenes.
  static inline int live = 0;
  // What a message carried, read while it is delivered.
  struct Received {
    LONG type = 0;
    // Kept as an address to compare with null or with the document. What it pointed to may be gone
    // once the message has been delivered, so it is not followed later.
    void* data = nullptr;
    LONG id = 0;                 // the edited parameter (17, 20) or the pressed button (18)
    BaseDocument* doc = nullptr;  // 17, 20
    GeData value;                 // the edited parameter's value as the node sees it
  };
  // One list for every instance, in order of delivery, so a test can check the order of messages
  // between two nodes and not just within one.
  static inline std::vector<Received> messages;

  LoaderNode() { ++live; }
  ~LoaderNode() override { --live; }
  // Gives ids 1000 to 1007 one value of each kind and leaves 1008 and the ranged parameters 1013
  // to 1016 absent. Tests rely on both: a value the loader drops must fall back to these defaults,
  // or to no entry at all where there is none.
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(1000, 1.5);
    bc->SetLong(1001, 3);
    // A bool is held as an integer in the container, which is why tests expect type `DA_LONG` for
    // 1002 and compare it with `LONG(1)` or `LONG(0)`.
    bc->SetBool(1002, TRUE);
    bc->SetVector(1003, Vector(1, 2, 3));
    bc->SetString(1004, "text");
    bc->SetLink(1005, nullptr);
    bc->SetData(1006, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, DEFAULTVALUE));
    bc->SetData(1007, GeData(CUSTOMDATATYPE_SPLINE, DEFAULTVALUE));
    return TRUE;
  }
  // Takes a snapshot at the moment of delivery, since later edits may change the container again.
  // Types that match no branch are recorded too, with id 0, no document and an empty value, so an
  // unexpected message still shows up in the counts.
  Bool Message(GeListNode* node, LONG type, void* data) override {
    Received r;
    r.type = type;
    r.data = data;
    const DescID* edited = nullptr;
    // Each branch tests `data` before casting it, so a message sent without data is recorded and
    // not followed.
    if (type == MSG_DESCRIPTION_CHECKUPDATE && data) {
      auto* cu = static_cast<DescriptionCheckUpdate*>(data);
      edited = cu->descid;
      r.doc = cu->doc;
    } else if (type == MSG_DESCRIPTION_POSTSETPARAMETER && data) {
      auto* ps = static_cast<DescriptionPostSetValue*>(data);
      edited = ps->descid;
      r.doc = ps->doc;
    } else if (type == MSG_DESCRIPTION_VALIDATE && data) {
      auto* dv = static_cast<DescriptionValidate*>(data);
      edited = dv->descid;
      r.doc = dv->doc;
    } else if (type == MSG_DESCRIPTION_COMMAND && data) {
      // Only the id is taken from a button press. `doc` stays null in the record, and the frame
      // test expects exactly that for type 18.
      r.id = static_cast<DescriptionCommand*>(data)->id[0].id;
    }
    // `edited` is set for the three edit messages only. The value is read from the node and not
    // from the message, so the record proves that the container already held the new value when
    // the message arrived.
    if (edited) {
      r.id = (*edited)[0].id;
      r.value = static_cast<BaseList2D*>(node)->GetDataInstance()->GetData(r.id);
    }
    messages.push_back(std::move(r));
    return TRUE;
  }
};

// The smallest tag with a parameter: a single real, so a test can tell 4 from the file from the
// default 0.25. It records no messages, which keeps its edits out of `LoaderNode::messages`.
struct LoaderTag : TagData {
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetReal(2000, 0.25);
    return TRUE;
  }
};

// Node types are registered once for the suite, while descriptions are registered before each test
// and reset after it. A test may therefore add a type of its own, as several do, but under an id
// that nothing else here uses.
class SceneLoaderTest : public ::testing::Test {
 protected:
  // googletest calls this once, before the first test of the suite. Registering the types in
  // `SetUp` would repeat it for every test.
  static void SetUpTestSuite() {
    hostimpl::NodeType node;
    node.id = kNodeId;
    node.kind = NodeKind::Object;
    node.name = "Loader Node";
    node.alloc = hostkit::AllocData<LoaderNode>;
    hostimpl::RegisterNodeType(node);
    hostimpl::NodeType tag;
    tag.id = kTagId;
    tag.kind = NodeKind::Tag;
    tag.name = "Loader Tag";
    tag.alloc = hostkit::AllocData<LoaderTag>;
    hostimpl::RegisterNodeType(tag);
    hostimpl::NodeType post;
    post.id = kPostId;
    post.kind = NodeKind::VideoPost;
    post.name = "Loader Post";
    // The plain base class serves as the video post, so its parameters come from the scene file
    // and the description alone, with no `Init` of its own to supply defaults.
    post.alloc = hostkit::AllocData<VideoPostData>;
    hostimpl::RegisterNodeType(post);
    // Two types of one name: only their ids tell them apart.
    for (LONG id : {kTwinAId, kTwinBId}) {
      // No kind and no allocator are set: the twins exist to be looked up by name, and the lookup
      // must fail with both ids in the message before a node would be made.
      hostimpl::NodeType twin;
      twin.id = id;
      twin.name = "Twin";
      hostimpl::RegisterNodeType(twin);
    }
  }
  // Loads the resource that gives parameters their symbols, display names, ranges and labels. A
  // failed ASSERT here makes googletest skip the test body, so no test runs with descriptions
  // missing.
  void SetUp() override {
    LoaderNode::messages.clear();
    ASSERT_TRUE(res_.Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/scene_plugin"))));
    ASSERT_TRUE(RegisterDescription(kNodeId, String("tl_scene_node"), &res_));
    // The video post shares the node's description, so `LN_SIZE` means 1000 on both and one set of
    // symbols serves the objects and the render settings.
    ASSERT_TRUE(RegisterDescription(kPostId, String("tl_scene_node"), &res_));
  }
  void TearDown() override {
    res_.Free();
    hostimpl::ResetDescriptions();
  }

  // With `error` given, the caller judges the outcome and nothing is reported here. Without it, a
  // failed load is reported together with the parser's message, but null is still returned, so
  // callers need their own ASSERT before they use the scene.
  static std::unique_ptr<Scene> Load(const std::string& text, std::string* error = nullptr) {
    std::string err;
    auto scene = ParseScene(text, "scene.json", &err);
    if (error)
      *error = err;
    else
      EXPECT_TRUE(scene) << err;
    return scene;
  }

  // The document saved to `file` as a scene document and loaded back, the console cleared first;
  // the file is removed again.
  static std::unique_ptr<Scene> Reload(BaseDocument* doc, const std::string& file) {
    // EXPECT and not ASSERT, because googletest allows ASSERT only in functions that return void.
    // Callers check the returned pointer themselves.
    EXPECT_TRUE(SaveDocument(doc, Filename(file.c_str()), 0, FORMAT_SCENE));
    // Cleared after saving, so the lines a test compares come from loading alone.
    hostimpl::ClearLogs();
    std::string error;
    auto loaded = hostscene::LoadSceneOrDocument(Filename(file.c_str()), &error);
    // Removed before the result is judged, so a load that fails leaves no file in the temporary
    // directory.
    std::remove(file.c_str());
    EXPECT_TRUE(loaded) << error;
    return loaded;
  }

  GeResource res_;
};

// Holds each way of naming a type (by name, by number, by a number in a string), a link to an
// object further down ("a" to "b"), a link to a tag ("b" to "t") and a list of [id, flags] pairs.
// The tree test repeats its numbers, the round trip writes it back and the mutation test starts
// from it, so an edit here reaches all three.
constexpr const char* kFullScene = R"({
  "document": { "fps": 25, "minFrame": 2, "maxFrame": 12 },
  "objects": [
    { "id": "root", "type": "Null", "pos": [1, 2, 3], "rot": [90, 0, 0], "scale": [2, 2, 2],
      "children": [
        { "id": "a", "type": "Loader Node", "name": "Alpha",
          "params": { "1000": 0.5, "1001": 7, "1002": false, "1003": [4, 5, 6], "1004": "hello",
                      "1005": { "link": "b" }, "1006": { "list": [["b", 2], ["root", 0]] },
                      "1007": { "spline": [[0, 0], [1, 0.5]], "interpolation": "linear" } },
          "tags": [ { "id": "t", "type": 1990102, "params": { "2000": 4 } } ] },
        { "id": "b", "type": "1990101", "params": { "1005": { "link": "t" } } } ] } ],
  "render": { "width": 320, "height": 240,
              "videoPosts": [ { "type": "Loader Post", "params": { "1000": 0.25, "1006": { "list": [["b", 8]] } } } ] }
})";

TEST_F(SceneLoaderTest, BuildsTheTreeWithEveryKindOfValue) {
  auto scene = Load(kFullScene);
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  EXPECT_EQ(doc->GetFps(), 25);
  EXPECT_EQ(scene->GetMinFrame(), 2);
  EXPECT_EQ(scene->GetMaxFrame(), 12);
  // A loaded document stands at its first frame: frame 2 at 25 frames per second, which is 0.08
  // seconds and not 0.
  EXPECT_EQ(doc->GetTime(), BaseTime(2, 25));
  EXPECT_EQ(doc->GetActiveRenderData()->GetDataInstance()->GetLong(RDATA_XRES), 320);
  // Walks the list to the post of the registered type, passing over others that may stand before
  // it. If there is none, the loop ends on null and the next ASSERT reports it.
  BaseVideoPost* post = doc->GetActiveRenderData()->GetFirstVideoPost();
  while (post && post->GetType() != kPostId) post = post->GetNext();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->GetDataInstance()->GetReal(1000), 0.25);
  auto* posted = static_cast<InExcludeData*>(post->GetDataInstance()->GetCustomDataType(1006, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->GetObjectCount(), 1);
  EXPECT_EQ(posted->GetFlags(0), 8);
  // The post's list names "b", an object of the tree, so links in the render settings resolve
  // against the same ids as links between objects. "b" has no name in the file and therefore
  // carries its id as its name.
  EXPECT_EQ(posted->ObjectFromIndex(doc, 0)->GetName(), String("b"));

  BaseObject* root = doc->GetFirstObject();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetType(), Onull);
  EXPECT_EQ(root->GetName(), String("root"));  // the id names an object without a name
  EXPECT_EQ(root->GetNext(), nullptr);
  // The local matrix joins position, rotation and scale: `off` is the position and the length of
  // `v1` is the scale along x. The tolerance is there because the sine and cosine of 90 degrees
  // are not exact in floating point.
  const Matrix m = root->GetMl();
  EXPECT_EQ(m.off, Vector(1, 2, 3));
  EXPECT_NEAR(m.v1.GetLength(), 2.0, 1e-12);
  // Heading 90 degrees turns +x toward -z.
  EXPECT_NEAR(m.v1.z, -2.0, 1e-12);

  BaseObject* a = root->GetDown();
  ASSERT_TRUE(a);
  // Children keep the order of the file, so "b" follows "a". Both are reached through pointers
  // here, before `Find` is tested further down.
  BaseObject* b = a->GetNext();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->GetName(), String("Alpha"));
  EXPECT_EQ(b->GetType(), kNodeId);
  const BaseContainer* bc = a->GetDataInstance();
  EXPECT_EQ(bc->GetType(1000), DA_REAL);
  EXPECT_EQ(bc->GetReal(1000), 0.5);
  EXPECT_EQ(bc->GetLong(1001), 7);
  EXPECT_EQ(bc->GetType(1002), DA_LONG);
  // The default 9 separates the two ways to read zero: a stored false gives 0, a missing entry
  // would give 9.
  EXPECT_EQ(bc->GetLong(1002, 9), 0);
  EXPECT_EQ(bc->GetVector(1003), Vector(4, 5, 6));
  EXPECT_EQ(bc->GetString(1004), String("hello"));
  EXPECT_EQ(bc->GetLink(1005, doc), b);  // a link to an object later in the file
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(1006, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->GetObjectCount(), 2);
  // List entries keep the file's order and the second number of a pair becomes the flags, so ["b",
  // 2] is entry 0 with flags 2.
  EXPECT_EQ(list->ObjectFromIndex(doc, 0), b);
  EXPECT_EQ(list->GetFlags(0), 2);
  EXPECT_EQ(list->ObjectFromIndex(doc, 1), root);
  auto* curve = static_cast<SplineData*>(bc->GetCustomDataType(1007, CUSTOMDATATYPE_SPLINE));
  ASSERT_TRUE(curve);
  EXPECT_EQ(curve->GetInterpolation(), SplineData::LINEAR);
  // With linear interpolation between (0, 0) and (1, 0.5), the height at 0.5 is half of 0.5, that
  // is 0.25.
  EXPECT_NEAR(curve->GetPoint(0.5).y, 0.25, 1e-12);

  BaseTag* tag = a->GetFirstTag();
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->GetType(), kTagId);
  EXPECT_EQ(tag->GetDataInstance()->GetReal(2000), 4.0);  // an integer of the file into a real
  EXPECT_EQ(b->GetDataInstance()->GetLink(1005, doc), tag);
  // Ids of tags share the lookup with ids of objects, and an unknown id gives null and not an
  // error.
  EXPECT_EQ(scene->Find("t"), tag);
  EXPECT_EQ(scene->Find("nothing"), nullptr);
  // Once the document is whole, each value of the file is the user's edit of it, in file order:
  // 19, 17 and 20 with the document and the parameter, which holds the file's value.
  std::vector<std::pair<BaseList2D*, LONG>> edits;
  // Node "a" sets eight parameters (1000 to 1007) and "b" sets one, so nine edits are expected and
  // 27 messages. The values of the tag and the video post do not count, since their classes record
  // nothing.
  for (LONG id = 1000; id <= 1007; ++id) edits.push_back({a, id});
  edits.push_back({b, 1005});
  ASSERT_EQ(LoaderNode::messages.size(), 3 * edits.size());
  for (size_t i = 0; i < LoaderNode::messages.size(); ++i) {
    SCOPED_TRACE(i);
    const LoaderNode::Received& got = LoaderNode::messages[i];
    // Messages come in threes: `i / 3` picks the edit and `i % 3` the step in it. Message 25, for
    // example, belongs to edit 8 (node "b", parameter 1005) and is its second step, type 17.
    const auto [node, id] = edits[i / 3];
    constexpr LONG kSent[] = {19, 17, 20};
    EXPECT_EQ(got.type, kSent[i % 3]);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.doc, doc);
    // Comparing with the container as it stands after the load works because no parameter is
    // edited twice in this scene.
    EXPECT_EQ(got.value, node->GetDataInstance()->GetData(id));
  }
}

// The host's list holds an object once, in the place of its first entry with the flags of its
// last (a group listed once per particle type keeps the last type): one line for each object so
// listed says which entry stands.
TEST_F(SceneLoaderTest, AnObjectListedTwiceIsSaidAndItsLastEntryStands) {
  // The log is shared by the tests and `SetUp` does not clear it, so whatever an earlier test
  // printed would otherwise stand before the lines expected here.
  hostimpl::ClearLogs();
  auto scene = Load(R"({"objects": [{"id": "a", "type": "Null"}, {"id": "b", "type": "Null"},
      {"id": "n", "type": "Loader Node",
       "params": {"1006": {"list": [["a", 1], ["b", 2], ["a", 8], ["b", 2], ["a", 4]]}}}]})");
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  const auto* list = static_cast<InExcludeData*>(
      scene->Find("n")->GetDataInstance()->GetCustomDataType(1006, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_TRUE(list);
  // Five entries become two. "a" keeps place 0 from its first entry and takes flags 4 from its
  // third. "b" keeps place 1 with flags 2, and is reported although both its entries carry the
  // same flags.
  ASSERT_EQ(list->GetObjectCount(), 2);
  EXPECT_EQ(list->ObjectFromIndex(doc, 0), scene->Find("a"));
  EXPECT_EQ(list->GetFlags(0), 4);
  EXPECT_EQ(list->ObjectFromIndex(doc, 1), scene->Find("b"));
  EXPECT_EQ(list->GetFlags(1), 2);
  // One line for each object and not for each repeat: "a" appears three times in the list and
  // still gives a single line.
  const std::string head = "scene.json: object \"n\": parameter \"1006\" lists ";
  EXPECT_EQ(hostimpl::ConsoleLines(),
            (std::vector<std::string>{
                head + "\"a\" more than once; a list holds an object once, and its last entry (flags 4) stands",
                head + "\"b\" more than once; a list holds an object once, and its last entry (flags 2) stands"}));
}

// A mode that writes what it implies when it is checked, as a preset does: the chosen mode sets
// 1000 to ten times itself; at the check after, it returns to 0 and 1000 keeps its value.
struct ModeNode : ObjectData {
  // The mode seen at the previous check. It starts at 0 like parameter 1001, so a check before any
  // mode is chosen takes the first branch and only writes 0 over 0.
  LONG last = 0;
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(1000, 1.0);
    bc->SetLong(1001, 0);
    return TRUE;
  }
  Bool Message(GeListNode* node, LONG type, void* data) override {
    // An edit sends three messages and this node acts on one of them, so one edit counts as one
    // check. Acting on all three would reset the mode within the very edit that chose it.
    if (type != MSG_DESCRIPTION_VALIDATE || !data) return TRUE;
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    const LONG mode = bc->GetLong(1001);
    if (mode == last)
      bc->SetLong(1001, 0);
    else if (mode != 0)
      bc->SetReal(1000, 10.0 * mode);
    // Stores the mode as it was read, not the 0 that may just have been written. The check after a
    // reset therefore sees 0 differ from `last`, finds no mode to apply and brings `last` back to
    // 0.
    last = mode;
    return TRUE;
  }
};

TEST_F(SceneLoaderTest, AModeTakesEffectAndTheFilesLaterValueStands) {
  // The type gets no description, so the cases name its parameters by number. The registration is
  // not undone at the end of the test, so the id must stay unique among the tests.
  constexpr LONG kModeId = 1990106;
  hostimpl::NodeType type;
  type.id = kModeId;
  type.kind = NodeKind::Object;
  type.name = "Mode Node";
  type.alloc = hostkit::AllocData<ModeNode>;
  hostimpl::RegisterNodeType(type);
  struct Case {
    const char* params;
    Real value;
    LONG mode;
  };
  // With 1001 set to 2 and then 1000 to 5, the first check writes 20 and remembers mode 2. The
  // second edit writes 5, and its check finds the same mode and returns it to 0, which leaves 5
  // and 0. In the reverse order the mode comes last, so 20 replaces the 5 and the mode stays at 2.
  for (const Case& c : {Case{R"("1001": 2)", 20.0, 2}, Case{R"("1001": 2, "1000": 5)", 5.0, 0},
                        Case{R"("1000": 5, "1001": 2)", 20.0, 2}, Case{R"("1000": 5)", 5.0, 0}}) {
    SCOPED_TRACE(c.params);
    // The members are pasted in as text because their order is the point of the test: the loader
    // must apply parameters in the order the file gives them.
    auto scene = Load(std::string(R"({"objects": [{"id": "m", "type": "Mode Node", "params": {)") + c.params + "}}]}");
    ASSERT_TRUE(scene);
    const BaseContainer* bc = scene->Find("m")->GetDataInstance();
    EXPECT_EQ(bc->GetReal(1000), c.value);
    EXPECT_EQ(bc->GetLong(1001), c.mode);
  }
}

// A choice takes a value its description lists, in "params", in "set" and in animation keys.
TEST_F(SceneLoaderTest, AChoiceOutsideItsLabelsIsRefusedWithTheLabels) {
  // A choice that is refused must list every label with its number, so whoever wrote the file can
  // correct it from the message alone. The same text is expected from all three places a value can
  // stand in.
  const std::string labels = R"("ID_BASEOBJECT_VISIBILITY_RENDER" takes one of 0 = "On", 1 = "Off", 2 = "Default", not the number 7)";
  for (const char* text :
       {R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"ID_BASEOBJECT_VISIBILITY_RENDER": 7}}]})",
        R"({"objects": [{"id": "n", "type": "Null"}],
            "actions": [{"frame": 0, "object": "n", "set": {"ID_BASEOBJECT_VISIBILITY_RENDER": 7}}]})",
        R"({"objects": [{"id": "n", "type": "Null"}],
            "animation": {"n": {"ID_BASEOBJECT_VISIBILITY_RENDER": [[0, 1], [5, 7]]}}})"}) {
    SCOPED_TRACE(text);
    std::string error;
    // In the last text the key [0, 1] is valid and [5, 7] is not: one key outside the labels
    // refuses the whole file and is not just dropped, unlike a key that comes from a stored
    // document.
    EXPECT_FALSE(Load(text, &error));
    EXPECT_NE(error.find(labels), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // A label and its number are both taken: "Off" is the same choice as 1.
  for (const char* value : {"1", "2", "\"Off\""}) {
    SCOPED_TRACE(value);
    auto scene = Load(std::string(R"({"objects": [{"id": "n", "type": "Null", "params": {"ID_BASEOBJECT_VISIBILITY_RENDER": )") +
                      value + "}}]}");
    EXPECT_TRUE(scene);
  }
}
// Two quads sharing an edge and a triangle; a sphere.
constexpr const char* kGeometryScene = R"({
  "objects": [
    { "id": "sheet", "type": "Polygon", "pos": [0, 10, 0],
      "points": [[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 0, 1], [1, 0, 1], [2, 0, 1.5]],
      "polygons": [[0, 1, 4, 3], [1, 2, 5, 4], [0, 4, 5]] },
    { "id": "ball", "type": "Sphere", "pos": [0, 80, 0], "params": { "1110": 80, "1111": 32 } } ]
})";

// A closed smooth spline of two segments and an emitter, by symbols and labels.
constexpr const char* kSplineScene = R"({
  "objects": [
    { "id": "path", "type": "Spline", "pos": [0, 5, 0],
      "points": [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 0, 20], [0, 10, 20]], "segments": [3, 2],
      "params": { "SPLINEOBJECT_TYPE": "Smooth", "@Close Spline": true } },
    { "id": "line", "type": 5101, "points": [[0, 0, 0], [1, 0, 0]] },
    { "id": "emitter", "type": "Emitter", "params": { "PARTICLEOBJECT_RATE": 60, "@Speed": 5 } } ]
})";

// One refused scene. `name` only labels the trace. Each string in `mentions` must occur somewhere
// in the single error line, in no particular order, so the wording around them may change without
// touching the table.
struct BadCase {
  const char* name;
  const char* text;
  std::vector<const char*> mentions;  // besides the file name
};

TEST_F(SceneLoaderTest, BadScenesGiveOneErrorAndLoadNothing) {
  const std::vector<BadCase> cases = {
      {"malformed JSON",
       "{\n  \"objects\": [\n    { \"id\": \"a\" \"type\": \"Null\" } ] }",
       {"malformed JSON", "line 3"}},
      {"unknown type",
       R"({"objects": [{"id": "n", "type": "Loader Node"}, {"id": "s", "type": "Teapot"}]})",
       {"object \"s\"", "unknown object type \"Teapot\""}},
      {"unknown type id", R"({"objects": [{"id": "s", "type": 1234567}]})", {"object \"s\"", "1234567"}},
      {"tag type for an object", R"({"objects": [{"id": "s", "type": "Loader Tag"}]})", {"object \"s\"", "unknown"}},
      {"ambiguous name", R"({"objects": [{"id": "w", "type": "Twin"}]})", {"object \"w\"", "1990103", "1990104"}},
      {"unknown parameter",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"4242": 1}}]})",
       {"object \"n\"", "unknown parameter \"4242\""}},
      {"symbol without description",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"NO_SUCH": 1}}]})",
       {"object \"n\"", "unknown parameter \"NO_SUCH\""}},
      {"string for a real",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1000": "x"}}]})",
       {"object \"n\"", "\"1000\"", "a number", "string"}},
      {"fraction for an integer",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1001": 2.5}}]})",
       {"object \"n\"", "an integer"}},
      {"two numbers for a vector",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1003": [1, 2]}}]})",
       {"object \"n\"", "vector"}},
      {"number for a link",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1005": 3}}]})",
       {"object \"n\"", "link"}},
      {"broken link",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1005": {"link": "gone"}}}]})",
       {"object \"n\"", "\"gone\""}},
      {"broken list entry",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"1006": {"list": [["n", 1], ["gone", 0]]}}}]})",
       {"object \"n\"", "\"gone\""}},
      {"bad tag parameter",
       R"({"objects": [{"id": "n", "type": "Null", "tags": [{"id": "t", "type": "Loader Tag", "params": {"2000": [1]}}]}]})",
       {"tag \"t\"", "\"2000\""}},
      {"object without id",
       R"({"objects": [{"type": "Null", "children": [{"type": "Nope"}]}]})",
       {"object at objects[0].children[0]", "\"Nope\""}},
      {"id used twice",
       R"({"objects": [{"id": "x", "type": "Null"}, {"id": "x", "type": "Null"}]})",
       {"object \"x\"", "twice"}},
      {"misspelt key", R"({"objects": [{"id": "x", "type": "Null", "parms": {}}]})", {"object \"x\"", "\"parms\""}},
      {"action on a missing object",
       R"({"objects": [], "actions": [{"object": "x", "press": 1}]})",
       {"action 0", "\"x\""}},
      {"animation of a missing key type",
       R"({"objects": [{"id": "n", "type": "Loader Node"}], "animation": {"n": {"1000": [[0, "a"]]}}})",
       {"object \"n\"", "a number"}},
      {"shared display name",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"@Twin": 1}}]})",
       {"object \"n\"", "1011", "1012"}},
      {"unknown display name",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"@Nope": 1}}]})",
       {"object \"n\"", "unknown parameter \"@Nope\""}},
      {"button as a value",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"LN_RESET": 1}}]})",
       {"object \"n\"", "button"}},
      {"a choice by a label it does not have",
       R"({"objects": [{"id": "n", "type": "Null", "params": {"@Visible in Renderer": "Hidden"}}]})",
       {"object \"n\"", "one of \"On\", \"Off\", \"Default\", not the string \"Hidden\""}},
      {"two for a check box",
       R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"@On": 2}}]})",
       {"object \"n\"", "true or false"}},
      {"press on a value",
       R"({"objects": [{"id": "n", "type": "Loader Node"}], "actions": [{"object": "n", "press": "LN_SIZE"}]})",
       {"action 0", "\"n\"", "not a button"}},
      {"unknown video post",
       R"({"render": {"videoPosts": [{"type": "Loader Post"}, {"type": "Teapot"}]}})",
       {"video post at render.videoPosts[1]", "unknown video post type \"Teapot\""}},
      {"object type as a video post", R"({"render": {"videoPosts": [{"type": "Null"}]}})", {"unknown video post type"}},
      {"string for a video post's real",
       R"({"render": {"videoPosts": [{"type": "Loader Post", "params": {"1000": "x"}}]}})",
       {"video post at render.videoPosts[0]", "\"1000\"", "a number", "string"}},
      {"video post linking to nothing",
       R"({"render": {"videoPosts": [{"type": "Loader Post", "params": {"1006": {"list": [["gone", 2]]}}}]}})",
       {"video post at render.videoPosts[0]", "\"gone\""}},
      {"video posts not a list", R"({"render": {"videoPosts": {"type": "Loader Post"}}})", {"\"videoPosts\" must be an array"}},
      {"frames backwards", R"({"document": {"minFrame": 5, "maxFrame": 1}})", {"maxFrame"}},
      {"number beyond a double", R"({"document": {"fps": 1e400}})", {"line 1, column", "1e400", "\"fps\"", "out of range"}},
      {"key given twice",
       R"({"objects": [{"id": "n", "type": "Null", "type": "Loader Node"}]})",
       {"line 1, column", "\"type\" appears twice"}},
      {"empty text", " \n", {"is empty"}},
      {"point of two numbers", R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 2]]}]})",
       {"object \"p\"", "point 1 must be [x, y, z]", "array of 2"}},
      {"point of strings", R"({"objects": [{"id": "p", "type": "Polygon", "points": [["a", "b", "c"]]}]})",
       {"object \"p\"", "point 0"}},
      {"points not an array", R"({"objects": [{"id": "p", "type": "Polygon", "points": 4}]})",
       {"object \"p\"", "\"points\""}},
      {"index out of range",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0]],
           "polygons": [[0, 1, 2], [0, 1, 3]]}]})",
       {"object \"p\"", "polygon 1", "point index 3 is out of range (3 points)"}},
      {"negative index",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0]],
           "polygons": [[0, -1, 2]]}]})",
       {"object \"p\"", "point index -1"}},
      {"polygons without points", R"({"objects": [{"id": "p", "type": "Polygon", "polygons": [[0, 1, 2]]}]})",
       {"object \"p\"", "out of range (0 points)"}},
      {"two corners",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0]], "polygons": [[0, 1]]}]})",
       {"object \"p\"", "polygon 0 must list three or four point indices"}},
      {"five corners",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 2, 0]],
           "polygons": [[0, 1, 2, 3, 4]]}]})",
       {"object \"p\"", "polygon 0 must list three or four point indices"}},
      {"fractional index",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0], [1, 0, 0], [1, 1, 0]],
           "polygons": [[0, 1.5, 2]]}]})",
       {"object \"p\"", "point indices"}},
      {"points on a sphere", R"({"objects": [{"id": "s", "type": "Sphere", "points": []}]})",
       {"object \"s\"", "only \"Polygon\" objects"}},
      {"radius 0", R"({"objects": [{"id": "s", "type": "Sphere", "params": {"1110": 0}}]})",
       {"object \"s\"", "radius (1110) must be above 0, not 0"}},
      {"negative radius", R"({"objects": [{"id": "s", "type": "Sphere", "params": {"1110": -5}}]})",
       {"object \"s\"", "radius", "-5"}},
      {"radius set to 0 by an action",
       R"({"objects": [{"id": "s", "type": "Sphere"}], "actions": [{"frame": 3, "object": "s", "set": {"1110": 0}}]})",
       {"\"s\"", "radius"}},
      {"invalid UTF-8 in a string",
       "{\"objects\": [{\"id\": \"n\xff\", \"type\": \"Null\"}]}",
       {"invalid UTF-8 at line 1, column 23 (byte offset 22): byte 0xFF never occurs in UTF-8"}},
      {"a stray continuation byte between values",
       "{\n  \"objects\": \x80[]}",
       {"invalid UTF-8 at line 2, column 14 (byte offset 15): byte 0x80 continues a character that never started"}},
      {"a character cut short by the end",
       "{\"objects\": []}\xe2\x82",
       {"byte offset 15", "the character that byte 0xE2 starts is cut short by the end of the file"}},
      {"a character cut short by the next",
       "{\"objects\": [{\"id\": \"\xc3x\", \"type\": \"Null\"}]}",
       {"byte offset 21", "the character that byte 0xC3 starts is cut short by byte 0x78"}},
      {"a surrogate",
       "{\"objects\": [{\"id\": \"\xed\xa0\x80\", \"type\": \"Null\"}]}",
       {"byte offset 21", "bytes 0xED 0xA0 start a form UTF-8 does not allow"}},
      {"an overlong form", "{\"objects\": [{\"id\": \"\xc0\xaf\", \"type\": \"Null\"}]}",
       {"byte offset 21", "byte 0xC0 never occurs in UTF-8"}},
      {"segments that miss points",
       R"({"objects": [{"id": "s", "type": "Spline", "points": [[0, 0, 0], [1, 0, 0], [2, 0, 0]], "segments": [1, 1]}]})",
       {"object \"s\"", "the segments count 2 points, the spline has 3"}},
      {"an empty segment",
       R"({"objects": [{"id": "s", "type": "Spline", "points": [[0, 0, 0]], "segments": [1, 0]}]})",
       {"object \"s\"", "segment 1 must be a point count of at least 1, not the number 0"}},
      {"a fractional segment", R"({"objects": [{"id": "s", "type": "Spline", "points": [[0, 0, 0]], "segments": [0.5]}]})",
       {"object \"s\"", "segment 0", "0.5"}},
      {"segments not an array", R"({"objects": [{"id": "s", "type": "Spline", "points": [], "segments": 2}]})",
       {"object \"s\"", "\"segments\" must be an array"}},
      {"spline points of two numbers", R"({"objects": [{"id": "s", "type": "Spline", "points": [[0, 0]]}]})",
       {"object \"s\"", "point 0 must be [x, y, z]"}},
      {"segments on a polygon object",
       R"({"objects": [{"id": "p", "type": "Polygon", "points": [[0, 0, 0]], "segments": [1]}]})",
       {"object \"p\"", "only \"Spline\" objects \"points\" and \"segments\""}},
      {"polygons on a spline", R"({"objects": [{"id": "s", "type": "Spline", "points": [[0, 0, 0]], "polygons": []}]})",
       {"object \"s\"", "only \"Polygon\" objects take"}},
      {"points on an emitter", R"({"objects": [{"id": "e", "type": "Emitter", "points": []}]})",
       {"object \"e\"", "only \"Polygon\" objects"}},
      {"an unknown spline type", R"({"objects": [{"id": "s", "type": "Spline", "params": {"1000": 7}}]})",
       {"object \"s\"", "spline type (1000) must be 0 (linear) or 1 (smooth), not 7"}},
      {"an emitter rate of text", R"({"objects": [{"id": "e", "type": "Emitter", "params": {"PARTICLEOBJECT_RATE": "many"}}]})",
       {"object \"e\"", "PARTICLEOBJECT_RATE"}},
      {"radius keyed below 0",
       R"({"objects": [{"id": "s", "type": "Sphere"}], "animation": {"s": {"1110": [[0, 10], [5, -1]]}}})",
       {"object \"s\"", "radius"}},
      // Graphs: the first fault names its node, port or connection.
      {"a graph node of an unknown type",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "a", "type": "Teapot"}]}}]}]})",
       {"tag \"g\": graph node \"a\": unknown graph node type \"Teapot\""}},
      {"an object type as a graph node",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "a", "type": "Null"}]}}]}]})",
       {"graph node \"a\": unknown graph node type \"Null\""}},
      {"a port the node lacks",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                     "connections": [["c.1099", "r.1001"]]}}]}]})",
       {"tag \"g\": connection 0: node \"c\" has no output port 1099"}},
      {"a port name the node lacks",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                     "connections": [["c.GV_CONST_REAL", "r.NO_SUCH"]]}}]}]})",
       {"connection 0: node \"r\" has no port \"NO_SUCH\""}},
      {"a connection to no node",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}], "connections": [["c.1001", "zz.1001"]]}}]}]})",
       {"connection 0: \"zz.1001\": no node \"zz\" in the graph"}},
      {"a connection of the wrong kind",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                     "connections": [["c.1002", "r.1001"]]}}]}]})",
       {"cannot connect \"c.1002\" to \"r.1001\": a vector does not go into a real"}},
      {"a connection against the direction",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                     "connections": [["r.1001", "c.1001"]]}}]}]})",
       {"connection 0: node \"r\" has no output port 1001"}},
      {"a second connection into one input",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "r", "type": "Record"}],
                     "connections": [["c.1000", "r.1000"], ["c.1000", "r.1000"]]}}]}]})",
       {"connection 1: input \"r.1000\" takes one port only"}},
      {"a connection that is no pair",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}], "connections": [["c.1001"]]}}]}]})",
       {"connection 0: must be [\"node.port\", \"node.port\"]"}},
      {"a graph node linking to no object",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "o", "type": "Object", "params": {"1000": {"link": "nowhere"}}}]}}]}]})",
       {"graph node \"o\"", "\"nowhere\""}},
      {"a graph node id used twice",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso",
           "graph": {"nodes": [{"id": "c", "type": "Constant"}, {"id": "c", "type": "Record"}]}}]}]})",
       {"graph node \"c\": the id is used twice in the graph"}},
      {"a graph on another tag",
       R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "Marker", "graph": {}}]}]})",
       {"tag \"g\": only graph tags"}},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The error pointer keeps `Load` from reporting the failure itself, since here a failure is
    // the expected result.
    auto scene = Load(c.text, &error);
    EXPECT_FALSE(scene);
    // `rfind` with start 0 can match only at the very beginning, so this asks that the message
    // starts with the file name, without searching the rest of it.
    EXPECT_EQ(error.rfind("scene.json: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    for (const char* m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << error << "\nlacks: " << m;
    // The message names bytes; it never repeats one that is not text.
    for (unsigned char ch : error) EXPECT_LT(ch, 0x80) << error;
    // Nothing of the scene stays allocated and nothing was told of it.
    EXPECT_EQ(LoaderNode::live, 0);
    // Several cases hold a valid Loader Node ahead of the fault. Its messages must wait until the
    // whole document has been built, so a refused scene has sent none.
    EXPECT_TRUE(LoaderNode::messages.empty());
  }
}

// Steps: integer 1 .. 1000; Rate: real 0 .. 10 (default 2); Box: vector 0 .. (10, 20, 30); Floor:
// real from -1; Count: an integer without a range.
TEST_F(SceneLoaderTest, ValuesOutsideTheirDescribedRangeAreSetIntoItWithOneLineEach) {
  // `says` selects one of three outcomes: null means the load must be refused, an empty string
  // means the value is kept without a word, and any other text is the one line expected after the
  // value was moved to its limit. `kept` is read only for the last two.
  struct Case {
    const char* key;
    const char* value;  // as the file writes it
    GeData kept;
    const char* says;  // the whole console line after the object's label; "" for none
  } cases[] = {
      {"LN_STEPS", "1", GeData(LONG(1)), ""},
      {"LN_STEPS", "1000", GeData(LONG(1000)), ""},
      {"LN_STEPS", "0", GeData(LONG(1)), "parameter \"Steps\" (1013): 0 is below its minimum 1; set to 1"},
      {"LN_STEPS", "1001", GeData(LONG(1000)), "parameter \"Steps\" (1013): 1001 is above its maximum 1000; set to 1000"},
      {"LN_STEPS", "2147483647", GeData(LONG(1000)),
       "parameter \"Steps\" (1013): 2147483647 is above its maximum 1000; set to 1000"},
      {"LN_STEPS", "-2147483648", GeData(LONG(1)),
       "parameter \"Steps\" (1013): -2147483648 is below its minimum 1; set to 1"},
      {"@Steps", "3e9", GeData(LONG(0)), nullptr},  // beyond 32 bits: refused, not clamped
      {"LN_RATE", "0", GeData(Real(0)), ""},
      {"LN_RATE", "10", GeData(Real(10)), ""},
      {"LN_RATE", "10.5", GeData(Real(10)), "parameter \"Rate\" (1014): 10.5 is above its maximum 10; set to 10"},
      {"LN_RATE", "-5e-324", GeData(Real(0)), "parameter \"Rate\" (1014): -5e-324 is below its minimum 0; set to 0"},
      {"LN_RATE", "1.7976931348623157e308", GeData(Real(10)),
       "parameter \"Rate\" (1014): 1.7976931348623157e+308 is above its maximum 10; set to 10"},
      {"LN_BOX", "[0, 20, 30]", GeData(Vector(0, 20, 30)), ""},
      {"LN_BOX", "[-1, 5, 31]", GeData(Vector(0, 5, 30)),
       "parameter \"Box\" (1015): [-1, 5, 31] lies outside its range from [0, 0, 0] to [10, 20, 30]; set to [0, 5, 30]"},
      {"LN_FLOOR", "-1e300", GeData(Real(-1)), "parameter \"Floor\" (1016): -1e+300 is below its minimum -1; set to -1"},
      {"LN_FLOOR", "1e300", GeData(Real(1e300)), ""},
      {"LN_COUNT", "2147483647", GeData(LONG(2147483647)), ""},
      {"LN_RATE", "NaN", GeData(), nullptr},  // not JSON
  };
  // The table covers each limit itself, the nearest values beyond it and the ends of the number
  // types. -5e-324 is the double closest to zero from below and still counts as below 0, while
  // Floor has no maximum and keeps 1e300.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    hostimpl::ClearLogs();
    // The value goes into the text untouched, so the table can hold spellings that only the JSON
    // parser judges, such as 3e9 for an integer or NaN.
    const std::string text = std::string(R"({"objects": [{"id": "n", "type": "Loader Node", "params": {")") + c.key +
                             "\": " + c.value + "}}]}";
    std::string error;
    auto scene = Load(text, &error);
    // Refused cases end here. They still need the file name at the front of the message, but there
    // is no node to look at.
    if (!c.says) {
      EXPECT_FALSE(scene);
      EXPECT_EQ(error.rfind("scene.json: ", 0), 0u) << error;
      continue;
    }
    ASSERT_TRUE(scene) << error;
    std::string key = c.key;
    // Falls through to 1001 for `LN_COUNT`. The "@Steps" case would get the wrong id here but does
    // not reach this line, because it expects a refusal.
    const LONG id = key == "LN_STEPS" ? 1013 : key == "LN_RATE" ? 1014 : key == "LN_BOX" ? 1015 : key == "LN_FLOOR" ? 1016 : 1001;
    const GeData& kept = scene->GetDocument()->GetFirstObject()->GetDataInstance()->GetData(id);
    // The type is settled first, because it decides which getter is compared below. The values are
    // compared exactly, since a clamped value must be the limit itself and not something near it.
    ASSERT_EQ(kept.GetType(), c.kept.GetType());
    if (kept.GetType() == DA_VECTOR) EXPECT_EQ(kept.GetVector(), c.kept.GetVector());
    else if (kept.GetType() == DA_REAL) EXPECT_EQ(kept.GetReal(), c.kept.GetReal());
    else EXPECT_EQ(kept.GetLong(), c.kept.GetLong());
    const std::vector<std::string> lines = hostimpl::ConsoleLines();
    // An empty string asks for silence: a value at its limit, such as 1 or 1000 for Steps, must
    // not be reported as moved.
    if (*c.says) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("scene.json: object \"n\": ") + c.says);
    } else {
      // Reading `lines[0]` is in order here because googletest evaluates the streamed part only
      // when the check fails, and it fails only when there is a line.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

// What the user edits at a frame and the keys of an animation go through the same rule; each
// value that moves gives its own line.
TEST_F(SceneLoaderTest, ActionsAndKeysAreHeldToTheRangeToo) {
  hostimpl::ClearLogs();
  // Three values lie outside their ranges: the keys 0 and 5000 of Steps and the 99 of the action.
  // The key 7 and the Floor of 3 are inside and must give no line.
  auto scene = Load(R"({"document": {"maxFrame": 10}, "objects": [{"id": "n", "type": "Loader Node"}],
      "animation": {"n": {"LN_STEPS": [[0, 0], [4, 7], [10, 5000]]}},
      "actions": [{"frame": 2, "object": "n", "set": {"LN_RATE": 99, "LN_FLOOR": 3}}]})");
  ASSERT_TRUE(scene);
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 3u);
  // Keys are reported before actions, although nothing has been played yet: both are checked while
  // loading, not when their frame comes.
  EXPECT_EQ(lines[0], "scene.json: object \"n\": parameter \"Steps\" (1013): 0 is below its minimum 1; set to 1 (the key at frame 0)");
  EXPECT_EQ(lines[1], "scene.json: object \"n\": parameter \"Steps\" (1013): 5000 is above its maximum 1000; set to 1000 (the key at frame 10)");
  EXPECT_EQ(lines[2], "scene.json: action 0 on \"n\": parameter \"Rate\" (1014): 99 is above its maximum 10; set to 10");
  BaseList2D* n = scene->Find("n");
  scene->SetFrame(10);
  EXPECT_EQ(n->GetDataInstance()->GetLong(1013), 1000);
  scene->SetFrame(2);
  // Halfway between the keys 1 (frame 0, moved up from 0) and 7 (frame 4), so 1 + 6 * 2 / 4 = 4.
  // Interpolation starts from the corrected key and not from the number in the file.
  EXPECT_EQ(n->GetDataInstance()->GetLong(1013), 4);  // between the kept keys
  EXPECT_EQ(n->GetDataInstance()->GetReal(1014), 10.0);
  EXPECT_EQ(n->GetDataInstance()->GetReal(1016), 3.0);
}

// A document's values come from outside as a scene file's do; NaN, which no scene file can write,
// is left out: the parameter keeps what `Init` gave it (here nothing).
TEST_F(SceneLoaderTest, DocumentValuesOutsideTheRangeAreSetIntoIt) {
  auto scene = Load(R"({"objects": [{"id": "n", "type": "Loader Node"}]})");
  ASSERT_TRUE(scene);
  // Writing straight into the container passes by the checks of the scene parser, which is how the
  // saved document comes to hold values no scene file could give.
  BaseContainer* bc = scene->GetDocument()->GetFirstObject()->GetDataInstance();
  const Real nan = std::nan("");
  bc->SetLong(1013, MAXLONGl);
  bc->SetReal(1014, nan);
  // Two components are NaN and the third is above its maximum. The vector is judged as a whole, so
  // it is left out and its 50 is not clamped on its own.
  bc->SetVector(1015, Vector(nan, 50, nan));
  bc->SetReal(1016, -1e300);
  bc->SetLong(1001, MAXLONGl);
  const std::string file = ::testing::TempDir() + "/scene_loader_ranges.doc";
  auto back = Reload(scene->GetDocument(), file);
  ASSERT_TRUE(back);
  const BaseContainer* kept = back->GetDocument()->GetFirstObject()->GetDataInstance();
  EXPECT_EQ(kept->GetLong(1013), 1000);
  // A null pointer proves that the entry is absent. Reading the value would not tell a missing
  // entry from a stored zero.
  EXPECT_EQ(kept->GetDataPointer(1014), nullptr);
  EXPECT_EQ(kept->GetDataPointer(1015), nullptr);
  EXPECT_EQ(kept->GetReal(1016), -1.0);
  EXPECT_EQ(kept->GetLong(1001), MAXLONGl);
  // Messages about a document name its file path, where those about a scene text name the name
  // handed to `ParseScene`.
  const std::string head = "Document \"" + file + "\": object \"n\": ";
  EXPECT_EQ(hostimpl::ConsoleLines(),
            (std::vector<std::string>{
                head + "parameter \"Steps\" (1013): 2147483647 is above its maximum 1000; set to 1000",
                head + "parameter \"Rate\" (1014) takes finite numbers, not the number nan; the value is left out",
                head + "parameter \"Box\" (1015) takes finite numbers, not the vector [nan, 50, nan]; the value is left out",
                head + "parameter \"Floor\" (1016): -1e+300 is below its minimum -1; set to -1"}));
  std::remove(file.c_str());
}

// A document's stored value that no scene file could give is left out with one line, and the
// parameter keeps what `Init` gave it (absent: nothing); the scene file written from the document
// then loads. Init: Size 1.5, Count 3, On 1, Direction (1, 2, 3); Floor and Visible in Renderer
// (902, a choice of the object base) unset.
TEST_F(SceneLoaderTest, DocumentValuesNoFileCouldGiveAreLeftOut) {
  // An empty `kept` stands for an entry that is absent after loading. `says` holds the middle of
  // the message only: the file and object are put before it and the common ending after it.
  const struct {
    LONG id;
    GeData stored;
    GeData kept;
    const char* says;  // after "parameter "
  } cases[] = {
      {1001, GeData(Real(5e9)), GeData(LONG(3)), "\"Count\" (1001) does not take the number 5e+09"},
      {1000, GeData(LONG(4)), GeData(Real(1.5)), "\"Size\" (1000) does not take the number 4"},
      {1003, GeData(Real(1)), GeData(Vector(1, 2, 3)), "\"Direction\" (1003) does not take the number 1"},
      {1001, GeData(String("7")), GeData(LONG(3)), "\"Count\" (1001) does not take a string"},
      {1002, GeData(LONG(2)), GeData(LONG(1)), "\"On\" (1002) takes 0 or 1, not the number 2"},
      {1016, GeData(HUGE_VAL), GeData(), "\"Floor\" (1016) takes finite numbers, not the number inf"},
      {ID_BASEOBJECT_VISIBILITY_RENDER, GeData(LONG(MINLONGl)), GeData(),
       "\"Visible in Renderer\" (902) takes one of 0 = \"On\", 1 = \"Off\", 2 = \"Default\", not the number -2147483648"},
  };
  // Each case builds its own scene with a single wrong value, so the console must hold exactly one
  // line and nothing can carry over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto scene = Load(R"({"objects": [{"id": "n", "type": "Loader Node", "params": {"LN_RATE": 4}}]})");
    ASSERT_TRUE(scene);
    // `SetData` replaces the type together with the value, so an integer parameter can hold a real
    // or a string here. That is the state the document loader has to recognise.
    scene->GetDocument()->GetFirstObject()->GetDataInstance()->SetData(c.id, c.stored);
    const std::string file = ::testing::TempDir() + "/scene_loader_stored.doc";
    auto back = Reload(scene->GetDocument(), file);
    ASSERT_TRUE(back);
    EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"Document \"" + file + "\": object \"n\": parameter " +
                                                                  c.says + "; the value is left out"});
    const BaseContainer* bc = back->GetDocument()->GetFirstObject()->GetDataInstance();
    // Asking for an id that is absent gives an empty `GeData`, which equals the empty `kept` of
    // Floor and the visibility choice, so one comparison serves both kinds of case.
    EXPECT_TRUE(bc->GetData(c.id) == c.kept);
    EXPECT_EQ(bc->GetReal(1014), 4.0);  // the rest of the node as stored
    std::vector<std::string> leftOut;
    // Nothing is left for the writer to drop, because the wrong value went when the document was
    // loaded. Parsing the result proves that the two sets of checks agree.
    const std::string written = hostscene::WriteScene(back->GetDocument(), &leftOut);
    EXPECT_TRUE(leftOut.empty()) << leftOut[0];
    std::string error;
    EXPECT_TRUE(ParseScene(written, "written.json", &error)) << error;
  }
}

// 2000 levels is twice the depth loading takes. The text itself is well formed, so the refusal
// comes from the depth and not from a syntax error.
TEST_F(SceneLoaderTest, NestingTooDeepIsRefusedBeforeAnythingIsMade) {
  std::string text = "{\"objects\": [";
  for (int i = 0; i < 2000; ++i) text += "{\"type\": \"Loader Node\", \"children\": [";
  for (int i = 0; i < 2000; ++i) text += "]}";
  text += "]}";
  std::string error;
  EXPECT_FALSE(Load(text, &error));
  // The message is cut in the report so that a failure does not flood the output if the error
  // should quote the text.
  EXPECT_NE(error.find("deeper than"), std::string::npos) << error.substr(0, 200);
  EXPECT_EQ(LoaderNode::live, 0);
}

// Runs `f` on a thread with a stack of `bytes`.
void OnStackOf(std::size_t bytes, const std::function<void()>& f) {
  // pthreads are used because `std::thread` offers no way to choose the stack size. An ASSERT that
  // fails in here leaves only this helper, so the caller goes on with `f` not run and has to
  // notice from its result.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  // `f` is passed by address and refers to locals of the caller, so the thread has to be finished
  // before this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Objects and shaders as deep as loading takes them: written without a frame per level, stored in a
// document and read back; a level more is refused.
TEST_F(SceneLoaderTest, TreesAsDeepAsLoadingTakesAreWrittenAndStored) {
  // A shader without parameters keeps the written text to its indentation.
  constexpr LONG kBareShader = 1990107;
  // Registered inside the test with the bare `ShaderData` class, as the depth test alone needs it.
  ASSERT_TRUE(hostkit::RegisterTestType(kBareShader, NodeKind::Shader, hostkit::AllocData<ShaderData>));
  // Levels of children below the top object, and of shaders below the material.
  constexpr int kDeepest = 1000;
  // Writes `levels` nodes, each inside the list `key` of the one before. For 3 levels it opens two
  // lists, writes the innermost node and closes two; for 1 level it writes the node alone.
  auto nested = [](const std::string& node, const char* key, int levels) {
    std::string text;
    for (int i = 1; i < levels; ++i) text += "{" + node + ", \"" + key + "\": [";
    text += "{" + node + "}";
    for (int i = 1; i < levels; ++i) text += "]}";
    return text;
  };
  const std::string shader = R"("type": )" + std::to_string(kBareShader);
  // The material is not itself a shader, so `levels` shaders give exactly that many levels below
  // it.
  auto materials = [&](int levels) {
    return R"("materials": [{"type": "Material", "shaders": [)" + nested(shader, "shaders", levels) + "]}]";
  };
  // One more than `levels`, because the top object is not counted as a level of children: 1001
  // objects make 1000 levels.
  auto objects = [&](int levels) {
    return R"("objects": [)" + nested(R"("type": "Null")", "children", levels + 1) + "]";
  };
  // A single level beyond the limit must be refused, and the message must say which kind of
  // nesting went too far. Together with the load that follows, this pins the limit to exactly 1000
  // for both kinds.
  for (const auto& [text, says] : {std::pair{objects(kDeepest + 1), "children nest deeper than 1000 levels"},
                                   std::pair{materials(kDeepest + 1), "shaders nest deeper than 1000 levels"}}) {
    std::string error;
    EXPECT_FALSE(Load("{" + text + "}", &error));
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }

  auto scene = Load("{" + materials(kDeepest) + ", " + objects(kDeepest) + "}");
  ASSERT_TRUE(scene);
  // Follows the first child at every step, which is enough for these trees since no node in them
  // has a sibling. The top object is taken off again, so that both numbers count levels as the
  // limit does.
  auto levels = [](const BaseDocument* doc) {
    int objects = 0, shaders = 0;
    for (const BaseObject* op = doc->GetFirstObject(); op; op = op->GetDown()) ++objects;
    for (const GeListNode* n = doc->GetFirstMaterial()->GetDown(); n; n = n->GetDown()) ++shaders;
    return std::pair{objects - 1, shaders};
  };
  ASSERT_EQ(levels(scene->GetDocument()), std::pair(kDeepest, kDeepest));

  // The stack of 256 KiB leaves about 262 bytes for each of 1000 levels, too little for a writer
  // that calls itself once per level. It would overflow here and end the test run, not just fail a
  // check.
  std::string written;
  // Far less than a frame per level takes.
  OnStackOf(256 * 1024, [&] { written = hostscene::WriteScene(scene->GetDocument()); });
  // Steps forward by one character after each hit, so every occurrence is found. Counting the
  // opening brackets measures the depth without parsing the text.
  auto count = [&written](const std::string& part) {
    int n = 0;
    for (std::size_t at = written.find(part); at != std::string::npos; at = written.find(part, at + 1)) ++n;
    return n;
  };
  // Each list belongs to the node above it, so 1001 nested objects write 1000 lists of children.
  // For the shaders the material holds the first list and the innermost shader has none, which
  // again makes 1000.
  EXPECT_EQ(count("\"children\": ["), kDeepest);
  EXPECT_EQ(count("\"shaders\": ["), kDeepest);

  // Saving and loading must take the same depth as the text form, so this covers the binary path
  // on the same two trees.
  auto stored = Reload(scene->GetDocument(), ::testing::TempDir() + "/deep_trees.doc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(levels(stored->GetDocument()), std::pair(kDeepest, kDeepest));
}

TEST_F(SceneLoaderTest, JsonNestedTooDeeplyIsRefusedWhileParsing) {
  // Values, not objects: only the parser sees these levels.
  const std::string text = "{\"objects\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are 100000 deep, far past any real scene. The limit has to act while the parser
  // reads, before a tree of such values exists, and the position in the message shows that it did.
  std::string error;
  EXPECT_FALSE(Load(text, &error));
  EXPECT_NE(error.find("values nest deeper than"), std::string::npos) << error.substr(0, 200);
  EXPECT_NE(error.find("line 1, column"), std::string::npos) << error.substr(0, 200);
}

TEST_F(SceneLoaderTest, KeysMayBeSymbolsOrDisplayNames) {
  // Sets parameters by symbol, display name and number in one object, and presses the same button
  // by name and by symbol.
  auto scene = Load(R"({"objects": [{"id": "n", "type": "Loader Node",
    "params": {"LN_SIZE": 2, "@Count": 4, "@On": true, "LN_EXTRA": 0.5, "1003": [0, 0, 1]}},
    {"id": "hidden", "type": "Null", "params": {"ID_BASEOBJECT_VISIBILITY_RENDER": "Off"}}],
    "actions": [{"object": "n", "press": "@Reset"}, {"object": "n", "press": "LN_RESET"}]})");
  ASSERT_TRUE(scene);
  const BaseContainer* bc = scene->Find("n")->GetDataInstance();
  EXPECT_EQ(bc->GetReal(1000), 2.0);
  EXPECT_EQ(bc->GetLong(1001), 4);
  EXPECT_EQ(bc->GetLong(1002), 1);
  // Known from the description although `Init` leaves it absent.
  EXPECT_EQ(bc->GetType(1008), DA_REAL);
  // 1008 has no value from `Init`, so the loader can learn its type only from the description. It
  // must store a real and must not refuse the key as unknown.
  EXPECT_EQ(bc->GetReal(1008), 0.5);
  // A choice by its label.
  EXPECT_EQ(scene->Find("hidden")->GetDataInstance()->GetLong(902), 1);
  ASSERT_EQ(scene->GetActions().size(), 2u);
  // Both spellings of the button are resolved to its id while loading, so an action holds a number
  // and playing it needs no name lookup.
  EXPECT_EQ(scene->GetActions()[0].command, 1010);
  EXPECT_EQ(scene->GetActions()[1].command, 1010);
}

TEST_F(SceneLoaderTest, FramesApplyAnimationAndActions) {
  // The position keys stand in the file with frame 10 before frame 0 on purpose: the loader has to
  // bring them into order. The actions sit at frames 2 and 3, which the first loop leaves out.
  auto scene = Load(R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 10 },
    "objects": [ { "id": "n", "type": "Loader Node" } ],
    "animation": { "n": { "pos": [[10, [0, 20, 0]], [0, [0, 10, 0]]], "1000": [[0, 1], [4, 2]],
                          "1001": [[0, 0], [3, 1]] } },
    "actions": [ { "frame": 2, "object": "n", "set": { "1004": "changed", "LN_ON": false } },
                 { "frame": 2, "object": "n", "press": 1516 },
                 { "frame": 3, "object": "n", "menu": true } ] })");
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  auto* n = static_cast<BaseObject*>(scene->Find("n"));
  ASSERT_TRUE(n);

  struct Step {
    LONG frame;
    Real y, param1000;
    LONG param1001;
  };
  // At frame 1 the position is 10 + 10 * 1/10 = 11 and the real 1 + 1/4 = 1.25, while the integer
  // is a third of the way from 0 to 1 and rounds to 0. At frame 20, past the last key of every
  // track, the last values hold. The frames go back and forth, so nothing may depend on the frame
  // before.
  for (const Step& s : {Step{0, 10, 1.0, 0}, Step{5, 15, 2.0, 1}, Step{1, 11, 1.25, 0}, Step{20, 20, 2.0, 1}}) {
    SCOPED_TRACE(s.frame);
    scene->SetFrame(s.frame);
    EXPECT_EQ(doc->GetTime(), BaseTime(s.frame, 30));
    EXPECT_NEAR(n->GetMl().off.y, s.y, 1e-12);
    EXPECT_NEAR(n->GetDataInstance()->GetReal(1000), s.param1000, 1e-12);
    EXPECT_EQ(n->GetDataInstance()->GetLong(1001), s.param1001);
  }
  // Frames 2 and 3 were jumped over and their actions did not run: an action belongs to its own
  // frame alone. Animated values changed at each step without a message, unlike values a user
  // edits.
  EXPECT_TRUE(LoaderNode::messages.empty());

  // Each value as the parameter editor hands it over: written, then 19, 17 and 20 with the
  // document and the parameter; then the button press with its id.
  scene->SetFrame(2);
  EXPECT_EQ(n->GetDataInstance()->GetString(1004), String("changed"));
  struct Expected {
    LONG type, id;
    GeData value;
  };
  // One `set` with two values and one press give 3 + 3 + 1 messages, the values in the order of
  // the file. False arrives as the integer 0, and the press has no value to show.
  const std::vector<Expected> expected = {{19, 1004, GeData(String("changed"))},
                                          {17, 1004, GeData(String("changed"))},
                                          {20, 1004, GeData(String("changed"))},
                                          {19, 1002, GeData(LONG(0))},
                                          {17, 1002, GeData(LONG(0))},
                                          {20, 1002, GeData(LONG(0))},
                                          {18, 1516, GeData()}};
  // The count is settled before the loop, so the index stays inside both lists.
  ASSERT_EQ(LoaderNode::messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const LoaderNode::Received& got = LoaderNode::messages[i];
    EXPECT_EQ(got.type, expected[i].type);
    EXPECT_NE(got.data, nullptr);
    EXPECT_EQ(got.id, expected[i].id);
    EXPECT_EQ(got.doc, expected[i].type == 18 ? nullptr : doc);
    EXPECT_EQ(got.value, expected[i].value);
  }
  scene->SetFrame(3);
  // Frame 3 adds a single message. The values set at frame 2 are not sent again.
  ASSERT_EQ(LoaderNode::messages.size(), expected.size() + 1);
  EXPECT_EQ(LoaderNode::messages.back().type, 22);
  // For the menu message the data is the document itself, not a structure that holds it.
  EXPECT_EQ(LoaderNode::messages.back().data, doc);
}

// A key's matrix at a frame comes from its tracks and that frame alone: a fresh scene set to the
// frame and one that went through other frames first hold the same bits, the unkeyed values as
// the file wrote them.
TEST_F(SceneLoaderTest, AKeyedMatrixAtAFrameIsTheSameWhateverFramesWereSetBefore) {
  // Each text keys some of position, rotation and scale and leaves the rest to the file. A matrix
  // that was taken apart and rebuilt at every frame would collect rounding errors in the parts
  // without keys, and the awkward angles are there to show them.
  const char* const animations[] = {
      R"({"rot": [[0, [0, 0, 0]], [7, [33.3, -71.1, 190]]]})",
      R"({"pos": [[1, [0, 0, 0]], [2, [5, -3, 0.7]]]})",
      R"({"scale": [[0, [1, 1, 1]], [7, [0.3, 2, 7]]], "rot": [[3, [10, 20, 30]], [5, [-120, 12.5, 0.1]]]})"};
  for (const char* animation : animations) {
    SCOPED_TRACE(animation);
    const std::string text = std::string(R"({"document": {"minFrame": 0, "maxFrame": 7},
        "objects": [{"id": "n", "type": "Null", "pos": [1, 2, 3], "rot": [33.3, -71.1, 190], "scale": [2, 0.3, 7]}],
        "animation": {"n": )") + animation + "}}";
    auto walked = Load(text);
    ASSERT_TRUE(walked);
    // Runs forward through every frame and then jumps back to 2 and on to 6, so frames reached in
    // both directions are compared.
    for (LONG frame : {0, 1, 2, 3, 4, 5, 6, 7, 2, 6}) {
      SCOPED_TRACE(frame);
      walked->SetFrame(frame);
      // Loaded anew for each frame, so this scene has set no frame other than the one compared.
      auto fresh = Load(text);
      ASSERT_TRUE(fresh);
      fresh->SetFrame(frame);
      const Matrix a = static_cast<BaseObject*>(walked->Find("n"))->GetMl();
      const Matrix b = static_cast<BaseObject*>(fresh->Find("n"))->GetMl();
      // Compares the bytes because `==` on doubles is weaker: it takes 0.0 and -0.0 for equal, and
      // a rounding difference that only changes the sign of a zero would go unseen.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
  }
}

// Containers of two documents hold the same values, links compared by the target's name.
void ExpectSameTree(const BaseDocument* d1, const BaseObject* a, const BaseDocument* d2, const BaseObject* b) {
  // Walks two lists of siblings in step. The loop runs while either has a node and the ASSERT
  // demands both, so a list that ends early is a failure and not a silent stop. Matrices are
  // compared with a tolerance here; the exact bits have a test of their own.
  for (; a || b; a = a->GetNext(), b = b->GetNext()) {
    ASSERT_TRUE(a && b);
    SCOPED_TRACE(a->GetName().Std());
    EXPECT_EQ(a->GetType(), b->GetType());
    EXPECT_EQ(a->GetName(), b->GetName());
    EXPECT_NEAR((a->GetMl().v1 - b->GetMl().v1).GetLength(), 0.0, 1e-9);
    EXPECT_NEAR((a->GetMl().off - b->GetMl().off).GetLength(), 0.0, 1e-9);
    const BaseContainer* ca = a->GetDataInstance();
    const BaseContainer* cb = b->GetDataInstance();
    // Equal counts come first, so that the loop over `ca` can use the same indices in `cb`. The
    // ids must agree at each index, which also fixes the order of the entries.
    ASSERT_EQ(ca->GetCount(), cb->GetCount());
    for (LONG i = 0; i < ca->GetCount(); ++i) {
      const LONG id = ca->GetIndexId(i);
      ASSERT_EQ(cb->GetIndexId(i), id);
      if (ca->GetType(id) == DA_ALIASLINK) {
        // A link has to be looked up in its own document, because the two trees hold different
        // nodes. Comparing the stored values directly would compare nodes that can never be the
        // same.
        BaseList2D* la = ca->GetLink(id, d1);
        BaseList2D* lb = cb->GetLink(id, d2);
        // Both links must point somewhere or neither may. Only then is it allowed to ask one of
        // them for its name.
        ASSERT_EQ(la == nullptr, lb == nullptr) << id;
        if (la) {
          EXPECT_EQ(la->GetName(), lb->GetName()) << id;
        }
      } else if (ca->GetType(id) == CUSTOMDATATYPE_INEXCLUDE_LIST) {
        auto* la = static_cast<InExcludeData*>(ca->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
        auto* lb = static_cast<InExcludeData*>(cb->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
        ASSERT_EQ(la->GetObjectCount(), lb->GetObjectCount());
        for (LONG k = 0; k < la->GetObjectCount(); ++k) {
          EXPECT_EQ(la->ObjectFromIndex(d1, k)->GetName(), lb->ObjectFromIndex(d2, k)->GetName());
          EXPECT_EQ(la->GetFlags(k), lb->GetFlags(k));
        }
      } else {
        EXPECT_EQ(ca->GetData(id), cb->GetData(id)) << id;
      }
    }
    // Children are compared the same way, and two nodes without children end at once on two null
    // pointers. An ASSERT that fails further down returns from that level only; the walk above it
    // goes on.
    ExpectSameTree(d1, a->GetDown(), d2, b->GetDown());
  }
}

TEST_F(SceneLoaderTest, WrittenSceneLoadsBackTheSame) {
  // Starts from the scene that uses every kind of value, so the writer has to find a form for each
  // that the parser takes back.
  auto first = Load(kFullScene);
  ASSERT_TRUE(first);
  const std::string text = hostscene::WriteScene(first->GetDocument());
  auto second = Load(text);
  ASSERT_TRUE(second) << text;
  ExpectSameTree(first->GetDocument(), first->GetDocument()->GetFirstObject(), second->GetDocument(),
                 second->GetDocument()->GetFirstObject());
  EXPECT_EQ(second->GetDocument()->GetFps(), 25);
  EXPECT_EQ(second->GetMaxFrame(), 12);
  // A second writing gives the same text.
  EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);
  // Laid out as the JSON library lays out its own.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2) + "\n", text);
}

TEST_F(SceneLoaderTest, PolygonsAndPrimitivesLoadAndWriteBack) {
  auto first = Load(kGeometryScene);
  ASSERT_TRUE(first);
  // `Find` returns the general base class. The cast proves that the type name made an object of
  // the class that owns points and polygons.
  auto* sheet = dynamic_cast<PolygonObject*>(first->Find("sheet"));
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->GetPointCount(), 6);
  EXPECT_EQ(sheet->GetPointR()[5], Vector(2, 0, 1.5));
  ASSERT_EQ(sheet->GetPolygonCount(), 3);
  EXPECT_EQ(sheet->GetPolygonR()[1], CPolygon(1, 2, 5, 4));
  EXPECT_EQ(sheet->GetPolygonR()[2], CPolygon(0, 4, 5, 5));  // a triangle repeats its third corner
  EXPECT_EQ(first->Find("ball")->GetDataInstance()->GetReal(PRIM_SPHERE_RAD), 80.0);

  const std::string text = hostscene::WriteScene(first->GetDocument());
  auto second = Load(text);
  ASSERT_TRUE(second) << text;
  auto* again = dynamic_cast<PolygonObject*>(second->Find("sheet"));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->GetPointCount(), 6);
  ASSERT_EQ(again->GetPolygonCount(), 3);
  // Points are compared for exact equality: the writer has to print enough digits for each
  // coordinate to come back unchanged.
  for (LONG i = 0; i < 6; ++i) EXPECT_EQ(again->GetPointR()[i], sheet->GetPointR()[i]);
  for (LONG i = 0; i < 3; ++i) EXPECT_EQ(again->GetPolygonR()[i], sheet->GetPolygonR()[i]);
  EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);
  // The sphere stays a generator: its cache is a polygon object.
  BaseDocument* doc = second->GetDocument();
  // The passes are run before the cache is read, since the loader itself only stores the sphere's
  // parameters.
  doc->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
  auto* ball = static_cast<BaseObject*>(second->Find("ball"));
  EXPECT_EQ(ball->GetType(), Osphere);
  ASSERT_NE(dynamic_cast<PolygonObject*>(ball->GetCache()), nullptr);
  EXPECT_GT(static_cast<PolygonObject*>(ball->GetCache())->GetPolygonCount(), 0);
}

TEST_F(SceneLoaderTest, SplinesTakePointsSegmentsTypeAndClosingEmittersTheirParameters) {
  auto first = Load(kSplineScene);
  ASSERT_TRUE(first);
  auto* path = dynamic_cast<SplineObject*>(first->Find("path"));
  ASSERT_NE(path, nullptr);
  ASSERT_EQ(path->GetPointCount(), 5);
  EXPECT_EQ(path->GetPointR()[4], Vector(0, 10, 20));
  // The segments are counts of points and must add up to the whole: 3 + 2 covers the five points
  // of the path.
  EXPECT_EQ(path->GetSegments(), (std::vector<LONG>{3, 2}));
  // The file gives the type by its label "Smooth" and the closing by its display name, so both the
  // value and the key go through the description here.
  EXPECT_EQ(path->GetInterpolationType(), SPLINETYPE_SMOOTH);
  EXPECT_TRUE(path->IsClosed());
  auto* line = dynamic_cast<SplineObject*>(first->Find("line"));
  // Made from the numeric type 5101 with points and nothing else. It shows the defaults: linear,
  // open and a single segment that takes in both points.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->GetInterpolationType(), SPLINETYPE_LINEAR);
  EXPECT_FALSE(line->IsClosed());
  EXPECT_EQ(line->GetSegmentCount(), 1);
  const BaseContainer* em = first->Find("emitter")->GetDataInstance();
  EXPECT_EQ(em->GetReal(PARTICLEOBJECT_RATE), 60.0);
  EXPECT_EQ(em->GetReal(PARTICLEOBJECT_SPEED), 5.0);
  EXPECT_EQ(em->GetReal(PARTICLEOBJECT_LIFETIME), 10.0) << "the rest as Init left them";

  const std::string text = hostscene::WriteScene(first->GetDocument());
  auto second = Load(text);
  ASSERT_TRUE(second) << text;
  auto* again = dynamic_cast<SplineObject*>(second->Find("path"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetSegments(), path->GetSegments());
  EXPECT_TRUE(again->IsClosed());
  EXPECT_EQ(again->GetInterpolationType(), SPLINETYPE_SMOOTH);
  for (LONG i = 0; i < 5; ++i) EXPECT_EQ(again->GetPointR()[i], path->GetPointR()[i]);
  EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);
}

// The file's numbers for rotations and scales read back to the same matrix, bit for bit, and a
// second writing gives the same text: a round trip no longer drifts 10 to 10.000000000000002. Where
// no angles give the matrix back (at a pitch of 90 degrees heading and bank are one turn), the
// angles written the first time are the ones written from then on.
TEST_F(SceneLoaderTest, WrittenTransformsReadBackToTheSameBits) {
  // `exact` is false for a pitch of 90 degrees, where different pairs of heading and bank give the
  // same turn and the angles cannot be told apart from the matrix alone.
  struct Case {
    Vector rot, scale;
    bool exact;
  };
  for (const Case& c : {Case{Vector(10, 0, 0), Vector(1), true}, Case{Vector(33.3, -71.123456789, 190), Vector(2, 0.3, 7), true},
                        Case{Vector(0, 90, 45), Vector(1), false}, Case{Vector(-120, 12.5, 0.1), Vector(1, 1, 3), true}}) {
    SCOPED_TRACE(c.rot.x);
    auto vec = [](const Vector& v) {
      char text[128];
      // 17 significant digits are enough for any double to read back as the same value. Three
      // numbers of up to 24 characters with brackets and separators need 79 bytes with the closing
      // zero, so 128 is enough.
      std::snprintf(text, sizeof text, "[%.17g, %.17g, %.17g]", v.x, v.y, v.z);
      return std::string(text);
    };
    auto first = Load(R"({"objects": [{"id": "n", "type": "Null", "pos": [1, 2, 3], "rot": )" + vec(c.rot) +
                      R"(, "scale": )" + vec(c.scale) + "}]}");
    ASSERT_TRUE(first);
    Matrix m = static_cast<BaseObject*>(first->Find("n"))->GetMl();
    std::string text = hostscene::WriteScene(first->GetDocument());
    auto second = Load(text);
    ASSERT_TRUE(second) << text;
    // For the case without an exact answer the first reload becomes the reference: its matrix and
    // its text are taken, and it is the second round that must bring back the same bits. `m` is a
    // copy, so replacing the scene it came from does not touch it.
    if (!c.exact) {
      m = static_cast<BaseObject*>(second->Find("n"))->GetMl();
      text = hostscene::WriteScene(second->GetDocument());
      second = Load(text);
      ASSERT_TRUE(second) << text;
    }
    const Matrix again = static_cast<BaseObject*>(second->Find("n"))->GetMl();
    // Compared with `==` and without a tolerance, since a small error here would grow with every
    // save and load.
    EXPECT_TRUE(again == m) << text;
    EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);
  }
  // Angles a user writes come back as written.
  auto scene = Load(R"({"objects": [{"id": "n", "type": "Null", "rot": [10, 20, 30], "scale": [2, 2, 2]}]})");
  ASSERT_TRUE(scene);
  std::string text = hostscene::WriteScene(scene->GetDocument());
  // Spaces and line breaks are taken out, so the check depends on the numbers and not on how the
  // writer breaks an array over lines.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }), text.end());
  EXPECT_NE(text.find("\"rot\":[10.0,20.0,30.0]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"scale\":[2.0,2.0,2.0]"), std::string::npos) << text;
}

// Animation, actions and video posts go into a document and come back out of it: the document
// plays as the file does and writes the same file.
TEST_F(SceneLoaderTest, DocumentsCarryAnimationActionsAndVideoPosts) {
  // Uses each kind of track and action: position, rotation, a real and a check box with keys, then
  // a set with a link, a press by symbol, a press by number and a menu. 4242 names no button of
  // the description and so has to come back as a plain number.
  const std::string original = R"({
    "document": { "fps": 30, "minFrame": 0, "maxFrame": 10 },
    "objects": [ { "id": "n", "type": "Loader Node", "children": [ { "id": "m", "type": "Loader Node" } ] } ],
    "animation": { "n": { "pos": [[0, [0, 10, 0]], [10, [0, 20, 0]]], "rot": [[0, [0, 0, 0]], [10, [90, 0, 0]]],
                          "LN_SIZE": [[0, 1], [4, 2]], "LN_ON": [[0, true], [3, false]] } },
    "actions": [ { "frame": 2, "object": "m", "set": { "LN_LABEL": "changed", "LN_TARGET": { "link": "n" } } },
                 { "frame": 2, "object": "n", "press": "LN_RESET" },
                 { "frame": 3, "object": "n", "press": 4242 },
                 { "frame": 3, "object": "m", "menu": true } ],
    "render": { "width": 64, "height": 48,
                "videoPosts": [ { "type": "Loader Post", "name": "Post", "params": { "LN_SIZE": 0.25 } } ] } })";
  auto first = Load(original);
  ASSERT_TRUE(first);
  // Starts with an entry in it, so the check after writing also proves that the writer empties the
  // list and does not only add to it.
  std::vector<std::string> leftOut = {"?"};
  const std::string text = hostscene::WriteScene(first->GetDocument(), &leftOut);
  EXPECT_TRUE(leftOut.empty());
  for (const char* part : {"\"animation\"", "\"LN_SIZE\"", "\"actions\"", "\"press\": \"LN_RESET\"",
                           "\"press\": 4242", "\"menu\": true", "\"videoPosts\"", "\"Loader Post\""})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  const std::string file = ::testing::TempDir() + "/carried.doc";
  auto loaded = Reload(first->GetDocument(), file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetTracks().size(), first->GetTracks().size());
  EXPECT_EQ(loaded->GetActions().size(), first->GetActions().size());
  // Equal text covers what the two counts above do not: frames, keys, values and the symbols used
  // for them.
  EXPECT_EQ(hostscene::WriteScene(loaded->GetDocument()), text);
  // Both play alike.
  BaseDocument* docs[] = {first->GetDocument(), loaded->GetDocument()};
  Scene* scenes[] = {first.get(), loaded.get()};
  // Frame 0 lies before the actions, 2 and 3 run them, and 7 lies between keys with nothing of its
  // own to run.
  for (LONG frame : {0, 2, 3, 7}) {
    SCOPED_TRACE(frame);
    for (Scene* sc : scenes) sc->SetFrame(frame);
    auto* n0 = static_cast<BaseObject*>(docs[0]->GetFirstObject());
    auto* n1 = static_cast<BaseObject*>(docs[1]->GetFirstObject());
    EXPECT_TRUE(n0->GetMl() == n1->GetMl());
    EXPECT_EQ(n0->GetDataInstance()->GetReal(1000), n1->GetDataInstance()->GetReal(1000));
    EXPECT_EQ(n0->GetDataInstance()->GetLong(1002), n1->GetDataInstance()->GetLong(1002));
    EXPECT_EQ(n0->GetDown()->GetDataInstance()->GetString(1004), n1->GetDown()->GetDataInstance()->GetString(1004));
    // The link set by the action at frame 2 stays in place at 3 and 7, since values that are set
    // are not undone later. It is resolved in the loaded document and must lead to that document's
    // own "n", not to the node of the scene it was saved from.
    EXPECT_EQ(n1->GetDown()->GetDataInstance()->GetLink(1005, docs[1]), frame >= 2 ? n1 : nullptr);
  }
}

// Stored animation a document cannot play is left out with one line; the rest plays.
TEST_F(SceneLoaderTest, DocumentAnimationThatCannotPlayIsLeftOut) {
  auto scene = Load(R"({"objects": [{"id": "n", "type": "Loader Node", "tags": [{"id": "t", "type": "Loader Tag"}]}],
                       "animation": {"n": {"LN_SIZE": [[0, 1], [4, 2]]}}})");
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  // The document keeps its animation in this container: entry 1 holds the tracks and entry 2 the
  // actions. The pointer leads into the live document, so what the test changes through it is what
  // gets saved.
  BaseContainer* stored = doc->GetDataInstance()->GetContainerInstance('scna');
  ASSERT_TRUE(stored);
  // Copied by value to serve as a pattern. In a track, entry 2 is the node, 3 the channel and 5
  // the keys; the helper below replaces those and leaves the rest as the loader wrote it.
  BaseContainer good = *stored->GetContainerInstance(1)->GetContainerInstance(1);
  auto track = [&](LONG channel, BaseList2D* node, const std::vector<std::pair<LONG, GeData>>& keys) {
    BaseContainer e = good;
    e.SetLong(3, channel);
    e.SetData(2, GeData(node));
    BaseContainer k;
    // Keys lie flat in the container, frame and value by turns under ids counted from 1.
    // `GetCount() + 1` is the next free id, so the keys (4, 1.0) and (2, 2.0) become the entries 1
    // = 4, 2 = 1.0, 3 = 2, 4 = 2.0.
    for (const auto& [frame, value] : keys) {
      k.SetLong(k.GetCount() + 1, frame);
      k.SetData(k.GetCount() + 1, value);
    }
    e.SetContainer(5, k);
    return e;
  };
  BaseTag* tag = doc->GetFirstObject()->GetFirstTag();
  // Each track breaks one rule, so none of them can hide behind another. These five and the action
  // below make the six that the console line counts.
  const std::vector<BaseContainer> bad = {
      track(0, tag, {{0, GeData(Vector(1))}}),                              // a position of a tag
      track(3, doc->GetFirstObject(), {{4, GeData(1.0)}, {2, GeData(2.0)}}),  // keys out of order
      track(3, doc->GetFirstObject(), {{0, GeData(String("x"))}}),          // a value keys cannot hold
      track(9, doc->GetFirstObject(), {{0, GeData(1.0)}}),                  // no such channel
      track(3, nullptr, {{0, GeData(1.0)}}),                                // no node
  };
  BaseContainer tracks;
  // The good track goes first and must be the one that survives: bad neighbours may not take it
  // with them.
  tracks.SetContainer(1, good);
  for (const BaseContainer& e : bad) tracks.SetContainer(tracks.GetCount() + 1, e);
  BaseContainer action;
  action.SetLong(3, 7);  // no such kind
  action.SetData(2, GeData(static_cast<BaseList2D*>(doc->GetFirstObject())));
  BaseContainer actions;
  actions.SetContainer(1, action);
  stored->SetContainer(1, tracks);
  stored->SetContainer(2, actions);

  const std::string file = ::testing::TempDir() + "/unplayable.doc";
  auto loaded = Reload(doc, file);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->GetTracks().size(), 1u);
  EXPECT_TRUE(loaded->GetActions().empty());
  const std::vector<std::string> lines = hostimpl::ConsoleLines();
  // One line for all six, where a value that is wrong inside a playable track gets a line of its
  // own in the next test.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("left out 6 animation tracks or actions"), std::string::npos) << lines[0];
  // Frame 2 lies halfway between the keys 1 and 2 of the surviving track, so 1.5 is expected.
  loaded->SetFrame(2);
  EXPECT_EQ(loaded->GetDocument()->GetFirstObject()->GetDataInstance()->GetReal(1000), 1.5);
  // Nor can a scene file hold them.
  std::vector<std::string> leftOut;
  hostscene::WriteScene(loaded->GetDocument(), &leftOut);
  // The number of dropped entries is still known after the reload, so writing a scene file from
  // the loaded document names them again and does not pass them over.
  EXPECT_EQ(leftOut, std::vector<std::string>{"animation tracks or actions the document cannot play: 6"});
}

// A document's stored keys and `set` values pass the check a scene file's do: a value outside the
// range is set into it, one that is not finite, of another type or outside its labels is left out;
// one line each, and what plays stays inside the range.
TEST_F(SceneLoaderTest, DocumentTracksAndActionsPassTheFilesChecks) {
  auto scene = Load(R"({"document": {"maxFrame": 10}, "objects": [{"id": "n", "type": "Loader Node"}],
                       "animation": {"n": {"LN_SIZE": [[0, 1], [4, 2]]}}})");
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  BaseList2D* n = scene->Find("n");
  BaseContainer* stored = doc->GetDataInstance()->GetContainerInstance('scna');
  ASSERT_TRUE(stored);
  // A copy and not a reference, because the container it comes from is replaced further down by
  // the tracks built from this pattern.
  const BaseContainer good = *stored->GetContainerInstance(1)->GetContainerInstance(1);
  const Real nan = std::nan(""), inf = HUGE_VAL;
  // The same flat layout of number and value serves keys (frame, value) and set values (parameter
  // id, value), so one helper builds both.
  auto pairs = [](const std::vector<std::pair<LONG, GeData>>& list) {
    BaseContainer c;
    for (const auto& [number, value] : list) {
      c.SetLong(c.GetCount() + 1, number);
      c.SetData(c.GetCount() + 1, value);
    }
    return c;
  };
  // Channel 3 drives the parameter whose id stands in entry 4, and channel 0 the position, for
  // which the id is not needed and 0 is passed.
  auto track = [&](LONG channel, LONG param, const std::vector<std::pair<LONG, GeData>>& keys) {
    BaseContainer e = good;
    e.SetLong(3, channel);
    e.SetLong(4, param);
    e.SetContainer(5, pairs(keys));
    return e;
  };
  BaseContainer tracks, actions;
  // The first track keeps both keys, one of them moved to 1000. The second, third and fifth lose
  // the key at frame 0 and keep the other. The fourth has a single key of the wrong type, loses it
  // and is then dropped as a whole, so four tracks remain.
  for (const BaseContainer& e :
       {track(3, 1013, {{0, GeData(LONG(MAXLONGl))}, {4, GeData(LONG(5))}}),   // clamped
        track(3, 1014, {{0, GeData(nan)}, {2, GeData(Real(3))}}),               // NaN left out
        track(3, ID_BASEOBJECT_VISIBILITY_RENDER, {{0, GeData(LONG(MINLONGl))}, {1, GeData(LONG(1))}}),
        track(3, 1013, {{0, GeData(Real(3.5))}}),                               // a real for an integer
        track(0, 0, {{0, GeData(Vector(0, inf, 0))}, {3, GeData(Vector(0, 1, 0))}})})
    tracks.SetContainer(tracks.GetCount() + 1, e);
  BaseContainer action;
  action.SetData(2, GeData(n));
  // Kind 0 is a set action, entry 6 is its frame and entry 5 holds its values. Of the three below
  // only Steps survives, moved from -5 to 1; an infinite value and an unknown label are left out
  // and not replaced.
  action.SetLong(3, 0);
  action.SetLong(6, 2);
  action.SetContainer(5, pairs({{1016, GeData(-inf)}, {1013, GeData(LONG(-5))}, {ID_BASEOBJECT_VISIBILITY_RENDER, GeData(LONG(7))}}));
  actions.SetContainer(1, action);
  stored->SetContainer(1, tracks);
  stored->SetContainer(2, actions);

  const std::string file = ::testing::TempDir() + "/hostile_values.doc";
  auto loaded = Reload(doc, file);
  ASSERT_TRUE(loaded);
  const std::string head = "Document \"" + file + "\": ";
  const std::string labels = "takes one of 0 = \"On\", 1 = \"Off\", 2 = \"Default\", not the number ";
  // Tracks come first in the order they are stored, then the action, then one closing line for the
  // track that was left with no key. Each message ends with what became of the item: moved to a
  // limit, key left out or value left out.
  EXPECT_EQ(hostimpl::ConsoleLines(),
            (std::vector<std::string>{
                head + "object \"n\": parameter \"Steps\" (1013): 2147483647 is above its maximum 1000; set to 1000 (the key at frame 0)",
                head + "object \"n\": parameter \"Rate\" (1014) takes finite numbers, not the number nan (the key at frame 0); the key is left out",
                head + "object \"n\": parameter \"Visible in Renderer\" (902) " + labels + "-2147483648 (the key at frame 0); the key is left out",
                head + "object \"n\": parameter \"Steps\" (1013) does not take the number 3.5 (the key at frame 0); the key is left out",
                head + "object \"n\": \"pos\" takes finite numbers, not the vector [0, inf, 0] (the key at frame 0); the key is left out",
                head + "action at frame 2 on \"n\": parameter \"Floor\" (1016) takes finite numbers, not the number -inf; the value is left out",
                head + "action at frame 2 on \"n\": parameter \"Steps\" (1013): -5 is below its minimum 1; set to 1",
                head + "action at frame 2 on \"n\": parameter \"Visible in Renderer\" (902) " + labels + "7; the value is left out",
                "Document: left out 1 animation tracks or actions that name no node of the document or hold values they cannot play"}));
  ASSERT_EQ(loaded->GetTracks().size(), 4u);
  ASSERT_EQ(loaded->GetActions().size(), 1u);
  EXPECT_EQ(loaded->GetActions()[0].values.size(), 1u);
  BaseList2D* m = loaded->GetDocument()->GetFirstObject();
  // Frame 2 also runs the action, which sets Steps itself. The checks ask only that the value lies
  // inside its range, so they hold whether the track or the action had the last word.
  for (LONG frame : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(frame);
    loaded->SetFrame(frame);
    const BaseContainer* bc = m->GetDataInstance();
    EXPECT_GE(bc->GetLong(1013), 1);
    EXPECT_LE(bc->GetLong(1013), 1000);
    // A single key is left, at frame 2, and its value holds before and after it. The same goes for
    // the position and the visibility choice, whose remaining keys must rule every frame of the
    // loop.
    EXPECT_EQ(bc->GetReal(1014), 3.0);
    EXPECT_EQ(bc->GetLong(ID_BASEOBJECT_VISIBILITY_RENDER), 1);
    EXPECT_TRUE(std::isfinite(bc->GetReal(1016)));
    EXPECT_EQ(static_cast<BaseObject*>(m)->GetMl().off, Vector(0, 1, 0));
  }
  // A scene file of it holds what plays, and names what it left out.
  std::vector<std::string> leftOut;
  const std::string text = hostscene::WriteScene(loaded->GetDocument(), &leftOut);
  // Entries are grouped by reason, one string for each reason. Within a group the node's name
  // comes first, then the parameter id or "pos", then the frame.
  EXPECT_EQ(leftOut, (std::vector<std::string>{
                         "animation keys and set values outside what their parameters take: \"n\" 902 at frame 0, \"n\" "
                         "1013 at frame 0, \"n\" 902 at frame 2",
                         "animation tracks or actions the document cannot play: 1",
                         "values that are not finite numbers: \"n\" 1014 at frame 0, \"n\" pos at frame 0, \"n\" 1016 at frame 2"}));
  EXPECT_TRUE(Load(text));
}

// A choice has no value between its labels: its keys hold until the next.
TEST_F(SceneLoaderTest, AChoicesKeysHoldUntilTheNext) {
  auto scene = Load(R"({"document": {"maxFrame": 10}, "objects": [{"id": "n", "type": "Loader Node"}],
      "animation": {"n": {"ID_BASEOBJECT_VISIBILITY_RENDER": [[0, 0], [10, 2]], "LN_STEPS": [[0, 1], [10, 3]]}}})");
  ASSERT_TRUE(scene);
  const BaseContainer* bc = scene->Find("n")->GetDataInstance();
  // Steps goes from 1 to 3 over ten frames: 1 + 2 * 0.6 = 2.2 rounds to 2 and 1 + 2 * 0.9 = 2.8
  // rounds to 3. The choice stays at 0 through frame 9 and jumps to 2 at its key, without passing
  // through 1, which would be another label.
  for (auto [frame, choice, steps] : {std::tuple{0, 0, 1}, {6, 0, 2}, {9, 0, 3}, {10, 2, 3}}) {
    SCOPED_TRACE(frame);
    scene->SetFrame(frame);
    EXPECT_EQ(bc->GetLong(ID_BASEOBJECT_VISIBILITY_RENDER), choice);
    EXPECT_EQ(bc->GetLong(1013), steps);
  }
}

// JSON has no number for NaN or infinity: a scene file leaves such values out and says so, so that
// what it writes loads.
TEST_F(SceneLoaderTest, NumbersThatAreNotFiniteAreLeftOutOfTheFile) {
  auto scene = Load(R"({"document": {"maxFrame": 4}, "objects": [{"id": "n", "type": "Loader Node"}],
                       "animation": {"n": {"LN_SIZE": [[0, 1], [4, 2]]}}})");
  ASSERT_TRUE(scene);
  auto* n = static_cast<BaseObject*>(scene->Find("n"));
  // These values are written straight into the loaded document, so no check of the loader has seen
  // them and the writer is the one that must catch them.
  n->GetDataInstance()->SetReal(1000, std::nan(""));
  n->GetDataInstance()->SetVector(1003, Vector(1, -HUGE_VAL, 0));
  // Only one coordinate of the position is spoiled. The report names "pos" alone, so rotation and
  // scale are still written.
  Matrix m;
  m.off.x = std::nan("");
  n->SetMl(m);
  // Leads through the stored animation: entry 1 is the tracks, 1 again the first track, and 5 its
  // keys.
  BaseContainer* keys = scene->GetDocument()->GetDataInstance()->GetContainerInstance('scna')->GetContainerInstance(1)
                            ->GetContainerInstance(1)->GetContainerInstance(5);
  keys->SetData(4, GeData(Real(HUGE_VAL)));  // the value of the key at frame 4
  std::vector<std::string> leftOut;
  const std::string text = hostscene::WriteScene(scene->GetDocument(), &leftOut);
  // A single string lists all the places, first the node's own position and parameters and then
  // the keys with their frames.
  EXPECT_EQ(leftOut, (std::vector<std::string>{"values that are not finite numbers: \"n\" pos, \"n\" 1000, \"n\" 1003, "
                                               "\"n\" 1000 at frame 4"}));
  EXPECT_TRUE(Load(text));
}

// Loading is linear in the keys and actions: a hundred thousand keys and ten thousand actions, from
// a scene file and from its document, load in a moment (the bound is only against a hang: a load
// quadratic in the keys took most of a minute).
TEST_F(SceneLoaderTest, AHundredThousandKeysLoadInLinearTime) {
  // At these sizes a step that searches through all earlier keys for each new one would dominate
  // the time, while linear work stays far below the limit checked further down.
  constexpr int kCount = 100000, kActions = 10000;
  std::string text = R"({"document": {"maxFrame": 10}, "objects": [{"id": "n", "type": "Loader Node"}],
                         "animation": {"n": {"LN_STEPS": [)";
  // `1 + i % 999` stays between 1 and 999, inside the range of Steps, so no key is clamped and the
  // time is not spent on printing console lines.
  for (int i = 0; i < kCount; ++i) text += (i ? ",[" : "[") + std::to_string(i) + "," + std::to_string(1 + i % 999) + "]";
  text += R"(]}}, "actions": [)";
  for (int i = 0; i < kActions; ++i) text += std::string(i ? "," : "") + R"({"frame":)" + std::to_string(i) + R"(,"object":"n","set":{"LN_RATE":1}})";
  text += "]}";
  // Taken after the text has been put together, so only parsing, saving and loading count against
  // the limit.
  const auto started = std::chrono::steady_clock::now();
  auto scene = Load(text);
  ASSERT_TRUE(scene);
  const std::string file = ::testing::TempDir() + "/many_keys.doc";
  auto loaded = Reload(scene->GetDocument(), file);
  ASSERT_TRUE(loaded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_EQ(loaded->GetTracks().size(), 1u);
  EXPECT_EQ(loaded->GetTracks()[0].keys.size(), size_t(kCount));
  EXPECT_EQ(loaded->GetActions().size(), size_t(kActions));
  // `maxFrame` is 10 in this scene, yet the last key at frame 99999 can still be played: the frame
  // range does not limit `SetFrame`. 99999 % 999 is 99, so the value expected is 100.
  loaded->SetFrame(kCount - 1);
  EXPECT_EQ(loaded->GetDocument()->GetFirstObject()->GetDataInstance()->GetLong(1013), 1 + (kCount - 1) % 999);
}

// A stop ends a load between its steps, asked before it begins or while it runs, for a scene file
// and for a document; nothing of the scene remains.
TEST_F(SceneLoaderTest, AStopEndsALoad) {
  std::string text = R"({"document": {"maxFrame": 10}, "objects": [{"id": "n", "type": "Loader Node"}],
                         "animation": {"n": {"LN_SIZE": [)";
  for (int i = 0; i < 5000; ++i) text += (i ? ",[" : "[") + std::to_string(i) + ",1]";
  text += "]}}}";
  auto scene = Load(text);
  ASSERT_TRUE(scene);
  // Saved directly and not through `Reload`, because that helper expects the load to succeed and
  // this one must be stopped.
  const std::string file = ::testing::TempDir() + "/stopped.doc";
  ASSERT_TRUE(SaveDocument(scene->GetDocument(), Filename(file.c_str()), 0, FORMAT_SCENE));
  // Destroyed before the stopped loads, so that its node does not count when `live` is compared
  // with 0 below.
  scene.reset();
  // No thread is started on this object: it only carries the request to stop, which the loader
  // looks for while it works.
  BaseThread stop;
  stop.End(FALSE);
  std::string error;
  // `ParseScene` is called directly because `Load` has no parameter for the stop.
  EXPECT_FALSE(ParseScene(text, "scene.json", &error, &stop));
  EXPECT_EQ(error, "scene.json: loading stopped: a stop was asked for");
  EXPECT_FALSE(hostscene::LoadSceneOrDocument(Filename(file.c_str()), &error, &stop));
  // A stopped load gives its own message under the name of the file, so a caller can tell it from
  // a file that is wrong.
  EXPECT_EQ(error, file + ": loading stopped: a stop was asked for");
  std::remove(file.c_str());
  EXPECT_EQ(LoaderNode::live, 0);

  // While it runs: a file that takes seconds to load, stopped after 20 ms, ends soon after.
  std::string longer = R"({"objects": [{"id": "n", "type": "Loader Node"}], "animation": {"n": {"LN_SIZE": [)";
  for (int i = 0; i < 300000; ++i) longer += (i ? ",[" : "[") + std::to_string(i) + ",1]";
  longer += "]}}}";
  BaseThread running;
  // Written by the stopper thread and read here only after `join`, which is what makes the access
  // from two threads well defined.
  std::chrono::steady_clock::time_point asked;
  std::thread stopper([&running, &asked] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asked = std::chrono::steady_clock::now();
    running.End(FALSE);
  });
  EXPECT_FALSE(ParseScene(longer, "long.json", &error, &running));
  const auto ended = std::chrono::steady_clock::now();
  // Joined before `asked` is read and before `running` goes out of scope, since the thread refers
  // to both.
  stopper.join();
  EXPECT_EQ(error, "long.json: loading stopped: a stop was asked for");
  EXPECT_LT(ended - asked, std::chrono::seconds(5));  // only against a load that ignores it
  EXPECT_EQ(LoaderNode::live, 0);
}

// What a scene file cannot hold is named, one line for each kind.
TEST_F(SceneLoaderTest, WhatTheFileCannotHoldIsNamedOneLineEach) {
  // Begins with a scene the writer can hold in full. Every item expected below comes from the
  // edits that follow.
  auto scene = Load(R"({"objects": [{"id": "a", "type": "Loader Node"}, {"id": "b", "type": "Loader Node"},
                                    {"id": "c", "type": "Null"}]})");
  ASSERT_TRUE(scene);
  BaseDocument* doc = scene->GetDocument();
  auto* a = static_cast<BaseObject*>(scene->Find("a"));
  auto* b = static_cast<BaseObject*>(scene->Find("b"));
  // A matrix here and a time on "b" are two types that no parameter of a scene file can carry.
  // They share one string in the report, since the reason is the same.
  a->GetDataInstance()->SetMatrix(1100, Matrix());
  b->GetDataInstance()->SetTime(1101, BaseTime(1.0));
  b->SetDeformMode(FALSE);
  a->InsertShader(BaseShader::Alloc(Xmix), nullptr);
  doc->GetDataInstance()->SetBool(DOCUMENT_LINEARWORKFLOW, TRUE);
  doc->GetActiveRenderData()->GetDataInstance()->SetLong(7777, 3);
  std::vector<std::string> leftOut;
  const std::string text = hostscene::WriteScene(doc, &leftOut);
  EXPECT_FALSE(text.empty());
  // The order is fixed: document settings, render settings, then what concerns the objects.
  // Settings without a form in the file are named by their numeric id.
  const std::vector<std::string> expected = {
      "document settings: " + std::to_string(DOCUMENT_LINEARWORKFLOW),
      "render settings beside the width and height: 7777",
      "that objects are switched off: \"b\"",
      "the shaders of objects: \"a\"",
      "values of types a scene file cannot hold: \"a\" 1100, \"b\" 1101",
  };
  EXPECT_EQ(leftOut, expected);
}

TEST_F(SceneLoaderTest, MissingFileIsAnError) {
  std::string error;
  // The message must hold the path, as there is no text whose line or column could be named.
  EXPECT_FALSE(hostscene::LoadScene(Filename("/nonexistent/scene.json"), &error));
  EXPECT_NE(error.find("/nonexistent/scene.json"), std::string::npos) << error;
}

// Any bytes give a scene or one error line naming the file; a scene that loads also plays and writes.
// A failing mutant reproduces alone with HOSTKIT_MUTANT=<index>.
TEST_F(SceneLoaderTest, MutatedScenesLoadOrFailCleanly) {
  // A fixed seed makes a mutant depend on its index alone, so a failing index can be run again.
  // Changing the seed or the corpus can turn the same index into another text.
  constexpr std::uint64_t kSeed = 0x5ce7e15eedull;
  constexpr int kMutants = 3000;
  // Each text leads the mutations into another part of the loader: values and links, keys and
  // actions, nesting, geometry, splines, materials, clones, ranges and graphs. A new feature of
  // the format is reached here only if a text uses it.
  const std::vector<std::string> corpus = {
      kFullScene,
      R"({"document": {"fps": 30, "minFrame": 0, "maxFrame": 10},
          "objects": [{"id": "n", "type": "Loader Node", "params": {"1000": 2.5, "1001": 3}}],
          "animation": {"n": {"pos": [[0, [0, 1, 0]], [10, [0, 2, 0]]], "1001": [[0, 1], [5, 9]]}},
          "actions": [{"frame": 1, "object": "n", "set": {"1000": 1}}, {"frame": 2, "object": "n", "press": 1516}]})",
      R"({"objects": [{"id": "a", "type": "Null", "children": [{"type": "Null", "children": [{"type": "Null"}]}]}]})",
      kGeometryScene,
      kSplineScene,
      R"({"materials": [{"id": "m", "type": "Material", "params": {"2000": [1, 0, 0]}}],
          "objects": [{"id": "c", "type": "Cube", "params": {"1100": [10, 20, 30]},
                       "tags": [{"type": "Texture", "params": {"1010": {"link": "m"}}}]}],
          "animation": {"c": {"1100": [[0, [1, 1, 1]], [4, [2, 2, 2]]]}}})",
      // A grid cloner with a clone selection over a sphere.
      R"({"objects": [{"id": "c", "type": "Cloner", "params": {"1000": 1, "1003": [2, 1, 2], "1004": [10, 10, 10]},
          "tags": [{"type": "Clone Selection", "params": {"1000": "0, 2-3"}}], "children": [{"type": "Sphere"}]}]})",
      // Ranged values at their limits and beyond, set, edited and keyed.
      R"({"document": {"maxFrame": 4},
          "objects": [{"id": "n", "type": "Loader Node",
                       "params": {"LN_STEPS": 1000, "LN_RATE": 10, "LN_BOX": [10, 20, 30], "LN_FLOOR": -1}},
                      {"id": "m", "type": "Loader Node",
                       "params": {"LN_STEPS": 2147483647, "LN_RATE": -1e300, "LN_BOX": [-1, 1e300, 31], "LN_FLOOR": -2}}],
          "animation": {"n": {"LN_STEPS": [[0, 1], [3, 1001]], "LN_BOX": [[0, [0, 0, 0]], [4, [11, -20, 30]]]}},
          "actions": [{"frame": 1, "object": "m", "set": {"LN_RATE": 0, "LN_STEPS": -2147483648}}]})",
      // A graph with every built-in operator, ports by id, symbol and name, and a multi-input.
      R"({"objects": [{"id": "h", "type": "Null", "tags": [{"id": "g", "type": "XPresso", "params": {"1000": 3000},
          "graph": {"nodes": [{"id": "c", "type": "Constant", "params": {"1001": 2.5, "1002": [1, 2, 3]}},
                              {"id": "o", "type": "Object", "params": {"1000": {"link": "h"}}},
                              {"id": "r", "type": 1001302, "ports": ["1001", "GV_RECORD_REAL"]}],
                    "connections": [["c.1001", "r.1001"], ["c.GV_CONST_INTEGER", "r.@Bool"],
                                    ["o.1000", "r.1005"], ["o.1001", "r.1002"]]}}]}]})",
  };
  // Whatever a ranged value of the file becomes, the node holds it inside its range.
  auto inRange = [](const BaseList2D* node) {
    // Steps is the one range that excludes 0, so an absent value is read with the default 1;
    // otherwise a node that never set it would fail. A NaN fails every comparison and so counts as
    // out of range.
    const BaseContainer* bc = node->GetDataInstance();
    const Vector box = bc->GetVector(1015);
    return bc->GetLong(1013, 1) >= 1 && bc->GetLong(1013, 1) <= 1000 && bc->GetReal(1014) >= 0.0 &&
           bc->GetReal(1014) <= 10.0 && box.x >= 0 && box.x <= 10 && box.y >= 0 && box.y <= 20 && box.z >= 0 &&
           box.z <= 30 && bc->GetReal(1016) >= -1.0;
  };
  // A lambda cannot name itself, so it receives itself as `self`, and the return type is spelled
  // out because it calls itself before any return. Siblings are taken in a loop and children by
  // recursion, which the loader's limit on nesting keeps bounded.
  auto allInRange = [&](BaseObject* op, auto& self) -> bool {
    for (; op; op = op->GetNext())
      if ((op->GetType() == kNodeId && !inRange(op)) || !self(op->GetDown(), self)) return false;
    return true;
  };
  int clamped = 0;
  // Negative when no single mutant was asked for. Otherwise the loop runs from that index to the
  // one after it, that is exactly once.
  const int only = hostkit::MutantToReproduce();
  for (int i = only >= 0 ? only : 0; i < (only >= 0 ? only + 1 : kMutants); ++i) {
    const std::string text = hostkit::Mutant(corpus, kSeed, i);
    std::string error;
    hostimpl::ClearLogs();
    auto scene = ParseScene(text, "mutant.json", &error);
    if (!scene) {
      // ASSERT ends the test at the first mutant that breaks the rule. With thousands of them,
      // going on would bury the index that is needed to run it again.
      ASSERT_EQ(error.rfind("mutant.json: ", 0), 0u) << "mutant " << i << ": " << error;
      ASSERT_EQ(error.find('\n'), std::string::npos) << "mutant " << i;
      continue;
    }
    // A scene that loads may still have printed lines, for instance about clamped values, and each
    // of those must name the file as an error does.
    for (const std::string& line : hostimpl::ConsoleLines()) {
      ASSERT_EQ(line.rfind("mutant.json: ", 0), 0u) << "mutant " << i << ": " << line;
      // Adds 1 for each line that reports a value moved to its limit. The total is judged after
      // the loop.
      clamped += line.find("; set to ") != std::string::npos;
    }
    ASSERT_TRUE(allInRange(scene->GetDocument()->GetFirstObject(), allInRange)) << "mutant " << i;
    // The scene's own first and last frame may themselves be mutated. The ends of the integer
    // range try the arithmetic between keys with extreme distances, and 1 and 3 are frames at
    // which texts of the corpus have actions or keys.
    for (LONG frame : {scene->GetMinFrame(), scene->GetMaxFrame(), MAXLONGl, MINLONGl, LONG(1), LONG(3)}) {
      scene->SetFrame(frame);
      ASSERT_TRUE(allInRange(scene->GetDocument()->GetFirstObject(), allInRange)) << "mutant " << i << ", frame " << frame;
    }
    EXPECT_FALSE(hostscene::WriteScene(scene->GetDocument()).empty()) << "mutant " << i;
    // A graph that loads also runs.
    for (BaseObject* op = scene->GetDocument()->GetFirstObject(); op; op = op->GetNext())
      if (GvNodeMaster* m = GvGetNodeMaster(op->GetTag(Texpresso))) m->Execute(scene->GetDocument());
  }
  // Judged only in a full run, since one mutant cannot reach ten. It guards the test itself: if
  // changes to the corpus or the mutations stopped producing values out of range, the range checks
  // above would pass without having tested anything.
  if (only < 0) {
    EXPECT_GE(clamped, 10) << "the out-of-range class is exercised";
  }
  // Each scene is destroyed at the end of its turn of the loop and each refused one inside the
  // parser, so nodes still alive here were lost on one of those two ways.
  EXPECT_EQ(LoaderNode::live, 0);
}

}  // namespace

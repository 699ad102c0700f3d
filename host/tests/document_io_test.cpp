/*
 * Saves documents to files or memory, loads them back and compares what arrives, then feeds the
 * loader damaged, foreign and mutated bytes. Small plug-in types registered once for the suite
 * write and read their own data blocks, which shows how the loader treats disk levels, links and
 * failing plug-ins. The fixture gives each test a fresh source document, a private folder and
 * cleared logs, and it frees the loaded documents handed to Keep. Failures are judged by a null or
 * false result together with the console line, so the logs have to be cleared before a step whose
 * message is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/host.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/mutation.h"
#include "hostscene/scene_loader.h"

namespace {

namespace fs = std::filesystem;
using hostimpl::NodeKind;

// ---- plug-in data of the test types

constexpr LONG kLevel26055 = 1998101;
constexpr LONG kLevel25999 = 1998102;
constexpr LONG kLinkReader = 1998103;
constexpr LONG kHook = 1998104;
constexpr LONG kTag = 1998105;
constexpr LONG kVanishing = 1998106;
constexpr LONG kFailingRead = 1998107;
constexpr LONG kFailingWrite = 1998108;
constexpr LONG kUnknown = 1998999;  // never registered

// Writes a value and more than it reads back; reads the value only from level 26000 on, as the node
// base reads its particles.
struct LevelData : ObjectData {
  LONG value = -1;
  LONG levelSeen = -1;
  // The trailing string is never read back, so a loader that does not skip to the end of the block
  // would start the next node in the wrong place.
  Bool Write(GeListNode*, HyperFile* hf) override { return hf->WriteLong(value) && hf->WriteString("newer data"); }
  Bool Read(GeListNode*, HyperFile* hf, LONG level) override {
    levelSeen = level;
    // Below 26000 this succeeds without reading, so value keeps its initial -1 and a test can tell
    // "not read" from "read".
    return level < 26000 || hf->ReadLong(&value);
  }
};

// Keeps links in its own block.
struct LinkReaderData : ObjectData {
  // The two members cover both ways a plug-in can store a link: as a bare value and inside a
  // container.
  GeData link;
  BaseContainer bc;
  Bool Write(GeListNode*, HyperFile* hf) override { return hf->WriteGeData(link) && hf->WriteContainer(bc); }
  Bool Read(GeListNode*, HyperFile* hf, LONG) override { return hf->ReadGeData(&link) && hf->ReadContainer(&bc, TRUE); }
};

struct HookData : SceneHookData {
  LONG counter = 0;
  Bool Write(GeListNode*, HyperFile* hf) override { return hf->WriteLong(counter); }
  // Level 3 is the one the type is registered with; any other level makes the read, and with it
  // the load, fail.
  Bool Read(GeListNode*, HyperFile* hf, LONG level) override { return level == 3 && hf->ReadLong(&counter); }
};

struct TagValueData : TagData {
  Vector value;
  Bool Write(GeListNode*, HyperFile* hf) override { return hf->WriteVector(value); }
  Bool Read(GeListNode*, HyperFile* hf, LONG) override { return hf->ReadVector(&value); }
};

struct FailingRead : ObjectData {
  Bool Read(GeListNode*, HyperFile*, LONG) override { return FALSE; }
};

struct FailingWrite : ObjectData {
  Bool Write(GeListNode*, HyperFile*) override { return FALSE; }
};

// Types live in a registry that outlasts the suite, so an id already known is left alone; this
// keeps a repeated suite setup in one process from registering it twice. The assertion only leaves
// this function, not the caller.
void Register(LONG id, NodeKind kind, LONG level, hostimpl::DataAllocator alloc) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.kind = kind;
  t.name = "Document test " + LongToString(id);
  t.diskLevel = level;
  t.alloc = alloc;
  ASSERT_TRUE(hostimpl::RegisterNodeType(t));
}

// The cast is unchecked: T must be the data class registered for the node's type. A null node
// gives null.
template <class T>
T* DataOf(BaseList2D* node) {
  return node ? static_cast<T*>(node->GetNodeData()) : nullptr;
}

// Walks depth first, parents before children, and returns the first object with that name, so
// names should be unique within a test. For root with child level, followed by curve, the order is
// root, level, curve.
BaseObject* FindIn(BaseDocument* doc, const String& name) {
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    if (op->GetName() == name) return op;
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    // Climbing past the last top-level object leaves op null, which ends the loop.
    if (op) op = op->GetNext();
  }
  return nullptr;
}

// Gives the bytes of a LONG as they stand in the stream, lowest first: 25999 is 0x658F and becomes
// 8F 65 00 00. The cast to ULONG keeps sign bits out of the shift.
std::vector<UCHAR> LE(LONG v) {
  std::vector<UCHAR> b(4);
  for (int i = 0; i < 4; ++i) b[size_t(i)] = UCHAR(ULONG(v) >> (8 * i));
  return b;
}

// Replaces every occurrence of `from` by `to` (same length); answers how many.
int Patch(std::vector<UCHAR>& bytes, const std::vector<UCHAR>& from, const std::vector<UCHAR>& to) {
  int n = 0;
  // The search goes on behind the bytes just written, so a replacement is never matched again. The
  // pattern must not be empty, since an empty match would not move forward.
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), from.begin(), from.end())) != bytes.end(); ++n)
    it = std::copy(to.begin(), to.end(), it);
  return n;
}

// Both parts have to occur in the same line; a file name in one line and a reason in another do
// not count.
bool ConsoleHas(const std::string& a, const std::string& b = "") {
  for (const std::string& line : hostimpl::ConsoleLines())
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
  return false;
}

class DocumentIo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register(kLevel26055, NodeKind::Object, 26055, hostkit::AllocData<LevelData>);
    Register(kLevel25999, NodeKind::Object, 25999, hostkit::AllocData<LevelData>);
    Register(kLinkReader, NodeKind::Object, 1, hostkit::AllocData<LinkReaderData>);
    Register(kHook, NodeKind::SceneHook, 3, hostkit::AllocData<HookData>);
    Register(kTag, NodeKind::Tag, 0, hostkit::AllocData<TagValueData>);
    // Registered without an allocator for plug-in data: the unknown-type test needs a node it can
    // create normally before its id is overwritten in the saved bytes.
    Register(kVanishing, NodeKind::Object, 0, nullptr);
    Register(kFailingRead, NodeKind::Object, 0, hostkit::AllocData<FailingRead>);
    Register(kFailingWrite, NodeKind::Object, 0, hostkit::AllocData<FailingWrite>);
  }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests that run in parallel out of each other's folders;
    // leftovers under the same name are removed next.
    dir_ = fs::temp_directory_path() / ("docio_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hostimpl::ClearLogs();
  }
  void TearDown() override {
    for (BaseDocument*& d : loaded_) BaseDocument::Free(d);
    // With an error code the removal reports failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Filename Path(const char* name) const { return Filename(dir_ / name); }
  static std::vector<UCHAR> Bytes(const Filename& f) {
    std::ifstream in(f.Path(), std::ios::binary);
    // A file that cannot be opened gives an empty vector rather than an error.
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
  }
  static void Put(const Filename& f, const std::vector<UCHAR>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before a load.
    std::ofstream(f.Path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), LLONG(bytes.size()));
  }
  // Documents loaded by a test are freed after it.
  BaseDocument* Keep(BaseDocument* doc) {
    // Null passes through unstored, so a failed load can be compared directly. A document kept
    // here must not be freed by the test as well.
    if (doc) loaded_.push_back(doc);
    return doc;
  }
  // The file name is fixed, so a second call in one test overwrites the first file. A failed save
  // is reported but does not stop the load that follows.
  BaseDocument* SaveAndLoad(BaseDocument* doc, LONG flags = SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS) {
    Filename f = Path("doc.c4d");
    EXPECT_TRUE(SaveDocument(doc, f, 0, FORMAT_SCENE));
    return Keep(LoadDocument(f, flags));
  }
  std::vector<UCHAR> Memory(BaseDocument* doc) {
    std::vector<UCHAR> bytes;
    EXPECT_TRUE(hostimpl::SaveDocumentToMemory(doc, &bytes));
    return bytes;
  }
  // Loads with the object filter alone; a test that needs other filters has to call the loader
  // itself.
  BaseDocument* FromMemory(const std::vector<UCHAR>& bytes) {
    return Keep(hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS));
  }

  hostkit::DocFixture f;
  fs::path dir_;
  std::vector<BaseDocument*> loaded_;
};

TEST_F(DocumentIo, ADocumentRoundTripsAndSavesAgainToTheSameBytes) {
  BaseDocument* doc = f.doc();
  doc->SetFps(25);
  doc->SetTime(BaseTime(12, 25));
  doc->SetMinTime(BaseTime(5, 25));
  doc->SetMaxTime(BaseTime(200, 25));
  doc->GetDataInstance()->SetString(1, "document value");
  doc->GetActiveRenderData()->GetDataInstance()->SetLong(RDATA_XRES, 320);
  BaseVideoPost* blur = BaseVideoPost::Alloc(VPmotionblur);
  ASSERT_NE(blur, nullptr);
  blur->GetDataInstance()->SetLong(1000, 4);
  doc->GetActiveRenderData()->InsertVideoPost(blur);
  DataOf<HookData>(doc->FindSceneHook(kHook))->counter = 99;

  BaseObject* root = f.Add(Onull, "root");
  root->SetMl(MatrixMove(Vector(1, 2, 3)));
  root->SetNBit(3, TRUE);
  // The highest bit of a 64-bit mask: storing only 32 bits would lose it. Bit 4 is checked later
  // as one that must stay clear.
  root->SetNBit(63, TRUE);
  root->SetDeformMode(FALSE);
  // 0.2 has no exact binary form, so the exact comparison after the load fails if the value is
  // narrowed or goes through rounded text.
  hostkit::SetParam(root, 1002, Real(0.2));
  hostkit::SetCurve(root, 1003, {{0.0, 0.0}, {0.5, 1.0}, {1.0, 0.5}});
  BaseTag* tag = root->MakeTag(kTag);
  ASSERT_NE(tag, nullptr);
  tag->SetName("tag");
  tag->GetDataInstance()->SetLong(5, 9);
  DataOf<TagValueData>(tag)->value = Vector(4, 5, 6);
  BaseObject* level = f.Add(kLevel26055, "level", root);
  DataOf<LevelData>(level)->value = 1234;
  hostkit::SetLinkParam(root, 1004, level);
  PolygonObject* mesh = PolygonObject::Alloc(4, 2);
  ASSERT_NE(mesh, nullptr);
  mesh->SetName("mesh");
  // Three different formulas expose swapped axes or shifted points: point 3 is (3, 9, -3), the
  // value checked after the load.
  for (LONG i = 0; i < 4; ++i) mesh->GetPointW()[i] = Vector(i, i * i, -i);
  // One triangle and one quad, so both polygon forms have to survive.
  mesh->GetPolygonW()[0] = CPolygon(0, 1, 2);
  mesh->GetPolygonW()[1] = CPolygon(0, 1, 2, 3);
  // Parent root, predecessor level: the mesh becomes the second child, which is why it is later
  // looked up as the sibling after level.
  doc->InsertObject(mesh, root, level);
  SplineObject* curve = SplineObject::Alloc(3, 1);
  ASSERT_NE(curve, nullptr);
  curve->SetName("curve");
  curve->GetPointW()[2] = Vector(7, 8, 9);
  // Without a parent and with root as predecessor, the curve becomes the second top-level object.
  doc->InsertObject(curve, nullptr, root);
  doc->SetActiveObject(level);

  const Filename first = Path("first.c4d");
  ASSERT_TRUE(SaveDocument(doc, first, 0, FORMAT_SCENE));
  BaseDocument* back = Keep(LoadDocument(first, SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS));
  ASSERT_NE(back, nullptr);

  EXPECT_EQ(back->GetFps(), 25);
  EXPECT_EQ(back->GetTime(), BaseTime(12, 25));
  EXPECT_EQ(back->GetMinTime(), BaseTime(5, 25));
  EXPECT_EQ(back->GetMaxTime(), BaseTime(200, 25));
  EXPECT_EQ(back->GetDataInstance()->GetString(1), String("document value"));
  EXPECT_EQ(back->GetActiveRenderData()->GetDataInstance()->GetLong(RDATA_XRES), 320);
  BaseVideoPost* blurBack = back->GetActiveRenderData()->GetFirstVideoPost();
  ASSERT_NE(blurBack, nullptr);
  EXPECT_EQ(blurBack->GetType(), VPmotionblur);
  EXPECT_EQ(blurBack->GetDataInstance()->GetLong(1000), 4);
  EXPECT_EQ(DataOf<HookData>(back->FindSceneHook(kHook))->counter, 99);

  BaseObject* rootBack = back->GetFirstObject();
  ASSERT_NE(rootBack, nullptr);
  EXPECT_NE(rootBack, root);
  EXPECT_EQ(rootBack->GetName(), String("root"));
  EXPECT_EQ(rootBack->GetMl(), MatrixMove(Vector(1, 2, 3)));
  EXPECT_TRUE(rootBack->GetNBit(3));
  EXPECT_TRUE(rootBack->GetNBit(63));
  EXPECT_FALSE(rootBack->GetNBit(4));
  EXPECT_FALSE(rootBack->GetDeformMode());
  EXPECT_EQ(rootBack->GetDataInstance()->GetReal(1002), 0.2);
  // Compares the curve as one value, so every knot has to match.
  EXPECT_EQ(rootBack->GetDataInstance()->GetData(1003), root->GetDataInstance()->GetData(1003));
  BaseTag* tagBack = rootBack->GetFirstTag();
  ASSERT_NE(tagBack, nullptr);
  EXPECT_EQ(tagBack->GetType(), kTag);
  EXPECT_EQ(tagBack->GetName(), String("tag"));
  EXPECT_EQ(tagBack->GetDataInstance()->GetLong(5), 9);
  EXPECT_EQ(DataOf<TagValueData>(tagBack)->value, Vector(4, 5, 6));
  EXPECT_EQ(tagBack->GetNext(), nullptr);

  BaseObject* levelBack = rootBack->GetDown();
  ASSERT_NE(levelBack, nullptr);
  EXPECT_EQ(levelBack->GetName(), String("level"));
  EXPECT_EQ(DataOf<LevelData>(levelBack)->value, 1234);
  EXPECT_EQ(back->GetActiveObject(), levelBack);
  EXPECT_EQ(rootBack->GetDataInstance()->GetLink(1004, back), levelBack);
  // The cast checks the class that was really built, not just the stored type id; the point and
  // polygon calls below depend on it.
  auto* meshBack = dynamic_cast<PolygonObject*>(levelBack->GetNext());
  ASSERT_NE(meshBack, nullptr);
  ASSERT_EQ(meshBack->GetPointCount(), 4);
  ASSERT_EQ(meshBack->GetPolygonCount(), 2);
  EXPECT_EQ(meshBack->GetPointR()[3], Vector(3, 9, -3));
  EXPECT_EQ(meshBack->GetPolygonR()[0], CPolygon(0, 1, 2));
  EXPECT_EQ(meshBack->GetPolygonR()[1], CPolygon(0, 1, 2, 3));
  auto* curveBack = dynamic_cast<SplineObject*>(rootBack->GetNext());
  ASSERT_NE(curveBack, nullptr);
  EXPECT_EQ(curveBack->GetInterpolationType(), 1);
  ASSERT_EQ(curveBack->GetPointCount(), 3);
  EXPECT_EQ(curveBack->GetPointR()[2], Vector(7, 8, 9));
  EXPECT_EQ(curveBack->GetNext(), nullptr);

  const Filename second = Path("second.c4d");
  ASSERT_TRUE(SaveDocument(back, second, 0, FORMAT_SCENE));
  // Identical bytes also cover state that was not compared above. They require that nothing tied
  // to one run, such as a pointer or the file name, gets into the stream.
  EXPECT_EQ(Bytes(second), Bytes(first));
  EXPECT_EQ(Memory(back), Bytes(first)) << "memory and file carry the same bytes";
}

TEST_F(DocumentIo, LinksPointAtTheLoadedCounterparts) {
  BaseObject* a = f.Add(Onull, "a");
  BaseObject* b = f.Add(kLinkReader, "b");
  BaseObject* c = f.Add(Onull, "c", b);
  BaseObject* gone = f.Add(Onull, "gone");
  // A second document gives the link a living target that is not part of the save, a different
  // case from the freed object.
  hostkit::DocFixture elsewhere;
  BaseObject* outside = elsewhere.Add(Onull, "outside");

  hostkit::SetLinkParam(a, 1001, c);  // to a later node
  hostkit::SetLinkParam(c, 1001, a);  // to an earlier one
  hostkit::SetLinkParam(a, 1002, outside);
  hostkit::AddToList(a, 1515, b, 2);
  hostkit::AddToList(a, 1515, gone, 5);
  // The three entries carry different flags, so an entry that is dropped or moved shows in the
  // flags as well as in the objects.
  hostkit::AddToList(a, 1515, c, 0x100);
  BaseContainer inner;
  // A link one container deeper, which is resolved only if the loader descends into nested
  // containers.
  inner.SetLink(7, a);
  a->GetDataInstance()->SetContainer(1003, inner);
  BaseTag* tag = b->MakeTag(kTag);
  hostkit::SetLinkParam(tag, 1, b);
  DataOf<LinkReaderData>(b)->link = GeData(c);
  DataOf<LinkReaderData>(b)->bc.SetLink(1, a);
  // Freed after it was put in the list and before the save, so the list holds an entry whose
  // target no longer exists.
  BaseObject::Free(gone);

  BaseDocument* back = SaveAndLoad(f.doc());
  ASSERT_NE(back, nullptr);
  BaseObject* a2 = FindIn(back, "a");
  BaseObject* b2 = FindIn(back, "b");
  BaseObject* c2 = FindIn(back, "c");
  ASSERT_TRUE(a2 && b2 && c2);
  ASSERT_NE(a2, a);

  const BaseContainer* bc = a2->GetDataInstance();
  EXPECT_EQ(bc->GetLink(1001, back), c2);
  EXPECT_EQ(c2->GetDataInstance()->GetLink(1001, back), a2);
  EXPECT_EQ(bc->GetLink(1002, nullptr), nullptr) << "a node outside the document reads null";
  EXPECT_EQ(bc->GetContainerInstance(1003)->GetLink(7, back), a2);
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(1515, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  // The entry of the freed object stays, with flags 5 and a null object. Dropping it would shift
  // the index of the entry behind it.
  ASSERT_EQ(list->GetObjectCount(), 3);
  EXPECT_EQ(list->ObjectFromIndex(back, 0), b2);
  EXPECT_EQ(list->ObjectFromIndex(nullptr, 1), nullptr);
  EXPECT_EQ(list->ObjectFromIndex(back, 2), c2);
  EXPECT_EQ(list->GetFlags(0), 2);
  EXPECT_EQ(list->GetFlags(1), 5);
  EXPECT_EQ(list->GetFlags(2), 0x100);
  EXPECT_EQ(b2->GetFirstTag()->GetDataInstance()->GetLink(1, back), b2);
  // The plug-in's own block reads links already resolved.
  EXPECT_EQ(DataOf<LinkReaderData>(b2)->link.GetLink(back), c2);
  EXPECT_EQ(DataOf<LinkReaderData>(b2)->bc.GetLink(1, back), a2);
}

// Each type's block comes back with the level the type was stored at; the reader of 25999 reads
// less than was written and the next object still loads.
TEST_F(DocumentIo, ReadGetsTheStoredDiskLevel) {
  struct Case {
    LONG type;
    // Both nodes store 77. Level 26055 passes the check in LevelData and gives 77 back; 25999 does
    // not, and leaves -1.
    LONG level;
    LONG value;  // after the load
  } cases[] = {{kLevel26055, 26055, 77}, {kLevel25999, 25999, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    hostkit::DocFixture doc;
    BaseObject* op = doc.Add(c.type, "node");
    DataOf<LevelData>(op)->value = 77;
    hostkit::SetParam(doc.Add(Onull, "after"), 1, LONG(5));
    BaseDocument* back = SaveAndLoad(doc.doc());
    ASSERT_NE(back, nullptr);
    auto* data = DataOf<LevelData>(FindIn(back, "node"));
    EXPECT_EQ(data->levelSeen, c.level);
    EXPECT_EQ(data->value, c.value);
    ASSERT_NE(FindIn(back, "after"), nullptr);
    EXPECT_EQ(FindIn(back, "after")->GetDataInstance()->GetLong(1), 5);
  }
}

TEST_F(DocumentIo, AFileFromAnOlderLevelOfTheTypeHandsReadThatLevel) {
  BaseObject* op = f.Add(kLevel26055, "node");
  DataOf<LevelData>(op)->value = 77;
  f.Add(Onull, "after");
  std::vector<UCHAR> bytes = Memory(f.doc());
  // The block's chunk start: kind 1, the type, the level.
  std::vector<UCHAR> from{HYPERFILEVALUE_START}, to{HYPERFILEVALUE_START};
  for (LONG v : {kLevel26055, LONG(26055)}) {
    auto b = LE(v);
    from.insert(from.end(), b.begin(), b.end());
  }
  for (LONG v : {kLevel26055, LONG(25999)}) {
    auto b = LE(v);
    to.insert(to.end(), b.begin(), b.end());
  }
  // The pattern is nine bytes: one for the kind, four for the type and four for the level. Exactly
  // one match proves that only this block's start was changed and nothing else that happens to
  // hold the same numbers.
  ASSERT_EQ(Patch(bytes, from, to), 1);
  BaseDocument* back = FromMemory(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(DataOf<LevelData>(FindIn(back, "node"))->levelSeen, 25999);
  EXPECT_EQ(DataOf<LevelData>(FindIn(back, "node"))->value, -1) << "nothing read below 26000";
  EXPECT_NE(FindIn(back, "after"), nullptr);
}

TEST_F(DocumentIo, AnObjectOfAnUnknownTypeIsSkippedWithWhatHangsOnItAndTheRestLoads) {
  BaseObject* first = f.Add(Onull, "first");
  BaseObject* stranger = f.Add(kVanishing, "stranger");
  f.Add(Onull, "inner", stranger);
  stranger->MakeTag(kTag);
  BaseObject* last = f.Add(Onull, "last");
  hostkit::SetLinkParam(last, 1, stranger);
  hostkit::SetLinkParam(last, 2, first);
  std::vector<UCHAR> bytes = Memory(f.doc());
  // Both ids take four bytes, so lengths in the stream stay right and only the type becomes
  // unknown. The id may occur more than once, hence at least one match.
  ASSERT_GE(Patch(bytes, LE(kVanishing), LE(kUnknown)), 1);

  BaseDocument* back = FromMemory(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(ConsoleHas("stranger", "unknown type " + std::to_string(kUnknown)));
  BaseObject* first2 = back->GetFirstObject();
  ASSERT_NE(first2, nullptr);
  EXPECT_EQ(first2->GetName(), String("first"));
  BaseObject* last2 = first2->GetNext();
  ASSERT_NE(last2, nullptr);
  EXPECT_EQ(last2->GetName(), String("last"));
  // Nothing follows "last", so the skipped object's child has not been moved up to the top level.
  EXPECT_EQ(last2->GetNext(), nullptr);
  EXPECT_EQ(FindIn(back, "inner"), nullptr);
  // A link to the skipped object reads null, while its neighbour in the same container still
  // resolves.
  EXPECT_EQ(last2->GetDataInstance()->GetLink(1, back), nullptr);
  EXPECT_EQ(last2->GetDataInstance()->GetLink(2, back), first2);
}

TEST_F(DocumentIo, BadFilesGiveNoDocumentAndAConsoleLineNamingTheFile) {
  BaseObject* op = f.Add(kLevel26055, "node");
  hostkit::AddToList(op, 1515, f.Add(Onull, "x"), 1);
  const Filename good = Path("good.c4d");
  ASSERT_TRUE(SaveDocument(f.doc(), good, 0, FORMAT_SCENE));
  const std::vector<UCHAR> bytes = Bytes(good);

  HyperFile other;
  // A well-formed HyperFile with a different identifier: it opens properly and must be refused as
  // not a document, not as damaged.
  ASSERT_TRUE(other.Open('ketl', Path("cache.c4d"), FILEOPEN_WRITE, FILEDIALOG_NONE));
  other.WriteLong(1);
  other.Close();
  Put(Path("truncated.c4d"), std::vector<UCHAR>(bytes.begin(), bytes.begin() + LLONG(bytes.size() / 2)));
  Put(Path("empty.c4d"), {});
  Put(Path("text.c4d"), std::vector<UCHAR>{'h', 'e', 'l', 'l', 'o'});
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {{"truncated.c4d", "damaged"},
               {"cache.c4d", "not a document"},
               {"empty.c4d", "damaged"},
               {"text.c4d", "damaged"},
               {"missing.c4d", "cannot open"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this, a line left by the previous case could satisfy the check for the reason.
    hostimpl::ClearLogs();
    EXPECT_EQ(Keep(LoadDocument(Path(c.file), SCENEFILTER_OBJECTS)), nullptr);
    EXPECT_TRUE(ConsoleHas("Could not load document \"" + Path(c.file).GetString().Std() + "\"", c.reason));
  }
}

TEST_F(DocumentIo, EveryTruncationAndDamagedByteFailsCleanly) {
  BaseObject* op = f.Add(kLevel26055, "node");
  hostkit::AddToList(op, 1515, f.Add(Opolygon, "mesh", op), 1);
  hostkit::SetCurve(op, 1516, {{0.0, 1.0}, {1.0, 0.0}});
  op->MakeTag(kTag);
  const std::vector<UCHAR> bytes = Memory(f.doc());
  // Runs from zero bytes up to one short of the full size; every proper prefix has to be refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<UCHAR> cut(bytes.begin(), bytes.begin() + LLONG(n));
    EXPECT_EQ(FromMemory(cut), nullptr) << n;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<UCHAR> damaged = bytes;
    // Inverts all eight bits, so the byte is sure to differ from the original.
    damaged[i] ^= 0xff;
    // Bypasses FromMemory, which would hold every loaded document until teardown; here each one is
    // freed in its own round.
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(damaged.data(), LLONG(damaged.size()), SCENEFILTER_OBJECTS);
    BaseDocument::Free(doc);  // loads or not, but never crashes
  }
}

TEST_F(DocumentIo, APlugInThatFailsToReadOrWriteFailsTheWholeDocument) {
  f.Add(kFailingRead, "picky");
  // The save inside succeeds, because this type fails only in Read; the null comes from the load.
  EXPECT_EQ(SaveAndLoad(f.doc()), nullptr);
  EXPECT_TRUE(ConsoleHas("Could not load document", "\"picky\" could not read its data"));

  hostkit::DocFixture other;
  other.Add(kFailingWrite, "mute");
  // The first document can still be written, and it puts a good file where the failing save will
  // aim.
  ASSERT_TRUE(SaveDocument(f.doc(), Path("mute.c4d"), 0, FORMAT_SCENE));
  const auto before = std::filesystem::file_size(Path("mute.c4d").Path());
  EXPECT_FALSE(SaveDocument(other.doc(), Path("mute.c4d"), 0, FORMAT_SCENE));
  EXPECT_TRUE(ConsoleHas("Could not save document", "mute.c4d"));
  // A save that emptied the target before asking the plug-ins for their data would change the size
  // here.
  EXPECT_EQ(std::filesystem::file_size(Path("mute.c4d").Path()), before) << "the document saved before stays";
}

TEST_F(DocumentIo, SaveFailuresNameTheFile) {
  // The parent folders do not exist and saving does not create them, so the system's own error
  // text ends up in the line.
  EXPECT_FALSE(SaveDocument(f.doc(), Path("no/such/folder/doc.c4d"), 0, FORMAT_SCENE));
  EXPECT_TRUE(ConsoleHas("Could not save document", "no/such/folder/doc.c4d\": No such file or directory"));
  EXPECT_FALSE(SaveDocument(f.doc(), Path("doc.obj"), 0, 1030178));
  EXPECT_TRUE(ConsoleHas("doc.obj", "unknown format 1030178"));
}

TEST_F(DocumentIo, MergeMovesTheFilesObjectsToTheTopWithTheirLinks) {
  hostkit::DocFixture source;
  BaseObject* m1 = source.Add(Onull, "m1");
  BaseObject* m2 = source.Add(Onull, "m2");
  hostkit::SetLinkParam(m1, 1, m2);
  const Filename file = Path("merge.c4d");
  ASSERT_TRUE(SaveDocument(source.doc(), file, 0, FORMAT_SCENE));

  f.Add(Onull, "existing");
  ASSERT_TRUE(MergeDocument(f.doc(), file, SCENEFILTER_OBJECTS | SCENEFILTER_MERGESCENE));
  std::vector<std::string> names;
  for (BaseObject* op = f.doc()->GetFirstObject(); op; op = op->GetNext()) names.push_back(op->GetName().Std());
  // The merged objects come in front of the existing one and keep their own order, m1 before m2.
  EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2", "existing"}));
  BaseObject* merged = f.doc()->GetFirstObject();
  EXPECT_NE(merged, m1);
  // The link must lead to the merged copy of m2, which is the next sibling, not to the object in
  // the source document.
  EXPECT_EQ(merged->GetDataInstance()->GetLink(1, f.doc()), merged->GetNext());

  EXPECT_FALSE(MergeDocument(f.doc(), Path("missing.c4d"), SCENEFILTER_OBJECTS));
}

TEST_F(DocumentIo, WithoutTheObjectFilterOnlyTheSettingsLoad) {
  f.doc()->SetFps(24);
  f.Add(Onull, "a");
  // The frame rate still arrives although only the material filter is given, so document settings
  // do not depend on the object filter.
  BaseDocument* back = SaveAndLoad(f.doc(), SCENEFILTER_MATERIALS);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetFps(), 24);
  EXPECT_EQ(back->GetFirstObject(), nullptr);
}

// A stop asked for ends a load wherever its length lies: in the document's own container, in an
// object's, in a long list of nodes. No document, no line (the caller asked for it); without the
// stop the same file loads whole.
TEST_F(DocumentIo, AStopEndsALongLoad) {
  // 12288 entries or objects in each case; the container cases use the keys 5000 to 17287.
  constexpr LONG kLength = 3 * 4096;
  const struct {
    const char* name;
    std::function<void(BaseDocument*)> lengthen;
  } cases[] = {
      {"the document's container",
       [](BaseDocument* doc) {
         for (LONG i = 0; i < kLength; ++i) doc->GetDataInstance()->SetLong(5000 + i, i);
       }},
      {"an object's container",
       [](BaseDocument* doc) {
         BaseObject* op = BaseObject::Alloc(Onull);
         doc->InsertObject(op, nullptr, nullptr);
         for (LONG i = 0; i < kLength; ++i) op->GetDataInstance()->SetLong(5000 + i, i);
       }},
      {"many objects",
       [](BaseDocument* doc) {
         for (LONG i = 0; i < kLength; ++i) doc->InsertObject(BaseObject::Alloc(Onull), nullptr, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostkit::DocFixture source;
    c.lengthen(source.doc());
    const Filename file = Path("long.c4d");
    ASSERT_TRUE(SaveDocument(source.doc(), file, 0, FORMAT_SCENE));
    hostimpl::ClearLogs();
    BaseThread stop;
    // The thread was never started. Asking it to end, without waiting, sets the stop before the
    // load begins, so the outcome does not depend on timing.
    stop.End(FALSE);
    EXPECT_EQ(Keep(LoadDocument(file, SCENEFILTER_OBJECTS, &stop)), nullptr);
    // The message after the check is evaluated only when the check fails, so element 0 is never
    // read from an empty list.
    EXPECT_TRUE(hostimpl::ConsoleLines().empty()) << hostimpl::ConsoleLines()[0];
    BaseThread going;
    BaseDocument* whole = Keep(LoadDocument(file, SCENEFILTER_OBJECTS, &going));
    ASSERT_NE(whole, nullptr);
    // Comparing the saved bytes covers all 12288 entries at once, and shows that passing a thread
    // which is not stopped changes nothing.
    EXPECT_EQ(Memory(whole), Memory(source.doc()));
  }
}

// Any bytes give a document or one console line naming the stream; a document that loads also
// saves and converts to a scene file. A failing mutant reproduces alone with HOSTKIT_MUTANT=<index>.
TEST_F(DocumentIo, MutatedDocumentsLoadOrFailCleanly) {
  // A fixed seed ties each mutant to its index, so a failing index gives the same bytes in a later
  // run as long as the corpus stays the same.
  constexpr std::uint64_t kSeed = 0xd0c5eedull;
  constexpr int kMutants = 3000;
  BaseObject* op = f.Add(kLevel26055, "node");
  BaseObject* mesh = f.Add(Opolygon, "mesh", op);
  hostkit::AddToList(op, 1515, mesh, 1);
  hostkit::SetCurve(op, 1516, {{0.0, 1.0}, {1.0, 0.0}});
  hostkit::SetLinkParam(f.Add(kLinkReader, "reader", mesh), 1, op);
  op->MakeTag(kTag);
  f.doc()->SetMaxTime(BaseTime(90, 30));
  std::vector<std::string> corpus;
  const std::vector<UCHAR> bytes = Memory(f.doc());
  corpus.emplace_back(bytes.begin(), bytes.end());
  // The second corpus entry is the first document with one more top-level object, so the two
  // streams are largely alike but differ in length and structure.
  f.Add(Onull, "top");
  const std::vector<UCHAR> more = Memory(f.doc());
  corpus.emplace_back(more.begin(), more.end());
  // A document that carries a scene file's animation and actions.
  std::string error;
  auto played = hostscene::ParseScene(R"({"objects": [{"id": "a", "type": "Null", "children": [{"id": "b", "type": "Null"}]}],
      "animation": {"a": {"pos": [[0, [0, 1, 0]], [5, [0, 2, 0]]]}, "b": {"ID_BASEOBJECT_VISIBILITY_EDITOR": [[0, 0], [3, 1]]}},
      "actions": [{"frame": 1, "object": "b", "set": {"ID_BASELIST_NAME": "x"}}, {"frame": 2, "object": "a", "menu": true}]})",
                                      "played.json", &error);
  ASSERT_TRUE(played) << error;
  const std::vector<UCHAR> carried = Memory(played->GetDocument());
  corpus.emplace_back(carried.begin(), carried.end());

  const int only = hostkit::MutantToReproduce();
  // A negative value means no single mutant was asked for and indices 0 to 2999 run; with 17, the
  // loop runs for 17 alone.
  for (int i = only >= 0 ? only : 0; i < (only >= 0 ? only + 1 : kMutants); ++i) {
    const std::string mutant = hostkit::Mutant(corpus, kSeed, i);
    hostimpl::ClearLogs();
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(mutant.data(), LLONG(mutant.size()), SCENEFILTER_OBJECTS);
    if (!doc) {
      // A refused mutant must leave a console line. The assertion ends the whole test at the first
      // one that does not and prints its index.
      ASSERT_TRUE(ConsoleHas("Could not load document")) << "mutant " << i;
      continue;
    }
    std::vector<UCHAR> saved;
    hostimpl::SaveDocumentToMemory(doc, &saved);
    EXPECT_FALSE(hostscene::WriteScene(doc).empty()) << "mutant " << i;
    // Freed in each round instead of going through Keep, so thousands of documents do not pile up
    // until teardown.
    BaseDocument::Free(doc);
  }
}

}  // namespace

namespace {

// The namespace reopened above is the same unnamed one, so the fixture is still visible here.
TEST_F(DocumentIo, SavingAndLoadingGiveTheDocumentItsFolder) {
  EXPECT_FALSE(f.doc()->GetDocumentPath().Content());  // never saved
  BaseDocument* loaded = SaveAndLoad(f.doc());
  ASSERT_NE(loaded, nullptr);
  // The path is the folder alone, without the file name. Saving sets it on the document that was
  // saved, and loading sets it on the new one.
  EXPECT_EQ(f.doc()->GetDocumentPath().Path(), dir_);
  EXPECT_EQ(loaded->GetDocumentPath().Path(), dir_);
  // A failed save leaves the path as it was.
  f.doc()->SetDocumentPath(Filename("/elsewhere"));
  // The folder "missing" does not exist, so the save fails. A path set before the write had
  // succeeded would show up in the next check.
  EXPECT_FALSE(SaveDocument(f.doc(), Path("missing/doc.c4d"), 0, FORMAT_SCENE));
  EXPECT_EQ(f.doc()->GetDocumentPath().GetString(), String("/elsewhere"));
}

}  // namespace

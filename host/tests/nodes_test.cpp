/*
 * Tests a plug-in host's node model through the API that plug-ins see: object trees, tags,
 * parameters, dirty counters, links, clones, execution passes, undo, documents and curves. Small
 * plug-in data classes are registered once for the suite, and the host creates their instances, so
 * most of them report through static members that the fixture resets before each case. A typical
 * case builds a scene in a DocFixture, changes it or steps its document, then compares the tree,
 * the counters or the recorded calls. The curve cases need neither a document nor the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/variable_tags.h"
#include "hostkit/doc_fixture.h"

namespace {

using hostimpl::NodeKind;
using hostkit::DocFixture;

// ---- plug-in data used by the cases ----

constexpr LONG kGeneratorId = 1990001;
constexpr LONG kHookAt4000Id = 1990002;
constexpr LONG kTagId = 1990003;
constexpr LONG kWideId = 1990004;
constexpr LONG kOwnParamId = 1990005;

// A generator as node classes write it: the cache while clean, an empty polygon object after a change.
struct EmptyGenerator : ObjectData {
  // Static because the host allocates the data instance and the cases hold no pointer to it. It
  // counts real builds only; returning the stored cache leaves it alone.
  static inline int builds = 0;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    // Both tests are needed. SetMg does not move the data counter, so a rebuild after a move has
    // to come from CheckCache, while the data flag covers parameter writes.
    if (!op->CheckCache(hh) && !op->IsDirty(DIRTYFLAGS_DATA)) return op->GetCache(hh);
    ++builds;
    return PolygonObject::Alloc(0, 0);
  }
};

// Records every call; acts only at priority 4000.
struct RecordingHook : SceneHookData {
  // One entry per Execute call, not per pass: with five priorities, three passes leave 15 entries.
  // flags grows in step with it, so equal indices describe the same call.
  static inline std::vector<LONG> priorities;
  static inline std::vector<LONG> flags;
  static inline int acted = 0;
  LONG Execute(BaseSceneHook* node, BaseDocument* doc, BaseThread* bt, LONG priority, LONG f) override {
    priorities.push_back(priority);
    flags.push_back(f);
    // Since 4000 comes up once in a pass, this counter equals the number of passes, however many
    // priorities the hook is called at.
    if (priority == 4000) ++acted;
    return EXECUTIONRESULT_OK;
  }
};

struct CountingTag : TagData {
  static inline int runs = 0;
  // SetUp resets runs but not this pointer, so it can still hold an object from an earlier case.
  // Compare it only after a pass has run the tag.
  static inline BaseObject* lastObject = nullptr;
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override {
    ++runs;
    lastObject = op;
    return EXECUTIONRESULT_OK;
  }
};

// Widens the instance test as the node base does for its root type.
struct WideningData : ObjectData {
  // Answers for the extra id alone. The instance test still expects kWideId and Obase to match for
  // such an object, so the host has to combine this answer with its own type check rather than
  // replace it.
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override { return type == 1300000; }
  Bool Init(GeListNode* node) override {
    // The node arrives as its general base type; the cast holds because this data is registered
    // only for an object type. The container must already exist when Init runs.
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetLong(10001, 0);
    return TRUE;
  }
};

// Answers parameter 1000 itself and keeps a counter of writes to it.
struct OwnParamData : ObjectData {
  // A plain member, unlike the static counters above, so each object counts its own writes and
  // starts from zero without help from SetUp.
  LONG writes = 0;
  // A handled read does three things: fills t_data, sets the GET flag and returns TRUE. FALSE for
  // other ids passes the request on, which is how 1001 and 1002 reach the host's own handling.
  Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) override {
    if (id[0].id != 1000) return FALSE;
    t_data = GeData(writes);
    flags |= DESCFLAGS_GET_PARAM_GET;
    return TRUE;
  }
  // The written value is dropped on purpose and only counted. Writing 5 once and reading back
  // therefore gives 1, which tells an answer from here apart from one taken from the container.
  Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) override {
    if (id[0].id != 1000) return FALSE;
    ++writes;
    flags |= DESCFLAGS_SET_PARAM_SET;
    return TRUE;
  }
};

// Splits the setup by lifetime: type registration happens once for the suite, while the static
// records are cleared for each case.
class Nodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hostkit::RegisterTestType(kGeneratorId, NodeKind::Object, hostkit::AllocData<EmptyGenerator>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kHookAt4000Id, NodeKind::SceneHook, hostkit::AllocData<RecordingHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(kTagId, NodeKind::Tag, hostkit::AllocData<CountingTag>));
    ASSERT_TRUE(hostkit::RegisterTestType(kWideId, NodeKind::Object, hostkit::AllocData<WideningData>));
    ASSERT_TRUE(hostkit::RegisterTestType(kOwnParamId, NodeKind::Object, hostkit::AllocData<OwnParamData>));
  }
  // Runs before the test body creates its DocFixture, so calls caused by building the scene are
  // counted from zero as well. A new static record in a plug-in class used by several cases has to
  // be reset here too.
  void SetUp() override {
    RecordingHook::priorities.clear();
    RecordingHook::flags.clear();
    RecordingHook::acted = 0;
    CountingTag::runs = 0;
    EmptyGenerator::builds = 0;
  }
};

// Walks one sibling level only and does not enter children, so a comparison checks the order under
// a single parent. A null first object gives an empty vector.
std::vector<std::string> Names(BaseObject* first) {
  std::vector<std::string> out;
  for (BaseObject* op = first; op; op = op->GetNext()) out.push_back(op->GetName().Std());
  return out;
}

// ---- tree ----

TEST_F(Nodes, InsertionPlacesObjectsAndTopObjectsHaveNoParent) {
  DocFixture f;
  BaseObject* a = f.Add(Onull, "a");
  BaseObject* c = f.Add(Onull, "c");
  BaseObject* b = BaseObject::Alloc(Onull);
  b->SetName("b");
  // The arguments after the object are the parent and the predecessor. Naming a as predecessor
  // puts b between a and c.
  f.doc()->InsertObject(b, nullptr, a);
  BaseObject* top = BaseObject::Alloc(Onull);
  top->SetName("top");
  // With neither parent nor predecessor the object goes to the front of the top level, so the
  // order becomes top, a, b, c.
  f.doc()->InsertObject(top, nullptr, nullptr);
  EXPECT_EQ(Names(f.doc()->GetFirstObject()), (std::vector<std::string>{"top", "a", "b", "c"}));
  EXPECT_EQ(a->GetUp(), nullptr);
  EXPECT_EQ(a->GetDocument(), f.doc());

  BaseObject* child = f.Add(Onull, "x", b);
  BaseObject* first = BaseObject::Alloc(Onull);
  first->SetName("w");
  // A parent without a predecessor means first child, so w lands ahead of the x that was added
  // earlier.
  f.doc()->InsertObject(first, b, nullptr);
  EXPECT_EQ(Names(b->GetDown()), (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(child->GetUp(), b);
  EXPECT_EQ(child->GetPred(), first);

  c->InsertBefore(a);
  EXPECT_EQ(Names(f.doc()->GetFirstObject()), (std::vector<std::string>{"top", "c", "a", "b"}));
  b->InsertUnder(child);  // into its own subtree: refused
  EXPECT_EQ(b->GetUp(), nullptr);

  b->Remove();
  EXPECT_EQ(b->GetDocument(), nullptr);
  EXPECT_EQ(b->GetDown(), first) << "a removed object keeps its children";
  EXPECT_EQ(child->GetDocument(), nullptr);
  // Free takes the pointer by reference and sets it to null, which the next check relies on. By
  // now b is outside the document, so the case has to release it itself.
  BaseObject::Free(b);
  EXPECT_EQ(b, nullptr);
}

TEST_F(Nodes, NodeBitsAndTagsByType) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  // Bits 63 and 0 are the two ends of the valid range. Bit 1 is never set and shows that these
  // writes do not spill into a neighbour.
  op->SetNBit(63, TRUE);
  op->SetNBit(0, TRUE);
  op->SetNBit(64, TRUE);  // out of range: ignored
  EXPECT_TRUE(op->GetNBit(63));
  EXPECT_TRUE(op->GetNBit(0));
  EXPECT_FALSE(op->GetNBit(1));
  op->SetNBit(63, FALSE);
  EXPECT_FALSE(op->GetNBit(63));

  BaseTag* t1 = op->MakeTag(kTagId);
  // The second argument is the tag to insert after, so t2 follows t1 and becomes index 1 for its
  // type. Index 2 is past the end and reads null.
  BaseTag* t2 = op->MakeTag(kTagId, t1);
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(op->GetFirstTag(), t1);
  EXPECT_EQ(op->GetTag(kTagId, 1), t2);
  EXPECT_EQ(op->GetTag(kTagId, 2), nullptr);
  EXPECT_EQ(t2->GetObject(), op);
  EXPECT_EQ(t2->GetDocument(), f.doc());
  // A tag reaches its owner through GetObject; GetUp stays null because the tag is not a child in
  // the object tree.
  EXPECT_EQ(t1->GetUp(), nullptr);
  EXPECT_EQ(op->MakeTag(Onull), nullptr) << "an object type is no tag";
}

TEST_F(Nodes, InstanceTestCoversTypeBasesAndPluginWidening) {
  DocFixture f;
  // poly and spline are never inserted into the document, so the case frees them at the end. The
  // two objects made with f.Add belong to the document.
  BaseObject* poly = PolygonObject::Alloc(3, 1);
  BaseObject* spline = SplineObject::Alloc(2, 0);
  BaseObject* null = f.Add(Onull);
  BaseObject* wide = f.Add(kWideId);
  // Each row asks one object about one type. A polygon object matches Opolygon, Opoint and Obase
  // but not its sibling Ospline. The id 1300000 matches only the widened object, so the plug-in's
  // answer does not leak to a plain null object.
  struct Case {
    BaseObject* op;
    LONG type;
    Bool expected;
  } cases[] = {
      {poly, Opolygon, TRUE},  {poly, Opoint, TRUE},    {poly, Obase, TRUE},     {poly, Ospline, FALSE},
      {spline, Ospline, TRUE}, {spline, Opoint, TRUE},  {spline, Obase, TRUE},   {null, Obase, TRUE},
      {null, Opoint, FALSE},   {wide, kWideId, TRUE},   {wide, 1300000, TRUE},   {wide, Obase, TRUE},
      {null, 1300000, FALSE},  {null, Tbase, FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op->IsInstanceOf(c.type), c.expected) << c.op->GetType() << " " << c.type;
  EXPECT_EQ(spline->GetInfo() & OBJECT_ISSPLINE, OBJECT_ISSPLINE);
  EXPECT_EQ(BaseObject::Alloc(424242), nullptr) << "unknown type";
  BaseObject::Free(poly);
  BaseObject::Free(spline);
}

TEST_F(Nodes, PolygonAndSplineStorage) {
  PolygonObject* op = PolygonObject::Alloc(4, 2);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetPointCount(), 4);
  EXPECT_EQ(op->GetPolygonCount(), 2);
  op->GetPointW()[3] = Vector(1, 2, 3);
  op->GetPolygonW()[1] = CPolygon(0, 1, 2);
  EXPECT_EQ(op->GetPolygonR()[1].d, 2) << "a triangle repeats its last corner";
  // Growing from 4 to 5 points keeps the existing ones and zeroes the new one: index 3 still reads
  // (1, 2, 3) and index 4 reads the default vector. Pointers fetched before a resize should not be
  // kept, hence the fresh GetPointR calls.
  ASSERT_TRUE(op->ResizeObject(5, 1));
  EXPECT_EQ(op->GetPointR()[3], Vector(1, 2, 3));
  EXPECT_EQ(op->GetPointR()[4], Vector());
  EXPECT_FALSE(op->ResizeObject(-1, 0));
  EXPECT_EQ(PolygonObject::Alloc(-1, 0), nullptr);

  // GetClone returns a general node pointer, so the result is cast back to the source's type. It
  // is taken after the resize and must therefore have 5 points, not the original 4.
  auto* copy = static_cast<PolygonObject*>(op->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetPointCount(), 5);
  EXPECT_EQ(copy->GetPointR()[3], Vector(1, 2, 3));

  SplineObject* sp = SplineObject::Alloc(3, 1);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->GetPointCount(), 3);
  EXPECT_EQ(sp->GetInterpolationType(), 1);
  // Free needs a BaseObject pointer variable it can set to null, and a PolygonObject pointer
  // cannot bind to that reference. These copies are nulled; op, copy and sp keep their old
  // addresses and must not be used afterwards.
  BaseObject* a = op;
  BaseObject* b = copy;
  BaseObject* c = sp;
  BaseObject::Free(a);
  BaseObject::Free(b);
  BaseObject::Free(c);
}

// A clone that reuses a donor equals a plain clone; with a donor outside the source's hierarchy
// its arrays and its matching variable tags are the donor's, which keeps its other tags.
TEST_F(Nodes, CloneReusingADonorWritesIntoItsStorage) {
  // Returns a variable tag's data as raw bytes, count times record size. A missing tag and a tag
  // without records both give an empty vector, which is why the comparison below also checks the
  // lists of tag types.
  auto records = [](const BaseObject* op, LONG type) {
    const auto* tag = static_cast<const VariableTag*>(op->GetTag(type));
    if (!tag) return std::vector<UCHAR>();
    const auto* raw = static_cast<const UCHAR*>(tag->GetDataAddressR());
    return std::vector<UCHAR>(raw, raw + std::size_t(tag->GetDataCount()) * std::size_t(tag->GetDataSize()));
  };
  // Deep comparison of two polygon objects. Children are compared only by whether there are any,
  // not by content.
  auto same = [&](const PolygonObject* a, const PolygonObject* b) {
    std::vector<LONG> typesA, typesB;
    for (BaseTag* t = a->GetFirstTag(); t; t = t->GetNext()) typesA.push_back(t->GetType());
    for (BaseTag* t = b->GetFirstTag(); t; t = t->GetNext()) typesB.push_back(t->GetType());
    // The counts come first so that && stops before std::equal when they differ; otherwise it
    // would read past the end of b's shorter array.
    return a->GetPointCount() == b->GetPointCount() && a->GetPolygonCount() == b->GetPolygonCount() &&
           std::equal(a->GetPointR(), a->GetPointR() + a->GetPointCount(), b->GetPointR()) &&
           std::equal(a->GetPolygonR(), a->GetPolygonR() + a->GetPolygonCount(), b->GetPolygonR()) &&
           typesA == typesB && records(a, Tnormal) == records(b, Tnormal) && records(a, Tuvw) == records(b, Tuvw) &&
           a->GetName() == b->GetName() && (a->GetDown() != nullptr) == (b->GetDown() != nullptr);
  };
  // Donor choices: none, the source itself, an object inside the source's hierarchy, and an
  // unrelated one. Only the last may give up its storage, because taking it from the others would
  // damage the object being cloned.
  enum Donor { kNone, kSelf, kChild, kOutside };
  for (Donor which : {kNone, kSelf, kChild, kOutside}) {
    SCOPED_TRACE(int(which));
    PolygonObject* source = PolygonObject::Alloc(4, 2);
    source->SetName("source");
    for (LONG i = 0; i < 4; ++i) source->GetPointW()[i] = Vector(i, 2 * i, 3);
    source->GetPolygonW()[1] = CPolygon(0, 1, 2, 3);
    NormalTag* normals = NormalTag::Alloc(2);
    // A non-zero value in the normals makes the byte comparison meaningful: a clone that allocated
    // the tag without copying its records would differ here.
    static_cast<SWORD*>(normals->GetDataAddressW())[13] = 77;
    source->InsertTag(normals);
    // The outside donor has a normal tag but no UVW tag, so a reusing clone must take one tag from
    // the donor and still produce the other.
    source->InsertTag(UVWTag::Alloc(2), normals);
    source->MakeTag(kTagId);
    PolygonObject* child = PolygonObject::Alloc(6, 3);
    child->InsertUnder(source);
    PolygonObject* outside = PolygonObject::Alloc(6, 3);
    outside->InsertTag(NormalTag::Alloc(3));
    outside->MakeTag(kTagId);
    PolygonObject* donor = which == kSelf ? source : which == kChild ? child : which == kOutside ? outside : nullptr;
    // Remembered before the clone, because the donor gives up its points and its normal tag when
    // it is reused and could no longer be asked.
    const Vector* donorPoints = donor ? donor->GetPointR() : nullptr;
    BaseTag* donorNormals = donor ? donor->GetTag(Tnormal) : nullptr;
    const LONG childPoints = child->GetPointCount();

    // The reference clone is made first, without a donor. Comparing the source with it afterwards
    // shows that the reusing clone did not alter the source.
    auto* plain = static_cast<PolygonObject*>(source->GetClone(COPYFLAGS_NONE, nullptr));
    PolygonObject* copy = source->GetCloneReusing(donor, COPYFLAGS_NONE, nullptr);
    ASSERT_TRUE(plain && copy);
    EXPECT_TRUE(same(copy, plain));
    EXPECT_TRUE(same(source, plain)) << "the source is untouched";
    EXPECT_EQ(child->GetPointCount(), childPoints);
    const bool reused = which == kOutside;
    // Equal addresses mean the donor's array was taken over, not copied. Without a donor the
    // remembered pointer is null while the copy has four points, so the comparison is false as
    // expected.
    EXPECT_EQ(copy->GetPointR() == donorPoints, reused);
    EXPECT_EQ(copy->GetTag(Tnormal) == donorNormals, reused);
    // A reused donor is left empty at 0 points. In the other three runs it still has its original
    // 6, since it was not the donor.
    EXPECT_EQ(outside->GetPointCount(), reused ? 0 : 6);
    EXPECT_EQ(outside->GetTag(Tnormal) == nullptr, reused);
    EXPECT_TRUE(outside->GetTag(kTagId)) << "tags the copy does not take stay with the donor";
    // child is missing from this list because it hangs under source and is not a separate root.
    for (PolygonObject* op : {source, outside, plain, copy}) {
      BaseObject* b = op;
      BaseObject::Free(b);
    }
  }
}

// The selection's runs of consecutive indices, as GetRange walks them.
std::vector<std::pair<LONG, LONG>> Runs(const BaseSelect& sel) {
  std::vector<std::pair<LONG, LONG>> out;
  // GetRange fills both ends of a run, and both are inclusive. The loop stops at the first segment
  // number it refuses.
  LONG a = -1, b = -1;
  for (LONG seg = 0; sel.GetRange(seg, &a, &b); ++seg) out.emplace_back(a, b);
  // Checks the walk against the selection's own count. It has to be an EXPECT, because a fatal
  // ASSERT returns without a value and cannot be used in a function that returns one.
  EXPECT_EQ(LONG(out.size()), sel.GetSegments());
  return out;
}

TEST_F(Nodes, PointSelectionsWalkAsRangesAndTravelWithCopies) {
  using Runs_ = std::vector<std::pair<LONG, LONG>>;
  // Runs are inclusive pairs, so selecting only 4 gives {4, 4}. Selecting 1, 3, 2 closes the gap
  // into 1 to 3, and deselecting 2 from 0 to 4 splits it into 0 to 1 and 3 to 4.
  const struct {
    const char* text;
    std::vector<LONG> select, deselect;
    Runs_ runs;
  } cases[] = {
      {"", {}, {}, {}},
      {"single", {4}, {}, {{4, 4}}},
      {"joined", {1, 3, 2}, {}, {{1, 3}}},
      {"split by a deselect", {0, 1, 2, 3, 4}, {2}, {{0, 1}, {3, 4}}},
      {"end trimmed", {5, 6, 9}, {9}, {{5, 6}}},
  };
  for (const auto& c : cases) {
    BaseSelect sel;
    for (LONG i : c.select) sel.Select(i);
    for (LONG i : c.deselect) sel.Deselect(i);
    EXPECT_EQ(Runs(sel), c.runs) << c.text;
  }
  BaseSelect sel;
  // The text is out of order and has touching parts: 0-2 and 3 merge into 0 to 3, while 7 stays a
  // run of its own after it.
  ASSERT_TRUE(sel.FromString(String("7, 0-2, 3")));
  EXPECT_EQ(Runs(sel), (Runs_{{0, 3}, {7, 7}}));
  // Adds to the present selection instead of replacing it: -2 to 5 is cut to 0 to 5 and absorbs 0
  // to 3, and 7 remains.
  ASSERT_TRUE(sel.SelectAll(-2, 5));
  EXPECT_EQ(Runs(sel), (Runs_{{0, 5}, {7, 7}})) << "negative indices are never selected";
  // Marker values that no run here contains. Two segments exist, so 2 and -1 are both out of
  // range, and the call must leave a and b as they were.
  LONG a = 11, b = 12;
  EXPECT_FALSE(sel.GetRange(2, &a, &b));
  EXPECT_FALSE(sel.GetRange(-1, &a, &b));
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 12);
  sel.DeselectAll();
  EXPECT_EQ(sel.GetSegments(), 0);

  // A point object owns its selection, which may name points it does not have; copies take it.
  SplineObject* sp = SplineObject::Alloc(3, SPLINETYPE_LINEAR);
  ASSERT_NE(sp, nullptr);
  sp->GetPointS()->Select(1);
  sp->GetPointS()->Select(8);
  auto* copy = static_cast<SplineObject*>(sp->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Runs(*copy->GetPointS()), (Runs_{{1, 1}, {8, 8}}));
  // Selecting in the copy must not show up in the source, which proves that the clone has its own
  // selection and does not share one.
  copy->GetPointS()->Select(2);
  EXPECT_FALSE(sp->GetPointS()->IsSelected(2));
  BaseObject* x = sp;
  BaseObject* y = copy;
  BaseObject::Free(x);
  BaseObject::Free(y);
}

TEST_F(Nodes, MatricesComposeThroughParents) {
  DocFixture f;
  BaseObject* parent = f.Add(Onull, "p");
  BaseObject* child = f.Add(Onull, "c", parent);
  // The child is placed globally under a moved and turned parent, so SetMg has to derive a local
  // matrix. Were (0, 5, 0) stored as the local position, the global x would come out as 10, since
  // a turn about Y leaves that point in place; the x check catches this. The tolerance allows for
  // rounding.
  parent->SetMg(MatrixMove(Vector(10, 0, 0)) * MatrixRotY(0.5));
  child->SetMg(MatrixMove(Vector(0, 5, 0)));
  EXPECT_NEAR(child->GetMg().off.y, 5.0, 1e-12);
  EXPECT_NEAR(child->GetMg().off.x, 0.0, 1e-12);
  EXPECT_NEAR((parent->GetMg() * child->GetMl()).off.y, 5.0, 1e-12);
  EXPECT_EQ(child->GetUpMg(), parent->GetMg());
}

// ---- parameters and messages ----

TEST_F(Nodes, ParametersGoThroughPluginDataThenHostThenContainer) {
  DocFixture f;
  BaseObject* op = f.Add(kOwnParamId, "own");
  GeData d;
  EXPECT_TRUE(op->SetParameter(DescID(1000), GeData(LONG(5))));
  EXPECT_TRUE(op->GetParameter(DescID(1000), d));
  EXPECT_EQ(d.GetLong(), 1) << "answered by the plug-in data";
  EXPECT_EQ(op->GetDataInstance()->GetType(1000), DA_NIL) << "not written to the container";

  // The plug-in data refuses 1001, so the value falls through to the container, where it can be
  // read directly.
  EXPECT_TRUE(op->SetParameter(DescID(1001), GeData(2.5)));
  EXPECT_EQ(op->GetDataInstance()->GetReal(1001), 2.5);
  // Nothing was ever written to 1002. The failed read also clears d, which still held the long
  // value 1 from the read above.
  EXPECT_FALSE(op->GetParameter(DescID(1002), d));
  EXPECT_EQ(d.GetType(), DA_NIL);

  // These ids belong to the host: the write changes the object's name or deform mode, and the
  // matching getters show it.
  EXPECT_TRUE(op->SetParameter(DescID(ID_BASELIST_NAME), GeData("renamed")));
  EXPECT_EQ(op->GetName(), String("renamed"));
  EXPECT_TRUE(op->SetParameter(DescID(ID_BASEOBJECT_GENERATOR_FLAG), GeData(FALSE)));
  EXPECT_FALSE(op->GetDeformMode()) << "the enabled box is the deform mode";
  EXPECT_TRUE(op->GetParameter(DescID(ID_BASEOBJECT_GENERATOR_FLAG), d));
  EXPECT_FALSE(d.GetBool());
}

// Logs each message as name and type. The log is static and not reset by the fixture, so a case
// using it must clear it itself.
struct MessageLog : ObjectData {
  static inline std::vector<std::string> log;
  Bool Message(GeListNode* node, LONG type, void* data) override {
    log.push_back(static_cast<BaseList2D*>(node)->GetName().Std() + ":" + std::to_string(type));
    return TRUE;
  }
};

TEST_F(Nodes, MultiMessageDownReachesEveryNodeBelowDepthFirst) {
  constexpr LONG kLogId = 1990006;
  ASSERT_TRUE(hostkit::RegisterTestType(kLogId, NodeKind::Object, hostkit::AllocData<MessageLog>));
  DocFixture f;
  BaseObject* root = f.Add(kLogId, "root");
  BaseObject* a = f.Add(kLogId, "a", root);
  f.Add(kLogId, "a1", a);
  f.Add(kLogId, "b", root);
  f.Add(kLogId, "after");  // a sibling of the root: outside the route
  // Cleared just before the send, so that messages received while the tree was being built do not
  // count.
  MessageLog::log.clear();
  // The sender is not among the receivers: root has the logging type too, yet the log starts at a.
  // a1 comes before b because each branch is finished before the next sibling.
  root->MultiMessage(MULTIMSG_ROUTE_DOWN, 20, nullptr);
  EXPECT_EQ(MessageLog::log, (std::vector<std::string>{"a:20", "a1:20", "b:20"}));
}

// ---- dirty counters ----

TEST_F(Nodes, DataCounterMovesOnEveryWriteAndNeverOnAReadOrOtherClass) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  BaseObject* other = f.Add(Onull, "other");
  op->GetDataInstance()->SetReal(1, 1.0);
  // The lambdas capture nothing, so they convert to plain function pointers taking the tested
  // object and a second one. Row order matters: "same value again" repeats the 2.0 of the row
  // before, and "same matrix" needs the position set by "matrix". An equal parameter still counts
  // as a data write, while an equal matrix does not move its counter.
  struct Case {
    const char* what;
    void (*action)(BaseObject*, BaseObject*);
    Bool dataMoves;
    Bool matrixMoves;
  } cases[] = {
      {"SetParameter", [](BaseObject* o, BaseObject*) { o->SetParameter(DescID(1), GeData(2.0)); }, TRUE, FALSE},
      {"same value again", [](BaseObject* o, BaseObject*) { o->SetParameter(DescID(1), GeData(2.0)); }, TRUE, FALSE},
      {"container write", [](BaseObject* o, BaseObject*) { o->GetDataInstance()->SetLong(2, 1); }, TRUE, FALSE},
      {"SetDirty(4)", [](BaseObject* o, BaseObject*) { o->SetDirty(DIRTYFLAGS_DATA); }, TRUE, FALSE},
      {"message 5", [](BaseObject* o, BaseObject*) { o->Message(MSG_UPDATE); }, TRUE, FALSE},
      {"enabled box", [](BaseObject* o, BaseObject*) { o->SetDeformMode(FALSE); }, TRUE, FALSE},
      {"GetParameter", [](BaseObject* o, BaseObject*) { GeData d; o->GetParameter(DescID(1), d); }, FALSE, FALSE},
      {"container read", [](BaseObject* o, BaseObject*) { (void)o->GetDataInstance()->GetReal(1); }, FALSE, FALSE},
      {"matrix", [](BaseObject* o, BaseObject*) { o->SetMg(MatrixMove(Vector(1, 0, 0))); }, FALSE, TRUE},
      {"same matrix", [](BaseObject* o, BaseObject*) { o->SetMg(MatrixMove(Vector(1, 0, 0))); }, FALSE, FALSE},
      {"another object's write", [](BaseObject*, BaseObject* x) { x->GetDataInstance()->SetLong(1, 1); }, FALSE, FALSE},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, since the counters keep their changes. Only a difference is
    // checked, not its size, so an action may move a counter by more than one.
    ULONG data = op->GetDirty(DIRTYFLAGS_DATA), matrix = op->GetDirty(DIRTYFLAGS_MATRIX);
    c.action(op, other);
    EXPECT_EQ(op->GetDirty(DIRTYFLAGS_DATA) != data, c.dataMoves) << c.what;
    EXPECT_EQ(op->GetDirty(DIRTYFLAGS_MATRIX) != matrix, c.matrixMoves) << c.what;
  }
  // A combined mask returns the sum of the separate counters, so a change in either one changes
  // the result.
  EXPECT_EQ(op->GetDirty(DIRTYFLAGS_DATA | DIRTYFLAGS_MATRIX),
            op->GetDirty(DIRTYFLAGS_DATA) + op->GetDirty(DIRTYFLAGS_MATRIX));
}

TEST_F(Nodes, CountersNeverStartAt100000000) {
  DocFixture f;
  // One object would prove only its own starting value, so 1000 new ones are checked. ASSERT ends
  // the case at the first bad start instead of reporting each one.
  for (int i = 0; i < 1000; ++i) {
    BaseObject* op = f.Add(Onull);
    ASSERT_NE(op->GetDirty(DIRTYFLAGS_DATA), 100000000u);
    ASSERT_NE(op->GetDirty(DIRTYFLAGS_DATA), 0u);
  }
}

// ---- links, lists, clones ----

TEST_F(Nodes, LinksResolveOnlyToLiveObjectsOfTheirDocument) {
  DocFixture f;
  DocFixture g;
  BaseObject* target = f.Add(Onull, "target");
  BaseObject* holder = f.Add(Onull, "holder");
  hostkit::SetLinkParam(holder, 1001, target);
  const BaseContainer* bc = holder->GetDataInstance();
  EXPECT_EQ(bc->GetLink(1001, f.doc()), target);
  EXPECT_EQ(bc->GetLink(1001, nullptr), target) << "no document: any";
  EXPECT_EQ(bc->GetLink(1001, g.doc()), nullptr) << "another document";
  EXPECT_EQ(bc->GetLink(1001, f.doc(), Obase), target);
  EXPECT_EQ(bc->GetLink(1001, f.doc(), Opolygon), nullptr) << "instance filter";
  EXPECT_EQ(bc->GetLink(1002, f.doc()), nullptr) << "absent";

  // Removal does not delete the target, but it no longer has a document, so a lookup limited to
  // f's document finds nothing.
  target->Remove();
  EXPECT_EQ(bc->GetLink(1001, f.doc()), nullptr) << "out of the document";
  // The link follows the object and not its former document: once the target is inserted into g,
  // the unchanged link resolves there.
  g.doc()->InsertObject(target, nullptr, nullptr);
  EXPECT_EQ(bc->GetLink(1001, g.doc()), target);
  BaseObject::Free(target);
  EXPECT_EQ(bc->GetLink(1001, nullptr), nullptr) << "deleted";
  EXPECT_NE(bc->GetBaseLink(1001), nullptr) << "the link itself stays";
}

TEST_F(Nodes, InExcludeEntriesKeepFlagsThroughCopiesAndDeletion) {
  DocFixture f;
  BaseObject* a = f.Add(Onull, "a");
  BaseObject* b = f.Add(Onull, "b");
  BaseObject* c = f.Add(Onull, "c");
  BaseObject* holder = f.Add(Onull, "holder");
  hostkit::AddToList(holder, 1515, a, 1);
  hostkit::AddToList(holder, 1515, b, 2);
  // The flags combine to 12, the value expected at index 2 of both copies below.
  InExcludeData* list = hostkit::AddToList(holder, 1515, c, 4 | 8);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->InsertObject(a, 2)) << "listed again: new flags, same place";
  EXPECT_EQ(list->GetObjectCount(), 3);
  EXPECT_EQ(list->GetFlags(0), 2);
  EXPECT_EQ(list->GetObjectIndex(f.doc(), c), 2);
  EXPECT_EQ(list->GetObjectIndex(f.doc(), holder), -1);

  // Covers two ways of copying: a container copied by value and a whole cloned object. Without an
  // AliasTrans, both lists keep pointing at the original b.
  BaseContainer copy = *holder->GetDataInstance();
  BaseObject* clone = static_cast<BaseObject*>(holder->GetClone(COPYFLAGS_NONE, nullptr));
  for (const BaseContainer* bc : {&copy, clone->GetDataInstance()}) {
    auto* l = static_cast<InExcludeData*>(bc->GetCustomDataType(1515, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->GetObjectCount(), 3);
    EXPECT_EQ(l->GetFlags(0), 2);
    EXPECT_EQ(l->GetFlags(1), 2);
    EXPECT_EQ(l->GetFlags(2), 12);
    EXPECT_EQ(l->ObjectFromIndex(f.doc(), 1), b);
  }
  BaseObject::Free(clone);

  BaseObject::Free(b);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 1), nullptr) << "deleted entries read null";
  EXPECT_EQ(list->GetFlags(1), 2) << "and keep their flags";
  // Index 3 is past the end and reads null just like the deleted entry 1, so null alone does not
  // tell the two apart; GetObjectCount gives the valid range.
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 3), nullptr);
  // Deleting entry 1 closes the gap, so c moves from index 2 to 1. Index 5 does not exist and is
  // refused.
  EXPECT_TRUE(list->DeleteObject(1));
  EXPECT_FALSE(list->DeleteObject(5));
  EXPECT_EQ(list->GetObjectIndex(f.doc(), c), 1);
}

TEST_F(Nodes, CloneFollowsLinksThroughAliasTrans) {
  DocFixture f;
  BaseObject* source = f.Add(Onull, "source");
  BaseObject* target = f.Add(Onull, "target");
  BaseObject* outside = f.Add(Onull, "outside");
  hostkit::SetLinkParam(source, 1001, target);
  hostkit::SetLinkParam(source, 1002, outside);
  hostkit::AddToList(source, 1003, target, 5);
  // A link inside a sub-container checks that translation also reaches nested data, besides direct
  // links and list entries.
  BaseContainer nested;
  nested.SetLink(1, target);
  source->GetDataInstance()->SetContainer(1004, nested);

  AliasTrans* trans = AliasTrans::Alloc();
  ASSERT_TRUE(trans->Init(f.doc()));
  // Both clones are given the same AliasTrans, which lets it pair each original with its copy.
  // source is cloned before target, so its link cannot be redirected yet.
  auto* s2 = static_cast<BaseObject*>(source->GetClone(COPYFLAGS_NO_HIERARCHY, trans));
  auto* t2 = static_cast<BaseObject*>(target->GetClone(COPYFLAGS_NO_HIERARCHY, trans));
  f.doc()->InsertObject(s2, nullptr, nullptr);
  f.doc()->InsertObject(t2, nullptr, nullptr);
  EXPECT_EQ(s2->GetDataInstance()->GetLink(1001, f.doc()), target) << "before translation the copy links the original";
  // Must come after the last clone that belongs to the set. Links to target now lead to t2, while
  // outside has no copy and keeps its link.
  trans->Translate(TRUE);
  AliasTrans::Free(trans);

  const BaseContainer* bc = s2->GetDataInstance();
  EXPECT_EQ(bc->GetLink(1001, f.doc()), t2);
  EXPECT_EQ(bc->GetLink(1002, f.doc()), outside) << "links to objects not copied stay";
  auto* list = static_cast<InExcludeData*>(bc->GetCustomDataType(1003, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0), t2);
  EXPECT_EQ(list->GetFlags(0), 5);
  EXPECT_EQ(bc->GetContainer(1004).GetLink(1, f.doc()), t2);
  EXPECT_EQ(source->GetDataInstance()->GetLink(1001, f.doc()), target) << "the original is untouched";
  EXPECT_NE(s2->GetUniqueId(), source->GetUniqueId());
}

TEST_F(Nodes, CloneCopiesChildrenUnlessNoHierarchy) {
  DocFixture f;
  BaseObject* root = f.Add(Onull, "root");
  f.Add(Onull, "kid", root);
  root->MakeTag(kTagId);
  root->SetNBit(63, TRUE);
  // Two clones of the same root differ only in the hierarchy flag: deep brings the child along,
  // flat does not. Tags, bits and name are not part of the hierarchy and are copied for flat too.
  auto* deep = static_cast<BaseObject*>(root->GetClone(COPYFLAGS_NONE, nullptr));
  auto* flat = static_cast<BaseObject*>(root->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  ASSERT_NE(deep->GetDown(), nullptr);
  EXPECT_EQ(deep->GetDown()->GetName(), String("kid"));
  EXPECT_EQ(flat->GetDown(), nullptr);
  EXPECT_NE(flat->GetTag(kTagId), nullptr) << "tags come along";
  EXPECT_TRUE(flat->GetNBit(63));
  EXPECT_EQ(flat->GetName(), String("root"));
  BaseObject::Free(deep);
  BaseObject::Free(flat);
}

// ---- execution ----

TEST_F(Nodes, ExecutePassesRunsHooksAtEveryDefaultPriorityAndTagsOnce) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  op->MakeTag(kTagId);
  // Nothing adds the hook in this case: a new document already contains an instance of the
  // registered scene hook type.
  ASSERT_NE(f.doc()->FindSceneHook(kHookAt4000Id), nullptr);
  EXPECT_EQ(f.doc()->FindSceneHook(424242), nullptr);

  // In each pass the hook is called five times, from 1000 to 5000, but the tag only once. After
  // three passes that makes 15 hook calls and 3 tag runs.
  for (int pass = 1; pass <= 3; ++pass) {
    f.Step();
    EXPECT_EQ(RecordingHook::acted, pass) << "one action at 4000 per pass";
    EXPECT_EQ(CountingTag::runs, pass);
  }
  EXPECT_EQ(CountingTag::lastObject, op);
  EXPECT_EQ(RecordingHook::priorities.size(), 15u);
  EXPECT_EQ(std::vector<LONG>(RecordingHook::priorities.begin(), RecordingHook::priorities.begin() + 5),
            (std::vector<LONG>{1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(RecordingHook::flags.front(), EXECUTIONFLAGS_ANIMATION | EXECUTIONFLAGS_EXPRESSIONS |
                                              EXECUTIONFLAGS_CACHEBUILDING);

  // Emptied so that front() below is the first call of the next pass and not of the very first
  // Step.
  RecordingHook::flags.clear();
  // Only the last of the three switches, cache building, is on. The hook must see that flag
  // together with the two passed in, and no animation or expression flag.
  f.doc()->ExecutePasses(nullptr, FALSE, FALSE, TRUE, EXECUTIONFLAGS_INMOVE | EXECUTIONFLAGS_RENDER);
  EXPECT_EQ(CountingTag::runs, 3) << "no expressions, no tags";
  EXPECT_EQ(RecordingHook::flags.front(),
            EXECUTIONFLAGS_CACHEBUILDING | EXECUTIONFLAGS_INMOVE | EXECUTIONFLAGS_RENDER);
}

TEST_F(Nodes, GeneratorCacheIsRebuiltOnlyAfterAChange) {
  DocFixture f;
  BaseObject* gen = f.Add(kGeneratorId, "gen");
  // Creating the generator builds nothing; its cache appears only with the first pass.
  EXPECT_EQ(gen->GetCache(), nullptr);
  ULONG cacheDirty = gen->GetDirty(DIRTYFLAGS_CACHE);

  f.Step();
  BaseObject* first = gen->GetCache();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->IsInstanceOf(Opolygon));
  EXPECT_EQ(first->GetCacheParent(), gen);
  EXPECT_NE(gen->GetDirty(DIRTYFLAGS_CACHE), cacheDirty);
  // A new baseline after the first build, so that the two idle steps can be shown to leave the
  // cache counter alone.
  cacheDirty = gen->GetDirty(DIRTYFLAGS_CACHE);

  f.Step();
  f.Step();
  EXPECT_EQ(gen->GetCache(), first) << "clean: the stored cache stays";
  EXPECT_EQ(EmptyGenerator::builds, 1);
  EXPECT_EQ(gen->GetDirty(DIRTYFLAGS_CACHE), cacheDirty);

  hostkit::SetParam(gen, 1000, GeData(LONG(3)));
  f.Step();
  EXPECT_EQ(EmptyGenerator::builds, 2) << "a parameter change rebuilds";
  EXPECT_NE(gen->GetDirty(DIRTYFLAGS_CACHE), cacheDirty);
  f.Step();
  EXPECT_EQ(EmptyGenerator::builds, 2);

  gen->SetMg(MatrixMove(Vector(0, 1, 0)));
  f.Step();
  EXPECT_EQ(EmptyGenerator::builds, 3) << "so does a move";

  // The first pass has nothing to rebuild. After SetDirty the generator is due, and the second
  // pass still leaves the count at 3, so it is the switched-off cache building that prevents the
  // rebuild.
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, FALSE, 0);
  gen->SetDirty(DIRTYFLAGS_DATA);
  f.doc()->ExecutePasses(nullptr, TRUE, TRUE, FALSE, 0);
  EXPECT_EQ(EmptyGenerator::builds, 3) << "no cache building without the switch";
}

// ---- undo ----

TEST_F(Nodes, UndoingANewObjectStepRemovesItAndRestoresTheLink) {
  DocFixture f;
  BaseObject* holder = f.Add(Onull, "holder");
  BaseObject* old = f.Add(Onull, "old");
  hostkit::SetLinkParam(holder, 1001, old);

  BaseDocument* doc = f.doc();
  ASSERT_TRUE(doc->StartUndo());
  BaseObject* created = BaseObject::Alloc(Onull);
  doc->InsertObject(created, nullptr, nullptr);
  // The order differs by undo type: NEW is recorded once the object is in the document, while
  // CHANGE has to come before the edits, because it must capture the old link and name.
  ASSERT_TRUE(doc->AddUndo(UNDOTYPE_NEW, created));
  ASSERT_TRUE(doc->AddUndo(UNDOTYPE_CHANGE, holder));
  hostkit::SetLinkParam(holder, 1001, created);
  holder->SetName("changed");
  ASSERT_TRUE(doc->EndUndo());
  EXPECT_EQ(holder->GetDataInstance()->GetLink(1001, doc), created);

  // A BaseLink is used because the raw pointer may dangle after the undo. The link reads null once
  // its object is gone, so the check never touches the object itself.
  BaseLink probe;
  probe.SetLink(created);
  // One DoUndo reverts the whole group: the insertion, the link and the name. That is why a second
  // call finds nothing left.
  ASSERT_TRUE(doc->DoUndo());
  EXPECT_EQ(probe.GetLink(nullptr), nullptr) << "the created object is gone";
  EXPECT_EQ(Names(doc->GetFirstObject()), (std::vector<std::string>{"holder", "old"}));
  EXPECT_EQ(holder->GetDataInstance()->GetLink(1001, doc), old);
  EXPECT_EQ(holder->GetName(), String("holder"));
  EXPECT_FALSE(doc->DoUndo()) << "nothing left";
  EXPECT_FALSE(doc->AddUndo(UNDOTYPE_NEW, holder)) << "steps need an open group";
}

TEST_F(Nodes, UndoingATagDeletionPutsItBackInItsPlaceAndIdentity) {
  const struct {
    int removed;  // of three tags
  } cases[] = {{0}, {1}, {2}};
  // Covers the first, middle and last tag, since putting a tag back needs a different neighbour in
  // each case.
  for (const auto& c : cases) {
    DocFixture f;
    BaseObject* op = f.Add(Onull, "op");
    BaseTag* tags[3] = {op->MakeTag(kTagId), nullptr, nullptr};
    tags[1] = op->MakeTag(kTagId, tags[0]);
    tags[2] = op->MakeTag(kTagId, tags[1]);
    // Each tag is stamped with its position, so the order after the undo can be read from the data
    // without relying on the old pointers, one of which has been freed.
    for (int i = 0; i < 3; ++i) tags[i]->GetDataInstance()->SetLong(1000, i);
    BaseLink link;
    link.SetLink(tags[c.removed]);
    BaseDocument* doc = f.doc();
    ASSERT_TRUE(doc->StartUndo());
    // Recorded while the tag is still alive and in place, because its position and content cannot
    // be read once Free has run.
    ASSERT_TRUE(doc->AddUndo(UNDOTYPE_DELETE, tags[c.removed]));
    BaseTag::Free(tags[c.removed]);
    ASSERT_TRUE(doc->EndUndo());
    EXPECT_EQ(link.GetLink(nullptr), nullptr);
    ASSERT_TRUE(doc->DoUndo());
    std::vector<LONG> order;
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) order.push_back(t->GetDataInstance()->GetLong(1000));
    EXPECT_EQ(order, (std::vector<LONG>{0, 1, 2})) << "removed " << c.removed;
    EXPECT_EQ(link.GetLink(nullptr), op->GetTag(kTagId, c.removed)) << "the same identity again";
  }
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  ASSERT_TRUE(f.doc()->StartUndo());
  EXPECT_FALSE(f.doc()->AddUndo(UNDOTYPE_DELETE, op)) << "tags only";
  f.doc()->EndUndo();
}

TEST_F(Nodes, EditorVisibilityIsTheObjectsOwnMode) {
  DocFixture f;
  BaseObject* parent = f.Add(Onull, "parent");
  BaseObject* child = f.Add(Onull, "child", parent);
  EXPECT_EQ(child->GetEditorMode(), MODE_UNDEF);
  // MODE_UNDEF comes last so that the child is back at undefined when the parent is switched off
  // below. The child must then still report its own mode and not the parent's.
  for (LONG mode : {LONG(MODE_OFF), LONG(MODE_ON), LONG(MODE_UNDEF)}) {
    hostkit::SetParam(child, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(mode));
    EXPECT_EQ(child->GetEditorMode(), mode);
  }
  hostkit::SetParam(parent, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF)));
  EXPECT_EQ(child->GetEditorMode(), MODE_UNDEF);
}

// ---- documents ----

TEST_F(Nodes, DocumentTimeActiveObjectAndRenderSettings) {
  DocFixture f;
  EXPECT_EQ(GetActiveDocument(), f.doc());
  BaseDocument* doc = f.doc();
  EXPECT_EQ(doc->GetFps(), 30);
  // 7/30 of a second is frame 7 at 30 frames per second. Likewise 60/30 is two seconds, which is
  // frame 60.
  doc->SetTime(BaseTime(7, 30));
  EXPECT_EQ(doc->GetTime().GetFrame(doc->GetFps()), 7);
  doc->SetMaxTime(BaseTime(60, 30));
  EXPECT_EQ(doc->GetMaxTime().GetFrame(30), 60);

  BaseObject* op = f.Add(Onull, "op");
  doc->SetActiveObject(op);
  EXPECT_EQ(doc->GetActiveObject(), op);
  // Deleting the active object has to clear the document's reference to it, or GetActiveObject
  // would return a dangling pointer.
  BaseObject::Free(op);
  EXPECT_EQ(doc->GetActiveObject(), nullptr);

  RenderData* rd = doc->GetActiveRenderData();
  ASSERT_NE(rd, nullptr);
  EXPECT_GT(rd->GetDataInstance()->GetLong(RDATA_XRES), 0);
  BaseVideoPost* vp = BaseVideoPost::Alloc(VPmotionblur);
  ASSERT_NE(vp, nullptr);
  vp->GetDataInstance()->SetLong(1000, 8);
  // Inserting ties the effect to the render data, through which it then reports the document. The
  // case does not free it afterwards.
  rd->InsertVideoPost(vp);
  EXPECT_EQ(rd->GetFirstVideoPost(), vp);
  EXPECT_EQ(vp->GetDocument(), doc);
  EXPECT_TRUE(vp->IsInstanceOf(VPbase));
}

// ---- curves ----

TEST(SplineData, PointsAlongLinearAndSmoothCurves) {
  SplineData curve;
  EXPECT_EQ(curve.GetPoint(0.3).y, 0.0) << "no knots";
  curve.MakeLinearSplineLinear(2);
  // With two knots, both modes give the straight line y = x. Outside 0 to 1, y holds the value of
  // the end knot, so -1 gives 0 and 2 gives 1, while the returned x stays as requested.
  struct Case {
    LONG interpolation;
    Real x, y;
  } cases[] = {
      {SplineData::LINEAR, 0.25, 0.25}, {SplineData::LINEAR, -1.0, 0.0}, {SplineData::LINEAR, 2.0, 1.0},
      {SplineData::SMOOTH, 0.25, 0.25}, {SplineData::SMOOTH, 1.0, 1.0},  {SplineData::SMOOTH, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    curve.SetInterpolation(c.interpolation);
    EXPECT_NEAR(curve.GetPoint(c.x).y, c.y, 1e-12) << c.interpolation << " at " << c.x;
    EXPECT_EQ(curve.GetPoint(c.x).x, c.x);
  }

  // A peak: the smooth curve passes through the knots and does not overshoot them.
  SplineData peak;
  // InsertKnot returns the index after sorting by x. The knot at 0.0 goes ahead of the one at 1.0
  // and gets 0, and the one at 0.5 lands between them at 1.
  EXPECT_EQ(peak.InsertKnot(1.0, 0.0), 0);
  EXPECT_EQ(peak.InsertKnot(0.0, 0.0), 0);
  EXPECT_EQ(peak.InsertKnot(0.5, 1.0), 1);
  EXPECT_EQ(peak.GetKnotCount(), 3);
  EXPECT_NEAR(peak.GetPoint(0.5).y, 1.0, 1e-12);
  // No interpolation has been set on peak yet, so this samples the mode a new curve starts in. The
  // small tolerance absorbs rounding near the knots.
  for (Real x = 0.0; x <= 1.0; x += 0.01) {
    EXPECT_LE(peak.GetPoint(x).y, 1.0 + 1e-12);
    EXPECT_GE(peak.GetPoint(x).y, -1e-12);
  }
  peak.SetInterpolation(SplineData::LINEAR);
  // Halfway down the falling side from (0.5, 1) to (1, 0), so y is 0.5.
  EXPECT_NEAR(peak.GetPoint(0.75).y, 0.5, 1e-12);
}

TEST(SplineData, KnotEditingAndPresets) {
  SplineData curve;
  curve.MakeCubicSplineBezier(4);
  ASSERT_EQ(curve.GetKnotCount(), 4);
  EXPECT_EQ(curve.GetInterpolation(), SplineData::SMOOTH);
  EXPECT_TRUE(curve.SetKnot(1, Vector(0.2, 1.0, 0.0)));
  EXPECT_TRUE(curve.SetKnot(2, Vector(0.7, 0.0, 0.0)));
  EXPECT_EQ(curve.GetKnot(1)->vPos, Vector(0.2, 1.0, 0.0));
  EXPECT_EQ(curve.GetKnot(3)->vPos, Vector(1.0, 1.0, 0.0));
  EXPECT_EQ(curve.GetKnot(4), nullptr);
  EXPECT_FALSE(curve.SetKnot(9, Vector()));
  EXPECT_TRUE(curve.DeleteKnot(0));
  // After knot 0 is deleted, the valid indices are 0 to 2, so 3 is now past the end although it
  // was valid before.
  EXPECT_FALSE(curve.DeleteKnot(3));
  EXPECT_EQ(curve.GetKnotCount(), 3);
  curve.DeleteAllPoints();
  EXPECT_EQ(curve.GetKnotCount(), 0);

  // Five knots are spaced evenly by 0.25 along y = x, which puts index 2 at (0.5, 0.5).
  curve.MakeLinearSplineLinear(5);
  EXPECT_EQ(curve.GetKnotCount(), 5);
  EXPECT_EQ(curve.GetKnot(2)->vPos, Vector(0.5, 0.5, 0.0));
  GeData a(CUSTOMDATATYPE_SPLINE, curve);
  GeData b = a;
  EXPECT_EQ(a, b);
  // GeData compares curves by content, and b must hold its own copy. If the two shared one curve,
  // the new knot would appear in both and they would still be equal.
  static_cast<SplineData*>(b.GetCustomDataType(CUSTOMDATATYPE_SPLINE))->InsertKnot(0.1, 0.9, 32);
  EXPECT_NE(a, b);
}

}  // namespace

// A generator's clone of its children, made again only after a change below it or to the
// generator; instances inside a cache that point at another object of the same cache; tag 5636.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/hierarchy_clone.h"
#include "host/host.h"
#include "host/modeling.h"
#include "host/render.h"
#include "host/value_tag.h"
#include "hostkit/doc_fixture.h"

namespace {

using hostimpl::NodeKind;
using hostkit::DocFixture;

// The two ids must differ, since both types stay registered side by side for the whole suite.
constexpr LONG kCloner = 1990101, kPairMaker = 1990102;

// Answers the clone of its children as its cache whenever the host says they changed.
struct CloneGenerator : ObjectData {
  // Static because the tests hold no pointer to the data object the host allocates. All generators
  // of this type share the count, so SetUp puts it back to zero before each test.
  static inline int builds = 0;
  static inline Bool firstOnly = FALSE;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    // The flag works both ways. Going in as FALSE it leaves the decision to the helper; coming
    // back TRUE it says a fresh copy was made. Passing TRUE would force a copy on every call and
    // the cache would never be kept.
    Bool dirty = FALSE;
    BaseObject* clone = GetAndCheckHierarchyClone(hh, op, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, !firstOnly);
    // A generator without children gets a null clone, so an empty polygon object is answered
    // instead and the result is never that null.
    if (!clone) return PolygonObject::Alloc(0, 0);
    // When the helper hands back the existing cache, dirty stays FALSE and the count stands still.
    // That lets the tests tell a rebuild from a reuse.
    if (dirty) ++builds;
    return clone;
  }
};

// A cache of a cube and, 500 along x, an instance of that cube.
struct PairMaker : ObjectData {
  // Builds a new tree on every call without looking at the old cache. The root goes back to the
  // caller, and both children hang below it.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    BaseObject* root = BaseObject::Alloc(Onull);
    BaseObject* cube = BaseObject::Alloc(Ocube);
    BaseObject* instance = BaseObject::Alloc(Oinstance);
    // An edge of 2 puts the corners at plus and minus 1 on each axis, the values the test below
    // compares with.
    cube->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(2.0));
    cube->InsertUnderLast(root);
    // The link names the cube made in this same call, not an object of the document, so it has to
    // be resolved within the cache.
    instance->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, cube);
    instance->SetMl(MatrixMove(Vector(500, 0, 0)));
    instance->InsertUnderLast(root);
    return root;
  }
};

// Registers both generator types once for the suite and resets the shared counters before each
// test, so that the order of the tests doesn't matter.
class HierarchyClone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scope is made before the first registration and held in a static member until the suite
    // ends, so the types outlive every test that creates objects of them.
    types = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{kCloner, kPairMaker});
    ASSERT_TRUE(hostkit::RegisterTestType(kCloner, NodeKind::Object, hostkit::AllocData<CloneGenerator>,
                                          OBJECT_GENERATOR, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kPairMaker, NodeKind::Object, hostkit::AllocData<PairMaker>,
                                          OBJECT_GENERATOR, TRUE));
  }
  static void TearDownTestSuite() { types.reset(); }
  void SetUp() override {
    CloneGenerator::builds = 0;
    CloneGenerator::firstOnly = FALSE;
  }
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
};

// Lists the direct children only, in sibling order, so one comparison checks both membership and
// order. A null parent gives an empty list.
std::vector<std::string> Names(const BaseObject* parent) {
  std::vector<std::string> out;
  for (const BaseObject* op = parent ? parent->GetDown() : nullptr; op; op = op->GetNext())
    out.push_back(op->GetName().Std());
  return out;
}

// Each rebuild raises the counter by one, so the test reads caching from the count: one build at
// first, none on an idle step, then one per change.
TEST_F(HierarchyClone, CopiesTheChildrenAndKeepsTheCacheUntilSomethingBelowChanges) {
  DocFixture f;
  BaseObject* gen = f.Add(kCloner, "gen");
  BaseObject* a = f.Add(Onull, "a", gen);
  BaseObject* b = f.Add(Onull, "b", gen);
  BaseObject* deep = f.Add(Onull, "deep", b);
  BaseTag* tag = a->MakeTag(Tvalue);
  ASSERT_NE(tag, nullptr);
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(CloneGenerator::builds, 1);
  BaseObject* cache = gen->GetCache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(Names(cache), (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(cache->GetDown(), a) << "copies, not the children";
  // The second child of the cache is the copy of b, and its own child shows that the clone goes
  // deeper than one level.
  EXPECT_EQ(Names(cache->GetDown()->GetNext()), std::vector<std::string>{"deep"});
  ASSERT_TRUE(f.Step());
  EXPECT_EQ(CloneGenerator::builds, 1) << "nothing changed";
  // The same pointer, not just the same names: an idle step must not replace the cache.
  EXPECT_EQ(gen->GetCache(), cache);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // The entries run in order on one scene and depend on each other: "c" must be added before it
  // can be removed, and deep leaves b only after b has moved before a. Together they turn a,
  // b(deep) into b, deep, a.
  const Change changes[] = {
      {"a child's parameter", [&] { hostkit::SetParam(a, 1000, GeData(2.0)); }},
      {"a child's place", [&] { a->SetMl(MatrixMove(Vector(1, 0, 0))); }},
      {"a grandchild's parameter", [&] { hostkit::SetParam(deep, 1000, GeData(LONG(1))); }},
      {"a tag's value", [&] { tag->GetDataInstance()->SetReal(VALUETAG_VALUE, 0.5); }},
      {"a new child", [&] { f.Add(Onull, "c", gen); }},
      {"a child moved before another", [&] { b->InsertBefore(a); }},
      {"a grandchild moved up a level", [&] { deep->InsertAfter(b); }},
      {"a removed child", [&] {
         // Looked up by name because the entry that added it kept no pointer.
         BaseObject* gone = f.Find("c");
         BaseObject::Free(gone);
       }},
      {"the generator's own place", [&] { gen->SetMl(MatrixMove(Vector(0, 3, 0))); }},
  };
  int builds = CloneGenerator::builds;
  for (const Change& c : changes) {
    c.make();
    ASSERT_TRUE(f.Step());
    // The expected count goes up first, so exactly one more build is asked for. Two builds for one
    // change would fail as well as none.
    EXPECT_EQ(CloneGenerator::builds, ++builds) << c.what;
    // A second step without a change shows that the first one used the change up.
    ASSERT_TRUE(f.Step());
    EXPECT_EQ(CloneGenerator::builds, builds) << "after " << c.what << " nothing more changed";
  }
  EXPECT_EQ(Names(gen->GetCache()), (std::vector<std::string>{"b", "deep", "a"}));
  // The third child is the copy of a, whose tag was given 0.5 by an earlier entry.
  EXPECT_EQ(gen->GetCache()->GetDown()->GetNext()->GetNext()->GetTag(Tvalue)->GetDataInstance()->GetReal(VALUETAG_VALUE),
            0.5)
      << "the copy carries the tag and its value";
}

TEST_F(HierarchyClone, ADirtyCallerGetsACopyAndOnlyTheFirstChildWhenAsked) {
  DocFixture f;
  BaseObject* gen = f.Add(kCloner, "gen");
  ASSERT_TRUE(f.Step());
  // Even a caller that asks for a copy gets null when there is nothing to clone.
  Bool dirty = TRUE;
  HierarchyHelp hh(f.doc(), nullptr, 0);
  EXPECT_EQ(GetAndCheckHierarchyClone(&hh, gen, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, TRUE), nullptr)
      << "no children";

  f.Add(Onull, "a", gen);
  f.Add(Onull, "b", gen);
  ASSERT_TRUE(f.Step());
  dirty = FALSE;
  // With nothing changed the helper answers the cache itself, which still belongs to the generator
  // and must not be freed here.
  EXPECT_EQ(GetAndCheckHierarchyClone(&hh, gen, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, TRUE), gen->GetCache());
  EXPECT_FALSE(dirty);
  dirty = TRUE;
  // TRUE on entry forces a copy although the cache is current, and the final FALSE limits it to
  // the first child, so b is left out.
  BaseObject* forced = GetAndCheckHierarchyClone(&hh, gen, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, FALSE);
  ASSERT_NE(forced, nullptr);
  EXPECT_NE(forced, gen->GetCache());
  EXPECT_TRUE(dirty);
  EXPECT_EQ(Names(forced), std::vector<std::string>{"a"});
  // The forced clone is separate from the cache and was never inserted anywhere, so the test frees
  // it.
  BaseObject::Free(forced);
}

// The instance's link resolves to the cube of its own cache: two cubes, the second 500 along x.
TEST_F(HierarchyClone, AnInstanceInACacheShowsAnotherObjectOfThatCache) {
  DocFixture f;
  BaseObject* gen = f.Add(kPairMaker, "pair");
  gen->SetMl(MatrixMove(Vector(0, 10, 0)));
  ASSERT_TRUE(f.Step());
  BaseObject* cube = gen->GetCache()->GetDown();
  EXPECT_EQ(cube->GetDocument(), f.doc());
  BaseObject* state = hostkit::CurrentState(f.doc(), gen);
  auto* poly = dynamic_cast<PolygonObject*>(state);
  ASSERT_NE(poly, nullptr);
  // Two cubes of eight corners each, joined into one object.
  ASSERT_EQ(poly->GetPointCount(), 16);
  for (LONG i = 0; i < 8; ++i) {
    const Vector p = poly->GetMl() * poly->GetPointR()[i];
    // Point i + 8 is the same corner on the instance as point i on the cube, so their difference
    // must be the instance's offset alone.
    const Vector q = poly->GetMl() * poly->GetPointR()[i + 8];
    EXPECT_EQ(std::abs(p.x), 1.0) << i;
    // The generator sits at y = 10, so a corner is at 9 or 11. The condition picks the side, and
    // the comparison then demands the exact value.
    EXPECT_EQ(p.y, 10.0 + (p.y > 10.0 ? 1.0 : -1.0)) << i;
    EXPECT_EQ(q - p, Vector(500, 0, 0)) << i;
  }
  BaseObject::Free(state);
}

TEST(ValueTag, IsBuiltInAndKeepsItsValueThroughCopies) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  BaseTag* tag = op->MakeTag(Tvalue);
  ASSERT_NE(tag, nullptr);
  // Reading with a default of -1 tells an absent value from a stored zero.
  EXPECT_EQ(tag->GetDataInstance()->GetReal(VALUETAG_VALUE, -1.0), -1.0) << "nothing stored until set";
  tag->GetDataInstance()->SetReal(VALUETAG_VALUE, 0.25);
  // The clone isn't in the document, so the test has to free it.
  auto* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy->GetTag(Tvalue), nullptr);
  EXPECT_EQ(copy->GetTag(Tvalue)->GetDataInstance()->GetReal(VALUETAG_VALUE), 0.25);
  BaseObject::Free(copy);
}

}  // namespace

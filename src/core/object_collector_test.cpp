/*
 * Exercises the collectors and the type checks on small documents. A helper registers three object
 * types with different info bits and, on request, builds a fixed tree; tables of cases then name a
 * filter and a start and list the expected objects in walk order. Whole vectors are compared, so
 * the order of those lists matters. The test types are registered before objects of them are
 * added.
 */
#include "core/object_collector.h"

#include <gtest/gtest.h>

#include "hostkit/hostkit.h"

namespace {

// Test object types: a generator, an input and a plain one.
constexpr LONG kGenerator = 1399330;
constexpr LONG kInput = 1399331;
constexpr LONG kPlain = 1399332;

struct Tree {
  // Registers only; the tree waits for Build, so a test can use the empty document or add a type
  // of its own first.
  Tree() {
    hostkit::RegisterTestType(kGenerator, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>, OBJECT_GENERATOR);
    hostkit::RegisterTestType(kInput, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>,
                              OBJECT_INPUT | OBJECT_ISSPLINE);
    hostkit::RegisterTestType(kPlain, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>, 0);
  }
  // a (generator) { b (input) { c (generator) }, d (plain) }, e (input), f (generator)
  void Build() {
    // The expected lists depend on this order: siblings follow the order in which they are added.
    a = f.Add(kGenerator, "a");
    b = f.Add(kInput, "b", a);
    c = f.Add(kGenerator, "c", b);
    d = f.Add(kPlain, "d", a);
    e = f.Add(kInput, "e");
    // Kept in g because f already names the document fixture.
    g = f.Add(kGenerator, "f");
  }
  hostkit::DocFixture f;
  BaseObject *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr, *g = nullptr;
};

TEST(ObjectCollector, ByTypeAndByInfoMaskInTreeOrder) {
  Tree t;
  t.Build();
  struct Case {
    const char* name;
    bool byInfo;
    LONG key;  // type, or info mask
    int start;  // 0 none, 1 a, 2 d, 3 b
    std::vector<BaseObject*> expected;
  };
  // Starting at a leaves out g, a later sibling of the start; the whole-document case includes it.
  const Case cases[] = {
      {"type, whole document", false, kGenerator, 0, {t.a, t.c, t.g}},
      {"type, below a", false, kGenerator, 1, {t.a, t.c}},
      {"type, a start without children: itself", false, kPlain, 2, {t.d}},
      {"type, a start without children: nothing else", false, kGenerator, 2, {}},
      {"info, one shared bit", true, OBJECT_ISSPLINE, 0, {t.b, t.e}},
      {"info, either bit", true, OBJECT_GENERATOR | OBJECT_INPUT, 0, {t.a, t.b, t.c, t.e, t.g}},
      {"info, below b", true, OBJECT_GENERATOR | OBJECT_INPUT, 3, {t.b, t.c}},
      {"info, no bit", true, OBJECT_MODIFIER, 0, {}},
  };
  for (const Case& c : cases) {
    BaseObject* start = c.start == 1 ? t.a : c.start == 2 ? t.d : c.start == 3 ? t.b : nullptr;
    std::vector<BaseObject*> out{nullptr};  // appended to, never cleared
    if (c.byInfo)
      CollectObjectsByInfoMask(t.f.doc(), out, ULONG(c.key), start);
    else
      CollectObjectsOfTypeBelow(t.f.doc(), out, c.key, start);
    // Starts with the same null as out, so the comparison also proves that the earlier entry
    // survived.
    std::vector<BaseObject*> expected{nullptr};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(ObjectCollector, AnEmptyDocumentLeavesTheOutputAlone) {
  Tree t;
  std::vector<BaseObject*> out{nullptr, nullptr};
  // With every bit set the mask would match any object that has an info bit, so only an empty tree
  // leaves the size alone.
  CollectObjectsByInfoMask(t.f.doc(), out, ~ULONG(0), nullptr);
  CollectObjectsOfTypeBelow(t.f.doc(), out, kGenerator, nullptr);
  // No document and no start: there is nothing to walk.
  CollectObjectsByInfoMask(nullptr, out, ~ULONG(0), nullptr);
  EXPECT_EQ(out.size(), 2u);
}

// A plug-in object without spline bits that still answers as a spline.
class SplineLike : public ObjectData {
 public:
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == Ospline; }
};

TEST(ObjectCollector, HostObjectsByInfoMaskOrInstanceInTreeOrder) {
  constexpr LONG kSplineLike = 1399333;
  Tree t;
  hostkit::RegisterTestType(kSplineLike, hostimpl::NodeKind::Object, hostkit::AllocData<SplineLike>, 0);
  t.Build();
  // Splines below b, beside d, inside c's own children, and at the top.
  BaseObject* s1 = t.f.Add(Ospline, "s1", t.b);
  // Has info 0, so it turns up in the spline cases through IsInstanceOf alone; its child s2 checks
  // that the walk goes on below a match.
  BaseObject* like = t.f.Add(kSplineLike, "like", t.d);
  BaseObject* s2 = t.f.Add(Ospline, "s2", like);
  BaseObject* s3 = t.f.Add(Ospline, "s3");
  struct Case {
    const char* name;
    ULONG mask;
    LONG type;
    BaseObject* start;
    std::vector<BaseObject*> expected;
  };
  // Mask 0 shares a bit with nothing, leaving the type to decide; 1399399 is a type no object here
  // has, leaving the bits to decide. In the case starting at d, d itself is plain and is left out.
  const Case cases[] = {
      {"splines by bit or type", OBJECT_ISSPLINE, Ospline, nullptr, {t.b, s1, like, s2, t.e, s3}},
      {"by type only", 0, Ospline, nullptr, {s1, like, s2, s3}},
      {"by bit only", OBJECT_ISSPLINE, 1399399, nullptr, {t.b, s1, s2, t.e, s3}},
      {"from a start: it and below", OBJECT_ISSPLINE, Ospline, t.d, {like, s2}},
      {"generators or a type", OBJECT_GENERATOR, kSplineLike, t.a, {t.a, t.c, like}},
  };
  for (const Case& c : cases) {
    std::vector<BaseObject*> out;
    CollectHostObjectsOfType(t.f.doc(), out, c.mask, c.type, c.start);
    EXPECT_EQ(out, c.expected) << c.name;
  }
  std::vector<BaseObject*> none;
  CollectHostObjectsOfType(nullptr, none, ~ULONG(0), Ospline, nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(ObjectCollector, ContainerAndParticleSourceTypes) {
  hostkit::DocFixture f;
  // Gas counts as fluid but not as liquid, and 1027134 shows that a neighbouring number does not
  // match.
  struct Case {
    LONG type;
    bool fluid, liquid, particles1001381, particles1027133;
  } const cases[] = {
      {1300002, true, false, false, false},  // gas
      {1300003, true, true, false, false},   // liquid
      {1300004, true, true, false, false},   // viscous liquid
      {1300137, false, false, false, false},
      {1001381, false, false, true, false},
      {1027133, false, false, false, true},
      {1027134, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The info bits are 0 throughout, so the answers can rest on the type number alone.
    hostkit::RegisterTestType(c.type, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>, 0);
    BaseObject* op = f.Add(c.type, "op");
    EXPECT_EQ(IsFluidContainer(op), c.fluid) << c.type;
    EXPECT_EQ(IsLiquidContainer(op), c.liquid) << c.type;
    EXPECT_EQ(IsHostParticleType1001381(op), c.particles1001381) << c.type;
    EXPECT_EQ(IsHostParticleType1027133(op), c.particles1027133) << c.type;
  }
  // Null is answered with false before a type is read.
  EXPECT_FALSE(IsLiquidContainer(nullptr));
  EXPECT_FALSE(IsHostParticleType1001381(nullptr));
  EXPECT_FALSE(IsHostParticleType1027133(nullptr));
}

}  // namespace

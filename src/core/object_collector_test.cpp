#include "core/object_collector.h"

#include <gtest/gtest.h>

#include "hostkit/hostkit.h"

namespace {

// Test object types: a generator, an input and a plain one.
constexpr LONG kGenerator = 1399330;
constexpr LONG kInput = 1399331;
constexpr LONG kPlain = 1399332;

struct Tree {
  Tree() {
    hostkit::RegisterTestType(kGenerator, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>, OBJECT_GENERATOR);
    hostkit::RegisterTestType(kInput, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>,
                              OBJECT_INPUT | OBJECT_ISSPLINE);
    hostkit::RegisterTestType(kPlain, hostimpl::NodeKind::Object, hostkit::AllocData<ObjectData>, 0);
  }
  // a (generator) { b (input) { c (generator) }, d (plain) }, e (input), f (generator)
  void Build() {
    a = f.Add(kGenerator, "a");
    b = f.Add(kInput, "b", a);
    c = f.Add(kGenerator, "c", b);
    d = f.Add(kPlain, "d", a);
    e = f.Add(kInput, "e");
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
    std::vector<BaseObject*> expected{nullptr};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(ObjectCollector, AnEmptyDocumentLeavesTheOutputAlone) {
  Tree t;
  std::vector<BaseObject*> out{nullptr, nullptr};
  CollectObjectsByInfoMask(t.f.doc(), out, ~ULONG(0), nullptr);
  CollectObjectsOfTypeBelow(t.f.doc(), out, kGenerator, nullptr);
  CollectObjectsByInfoMask(nullptr, out, ~ULONG(0), nullptr);
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace

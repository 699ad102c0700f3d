/*
 * Exercises the handle against real host documents built by DocFixture, from the empty handle
 * through typed values, texts, links, dirty state and custom data. Values are often written
 * through the handle and read back through another getter or straight from the container, which
 * pins down the stored type as well as the value. Output arguments start with recognizable values
 * so that an unwanted write shows up. The suite registers its own object and tag types once,
 * before the first test runs.
 */
#include "core/interface_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/doc_fixture.h"

namespace {

using QUARN_GLOBAL::C4D_InterfaceHandler;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using hostkit::DocFixture;

constexpr LONG kLoggingId = 1991001;
constexpr LONG kTagId = 1991002;

// Records the message types its objects receive. The list is static and so shared by all
// instances, which means a test has to clear it before the step it wants to observe.
struct LoggingData : ObjectData {
  static inline std::vector<LONG> messages;
  Bool Message(GeListNode* node, LONG type, void* data) override {
    messages.push_back(type);
    return TRUE;
  }
};

class InterfaceHandler : public ::testing::Test {
 protected:
  // Runs once for the suite, because Add(kLoggingId) and MakeTag(kTagId) need their types
  // registered beforehand.
  static void SetUpTestSuite() {
    ASSERT_TRUE(hostkit::RegisterTestType(kLoggingId, hostimpl::NodeKind::Object, hostkit::AllocData<LoggingData>));
    ASSERT_TRUE(hostkit::RegisterTestType(kTagId, hostimpl::NodeKind::Tag, nullptr));
  }
};

// Owns a text the handle handed out.
std::optional<std::string> Take(char* text) {
  // nullopt keeps a null result distinct from an empty text, which the GetString cases rely on.
  if (!text) return std::nullopt;
  std::string s(text);
  GeFree(text);
  return s;
}

TEST_F(InterfaceHandler, EmptyHandleReturnsEveryDefault) {
  C4D_InterfaceHandler h;
  EXPECT_FALSE(h.HasObject());
  EXPECT_FALSE(h.IsEnabled());
  // The presets are nonzero, so a getter that returned a zeroed value would fail.
  EXPECT_EQ(h.GetVector(1, Vec3D<double>(1, 2, 3)), Vec3D<double>(1, 2, 3));
  EXPECT_EQ(h.GetVectorInt(1, VecInt3D(4, 5, 6)), VecInt3D(4, 5, 6));
  EXPECT_EQ(h.GetFloat(1, 0.25f), 0.25f);
  EXPECT_EQ(h.GetDouble(1, 0.5), 0.5);
  EXPECT_EQ(h.GetLong(1, 7), 7);
  EXPECT_EQ(h.GetInt(1, 8), 8);
  EXPECT_TRUE(h.GetBool(1, true));
  EXPECT_FALSE(h.GetBool(1, false));
  EXPECT_EQ(h.GetObjectLink(1, nullptr), nullptr);
  EXPECT_EQ(h.GetLink(1, nullptr), nullptr);
  EXPECT_FALSE(h.IsLinkedTo(Obase, nullptr));
  std::uint32_t out = 77;
  EXPECT_FALSE(h.GetDirtyCount(out));
  EXPECT_EQ(out, 77u);
  // Starts non-empty to show that GetHostString overwrites its output even without an object.
  String s("x");
  EXPECT_EQ(h.GetHostString(s, 1), String());
  EXPECT_EQ(h.GetName(s), String());
  EXPECT_EQ(h.GetInExclude(1), nullptr);
  EXPECT_EQ(h.GetSpline(1), nullptr);
  EXPECT_EQ(h.GetGradient(1), nullptr);
  EXPECT_EQ(h.SampleSpline(1, 0.5f), 0.0);
  EXPECT_EQ(C4D_InterfaceHandler::SampleSplineData(nullptr, 0.5f), 0.0);
  // Setters do nothing and must not fail.
  h.SetDouble(1, 2.0);
  h.SetString(2, "a");
  h.SetDirty();
  // The text is handed over here too, so the test must not free it.
  h.SetHostString(3, gNew(String, "freed in every case"));
}

TEST_F(InterfaceHandler, GetterAnswersFromTheHostObject) {
  DocFixture f;
  BaseObject* op = f.Add(Onull, "op");
  C4D_InterfaceHandler h(op);
  h.SetVector(1, Vec3D<double>(2.9, -2.9, 0.5));
  h.SetFloat(2, 0.1f);
  h.SetLong(3, 4);
  h.SetBool(4, true);
  h.SetVectorInt(5, VecInt3D(-3, 0, 9));
  h.SetHostString(6, gNew(String, "text"));

  // 2.9 becomes 2, -2.9 becomes -2 and 0.5 becomes 0; rounding down would have given -3 for the
  // second.
  EXPECT_EQ(h.GetVectorInt(1, VecInt3D()), VecInt3D(2, -2, 0)) << "truncated toward zero";
  EXPECT_EQ(h.GetVectorInt(9, VecInt3D(1, 2, 3)), VecInt3D(1, 2, 3));
  EXPECT_EQ(h.GetVector(5, Vec3D<double>()), Vec3D<double>(-3, 0, 9)) << "stored as doubles";
  EXPECT_EQ(op->GetDataInstance()->GetType(5), DA_VECTOR);
  EXPECT_EQ(op->GetDataInstance()->GetType(2), DA_REAL);
  // Exact equality holds because widening a float to a double and narrowing it again loses
  // nothing.
  EXPECT_EQ(h.GetFloat(2, 0.0f), 0.1f);
  EXPECT_EQ(h.GetDouble(3, 0.0), 4.0);
  // The stored 0.1 becomes 0. Getting 9 would mean the id had been treated as absent.
  EXPECT_EQ(h.GetLong(2, 9), 0) << "a real read as an integer truncates";
  EXPECT_TRUE(h.GetBool(4, false));
  EXPECT_TRUE(h.GetBool(9, true)) << "absent";
  EXPECT_FALSE(h.GetBool(9, false));
  String s;
  EXPECT_EQ(h.GetHostString(s, 6), String("text"));
  EXPECT_EQ(s, String("text"));
  EXPECT_EQ(h.GetName(s), String("op"));
  EXPECT_TRUE(h.IsEnabled());
}

TEST_F(InterfaceHandler, GetStringAlwaysHandsOutACopyTheCallerOwns) {
  DocFixture f;
  BaseObject* op = f.Add(Onull);
  op->GetDataInstance()->SetString(1, "stored");
  op->GetDataInstance()->SetString(2, "");
  op->GetDataInstance()->SetLong(3, 5);
  C4D_InterfaceHandler with(op), without;
  // A named array gives the preset one known address, which the loop compares with the returned
  // pointer.
  static const char kDefault[] = "fallback";
  struct Case {
    const char* what;
    C4D_InterfaceHandler* h;
    LONG id;
    const char* preset;
    std::optional<std::string> expected;
  } cases[] = {
      {"stored text", &with, 1, kDefault, "stored"},
      {"stored empty text", &with, 2, kDefault, ""},
      {"absent", &with, 9, kDefault, "fallback"},
      {"not a text", &with, 3, kDefault, "fallback"},
      {"absent, null default", &with, 9, nullptr, std::nullopt},
      {"no object", &without, 1, kDefault, "fallback"},
      {"no object, null default", &without, 1, nullptr, std::nullopt},
  };
  // Taken after the handles and the stored values exist, so their allocations belong to the
  // baseline and only the copies can change the count.
  const std::size_t before = hostimpl::LiveAllocationCount();
  for (const auto& c : cases) {
    char* text = c.h->GetString(c.id, c.preset);
    EXPECT_NE(text, kDefault) << c.what << ": never the default pointer itself";
    // Take frees the copy with GeFree, which brings the live count back to the baseline after each
    // case.
    EXPECT_EQ(Take(text), c.expected) << c.what;
  }
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before) << "every copy came from the host allocator";
}

TEST_F(InterfaceHandler, LinksResolveInTheObjectsDocument) {
  DocFixture f;
  DocFixture g;
  BaseObject* op = f.Add(Onull, "op");
  BaseObject* target = f.Add(Onull, "target");
  BaseTag* tag = target->MakeTag(kTagId);
  C4D_InterfaceHandler h(op);
  h.SetObjectLink(1, target);
  h.SetLink(2, tag);
  EXPECT_EQ(h.GetObjectLink(1, nullptr), target) << "null: the object's own document";
  // An explicit document replaces the object's own, and the target does not live in g.
  EXPECT_EQ(h.GetObjectLink(1, g.doc()), nullptr);
  EXPECT_EQ(h.GetLink(2, nullptr), tag);
  EXPECT_EQ(h.GetObjectLink(2, nullptr), nullptr) << "a tag is not a host object";
}

TEST_F(InterfaceHandler, IsLinkedToFailsOnceTheObjectIsDeleted) {
  DocFixture f;
  DocFixture g;
  BaseObject* op = f.Add(Onull);
  BaseObject* other = f.Add(Onull);
  C4D_InterfaceHandler h(op);
  // The three handles get their link in different ways: by construction, by copying and by
  // assignment over a handle that already pointed at another object.
  C4D_InterfaceHandler copy(h);
  C4D_InterfaceHandler assigned(other);
  assigned = h;
  for (C4D_InterfaceHandler* x : {&h, &copy, &assigned}) {
    EXPECT_TRUE(x->IsLinkedTo(Obase, f.doc()));
    EXPECT_TRUE(x->IsLinkedTo(Onull, f.doc()));
    EXPECT_FALSE(x->IsLinkedTo(Opolygon, f.doc())) << "instance filter";
    EXPECT_FALSE(x->IsLinkedTo(Obase, g.doc())) << "another document";
  }
  BaseObject::Free(op);
  // The handles still hold the old address, but the links no longer resolve to it, so the
  // comparison fails without touching freed memory.
  for (C4D_InterfaceHandler* x : {&h, &copy, &assigned}) EXPECT_FALSE(x->IsLinkedTo(Obase, f.doc()));

  C4D_InterfaceHandler moved(other);
  // This handle already has a link, so SetObject sets the existing one again instead of
  // allocating.
  moved.SetObject(other);
  EXPECT_TRUE(moved.IsLinkedTo(Obase, f.doc()));
}

TEST_F(InterfaceHandler, DirtyCountIsUnreadableWhileDisabled) {
  DocFixture f;
  BaseObject* op = f.Add(Onull);
  C4D_InterfaceHandler h(op);
  std::uint32_t first = 0;
  ASSERT_TRUE(h.GetDirtyCount(first));
  EXPECT_NE(first, 100000000u);
  // Nothing but this write happens between the two readings, so the difference comes from it.
  h.SetDouble(1, 2.0);
  std::uint32_t second = 0;
  ASSERT_TRUE(h.GetDirtyCount(second));
  EXPECT_NE(second, first) << "a write through the handle moves the counter";

  op->SetDeformMode(FALSE);
  std::uint32_t out = 12345;
  EXPECT_FALSE(h.GetDirtyCount(out));
  EXPECT_EQ(out, 12345u) << "output untouched";
  EXPECT_FALSE(h.IsEnabled());
  // Enabling the object again makes the counter readable through the same handle.
  op->SetDeformMode(TRUE);
  EXPECT_TRUE(h.GetDirtyCount(out));
}

TEST_F(InterfaceHandler, SetDirtyMovesTheCounterAndSendsMessage5) {
  DocFixture f;
  BaseObject* op = f.Add(kLoggingId);
  C4D_InterfaceHandler h(op);
  std::uint32_t before = 0, after = 0;
  ASSERT_TRUE(h.GetDirtyCount(before));
  // Cleared right before SetDirty, since creating and inserting the object may already have sent
  // messages.
  LoggingData::messages.clear();
  h.SetDirty();
  ASSERT_TRUE(h.GetDirtyCount(after));
  EXPECT_NE(after, before);
  // Comparing the whole list also proves that the update message arrived exactly once and that
  // nothing else was sent.
  EXPECT_EQ(LoggingData::messages, std::vector<LONG>{MSG_UPDATE});
}

TEST_F(InterfaceHandler, CustomDataAndCurveSamples) {
  DocFixture f;
  BaseObject* op = f.Add(Onull);
  C4D_InterfaceHandler h(op);
  // The object is put into its own list with flags 3, and the flags read back below identify the
  // entry.
  hostkit::AddToList(op, 2502, op, 3);
  hostkit::SetCurve(op, 13, {{0.0, 1.0}, {1.0, 0.0}});
  ASSERT_NE(h.GetInExclude(2502), nullptr);
  EXPECT_EQ(h.GetInExclude(2502)->GetFlags(0), 3);
  EXPECT_EQ(h.GetInExclude(13), nullptr) << "a curve is no list";
  EXPECT_EQ(h.GetSpline(2502), nullptr);
  ASSERT_NE(h.GetSpline(13), nullptr);
  // The curve falls in a straight line from 1 at x = 0 to 0 at x = 1, so x = 0.25 gives 1 - 0.25 =
  // 0.75.
  EXPECT_NEAR(h.SampleSpline(13, 0.25f), 0.75, 1e-7);
  EXPECT_NEAR(C4D_InterfaceHandler::SampleSplineData(h.GetSpline(13), 1.0f), 0.0, 1e-12);
  EXPECT_EQ(h.SampleSpline(14, 0.25f), 0.0) << "no curve";
}

}  // namespace

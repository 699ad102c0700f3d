/*
 * Pins down how BaseContainer and GeData treat typed values: which conversions a getter makes,
 * when it gives the caller's default, how entries are ordered, copied and compared, and when an
 * owner hears of a change. The getter cases run from one table, where Read wraps each typed answer
 * in a GeData again so that a single comparison serves them all. The later tests build small
 * containers by hand and follow them through inserts, removals, copies and owner calls. The custom
 * type test also depends on a registry that outlives the test body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "host/base_container.h"
#include "host/base_link.h"
#include "host/ge_data.h"

namespace {

// One value for each typed getter under test. A new value needs its own case in Read, or it ends
// in the empty GeData at the bottom.
enum class Getter { Long, Real, Bool, Vector, String, Filename, Time, Matrix };

// Reads `id` with the getter and wraps the answer so cases compare as values.
GeData Read(const BaseContainer& bc, LONG id, Getter g, const GeData& preset) {
  // The preset is unwrapped with the same getter that receives it as default, so a table row has
  // to give a preset the getter can read without loss.
  switch (g) {
    case Getter::Long: return GeData(bc.GetLong(id, preset.GetLong()));
    case Getter::Real: return GeData(bc.GetReal(id, preset.GetReal()));
    case Getter::Bool: return GeData(bc.GetBool(id, preset.GetBool()));
    case Getter::Vector: return GeData(bc.GetVector(id, preset.GetVector()));
    case Getter::String: return GeData(bc.GetString(id, preset.GetString()));
    case Getter::Filename: return GeData(bc.GetFilename(id, preset.GetFilename()));
    case Getter::Time: return GeData(bc.GetTime(id, preset.GetTime()));
    case Getter::Matrix: return GeData(bc.GetMatrix(id, preset.GetMatrix()));
  }
  return GeData();
}

TEST(BaseContainer, GettersConvertOrFallBackToTheDefault) {
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  // The offset makes this matrix differ from the Matrix() preset, so a stored matrix can be told
  // from the default.
  const Matrix moved = MatrixMove(Vector(1, 2, 3));
  struct Case {
    const char* what;
    // Empty means id 2 is never written, which is how a row tells an absent entry from a stored
    // zero or empty text.
    std::optional<GeData> stored;
    Getter getter;
    // Differs from the expected value in every row where the stored value must win, so a getter
    // that wrongly falls back to its default cannot pass.
    GeData preset;
    GeData expected;
  } cases[] = {
      {"absent integer", std::nullopt, Getter::Long, GeData(LONG(7)), GeData(LONG(7))},
      {"stored zero is not absent", GeData(LONG(0)), Getter::Long, GeData(LONG(7)), GeData(LONG(0))},
      {"real as integer truncates", GeData(2.9), Getter::Long, GeData(LONG(7)), GeData(LONG(2))},
      {"negative real truncates toward zero", GeData(-2.9), Getter::Long, GeData(LONG(7)), GeData(LONG(-2))},
      {"huge real clamps", GeData(1e20), Getter::Long, GeData(LONG(0)), GeData(MAXLONGl)},
      {"NaN reads as 0", GeData(nan), Getter::Long, GeData(LONG(7)), GeData(LONG(0))},
      {"integer as real", GeData(LONG(3)), Getter::Real, GeData(1.5), GeData(3.0)},
      {"absent real", std::nullopt, Getter::Real, GeData(1.5), GeData(1.5)},
      {"stored zero real", GeData(0.0), Getter::Real, GeData(1.5), GeData(0.0)},
      {"bool as integer", GeData(TRUE), Getter::Long, GeData(LONG(7)), GeData(LONG(1))},
      {"bool as real", GeData(TRUE), Getter::Real, GeData(7.0), GeData(1.0)},
      {"integer 1 as bool", GeData(LONG(1)), Getter::Bool, GeData(FALSE), GeData(TRUE)},
      {"integer 0 as bool", GeData(LONG(0)), Getter::Bool, GeData(TRUE), GeData(FALSE)},
      {"absent bool", std::nullopt, Getter::Bool, GeData(TRUE), GeData(TRUE)},
      {"vector as integer gives default", GeData(Vector(1, 2, 3)), Getter::Long, GeData(LONG(5)), GeData(LONG(5))},
      {"text as real gives default", GeData("0.5"), Getter::Real, GeData(1.5), GeData(1.5)},
      {"integer as vector gives default", GeData(LONG(4)), Getter::Vector, GeData(Vector(1, 1, 1)),
       GeData(Vector(1, 1, 1))},
      {"vector", GeData(Vector(2.9, -2.9, 0.5)), Getter::Vector, GeData(Vector()), GeData(Vector(2.9, -2.9, 0.5))},
      {"absent vector", std::nullopt, Getter::Vector, GeData(Vector(0, -9.81, 0)), GeData(Vector(0, -9.81, 0))},
      {"text", GeData("abc"), Getter::String, GeData("def"), GeData("abc")},
      {"empty text is not absent", GeData(""), Getter::String, GeData("def"), GeData("")},
      {"file name as text", GeData(Filename("/tmp/a.txt")), Getter::String, GeData(""), GeData("/tmp/a.txt")},
      {"text as file name", GeData("/tmp/b"), Getter::Filename, GeData(Filename()), GeData(Filename("/tmp/b"))},
      {"integer as text gives default", GeData(LONG(3)), Getter::String, GeData("def"), GeData("def")},
      {"time", GeData(BaseTime(7, 30)), Getter::Time, GeData(BaseTime()), GeData(BaseTime(7, 30))},
      {"real as time gives default", GeData(0.5), Getter::Time, GeData(BaseTime(1, 2)), GeData(BaseTime(1, 2))},
      {"matrix", GeData(moved), Getter::Matrix, GeData(Matrix()), GeData(moved)},
  };
  // Numbers convert among themselves: 2.9 reads as integer 2, -2.9 as -2, 1e20 as MAXLONGl, and
  // NaN as 0 rather than the preset 7. Text and file names convert both ways. Pairs without a
  // conversion, such as a vector read as an integer, give the preset. Each row gets a fresh
  // container so no earlier value can answer for it.
  for (const auto& c : cases) {
    BaseContainer bc;
    bc.SetLong(1, 99);  // neighbours must not leak into the answer
    bc.SetReal(3, 99.0);
    if (c.stored) bc.SetData(2, *c.stored);
    EXPECT_EQ(Read(bc, 2, c.getter, c.preset), c.expected) << c.what;
  }
}

TEST(BaseContainer, KeepsInsertionOrderAndRemovesEntries) {
  BaseContainer bc(1300150);
  // The second 10 overwrites the entry the first one made, in place. Three entries remain, in
  // order of first insertion and not sorted by id.
  for (LONG id : {30, 10, 20, 10}) bc.SetLong(id, id * 2);
  EXPECT_EQ(bc.GetId(), 1300150);
  ASSERT_EQ(bc.GetCount(), 3);
  EXPECT_EQ(bc.GetIndexId(0), 30);
  EXPECT_EQ(bc.GetIndexId(1), 10);
  EXPECT_EQ(bc.GetIndexId(2), 20);
  // Past the last index the id reads as -1, and a bad index gives a null data pointer.
  EXPECT_EQ(bc.GetIndexId(3), -1);
  // Index 2 holds id 20, written as 20 * 2 = 40.
  EXPECT_EQ(bc.GetIndexData(2)->GetLong(), 40);
  EXPECT_EQ(bc.GetIndexData(-1), nullptr);

  // The result tells whether something was removed. After that the type, pointer, value and typed
  // reads must agree that id 20 is gone, the last by handing back the caller's -5.
  EXPECT_TRUE(bc.RemoveData(20));
  EXPECT_FALSE(bc.RemoveData(20));
  EXPECT_EQ(bc.GetType(20), DA_NIL);
  EXPECT_EQ(bc.GetDataPointer(20), nullptr);
  EXPECT_EQ(bc.GetData(20).GetType(), DA_NIL);
  EXPECT_EQ(bc.GetLong(20, -5), -5);
  EXPECT_EQ(bc.GetType(30), DA_LONG);
}

TEST(BaseContainer, MenuStyleContainersRepeatKeys) {
  BaseContainer menu;
  // InsertData adds an entry even when the id is already present, unlike the Set calls, which
  // overwrite.
  menu.InsertData(1, GeData(String("first")));
  menu.InsertData(1, GeData(String("second")));
  const GeData* first = menu.GetIndexData(0);
  // The pointer marks the entry to insert behind. A null one, as in the next call, puts the value
  // at the end.
  menu.InsertDataAfter(5, GeData(String("after first")), first);
  menu.InsertDataAfter(5, GeData(String("appended")), nullptr);
  ASSERT_EQ(menu.GetCount(), 4);
  // Positions 0 to 3 now carry the ids 1, 5, 1, 5.
  const char* order[] = {"first", "after first", "second", "appended"};
  for (LONG i = 0; i < 4; ++i) EXPECT_EQ(menu.GetIndexData(i)->GetString(), String(order[i])) << i;
  EXPECT_EQ(menu.GetString(1), String("first")) << "reads find the first value under an id";
  // A write goes to the first entry under the id, just as a read does. The count of 4 shows that
  // nothing was added.
  menu.SetString(1, "replaced");
  EXPECT_EQ(menu.GetIndexData(0)->GetString(), String("replaced"));
  EXPECT_EQ(menu.GetCount(), 4);
}

TEST(BaseContainer, CopiesAreDeepAndCompareByValue) {
  BaseContainer inner(5);
  inner.SetVector(1, Vector(1, 2, 3));
  BaseContainer bc(9);
  bc.SetContainer(100, inner);
  bc.SetString(101, "x");

  BaseContainer copy = bc;
  EXPECT_EQ(copy, bc);
  // GetContainerInstance reaches the sub-container stored in the copy, so this write changes the
  // copy itself. The original must still read (1, 2, 3), which a shallow copy would not.
  copy.GetContainerInstance(100)->SetVector(1, Vector());
  EXPECT_NE(copy, bc);
  EXPECT_EQ(bc.GetContainer(100).GetVector(1), Vector(1, 2, 3));
  EXPECT_EQ(bc.GetContainer(100).GetId(), 5);
  // An absent id gives an empty container by value, while asking for an instance under an id that
  // holds text gives null.
  EXPECT_EQ(bc.GetContainer(200).GetCount(), 0);
  EXPECT_EQ(bc.GetContainerInstance(101), nullptr);

  copy.SetId(10);
  // FlushAll drops the entries but leaves the container's own id.
  copy.FlushAll();
  EXPECT_EQ(copy.GetCount(), 0);
  EXPECT_EQ(copy.GetId(), 10);
}

// Counts the calls instead of setting a flag, so a write reported twice would show.
struct CountingOwner : hostimpl::ContainerOwner {
  int changes = 0;
  void ContainerChanged() override { ++changes; }
};

TEST(BaseContainer, TellsItsOwnerAboutWritesOnly) {
  // Declared before the container, so it is destroyed after it and the registered pointer stays
  // valid throughout.
  CountingOwner owner;
  BaseContainer bc;
  hostimpl::SetContainerOwner(bc, &owner);
  bc.SetReal(1, 0.5);
  bc.SetContainer(2, BaseContainer());
  EXPECT_EQ(owner.changes, 2);

  (void)bc.GetReal(1, 0.0);
  (void)bc.GetData(2);
  (void)bc.GetLong(3, 0);
  EXPECT_EQ(owner.changes, 2) << "reads leave the owner alone";

  // The nested write is passed up to the outer container's owner, taking the count from 2 to 3.
  bc.GetContainerInstance(2)->SetLong(1, 1);
  EXPECT_EQ(owner.changes, 3) << "writes into a sub-container count";
  bc.RemoveData(1);
  bc.RemoveData(1);
  EXPECT_EQ(owner.changes, 4) << "removing an absent id changes nothing";

  BaseContainer copy(bc);
  copy.SetLong(5, 5);
  EXPECT_EQ(owner.changes, 4) << "a copy has no owner";
  // Assignment replaces the contents of bc, not its owner, and counts as one write: 4 becomes 5.
  // The copy's own write before it was not counted.
  bc = copy;
  EXPECT_EQ(owner.changes, 5) << "assignment keeps the owner";
}

// A small custom value for the registry's sake.
constexpr LONG kTestCustomType = 1999001;
struct TestCustom final : CustomDataType {
  LONG value = 42;
  LONG GetCustomType() const override { return kTestCustomType; }
  // Gives a separate heap object, which the caller then owns.
  CustomDataType* Clone() const override { return new TestCustom(*this); }
  // The cast is unchecked, so the argument has to be another TestCustom.
  Bool IsEqual(const CustomDataType& o) const override { return static_cast<const TestCustom&>(o).value == value; }
};

TEST(GeData, CustomValuesAreCopiedComparedAndTypeChecked) {
  // Static because an id registers only once per process: if the test body runs again, it reuses
  // the first result instead of failing here.
  static const Bool registered = hostimpl::RegisterCustomDataType(kTestCustomType, [] {
    return static_cast<CustomDataType*>(new TestCustom());
  });
  ASSERT_TRUE(registered);
  EXPECT_FALSE(hostimpl::RegisterCustomDataType(kTestCustomType, [] { return static_cast<CustomDataType*>(nullptr); }))
      << "an id is registered once";
  // The id of a built-in kind cannot be taken either.
  EXPECT_FALSE(hostimpl::RegisterCustomDataType(DA_LONG, [] { return static_cast<CustomDataType*>(nullptr); }));

  // DEFAULTVALUE builds the value through the registered factory, hence the 42 below.
  GeData d(kTestCustomType, DEFAULTVALUE);
  ASSERT_EQ(d.GetType(), kTestCustomType);
  auto* value = static_cast<TestCustom*>(d.GetCustomDataType(kTestCustomType));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value, 42);
  EXPECT_EQ(d.GetCustomDataType(kTestCustomType + 1), nullptr);

  BaseContainer bc;
  bc.SetData(7, d);
  value->value = 43;  // the container holds its own copy
  // The pointer leads into d, so d now holds 43 and the container's copy still 42.
  EXPECT_NE(bc.GetData(7), d);
  auto* stored = static_cast<TestCustom*>(bc.GetCustomDataType(7, kTestCustomType));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->value, 42);
  EXPECT_EQ(bc.GetCustomDataType(8, kTestCustomType), nullptr);
  EXPECT_EQ(bc.GetLong(7, 3), 3);

  EXPECT_EQ(GeData(1999999, DEFAULTVALUE).GetType(), DA_NIL) << "unknown types give nothing";
}

// Booleans have no kind of their own: TRUE is kept as DA_LONG and equals LONG(1). Equality looks
// at the kind first, so LONG(1) and 1.0 differ though the numbers match.
TEST(GeData, KindsAndEquality) {
  struct Case {
    GeData value;
    LONG type;
  } cases[] = {
      {GeData(), DA_NIL},           {GeData(LONG(1)), DA_LONG},       {GeData(TRUE), DA_LONG},
      {GeData(1.0), DA_REAL},       {GeData(Vector()), DA_VECTOR},    {GeData(Matrix()), DA_MATRIX},
      {GeData(BaseTime()), DA_TIME}, {GeData("a"), DA_STRING},        {GeData(Filename("a")), DA_FILENAME},
      {GeData(BaseContainer()), DA_CONTAINER}, {GeData(static_cast<BaseList2D*>(nullptr)), DA_ALIASLINK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.GetType(), c.type);
    GeData copy = c.value;
    EXPECT_EQ(copy, c.value) << c.type;
  }
  EXPECT_NE(GeData(LONG(1)), GeData(1.0)) << "kinds differ";
  EXPECT_EQ(GeData(TRUE), GeData(LONG(1)));
  // An empty link keeps its kind, DA_ALIASLINK, yet resolves to null.
  EXPECT_EQ(GeData(static_cast<BaseList2D*>(nullptr)).GetLink(nullptr), nullptr);
  GeData d(5.0);
  d.Free();
  EXPECT_EQ(d.GetType(), DA_NIL);
}

}  // namespace

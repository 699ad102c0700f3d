/*
 * Builds containers and single values, writes them to memory through a HyperFile, reads the bytes
 * back and compares the result or the error. Two helpers carry most of this: WriteBytes runs a
 * callback on a write stream and returns the finished bytes, and ReadBack opens such bytes under
 * the same kIdent and fills a container. EveryKind supplies the sample values for the round-trip,
 * truncation and damage tests, so a kind added there is covered by all three. The malformed inputs
 * are spelled out with low-level writes, which ties those tests to the exact field order of the
 * stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostkit/doc_fixture.h"

namespace {

constexpr LONG kIdent = 'ctst';

// A custom type no registry knows: a reader meets it as a stranger.
constexpr LONG kStrangerType = 1998001;
// IsEqual answers TRUE for any other value, so comparing two of these proves nothing. Write stores
// a LONG and a string, which gives the reader a real payload to step over before the next entry.
struct Stranger final : CustomDataType {
  LONG GetCustomType() const override { return kStrangerType; }
  CustomDataType* Clone() const override { return new Stranger(*this); }
  Bool IsEqual(const CustomDataType&) const override { return TRUE; }
  Bool Write(HyperFile* hf) const override { return hf->WriteLong(5) && hf->WriteString("kept out"); }
};

// A custom type that cannot be stored (the default hooks).
constexpr LONG kUnstorableType = 1998002;
struct Unstorable final : CustomDataType {
  LONG GetCustomType() const override { return kUnstorableType; }
  CustomDataType* Clone() const override { return new Unstorable(*this); }
  Bool IsEqual(const CustomDataType&) const override { return TRUE; }
};

std::vector<UCHAR> WriteBytes(const std::function<Bool(HyperFile&)>& write) {
  HyperFile hf;
  EXPECT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_TRUE(write(hf));
  EXPECT_TRUE(hf.Close());
  return hf.GetMemory();
}

std::vector<UCHAR> ContainerBytes(const BaseContainer& bc) {
  return WriteBytes([&](HyperFile& hf) { return hf.WriteContainer(bc); });
}

// Reads a container from `bytes`; `error` receives the stream's error.
Bool ReadBack(const std::vector<UCHAR>& bytes, BaseContainer* bc, LONG* error = nullptr, Bool flush = TRUE) {
  HyperFile hf;
  // A failed open returns before `error` is assigned, so the caller's initial value stays. Tests
  // that expect an error other than FILEERROR_NONE therefore rely on the open succeeding.
  if (!hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size()))) return FALSE;
  Bool ok = hf.ReadContainer(bc, flush);
  if (error) *error = hf.GetError();
  return ok;
}

struct ValueCase {
  const char* name;
  GeData value;
};

// One value of every kind; `live` is a node the link points at.
std::vector<ValueCase> EveryKind(BaseList2D* live, BaseList2D* other) {
  BaseContainer inner(77);
  inner.SetReal(1, 0.25);
  BaseContainer nested;
  nested.SetContainer(3, inner);
  nested.SetString(4, "deep");

  InExcludeData list;
  list.InsertObject(live, 3);
  list.InsertObject(other, 0x10);
  SplineData curve;
  curve.InsertKnot(0.0, 0.1, 0);
  curve.InsertKnot(0.5, 0.9, 2);
  curve.InsertKnot(1.0, 0.3, 0);
  curve.SetInterpolation(SplineData::LINEAR);

  // The string is given its length because it holds a zero byte: 4 characters, the zero, 12 more
  // and the 2 bytes of the umlaut make 19. Without the length, std::string would stop after the
  // first 4. The cast on the null link states which pointer type is meant.
  return {
      {"nil", GeData()},
      {"long", GeData(LONG(-123456))},
      {"bool", GeData(TRUE)},
      {"real", GeData(Real(-0.1))},
      {"vector", GeData(Vector(1.5, -2.0, 3e300))},
      {"matrix", GeData(Matrix(Vector(1, 2, 3), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 2)))},
      {"time", GeData(BaseTime(7, 30))},
      {"string", GeData(String(std::string("nul \0 and umlaut \xC3\xBC", 19)))},
      {"empty string", GeData("")},
      {"filename", GeData(Filename("/tmp/some dir/file.c4d"))},
      {"container", GeData(nested)},
      {"link", GeData(live)},
      {"empty link", GeData(static_cast<BaseList2D*>(nullptr))},
      {"in/exclude", GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list)},
      {"spline", GeData(CUSTOMDATATYPE_SPLINE, curve)},
  };
}

class ContainerIo : public ::testing::Test {
 protected:
  // Declared first because a and b are initialized from it, in declaration order.
  hostkit::DocFixture f;
  BaseObject* a = f.Add(Onull, "a");
  BaseObject* b = f.Add(Onull, "b");
};

TEST_F(ContainerIo, EveryKindRoundTripsThroughAContainer) {
  for (const ValueCase& c : EveryKind(a, b)) {
    SCOPED_TRACE(c.name);
    BaseContainer bc(5);
    bc.SetLong(1, 1);
    bc.SetData(2, c.value);
    BaseContainer back;
    ASSERT_TRUE(ReadBack(ContainerBytes(bc), &back));
    EXPECT_EQ(back, bc);
    EXPECT_EQ(back.GetType(2), c.value.GetType());

    // And alone, as a value.
    std::vector<UCHAR> bytes = WriteBytes([&](HyperFile& hf) { return hf.WriteGeData(c.value); });
    HyperFile hf;
    ASSERT_TRUE(hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size())));
    // Starts as 99 so that a read which leaves the target alone is caught, even in the nil case,
    // where a default GeData could already compare equal.
    GeData v(LONG(99));
    ASSERT_TRUE(hf.ReadGeData(&v));
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(ContainerIo, InExcludeFlagsSurviveAStreamAndACopy) {
  BaseObject* gone = f.Add(Onull, "gone");
  InExcludeData list;
  list.InsertObject(a, 1);
  list.InsertObject(gone, 6);
  list.InsertObject(b, 0x40000000);
  BaseObject::Free(gone);  // its entry reads null and keeps its flags

  BaseContainer bc;
  bc.SetData(1515, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
  BaseContainer back;
  ASSERT_TRUE(ReadBack(ContainerBytes(bc), &back));
  GeData copy = back.GetData(1515);
  // The same checks run on the list inside the container and on the one inside `copy`. The freed
  // object's entry must stay as a null with flags 6; dropping it would shift b to index 1.
  for (auto* l : {static_cast<InExcludeData*>(back.GetCustomDataType(1515, CUSTOMDATATYPE_INEXCLUDE_LIST)),
                  static_cast<InExcludeData*>(copy.GetCustomDataType(CUSTOMDATATYPE_INEXCLUDE_LIST))}) {
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->GetObjectCount(), 3);
    EXPECT_EQ(l->ObjectFromIndex(f.doc(), 0), a);
    EXPECT_EQ(l->ObjectFromIndex(f.doc(), 1), nullptr);
    EXPECT_EQ(l->ObjectFromIndex(f.doc(), 2), b);
    EXPECT_EQ(l->GetFlags(0), 1);
    EXPECT_EQ(l->GetFlags(1), 6);
    EXPECT_EQ(l->GetFlags(2), 0x40000000);
  }
}

TEST_F(ContainerIo, ACustomTypeNotRegisteredIsLeftOutAndTheRestReads) {
  BaseContainer bc;
  bc.SetLong(1, 10);
  bc.SetData(2, GeData(kStrangerType, Stranger()));
  bc.SetString(3, "after");
  BaseContainer back;
  LONG error = -1;
  ASSERT_TRUE(ReadBack(ContainerBytes(bc), &back, &error));
  EXPECT_EQ(error, FILEERROR_NONE);
  EXPECT_EQ(back.GetCount(), 2);
  EXPECT_EQ(back.GetLong(1), 10);
  EXPECT_EQ(back.GetDataPointer(2), nullptr);
  EXPECT_EQ(back.GetString(3), String("after"));
}

TEST_F(ContainerIo, AValueThatCannotBeStoredFailsTheWrite) {
  BaseContainer bc;
  bc.SetData(1, GeData(kUnstorableType, Unstorable()));
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_FALSE(hf.WriteContainer(bc));
  EXPECT_EQ(hf.GetError(), FILEERROR_INVALID);
  EXPECT_FALSE(hf.WriteLong(1)) << "the error latches";
}

TEST_F(ContainerIo, AReadWithoutFlushReplacesOnlyTheIdsRead) {
  BaseContainer stored(9);
  stored.SetLong(1, 100);
  stored.SetLong(3, 300);
  BaseContainer bc;
  bc.SetLong(1, 1);
  bc.SetLong(2, 2);
  ASSERT_TRUE(ReadBack(ContainerBytes(stored), &bc, nullptr, FALSE));
  EXPECT_EQ(bc.GetId(), 9);
  EXPECT_EQ(bc.GetLong(1), 100);
  EXPECT_EQ(bc.GetLong(2), 2);
  EXPECT_EQ(bc.GetLong(3), 300);
}

// An id the stream repeats keeps its first place and takes the last value, as SetData would.
TEST_F(ContainerIo, ARepeatedIdKeepsItsPlaceAndTakesTheLastValue) {
  BaseContainer stored(4);
  // InsertData is used because it adds a second entry under id 5, where SetData would replace the
  // first. The stream holds 5, 2, 5, and the read must give 5 with value 3, then 2.
  stored.InsertData(5, GeData(LONG(1)));
  stored.InsertData(2, GeData(LONG(2)));
  stored.InsertData(5, GeData(LONG(3)));
  BaseContainer bc;
  ASSERT_TRUE(ReadBack(ContainerBytes(stored), &bc));
  ASSERT_EQ(bc.GetCount(), 2);
  EXPECT_EQ(bc.GetIndexId(0), 5);
  EXPECT_EQ(bc.GetLong(5), 3);
  EXPECT_EQ(bc.GetIndexId(1), 2);
}

// A stream that stops anywhere fails with the error latched and leaves the target untouched.
TEST_F(ContainerIo, EveryTruncationFailsCleanly) {
  BaseContainer bc(5);
  LONG id = 1;
  for (const ValueCase& c : EveryKind(a, b)) bc.SetData(id++, c.value);
  const std::vector<UCHAR> bytes = ContainerBytes(bc);
  // ReadBack reports no error when the open fails, so even the shortest cut, 12 bytes, must get
  // past the open for the error check to hold. The full length is left out because it reads
  // successfully.
  for (size_t n = 12; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    BaseContainer target;
    target.SetLong(42, 42);
    LONG error = FILEERROR_NONE;
    std::vector<UCHAR> cut(bytes.begin(), bytes.begin() + LLONG(n));
    EXPECT_FALSE(ReadBack(cut, &target, &error));
    EXPECT_NE(error, FILEERROR_NONE);
    // ReadBack flushes by default, so this also shows that the old contents are not cleared before
    // the read has succeeded.
    EXPECT_EQ(target.GetCount(), 1);
    EXPECT_EQ(target.GetLong(42), 42);
  }
}

// Any single damaged byte either reads or fails; it never crashes or runs away.
TEST_F(ContainerIo, DamagedBytesNeverCrash) {
  BaseContainer bc(5);
  LONG id = 1;
  for (const ValueCase& c : EveryKind(a, b)) bc.SetData(id++, c.value);
  const std::vector<UCHAR> bytes = ContainerBytes(bc);
  // Each pass damages one byte of a fresh copy, so damage does not add up. The new value can equal
  // the old byte or still make sense to the reader, so success is accepted; a failure has to come
  // with an error.
  for (size_t i = 12; i < bytes.size(); ++i)
    for (UCHAR v : {UCHAR(0x00), UCHAR(0x7f), UCHAR(0xff)}) {
      std::vector<UCHAR> damaged = bytes;
      damaged[i] = v;
      BaseContainer target;
      LONG error = FILEERROR_NONE;
      if (!ReadBack(damaged, &target, &error)) {
        EXPECT_NE(error, FILEERROR_NONE);
      }
    }
}

// Structures a writer never makes: each fails as corrupt or at the end of the stream.
TEST_F(ContainerIo, MalformedStructuresFail) {
  using Build = std::function<Bool(HyperFile&)>;
  // Writes a container header: the marker, a LONG of 0, then the entry count. An entry follows as
  // its id, its type and its value.
  auto container = [](HyperFile& hf, LONG count) {
    return hf.WriteMarker(HYPERFILEVALUE_CONTAINER) && hf.WriteLong(0) && hf.WriteLong(count);
  };
  // Pairs a writer with the exact error its bytes must cause. The absurd container count announces
  // MAXLONGl entries but supplies a single nil, so the reader has to run into the end of the
  // stream; making room for the announced count first could exhaust memory.
  struct Case {
    const char* name;
    Build build;
    LONG error;
  } cases[] = {
      {"negative count", [&](HyperFile& hf) { return container(hf, -1); }, FILEERROR_CORRUPT},
      {"absurd count", [&](HyperFile& hf) { return container(hf, MAXLONGl) && hf.WriteLong(1) && hf.WriteLong(DA_NIL); },
       FILEERROR_FILE_END},
      {"unknown value type",
       [&](HyperFile& hf) { return container(hf, 1) && hf.WriteLong(1) && hf.WriteLong(77); }, FILEERROR_CORRUPT},
      {"custom chunk of another type",
       [&](HyperFile& hf) {
         // The entry announces a spline while the chunk behind it is labelled in/exclude, so the
         // reader has to compare the two.
         return container(hf, 1) && hf.WriteLong(1) && hf.WriteLong(CUSTOMDATATYPE_SPLINE) &&
                hf.WriteChunkStart(CUSTOMDATATYPE_INEXCLUDE_LIST, 0) && hf.WriteLong(0) && hf.WriteChunkEnd();
       },
       FILEERROR_CORRUPT},
      {"in/exclude with a negative count",
       [&](HyperFile& hf) {
         return container(hf, 1) && hf.WriteLong(1) && hf.WriteLong(CUSTOMDATATYPE_INEXCLUDE_LIST) &&
                hf.WriteChunkStart(CUSTOMDATATYPE_INEXCLUDE_LIST, 0) && hf.WriteLong(-5) && hf.WriteChunkEnd();
       },
       FILEERROR_CORRUPT},
      {"in/exclude with an absurd count",
       [&](HyperFile& hf) {
         // The chunk ends right after the count, with no entry in it. The expected error is
         // FILEERROR_WRONG_VALUE, unlike the absurd container count above, which expects
         // FILEERROR_FILE_END.
         return container(hf, 1) && hf.WriteLong(1) && hf.WriteLong(CUSTOMDATATYPE_INEXCLUDE_LIST) &&
                hf.WriteChunkStart(CUSTOMDATATYPE_INEXCLUDE_LIST, 0) && hf.WriteLong(MAXLONGl) && hf.WriteChunkEnd();
       },
       FILEERROR_WRONG_VALUE},
      {"spline knot at NaN",
       [&](HyperFile& hf) {
         // The chunk holds the interpolation, the knot count, then a position and flags for the
         // one knot. The NaN is in x, which orders the knots; it is neither below nor above any
         // number, so it has no place in that order.
         return container(hf, 1) && hf.WriteLong(1) && hf.WriteLong(CUSTOMDATATYPE_SPLINE) &&
                hf.WriteChunkStart(CUSTOMDATATYPE_SPLINE, 0) && hf.WriteLong(1) && hf.WriteLong(1) &&
                hf.WriteVector(Vector(std::nan(""), 0, 0)) && hf.WriteLong(0) && hf.WriteChunkEnd();
       },
       FILEERROR_CORRUPT},
      {"nesting beyond any real container",
       [&](HyperFile& hf) {
         // Taken alone, the headers are valid: count 1, id 1, type DA_CONTAINER, a thousand times,
         // closed by an empty container. Only the depth is wrong, and a reader that recursed
         // without a limit would use more stack at each level.
         for (int i = 0; i < 1000; ++i)
           if (!container(hf, 1) || !hf.WriteLong(1) || !hf.WriteLong(DA_CONTAINER)) return FALSE;
         return container(hf, 0);
       },
       FILEERROR_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseContainer target;
    LONG error = FILEERROR_NONE;
    EXPECT_FALSE(ReadBack(WriteBytes(c.build), &target, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(target.GetCount(), 0);
  }
}

TEST_F(ContainerIo, ASplineReadsBackInKnotOrderWhateverTheStoredOrder) {
  // A lone value starts with its type, followed by the same chunk as inside a container. The knots
  // are stored as x 1 with flags 0, then x 0 with flags 4, so flags 4 at index 0 shows they were
  // sorted.
  std::vector<UCHAR> bytes = WriteBytes([](HyperFile& hf) {
    return hf.WriteLong(CUSTOMDATATYPE_SPLINE) && hf.WriteChunkStart(CUSTOMDATATYPE_SPLINE, 0) &&
           hf.WriteLong(SplineData::LINEAR) && hf.WriteLong(2) && hf.WriteVector(Vector(1, 1, 0)) &&
           hf.WriteLong(0) && hf.WriteVector(Vector(0, 0, 0)) && hf.WriteLong(4) && hf.WriteChunkEnd();
  });
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size())));
  GeData v;
  ASSERT_TRUE(hf.ReadGeData(&v));
  auto* curve = static_cast<SplineData*>(v.GetCustomDataType(CUSTOMDATATYPE_SPLINE));
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(curve->GetInterpolation(), SplineData::LINEAR);
  EXPECT_EQ(curve->GetKnot(0)->lFlagsSettings, 4);
  EXPECT_DOUBLE_EQ(curve->GetPoint(0.25).y, 0.25);
}

}  // namespace

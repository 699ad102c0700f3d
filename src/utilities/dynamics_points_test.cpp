/*
 * Checks the point arithmetic against results worked out by hand, and the storage against whole,
 * cut and altered byte strings. The inputs are mostly chosen so that the expected values are exact
 * and can be compared with plain equality. Stored and ReadInto pass arrays through files held in
 * memory, and StoredArray supplies the well-formed bytes that the copy, refusal and mutation tests
 * share. Small behaviours sit in one table of named cases, while longer calculations have tests of
 * their own.
 */
#include "utilities/dynamics_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/memory.h"
#include "host/spline_data.h"
#include "hostkit/mutation.h"

namespace {

// Writing and reading open the memory file with the same identifier, so both helpers must use this
// one.
constexpr LONG kIdent = 0x64796e31;

// The bytes are copied out after Close, so the result is complete and outlives the file object.
std::string Stored(const std::function<void(HyperFile&)>& write) {
  HyperFile hf;
  EXPECT_TRUE(hf.OpenMemoryWrite(kIdent));
  write(hf);
  EXPECT_TRUE(hf.Close());
  const auto& m = hf.GetMemory();
  return std::string(m.begin(), m.end());
}

// A file that fails to open counts as a failed read, so callers see one FALSE for either cause.
Bool ReadInto(DynamicsPointArray& array, const std::string& bytes) {
  HyperFile hf;
  if (!hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size()))) return FALSE;
  return CacheMemory::Read(&array, &hf, 0);
}

// Values differ between fields and mostly between points, so that a swapped field or index shows.
// Point 1, for example, gets rest (1, 2, -1), radius 1.125 and attached 1.
std::string StoredArray(LONG count) {
  std::vector<Vector> rest;
  for (LONG i = 0; i < count; ++i) rest.push_back(Vector(i, 2.0 * i, -1.0));
  DynamicsPointArray a(count, 2.0f, rest.data());
  for (LONG i = 0; i < count; ++i) {
    DynamicsPoint* p = a.GetPoint(i);
    p->SetPosition(Vector(i, 0.5, 0.25));
    p->force = Vector(0, -3.0, 0);
    p->radius = 0.125f + SReal(i);
    p->attached = i & 1;
    p->frame.off = Vector(7, 8, 9);
  }
  // Differs from the constructor's 0, so a flag lost in storage would be noticed.
  a.SetPerPointGravity(1);
  return Stored([&](HyperFile& hf) { EXPECT_TRUE(CacheMemory::Write(&a, &hf)); });
}

// The name goes into the failure trace, since all cases run inside one test.
struct Case {
  const char* name;
  std::function<void()> check;
};

TEST(DynamicsPoints, EdgeCases) {
  const Matrix identity;
  const std::vector<Case> cases = {
      {"GetPoint outside 0 .. count - 1 is null",
       [] {
         DynamicsPointArray a(3);
         EXPECT_EQ(a.GetPoint(-1), nullptr);
         EXPECT_EQ(a.GetPoint(3), nullptr);
         EXPECT_NE(a.GetPoint(2), nullptr);
       }},
      {"a fixed point never moves and keeps its force",
       [&] {
         const Vector rest(1, 2, 3);
         DynamicsPointArray a(1, 1.0f, &rest);
         DynamicsPoint* p = a.GetPoint(0);
         p->SetPosition(rest);
         p->SetFixed();
         // Must come back unchanged: a fixed point is skipped before gravity is added, not merely
         // held in place.
         p->force = Vector(5, 5, 5);
         a.Integrate(0.1f, 1.0f, 0.0f, identity, nullptr);
         EXPECT_EQ(p->position, rest);
         EXPECT_EQ(p->force, Vector(5, 5, 5));
         a.ClearForces();
         EXPECT_EQ(p->force, Vector());
       }},
      {"d = 0 keeps the velocity, d s = 1 stops",
       [] {
         DynamicsPoint p;
         p.previous = Vector(0, 0, 0);
         p.position = Vector(1, -2, 0.5);
         // k is 1 here, so the displacement (1, -2, 0.5) is repeated in full. In the second call d
         // * s = 0.5 * 2 = 1 makes k zero, and previous catches up with position.
         p.Integrate(0.1f, 0.0f, 1.0f);
         EXPECT_EQ(p.position, Vector(2, -4, 1));
         p.Integrate(0.1f, 0.5f, 2.0f);
         EXPECT_EQ(p.position, Vector(2, -4, 1));
         EXPECT_EQ(p.previous, Vector(2, -4, 1));
       }},
      {"touching spheres collide at depth 0",
       [] {
         DynamicsPoint a, b;
         // Both radii default to 0.5, so centres 1 apart just touch: the contact is reported but
         // moves nothing.
         a.SetPosition(Vector(1, 0, 0));
         EXPECT_EQ(DynamicsPoint::CollidePoints(a, b, 1.0f), 1);
         EXPECT_EQ(a.position, Vector(1, 0, 0));
         EXPECT_EQ(b.position, Vector());
         a.SetPosition(Vector(1.001, 0, 0));
         EXPECT_EQ(DynamicsPoint::CollidePoints(a, b, 1.0f), 0);
         // The spheres overlap by 0.5, yet a pair of fixed points reports no contact.
         a.SetPosition(Vector(0.5, 0, 0));
         a.SetFixed();
         b.SetFixed();
         EXPECT_EQ(DynamicsPoint::CollidePoints(a, b, 1.0f), 0);
       }},
      {"the fourth stored float is the radius, the third the friction",
       [] {
         // The record is written field by field rather than through Write, so the layout is pinned
         // down even if Write and Read were changed together.
         const std::string bytes = Stored([](HyperFile& hf) {
           for (int i = 0; i < 3; ++i) hf.WriteVector(Vector(i, i, i));
           for (SReal v : {0.1f, 0.2f, 0.3f, 0.4f}) hf.WriteSReal(v);
           for (int i = 0; i < 2; ++i) hf.WriteVector(Vector());
           for (int i = 0; i < 7; ++i) hf.WriteSReal(SReal(i));
           for (int i = 0; i < 3; ++i) hf.WriteBool(TRUE);
           hf.WriteMatrix(Matrix());
         });
         HyperFile hf;
         ASSERT_TRUE(hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size())));
         DynamicsPoint p;
         ASSERT_TRUE(p.Read(&hf));
         EXPECT_EQ(p.radius, 0.4f);
         EXPECT_EQ(p.friction, 0.3f);
         EXPECT_EQ(p.spare, 0.1f);
         EXPECT_EQ(p.valueB, 6.0f);
         EXPECT_EQ(p.spareFlag, 1);
       }},
      {"gravity is 9.81 in 32 bits, widened",
       [] {
         const Vector rest[2];
         DynamicsPointArray a(2, 0.5f, rest);
         // The exact double shows that the constant passes through 32 bits; a plain 9.81 would not
         // compare equal.
         EXPECT_EQ(a.GetGravity(), 9.8100004196167);
         EXPECT_EQ(a.GetPoint(1)->inverseMass, 2.0f);
         EXPECT_EQ(a.GetPerPointGravity(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(DynamicsPoints, ADampingCurveOverOnePointIsSampledAtItsStart) {
  SplineData curve;
  curve.SetInterpolation(SplineData::LINEAR);
  // 0.5 at x = 0 and another value at the first knot, so that the parameter shows
  curve.InsertKnot(-1.0, 0.0);
  curve.InsertKnot(1.0, 1.0);
  const Vector rest;
  DynamicsPointArray a(1, 1.0f, &rest);
  // Gravity is switched to the point's own value and set to zero, leaving damping as the only
  // influence on the result.
  a.SetPerPointGravity(1);
  DynamicsPoint* p = a.GetPoint(0);
  p->gravity = 0.0f;
  p->previous = Vector(0, 0, 0);
  p->position = Vector(1, 0, 0);
  // damping 1 x 0.5 with s = 1 keeps half the velocity
  a.Integrate(0.1f, 1.0f, 1.0f, Matrix(), &curve);
  EXPECT_EQ(p->position, Vector(1.5, 0, 0));
}

TEST(DynamicsPoints, GravityAndCurveAlongTheArray) {
  SplineData curve;
  curve.SetInterpolation(SplineData::LINEAR);
  curve.InsertKnot(0.0, 0.0);
  curve.InsertKnot(1.0, 1.0);
  const Vector rest[3];
  DynamicsPointArray a(3, 2.0f, rest);
  // previous stays at the origin, so each point enters the step with a velocity of (1, 0, 0).
  for (LONG i = 0; i < 3; ++i) a.GetPoint(i)->position = Vector(1, 0, 0);
  a.GetPoint(2)->extraMass = 1.0f;
  a.SetGravity(-10.0);
  a.Integrate(0.5f, 1.0f, 1.0f, Matrix(), &curve);
  // Velocity kept by 1 - curve(i / 2); gravity (mass + extra) g s, times h squared.
  EXPECT_EQ(a.GetPoint(0)->position, Vector(2, -5, 0));
  // The middle point samples the curve at 0.5 and keeps half its velocity: 1 + 0.5 = 1.5. In y it
  // gets 2 * -10 * 0.25 = -5.
  EXPECT_EQ(a.GetPoint(1)->position, Vector(1.5, -5, 0));
  // Damping is 1 at the end of the curve, so x stays at 1, and the extra mass makes the fall 3 *
  // -10 * 0.25 = -7.5.
  EXPECT_EQ(a.GetPoint(2)->position, Vector(1, -7.5, 0));
  EXPECT_EQ(a.GetPoint(2)->lastAcceleration, Vector(0, -30, 0));
}

TEST(DynamicsPoints, PairContactPushesApartAndTakesFriction) {
  DynamicsPoint a, b;
  a.SetPosition(Vector(0.5, 0, 0));
  a.previous = Vector(0.5, -1, 0);  // a moved up by 1, across the normal
  DynamicsPoint::CollidePoints(a, b, 0.0f);
  // depth 0.5 to each side; tangential motion 1 over mass 2 times a's friction 0.5
  EXPECT_EQ(a.position, Vector(1.0, -0.25, 0));
  EXPECT_EQ(b.position, Vector(-0.5, 0.25, 0));

  DynamicsPoint c, d;
  // The free point still moves by the depth of 0.5 alone; it does not take over the share of its
  // fixed partner.
  d.SetFixed();
  c.SetPosition(Vector(0.5, 0, 0));
  DynamicsPoint::CollidePoints(c, d, 0.0f);
  EXPECT_EQ(c.position, Vector(1.0, 0, 0));
  EXPECT_EQ(d.position, Vector());

  Vector lo, hi;
  c.GetBounds(lo, hi);
  EXPECT_EQ(lo, Vector(0.5, -0.5, -0.5));
  EXPECT_EQ(hi, Vector(1.5, 0.5, 0.5));
}

TEST(DynamicsPoints, TransformCarriesTheRestPositionAndFlagsChange) {
  const Vector rest[2] = {Vector(1, 0, 0), Vector(2, 0, 0)};
  DynamicsPointArray a(2, 1.0f, rest);
  a.GetPoint(0)->force = Vector(1, 1, 1);
  // Moving from an offset of 1 to one of 5 shifts the points by 4 in y.
  a.TransformAll(MatrixMove(Vector(0, 5, 0)), MatrixMove(Vector(0, 1, 0)));
  EXPECT_EQ(a.GetPoint(0)->position, Vector(1, 4, 0));
  EXPECT_EQ(a.GetPoint(1)->previous, Vector(2, 4, 0));
  EXPECT_EQ(a.GetPoint(1)->rest, Vector(2, 4, 0));
  EXPECT_EQ(a.GetPoint(0)->force, Vector());

  a.GetPoint(0)->position = Vector(9, 9, 9);
  // Returns to (1, 4, 0) and not to (1, 0, 0), because the transform moved the rest position as
  // well.
  a.ResetToRest();
  EXPECT_EQ(a.GetPoint(0)->position, Vector(1, 4, 0));

  a.GetPoint(0)->SetFixed();
  a.GetPoint(0)->attached = 1;
  // Pinned without being attached, so FreeAttached must pass it over and only FreeAll releases it.
  a.GetPoint(1)->SetFixed();
  a.FreeAttached();
  EXPECT_EQ(a.GetPoint(0)->free, 1);
  EXPECT_EQ(a.GetPoint(0)->attached, 0);
  EXPECT_EQ(a.GetPoint(1)->free, 0);
  a.FreeAll();
  EXPECT_EQ(a.GetPoint(1)->free, 1);
}

TEST(DynamicsPoints, RefusedOrNegativeCountsHoldNoPoints) {
  // Room for exactly four records: five are refused, while four fit because the limit itself is
  // allowed.
  hostimpl::SetMemoryBudget(LLONG(sizeof(DynamicsPoint)) * 4);
  DynamicsPointArray large(5, 1.0f, static_cast<const Vector*>(nullptr));
  DynamicsPointArray fits(4);
  // The limit has to be lifted before StoredArray allocates its own points further down.
  hostimpl::SetMemoryBudget(0);
  DynamicsPointArray negative(-3);
  EXPECT_EQ(large.GetCount(), 0);
  EXPECT_EQ(large.GetPoint(0), nullptr);
  EXPECT_EQ(fits.GetCount(), 4);
  EXPECT_EQ(negative.GetCount(), 0);
  EXPECT_EQ(negative.GetPoint(0), nullptr);
  // Stepping an empty array must do nothing rather than touch the null point storage.
  large.Integrate(0.1f, 1.0f, 0.1f, Matrix(), nullptr);
  // With a capacity of 0 even a single stored point is too many.
  EXPECT_FALSE(ReadInto(large, StoredArray(1)));
}

TEST(DynamicsPoints, CopyAndStoreEveryField) {
  const std::string bytes = StoredArray(2);
  DynamicsPointArray read(2);
  ASSERT_TRUE(ReadInto(read, bytes));
  EXPECT_EQ(read.GetCount(), 2);
  EXPECT_EQ(read.GetGravity(), 9.8100004196167);
  EXPECT_EQ(read.GetPerPointGravity(), 1);

  DynamicsPointArray copy(2);
  ASSERT_TRUE(CacheMemory::Copy(&copy, &read));
  const std::string again = Stored([&](HyperFile& hf) { EXPECT_TRUE(CacheMemory::Write(&copy, &hf)); });
  // Equal bytes show that reading and copying together kept every stored field; the checks after
  // it name single values for easier diagnosis.
  EXPECT_EQ(again, bytes);
  const DynamicsPoint* p = copy.GetPoint(1);
  EXPECT_EQ(p->rest, Vector(1, 2, -1));
  EXPECT_EQ(p->radius, 1.125f);
  EXPECT_EQ(p->mass, 2.0f);
  EXPECT_EQ(p->inverseMass, 0.5f);
  EXPECT_EQ(p->attached, 1);
  EXPECT_EQ(p->frame.off, Vector(7, 8, 9));

  // One record cannot take two points, and Copy refuses instead of copying a part.
  DynamicsPointArray small(1);
  EXPECT_FALSE(CacheMemory::Copy(&small, &read));
  EXPECT_FALSE(CacheMemory::Copy(nullptr, &read));
  EXPECT_FALSE(CacheMemory::Copy(&copy, nullptr));
}

TEST(DynamicsPoints, StoredArraysBeyondTheRecordsOrTheBytesFail) {
  const std::string two = StoredArray(2);
  // records is the size of the array that is read into, which decides whether a stored count is
  // acceptable.
  struct Bad {
    const char* name;
    std::string bytes;
    LONG records;
  };
  std::string negative = Stored([](HyperFile& hf) {
    hf.WriteLReal(9.81);
    hf.WriteBool(FALSE);
    hf.WriteLong(-1);
  });
  std::string inflated = Stored([](HyperFile& hf) {
    hf.WriteLReal(9.81);
    hf.WriteBool(FALSE);
    // The largest 32-bit count must be turned down from the header alone, before any point is
    // read.
    hf.WriteLong(0x7fffffff);
  });
  const std::vector<Bad> bad = {
      {"count above the records", two, 1},
      {"count above the bytes left", two.substr(0, two.size() - 40), 2},
      {"count above everything", inflated, 3},
      {"negative count", negative, 3},
      {"header only", two.substr(0, 12), 2},
      {"empty", "", 2},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    DynamicsPointArray a(b.records);
    EXPECT_FALSE(ReadInto(a, b.bytes));
    // The count from construction survives each failure, including the one where the bytes run out
    // inside the second point.
    EXPECT_EQ(a.GetCount(), b.records);
  }

  const std::vector<std::string> corpus = {two, StoredArray(1)};
  const int only = hostkit::MutantToReproduce();
  // A negative value runs all 400 mutants; otherwise only the chosen index runs, so a failure can
  // be repeated by the number in its message.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 400 : only + 1); ++i) {
    DynamicsPointArray a(2);
    // An altered file may still be valid, so success is allowed; what must hold is that the count
    // never exceeds the two records and stays at 2 after a refusal.
    if (ReadInto(a, hostkit::Mutant(corpus, 0x6479'6e61ULL, i))) {
      EXPECT_LE(a.GetCount(), 2) << i;
    } else {
      EXPECT_EQ(a.GetCount(), 2) << i;
    }
  }
}

}  // namespace

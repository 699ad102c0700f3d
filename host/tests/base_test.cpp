/*
 * Pins down the conventions of the host's basic types: times as fractions, matrices and their
 * angles, strings, file names, tracked memory and the captured log. Most cases compare against
 * worked values, and the matrix tests add round trips, where one conversion has to undo another.
 * Vectors are compared with a tolerance, while times and text must match exactly in nearly all
 * cases. The allocation count and the log outlive a single test, so the tests that use them take a
 * starting count or clear the log first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/host.h"

namespace {

constexpr double kEps = 1e-12;

// An absolute tolerance per component. A mismatch in one does not stop the test, so a failure
// shows all three.
void ExpectNear(const Vector& a, const Vector& b, double eps = 1e-9) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// The negative cases tell floor from truncation: -1/60 s at 30 fps is frame -0.5, which must
// become -1 and not 0.
TEST(BaseTime, FrameIsFloorOfNumTimesFpsOverDen) {
  struct Case {
    LLONG num, den;
    LONG fps, frame;
  } cases[] = {
      {7, 30, 30, 7}, {1, 3, 30, 10}, {29, 30, 1, 0}, {-1, 30, 30, -1}, {-1, 60, 30, -1}, {5, 2, 24, 60}, {0, 1, 30, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseTime(c.num, c.den).GetFrame(c.fps), c.frame) << c.num << "/" << c.den;
}

TEST(BaseTime, SecondsAreExactAtCommonRates) {
  // A quotient like 7/30 has no exact double. If the conversion to a fraction landed slightly low,
  // the floor would give frame 6, so it has to recover the intended time.
  for (LONG fps : {24, 25, 30, 50, 60})
    for (LONG f = 0; f < 200; ++f) EXPECT_EQ(BaseTime(LReal(f) / fps).GetFrame(fps), f) << f << "@" << fps;
  EXPECT_TRUE(BaseTime(1, 2) == BaseTime(15, 30));
  EXPECT_TRUE(BaseTime(1, 3) < BaseTime(1, 2));
  EXPECT_TRUE(BaseTime(1, 3) + BaseTime(1, 6) == BaseTime(1, 2));
}

// Times from files and from reals of any size: no overflow, the order of times kept where it can be.
TEST(BaseTime, ExtremeValuesSaturateInsteadOfOverflowing) {
  // The expected fractions have a positive denominator and no common factor. For 3 / kMin the sign
  // moves to the numerator and both parts are halved to fit, 3 becoming 1. The far negative time
  // is kMin / 6000000 with the common factor 128 removed; kMax is odd and shares no factor with
  // 6000000, so it stays as it is.
  constexpr LLONG kMax = std::numeric_limits<LLONG>::max(), kMin = std::numeric_limits<LLONG>::min();
  struct Case {
    const char* what;
    BaseTime t;
    LLONG num, den;
  } cases[] = {
      {"most negative numerator", BaseTime(kMin, 1), kMin, 1},
      {"most negative denominator", BaseTime(3, kMin), -1, kMax / 2 + 1},
      {"both most negative", BaseTime(kMin, kMin), 1, 1},
      {"seconds far beyond 64 bits", BaseTime(1e300), kMax, 6000000},
      {"infinite seconds", BaseTime(HUGE_VAL), kMax, 6000000},
      {"seconds far below", BaseTime(-1e300), kMin / 128, 6000000 / 128},
      {"NaN seconds", BaseTime(std::nan("")), 0, 1},
      {"a sum beyond 64 bits", BaseTime(kMax, 1) + BaseTime(kMax, 1), kMax, 1},
      {"a difference below", BaseTime(kMin, 1) - BaseTime(kMax, 1), kMin, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.t.GetNumerator(), c.num);
    EXPECT_EQ(c.t.GetDenominator(), c.den);
  }
  // The frame number is narrower than the time and stops at its own limits.
  EXPECT_EQ(BaseTime(kMax, 1).GetFrame(30), MAXLONGl);
  EXPECT_EQ(BaseTime(kMin, 1).GetFrame(30), MINLONGl);
  EXPECT_TRUE(BaseTime(kMin, 1) < BaseTime(kMax, 1));
  // Denominators that multiply beyond 64 bits keep the sum close.
  const BaseTime sum = BaseTime(1, kMax) + BaseTime(1, kMax - 1);
  // The sum is about 2e-19, so the usual tolerance would accept even zero. This one is small
  // enough to check the leading digits.
  EXPECT_NEAR(sum.Get(), 2.0 / double(kMax), 1e-30);
}

TEST(Matrix, ProductAppliesRightFactorFirst) {
  // A move, a turn and an uneven scale do not commute, so a product taken in the wrong order would
  // miss the expected point.
  Matrix a = MatrixMove(Vector(1, 2, 3)), b = MatrixRotY(0.3) * MatrixScale(Vector(2, 1, 0.5));
  Vector p(0.5, -1, 4);
  ExpectNear((a * b) * p, a * (b * p));
}

TEST(Matrix, InverseUndoesTheMatrix) {
  // The uneven scale matters: for a pure rotation the transpose would already pass as the inverse.
  Matrix m = MatrixMove(Vector(4, -2, 1)) * HPBToMatrix(Vector(0.3, -0.7, 1.1)) * MatrixScale(Vector(2, 3, 0.5));
  Matrix id = m * !m;
  ExpectNear(id.off, Vector());
  ExpectNear(id.v1, Vector(1, 0, 0));
  ExpectNear(id.v2, Vector(0, 1, 0));
  ExpectNear(id.v3, Vector(0, 0, 1));
  // A scale of 0 on x flattens space and cannot be undone.
  EXPECT_EQ(Invert(MatrixScale(Vector(0, 1, 1))), Matrix()) << "singular gives identity";
}

TEST(Matrix, AxisRotationMatchesAxisMatrices) {
  // The second axis has length 2 and must give the same turn as a unit axis. The expected matrices
  // use the opposite sign of the angle.
  struct Case {
    Vector axis;
    Matrix expected;
  } cases[] = {{Vector(1, 0, 0), MatrixRotX(-0.4)}, {Vector(0, 2, 0), MatrixRotY(-0.4)}, {Vector(0, 0, 1), MatrixRotZ(-0.4)}};
  for (const auto& c : cases) {
    Matrix m = RotAxisToMatrix(c.axis, 0.4);
    ExpectNear(m.v1, c.expected.v1);
    ExpectNear(m.v2, c.expected.v2);
    ExpectNear(m.v3, c.expected.v3);
  }
  // The host turns about an axis the other way round: a quarter turn about +z takes +x to -y.
  ExpectNear(RotAxisToMatrix(Vector(0, 0, 1), pi / 2) * Vector(1, 0, 0), Vector(0, -1, 0));
  // A slanted axis stays fixed and the turn is the transpose of the right-handed one.
  const Vector axis = Vector(1, 2, -2) / 3.0;
  // The axis has length 1, since 1 + 4 + 4 = 9 and the vector is divided by 3. Turning by -1.1 and
  // then by 1.1 must restore the point.
  const Matrix m = RotAxisToMatrix(axis, 1.1);
  ExpectNear(m * axis, axis);
  ExpectNear(m * (RotAxisToMatrix(axis, -1.1) * Vector(0.3, -0.5, 0.8)), Vector(0.3, -0.5, 0.8));
  EXPECT_EQ(RotAxisToMatrix(Vector(), 1.0), Matrix()) << "zero axis";
  EXPECT_EQ(RotAxisToMatrix(Vector(0, 1, 0), 0.0), Matrix()) << "zero angle";
  // Left-handed: heading of +90 degrees turns +z onto +x.
  ExpectNear(MatrixRotY(pi / 2) * Vector(0, 0, 1), Vector(1, 0, 0));
}

TEST(Matrix, HpbRoundTrips) {
  // The pitches stay within a quarter turn either way. Beyond that, another set of angles
  // describes the same rotation and the comparison would fail although the matrix is right.
  const Vector angles[] = {Vector(0, 0, 0), Vector(0.3, -0.7, 1.1), Vector(-2.5, 1.2, -3.0), Vector(1.0, 0.0, 0.2)};
  for (const auto& hpb : angles) ExpectNear(MatrixToHPB(HPBToMatrix(hpb)), hpb);
  // Scale does not disturb the angles.
  ExpectNear(MatrixToHPB(HPBToMatrix(Vector(0.3, 0.2, 0.1)) * MatrixScale(Vector(3, 3, 3))), Vector(0.3, 0.2, 0.1));
  // At a pitch of 90 degrees bank folds into heading.
  Vector locked = MatrixToHPB(HPBToMatrix(Vector(0.5, pi / 2, 0.0)));
  EXPECT_NEAR(locked.y, pi / 2, 1e-6);
  EXPECT_NEAR(locked.z, 0.0, kEps);
}

TEST(Matrix, WorldOrderTurnsHeadingFirst) {
  // Both orders agree on a single angle and part on a pair: a quarter heading then a quarter pitch
  // takes +z to +x in the world order, to -y in the default order.
  ExpectNear(HPBToMatrix(Vector(0, 0, 0.7), ROTATIONORDER_HPB_WORLD).v1, MatrixRotZ(0.7).v1);
  ExpectNear(HPBToMatrix(Vector(pi / 2, pi / 2, 0), ROTATIONORDER_HPB_WORLD).v3, Vector(1, 0, 0));
  ExpectNear(HPBToMatrix(Vector(pi / 2, pi / 2, 0)).v3, Vector(0, -1, 0));
  // Spelled out as a product: the rightmost factor acts first, so heading comes before pitch and
  // bank.
  ExpectNear(HPBToMatrix(Vector(0.3, -0.7, 1.1), ROTATIONORDER_HPB_WORLD).v2,
             (MatrixRotZ(1.1) * MatrixRotX(-0.7) * MatrixRotY(0.3)).v2);
  const Vector angles[] = {Vector(0, 0, 0), Vector(0.3, -0.7, 1.1), Vector(-2.5, 1.2, -3.0), Vector(1.0, 0.0, 0.2)};
  for (const auto& hpb : angles) {
    const Matrix m = HPBToMatrix(hpb, ROTATIONORDER_HPB_WORLD) * MatrixScale(Vector(2, 2, 2));
    ExpectNear(MatrixToHPB(m, ROTATIONORDER_HPB_WORLD), hpb);
  }
  // Pitch locked at 90 degrees: heading carries heading and bank together.
  const Vector locked = MatrixToHPB(HPBToMatrix(Vector(0.5, pi / 2, 0.25), ROTATIONORDER_HPB_WORLD), ROTATIONORDER_HPB_WORLD);
  // Heading 0.5 and bank 0.25 come back as heading 0.75 and bank 0, because at this pitch only
  // their sum can be recovered.
  ExpectNear(locked, Vector(0.75, pi / 2, 0.0), 1e-6);
  // Codes other than 6 are the default order.
  EXPECT_EQ(HPBToMatrix(Vector(0.3, -0.7, 1.1), 0), HPBToMatrix(Vector(0.3, -0.7, 1.1)));
}

TEST(Matrix, DirectionToAngles) {
  // Length plays no part, upward directions have negative pitch, and bank is 0 throughout. The
  // zero vector, which has no direction, gives zero angles.
  const struct {
    Vector direction, hpb;
  } cases[] = {
      {Vector(0, 0, 1), Vector(0, 0, 0)},       {Vector(2, 0, 0), Vector(pi / 2, 0, 0)},
      {Vector(0, 0, -3), Vector(pi, 0, 0)},     {Vector(0, 1, 0), Vector(0, -pi / 2, 0)},
      {Vector(0, -2, 0), Vector(0, pi / 2, 0)}, {Vector(), Vector()},
      {Vector(1, -1, 0), Vector(pi / 2, pi / 4, 0)},
  };
  for (const auto& c : cases) ExpectNear(VectorToHPB(c.direction), c.hpb);
  // The angles turn +z onto the direction.
  for (const Vector& d : {Vector(0.3, -0.7, 1.1), Vector(-2, 5, -1), Vector(0, 0, -1), Vector(0, 4, 0)})
    ExpectNear(HPBToMatrix(VectorToHPB(d)).v3, d.GetNormalized());
}

TEST(String, ConversionsAndCopies) {
  Bool err = false;
  EXPECT_EQ(String("42").ToLong(&err), 42);
  EXPECT_FALSE(err);
  // Trailing text makes the whole conversion fail: the result is 0 and not the leading 4. The flag
  // was false before, so this call must set it.
  EXPECT_EQ(String("4x").ToLong(&err), 0);
  EXPECT_TRUE(err);
  EXPECT_DOUBLE_EQ(String("0.1").ToReal(&err), 0.1);
  // The text must carry enough digits to read back as the very same double.
  EXPECT_EQ(RealToString(0.1).ToReal(), 0.1);
  char buf[4];
  // Four bytes hold three characters and the terminator. The return value leaves the terminator
  // out, whereas GetCStringLen below counts it.
  EXPECT_EQ(String("abcdef").GetCString(buf, 4), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(String("abc").GetCStringLen(), 4);
  EXPECT_EQ(String("hello").Find("l"), 2);
  EXPECT_EQ(String("hello").SubStr(1, 3), String("ell"));
}

TEST(Filename, JoinAndSuffix) {
  Filename f = Filename("plugins") + Filename("ptl") + Filename("cache.0001.bin");
  EXPECT_EQ(f.GetFile().GetString(), String("cache.0001.bin"));
  EXPECT_EQ(f.GetSuffix(), String("bin"));
  EXPECT_TRUE(f.CheckSuffix("BIN"));
  // Only the part after the last dot is the suffix, so "0001" survives the change.
  f.SetSuffix("prt");
  EXPECT_EQ(f.GetFile().GetString(), String("cache.0001.prt"));
  EXPECT_EQ(f.GetDirectory().GetFile().GetString(), String("ptl"));
}

TEST(Memory, BlocksAreZeroedAndTrackedUntilFreed) {
  // Other allocations may be live already, so the test checks the change from here and not a
  // total.
  size_t before = hostimpl::LiveAllocationCount();
  auto* p = static_cast<unsigned char*>(GeAlloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before + 1);
  std::vector<std::string> lines;
  hostimpl::ReportLeaks(lines);
  ASSERT_FALSE(lines.empty());
  // The newest block is expected last in the report, with its size and the source file that
  // allocated it.
  EXPECT_NE(lines.back().find("64 bytes at"), std::string::npos);
  EXPECT_NE(lines.back().find("base_test.cpp"), std::string::npos);
  GeFree(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
  EXPECT_EQ(GeAlloc(size_t(1) << 60), nullptr) << "an impossible size fails cleanly";
}

// Because the constructor is written out and skips unset, creating the object does not zero that
// member. A 0 there has to come from memory cleared before construction.
struct Partial {
  int set = 5;
  int unset;  // left alone by the constructor
  Partial() {}
};

TEST(Memory, NewObjectsStartZeroed) {
  Partial* p = gNew(Partial);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->set, 5);
  EXPECT_EQ(p->unset, 0);
  gDelete(p);
  EXPECT_EQ(p, nullptr);
}

TEST(Console, LinesAreCapturedInOrder) {
  hostimpl::ClearLogs();
  GePrint("first");
  StatusSetText("Substep: 1");
  GePrint("second");
  StatusClear();
  EXPECT_EQ(hostimpl::ConsoleLines(), (std::vector<std::string>{"first", "second"}));
  // Status texts are kept apart from console lines, and clearing the status is recorded as an
  // empty text. That makes two of each and four in the combined log.
  EXPECT_EQ(hostimpl::StatusLines(), (std::vector<std::string>{"Substep: 1", ""}));
  EXPECT_EQ(hostimpl::AllLogLines().size(), 4u);
}

}  // namespace

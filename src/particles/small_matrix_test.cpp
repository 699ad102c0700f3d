/*
 * Checks the 2x2 and 3x3 matrix routines, the triangle normals, the scalar helpers and the reading
 * and writing of a float and integer pair. The matrix tests judge a decomposition mainly by its
 * defining equations, so the signs of vectors and the choice of basis for repeated values stay
 * open; Product and Transposed build the matrices and ExpectNear compares them. The pair tests go
 * through a scratch file owned by PairFile, whose Put, Read and Get work on the same path, so a
 * step sees the bytes the step before it left there.
 */
#include "particles/small_matrix.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/base_file.h"
#include "hostkit/file_tree.h"
#include "hostkit/mutation.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Elements lie row by row, (r, c) at 3r + c, so the result takes m[3] where m had m[1].
Matrix3 Transposed(const Matrix3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }
// MultiplyMatrix3 needs an output distinct from both factors. The local result ensures that and
// lets calls nest.
Matrix3 Product(const Matrix3& a, const Matrix3& b) {
  Matrix3 out;
  MultiplyMatrix3(out, a, b);
  return out;
}
// The tolerance is absolute, so callers with large entries must scale it. The printed index i
// stands for row i / 3, column i % 3.
void ExpectNear(const Matrix3& got, const Matrix3& want, double tolerance, const char* what) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[std::size_t(i)], want[std::size_t(i)], tolerance) << what << " " << i;
}
// The product of the transpose and m holds the dot products of m's columns, so the identity means
// unit columns at right angles. A reflection passes as well as a rotation.
void ExpectOrthonormal(const Matrix3& m, const char* what) {
  ExpectNear(Product(Transposed(m), m), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12, what);
}

// The singular ones matter most: a zero singular value leaves some columns of u undetermined by
// the matrix, yet u must still come out orthonormal.
const Matrix3 kCases[] = {
    {2, -1, 0.5, 4, 3, 1, -2, 0.25, 5},   // general
    {1, 2, 3, 2, 4, 6, 1, 0, 1},          // rank two
    {1, 2, 3, 2, 4, 6, 3, 6, 9},          // rank one
    {0, 0, 0, 0, 0, 0, 0, 0, 0},          // zero
    {0, 0, 3, 0, 2, 0, 1, 0, 0},          // permuted diagonal
    {1e6, 1e-6, 0, 0, 1e-6, 2, 3, 0, -7},  // wide scales
};

TEST(SmallMatrix, SingularValueDecompositionRebuildsTheMatrix) {
  for (const Matrix3& a : kCases) {
    Matrix3 u, v;
    std::array<double, 3> w;
    ASSERT_TRUE(SlSVDecomp(a, u, w, v)) << a[0] << " " << a[1];
    ExpectOrthonormal(u, "u");
    ExpectOrthonormal(v, "v");
    // The sign is fixed but no order among the three values is asked for.
    for (double s : w) EXPECT_GE(s, 0.0);
    const Matrix3 sigma = {w[0], 0, 0, 0, w[1], 0, 0, 0, w[2]};
    double scale = 0.0;
    for (double x : a) scale = std::max(scale, std::abs(x));
    // The bound follows the largest entry, with a floor for small matrices: 1e6 allows an error of
    // 1e-6, while the zero matrix is held to 1e-12.
    ExpectNear(Product(Product(u, sigma), Transposed(v)), a, 1e-12 * std::max(scale, 1.0), "u w v^T");
  }
}

TEST(SmallMatrix, ClosedFormSymmetricEigenDecomposition) {
  // A fixed seed repeats the same random matrices on each run with the same standard library.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> r(-3.0, 3.0);
  std::vector<Matrix3> cases = {
      {2, 0, 0, 0, -1, 0, 0, 0, 5},      // diagonal
      {2, 1, 1, 1, 2, 1, 1, 1, 2},       // identity plus rank one: 4, 1, 1
      {1, 0, 0, 0, 1, 0, 0, 0, 1},       // one triple value
      {3, 1, 0, 1, 3, 0, 0, 0, 3},       // 4, 3, 2 with a block
      {1, 1e-9, 0, 1e-9, 1, 0, 0, 0, 1},  // nearly triple
  };
  for (int i = 0; i < 4; ++i) {
    const double a = r(random), b = r(random), c = r(random), d = r(random), e = r(random), f = r(random);
    // The six numbers fill the upper triangle and are mirrored below it: b lands at 1 and 3, c at
    // 2 and 6, e at 5 and 7.
    cases.push_back({a, b, c, b, d, e, c, e, f});
  }
  for (const Matrix3& a : cases) {
    std::array<double, 3> d;
    Matrix3 v;
    SlSymetricEigenDecompClosedForm(a, d, v);
    ExpectOrthonormal(v, "v");
    // Multiplying v by the diagonal matrix from the right scales column j by d[j], so this checks
    // the three eigenvector equations at once, and that d and the columns of v are in matching
    // order.
    ExpectNear(Product(a, v), Product(v, {d[0], 0, 0, 0, d[1], 0, 0, 0, d[2]}), 1e-9, "a v = v d");
    // The same values as the iterative decomposition.
    std::array<double, 3> iterative;
    // The vectors are not compared between the two methods: their signs are free, and for a
    // repeated value any orthonormal basis of its space is right.
    Matrix3 ignored;
    SlSymetricEigenDecomp(a, iterative, ignored);
    std::sort(iterative.begin(), iterative.end());
    // Sorting breaks the pairing with v's columns, so it works on a copy. The iterative values
    // come unsorted too.
    std::array<double, 3> sorted = d;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sorted[std::size_t(k)], iterative[std::size_t(k)], 1e-9);
  }
  std::array<double, 3> d;
  Matrix3 v;
  // No sorting here, so this also pins the order, with 4 in front. The matrix is the identity plus
  // a matrix of ones, whose value along (1, 1, 1) is 3, giving 1 + 3 = 4 and twice 1 + 0.
  SlSymetricEigenDecompClosedForm({2, 1, 1, 1, 2, 1, 1, 1, 2}, d, v);
  EXPECT_NEAR(d[0], 4.0, 1e-12);
  EXPECT_NEAR(d[1], 1.0, 1e-12);
  EXPECT_NEAR(d[2], 1.0, 1e-12);
}

TEST(SmallMatrix, SymmetricTwoByTwo) {
  // By hand, the second has values 3 and 1 and the third 3 and -3. The last repeats 4, where every
  // unit vector is an eigenvector.
  const Matrix2 cases[] = {{2, 0, 0, -1}, {2, 1, 1, 2}, {0, 3, 3, 0}, {1, -2, -2, 5}, {4, 0, 0, 4}};
  for (const Matrix2& a : cases) {
    std::array<double, 2> d;
    Matrix2 v;
    SlSymetricEigenDecomp2(a, d, v);
    for (int c = 0; c < 2; ++c) {
      // Eigenvectors are the columns, so vector c sits at v[c] and v[2 + c].
      const double x = v[std::size_t(c)], y = v[std::size_t(2 + c)];
      EXPECT_NEAR(x * x + y * y, 1.0, 1e-12);
      EXPECT_NEAR(a[0] * x + a[1] * y, d[std::size_t(c)] * x, 1e-12);
      EXPECT_NEAR(a[2] * x + a[3] * y, d[std::size_t(c)] * y, 1e-12);
    }
    // For the repeated value 4 the equations above would accept the same vector twice; the right
    // angle between the columns has to be asked for separately.
    EXPECT_NEAR(v[0] * v[1] + v[2] * v[3], 0.0, 1e-12);
  }
}

TEST(SmallMatrix, InversesProductsAndRowSwaps) {
  const Matrix3 a = {2, -1, 0.5, 4, 3, 1, -2, 0.25, 5};
  Matrix3 inverse;
  ASSERT_TRUE(InverseMatrix3(inverse, a));
  ExpectNear(Product(a, inverse), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14, "a a^-1");
  Matrix3 self = a;
  // Input and output may be the same matrix. The result must equal the separate one exactly, since
  // the arithmetic is the same.
  ASSERT_TRUE(InverseMatrix3(self, self));
  EXPECT_EQ(self, inverse);
  Matrix3 untouched = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The second row is twice the first, so there is no inverse, and the output must keep its old
  // contents.
  EXPECT_FALSE(InverseMatrix3(untouched, {1, 2, 3, 2, 4, 6, 1, 0, 1}));
  EXPECT_EQ(untouched[0], 9.0);

  Matrix2 i2;
  // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} / 10.
  ASSERT_TRUE(InverseMatrix2(i2, {4, 7, 2, 6}));
  EXPECT_NEAR(i2[0], 0.6, 1e-15);
  EXPECT_NEAR(i2[1], -0.7, 1e-15);
  EXPECT_NEAR(i2[2], -0.2, 1e-15);
  EXPECT_NEAR(i2[3], 0.4, 1e-15);
  EXPECT_FALSE(InverseMatrix2(i2, {1, 2, 2, 4}));

  Matrix3 p = a;
  MultiplyMatrix3InPlace(p, inverse);
  ExpectNear(p, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-14, "in place");
  Matrix2 q = {1, 2, 3, 4};
  // The swap matrix on the right exchanges columns, giving {2, 1, 4, 3}; on the left it would
  // exchange rows and give {3, 4, 1, 2}. This fixes q as the left factor.
  MultiplyMatrix2InPlace(q, {0, 1, 1, 0});
  EXPECT_EQ(q, (Matrix2{2, 1, 4, 3}));

  Matrix3 s = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  SwapRows3(s, 0, 2);
  EXPECT_EQ(s, (Matrix3{7, 8, 9, 4, 5, 6, 1, 2, 3}));
  SwapRows3(s, 1, 3);  // out of range: nothing
  EXPECT_EQ(s, (Matrix3{7, 8, 9, 4, 5, 6, 1, 2, 3}));
}

}  // namespace

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;

// One counter-clockwise triangle in the x-y plane (0, 1, 2); a second, twice as large, folded
// down from the edge 0-1 (0, 3, 1); a triangle of no area (4, 5, 6). Shared vertices take the
// area-weighted sum: (0, -2, 1) / sqrt 5.
TEST(TriangleNormals, PerFaceAndPerVertexByHand) {
  // Vertices 4 to 6 lie on one line, and vertex 7 belongs to no triangle, so its normal must stay
  // a default vector.
  const std::vector<Vec3D<double>> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -2},
                                               {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}};
  const double s = 1.0 / std::sqrt(5.0);
  struct Case {
    const char* name;
    std::vector<Triangle> triangles;
    bool ok;
    std::vector<Vec3D<double>> faces, corners;  // corners: the eight vertices' normals
  };
  // In the case past the end the first triangle is valid and the second names vertex 8 of 0 to 7.
  // The outputs must still be untouched, so all indices have to be checked before anything is
  // stored.
  const Case cases[] = {
      {"one triangle", {{0, 1, 2}}, true, {{0, 0, 1}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {}, {}, {}, {}, {}}},
      {"a fold",
       {{0, 1, 2}, {0, 3, 1}},
       true,
       {{0, 0, 1}, {0, -1, 0}},
       {{0, -2 * s, s}, {0, -2 * s, s}, {0, 0, 1}, {0, -1, 0}, {}, {}, {}, {}}},
      {"no area", {{4, 5, 6}}, true, {{}}, {{}, {}, {}, {}, {}, {}, {}, {}}},
      {"a vertex past the end", {{0, 1, 2}, {1, 2, 8}}, false, {}, {}},
      {"a negative vertex", {{-1, 1, 2}}, false, {}, {}},
  };
  for (const Case& c : cases) {
    // A single odd entry shows both outcomes: success must replace it and fix the size, failure
    // must leave it.
    std::vector<Vec3D<double>> faces = {{9, 9, 9}}, corners = {{9, 9, 9}};
    EXPECT_EQ(ComputeFaceNormals(vertices, c.triangles, faces), c.ok) << c.name;
    EXPECT_EQ(ComputeVertexNormals(vertices, c.triangles, corners), c.ok) << c.name;
    if (!c.ok) {
      // Untouched.
      EXPECT_EQ(faces, (std::vector<Vec3D<double>>{{9, 9, 9}})) << c.name;
      EXPECT_EQ(corners, (std::vector<Vec3D<double>>{{9, 9, 9}})) << c.name;
      continue;
    }
    // The sizes are asserted because the loops below index the expected lists by the positions of
    // the computed ones.
    ASSERT_EQ(faces.size(), c.faces.size()) << c.name;
    ASSERT_EQ(corners.size(), c.corners.size()) << c.name;
    for (std::size_t i = 0; i < faces.size(); ++i)
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(faces[i][a], c.faces[i][a], 1e-15) << c.name << " face " << i;
    for (std::size_t i = 0; i < corners.size(); ++i)
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(corners[i][a], c.corners[i][a], 1e-15) << c.name << " vertex " << i;
  }
}

TEST(SmallMatrixScalars, EdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(SlAbs(-2.5), 2.5);
  EXPECT_EQ(SlMax(1.0, 2.0), 2.0);
  // A NaN in first place loses to the number after it.
  EXPECT_EQ(SlMax(nan, 2.0), 2.0);
  struct Sign {
    double a, b, want;
  };
  // The result is the size of a with the sign of b. Negative zero counts as positive, unlike
  // std::copysign, and a NaN gives the negative result.
  for (const Sign& c : {Sign{3, -1, -3}, Sign{-3, 2, 3}, Sign{-3, 0.0, 3}, Sign{-3, -0.0, 3}, Sign{3, nan, -3}})
    EXPECT_EQ(SlSign(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(SlSquare(-3.0), 9.0);
  // No overflow or underflow on the way.
  EXPECT_DOUBLE_EQ(SlHypot(3e200, 4e200), 5e200);
  // Squaring directly would give 9e-400, which a double rounds to zero, just as 9e400 would become
  // infinity.
  EXPECT_DOUBLE_EQ(SlHypot(3e-200, 4e-200), 5e-200);
  struct Zero {
    double x, tolerance;
    bool want;
  };
  // The comparison is strict: 1e-10 is not near zero for a tolerance of 1e-10. A NaN is not near
  // zero either.
  for (const Zero& c : {Zero{1e-11, 1e-10, true}, Zero{-1e-11, 1e-10, true}, Zero{1e-10, 1e-10, false},
                        Zero{nan, 1e-10, false}, Zero{0.5, 1.0, true}})
    EXPECT_EQ(SlNearZero(c.x, c.tolerance), c.want) << c.x;
  EXPECT_TRUE(SlNearZero(5e-11));
}

// Owns one scratch file, named with the process id so that test processes running side by side do
// not share it, and removes it at the end of the test.
struct PairFile {
  PairFile() : path(std::filesystem::path(::testing::TempDir()) / ("pair_" + std::to_string(::getpid()))) {}
  ~PairFile() { std::filesystem::remove(path); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next read. Opening it also drops the old contents.
  void Put(const std::string& bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
  std::string Get() const { return hostkit::ReadFileBytes(path); }
  // Reads the pair from the file's start; value and count keep 7.5 and 99 unless it succeeds.
  bool Read(LONG order, float& value, std::int32_t& count, LLONG& position) const {
    BaseFile file;
    value = 7.5f;
    count = 99;
    // On a failed open, position is left as the caller set it.
    if (!file.Open(Filename(path), FILEOPEN_READ, FILEDIALOG_IGNOREOPEN, order)) return false;
    const bool ok = ReadFloatLongPair(file, value, count);
    // Taken after a failed read as well, so the tests can see where the file was left.
    position = file.GetPosition();
    return ok;
  }
  std::filesystem::path path;
};

TEST(FloatLongPair, WritesEightBytesInTheFilesOrderAndReadsThemBack) {
  struct Case {
    LONG order;
    float value;
    std::int32_t count;
    std::string bytes;
  };
  // The explicit length 8 is needed because the strings contain zero bytes. 1.0f has the bits
  // 3f800000, and the second case is the first with each four-byte group reversed.
  const Case cases[] = {
      {BYTEORDER_MOTOROLA, 1.0f, 2, std::string("\x3f\x80\x00\x00\x00\x00\x00\x02", 8)},
      {BYTEORDER_INTEL, 1.0f, 2, std::string("\x00\x00\x80\x3f\x02\x00\x00\x00", 8)},
      {BYTEORDER_MOTOROLA, -0.0f, -1, std::string("\x80\x00\x00\x00\xff\xff\xff\xff", 8)},
  };
  PairFile f;
  for (const Case& c : cases) {
    BaseFile out;
    ASSERT_TRUE(out.Open(Filename(f.path), FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, c.order));
    ASSERT_TRUE(WriteFloatLongPair(out, c.value, c.count));
    // Closing comes first so that the bytes are in the file when Get reads it.
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(f.Get(), c.bytes);
    float value;
    std::int32_t count;
    LLONG position;
    ASSERT_TRUE(f.Read(c.order, value, count, position));
    // Compares bits, because -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::memcmp(&value, &c.value, 4), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(position, 8);
  }
}

// Fewer than eight bytes: false, nothing taken, the file where it was. Any bytes: eight or more
// give the pair their first eight bytes say, fewer false.
TEST(FloatLongPair, ShortAndMutatedFiles) {
  PairFile f;
  for (const std::string& bytes : {std::string(), std::string(4, '\x01'), std::string(7, '\x01')}) {
    f.Put(bytes);
    float value;
    std::int32_t count;
    // Read overwrites this once the file is open, so the 0 expected below also shows that the
    // failure came from the pair and not from opening.
    LLONG position = -1;
    EXPECT_FALSE(f.Read(BYTEORDER_MOTOROLA, value, count, position)) << bytes.size();
    // With four or seven bytes the float is there in full, yet it must not be handed out without
    // the count.
    EXPECT_EQ(value, 7.5f);
    EXPECT_EQ(count, 99);
    EXPECT_EQ(position, 0);
  }
  // The second entry starts with the bits of a NaN and has a ninth byte, which the read must
  // ignore.
  const std::vector<std::string> corpus = {std::string("\x3f\x80\x00\x00\x00\x00\x00\x02", 8),
                                           std::string("\x7f\xc0\x00\x01\x80\x00\x00\x00\x11", 9)};
  const int only = hostkit::MutantToReproduce();
  // A negative number runs mutants 0 to 149; otherwise just the one asked for runs, so 37 gives i
  // = 37 alone.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 150 : only + 1); ++i) {
    const std::string bytes = hostkit::Mutant(corpus, 0x9a1f, i);
    f.Put(bytes);
    float value;
    std::int32_t count;
    LLONG position;
    const bool ok = f.Read(BYTEORDER_MOTOROLA, value, count, position);
    ASSERT_EQ(ok, bytes.size() >= 8) << "mutant " << i;
    if (!ok) continue;
    // Mutated bytes can form a NaN, which is unequal to itself, so the float is compared by its
    // bits.
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // The step through uint8_t matters where char is signed: 0x80 would otherwise widen to
    // 0xffffff80 and spoil the other bytes in the OR.
    const auto byte = [&](int k) { return std::uint32_t(std::uint8_t(bytes[std::size_t(k)])); };
    EXPECT_EQ(bits, byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)) << "mutant " << i;
    EXPECT_EQ(std::uint32_t(count), byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7)) << "mutant " << i;
  }
}

}  // namespace

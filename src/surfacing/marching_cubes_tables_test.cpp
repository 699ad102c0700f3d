/*
 * These tests check the generated marching-cubes tables against results worked out from the
 * corner, edge and face numbering alone. Small helpers read a pattern's class, its number of face
 * tests and its triangles for one outcome, and FaceContours rebuilds independently the lines a
 * tiling must leave on the cell's faces. The first tests pin the classes and some fixed entries,
 * and the later ones run over patterns 1 to 254 and compare counts, face tests, boundaries and
 * orientation. Patterns 0 and 255 draw nothing and are checked separately for empty tilings.
 */
#include "surfacing/marching_cubes_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Seg = std::pair<int, int>;

int Cls(int p) { return kMcCaseTable[p][0]; }
int Tests(int p) { return McFaceTestCount(Cls(p)); }

// The outcome is passed on unmasked, so values up to 63 are valid for every pattern, whatever its
// number of tests.
std::vector<std::array<int, 3>> Tiling(int p, unsigned outcome) {
  const McTiling& t = kMcTilings[p][outcome];
  std::vector<std::array<int, 3>> out;
  for (int i = 0; i < t.count; ++i)
    out.push_back({kMcTriangles[t.first + i][0], kMcTriangles[t.first + i][1], kMcTriangles[t.first + i][2]});
  return out;
}

// Corner numbers start at 1 and bits at 0: pattern 5 (binary 101) has corners 1 and 3 positive.
bool Positive(int p, int corner) { return (p >> (corner - 1)) & 1; }

// Returns 0 when no edge joins the two corners. The face-test check relies on this to tell a
// diagonal from a side.
int EdgeBetween(int a, int b) {
  for (int e = 1; e <= 12; ++e)
    if ((kMcEdgeCorners[e - 1][0] == a && kMcEdgeCorners[e - 1][1] == b) ||
        (kMcEdgeCorners[e - 1][0] == b && kMcEdgeCorners[e - 1][1] == a))
      return e;
  return 0;
}

// Twice the position of an edge's midpoint (13: the centre).
std::array<int, 3> Mid2(int e) {
  if (e == kMcCentreEdge) return {1, 1, 1};
  std::array<int, 3> m{};
  // Summing the two end corners without halving keeps the midpoint in integers. Edge 1 joins (0,
  // 0, 1) and (1, 0, 1), which gives (1, 0, 2).
  for (int a = 0; a < 3; ++a)
    m[a] = kMcCornerOffsets[kMcEdgeCorners[e - 1][0] - 1][a] + kMcCornerOffsets[kMcEdgeCorners[e - 1][1] - 1][a];
  return m;
}

// The contour segments (unordered edge pairs) of every face for a pattern and outcome, found from
// the face values alone: every ambiguous face is named by a face test and split as its outcome
// says.
std::set<Seg> FaceContours(int p, unsigned outcome) {
  std::set<Seg> out;
  for (const auto& fc : kMcFaceCorners) {
    // Going once around a face the sign changes 0, 2 or 4 times. Two changes give one segment,
    // while four mean alternating signs and need a choice of diagonal.
    std::vector<int> crossed;
    for (int i = 0; i < 4; ++i)
      if (Positive(p, fc[i]) != Positive(p, fc[(i + 1) & 3])) crossed.push_back(EdgeBetween(fc[i], fc[(i + 1) & 3]));
    if (crossed.size() == 2) out.insert(std::minmax(crossed[0], crossed[1]));
    if (crossed.size() != 4) continue;
    // Which diagonal is connected: the tested face's outcome, else the negative one.
    bool positiveConnected = false;
    for (int f = 0; f < Tests(p); ++f) {
      const std::uint8_t* t = kMcFaceTests[p][f];
      std::set<int> corners(t, t + 4), face(fc, fc + 4);
      if (corners != face) continue;
      const bool joined = (outcome >> f) & 1;
      // The outcome speaks of the diagonal through t[0], whatever its sign, so it is turned into a
      // statement about the positive corners. If t[0] is negative and the face is not joined, the
      // positive corners are the connected ones.
      positiveConnected = joined == Positive(p, t[0]);
    }
    // Each corner of the unconnected sign gets a segment between the two edges that meet there.
    // For pattern 5 on face z1, connected positives cut off corners 2 and 4, giving segments (1,
    // 2) and (3, 4). Otherwise corners 1 and 3 are cut off, giving (1, 4) and (2, 3).
    for (int i = 0; i < 4; ++i) {
      const int c = fc[i];
      if (Positive(p, c) == positiveConnected) continue;  // this corner is cut off
      out.insert(std::minmax(EdgeBetween(fc[(i + 3) & 3], c), EdgeBetween(c, fc[(i + 1) & 3])));
    }
  }
  return out;
}

TEST(MarchingCubesTables, ClassesAreTheOrbitsWithTheirSizesAndRanks) {
  // The sizes add up to 256, so each pattern falls into exactly one class.
  const int sizes[15] = {2, 16, 24, 24, 8, 48, 48, 16, 6, 8, 6, 12, 24, 2, 12};
  std::map<int, std::vector<int>> members;
  // Patterns are added in ascending order, so position i in a class is the pattern's rank, which
  // the table must hold as its configuration.
  for (int p = 0; p < 256; ++p) members[Cls(p)].push_back(p);
  ASSERT_EQ(members.size(), 15u);
  for (int c = 0; c <= 14; ++c) {
    ASSERT_EQ(int(members[c].size()), sizes[c]) << "class " << c;
    if (c == 0) continue;
    for (int i = 0; i < sizes[c]; ++i) EXPECT_EQ(kMcCaseTable[members[c][i]][1], i) << "pattern " << members[c][i];
  }
  EXPECT_EQ(members[0], (std::vector<int>{0, 255}));
  // A pattern and its complement share the class.
  for (int p = 0; p < 256; ++p) EXPECT_EQ(Cls(p), Cls(p ^ 255)) << p;
}

TEST(MarchingCubesTables, FirstEntries) {
  struct Case {
    int pattern, cls, config;
  };
  const Case cases[] = {{1, 1, 0},  {2, 1, 1},   {3, 2, 0},   {4, 1, 2},   {5, 3, 0},   {6, 2, 1},
                        {7, 5, 0},  {8, 1, 3},   {15, 8, 0},  {20, 4, 0},  {23, 11, 0}, {26, 7, 0},
                        {27, 9, 0}, {29, 14, 0}, {30, 12, 0}, {60, 10, 0}, {90, 13, 0}, {254, 1, 15}};
  for (const Case& c : cases) {
    EXPECT_EQ(kMcCaseTable[c.pattern][0], c.cls) << c.pattern;
    EXPECT_EQ(kMcCaseTable[c.pattern][1], c.config) << c.pattern;
  }
}

TEST(MarchingCubesTables, ClassOneAndPatternThreeRowsAsPrinted) {
  // The patterns are the members of class 1 in ascending order, so the index is also the
  // configuration. Complements use the same edges with the opposite winding: pattern 1 has (1, 4,
  // 9) and pattern 254 has (1, 9, 4).
  const int patterns[16] = {1, 2, 4, 8, 16, 32, 64, 127, 128, 191, 223, 239, 247, 251, 253, 254};
  const std::array<int, 3> rows[16] = {{1, 4, 9},  {1, 10, 2}, {11, 3, 2}, {4, 3, 12}, {9, 8, 5},  {6, 10, 5},
                                       {7, 11, 6}, {7, 12, 8}, {7, 8, 12}, {7, 6, 11}, {6, 5, 10}, {9, 5, 8},
                                       {4, 12, 3}, {11, 2, 3}, {1, 2, 10}, {1, 9, 4}};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(kMcCaseTable[patterns[i]][1], i);
    EXPECT_EQ(Tiling(patterns[i], 0), (std::vector<std::array<int, 3>>{rows[i]})) << patterns[i];
  }
  EXPECT_EQ(Tiling(3, 0), (std::vector<std::array<int, 3>>{{2, 4, 9}, {2, 9, 10}}));
}

// Triangles per sub-case by the outcome bits (bit i: face i joined) and whether the centre is used.
std::pair<int, bool> Expected(int cls, unsigned o) {
  const int plain[15] = {0, 1, 2, 2, 2, 3, 3, 3, 2, 4, 4, 4, 4, 4, 4};
  // Classes 7 and 10 depend only on how many faces are joined. Class 12 also depends on which one,
  // so it compares the outcome bits themselves.
  const int j = __builtin_popcount(o);
  switch (cls) {
    case 3:
      return {o ? 4 : 2, false};
    case 6:
      return {o ? 5 : 3, false};
    case 7:
      return {j == 0 ? 3 : j == 1 ? 5 : j == 2 ? 9 : 5, j == 2};
    case 10:
      return {j == 1 ? 8 : 4, j == 1};
    case 12:
      return {o == 1 ? 8 : o == 2 ? 6 : 4, o == 1};
    case 13:
      return {-1, false};  // as its face contours come out
    default:
      return {plain[cls], false};
  }
}

TEST(MarchingCubesTables, TriangleCountsAndCentreUsePerSubCase) {
  for (int p = 1; p < 255; ++p) {
    const int c = Cls(p);
    for (unsigned o = 0; o < unsigned(kMcOutcomes); ++o) {
      // Keeps only the bits the class tests. With two tests the mask is 3, so outcome 6 counts as
      // outcome 2.
      const unsigned used = o & ((1u << Tests(p)) - 1);
      const auto [count, centre] = Expected(c, used);
      const auto t = Tiling(p, o);
      if (count < 0) {
        // Class 13: four corner triangles when every face keeps one sign's corners apart.
        if (used == 0 || used == 63) {
          EXPECT_EQ(int(t.size()), 4) << "pattern " << p << " outcome " << o;
        }
        EXPECT_GE(int(t.size()), 4) << "pattern " << p << " outcome " << o;
        continue;
      }
      EXPECT_EQ(int(t.size()), count) << "pattern " << p << " outcome " << o;
      bool hasCentre = false;
      for (const auto& tri : t) hasCentre |= std::count(tri.begin(), tri.end(), kMcCentreEdge) > 0;
      EXPECT_EQ(hasCentre, centre) << "pattern " << p << " outcome " << o;
      // Outcome bits beyond the class's faces do not matter.
      EXPECT_EQ(t, Tiling(p, used));
    }
  }
  for (unsigned o = 0; o < unsigned(kMcOutcomes); ++o) {
    EXPECT_TRUE(Tiling(0, o).empty());
    EXPECT_TRUE(Tiling(255, o).empty());
  }
}

TEST(MarchingCubesTables, FaceTestsNameAmbiguousFacesWithEnclosedCornersOnOneDiagonal) {
  for (int p = 1; p < 255; ++p) {
    for (int f = 0; f < kMcMaxFaceTests; ++f) {
      const std::uint8_t* t = kMcFaceTests[p][f];
      if (f >= Tests(p)) {
        // The entries are unsigned, so a zero sum means that all four are zero.
        EXPECT_EQ(t[0] + t[1] + t[2] + t[3], 0) << p;
        continue;
      }
      const std::set<int> corners(t, t + 4);
      bool isFace = false;
      for (const auto& fc : kMcFaceCorners) isFace |= std::set<int>(fc, fc + 4) == corners;
      ASSERT_TRUE(isFace) << p;
      // A and C opposite, alternating signs around the face.
      EXPECT_EQ(EdgeBetween(t[0], t[2]), 0) << p;
      EXPECT_EQ(Positive(p, t[0]), Positive(p, t[2]));
      EXPECT_EQ(Positive(p, t[1]), Positive(p, t[3]));
      EXPECT_NE(Positive(p, t[0]), Positive(p, t[1]));
      // No face may be tested twice, since FaceContours would then let the later test override the
      // earlier one.
      for (int g = 0; g < f; ++g) EXPECT_NE(std::set<int>(kMcFaceTests[p][g], kMcFaceTests[p][g] + 4), corners);
    }
  }
}

// A side shared by two triangles must be walked once in each direction, and a side without its
// reverse belongs to the boundary. The single triangle (1, 4, 9) of pattern 1 leaves all three
// sides, which are the contours on faces z1, x0 and y0.
TEST(MarchingCubesTables, EveryTilingIsClosedInsideTheCellAndBoundedByTheFaceContours) {
  for (int p = 1; p < 255; ++p) {
    for (unsigned o = 0; o < (1u << Tests(p)); ++o) {
      std::map<Seg, int> directed;
      for (const auto& t : Tiling(p, o))
        for (int i = 0; i < 3; ++i) ++directed[{t[i], t[(i + 1) % 3]}];
      std::set<Seg> boundary;
      for (const auto& [s, n] : directed) {
        EXPECT_EQ(n, 1) << "pattern " << p << " edge used twice in one direction";
        if (!directed.count({s.second, s.first})) boundary.insert(std::minmax(s.first, s.second));
      }
      EXPECT_EQ(boundary, FaceContours(p, o)) << "pattern " << p << " outcome " << o;
    }
  }
}

TEST(MarchingCubesTables, TrianglesFaceThePositiveCornersAndNoneLiesInAFace) {
  // Each edge vertex's positive corner lies on the front side of its triangle (midpoint geometry).
  for (int p = 1; p < 255; ++p) {
    for (unsigned o = 0; o < (1u << Tests(p)); ++o) {
      for (const auto& t : Tiling(p, o)) {
        const auto a = Mid2(t[0]), b = Mid2(t[1]), c = Mid2(t[2]);
        // In doubled coordinates the cell runs from 0 to 2, so three equal values other than 1 on
        // one axis put the triangle in a face.
        for (int k = 0; k < 3; ++k)
          EXPECT_FALSE(a[k] == b[k] && b[k] == c[k] && a[k] != 1) << "in a face: pattern " << p << " outcome " << o;
        const int u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const int n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        int facing = 0;
        for (int e : t) {
          if (e == kMcCentreEdge) continue;
          const int a0 = kMcEdgeCorners[e - 1][0], a1 = kMcEdgeCorners[e - 1][1];
          const int pos = Positive(p, a0) ? a0 : a1;
          const auto m = Mid2(e);
          int d = 0;
          // Adds the normal's dot product with the vector from the edge midpoint to its positive
          // corner, both in doubled coordinates. For pattern 1 the normal is (-1, -1, 1) and each
          // of the three vertices adds 1, so facing is 3.
          for (int k = 0; k < 3; ++k) d += n[k] * (2 * kMcCornerOffsets[pos - 1][k] - m[k]);
          facing += d;
        }
        EXPECT_GT(facing, 0) << "pattern " << p << " outcome " << o;
      }
    }
  }
}

}  // namespace

// Writes the mode-0 marching-cubes tables of the iso-surface polygonizer as a C++ source:
//   marching_cubes_tables <output.cpp>
//
// Classes are the orbits of the 256 corner patterns under the 24 cube rotations and the
// complement, numbered by their smallest patterns; a configuration is a pattern's rank in its
// class. The smallest pattern of a class is tiled from its face contours: for every outcome of
// its ambiguous faces the contour segments of the six faces are chained into loops, each loop is
// fanned from its lowest edge (or, for the sub-cases that need it, around the cell centre; class
// 13, whose six face tests give many contours, fans around the centre a loop no plain fan
// tiles soundly), and
// every other configuration takes that tiling through the first rotation (and complement) that
// carries the smallest pattern onto it. Any mismatch with the expected class sizes and triangle
// counts stops the build.
#include "surfacing/marching_cubes_tables.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Mat = std::array<std::array<int, 3>, 3>;

struct Rotation {
  int corner[9] = {};  // corner k -> corner
  int edge[14] = {};   // edge e -> edge (13 stays)
};

[[noreturn]] void Fail(const char* what, int a = 0, int b = 0) {
  std::fprintf(stderr, "marching_cubes_tables: %s (%d, %d)\n", what, a, b);
  std::exit(1);
}

std::array<int, 3> Centred(int corner) {
  const auto& o = kMcCornerOffsets[corner - 1];
  return {2 * o[0] - 1, 2 * o[1] - 1, 2 * o[2] - 1};
}

int CornerAt(const std::array<int, 3>& c) {
  for (int k = 1; k <= 8; ++k)
    if (Centred(k) == c) return k;
  Fail("no corner at position");
}

int EdgeOf(int a, int b) {
  for (int e = 1; e <= 12; ++e) {
    const int p = kMcEdgeCorners[e - 1][0], q = kMcEdgeCorners[e - 1][1];
    if ((p == a && q == b) || (p == b && q == a)) return e;
  }
  Fail("no edge between corners", a, b);
}

Rotation FromMatrix(const Mat& m) {
  Rotation r;
  for (int k = 1; k <= 8; ++k) {
    const auto c = Centred(k);
    std::array<int, 3> d{};
    for (int i = 0; i < 3; ++i) d[i] = m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2];
    r.corner[k] = CornerAt(d);
  }
  for (int e = 1; e <= 12; ++e)
    r.edge[e] = EdgeOf(r.corner[kMcEdgeCorners[e - 1][0]], r.corner[kMcEdgeCorners[e - 1][1]]);
  r.edge[13] = 13;
  return r;
}

int Det(const Mat& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The 24 rotations in search order. First, for corners 1 to 8, the rotation that carries
// corner 1 there with the start of the class-1 rows (edge 1 of corner 1 goes to edges 1, 1, 11,
// 4, 9, 6, 7, 7); then the others by axis permutation and signs.
std::vector<Rotation> Rotations() {
  const Mat lead[8] = {Mat{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},   Mat{{{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}}},
                       Mat{{{0, -1, 0}, {0, 0, 1}, {-1, 0, 0}}}, Mat{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
                       Mat{{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}},  Mat{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}},
                       Mat{{{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},  Mat{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}};
  std::vector<Mat> mats(lead, lead + 8);
  std::array<int, 3> perm{0, 1, 2};
  do {
    for (int s = 0; s < 8; ++s) {
      Mat m{};
      for (int i = 0; i < 3; ++i) m[i][perm[i]] = (s >> (2 - i)) & 1 ? -1 : 1;
      if (Det(m) == 1 && std::find(mats.begin(), mats.end(), m) == mats.end()) mats.push_back(m);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  if (mats.size() != 24) Fail("rotation count", int(mats.size()));
  std::vector<Rotation> out;
  for (const Mat& m : mats) out.push_back(FromMatrix(m));
  return out;
}

int Apply(const Rotation& r, int pattern) {
  int q = 0;
  for (int k = 1; k <= 8; ++k)
    if (pattern >> (k - 1) & 1) q |= 1 << (r.corner[k] - 1);
  return q;
}

double Pos(int corner, int axis) { return kMcCornerOffsets[corner - 1][axis]; }

// Midpoint of an edge, twice over (integers).
std::array<int, 3> EdgeMid2(int e) {
  std::array<int, 3> m{};
  for (int a = 0; a < 3; ++a) m[a] = int(Pos(kMcEdgeCorners[e - 1][0], a) + Pos(kMcEdgeCorners[e - 1][1], a));
  return m;
}

const int kFaceNormal[6][3] = {{0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};

using Triangle = std::array<int, 3>;

// Face contour segments of a pattern, oriented so that a surface facing the positive corners
// has them as its boundary: next[e] is the edge that follows edge e. joined[f]: on an ambiguous
// face f the positive diagonal is connected.
void Segments(int pattern, const bool joined[6], int next[13]) {
  for (int e = 0; e < 13; ++e) next[e] = 0;
  for (int f = 0; f < 6; ++f) {
    const auto& fc = kMcFaceCorners[f];
    auto positive = [&](int i) { return (pattern >> (fc[i & 3] - 1) & 1) != 0; };
    // Runs of corners cut off by a segment: with two crossings the run after the first crossing,
    // with four each corner of the side that is not connected.
    std::vector<std::pair<int, int>> runs;  // (first corner index, length)
    std::vector<int> crossings;
    for (int i = 0; i < 4; ++i)
      if (positive(i) != positive(i + 1)) crossings.push_back(i);
    if (crossings.empty()) continue;
    if (crossings.size() == 2) {
      runs.push_back({crossings[0] + 1, crossings[1] - crossings[0]});
    } else {
      const bool cutPositive = !joined[f];
      for (int i = 0; i < 4; ++i)
        if (positive(i) == cutPositive) runs.push_back({i, 1});
    }
    for (auto [first, length] : runs) {
      const int before = EdgeOf(fc[(first + 3) & 3], fc[first & 3]);
      const int after = EdgeOf(fc[(first + length - 1) & 3], fc[(first + length) & 3]);
      // N: toward the positive side within the face, twice over from the segment's midpoint.
      const auto mb = EdgeMid2(before), ma = EdgeMid2(after);
      const int c = fc[first & 3];
      const int sign = positive(first) ? 1 : -1;
      int n[3], t[3], d[3];
      for (int a = 0; a < 3; ++a) n[a] = sign * (4 * int(Pos(c, a)) - mb[a] - ma[a]);
      const int* o = kFaceNormal[f];
      t[0] = n[1] * o[2] - n[2] * o[1];
      t[1] = n[2] * o[0] - n[0] * o[2];
      t[2] = n[0] * o[1] - n[1] * o[0];
      for (int a = 0; a < 3; ++a) d[a] = ma[a] - mb[a];
      const int dot = d[0] * t[0] + d[1] * t[1] + d[2] * t[2];
      if (dot == 0) Fail("segment without direction", pattern, f);
      const int from = dot > 0 ? before : after, to = dot > 0 ? after : before;
      if (next[from]) Fail("edge leaves twice", pattern, from);
      next[from] = to;
    }
  }
}

// A triangle (midpoints of its edges) that does not lie in a face of the cell and whose normal
// points toward the positive corners of its edges.
bool Sound(int pattern, const Triangle& t) {
  std::array<int, 3> m[3];
  for (int i = 0; i < 3; ++i) m[i] = EdgeMid2(t[i]);
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side <= 2; side += 2)
      if (m[0][a] == side && m[1][a] == side && m[2][a] == side) return false;
  int u[3], v[3];
  for (int a = 0; a < 3; ++a) {
    u[a] = m[1][a] - m[0][a];
    v[a] = m[2][a] - m[0][a];
  }
  const int n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  int facing = 0;
  for (int i = 0; i < 3; ++i) {
    const int a = kMcEdgeCorners[t[i] - 1][0], b = kMcEdgeCorners[t[i] - 1][1];
    const int pos = (pattern >> (a - 1)) & 1 ? a : b;
    for (int k = 0; k < 3; ++k) facing += n[k] * (4 * int(Pos(pos, k)) - 2 * m[i][k]);
  }
  return facing > 0;
}

// centre: every loop fanned around the cell centre; orCentre: a loop without a sound plain fan is.
std::vector<Triangle> TileLoops(int pattern, const bool joined[6], bool centre, bool orCentre = false) {
  int next[13];
  Segments(pattern, joined, next);
  std::vector<Triangle> tris;
  bool seen[13] = {};
  for (int e = 1; e <= 12; ++e) {
    if (!next[e] || seen[e]) continue;
    std::vector<int> loop;
    for (int v = e; !seen[v]; v = next[v]) {
      if (!next[v]) Fail("open contour", pattern, v);
      seen[v] = true;
      loop.push_back(v);
    }
    if (loop.front() != e || next[loop.back()] != e) Fail("contour does not close", pattern, e);
    const int n = int(loop.size());
    auto aroundCentre = [&] {
      for (int i = 0; i < n; ++i) tris.push_back({kMcCentreEdge, loop[i], loop[(i + 1) % n]});
    };
    if (centre) {
      aroundCentre();
      continue;
    }
    // The fan from the first start (lowest edge on) whose triangles all face the positive corners
    // and none of which lies in a face of the cell.
    bool done = false;
    for (int s = 0; s < n && !done; ++s) {
      std::vector<Triangle> fan;
      for (int i = 1; i + 1 < n; ++i) fan.push_back({loop[s], loop[(s + i) % n], loop[(s + i + 1) % n]});
      if (!std::all_of(fan.begin(), fan.end(), [&](const Triangle& t) { return Sound(pattern, t); })) continue;
      tris.insert(tris.end(), fan.begin(), fan.end());
      done = true;
    }
    if (!done && orCentre) aroundCentre();
    else if (!done) Fail("no sound fan for a contour", pattern, e);
  }
  return tris;
}

// Centre fans: class 7 with two faces joined, class 10 with one, class 12 with only the first.
bool UsesCentre(int cls, unsigned outcome) {
  const int joinedCount = __builtin_popcount(outcome);
  if (cls == 7) return joinedCount == 2;
  if (cls == 10) return joinedCount == 1;
  if (cls == 12) return outcome == 1u;
  return false;
}

int ExpectedTriangles(int cls, unsigned outcome) {
  static const int plain[15] = {0, 1, 2, 2, 2, 3, 3, 3, 2, 4, 4, 4, 4, 4, 4};
  const int j = __builtin_popcount(outcome);
  switch (cls) {
    case 3:
      return outcome ? 4 : 2;
    case 6:
      return outcome ? 5 : 3;
    case 7:
      return j == 0 ? 3 : j == 1 ? 5 : j == 2 ? 9 : 5;
    case 10:
      return j == 1 ? 8 : 4;
    case 12:
      return outcome == 0 ? 4 : outcome == 2 ? 6 : outcome == 1 ? 8 : 4;
    case 13:
      return -1;  // as the loops come out
    default:
      return plain[cls];
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: marching_cubes_tables <output.cpp>");
  const std::vector<Rotation> rotations = Rotations();

  // Orbits, numbered by their smallest patterns; the orbit left over is class 6.
  const std::map<int, int> firstEntries = {{1, 1},  {3, 2},   {5, 3},   {20, 4},  {7, 5},   {26, 7}, {15, 8},
                                           {27, 9}, {60, 10}, {23, 11}, {30, 12}, {90, 13}, {29, 14}};
  int cls[256], config[256];
  std::fill(cls, cls + 256, -1);
  std::vector<int> members[15];
  bool leftover = false;
  for (int p = 0; p < 256; ++p) {
    if (cls[p] >= 0) continue;
    std::vector<int> orbit;
    for (const Rotation& r : rotations) {
      orbit.push_back(Apply(r, p));
      orbit.push_back(Apply(r, p) ^ 255);
    }
    std::sort(orbit.begin(), orbit.end());
    orbit.erase(std::unique(orbit.begin(), orbit.end()), orbit.end());
    int c = 0;
    if (p != 0) {
      auto it = firstEntries.find(p);
      if (it != firstEntries.end()) {
        c = it->second;
      } else {
        if (leftover) Fail("second orbit without a number", p);
        leftover = true;
        c = 6;
      }
    }
    for (int q : orbit) {
      if (cls[q] >= 0) Fail("pattern in two orbits", q);
      cls[q] = c;
    }
    if (c != 0 && !members[c].empty()) Fail("class numbered twice", c);
    if (c != 0) members[c] = orbit;
  }
  const int sizes[15] = {2, 16, 24, 24, 8, 48, 48, 16, 6, 8, 6, 12, 24, 2, 12};
  for (int c = 1; c <= 14; ++c) {
    if (int(members[c].size()) != sizes[c]) Fail("class size", c, int(members[c].size()));
    for (int i = 0; i < sizes[c]; ++i) config[members[c][i]] = i;
  }
  config[0] = config[255] = 0;

  // Tilings of the smallest pattern of each class per outcome, then carried to the others.
  std::vector<Triangle> triangles;
  std::map<std::vector<Triangle>, int> pooled;
  unsigned char faceTests[256][kMcMaxFaceTests][4] = {};
  int tilingFirst[256][kMcOutcomes] = {}, tilingCount[256][kMcOutcomes] = {};
  auto pool = [&](const std::vector<Triangle>& t) {
    auto it = pooled.find(t);
    if (it != pooled.end()) return it->second;
    const int first = int(triangles.size());
    triangles.insert(triangles.end(), t.begin(), t.end());
    pooled[t] = first;
    return first;
  };
  for (int c = 1; c <= 14; ++c) {
    const int rep = members[c][0];
    // The ambiguous faces of the smallest pattern, in face order, positive corners first.
    std::vector<std::array<int, 4>> faces;
    std::vector<int> faceIndex;
    for (int f = 0; f < 6; ++f) {
      const auto& fc = kMcFaceCorners[f];
      int changes = 0;
      for (int i = 0; i < 4; ++i) changes += ((rep >> (fc[i] - 1)) & 1) != ((rep >> (fc[(i + 1) & 3] - 1)) & 1);
      if (changes != 4) continue;
      const int s = (rep >> (fc[0] - 1)) & 1 ? 0 : 1;
      faces.push_back({fc[s], fc[s + 1], fc[(s + 2) & 3], fc[(s + 3) & 3]});
      faceIndex.push_back(f);
    }
    const int tested = McFaceTestCount(c);
    if (tested && int(faces.size()) != tested) Fail("ambiguous faces of class", c, int(faces.size()));
    std::vector<Triangle> repTilings[kMcOutcomes];
    for (unsigned outcome = 0; outcome < (1u << tested); ++outcome) {
      bool joined[6] = {};
      for (int i = 0; i < tested; ++i) joined[faceIndex[i]] = (outcome >> i) & 1;
      repTilings[outcome] = TileLoops(rep, joined, UsesCentre(c, outcome), c == 13);
      const int expected = ExpectedTriangles(c, outcome);
      if (expected >= 0 && int(repTilings[outcome].size()) != expected) {
        Fail("triangle count of class and outcome", c, int(outcome));
      }
    }
    for (int p : members[c]) {
      const Rotation* use = nullptr;
      bool complement = false;
      for (int pass = 0; pass < 2 && !use; ++pass)
        for (const Rotation& r : rotations)
          if ((Apply(r, rep) ^ (pass ? 255 : 0)) == p) {
            use = &r;
            complement = pass == 1;
            break;
          }
      if (!use) Fail("no rotation onto pattern", p);
      for (int i = 0; i < tested; ++i)
        for (int k = 0; k < 4; ++k) faceTests[p][i][k] = (unsigned char)use->corner[faces[i][k]];
      for (unsigned outcome = 0; outcome < unsigned(kMcOutcomes); ++outcome) {
        const std::vector<Triangle>& src = repTilings[tested ? outcome & ((1u << tested) - 1) : 0];
        std::vector<Triangle> t;
        for (const Triangle& tri : src) {
          Triangle m{use->edge[tri[0]], use->edge[tri[1]], use->edge[tri[2]]};
          if (complement) std::swap(m[1], m[2]);
          t.push_back(m);
        }
        tilingFirst[p][outcome] = pool(t);
        tilingCount[p][outcome] = int(t.size());
      }
    }
  }

  FILE* out = std::fopen(argv[1], "w");
  if (!out) Fail("cannot write the output");
  std::fprintf(out,
               "// Generated by tools/marching_cubes/marching_cubes_tables.cpp; do not edit.\n"
               "#include \"surfacing/marching_cubes_tables.h\"\n\n"
               "namespace QUARN_GLOBAL::QUARN_TOLUM {\n\n");
  std::fprintf(out, "const std::uint8_t kMcCaseTable[256][2] = {");
  for (int p = 0; p < 256; ++p)
    std::fprintf(out, "%s{%d, %d}", p == 0 ? "\n    " : p % 8 ? ", " : ",\n    ", cls[p], config[p]);
  std::fprintf(out, "};\n\nconst std::uint8_t kMcFaceTests[256][kMcMaxFaceTests][4] = {");
  for (int p = 0; p < 256; ++p) {
    std::fprintf(out, "\n    {");
    for (int i = 0; i < kMcMaxFaceTests; ++i)
      std::fprintf(out, "%s{%d, %d, %d, %d}", i ? ", " : "", faceTests[p][i][0], faceTests[p][i][1], faceTests[p][i][2],
                   faceTests[p][i][3]);
    std::fprintf(out, "},");
  }
  std::fprintf(out, "};\n\nconst McTiling kMcTilings[256][kMcOutcomes] = {");
  for (int p = 0; p < 256; ++p) {
    std::fprintf(out, "\n    {");
    for (int o = 0; o < kMcOutcomes; ++o) std::fprintf(out, "%s{%d, %d}", o ? ", " : "", tilingFirst[p][o], tilingCount[p][o]);
    std::fprintf(out, "},");
  }
  std::fprintf(out, "};\n\nconst std::uint8_t kMcTriangles[][3] = {");
  for (std::size_t i = 0; i < triangles.size(); ++i)
    std::fprintf(out, "%s{%d, %d, %d}",
                 i == 0  ? "\n    "
                 : i % 6 ? ", "
                         : ",\n    ",
                 triangles[i][0], triangles[i][1], triangles[i][2]);
  std::fprintf(out, "};\n\nconst std::int32_t kMcTriangleTotal = %d;\n\n}  // namespace QUARN_GLOBAL::QUARN_TOLUM\n",
               int(triangles.size()));
  return std::fclose(out) == 0 ? 0 : 1;
}

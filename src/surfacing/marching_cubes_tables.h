// @brief The marching-cubes cell geometry (corners 1..8, edges 1..12, 13 the centre, faces) and
// the tables of mode 0, which the build generates (tools/marching_cubes/) into its own tree:
// the case table, the face tests of the ambiguous faces and one tiling per configuration and
// face-test outcome.
//
//   const std::uint8_t cls = kMcCaseTable[pattern][0];           // 0: nothing to draw
//   std::uint32_t outcome = 0;                                   // bit i: face i joined
//   for (int f = 0; f < McFaceTestCount(cls); ++f) { ... }
//   const McTiling& t = kMcTilings[pattern][outcome];
//   for (int i = 0; i < t.count; ++i) kMcTriangles[t.first + i];   // three edge numbers
//
// A face test (A, B, C, D) names a face's corners in order around it, A and C the corners the
// configuration encloses: the face joins them when A x C > B x D (a tie joins the diagonal of the
// positive values, so joined when A is positive).
#pragma once

#include <cstdint>

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Offset (dx, dy, dz) of corner k (index k - 1); bit k - 1 of a pattern belongs to corner k.
inline constexpr std::int8_t kMcCornerOffsets[8][3] = {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1},
                                                       {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
// Corners of edge e (index e - 1), lower coordinate first, and the axis along it.
inline constexpr std::int8_t kMcEdgeCorners[12][2] = {{1, 2}, {2, 3}, {4, 3}, {1, 4}, {5, 6}, {6, 7},
                                                      {8, 7}, {5, 8}, {5, 1}, {6, 2}, {7, 3}, {8, 4}};
inline constexpr std::int8_t kMcEdgeAxis[12] = {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2};
inline constexpr std::int32_t kMcCentreEdge = 13;
// The six faces, corners in order around each: z1, z0, y0, y1, x0, x1.
inline constexpr std::int8_t kMcFaceCorners[6][4] = {{1, 2, 3, 4}, {5, 8, 7, 6}, {1, 5, 6, 2},
                                                     {4, 3, 7, 8}, {1, 4, 8, 5}, {2, 6, 7, 3}};

// Ambiguous faces a class tests: 3 and 6 one, 10 and 12 two, 7 three, 13 all six, every other
// none. Each tested face is split as its test says, so a cell and its neighbour always draw the
// same contour on the face they share.
constexpr int McFaceTestCount(int cls) {
  return cls == 3 || cls == 6 ? 1 : cls == 10 || cls == 12 ? 2 : cls == 7 ? 3 : cls == 13 ? 6 : 0;
}
inline constexpr int kMcMaxFaceTests = 6;
inline constexpr int kMcOutcomes = 1 << kMcMaxFaceTests;

struct McTiling {
  std::uint16_t first;  // first triangle in kMcTriangles
  std::uint8_t count;
};

// Generated.
extern const std::uint8_t kMcCaseTable[256][2];     // (class, configuration)
extern const std::uint8_t kMcFaceTests[256][kMcMaxFaceTests][4];  // corner numbers, 0 where unused
extern const McTiling kMcTilings[256][kMcOutcomes];  // by outcome bits; bits beyond a class's tests repeat
extern const std::uint8_t kMcTriangles[][3];        // edge numbers 1..13
extern const std::int32_t kMcTriangleTotal;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

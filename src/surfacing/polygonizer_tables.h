// @brief The lattices of polygonizer modes 1 and 2 and their tetrahedron triangles: the five
// tetrahedra of a cube, the 46-tetrahedron quarter-cell tile and the triangles of a tetrahedron
// by the signs of its corners, with the values that stand in for a corner at the iso value.
#pragma once

#include <cstdint>

namespace QUARN_GLOBAL::QUARN_TOLUM::polygonizer {

// A corner at the iso value counts as positive: mode 0 moves it to +1e-8, modes 1 and 2 to the
// single-precision 1e-30.
inline constexpr double kCellEpsilon = 1e-8;
inline constexpr float kTetEpsilon = 1e-30f;

// The quarter-cell tile: lattice points in quarter cells and its 46 positively oriented
// tetrahedra; the tile fills one cell and repeats with period 4.
inline constexpr std::int32_t kTilePoints[40][3] = {
    {1, 0, 0}, {2, 2, 0}, {1, 4, 0}, {3, 4, 0}, {2, 6, 0}, {1, 0, 4}, {3, 0, 4}, {2, 1, 2}, {0, 2, 1}, {0, 2, 3},
    {2, 2, 4}, {1, 4, 4}, {3, 4, 4}, {0, 4, 2}, {2, 3, 2}, {2, 5, 2}, {4, 2, 1}, {4, 2, 3}, {5, 4, 4}, {4, 4, 2},
    {0, 6, 1}, {0, 6, 3}, {2, 6, 4}, {2, 7, 2}, {4, 6, 1}, {4, 6, 3}, {0, 2, 5}, {2, 3, 6}, {2, 5, 6}, {4, 2, 5},
    {4, 4, 6}, {4, 6, 5}, {2, 1, 6}, {0, 0, 2}, {5, 0, 4}, {4, 0, 2}, {3, 0, 0}, {4, 0, 6}, {5, 0, 0}, {5, 4, 0}};
inline constexpr std::int32_t kTileTetrahedra[46][4] = {
    {2, 3, 15, 14},   {2, 15, 13, 14},  {6, 29, 17, 10},  {6, 17, 34, 35},  {12, 14, 17, 10}, {0, 36, 1, 7},
    {29, 12, 18, 17}, {3, 14, 16, 19},  {3, 15, 14, 19},  {14, 16, 1, 3},   {0, 7, 8, 33},    {7, 16, 36, 1},
    {9, 7, 5, 33},    {8, 7, 9, 33},    {14, 12, 17, 19}, {12, 29, 10, 17}, {14, 9, 13, 8},   {8, 2, 14, 1},
    {14, 17, 16, 19}, {17, 14, 7, 10},  {16, 7, 36, 35},  {17, 6, 7, 35},   {11, 15, 14, 13}, {3, 2, 1, 14},
    {9, 14, 7, 8},    {9, 14, 11, 10},  {1, 8, 0, 7},     {14, 8, 1, 7},    {12, 15, 19, 14}, {19, 39, 16, 3},
    {17, 12, 18, 19}, {14, 9, 11, 13},  {14, 12, 11, 10}, {2, 8, 14, 13},   {6, 17, 7, 10},   {5, 9, 26, 10},
    {14, 9, 7, 10},   {11, 9, 10, 26},  {7, 9, 5, 10},    {17, 6, 34, 29},  {6, 7, 5, 10},    {15, 12, 11, 14},
    {16, 14, 1, 7},   {7, 17, 35, 16},  {38, 35, 16, 36}, {14, 16, 17, 7}};

// The five tetrahedra of a cube by the parity of x + y + z, corners as offsets (dx, dy, dz), so
// that neighbouring cubes cut their shared faces along the same diagonal.
inline constexpr std::int8_t kCubeTetrahedra[2][5][4][3] = {
    {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
     {{1, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 1, 0}},
     {{1, 0, 0}, {0, 0, 1}, {1, 1, 1}, {1, 0, 1}},
     {{0, 0, 1}, {0, 1, 0}, {1, 1, 1}, {0, 1, 1}},
     {{1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {0, 0, 1}}},
    {{{0, 0, 0}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}},
     {{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 0, 0}},
     {{1, 0, 1}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}},
     {{0, 0, 0}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}},
     {{0, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}}};

// Triangles of a tetrahedron by its sign pattern (bit 3 A ... bit 0 D, set = positive), as pairs
// of its points (0 A .. 3 D): the shared vertex on edge XY is {X, Y}.
struct TetTriangle {
  std::int8_t e[3][2];
};
struct TetCase {
  std::int8_t count;
  TetTriangle t[2];
};
namespace tet {
inline constexpr std::int8_t A = 0, B = 1, C = 2, D = 3;
}
inline constexpr TetCase kTetCases[16] = {
    /* - - - - */ {0, {}},
    /* - - - + */ {1, {{{{tet::A, tet::D}, {tet::B, tet::D}, {tet::C, tet::D}}}}},
    /* - - + - */ {1, {{{{tet::A, tet::C}, {tet::D, tet::C}, {tet::B, tet::C}}}}},
    /* - - + + */ {2, {{{{tet::A, tet::D}, {tet::B, tet::D}, {tet::A, tet::C}}}, {{{tet::B, tet::D}, {tet::B, tet::C}, {tet::A, tet::C}}}}},
    /* - + - - */ {1, {{{{tet::A, tet::B}, {tet::C, tet::B}, {tet::D, tet::B}}}}},
    /* - + - + */ {2, {{{{tet::A, tet::D}, {tet::A, tet::B}, {tet::C, tet::D}}}, {{{tet::A, tet::B}, {tet::C, tet::B}, {tet::C, tet::D}}}}},
    /* - + + - */ {2, {{{{tet::A, tet::B}, {tet::A, tet::C}, {tet::D, tet::C}}}, {{{tet::A, tet::B}, {tet::D, tet::C}, {tet::D, tet::B}}}}},
    /* - + + + */ {1, {{{{tet::A, tet::B}, {tet::A, tet::C}, {tet::A, tet::D}}}}},
    /* + - - - */ {1, {{{{tet::A, tet::B}, {tet::A, tet::D}, {tet::A, tet::C}}}}},
    /* + - - + */ {2, {{{{tet::A, tet::B}, {tet::D, tet::B}, {tet::D, tet::C}}}, {{{tet::D, tet::C}, {tet::A, tet::C}, {tet::A, tet::B}}}}},
    /* + - + - */ {2, {{{{tet::A, tet::B}, {tet::A, tet::D}, {tet::D, tet::C}}}, {{{tet::A, tet::B}, {tet::D, tet::C}, {tet::C, tet::B}}}}},
    /* + - + + */ {1, {{{{tet::B, tet::A}, {tet::B, tet::D}, {tet::B, tet::C}}}}},
    /* + + - - */ {2, {{{{tet::B, tet::D}, {tet::A, tet::D}, {tet::A, tet::C}}}, {{{tet::B, tet::D}, {tet::A, tet::C}, {tet::B, tet::C}}}}},
    /* + + - + */ {1, {{{{tet::A, tet::C}, {tet::B, tet::C}, {tet::D, tet::C}}}}},
    /* + + + - */ {1, {{{{tet::A, tet::D}, {tet::C, tet::D}, {tet::B, tet::D}}}}},
    /* + + + + */ {0, {}}};


}  // namespace QUARN_GLOBAL::QUARN_TOLUM::polygonizer

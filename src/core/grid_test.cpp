/*
 * Checks the grid container and its placement with numbers small enough to work out by hand. A
 * grid keeps two descriptions side by side: its storage (nx, ny, nz, cells, active box, value
 * range) and a GridSpace that ties cells to world positions; the tests fix which operations touch
 * which. Create and NewScratch hand out heap grids that end in gDelete. A failed allocation shows
 * as nullptr from Create and through AllocationFailed on a constructed grid.
 */
#include "core/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace QUARN_GLOBAL {
namespace {

using G = EGrid<double, double>;
using V = Vec3D<double>;

// A cubic grid of n cells of size h, origin at o (in cells), cell-centred unless told.
G* MakeGrid(std::int32_t n, double o = 0.0, std::int32_t layout = 60, float h = 0.5f) {
  const double hd = h;
  return G::Create(VecInt3D{n, n, n}, V{n * hd, n * hd, n * hd}, h, layout, V{o * hd, o * hd, o * hd});
}

// Fills cell (i,j,k) with i + 100 j + 10000 k.
template <class Grid>
void Numbered(Grid& g) {
  // Each axis has its own pair of decimal digits, so a wrong copy shows where the value came from:
  // cell (9, 8, 7) holds 70809. Indices must stay below 100 for this.
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = i + 100.0 * j + 10000.0 * k;
}

// The bias lifts 0.9999999 to 1.0000009, cell 1, and mirrors that below zero; a plain cast would
// return 0 for both. For the 1e20 and NaN rows a plain cast would be undefined.
TEST(CellIndex, BiasAndTruncation) {
  struct Case {
    double v;
    std::int32_t cell;
  } cases[] = {
      {-0.4, 0},  {0.0, 0},        {0.9999999, 1},  {1.0, 1}, {2.5, 2}, {-1.2, -1},
      {-0.9999999, -1}, {1e20, INT32_MAX}, {-1e20, INT32_MIN}, {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CellIndex(c.v), c.cell) << c.v;
}

// On each axis the offset is 0 where the layout is staggered and 0.5 where it is not, so code 103
// with stagger (1, 1, 0) samples at (0, 0, 0.5). The codes without a stagger, the negative one
// included, sample at the cell centre.
TEST(GridLayout, StaggerAndSampleOffsetPerCode) {
  struct Case {
    std::int32_t code;
    VecInt3D stagger;
    V offset;
  } cases[] = {
      {0, {1, 0, 0}, {0, 0.5, 0.5}},   {1, {0, 1, 0}, {0.5, 0, 0.5}},   {2, {0, 0, 1}, {0.5, 0.5, 0}},
      {14, {1, 1, 1}, {0, 0, 0}},      {103, {1, 1, 0}, {0, 0, 0.5}},   {104, {1, 0, 1}, {0, 0.5, 0}},
      {105, {0, 1, 1}, {0.5, 0, 0}},   {4, {0, 0, 0}, {0.5, 0.5, 0.5}}, {60, {0, 0, 0}, {0.5, 0.5, 0.5}},
      {-3, {0, 0, 0}, {0.5, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetGridStagger(c.code), c.stagger) << c.code;
    EXPECT_EQ(GetSampleOffsetByCode(c.code), c.offset) << c.code;
    Grid<float> g(VecInt3D{1, 1, 1}, c.code);
    EXPECT_EQ(GetCellSampleOffset(g), c.offset) << c.code;
  }
}

TEST(GridSpace, DefaultIsZeroAndSetupDerivesEveryField) {
  GridSpace zero;
  EXPECT_EQ(zero.resolution, VecInt3D{});
  EXPECT_EQ(zero.count, 0);
  EXPECT_EQ(zero.cellSize, 0.0f);
  EXPECT_EQ(zero.scaledMax, V{});

  GridSpace s;
  s.Setup(VecInt3D{4, 5, 6}, V{2.0, 2.5, 3.0}, 0.5f, V{-1.0, 0.0, 1.0});
  EXPECT_EQ(s.count, 120);
  EXPECT_EQ(s.slice, 20);
  EXPECT_EQ(s.indexExtent, (V{2.0, 2.5, 3.0}));
  EXPECT_EQ(s.spacing, (V{0.5, 0.5, 0.5}));
  EXPECT_EQ(s.invSpacing, (V{2.0, 2.0, 2.0}));
  EXPECT_EQ(s.invCellSize, (V{2.0, 2.0, 2.0}));
  EXPECT_EQ(s.cellSizeAxis, (V{0.5, 0.5, 0.5}));
  EXPECT_EQ(s.halfSpacing, (V{0.25, 0.25, 0.25}));
  EXPECT_EQ(s.halfCellSize, 0.25f);
  EXPECT_EQ(s.invCellSizeF, 2.0f);
  EXPECT_EQ(s.scaledOrigin, s.origin);  // size equals cell size * resolution
  EXPECT_EQ(s.worldMax, (V{1.0, 2.5, 4.0}));
  EXPECT_EQ(s.minCell, (VecInt3D{-2, 0, 2}));
  EXPECT_EQ(s.maxCell, (VecInt3D{2, 5, 8}));

  // Size twice the index extent: scaled values live in index space.
  s.Setup(VecInt3D{4, 4, 4}, V{4.0, 4.0, 4.0}, 0.5f, V{2.0, 2.0, 2.0});
  EXPECT_EQ(s.scaledOrigin, (V{1.0, 1.0, 1.0}));
  EXPECT_EQ(s.extentOverSize, (V{0.5, 0.5, 0.5}));

  // Moving keeps the size and resolution.
  s.SetOrigin(V{0.0, 0.0, 0.0});
  EXPECT_EQ(s.minCell, VecInt3D{});
  EXPECT_EQ(s.resolution, (VecInt3D{4, 4, 4}));

  // A degenerate placement stays finite.
  GridSpace d;
  d.Setup(VecInt3D{0, 0, 0}, V{}, 0.0f, V{1, 1, 1});
  EXPECT_EQ(d.invCellSize, V{});
  EXPECT_EQ(d.invCellSizeF, 0.0f);
}

// Storage has one more layer than the placement along the faces' axis: 11 x 10 x 10 values in
// layout 0 cover 10 x 10 x 10 cells. Layout 103 is staggered too, yet its placement keeps the
// stored resolution.
TEST(EGrid, FaceGridPlacementHasOneCellFewerAlongItsAxis) {
  struct Case {
    std::int32_t layout;
    VecInt3D storage;
    VecInt3D placement;
  } cases[] = {
      {0, {11, 10, 10}, {10, 10, 10}}, {1, {10, 11, 10}, {10, 10, 10}},  {2, {10, 10, 11}, {10, 10, 10}},
      {14, {11, 11, 11}, {10, 10, 10}}, {103, {10, 10, 10}, {10, 10, 10}}, {60, {10, 10, 10}, {10, 10, 10}},
  };
  for (const Case& c : cases) {
    G g(c.storage, V{1, 1, 1}, 0.1f, c.layout, V{});
    EXPECT_EQ(g.placement.resolution, c.placement) << c.layout;
    EXPECT_EQ(g.count, static_cast<std::int64_t>(c.storage.x) * c.storage.y * c.storage.z);
    EXPECT_EQ(g.count, std::int64_t(c.storage.x) * c.storage.y * c.storage.z);
    // These are the linear steps to the diagonal neighbours (1,1,0), (1,0,1), (0,1,1) and (1,1,1).
    // For 11 x 10 x 10 they are 12, 111, 121 and 122, so they fit only grids with the same nx and
    // slice.
    EXPECT_EQ(g.cornerOffsets[0], g.nx + 1);
    EXPECT_EQ(g.cornerOffsets[1], g.slice + 1);
    EXPECT_EQ(g.cornerOffsets[2], g.nx + g.slice);
    EXPECT_EQ(g.cornerOffsets[3], g.nx + g.slice + 1);
  }
}

TEST(EGrid, ConstructionStateAndStorageSize) {
  G g(VecInt3D{3, 4, 5}, V{0.3, 0.4, 0.5}, 0.1f, 60, V{});
  // A minimum at the resolution and a maximum at zero stand for an empty box: an active cell can
  // then only lower the one and raise the other.
  EXPECT_EQ(g.boxMin, (VecInt3D{3, 4, 5}));
  EXPECT_EQ(g.boxMax, VecInt3D{});
  EXPECT_EQ(g.minValue, 0.0);
  EXPECT_EQ(g.maxValue, 0.0);
  EXPECT_EQ(g.GetStorageSize(), 60 * 8 + 24);
  EXPECT_EQ(g.Index(1, 2, 3), (3 * 4 + 2) * 3 + 1);

  // A zero resolution leaves no cells but is not a failure, so AllocationFailed alone does not
  // tell whether there are cells to read.
  Grid<float> none(VecInt3D{0, 5, 5}, 60);
  EXPECT_FALSE(none.HasCells());
  EXPECT_FALSE(none.AllocationFailed());
  EXPECT_EQ(none.count, 0);
}

// Flag grids hold one byte a cell; their two range bytes are flag bytes that a copy keeps.
TEST(EGrid, ByteGridsStoreOneByteACellAndCopiesKeepBothFlagBytes) {
  Grid<unsigned char> g(VecInt3D{3, 4, 5}, 2);
  ASSERT_TRUE(g.HasCells());
  EXPECT_EQ(g.GetStorageSize(), 60 + 24);
  g.FillCells(1);
  g.At(2, 3, 4) = 2;
  g.minValue = 7;
  g.maxValue = 9;
  const Grid<unsigned char> copy(g);
  EXPECT_EQ(copy.layout, 2);
  EXPECT_EQ(copy.Resolution(), g.Resolution());
  EXPECT_EQ(copy.minValue, 7);
  EXPECT_EQ(copy.maxValue, 9);
  EXPECT_EQ(copy.boxMin, g.boxMin);
  EXPECT_EQ(std::vector<unsigned char>(copy.cells, copy.cells + copy.count),
            std::vector<unsigned char>(g.cells, g.cells + g.count));
}

// INT32_MAX cubed is about 9.9e27, past the 64-bit limit of about 9.2e18, so the size check must
// not rest on a wrapped product. After the failure nx and count are 0, which makes loops over them
// do nothing.
TEST(EGrid, PlacementTooLargeFailsCleanly) {
  const std::int32_t big = INT32_MAX;
  Grid<double> g(VecInt3D{big, big, big}, 60);  // the count overflows 64 bits
  EXPECT_TRUE(g.AllocationFailed());
  EXPECT_FALSE(g.HasCells());
  EXPECT_EQ(g.count, 0);
  EXPECT_EQ(g.nx, 0);

  // Fits in 64 bits, but not in memory.
  EXPECT_EQ(G::Create(VecInt3D{1 << 20, 1 << 20, 1 << 10}, V{1, 1, 1}, 0.1f, 60, V{}), nullptr);
}

TEST(EGrid, WorldToCellContainsAndPlacementComparison) {
  G* g = MakeGrid(10, 0.0, 60, 0.5f);  // [0, 5) on every axis
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->WorldToCell(V{-0.2, 0.0, 0.4999999999}), (VecInt3D{0, 0, 1}));
  EXPECT_EQ(g->WorldToCell(V{2.6, 4.9, 1.0}), (VecInt3D{5, 9, 2}));
  // Contains leaves out the outermost layer of cells: 0.49 falls in cell 0 and 4.5 in cell 9, both
  // rejected, while 0.5 in cell 1 and 4.49 in cell 8 are accepted.
  EXPECT_TRUE(g->Contains(V{0.5, 0.5, 0.5}));
  EXPECT_FALSE(g->Contains(V{0.49, 1.0, 1.0}));
  EXPECT_TRUE(g->Contains(V{4.49, 1.0, 1.0}));
  EXPECT_FALSE(g->Contains(V{4.5, 1.0, 1.0}));

  G* h = MakeGrid(10, 0.0, 60, 0.5f);
  EXPECT_TRUE(G::SamePlacement(*g, *h));
  EXPECT_TRUE(g->HasPlacement(VecInt3D{10, 10, 10}, V{5, 5, 5}, 0.5f, V{}));
  h->placement.SetOrigin(V{0, 0, 1e-12});
  EXPECT_FALSE(G::SamePlacement(*g, *h));
  EXPECT_FALSE(g->HasPlacement(VecInt3D{10, 10, 10}, V{5, 5, 5}, 0.25f, V{}));
  gDelete(g);
  gDelete(h);
}

TEST(EGrid, CopiesFillAndScratch) {
  G* g = MakeGrid(10, 2.0);
  ASSERT_NE(g, nullptr);
  Numbered(*g);
  g->boxMin = VecInt3D{1, 2, 3};
  g->boxMax = VecInt3D{4, 5, 6};
  g->minValue = -1.0;
  g->maxValue = 7.0;

  G copy(*g);
  EXPECT_EQ(copy.At(9, 8, 7), g->At(9, 8, 7));
  EXPECT_NE(copy.cells, g->cells);
  EXPECT_TRUE(G::SamePlacement(copy, *g));
  EXPECT_EQ(copy.boxMax, g->boxMax);
  EXPECT_EQ(copy.maxValue, 7.0);

  // CopyGrid moves cells and header, never the placement.
  G* other = MakeGrid(3, 0.0, 14);
  // The target goes from 27 to 1000 cells and takes layout 60, but its placement still describes 2
  // x 2 x 2 cells, so storage and placement disagree until the caller sets the placement.
  ASSERT_TRUE(CopyGrid(other, static_cast<const G*>(g)));
  EXPECT_EQ(other->count, 1000);
  EXPECT_EQ(other->layout, 60);
  EXPECT_EQ(other->At(1, 2, 3), g->At(1, 2, 3));
  EXPECT_EQ(other->placement.resolution, (VecInt3D{2, 2, 2}));
  EXPECT_FALSE(CopyGrid<G>(nullptr, g));

  // A scratch grid takes resolution, placement and active box from the source and the layout from
  // the argument, but not the value range: the source's maximum 7.0 reads as 0.0 here.
  G* scratch = G::NewScratch(g, 14);
  ASSERT_NE(scratch, nullptr);
  EXPECT_EQ(scratch->count, 1000);
  EXPECT_EQ(scratch->layout, 14);
  EXPECT_TRUE(G::SamePlacement(*scratch, *g));
  EXPECT_EQ(scratch->boxMin, g->boxMin);
  EXPECT_EQ(scratch->maxValue, 0.0);
  EXPECT_EQ(scratch->cornerOffsets[3], g->cornerOffsets[3]);
  EXPECT_EQ(G::NewScratch(nullptr, 60), nullptr);

  EXPECT_TRUE(scratch->CopyCells(*g));
  EXPECT_EQ(scratch->At(5, 5, 5), g->At(5, 5, 5));
  G* small = MakeGrid(3);
  EXPECT_FALSE(small->CopyCells(*g));

  g->Fill(2.5);
  EXPECT_EQ(g->boxMin, (VecInt3D{10, 10, 10}));
  EXPECT_EQ(g->At(0, 0, 0), 2.5);
  EXPECT_EQ(g->At(9, 9, 9), 2.5);
  gDelete(g);
  gDelete(other);
  gDelete(scratch);
  gDelete(small);
}

TEST(Grid, FillReachesEveryCellWhateverTheValue) {
  Grid<float> f(VecInt3D{41, 37, 29}, 60);  // more cells than one fill block, not a multiple of it
  f.FillCells(1.5f);
  for (std::int64_t c = 0; c < f.count; ++c) ASSERT_EQ(f.cells[c], 1.5f) << c;
  f.FillCells(0.0f);
  EXPECT_EQ(f.cells[f.count - 1], 0.0f);
  Grid<Vec3D<double>> v(VecInt3D{30, 30, 30}, 0);
  v.FillCells(V{1, 2, 3});
  EXPECT_EQ(v.At(29, 29, 29), (V{1, 2, 3}));
  EXPECT_EQ(v.At(0, 0, 0), (V{1, 2, 3}));
}

TEST(ClampAndFindActiveBox, CellCentredRules) {
  Grid<double> g(VecInt3D{8, 8, 8}, 60);
  g.FillCells(1.0);
  g.At(4, 5, 6) = 3.0;
  // The value 3.0 is held to the maximum 2.0. One active cell would give equal corners, so the
  // upper corner moves one further; with several cells, as in the next call, it is the last active
  // cell itself.
  g.ClampAndFindActiveBox(1.0, 2.0, false);
  EXPECT_EQ(g.boxMin, (VecInt3D{4, 5, 6}));
  EXPECT_EQ(g.boxMax, (VecInt3D{5, 6, 7}));  // one active cell: one cell wide
  EXPECT_EQ(g.At(4, 5, 6), 2.0);             // clamped to the maximum

  g.At(1, 2, 3) = 1.5;
  g.At(2, 1, 4) = 1.0 + 5e-7;  // snapped to the background
  g.ClampAndFindActiveBox(1.0, 2.0, false);
  EXPECT_EQ(g.boxMin, (VecInt3D{1, 2, 3}));
  EXPECT_EQ(g.boxMax, (VecInt3D{4, 5, 6}));  // inclusive corner with two cells
  EXPECT_EQ(g.At(2, 1, 4), 1.0);

  g.At(0, 4, 4) = 1.8;
  g.ClampAndFindActiveBox(1.0, 2.0, true);  // the border is cleared and never joins
  EXPECT_EQ(g.At(0, 4, 4), 1.0);
  EXPECT_EQ(g.boxMin, (VecInt3D{1, 2, 3}));

  g.FillCells(0.0);
  g.ClampAndFindActiveBox(1.0, 2.0, false);  // everything below the minimum
  EXPECT_EQ(g.boxMin, (VecInt3D{8, 8, 8}));
  EXPECT_EQ(g.boxMax, VecInt3D{});
  EXPECT_EQ(g.At(3, 3, 3), 1.0);
}

TEST(ClampAndFindActiveBox, FaceGridsKeepSignAndSkipClamp) {
  // The expected box relies on new cells being zero, as only four are written. Layout 0 turns off
  // both the range and the border clearing: -40 and 1e9 stay although they lie outside [0, 1], but
  // 5e-7 is still snapped to 0.
  Grid<float> g(VecInt3D{5, 4, 4}, 0);
  g.At(1, 1, 1) = -40.0f;
  g.At(3, 2, 2) = 1e9f;
  g.At(2, 2, 2) = 5e-7f;
  g.At(0, 0, 0) = 1.0f;  // borders are kept in face grids
  g.ClampAndFindActiveBox(0.0f, 1.0f, true);
  EXPECT_EQ(g.At(1, 1, 1), -40.0f);
  EXPECT_EQ(g.At(3, 2, 2), 1e9f);
  EXPECT_EQ(g.At(2, 2, 2), 0.0f);
  EXPECT_EQ(g.boxMin, VecInt3D{});
  EXPECT_EQ(g.boxMax, (VecInt3D{3, 2, 2}));
}

TEST(GridPlacementFromBounds, BiasAbsorbsRounding) {
  // 0.1f is slightly more than 0.1, so 0.5 / 0.1f is about 4.99999993 and plain truncation would
  // lose a cell. The size tolerance of 1e-12 also demands five times the double spacing: 5 * 0.1f
  // would be off by about 7e-9.
  GridPlacement p = GridPlacementFromBounds(V{0.1, 0.1, 0.1}, V{0.6, 0.6, 0.6}, 0.1f, V{0.1, 0.1, 0.1});
  EXPECT_EQ(p.resolution, (VecInt3D{5, 5, 5}));
  EXPECT_NEAR(p.size.x, 0.5, 1e-12);
  EXPECT_NEAR(p.origin.x, 0.1, 1e-7);
}

TEST(GridBoundsOfPlacement, GiveBackTheRecordedOriginToTheLastBit) {
  // Boxes as the gas solver's bounds stage makes them: whole cells less a margin of five, on both
  // sides of the origin, in scenes of 100 units at several cell sizes.
  int missedByScaledOrigin = 0;
  for (const float cell : {0.1f, 0.3f, 0.4f, 0.7f}) {
    GridSpace scene;
    // One cell of size 100 * cell makes the spacing a hundred cell sizes, so world and scaled
    // coordinates differ by a factor of 100. Going through that ratio can cost the last bits of
    // the origin, which is what missedByScaledOrigin counts.
    scene.Setup(VecInt3D{1, 1, 1}, V{100.0 * cell, 100.0 * cell, 100.0 * cell}, cell, V{});
    const double c = cell, margin = double(5.0f * cell);
    for (int k = -40; k <= 40; ++k) {
      SCOPED_TRACE(testing::Message() << "cell " << cell << ", cell index " << k);
      const V lo{k * c - margin, k * c, k * c + margin}, hi = lo + V{7 * c, 8 * c, 9 * c};
      const GridPlacement recorded = GridPlacementFromBounds(lo, hi, cell, scene.spacing);
      GridSpace p;
      p.Setup(recorded.resolution, recorded.size, cell, recorded.origin);
      V min, max;
      GridBoundsOfPlacement(p, cell, scene.spacing, min, max);
      const GridPlacement again = GridPlacementFromBounds(min, max, cell, scene.spacing);
      EXPECT_EQ(again.origin, recorded.origin);
      EXPECT_EQ(again.resolution, recorded.resolution);
      EXPECT_EQ(again.size, recorded.size);
      const GridPlacement scaled = GridPlacementFromBounds(p.scaledOrigin, p.scaledMax, cell, scene.spacing);
      missedByScaledOrigin += scaled.origin == recorded.origin ? 0 : 1;
    }
  }
  // What the bounds stage took before: the scaled origin, which misses some of them.
  EXPECT_GT(missedByScaledOrigin, 0);
}

TEST(GridOverlap, OffsetsAndLastIndex) {
  G* a = MakeGrid(12, -1.0);
  G* b = MakeGrid(10, 0.0);
  // Grid a spans cells -1 to 10 and b spans 0 to 9. Cell 0 of b is cell 1 of a, and lastA is the
  // last shared cell in a's own indices, 9 + 1 = 10, inclusive.
  GridOverlapResult o = GridOverlap(*a, *b);
  EXPECT_EQ(o.offsetA, (VecInt3D{1, 1, 1}));
  EXPECT_EQ(o.offsetB, (VecInt3D{-1, -1, -1}));
  EXPECT_EQ(o.lastA, (VecInt3D{10, 10, 10}));
  gDelete(a);
  gDelete(b);
}

TEST(ReallocateGrid, MovedUpKeepsTheWholeOverlap) {
  G* g = MakeGrid(10, 0.0);
  Numbered(*g);
  g->minValue = 0.25;
  g->maxValue = 9.0;
  // The origin moves by 2.5 / 0.5 = 5 cells, so new cell i takes old cell i + 5 and only 0 to 4
  // find data: new (0, 0, 0) holds 50505. The value range survives, while the box returns to empty
  // and has to be searched again.
  ASSERT_TRUE(ReallocateGrid(g, -1.0, VecInt3D{10, 10, 10}, V{5, 5, 5}, 0.5f, V{2.5, 2.5, 2.5}));
  EXPECT_EQ(g->placement.minCell, (VecInt3D{5, 5, 5}));
  EXPECT_EQ(g->maxValue, 9.0);
  EXPECT_EQ(g->boxMin, (VecInt3D{10, 10, 10}));
  for (std::int32_t k = 0; k < 10; ++k)
    for (std::int32_t j = 0; j < 10; ++j)
      for (std::int32_t i = 0; i < 10; ++i) {
        const bool kept = i < 5 && j < 5 && k < 5;
        const double want = kept ? (i + 5) + 100.0 * (j + 5) + 10000.0 * (k + 5) : -1.0;
        ASSERT_EQ(g->At(i, j, k), want) << i << " " << j << " " << k;
      }
  gDelete(g);
}

TEST(ReallocateGrid, GrowingAndFloatGrids) {
  using F = EGrid<float, double>;
  F* f = F::Create(VecInt3D{4, 4, 4}, V{2, 2, 2}, 0.5f, 60, V{});
  Numbered(*f);
  // One cell more on each side.
  ASSERT_TRUE(ReallocateFloatGrid(f, 0.5, VecInt3D{6, 6, 6}, V{3, 3, 3}, 0.5f, V{-0.5, -0.5, -0.5}));
  EXPECT_EQ(f->At(0, 0, 0), 0.5f);
  EXPECT_EQ(f->At(1, 1, 1), 0.0f);
  EXPECT_EQ(f->At(4, 4, 4), 3.0f + 300.0f + 30000.0f);  // the last overlapping layer too
  EXPECT_EQ(f->At(5, 4, 4), 0.5f);
  gDelete(f);
}

TEST(ReallocateGrid, SingleCellOnlyFillsAndFailuresKeepTheGrid) {
  G* g = MakeGrid(1);
  g->At(0, 0, 0) = 4.0;
  // With a single cell on either side nothing is copied, even where the grids overlap: the old 4.0
  // gives way to 7.0 going from 1 to 27 cells and to 8.0 going back.
  ASSERT_TRUE(ReallocateGrid(g, 7.0, VecInt3D{3, 3, 3}, V{1.5, 1.5, 1.5}, 0.5f, V{}));
  EXPECT_EQ(g->At(0, 0, 0), 7.0);
  g->At(0, 0, 0) = 4.0;
  ASSERT_TRUE(ReallocateGrid(g, 8.0, VecInt3D{1, 1, 1}, V{0.5, 0.5, 0.5}, 0.5f, V{}));
  EXPECT_EQ(g->At(0, 0, 0), 8.0);

  G* none = nullptr;
  EXPECT_FALSE(ReallocateGrid(none, 0.0, VecInt3D{2, 2, 2}, V{1, 1, 1}, 0.5f, V{}));

  // Room for 2^52 doubles cannot be had. The old grid has to stay in place, pointer and cells, so
  // a caller can carry on with it after false.
  G* before = g;
  EXPECT_FALSE(ReallocateGrid(g, 0.0, VecInt3D{1 << 20, 1 << 20, 1 << 12}, V{1, 1, 1}, 0.5f, V{}));
  EXPECT_EQ(g, before);
  EXPECT_EQ(g->At(0, 0, 0), 8.0);
  gDelete(g);
}

// Without the border, the first and last layers are left out. Slabs share one whole thickness and
// the last takes the remainder: 10 layers in 4 slabs give 2 each, and the last runs from 6 to 10.
TEST(SplitGridSlabs, Cases) {
  struct Case {
    VecInt3D res;
    bool border;
    std::int32_t maxSlabs;
    bool ok;
    std::vector<std::int32_t> zStarts;
    std::int32_t lastEnd;
  } cases[] = {
      {{8, 8, 3}, false, 8, true, {1}, 2},
      {{8, 8, 2}, false, 8, false, {}, 0},
      {{8, 8, 1}, false, 8, false, {}, 0},  // negative count
      {{8, 8, 10}, true, 4, true, {0, 2, 4, 6}, 10},
      {{8, 8, 10}, false, 3, true, {1, 3, 5}, 9},
      {{8, 8, 200}, true, 100, true, {}, 200},  // at most 64 slabs
      {{8, 8, 10}, true, 0, false, {}, 0},
  };
  for (const Case& c : cases) {
    VecInt3D s[kMaxGridSlabs], e[kMaxGridSlabs];
    std::int32_t n = -1;
    ASSERT_EQ(SplitGridSlabs(s, e, c.res, c.border, c.maxSlabs, &n), c.ok) << c.res.z;
    if (!c.ok) {
      EXPECT_EQ(n, 0);
      continue;
    }
    if (!c.zStarts.empty()) {
      ASSERT_EQ(n, static_cast<std::int32_t>(c.zStarts.size()));
      for (std::int32_t i = 0; i < n; ++i) EXPECT_EQ(s[i].z, c.zStarts[i]);
    } else {
      EXPECT_EQ(n, kMaxGridSlabs);
    }
    const std::int32_t b = c.border ? 0 : 1;
    EXPECT_EQ(s[0], (VecInt3D{b, b, b}));
    EXPECT_EQ(e[0].x, c.res.x - b);
    EXPECT_EQ(e[n - 1].z, c.lastEnd);
    // Ends are exclusive: each equals the next start, so the slabs neither overlap nor leave a gap
    // along z.
    for (std::int32_t i = 0; i + 1 < n; ++i) EXPECT_EQ(e[i].z, s[i + 1].z);
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL

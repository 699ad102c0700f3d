#include "core/grid_resamplers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/grid_sampling.h"

namespace QUARN_GLOBAL {
namespace {

using G = EGrid<double, double>;
using V = Vec3D<double>;

G* MakeGrid(std::int32_t n, double originCells, std::int32_t layout = 60) {
  const double h = 0.25;
  return G::Create(VecInt3D{n, n, n}, V{n * h, n * h, n * h}, 0.25f, layout,
                   V{originCells * h, originCells * h, originCells * h});
}

template <class Grid>
void Numbered(Grid& g) {
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = i + 100.0 * j + 10000.0 * k;
}

// Runs every slab of a set-up resampler, one after another.
template <class R>
bool RunAllSlabs(R& r) {
  bool ok = true;
  for (std::int32_t w = 0; w < r.SlabCount(); ++w) ok = r.Resample(GridResampler_ThreadData{nullptr, w}) && ok;
  return ok;
}

TEST(EGridResampler, DirectCopyIntoALargerPlacement) {
  G* src = MakeGrid(10, 0.0);
  G* dst = MakeGrid(12, -1.0);
  Numbered(*src);
  dst->Fill(-5.0);
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, true, 0, 0, VecInt3D{-1, -1, -1}, true));
  ASSERT_TRUE(r.ResampleRange(VecInt3D{1, 1, 1}, VecInt3D{11, 11, 11}, nullptr));
  EXPECT_EQ(dst->At(1, 1, 1), src->At(0, 0, 0));
  EXPECT_EQ(dst->At(10, 10, 10), src->At(9, 9, 9));
  EXPECT_EQ(dst->At(0, 5, 5), -5.0);
  EXPECT_EQ(dst->At(11, 5, 5), -5.0);

  // A range that would reach past either grid is clipped, never followed.
  dst->Fill(-5.0);
  ASSERT_TRUE(r.ResampleRange(VecInt3D{-4, 0, 0}, VecInt3D{40, 12, 12}, nullptr));
  EXPECT_EQ(dst->At(0, 5, 5), -5.0);
  EXPECT_EQ(dst->At(10, 10, 10), src->At(9, 9, 9));

  EXPECT_TRUE(ResampleGrid(src, dst, VecInt3D{1, 1, 1}, VecInt3D{3, 3, 3}, VecInt3D{-1, -1, -1}, nullptr));
  EXPECT_FALSE(ResampleGrid(nullptr, dst, VecInt3D{}, VecInt3D{}, VecInt3D{}, nullptr));
  EGridResampler missing;
  EXPECT_FALSE(missing.Setup(src, nullptr, true, 0, 0, VecInt3D{}, true));
  EXPECT_FALSE(missing.Resample(GridResampler_ThreadData{}));
  gDelete(src);
  gDelete(dst);
}

TEST(EGridResampler, CombineOperations) {
  struct Case {
    std::int32_t op;
    double target, source, want;
  } cases[] = {
      {RESAMPLE_REPLACE, 5.0, 3.0, 3.0}, {RESAMPLE_MAX, 5.0, 3.0, 5.0}, {RESAMPLE_MAX, 5.0, 7.0, 7.0},
      {RESAMPLE_MIN, 5.0, 3.0, 3.0},     {RESAMPLE_MIN, 5.0, 7.0, 5.0}, {RESAMPLE_NORMALISE, 0.0, 4.0, 0.5},
      {RESAMPLE_SCALE, 0.0, 0.5, 7.0},   {99, 5.0, 3.0, 3.0},
  };
  for (const Case& c : cases) {
    G* src = MakeGrid(4, 0.0);
    G* dst = MakeGrid(4, 0.0);
    src->Fill(c.source);
    src->minValue = 2.0;
    src->maxValue = 4.0;
    dst->Fill(c.target);
    dst->minValue = 1.0;
    dst->maxValue = 12.0;
    for (bool direct : {true, false}) {
      dst->Fill(c.target);
      EGridResampler r;
      ASSERT_TRUE(r.Setup(src, dst, direct, 0, c.op, VecInt3D{}, true));
      ASSERT_TRUE(RunAllSlabs(r));
      EXPECT_DOUBLE_EQ(dst->At(2, 1, 3), c.want) << c.op << (direct ? " direct" : " interpolated");
    }
    gDelete(src);
    gDelete(dst);
  }
}

TEST(EGridResampler, NormaliseByAZeroMaximumOnlyShifts) {
  G* src = MakeGrid(3, 0.0);
  G* dst = MakeGrid(3, 0.0);
  src->Fill(4.0);
  src->minValue = 1.0;
  src->maxValue = 0.0;
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, true, 0, RESAMPLE_NORMALISE, VecInt3D{}, true));
  ASSERT_TRUE(RunAllSlabs(r));
  EXPECT_EQ(dst->At(1, 1, 1), 3.0);
  gDelete(src);
  gDelete(dst);
}

TEST(EGridResampler, InterpolatingOntoTheSamePlacementReproduces) {
  for (std::int32_t layout : {60, 14}) {
    G* src = MakeGrid(9, 1.0, layout);
    G* dst = MakeGrid(9, 1.0, layout);
    Numbered(*src);
    for (std::int32_t mode : {0, 1, 2, 3}) {
      dst->Fill(0.0);
      EGridResampler r;
      ASSERT_TRUE(r.Setup(src, dst, false, mode, 0, VecInt3D{}, true));
      ASSERT_TRUE(RunAllSlabs(r));
      for (std::int64_t c = 0; c < src->count; ++c)
        ASSERT_NEAR(dst->cells[c], src->cells[c], 1e-9) << "layout " << layout << " mode " << mode << " cell " << c;
    }
    gDelete(src);
    gDelete(dst);
  }
}

TEST(EGridResampler, InterpolatesAcrossPlacements) {
  // A linear field sampled onto a finer, shifted grid inside the source keeps being linear.
  G* src = MakeGrid(8, 0.0);
  const double h = 0.25;
  for (std::int32_t k = 0; k < 8; ++k)
    for (std::int32_t j = 0; j < 8; ++j)
      for (std::int32_t i = 0; i < 8; ++i) src->At(i, j, k) = (i + 0.5) * h + 2.0 * (j + 0.5) * h - (k + 0.5) * h;
  G* dst = G::Create(VecInt3D{6, 6, 6}, V{0.75, 0.75, 0.75}, 0.125f, 60, V{0.5, 0.5, 0.5});
  EGridResampler r;
  ASSERT_TRUE(r.Setup(src, dst, false, 0, 0, VecInt3D{}, false));
  ASSERT_TRUE(RunAllSlabs(r));
  auto world = [](std::int32_t i) { return 0.5 + (i + 0.5) * 0.125; };
  EXPECT_NEAR(dst->At(2, 3, 1), world(2) + 2.0 * world(3) - world(1), 1e-12);
  EXPECT_EQ(dst->At(0, 0, 0), 0.0);  // border excluded by the split
  gDelete(src);
  gDelete(dst);
}

TEST(EGridfResampler, FloatGridsComputeInDouble) {
  using F = EGrid<float, double>;
  F* src = F::Create(VecInt3D{5, 5, 5}, V{1.25, 1.25, 1.25}, 0.25f, 60, V{});
  F* dst = F::Create(VecInt3D{5, 5, 5}, V{1.25, 1.25, 1.25}, 0.25f, 60, V{});
  Numbered(*src);
  EGridfResampler r(2);
  EXPECT_EQ(r.mode, 2);
  ASSERT_TRUE(r.Setup(src, dst, false, 2, 0, VecInt3D{}, true));
  ASSERT_TRUE(RunAllSlabs(r));
  EXPECT_EQ(dst->At(3, 2, 1), src->At(3, 2, 1));
  gDelete(src);
  gDelete(dst);
}

}  // namespace
}  // namespace QUARN_GLOBAL

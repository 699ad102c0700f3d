/*
 * Checks sample lookup, frame clearing, blending, quaternion conversion and matrix comparison on
 * small hand-computed values. Most matrices are plain moves along x, so an offset identifies the
 * sample it came from. Each test builds its own cache or matrices, and nothing carries over
 * between tests.
 */
#include "geometry/ram_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace QUARN_GLOBAL;

LMatrix At(double x) { return MatrixMove(Vector(x, 0, 0)); }

TEST(RamCache, FindOnAnEmptyFrameStoresADefaultSample) {
  iRamCache<LMatrix> cache;
  EXPECT_TRUE(cache.IsFrameEmpty(4));
  // The reference points into the frame's own vector. It stays valid here because no later call in
  // this test adds a sample to frame 4.
  const MatrixSample& s = cache.FindSample(4, 0.5f);
  EXPECT_EQ(s.time, 0.0f);
  EXPECT_EQ(s.matrix, LMatrix());
  EXPECT_EQ(cache.GetFrameSamples(4).size(), 1u);
  EXPECT_FALSE(cache.IsFrameEmpty(4));
}

TEST(RamCache, FindsTheLatestSampleAtOrBeforeTheTime) {
  struct Case {
    std::vector<float> times;
    float query;
    std::size_t index;
  };
  const Case cases[] = {
      {{0.5f, 0.25f, 0.0f}, 0.3f, 1},  // stored backwards
      {{0.0f, 0.5f}, 0.3f, 0},
      {{0.25f, 0.5f, 0.75f, 1.0f}, 0.6f, 1},   // a frame of four substeps
      {{0.25f, 0.5f, 0.75f, 1.0f}, 0.75f, 2},  // exactly on a sample
      {{0.25f, 0.5f, 0.75f, 1.0f}, 1.0f, 3},
      {{0.25f, 0.5f}, 0.1f, 0},  // none qualifies: the first
      {{0.7f}, 0.1f, 0},         // one sample answers always
      {{0.5f, 0.5f}, 0.6f, 1},   // equal times: the later stored
  };
  for (const Case& c : cases) {
    iRamCache<LMatrix> cache;
    // Each sample's x offset is its index, so the matrix check below shows that FindSample
    // returned the very element FindSampleIndex named.
    for (std::size_t i = 0; i < c.times.size(); ++i) cache.AddSample(2, At(double(i)), c.times[i]);
    EXPECT_EQ(cache.FindSampleIndex(2, c.query), c.index) << c.query;
    EXPECT_EQ(cache.FindSample(2, c.query).matrix, At(double(c.index)));
  }
}

TEST(RamCache, ClearFrameKeepsTheEntry) {
  iRamCache<LMatrix> cache;
  cache.AddSample(1, At(1), 1.0f);
  cache.AddSample(2, At(2), 1.0f);
  cache.ClearFrame(1);
  cache.ClearFrame(7);  // no entry: nothing
  EXPECT_TRUE(cache.IsFrameEmpty(1));
  EXPECT_TRUE(cache.HasFrame(1));
  EXPECT_FALSE(cache.HasFrame(7));
  EXPECT_EQ(cache.GetFrameCount(), 2u);

  iRamCache<LMatrix> copy;
  // Assigned before the clear, so the last check shows that the copy holds its own samples.
  copy = cache;
  cache.Clear();
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_EQ(copy.FindSample(2, 1.0f).matrix, At(2));
}

TEST(SampleBlendFactor, Table) {
  struct Case {
    float x, upper, lower, expected;
  };
  // The values are exact in binary, which permits plain equality. With both bounds at 1, x = 1
  // gives 0 but x = 1.5 gives 1, because the lower bound is tested first.
  const Case cases[] = {
      {0.5f, 1.0f, 0.0f, 0.5f}, {0.0f, 1.0f, 0.0f, 0.0f}, {-1.0f, 1.0f, 0.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, 1.0f}, {2.0f, 1.0f, 0.0f, 1.0f}, {1.5f, 1.0f, 1.0f, 1.0f},
      {1.0f, 1.0f, 1.0f, 0.0f}, {0.5f, 1.0f, 1.0f, 0.0f}, {0.75f, 1.0f, 0.5f, 0.5f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SampleBlendFactor(c.x, c.upper, c.lower), c.expected) << c.x << " " << c.upper << " " << c.lower;
}

TEST(LerpMatrix, BlendsEveryComponentWithoutReorthonormalising) {
  const LMatrix a = At(0);
  // The third axis has length 3, so halfway from 1 it must come out as 2; a renormalised axis
  // would have length 1.
  const LMatrix b = LMatrix(Vector(4, 2, 0), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 3));
  const LMatrix m = LerpMatrix(a, b, 0.5f);
  EXPECT_EQ(m.off, Vector(2, 1, 0));
  EXPECT_EQ(m.v1, Vector(0.5, 0.5, 0));
  EXPECT_EQ(m.v2, Vector(-0.5, 0.5, 0));
  EXPECT_EQ(m.v3, Vector(0, 0, 2));
  EXPECT_EQ(LerpMatrix(a, b, 0.0f), a);
  EXPECT_EQ(LerpMatrix(a, b, 1.0f), b);
}

TEST(MatrixToQuaternion, EachBranch) {
  // m[i][j] is component j of axis i; the branch follows the trace and the largest diagonal.
  struct Case {
    LMatrix m;
    MatrixQuaternion q;
  };
  // A quarter turn about z has trace 1, so w is sqrt(2) / 2, which equals sqrt(0.5).
  const double h = std::sqrt(0.5);
  const Case cases[] = {
      {LMatrix(), {1, 0, 0, 0}},
      {MatrixRotZ(pi / 2), {h, 0, 0, -h}},                                                     // trace > 0
      {LMatrix(Vector(), Vector(1, 0, 0), Vector(0, -1, 0), Vector(0, 0, -1)), {0, 1, 0, 0}},  // x largest
      {LMatrix(Vector(), Vector(-1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)), {0, 0, 1, 0}},  // y largest
      {LMatrix(Vector(), Vector(-1, 0, 0), Vector(0, -1, 0), Vector(0, 0, 1)), {0, 0, 0, 1}},  // z
  };
  for (const Case& c : cases) {
    MatrixQuaternion q = MatrixToQuaternion(c.m);
    EXPECT_NEAR(q.w, c.q.w, 1e-12);
    EXPECT_NEAR(q.x, c.q.x, 1e-12);
    EXPECT_NEAR(q.y, c.q.y, 1e-12);
    EXPECT_NEAR(q.z, c.q.z, 1e-12);
  }
}

TEST(MatricesEqual, ComparesAllTwelveAndTakesNaNPairsAsEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LMatrix a = At(1), b = At(1);
  EXPECT_TRUE(MatricesEqual(a, b));
  // A difference of one ten-millionth in the last component compared must count: there is no
  // tolerance, and the loop has to reach the end.
  b.v3.z = 1.0000001;
  EXPECT_FALSE(MatricesEqual(a, b));
  // The copy on the next line gives both matrices the NaN and the same v3.z, leaving the NaN pair
  // as the only thing that could make them differ.
  a.v2.x = nan;
  b = a;
  EXPECT_TRUE(MatricesEqual(a, b));
}

}  // namespace

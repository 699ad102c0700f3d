#include "krakatoa/krakatoa_copy_back.h"

#include <gtest/gtest.h>

#include <vector>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

// A 3 x 2 host buffer of `channels`, every channel of pixel k set to 10 + k.
VPBuffer HostBuffer(LONG channels) {
  VPBuffer b(3, 2, channels);
  for (std::size_t k = 0; k < 6; ++k)
    for (LONG j = 0; j < channels; ++j) b.Pixels()[k * std::size_t(channels) + std::size_t(j)] = 10.0f + float(k);
  return b;
}

TEST(CopyImageToBuffer, FullFrameIndexesRowByRow) {
  Krakatoa_Renderer r;
  for (std::uint32_t k = 0; k < 6; ++k) r.GetStore(kKrakatoaNormal).Insert(k, {float(k), 0.5f, 0.25f, 1, 1, 1});
  VPBuffer b = HostBuffer(3);
  ASSERT_TRUE(CopyImageToBuffer(nullptr, &b, r, 0, 0, 2, 1, 3, 0, 0, kKrakatoaNormal, false));
  // Three channels replace: host (x, y) takes stored pixel y x 3 + x.
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(b.Pixels()[k * 3], float(k));
    EXPECT_EQ(b.Pixels()[k * 3 + 2], 0.25f);
  }
}

TEST(CopyImageToBuffer, OverCompositingAndReplacing) {
  Krakatoa_Renderer r;
  // Pixel 0: half-covering red; pixel 1 fully transparent; the rest absent.
  r.GetStore(kKrakatoaColor).Insert(0, {0.5f, 0, 0, 0.5f, 0.5f, 0.5f});
  r.GetStore(kKrakatoaColor).Insert(1, {0.3f, 0.3f, 0.3f, 0, 0, 0});
  struct Case {
    bool replace;
    std::vector<float> pixel0, pixel1, pixel2;
  };
  const Case cases[] = {
      {false, {0.5f * 10 + 0.5f, 5, 5, 0.5f * 10 + 0.5f}, {11, 11, 11, 11}, {12, 12, 12, 12}},
      {true, {0.5f, 0, 0, 0.5f}, {0.3f, 0.3f, 0.3f, 0}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    VPBuffer b = HostBuffer(4);
    ASSERT_TRUE(CopyImageToBuffer(nullptr, &b, r, 0, 0, 2, 1, 3, 0, 0, kKrakatoaColor, c.replace));
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_FLOAT_EQ(b.Pixels()[j], c.pixel0[j]) << c.replace << " " << j;
      EXPECT_FLOAT_EQ(b.Pixels()[4 + j], c.pixel1[j]) << c.replace << " " << j;
      EXPECT_FLOAT_EQ(b.Pixels()[8 + j], c.pixel2[j]) << c.replace << " " << j;
    }
  }
}

TEST(CopyImageToBuffer, RowsOfStoredAndAbsentStretches) {
  // One 7-pixel row: 0, 1 and 4 stored (4 with alpha 0), 2 and 3 absent inside the store's room,
  // 5 and 6 past it.
  Krakatoa_Renderer r;
  KrakatoaImageStore& store = r.GetStore(kKrakatoaColor);
  store.Reserve(5);
  store.Insert(0, {1, 1, 1, 0.5f, 0.5f, 0.5f});
  store.Insert(1, {2, 2, 2, 0.5f, 0.5f, 0.5f});
  store.Insert(4, {3, 3, 3, 0, 0, 0});
  const struct {
    bool replace;
    float red[7], alpha[7];
  } cases[] = {
      {false, {6, 7, 10, 10, 10, 10, 10}, {5.5f, 5.5f, 10, 10, 10, 10, 10}},
      {true, {1, 2, 0, 0, 3, 0, 0}, {0.5f, 0.5f, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    VPBuffer b(7, 1, 4);
    for (float& v : b.Pixels()) v = 10.0f;
    ASSERT_TRUE(CopyImageToBuffer(nullptr, &b, r, 0, 0, 6, 0, 7, 0, 0, kKrakatoaColor, c.replace));
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_EQ(b.Pixels()[k * 4], c.red[k]) << c.replace << " " << k;
      EXPECT_EQ(b.Pixels()[k * 4 + 3], c.alpha[k]) << c.replace << " " << k;
    }
  }
}

TEST(CopyImageToBuffer, BordersInsetTheImage) {
  // A 3 x 2 host rectangle with border x 1 holds a 1-pixel-wide image: only the middle column.
  Krakatoa_Renderer r;
  r.GetStore(kKrakatoaNormal).Insert(0, {7, 7, 7, 1, 1, 1});
  r.GetStore(kKrakatoaNormal).Insert(1, {8, 8, 8, 1, 1, 1});
  VPBuffer b = HostBuffer(3);
  ASSERT_TRUE(CopyImageToBuffer(nullptr, &b, r, 0, 0, 2, 1, 3, 1, 0, kKrakatoaNormal, true));
  const float expected[6] = {10, 7, 12, 13, 8, 15};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(b.Pixels()[k * 3], expected[k]) << k;
}

TEST(CopyImageToBuffer, DepthThroughTheDepthOfFieldRange) {
  RayCamera cam;
  cam.frontStart = 10;
  cam.frontEnd = 20;
  cam.rearStart = 30;
  cam.rearEnd = 50;
  const struct {
    float v, expected;
  } cases[] = {{25, 0}, {20, 0}, {30, 0}, {40, 0.5f}, {500, 1}, {15, 0.5f}, {0, 1}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(RemapDepth(c.v, cam), c.expected) << c.v;
  // A zero-width range is a step, never NaN.
  cam.rearEnd = cam.rearStart;
  cam.frontStart = cam.frontEnd;
  EXPECT_EQ(RemapDepth(31, cam), 1.0f);
  EXPECT_EQ(RemapDepth(19, cam), 1.0f);
  EXPECT_EQ(RemapDepth(25, cam), 0.0f);

  // Through the copy: a present pixel is remapped, an absent one written as 0.
  Krakatoa_Renderer r;
  r.GetStore(kKrakatoaZDepth).Insert(0, {40, 40, 40, 1, 1, 1});
  VPBuffer b = HostBuffer(1);
  cam.rearEnd = 50;
  ASSERT_TRUE(CopyImageToBuffer(&cam, &b, r, 0, 0, 2, 1, 3, 0, 0, kKrakatoaZDepth, false));
  EXPECT_FLOAT_EQ(b.Pixels()[0], 0.5f);
  EXPECT_EQ(b.Pixels()[1], 0.0f);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING

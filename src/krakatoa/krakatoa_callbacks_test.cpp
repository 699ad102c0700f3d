/*
 * Runs a table of FindRun queries over one sparsely filled store, checking the run length, whether
 * a pixel comes back, and that the pointer matches what Find gives for the same index.
 */
#include "krakatoa/krakatoa_callbacks.h"

#include <gtest/gtest.h>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

TEST(KrakatoaImageStore, FindRunStopsWherePresenceChanges) {
  // Room for 8 pixels, 0, 1, 2 and 5 stored; 3, 4, 6, 7 and everything past the room absent.
  KrakatoaImageStore store;
  // The end of the room splits an absent run too: from 7 with limit 4 the run is 1, yet from 8
  // with limit 5 it is 5.
  store.Reserve(8);
  for (std::uint32_t k : {0u, 1u, 2u, 5u}) store.Insert(k, {float(k), 0, 0, 1, 1, 1});
  const struct {
    std::uint32_t index;
    std::size_t limit, run;
    bool present;
  } cases[] = {
      {0, 8, 3, true}, {1, 8, 2, true}, {0, 2, 2, true}, {3, 8, 2, false}, {3, 1, 1, false},
      {5, 8, 1, true}, {6, 2, 2, false}, {7, 4, 1, false}, {8, 5, 5, false}, {100, 3, 3, false},
  };
  for (const auto& c : cases) {
    std::size_t run = 0;
    const KrakatoaPixel* p = store.FindRun(c.index, c.limit, run);
    EXPECT_EQ(run, c.run) << c.index << " " << c.limit;
    ASSERT_EQ(p != nullptr, c.present) << c.index;
    if (p) {
      EXPECT_EQ(p, store.Find(c.index)) << c.index;
    }
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING

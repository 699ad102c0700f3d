/*
 * Checks that the digest of a grid depends on its content alone and reacts to each part the next
 * frame reads. A small grid is built twice and must digest alike; then four fresh copies, each
 * with one change, must digest differently.
 */
#include "core/state_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

using PlacedGrid = EGrid<double, double>;
// The grid comes from Create and has to go back through gDelete, not delete.
struct FreeGrid {
  void operator()(PlacedGrid* g) const { gDelete(g); }
};
using GridPtr = std::unique_ptr<PlacedGrid, FreeGrid>;

class OneGrid final : public iGridExposer {
 public:
  // Keeps only a reference, so the grid must outlive the exposer.
  explicit OneGrid(const PlacedGrid& g) : g_(g) {}
  void ExposeGrids(GridVisitor& visitor) const override { visitor.Visit("", g_); }

 private:
  const PlacedGrid& g_;
};

std::uint64_t Digest(const PlacedGrid& g) {
  StateDigest d;
  DigestGrids(OneGrid(g), d);
  return d.Value();
}

// A kept grid's digest changes with all the next frame reads of it: cells, active box and the
// extremes forces read; an equal grid digests alike.
TEST(StateDigest, AKeptGridDigestsItsCellsBoxAndExtremes) {
  const auto make = [] {
    GridPtr g(PlacedGrid::Create(VecInt3D{3, 3, 3}, Vec3D<double>{1, 1, 1}, 1.0f / 3.0f, 3,
                                                     Vec3D<double>{}));
    g->Fill(0.5);
    g->minValue = 0.0;
    g->maxValue = 1.0;
    g->ClampAndFindActiveBox(0.0, 1.0, false);
    return g;
  };
  const GridPtr base = make();
  // Without cells the digest would cover no cell values, and the change at (1, 1, 1) would have
  // nothing to write to.
  ASSERT_TRUE(base && base->HasCells());
  const std::uint64_t digest = Digest(*base);
  // A second grid at another address: equal digests show that no pointer gets in.
  EXPECT_EQ(Digest(*make()), digest);
  struct Change {
    const char* what;
    std::function<void(PlacedGrid&)> apply;
  };
  const Change changes[] = {
      {"a cell", [](PlacedGrid& g) { g.At(1, 1, 1) = 0.25; }},
      {"the active box", [](PlacedGrid& g) { g.boxMax = VecInt3D{1, 1, 1}; }},
      {"the minimum", [](PlacedGrid& g) { g.minValue = -1.0; }},
      {"the maximum", [](PlacedGrid& g) { g.maxValue = 2.0; }},
  };
  for (const Change& c : changes) {
    // A new grid each time, so changes do not add up.
    const GridPtr g = make();
    c.apply(*g);
    EXPECT_NE(Digest(*g), digest) << c.what;
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

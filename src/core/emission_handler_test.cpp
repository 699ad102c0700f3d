/*
 * Checks that emitted values reach the right cells of real channels. The tests build an
 * EmissionScene, fit a channel to a grid of 0.1 cells, emit through that channel's own handler and
 * read the cells back. Two coordinate systems matter throughout: cell coordinates, where cell 3
 * spans 3 to 4, and sample coordinates, which lie half a cell lower for cell-centred grids. The
 * last part emits fixed pseudo-random batches serially and with several worker counts, then
 * compares the resulting cells byte for byte.
 */
#include "core/emission_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/channel.h"
#include "core/scene_test_fixture.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;
using GridD = EGrid<double, double>;
using GridF = EGrid<float, double>;
using Scalar = ScalarGridChannel<double, GridD>;
using ScalarF = ChannelBase_Scalar<float, GridF>;
using Fire = FireGridChannel<double, GridD>;
using Vector = VectorGridChannel<V, GridD>;
using Velocity = VelocityGridChannel<V, GridD>;

// A vector channel that can lose its third component grid.
class TwoComponentVector : public Vector {
 public:
  using Vector::Vector;
  // Relies on gDelete also setting the pointer to null: the test that uses this reads GetGrid(2)
  // back as nullptr, and the handler stops at that null.
  void DropThird() { gDelete(grids_[2]); }
};

// Channels on a domain of 0.1 cells, fitted to n cells from the origin.
struct EmissionScene : scene_fixture::SceneFixture {
  EmissionScene() { scene->UpdateDomain(1.0, 1.0, 0.1); }
  template <class C>
  std::unique_ptr<C> Fitted(int n = 8) {
    // The channel is given a raw scene pointer, so a test declares its EmissionScene before its
    // channels; locals are destroyed in reverse order and the scene goes last.
    auto ch = std::make_unique<C>(AddNode(Onull, "channel"), scene.get());
    EXPECT_TRUE(ch->FitToBounds(V(0, 0, 0), V(n * 0.1, n * 0.1, n * 0.1)));
    return ch;
  }
};

// The world position of cell coordinates c (cell (i,j,k) spans [i, i+1)) of a grid.
V World(const GridD& g, const V& c) { return g.placement.scaledOrigin + Mul(c, g.placement.cellSizeAxis); }

// Without a cap object, mode 2 falls back to the grid's maximum as its limit. The cap is passed by
// pointer, so the tests keep it in a local that lives through the emissions.
GridEmissionSettings Settings(std::int32_t mode, bool interpolate, EmissionRate* cap = nullptr) {
  GridEmissionSettings s;
  s.writeMode = mode;
  s.interpolate = interpolate;
  s.capValue = cap;
  return s;
}

// Each case starts from a fresh grid of zeros and sends its values in order to one cell. With the
// cap of 0.6, adds of 0.25 give 0.25, 0.5, then 0.6 in place of 0.75, and the fourth add changes
// nothing.
TEST(EmissionHandlers, ModesAddReplaceAndLimitOneCell) {
  struct Case {
    const char* name;
    std::int32_t mode;
    double cap;  // below 0: no cap object
    std::vector<double> values;
    double expected;
  };
  const Case cases[] = {
      {"add up to the grid maximum", 2, -1, {0.25, 0.25, 0.25, 0.25}, 1.0},
      {"a fifth add stays at the limit", 2, -1, {0.25, 0.25, 0.25, 0.25, 0.25}, 1.0},
      {"add up to the cap object", 2, 0.6, {0.25, 0.25, 0.25, 0.25}, 0.6},
      {"add clamps to the maximum", 0, -1, {0.7, 0.7}, 1.0},
      {"add clamps to the minimum", 0, -1, {-0.5}, 0.0},
      {"replace", 1, -1, {0.3, 0.2}, 0.2},
      {"replace is clamped to the maximum", 1, -1, {0.3, 3.0}, 1.0},
      {"replace is clamped to the minimum", 1, -1, {0.3, -2.0}, 0.0},
      {"replace passes the cap object", 1, 0.2, {0.9}, 0.9},
      {"unknown modes leave the cell", 7, -1, {0.3}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmissionScene f;
    auto ch = f.Fitted<Scalar>();
    EmissionRate cap;
    cap.scalar = c.cap;
    // A negative cap in the table means a null cap object, which differs from a cap of 0.
    const GridEmissionSettings s = Settings(c.mode, false, c.cap >= 0 ? &cap : nullptr);
    GridD& g = *ch->GetGrid(0);
    // The centre of cell (3,4,5), half a cell from every face, so rounding in the conversion to
    // world space and back cannot select a neighbour.
    const V p = World(g, V(3.5, 4.5, 5.5));
    for (double v : c.values) ch->GetEmissionHandler()->EmitToCell(v, p, s, {});
    EXPECT_DOUBLE_EQ(g.At(3, 4, 5), c.expected);
    double others = 0.0;
    // Adds up all cells but the target, so one comparison with 0 covers the rest of the grid.
    for (std::int64_t n = 0; n < g.count; ++n) others += n == g.Index(3, 4, 5) ? 0.0 : g.cells[n];
    EXPECT_EQ(others, 0.0);
  }

  // Float cells follow the same rule.
  EmissionScene f;
  auto fl = f.Fitted<ScalarF>();
  const GridEmissionSettings s = Settings(2, false);
  // 0.35, 0.45 and 0.55 divided by the cell size of 0.1 again give the centre of cell (3,4,5).
  // Quarters are exact in float, so the sum reaches 1 exactly and the fifth add must leave it
  // there.
  for (int n = 0; n < 5; ++n) fl->GetEmissionHandler()->EmitToCell(0.25f, V(0.35, 0.45, 0.55), s, {});
  EXPECT_EQ(fl->GetGrid(0)->At(3, 4, 5), 1.0f);
}

TEST(EmissionHandlers, FireValuesStayFractions) {
  struct Case {
    double value;
    double expected;
  };
  for (const Case c : {Case{-5.0, 0.0}, Case{7.0, 1.0}, Case{0.4, 0.4}, Case{std::nan(""), 0.0}}) {
    SCOPED_TRACE(c.value);
    EmissionScene f;
    auto fire = f.Fitted<Fire>();
    // With a range up to 10 the grid itself would accept 7.0, so the expected 1.0 can only come
    // from the fire handler's own clamp.
    fire->SetValueRange(0.0, 10.0);
    ASSERT_TRUE(fire->FitToBounds(V(0, 0, 0), V(0.8, 0.8, 0.8)));  // the grid takes the range
    // A starting value that no case expects: a result of 0 then proves that the cell was written
    // and not merely left alone.
    fire->GetGrid(0)->At(2, 2, 2) = 3.0;
    fire->GetEmissionHandler()->EmitToCell(c.value, World(*fire->GetGrid(0), V(2.5, 2.5, 2.5)), Settings(1, false), {});
    EXPECT_DOUBLE_EQ(fire->GetGrid(0)->At(2, 2, 2), c.expected);
  }
}

TEST(EmissionHandlers, SplatsWriteEightWeightedCellsUnclamped) {
  EmissionScene f;
  auto ch = f.Fitted<Scalar>();
  GridD& g = *ch->GetGrid(0);
  // Sample coordinates (2.25, 3.5, 4.75): cell coordinates half a cell further.
  const V p = World(g, V(2.75, 4.0, 5.25));
  ch->GetEmissionHandler()->EmitToCell(10.0, p, Settings(1, true), {});
  double sum = 0.0;
  for (std::int64_t n = 0; n < g.count; ++n) sum += g.cells[n];
  // The eight weights add up to 1, so the whole value arrives. Eight cells sharing 10 hold 1.25 on
  // average, more than the range maximum of 1, so clamped writes could not reach this sum.
  EXPECT_NEAR(sum, 10.0, 1e-9);
  EXPECT_NEAR(g.At(2, 3, 4), 0.75 * 0.5 * 0.25 * 10.0, 1e-9);
  EXPECT_NEAR(g.At(3, 4, 5), 0.25 * 0.5 * 0.75 * 10.0, 1e-9);  // above the maximum of 1
  // Replace sets the eight cells again rather than adding.
  ch->GetEmissionHandler()->EmitToCell(10.0, p, Settings(1, true), {});
  // The second splat leaves 0.9375 here; adding would have doubled it to 1.875.
  EXPECT_NEAR(g.At(3, 4, 5), 0.25 * 0.5 * 0.75 * 10.0, 1e-9);

  // An unrestricted splat is the grid's own, to the bit.
  auto other = f.Fitted<Scalar>();
  // Cloned before the first emission, so both grids start from the same cells.
  std::unique_ptr<GridD> reference(GridD::Clone(*other->GetGrid(0)));
  for (int n = 0; n < 20; ++n) {
    // Coordinates step through the grid at changing fractions. The first one has z = 0.2, which is
    // sample -0.3, so the fold at the lower border is compared too.
    const V c(1.3 + 0.31 * n, 2.7 + 0.17 * n, 0.2 + 0.33 * n);
    other->GetEmissionHandler()->EmitToCell(0.1 * n + 0.01, World(g, c), Settings(0, true), {});
    const GridSpace& at = reference->placement;
    // Converts to sample coordinates as the handler must: the cells are compared bitwise, so even
    // a different rounding here would show.
    const V s = Mul(World(g, c) - at.scaledOrigin, at.invCellSize) - V(0.5, 0.5, 0.5);
    reference->SplatLinear(0.1 * n + 0.01, s.x, s.y, s.z, SPLAT_ADD);
  }
  EXPECT_EQ(std::memcmp(reference->cells, other->GetGrid(0)->cells, g.count * sizeof(double)), 0);
  // Ownership leaves the unique_ptr first, so that gDelete is the only one to free the clone.
  GridD* raw = reference.release();
  gDelete(raw);
}

TEST(EmissionHandlers, ReplaceSetsEveryComponentAndKindOfCell) {
  EmissionScene f;
  auto vec = f.Fitted<Vector>();
  auto fl = f.Fitted<ScalarF>();
  for (int c = 0; c < 3; ++c) vec->GetGrid(c)->Fill(0.5);
  fl->GetGrid(0)->Fill(0.9f);
  EmissionRate cap;
  // Lies below two of the emitted components; replace has to ignore it, as 0.2 and the clamped 1.0
  // below show.
  cap.vector = V(0.1, 0.1, 0.1);
  const V p(0.35, 0.45, 0.55);
  vec->GetEmissionHandler()->EmitToCell(V(0.2, -0.3, 1.7), p, Settings(1, false, &cap), {});
  EXPECT_EQ(vec->GetGrid(0)->At(3, 4, 5), 0.2);
  EXPECT_EQ(vec->GetGrid(1)->At(3, 4, 5), 0.0);  // clamped into [0, 1] per component
  EXPECT_EQ(vec->GetGrid(2)->At(3, 4, 5), 1.0);
  EXPECT_EQ(vec->GetGrid(0)->At(3, 4, 4), 0.5);
  fl->GetEmissionHandler()->EmitToCell(0.3f, p, Settings(1, false), {});
  EXPECT_EQ(fl->GetGrid(0)->At(3, 4, 5), 0.3f);
  EXPECT_EQ(fl->GetGrid(0)->At(2, 4, 5), 0.9f);
}

// A replace splat overwrites all eight cells, including those of weight 0, which become 0.
// Skipping zero weights would leave old values standing beside the new one.
TEST(EmissionHandlers, ReplaceSplatsSetTheirEightCellsEvenWhereTheWeightIsZero) {
  struct Case {
    const char* name;
    V sample;        // sample coordinates of the emission
    VecInt3D base;   // the lower corner of its eight cells
    V fraction;      // the weight of the upper cell along each axis
  };
  const Case cases[] = {
      {"on a sample: the seven cells above it are set to 0", V(3, 4, 5), VecInt3D(3, 4, 5), V(0, 0, 0)},
      {"between samples", V(2.25, 4.5, 5.75), VecInt3D(2, 4, 5), V(0.25, 0.5, 0.75)},
      {"beyond the upper x face: the layer below is set to 0", V(20, 4, 5), VecInt3D(6, 4, 5), V(1, 0, 0)},
      {"on the grid's lower corner", V(-0.5, -0.5, -0.5), VecInt3D(0, 0, 0), V(0.5, 0.5, 0.5)},
      {"below every face", V(-3, -3, -3), VecInt3D(0, 0, 0), V(0, 0, 0)},
  };
  // The old value is not 0, so a cell set to 0 can be told from one that was never touched.
  const double value = 2.0, before = 0.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmissionScene f;
    auto ch = f.Fitted<Scalar>();
    GridD& g = *ch->GetGrid(0);
    g.Fill(before);
    ch->GetEmissionHandler()->EmitToCell(value, World(g, c.sample + V(0.5, 0.5, 0.5)), Settings(1, true), {});
    for (std::int32_t k = 0; k < g.nz; ++k)
      for (std::int32_t j = 0; j < g.ny; ++j)
        for (std::int32_t i = 0; i < g.nx; ++i) {
          // The offset from the lower corner: 0 or 1 on all three axes means one of the eight
          // cells. Offset 1 takes the fraction and offset 0 the rest, so "between samples" expects
          // 2 * 0.75 * 0.5 * 0.25 = 0.1875 in cell (2,4,5).
          const VecInt3D d(i - c.base.x, j - c.base.y, k - c.base.z);
          double expected = before;
          if (d.x >= 0 && d.x <= 1 && d.y >= 0 && d.y <= 1 && d.z >= 0 && d.z <= 1)
            expected = value * (d.x ? c.fraction.x : 1 - c.fraction.x) * (d.y ? c.fraction.y : 1 - c.fraction.y) *
                       (d.z ? c.fraction.z : 1 - c.fraction.z);
          // The assertion ends the test at the first wrong cell, which avoids up to 512 messages
          // for one mistake.
          ASSERT_NEAR(g.At(i, j, k), expected, 1e-12) << i << "," << j << "," << k;
        }
  }
}

// The sum of each layer of a grid along `axis`.
std::vector<double> LayerSums(const GridD& g, int axis) {
  // The weights along the other two axes add up to 1, so each layer's sum is the emitted value
  // times the weight along `axis` alone.
  const std::int32_t n[3] = {g.nx, g.ny, g.nz};
  std::vector<double> sums(std::size_t(n[axis]), 0.0);
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) sums[std::size_t(axis == 0 ? i : axis == 1 ? j : k)] += g.At(i, j, k);
  return sums;
}

// The two borders differ. Below the first sample the fraction is kept while the pair of layers
// moves up: -0.25 has fraction 0.75, so layer 0 takes 0.25 and layer 1 takes 0.75. From the last
// sample on, the whole value lands in layer 7. Nothing is lost in either case, however far outside
// the position lies.
TEST(EmissionHandlers, SplatsAtTheBorderFoldOntoTheOuterLayers) {
  // Along one axis of 8 samples (cell-centred: sample s sits at cell coordinate s + 0.5).
  struct Case {
    const char* name;
    double sample;
    std::size_t lower;     // the layer that takes 1 - f
    double lowerWeight, upperWeight;
  };
  const Case cases[] = {
      {"the grid's lower face mirrors onto the first two layers", -0.5, 0, 0.5, 0.5},
      {"a quarter sample below the first", -0.25, 0, 0.25, 0.75},
      {"one sample below the first", -1.0, 0, 1.0, 0.0},
      {"far below", -40.0, 0, 1.0, 0.0},
      {"on the first sample", 0.0, 0, 1.0, 0.0},
      {"between the last two samples", 6.25, 6, 0.75, 0.25},
      {"on the last sample", 7.0, 6, 0.0, 1.0},
      {"the grid's upper face", 7.5, 6, 0.0, 1.0},
      {"far above", 50.0, 6, 0.0, 1.0},
  };
  const double value = 8.0;  // above the range: splats are not clamped
  for (int axis = 0; axis < 3; ++axis) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "axis " << axis << ": " << c.name);
      EmissionScene f;
      auto ch = f.Fitted<Scalar>();
      const GridD& g = *ch->GetGrid(0);
      // Interior samples on all axes; only the tested axis is then moved to the border, so no
      // other fold can blur the sums.
      V sample(3.25, 4.5, 2.75);
      sample[axis] = c.sample;
      ch->GetEmissionHandler()->EmitToCell(value, World(g, sample + V(0.5, 0.5, 0.5)), Settings(0, true), {});
      std::vector<double> expected(8, 0.0);
      expected[c.lower] += value * c.lowerWeight;
      // The largest `lower` in the table is 6, so the upper layer stays within the 8 entries.
      expected[c.lower + 1] += value * c.upperWeight;
      const std::vector<double> sums = LayerSums(g, axis);
      for (std::size_t layer = 0; layer < sums.size(); ++layer)
        EXPECT_NEAR(sums[layer], expected[layer], 1e-12) << layer;
    }
  }

  // Face grids sit on their own samples: at the domain's x faces u lies on its first or last
  // sample (one more than cells), while v and w, half a cell off, fold as the cell-centred grid.
  struct FaceCase {
    const char* name;
    double cellX;
    std::vector<std::vector<double>> xLayers;  // per component, the weight of each x layer
  };
  const FaceCase faces[] = {
      {"lower x face", 0.0, {{1, 0, 0, 0, 0, 0, 0, 0, 0}, {0.5, 0.5, 0, 0, 0, 0, 0, 0}, {0.5, 0.5, 0, 0, 0, 0, 0, 0}}},
      {"upper x face", 8.0, {{0, 0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}}},
  };
  // Different values per component, so a component written to the wrong grid shows.
  const V value3(1.0, 2.0, 4.0);
  for (const FaceCase& c : faces) {
    SCOPED_TRACE(c.name);
    EmissionScene f;
    auto velocity = f.Fitted<Velocity>();
    const GridD& u = *velocity->GetGrid(0);
    velocity->GetEmissionHandler()->EmitToCell(value3, World(u, V(c.cellX, 3.3, 4.6)), Settings(0, true), {});
    for (int comp = 0; comp < 3; ++comp) {
      const std::vector<double> sums = LayerSums(*velocity->GetGrid(comp), 0);
      // u has 9 layers along x while v and w have 8. Stopping on a mismatch keeps the loop below
      // from reading past the expected weights.
      ASSERT_EQ(sums.size(), c.xLayers[comp].size()) << comp;
      for (std::size_t layer = 0; layer < sums.size(); ++layer)
        EXPECT_NEAR(sums[layer], value3[comp] * c.xLayers[comp][layer], 1e-12) << comp << " " << layer;
    }
  }
}

TEST(EmissionHandlers, OutsideTheGridNothingIsWritten) {
  EmissionScene f;
  auto ch = f.Fitted<Scalar>();
  auto vec = f.Fitted<Vector>();
  const GridEmissionSettings s = Settings(0, false);
  // The grid spans 0 to 0.8 on each axis. The small negative offsets matter: -0.01 is cell
  // coordinate -0.1, which truncation toward zero would put into cell 0, so the cell has to be
  // found by rounding down.
  for (const V p : {V(-0.05, 0.4, 0.4), V(0.85, 0.4, 0.4), V(0.4, -0.01, 0.4), V(0.4, 0.81, 0.4),
                    V(0.4, 0.4, -0.3), V(0.4, 0.4, 5.0)}) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y << "," << p.z);
    ch->GetEmissionHandler()->EmitToCell(0.5, p, s, {});
    vec->GetEmissionHandler()->EmitToCell(V(0.5, 0.5, 0.5), p, s, {});
  }
  // Cell list entries outside the cells are ignored as well.
  ch->GetEmissionHandler()->EmitToCell(0.5, V(0.4, 0.4, 0.4), s, {-1});
  // 512 = 8 * 8 * 8 is the first index past the last cell.
  ch->GetEmissionHandler()->EmitToCell(0.5, V(0.4, 0.4, 0.4), s, {512});
  // The list also has one entry fewer than there are components; all three grids must still stay
  // at 0.
  vec->GetEmissionHandler()->EmitToCell(V(0.5, 0.5, 0.5), V(0.4, 0.4, 0.4), s, {1000, -7});
  for (const GridD* g : {ch->GetGrid(0), vec->GetGrid(0), vec->GetGrid(1), vec->GetGrid(2)})
    for (std::int64_t n = 0; n < g->count; ++n) ASSERT_EQ(g->cells[n], 0.0);

  // A channel without a grid takes nothing, and says so.
  Scalar empty(f.AddNode(Onull, "empty"), f.scene.get());
  empty.GetEmissionHandler()->EmitToCell(0.5, V(0.4, 0.4, 0.4), s, {});
  // TouchedLayers is not part of iEmissionHandler, so the tests cast to the grid handler class to
  // reach it.
  auto* h = dynamic_cast<ChannelEmissionHandler<double, GridD>*>(empty.GetEmissionHandler());
  EXPECT_TRUE(h->TouchedLayers(V(0.4, 0.4, 0.4), s, {}).Empty());
}

TEST(EmissionHandlers, CellListsChooseTheCell) {
  EmissionScene f;
  auto ch = f.Fitted<Scalar>();
  auto vec = f.Fitted<Vector>();
  const GridEmissionSettings s = Settings(0, false);
  GridD& g = *ch->GetGrid(0);
  // The position lies in cell (0,0,0) but the list names another cell; the list wins, and the
  // position's cell stays at 0.
  ch->GetEmissionHandler()->EmitToCell(0.5, V(0.05, 0.05, 0.05), s, {static_cast<std::int32_t>(g.Index(2, 3, 1))});
  EXPECT_EQ(g.At(2, 3, 1), 0.5);
  EXPECT_EQ(g.At(0, 0, 0), 0.0);
  // Entry c of the list is the index into component grid c, so each component may go to a
  // different cell.
  vec->GetEmissionHandler()->EmitToCell(V(0.1, 0.2, 0.3), V(0.05, 0.05, 0.05), s, {5, 6, 7});
  EXPECT_EQ(vec->GetGrid(0)->cells[5], 0.1);
  EXPECT_EQ(vec->GetGrid(1)->cells[6], 0.2);
  EXPECT_EQ(vec->GetGrid(2)->cells[7], 0.3);
}

TEST(EmissionHandlers, VectorsWriteEachComponentUpToTheFirstMissingGrid) {
  EmissionScene f;
  auto vec = f.Fitted<TwoComponentVector>();
  EmissionRate cap;
  cap.vector = V(0.5, 0.25, 2.0);
  const V p(0.35, 0.45, 0.55);
  // The limit is applied per component: 1 is cut to 0.5 and 0.25 by the cap, and the third
  // component by whichever of cap and range is lower.
  vec->GetEmissionHandler()->EmitToCell(V(1, 1, 1), p, Settings(2, false, &cap), {});
  EXPECT_EQ(vec->GetGrid(0)->At(3, 4, 5), 0.5);
  EXPECT_EQ(vec->GetGrid(1)->At(3, 4, 5), 0.25);
  EXPECT_EQ(vec->GetGrid(2)->At(3, 4, 5), 1.0);  // the cap allows 2, the range 1
  vec->DropThird();
  // Adding the exact negatives returns the first two cells to 0, which shows that they are still
  // written. The 9 has no grid left to go to.
  vec->GetEmissionHandler()->EmitToCell(V(-0.5, -0.25, 9), p, Settings(0, false), {});
  EXPECT_EQ(vec->GetGrid(0)->At(3, 4, 5), 0.0);
  EXPECT_EQ(vec->GetGrid(1)->At(3, 4, 5), 0.0);
  EXPECT_EQ(vec->GetGrid(2), nullptr);

  // Face grids take the sample at or below the position: u of cell 3 sits on its lower x face.
  auto velocity = f.Fitted<Velocity>();
  const GridD& u = *velocity->GetGrid(0);
  // u is not shifted along x, so 3.2 rounds down to 3. v and w sit half a cell off in x and see
  // 3.2 - 0.5 = 2.7, which rounds down to 2.
  velocity->GetEmissionHandler()->EmitToCell(V(1, 2, 3), World(u, V(3.2, 4.9, 5.6)), Settings(0, false), {});
  EXPECT_EQ(u.At(3, 4, 5), 1.0);
  EXPECT_EQ(velocity->GetGrid(1)->At(2, 4, 5), 2.0);
  EXPECT_EQ(velocity->GetGrid(2)->At(2, 4, 5), 3.0);
}

TEST(EmissionHandlers, TouchedLayersNameWhatAnEmissionWrites) {
  EmissionScene f;
  auto ch = f.Fitted<Scalar>();
  auto vec = f.Fitted<Velocity>();
  auto* h = dynamic_cast<ChannelEmissionHandler<double, GridD>*>(ch->GetEmissionHandler());
  auto* hv = dynamic_cast<ChannelEmissionHandler<V, GridD>*>(vec->GetEmissionHandler());
  struct Case {
    double cellZ;
    bool interpolate;
    std::int32_t begin, end;
  };
  // With interpolation, cell coordinate 3.7 is sample 3.2 and touches layers 3 and 4, so [3, 5);
  // 3.2 is sample 2.7 and touches 2 and 3. Without it, only the containing cell counts. 9.5 is
  // outside and touches nothing, while the splat at -4 folds onto the first two layers.
  for (const Case c : {Case{3.7, true, 3, 5}, Case{3.2, true, 2, 4}, Case{3.2, false, 3, 4}, Case{9.5, false, 0, 0},
                       Case{-4.0, true, 0, 2}}) {
    SCOPED_TRACE(c.cellZ);
    const V p = World(*ch->GetGrid(0), V(2.5, 2.5, c.cellZ));
    const EmissionLayers l = h->TouchedLayers(p, Settings(0, c.interpolate), {});
    // Equal bounds in the table mean "nothing touched"; only emptiness is checked, as the bounds
    // of an empty range carry no meaning.
    if (c.begin == c.end) {
      EXPECT_TRUE(l.Empty());
      continue;
    }
    EXPECT_EQ(l.begin, c.begin);
    EXPECT_EQ(l.end, c.end);
  }
  // Staggered components: w samples sit on the z faces, so the union reaches one layer further.
  const EmissionLayers lv = hv->TouchedLayers(World(*vec->GetGrid(0), V(2.5, 2.5, 3.2)), Settings(0, true), {});
  // In z, u and v see sample 2.7 and touch [2, 4); w sees 3.2 and touches [3, 5). The union is [2,
  // 5).
  EXPECT_EQ(lv.begin, 2);
  EXPECT_EQ(lv.end, 5);
}

// Deterministic positions and values that land on shared cells and slab borders.
template <class T>
std::vector<EmissionSample<T>> Scatter(int count, double spread, T (*value)(int)) {
  std::vector<EmissionSample<T>> samples;
  std::uint32_t state = 12345u;
  auto next = [&state] {
    // Unsigned arithmetic wraps by definition, so the fixed seed gives the same sequence on each
    // call.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give a number in [0, 1).
    return (state >> 8) / double(1u << 24);
  };
  for (int n = 0; n < count; ++n) {
    EmissionSample<T> s;
    s.position = V(0.05 + spread * next(), 0.05 + spread * next(), 0.05 + spread * next());
    s.value = value(n);
    samples.push_back(s);
  }
  return samples;
}

// Mostly not exact in binary, so adding the same values to a cell in another order can change its
// last bits. The + 3 keeps the divisor above 0 from n = 0 on.
double ScalarValue(int n) { return 0.013 * (n % 17) + 1.0 / (n + 3); }
float FloatValue(int n) { return static_cast<float>(ScalarValue(n)); }
V VectorValue(int n) { return V(ScalarValue(n), -ScalarValue(n + 1), ScalarValue(n + 2) * 0.5); }

// Runs one batch on a new channel and returns the raw bytes of its grids. A worker count of 0
// means the plain EmitToCell loop, which is the reference the batches are measured against.
template <class C, class T>
std::vector<std::vector<unsigned char>> EmitWith(LONG workers, const std::vector<EmissionSample<T>>& samples,
                                                 const GridEmissionSettings& s, int cells) {
  EmissionScene f;
  auto ch = f.Fitted<C>(cells);
  // A range wide enough that the order of the writes shows.
  if constexpr (std::is_same_v<T, V>) ch->SetValueRange(V(-10, -10, -10), V(10, 10, 10));
  else ch->SetValueRange(T(-10), T(10));
  const double side = cells * 0.1;
  // Fitted a second time because the grids take the value range when they are fitted.
  EXPECT_TRUE(ch->FitToBounds(V(0, 0, 0), V(side, side, side)));
  std::vector<std::vector<unsigned char>> out;
  if (workers == 0) {
    for (const auto& e : samples) ch->GetEmissionHandler()->EmitToCell(e.value, e.position, s, {});
  } else {
    EXPECT_TRUE(EmitSamples(ch->GetEmissionHandler(), samples, s, workers));
  }
  for (int c = 0; c < 3; ++c) {
    const auto* g = ch->GetGrid(c);
    // Scalar channels have a single grid, vector channels three.
    if (!g) break;
    const auto* bytes = reinterpret_cast<const unsigned char*>(g->cells);
    // Copied, since the channel is destroyed on return. Comparing bytes also tells -0.0 from 0.0,
    // which comparing numbers would not.
    out.emplace_back(bytes, bytes + g->count * sizeof(*g->cells));
  }
  return out;
}

// The coarse cases put 600 samples into 64 or 27 cells, so many share a cell and their order
// decides the result. With 3 or 4 z layers, 8 workers also covers having more workers than layers.
TEST(EmissionHandlers, BatchesGiveTheSameCellsForAnyWorkerCount) {
  struct Case {
    const char* name;
    GridEmissionSettings settings;
    int cells;      // per axis of the channel
    double spread;  // world extent of the positions
  };
  EmissionRate cap;
  cap.scalar = 3.5;
  cap.vector = V(3.5, 0.0, 3.5);
  const Case cases[] = {
      {"splat add", Settings(0, true), 12, 1.1},
      {"splat replace", Settings(1, true), 12, 1.1},
      {"coarse cells, limited add", Settings(2, false, &cap), 4, 0.3},
      {"coarse cells, replace", Settings(1, false), 3, 0.25},
      {"splat add, many beyond the upper faces", Settings(0, true), 6, 1.1},
      {"splat replace, many beyond the upper faces", Settings(1, true), 6, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scalars = Scatter<double>(600, c.spread, ScalarValue);
    const auto floats = Scatter<float>(600, c.spread, FloatValue);
    const auto vectors = Scatter<V>(600, c.spread, VectorValue);
    const auto serialS = EmitWith<Scalar>(0, scalars, c.settings, c.cells);
    const auto serialF = EmitWith<ScalarF>(0, floats, c.settings, c.cells);
    const auto serialV = EmitWith<Velocity>(0, vectors, c.settings, c.cells);
    for (LONG workers : {1, 2, 3, 8}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(EmitWith<Scalar>(workers, scalars, c.settings, c.cells), serialS);
      EXPECT_EQ(EmitWith<ScalarF>(workers, floats, c.settings, c.cells), serialF);
      EXPECT_EQ(EmitWith<Velocity>(workers, vectors, c.settings, c.cells), serialV);
    }
  }
  // Only grid handlers take batches.
  iEmissionHandler<double> plain;
  // The batch is empty, so the refusal comes from the kind of handler and not from a sample.
  EXPECT_FALSE(EmitSamples(&plain, {}, Settings(0, true), 2));
}

}  // namespace

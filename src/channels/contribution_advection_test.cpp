#include "channels/contribution_advection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "channels/grid_operator_test_fixture.h"
#include "core/velocity_grid.h"

namespace {

using namespace grid_ops;

// A power of two: cell centres and their traces through a still field land exactly on cells.
constexpr double kExactCell = 0.125;
constexpr double kStep = 0.04;

// A stand-in solver over n^3 cells, a cell-centred source on its placement, the two weight grids,
// a destination and a runner over the interior, with `workers` host processors.
struct Bench {
  explicit Bench(LONG workers = 3, std::int32_t n = 12) : s(kRows, kStep, kExactCell) {
    hostimpl::SetCPUCount(workers);
    channel = s.AddScalarChannel("density", 0.0, 10.0);
    solverHost = s.AddSolver("gas", VecInt3D{n, n, n});
    s.Build();
    const DGrid& g = *s.Scalar(channel)->GetGrid(0);
    source = DGrid::Clone(g);
    weightA = DGrid::NewScratch(&g, 30);
    weightB = DGrid::NewScratch(&g, 30);
    destination = DGrid::Clone(g);
    weightA->Fill(1.0);
    runner.Run(g.Resolution(), 0, TRUE, VecInt3D(), g.Resolution(), nullptr);
  }
  ~Bench() {
    gDelete(source);
    gDelete(weightA);
    gDelete(weightB);
    gDelete(destination);
    hostimpl::SetCPUCount(0);
  }
  StandInSolver& Solver() { return *s.Solver(solverHost); }
  VelocityChannel* Velocity() { return Solver().GetVelocityChannel(); }
  GridBoundary* Boundary() { return Solver().GetGridBoundary(); }
  // Counter-clockwise about the box's z axis, omega radians per second, current and previous.
  void Rotate(double omega) {
    VelocityChannel& v = *Velocity();
    const double c = 0.5 * source->nx * kExactCell;
    for (DGrid* g : {v.GetGrid(0), v.GetPreviousGrid(0)})
      FillGrid(*g, [&](auto, std::int32_t j, auto) { return -omega * ((j + 0.5) * kExactCell - c); });
    for (DGrid* g : {v.GetGrid(1), v.GetPreviousGrid(1)})
      FillGrid(*g, [&](std::int32_t i, auto, auto) { return omega * ((i + 0.5) * kExactCell - c); });
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)}) g->Fill(0.0);
  }
  // A ball of solid (level set negative inside) at the given cell-space centre.
  void SolidBall(const Vec3D<double>& centre, double radius) {
    FillGrid(*Boundary()->GetSolidGrid(), [&](auto i, auto j, auto k) {
      const Vec3D<double> d = Vec3D<double>{double(i), double(j), double(k)} - centre;
      return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) - radius;
    });
  }
  bool Advect(std::int32_t order = 1) {
    return AdvectWithContributions(kStep, order, Velocity(), Boundary(), source, weightA, destination, weightB, nullptr,
                                   nullptr, runner);
  }

  OpScene s;
  BaseObject* channel = nullptr;
  BaseObject* solverHost = nullptr;
  DGrid* source = nullptr;
  DGrid* weightA = nullptr;
  DGrid* weightB = nullptr;
  DGrid* destination = nullptr;
  GridProcessorRunner runner;
};

// The records of one advection as far as the forward records' scaling (steps 1 to 7), for tests
// that look at the weights themselves.
struct Records {
  explicit Records(Bench& b, double step = kStep, std::int32_t order = 1)
      : contributions(ContributionGrid::Create(*b.source)), beta(DGrid::NewScratch(b.weightA, 31)) {
    ClassicAdvectionContributionsProcessor backward(step, order, b.Velocity(), b.source, b.Boundary(), contributions,
                                                    nullptr, nullptr);
    RunProcessorPass(b.runner, backward);
    ApplyBackwardContributionsProcessor gatherWeights(b.weightA, contributions, b.weightB);
    RunProcessorPass(b.runner, gatherWeights);
    ComputeBetaProcessor computeBeta(contributions, beta);
    RunProcessorPass(b.runner, computeBeta);
    firstBeta = Cells(*beta);
    ForwardUnderdepledCellsContributionProcessor forward(step, order, b.Velocity(), b.source, b.Boundary(), beta,
                                                         contributions);
    RunProcessorPass(b.runner, forward);
    ClampGammaProcessor clampGamma(b.weightB, contributions);
    RunProcessorPass(b.runner, clampGamma);
    RunProcessorPass(b.runner, computeBeta);
    before = Copy();
    ClampBetaProcessor clampBeta(beta, contributions);
    RunProcessorPass(b.runner, clampBeta);
  }
  ~Records() {
    gDelete(contributions);
    gDelete(beta);
  }
  std::vector<ContributionCoefficients> Copy() const {
    return std::vector<ContributionCoefficients>(contributions->cells, contributions->cells + contributions->count);
  }
  ContributionGrid* contributions;
  DGrid* beta;
  std::vector<double> firstBeta;
  std::vector<ContributionCoefficients> before;  // just before the beta scaling
};

double Total(const DGrid& g) { return std::accumulate(g.cells, g.cells + g.count, 0.0); }

TEST(ContributionAdvection, RecordIsEightyEightBytesAndTheGridStoresThemOnTheSource) {
  Bench b;
  ContributionGrid* c = ContributionGrid::Create(*b.source);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->layout, 32);
  EXPECT_EQ(c->Resolution(), b.source->Resolution());
  EXPECT_EQ(c->GetStorageSize(), 88 * c->count + 24);
  EXPECT_TRUE(DGrid::SamePlacement(*b.source, *b.source));
  EXPECT_EQ(c->placement.cellSize, b.source->placement.cellSize);
  EXPECT_EQ(c->ForwardRecordCount(), 0);
  // Blocks handed out die with the grid (the sanitiser reports a leak otherwise).
  ASSERT_NE(c->NewForwardBlock(5), nullptr);
  EXPECT_EQ(c->NewForwardBlock(0), nullptr);
  gDelete(c);
}

TEST(ContributionAdvection, WeightsAddUpToTheTotalOffTheMaskedCorners) {
  struct Case {
    const char* name;
    Vec3D<double> p;
    std::uint8_t mask;
    double total;
    double expected[8];
  };
  const Case cases[] = {
      {"on a cell", {3, 4, 5}, 0, 1.0, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"trilinear", {1.25, 2.5, 3.75}, 0, 1.0,
       {0.75 * 0.5 * 0.25, 0.75 * 0.5 * 0.75, 0.75 * 0.5 * 0.25, 0.75 * 0.5 * 0.75, 0.25 * 0.5 * 0.25,
        0.25 * 0.5 * 0.75, 0.25 * 0.5 * 0.25, 0.25 * 0.5 * 0.75}},
      {"scaled by the total", {1.5, 1.5, 1.5}, 0, 0.4, {0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05}},
      {"masked corners get 0, the rest the total", {1.5, 1.5, 1.5}, 0b10000001, 0.6,
       {0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0}},
      {"only masked corners carried weight", {2, 2, 2}, 0b00000001, 1.0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"all eight masked", {1.5, 1.5, 1.5}, 0xFF, 1.0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ContributionCoefficients r{};
    ComputeContributionWeights(r, c.p, c.mask, c.total);
    EXPECT_EQ(r.i, static_cast<std::int32_t>(c.p.x)) << c.name;
    EXPECT_EQ(r.k, static_cast<std::int32_t>(c.p.z)) << c.name;
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(r.weights[k], c.expected[k], 1e-15) << c.name << " corner " << k;
    ForwardContribution f{};
    ComputeContributionWeights(f, c.p, c.mask, c.total);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(f.weights[k], r.weights[k]) << c.name;
  }
}

TEST(ContributionAdvection, AStillFieldCarriesEveryCellOntoItself) {
  Bench b;
  FillGrid(*b.source, [](auto i, auto j, auto k) { return 1.0 + Hash(i, j, k); });
  {
    Records r(b);
    for (std::int32_t k = 0; k < b.source->nz; ++k)
      for (std::int32_t j = 0; j < b.source->ny; ++j)
        for (std::int32_t i = 0; i < b.source->nx; ++i) {
          const ContributionCoefficients& c = r.contributions->At(i, j, k);
          ASSERT_EQ(VecInt3D(c.i, c.j, c.k), VecInt3D(i, j, k));
          ASSERT_EQ(c.weights[0], 1.0);
          for (int w = 1; w < 8; ++w) ASSERT_EQ(c.weights[w], 0.0);
          ASSERT_EQ(c.forward, nullptr);
          ASSERT_EQ(r.beta->At(i, j, k), 1.0);
        }
    // No cell is under-depleted, so not one forward record exists.
    EXPECT_EQ(r.contributions->ForwardRecordCount(), 0);
  }
  ASSERT_TRUE(b.Advect());
  EXPECT_EQ(Cells(*b.destination), Cells(*b.source));
  for (std::int64_t c = 0; c < b.weightB->count; ++c) ASSERT_EQ(b.weightB->cells[c], 1.0);
}

TEST(ContributionAdvection, UnderDepletedCellsPushTheirRestForward) {
  Bench b;
  b.Solver().SetUniformVelocity(Vec3D<double>{1.0, 0.0, 0.0});
  Records r(b);
  // Nothing draws on the last interior layer along x: its whole content goes forward.
  const std::int32_t last = b.source->nx - 2;
  EXPECT_EQ(r.firstBeta[b.source->Index(last, 5, 5)], 0.0);
  const ForwardContribution* f = r.contributions->At(last, 5, 5).forward;
  ASSERT_NE(f, nullptr);
  EXPECT_NEAR(std::accumulate(f->weights, f->weights + 8, 0.0), 1.0, 1e-12);
  EXPECT_EQ(r.contributions->At(5, 5, 5).forward, nullptr);
  EXPECT_EQ(r.contributions->ForwardRecordCount(), std::int64_t(b.source->ny - 2) * (b.source->nz - 2));
}

// Every source cell of the interior gives exactly what it holds: the backward weights drawing on
// it, each divided by its beta, and its forward shares add up to 1, also where beta was above 1.
TEST(ContributionAdvection, EverySourceCellGivesExactlyItsContent) {
  Bench b;
  b.Rotate(12.0);
  Records r(b);
  const DGrid& g = *b.source;
  std::vector<double> taken(std::size_t(g.count), 0.0);
  const std::int64_t corner[8] = {0, g.slice, g.nx, g.nx + g.slice, 1, 1 + g.slice, 1 + g.nx, 1 + g.nx + g.slice};
  int above = 0;
  for (std::int32_t k = 1; k < g.nz - 1; ++k)
    for (std::int32_t j = 1; j < g.ny - 1; ++j)
      for (std::int32_t i = 1; i < g.nx - 1; ++i) {
        const std::int64_t c = g.Index(i, j, k);
        const ContributionCoefficients& rec = r.contributions->cells[c];
        const ContributionCoefficients& old = r.before[std::size_t(c)];
        const std::int64_t base = g.Index(rec.i, rec.j, rec.k);
        for (int w = 0; w < 8; ++w) {
          taken[std::size_t(base + corner[w])] += rec.weights[w];
          const double beta = r.beta->cells[base + corner[w]];
          if (beta > 1.0 && old.weights[w] != 0.0) {
            ++above;
            ASSERT_EQ(rec.weights[w], old.weights[w] / beta);
          }
        }
        if (rec.forward)
          for (double w : rec.forward->weights) taken[std::size_t(c)] += w;
      }
  EXPECT_GT(above, 20);
  for (std::int32_t k = 1; k < g.nz - 1; ++k)
    for (std::int32_t j = 1; j < g.ny - 1; ++j)
      for (std::int32_t i = 1; i < g.nx - 1; ++i) ASSERT_NEAR(taken[std::size_t(g.Index(i, j, k))], 1.0, 1e-12);
}

TEST(ContributionAdvection, TraceOrderOutsideTheRangeCopiesTheSource) {
  for (const std::int32_t order : {-1, 4, 9}) {
    Bench b;
    b.Rotate(12.0);
    FillGrid(*b.source, [](auto i, auto j, auto k) { return Hash(i, j, k); });
    ASSERT_TRUE(b.Advect(order));
    EXPECT_EQ(Cells(*b.destination), Cells(*b.source)) << order;
  }
}

TEST(ContributionAdvection, SolidCellsGatherFromThemselvesAndAllSolidCornersGatherNothing) {
  Bench b;
  b.Rotate(12.0);
  b.SolidBall(Vec3D<double>{6, 6, 6}, 2.5);
  FillGrid(*b.source, [](auto i, auto j, auto k) { return 1.0 + Hash(i, j, k); });
  DGrid* lo = DGrid::NewScratch(b.source, 60);
  DGrid* hi = DGrid::NewScratch(b.source, 60);
  ContributionGrid* c = ContributionGrid::Create(*b.source);
  ClassicAdvectionContributionsProcessor backward(kStep, 1, b.Velocity(), b.source, b.Boundary(), c, lo, hi);
  RunProcessorPass(b.runner, backward);
  int solid = 0;
  for (std::int32_t k = 1; k < b.source->nz - 1; ++k)
    for (std::int32_t j = 1; j < b.source->ny - 1; ++j)
      for (std::int32_t i = 1; i < b.source->nx - 1; ++i) {
        if (!IsInsideSolidLevelset(b.Boundary(), Vec3D<double>{i + 0.5, j + 0.5, k + 0.5}, b.source, false)) continue;
        ++solid;
        const ContributionCoefficients& r = c->At(i, j, k);
        ASSERT_EQ(VecInt3D(r.i, r.j, r.k), VecInt3D(i, j, k));
        ASSERT_EQ(r.weights[0], 1.0);
        ASSERT_EQ(lo->At(i, j, k), b.source->At(i, j, k));
        ASSERT_EQ(hi->At(i, j, k), b.source->At(i, j, k));
      }
  EXPECT_GT(solid, 30);
  // A record left all 0 by solid corners gathers nothing.
  ContributionCoefficients& empty = c->At(3, 3, 3);
  ComputeContributionWeights(empty, Vec3D<double>{4.5, 4.5, 4.5}, 0xFF, 1.0);
  ApplyBackwardContributionsProcessor gather(b.source, c, b.destination);
  RunProcessorPass(b.runner, gather);
  EXPECT_EQ(b.destination->At(3, 3, 3), 0.0);
  EXPECT_EQ(b.destination->At(0, 3, 3), b.source->At(0, 3, 3)) << "border cells copy the input";
  gDelete(c);
  gDelete(lo);
  gDelete(hi);
}

// A blob well inside the grid keeps its total; scheme 3 stays within the source's range around
// each departure point of its first pass.
TEST(ContributionAdvection, MassSchemeKeepsTheTotalAndMcCormackStaysInItsDepartureRange) {
  Bench b(3, 24);
  b.Rotate(8.0);
  const double c = 12.0;
  auto blob = [&](auto i, auto j, auto k) {
    const double dx = i - c - 3.0, dy = j - c, dz = k - c;
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    return r < 4.0 ? (1.0 + Hash(i, j, k)) : 0.0;
  };
  FillGrid(*b.source, blob);
  const double total = Total(*b.source);
  ASSERT_TRUE(b.Advect());
  EXPECT_NEAR(Total(*b.destination), total, 1e-12 * total);
  EXPECT_NE(Cells(*b.destination), Cells(*b.source));
  for (std::int64_t i = 0; i < b.destination->count; ++i) ASSERT_GE(b.destination->cells[i], 0.0);

  DGrid* scratch[6];
  for (int i = 0; i < 6; ++i) scratch[i] = DGrid::NewScratch(b.source, i < 4 ? 60 : 30);
  ASSERT_TRUE(AdvectMcCormackWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA,
                                               b.destination, b.runner, scratch));
  const StaggeredVelocity field = b.Velocity()->GetStaggeredVelocity();
  const DGrid& g = *b.destination;
  int checked = 0;
  for (std::int32_t k = 1; k < g.nz - 1; ++k)
    for (std::int32_t j = 1; j < g.ny - 1; ++j)
      for (std::int32_t i = 1; i < g.nx - 1; ++i) {
        Vec3D<double> p = Vec3D<double>{i + 0.5, j + 0.5, k + 0.5} * kExactCell;
        VelocityGrid::TraceBack(field, p, static_cast<float>(-kStep), 1, false);
        Vec3D<double> q = p * (1.0 / kExactCell);
        for (int a = 0; a < 3; ++a) q[a] = std::clamp(q[a], 1.0, g.Resolution()[a] - 1.0) - 0.5;
        double lo, hi;
        b.source->CornerMinMax(q.x, q.y, q.z, lo, hi);
        ASSERT_EQ(scratch[0]->At(i, j, k), lo);
        ASSERT_EQ(scratch[1]->At(i, j, k), hi);
        ASSERT_GE(g.At(i, j, k), lo);
        ASSERT_LE(g.At(i, j, k), hi);
        ++checked;
      }
  EXPECT_EQ(checked, 22 * 22 * 22);
  for (DGrid*& s : scratch) gDelete(s);
}

// Gamma 1 and no value everywhere but cell (2, 2, 2): gamma 2 holding 4.
void OneFullerCell(DGrid& values, DGrid& gamma) {
  values.Fill(0.0);
  gamma.Fill(1.0);
  gamma.At(2, 2, 2) = 2.0;
  values.At(2, 2, 2) = 4.0;
}

TEST(ContributionAdvection, DiffusionSweepsMoveValueWithGammaAlongEachLine) {
  Bench b(2, 6);
  DGrid& values = *b.destination;
  DGrid& gamma = *b.weightB;
  // One line along x with a fuller cell: half the gamma difference, and that share of the value,
  // moves on to the next cell as the sweep walks the line.
  OneFullerCell(values, gamma);
  DGrid* write = DGrid::NewScratch(&gamma, 30);
  DiffuseGammaSweepProcessor sweep(0, &values, &gamma, write);
  RunProcessorPass(b.runner, sweep, DiffuseGammaSweepProcessor::SlabAxis(0));
  // Pair (1,2): from 2 to 1, d = 0.5, t = 4 x 0.5 / 2 = 1. Pair (2,3): from 2 to 3, d = 0.5,
  // t = 3 x 0.5 / 2 = 0.75.
  EXPECT_EQ(values.At(1, 2, 2), 1.0);
  EXPECT_EQ(values.At(2, 2, 2), 2.25);
  EXPECT_EQ(values.At(3, 2, 2), 0.75);
  EXPECT_EQ(write->At(1, 2, 2), 1.5);
  EXPECT_EQ(write->At(2, 2, 2), 1.0);
  EXPECT_EQ(write->At(3, 2, 2), 1.5);
  EXPECT_EQ(Total(values), 4.0);
  gDelete(write);
  // Each line stays with one worker: slabs are cut across the sweep.
  EXPECT_NE(DiffuseGammaSweepProcessor::SlabAxis(0), 0);
  EXPECT_NE(DiffuseGammaSweepProcessor::SlabAxis(1), 1);
  EXPECT_NE(DiffuseGammaSweepProcessor::SlabAxis(2), 2);
}

// One round of the three sweeps by hand: a cell of gamma 2 holding 4 among cells of gamma 1
// holding nothing, on a 6^3 grid whose interior is [1, 5). Along x it hands 1 to the cell before
// and 0.75 to the cell after (gamma 1.5 each); along y each of those hands 1/6 of its value on
// either way (gamma 1.25); along z those hand 0.1 and 0.09 of theirs. gamma0 is only read,
// gamma2 holds the round after two sweeps, gamma1 its end. A solid cell after the fuller one takes
// part in no pair: its value and gamma stay and the fuller cell keeps what it would have handed on.
TEST(ContributionAdvection, ThreeSweepsOfOneRoundByHand) {
  struct Cell {
    VecInt3D c;
    double value, gamma2, gamma1;
  };
  struct Case {
    const char* name;
    bool solid;  // cell (3, 2, 2)
    std::vector<Cell> cells;
  };
  const double v1 = 1.0 / 6.0;  // (1, 1, 2) after the y sweep
  const Case cases[] = {
      {"one fuller cell",
       false,
       {{{2, 2, 2}, 2.25, 1.0, 1.0},
        {{1, 2, 2}, 25.0 / 36.0, 1.0, 1.0},
        {{3, 2, 2}, 0.75 * 25.0 / 36.0, 1.0, 1.0},
        {{1, 1, 2}, 0.81 * v1, 1.25, 1.0},
        {{1, 1, 1}, 0.1 * v1, 1.0, 1.125},
        {{1, 1, 3}, 0.09 * v1, 1.0, 1.125}}},
      {"a pair with a solid cell moves nothing",
       true,
       {{{3, 2, 2}, 0.0, 1.0, 1.0},
        {{2, 2, 2}, 25.0 / 12.0, 1.0, 1.0},
        {{2, 1, 2}, 0.405, 1.25, 1.0},
        {{2, 1, 1}, 0.05, 1.0, 1.125},
        {{1, 2, 2}, 25.0 / 36.0, 1.0, 1.0}}},
  };
  for (const Case& c : cases) {
    Bench b(2, 6);
    DGrid& values = *b.destination;
    DGrid& gamma0 = *b.weightB;
    OneFullerCell(values, gamma0);
    DGrid* gamma1 = DGrid::NewScratch(&gamma0, 30);
    DGrid* gamma2 = DGrid::NewScratch(&gamma0, 30);
    std::vector<std::uint8_t> solid(std::size_t(values.count), 0);
    solid[std::size_t(values.Index(3, 2, 2))] = 1;
    ASSERT_TRUE(DiffuseGammaSweeps(&values, &gamma0, gamma1, gamma2, b.runner, c.solid ? solid.data() : nullptr));
    for (const Cell& cell : c.cells) {
      const VecInt3D& i = cell.c;
      EXPECT_DOUBLE_EQ(values.At(i.x, i.y, i.z), cell.value) << c.name << " " << i.x << i.y << i.z;
      EXPECT_DOUBLE_EQ(gamma2->At(i.x, i.y, i.z), cell.gamma2) << c.name << " " << i.x << i.y << i.z;
      EXPECT_DOUBLE_EQ(gamma1->At(i.x, i.y, i.z), cell.gamma1) << c.name << " " << i.x << i.y << i.z;
    }
    EXPECT_EQ(gamma0.At(2, 2, 2), 2.0) << c.name;
    EXPECT_NEAR(Total(values), 4.0, 1e-15) << c.name;
    // A gamma grid of another size: false, nothing moved.
    DGrid other(VecInt3D{3, 3, 3}, Vec3D<double>{0.3, 0.3, 0.3}, 0.1f, 30, Vec3D<double>{});
    const std::vector<double> before = Cells(values);
    EXPECT_FALSE(DiffuseGammaSweeps(&values, &gamma0, gamma1, &other, b.runner));
    EXPECT_EQ(Cells(values), before) << c.name;
    gDelete(gamma1);
    gDelete(gamma2);
  }
}

// The levelling moves value in place as a sweep walks a line, so one sweep can carry it several
// cells on, as far as the border layer, whose cells pair with their inner neighbour. Nothing is
// lost on the way: the whole grid's total, border included, stays; only the channel's clearing of
// its border layer afterwards takes what arrived there.
TEST(ContributionAdvection, LevellingCarriesValueToTheBorderAndKeepsTheWholeTotal) {
  Bench b(3, 10);
  DGrid& values = *b.destination;
  DGrid& gamma = *b.weightB;
  values.Fill(0.0);
  // Gamma falling along +x on every line: each pair hands half its difference onwards.
  FillGrid(gamma, [](std::int32_t i, auto, auto) { return 2.0 - 0.2 * i; });
  for (std::int32_t k = 1; k < 9; ++k)
    for (std::int32_t j = 1; j < 9; ++j) values.At(1, j, k) = 1.0 + Hash(1, j, k);
  const double total = Total(values);
  auto borderShare = [&] {
    double sum = 0.0;
    for (std::int32_t k = 0; k < 10; ++k)
      for (std::int32_t j = 0; j < 10; ++j) sum += values.At(9, j, k);
    return sum / total;
  };
  DGrid* write = DGrid::NewScratch(&gamma, 30);
  DiffuseGammaSweepProcessor sweep(0, &values, &gamma, write);
  RunProcessorPass(b.runner, sweep, DiffuseGammaSweepProcessor::SlabAxis(0));
  gDelete(write);
  // One sweep from x = 1 reaches the border layer x = 9, eight cells on (a sweep from a copy of the
  // values would move them one cell).
  EXPECT_GT(borderShare(), 0.0);
  EXPECT_NEAR(Total(values), total, 1e-14 * total);
  // Seven rounds along every axis: the total stays with the border layer holding more of it.
  const double afterOneSweep = borderShare();
  ASSERT_TRUE(DiffuseGamma(7, &values, &gamma, b.runner));
  EXPECT_GT(borderShare(), afterOneSweep);
  EXPECT_NEAR(Total(values), total, 1e-14 * total);
  for (std::int64_t i = 0; i < values.count; ++i) ASSERT_GE(values.cells[i], 0.0);
}

// A workspace kept from step to step and the coloured accumulation passes: three steps of a flow
// that reaches several layers along z give the same grids as fresh work grids, and the same for
// 1, 2, 3 and 8 workers.
TEST(ContributionAdvection, AKeptWorkspaceGivesTheSameStepsForAnyWorkerCount) {
  constexpr std::int32_t kCells = 24;
  std::vector<std::vector<double>> first;
  for (const LONG workers : {1, 2, 3, 8}) {
    Bench b(workers, kCells);
    b.Rotate(8.0);
    // Up on one side, down on the other: up to about four layers a step.
    const double c = 0.5 * kCells * kExactCell;
    VelocityChannel& v = *b.Velocity();
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)})
      FillGrid(*g, [&](std::int32_t i, auto, auto) { return 10.0 * ((i + 0.5) * kExactCell - c); });
    FillGrid(*b.source, [](auto i, auto j, auto k) { return Hash(i, j, k); });
    DGrid* fresh = DGrid::Clone(*b.destination);
    DGrid* freshB = DGrid::Clone(*b.weightB);
    ContributionWorkspace work;
    std::vector<std::vector<double>> grids;
    for (int step = 0; step < 3; ++step) {
      ASSERT_TRUE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA, fresh, freshB,
                                          nullptr, nullptr, b.runner));
      ASSERT_TRUE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA, b.destination,
                                          b.weightB, nullptr, nullptr, b.runner, &work));
      EXPECT_GE(work.contributions->BackwardReach(), 3);
      EXPECT_GE(work.contributions->ForwardReach(), 3);
      EXPECT_EQ(Cells(*b.destination), Cells(*fresh)) << "step " << step;
      EXPECT_EQ(Cells(*b.weightB), Cells(*freshB)) << "step " << step;
      grids.push_back(Cells(*b.destination));
      grids.push_back(Cells(*b.weightB));
      b.source->CopyCells(*b.destination);
    }
    gDelete(fresh);
    gDelete(freshB);
    if (first.empty()) first = grids;
    for (std::size_t g = 0; g < grids.size(); ++g) EXPECT_EQ(grids[g], first[g]) << workers << " workers, grid " << g;
  }
}

// Departure points far outside the grid, or not numbers at all, are clamped into it: every
// record stays within the grid, also for a face layout whose samples sit on the cell's low side,
// and also without a solid level set (which otherwise keeps traced points a cell inside).
TEST(ContributionAdvection, WildVelocitiesKeepEveryRecordInsideTheGrid) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Vec3D<double> cellsPerStep;
    std::int32_t layout;
  };
  const Case cases[] = {
      {"far beyond the high sides", {-40.0, -40.0, -40.0}, 60},
      {"far beyond the low sides", {40.0, 40.0, 40.0}, 60},
      {"x-face layout beyond the high side", {-40.0, 0.0, 0.0}, 0},
      {"not a number", {nan, nan, nan}, 60},
  };
  for (const Case& c : cases)
  for (const bool solids : {true, false}) {
    Bench b;
    if (!solids) b.Boundary()->GetLevelSet().FreeData(true);
    b.Solver().SetUniformVelocity(c.cellsPerStep);
    b.source->layout = c.layout;
    FillGrid(*b.source, [](auto i, auto j, auto k) { return Hash(i, j, k); });
    Records r(b);
    // Interior records (border cells gather from themselves alone and are never read around).
    const DGrid& g = *b.source;
    auto inside = [&](std::int32_t i, std::int32_t j, std::int32_t k) {
      return i >= 0 && j >= 0 && k >= 0 && i + 1 < g.nx && j + 1 < g.ny && k + 1 < g.nz;
    };
    for (std::int32_t k = 1; k < g.nz - 1; ++k)
      for (std::int32_t j = 1; j < g.ny - 1; ++j)
        for (std::int32_t i = 1; i < g.nx - 1; ++i) {
          const ContributionCoefficients& rec = r.contributions->At(i, j, k);
          ASSERT_TRUE(inside(rec.i, rec.j, rec.k)) << c.name;
          const ForwardContribution* f = rec.forward;
          ASSERT_TRUE(!f || inside(f->i, f->j, f->k)) << c.name;
        }
    ASSERT_TRUE(b.Advect()) << c.name;
    for (std::int64_t i = 0; i < b.destination->count; ++i) ASSERT_TRUE(std::isfinite(b.destination->cells[i])) << c.name;
  }
}

TEST(ContributionAdvection, MissingOrMismatchedGridsLeaveTheDestinationAlone) {
  Bench b;
  b.destination->Fill(7.0);
  DGrid small(VecInt3D{4, 4, 4}, Vec3D<double>{0.5, 0.5, 0.5}, 0.125f, 60, Vec3D<double>{});
  EXPECT_FALSE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), nullptr, b.weightA, b.destination,
                                       b.weightB, nullptr, nullptr, b.runner));
  EXPECT_FALSE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, &small, b.destination,
                                       b.weightB, nullptr, nullptr, b.runner));
  DGrid* scratch[6] = {};
  EXPECT_FALSE(AdvectMcCormackWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA,
                                                b.destination, b.runner, scratch));
  for (std::int64_t i = 0; i < b.destination->count; ++i) ASSERT_EQ(b.destination->cells[i], 7.0);
}

}  // namespace

// Content on the outermost layer, there from the start or carried there by the flow: border cells
// keep it and interior cells draw on it, each with its share of the cell's beta, so no step makes
// or loses any. Many steps, the same grids for 1, 2, 3 and 8 workers.
TEST(ContributionAdvection, TheTotalHoldsWithContentOnTheBorderLayer) {
  constexpr std::int32_t kCells = 20;
  constexpr int kSteps = 24;
  const double c = 0.5 * kCells * kExactCell;
  struct Case {
    const char* name;
    double u;      // a uniform x velocity, or 0 for the rotation
    bool border;   // the source holds values on its outermost layer too
  };
  const Case cases[] = {
      {"a blob turned through the outer layers", 0.0, false},
      {"values everywhere, turned", 0.0, true},
      {"values everywhere, drawn in from the low x border", 2.0 * kExactCell / kStep, true},
  };
  for (const Case& t : cases) {
    std::vector<double> first;
    for (const LONG workers : {1, 2, 3, 8}) {
      Bench b(workers, kCells);
      if (t.u == 0.0) {
        b.Rotate(2.0 / (0.4 * kCells * kStep));  // two cells a step at 0.4 of the box from the axis
      } else {
        VelocityChannel& v = *b.Velocity();
        for (int a = 0; a < 3; ++a)
          for (DGrid* g : {v.GetGrid(a), v.GetPreviousGrid(a)}) g->Fill(a == 0 ? t.u : 0.0);
      }
      FillGrid(*b.source, [&](std::int32_t i, std::int32_t j, std::int32_t k) {
        if (t.border) return 1.0 + Hash(i, j, k);
        const double dx = (i + 0.5) * kExactCell - c, dy = (j + 0.5) * kExactCell - 1.6 * c,
                     dz = (k + 0.5) * kExactCell - c;
        return dx * dx + dy * dy + dz * dz < 0.09 * c * c ? 1.0 : 0.0;
      });
      const double start = Total(*b.source);
      ContributionWorkspace work;
      for (int step = 0; step < kSteps; ++step) {
        ASSERT_TRUE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA, b.destination,
                                            b.weightB, nullptr, nullptr, b.runner, &work));
        ASSERT_NEAR(Total(*b.destination), start, 1e-12 * start) << t.name << ", step " << step;
        for (std::int64_t i = 0; i < b.destination->count; ++i) ASSERT_GE(b.destination->cells[i], 0.0) << t.name;
        b.source->CopyCells(*b.destination);
      }
      double outer = 0.0;
      const DGrid& g = *b.destination;
      for (std::int32_t k = 0; k < kCells; ++k)
        for (std::int32_t j = 0; j < kCells; ++j)
          for (std::int32_t i = 0; i < kCells; ++i)
            if (std::min({i, j, k}) == 0 || std::max({i, j, k}) == kCells - 1) outer += g.At(i, j, k);
      EXPECT_GT(outer, 1e-6 * start) << t.name;
      if (first.empty()) first = Cells(*b.destination);
      EXPECT_EQ(Cells(*b.destination), first) << t.name << ", " << workers << " workers";
    }
  }
}

// A closed box: the walls of the solver's boundary make the outer cell layer solid. A swirl in
// the x-y plane that stays inside the walls, divergence-free on the faces, and a blob next to
// the low x wall.
struct ClosedBox {
  static constexpr std::int32_t kCells = 20;
  explicit ClosedBox(LONG workers) : b(workers, kCells) {
    GridBoundary& walls = *b.Boundary();
    walls.MarkVolumeSolids(0, walls.GetSolidGrid()->nz);
    // Face velocities from a stream function that is 0 on the walls (one cell in from the grid's
    // faces), about one and a half cells a step at its fastest.
    const double pi = std::acos(-1.0), n = kCells - 2;
    auto psi = [&](std::int32_t i, std::int32_t j) {
      if (i <= 1 || j <= 1 || i >= kCells - 1 || j >= kCells - 1) return 0.0;
      return 3.0 * std::sin(pi * (i - 1) / n) * std::sin(pi * (j - 1) / n);
    };
    VelocityChannel& v = *b.Velocity();
    for (DGrid* g : {v.GetGrid(0), v.GetPreviousGrid(0)})
      FillGrid(*g, [&](std::int32_t i, std::int32_t j, auto) { return (psi(i, j + 1) - psi(i, j)) / kExactCell; });
    for (DGrid* g : {v.GetGrid(1), v.GetPreviousGrid(1)})
      FillGrid(*g, [&](std::int32_t i, std::int32_t j, auto) { return (psi(i, j) - psi(i + 1, j)) / kExactCell; });
    for (DGrid* g : {v.GetGrid(2), v.GetPreviousGrid(2)}) g->Fill(0.0);
    FillGrid(*b.source, [](std::int32_t i, std::int32_t j, std::int32_t k) {
      const double dx = i + 0.5 - 4.5, dy = j + 0.5 - 10.0, dz = k + 0.5 - 10.0;
      return dx * dx + dy * dy + dz * dz < 9.0 ? 1.0 + Hash(i, j, k) : 0.0;
    });
  }
  static bool Wall(std::int32_t i, std::int32_t j, std::int32_t k) {
    return std::min({i, j, k}) == 0 || std::max({i, j, k}) == kCells - 1;
  }
  Bench b;
};

// No record draws on a solid cell or pushes a share onto one; a solid cell gathers only itself.
TEST(ContributionAdvection, RecordsLeaveSolidCellsOut) {
  ClosedBox box(3);
  Bench& b = box.b;
  Records r(b);
  const DGrid& g = *b.source;
  auto solid = [&](std::int32_t i, std::int32_t j, std::int32_t k) {
    return IsInsideSolidLevelset(b.Boundary(), Vec3D<double>{i + 0.5, j + 0.5, k + 0.5}, &g, false);
  };
  auto corner = [](const auto& rec, int w) { return VecInt3D(rec.i + (w >> 2 & 1), rec.j + (w >> 1 & 1), rec.k + (w & 1)); };
  int nearWall = 0, forward = 0;
  for (std::int32_t k = 1; k < g.nz - 1; ++k)
    for (std::int32_t j = 1; j < g.ny - 1; ++j)
      for (std::int32_t i = 1; i < g.nx - 1; ++i) {
        ASSERT_FALSE(solid(i, j, k));
        const ContributionCoefficients& rec = r.contributions->At(i, j, k);
        for (int w = 0; w < 8; ++w) {
          const VecInt3D c = corner(rec, w);
          if (ClosedBox::Wall(c.x, c.y, c.z)) ++nearWall;
          if (rec.weights[w] != 0.0) {
            ASSERT_FALSE(solid(c.x, c.y, c.z)) << i << "," << j << "," << k << " corner " << w;
          }
        }
        if (const ForwardContribution* f = rec.forward) {
          ++forward;
          for (int w = 0; w < 8; ++w) {
            const VecInt3D c = corner(*f, w);
            if (f->weights[w] != 0.0) {
              ASSERT_FALSE(solid(c.x, c.y, c.z)) << i << "," << j << "," << k << " corner " << w;
            }
          }
        }
      }
  EXPECT_GT(nearWall, 100);
  EXPECT_GT(forward, 100);
  EXPECT_EQ(VecInt3D(r.contributions->At(0, 5, 5).i, r.contributions->At(0, 5, 5).j, r.contributions->At(0, 5, 5).k),
            VecInt3D(0, 5, 5));
}

// The channel clears its outer layer after every step; in a closed box that layer is the wall, and
// nothing the scheme does may reach it: the total holds to round-off step by step while the blob
// swirls along the walls, with the same grids for 1, 2, 3 and 8 workers and whichever chunk of a
// pass (the solid marks and the levelling sweeps among them) is taken first.
TEST(ContributionAdvection, AClosedBoxKeepsItsTotalWhileTheWallsAreCleared) {
  constexpr int kSteps = 8;
  const struct {
    LONG workers;
    ChunkOrder order;
  } runs[] = {{1, ChunkOrder::Rising},  {2, ChunkOrder::Rising},   {3, ChunkOrder::Rising}, {8, ChunkOrder::Rising},
              {3, ChunkOrder::Falling}, {3, ChunkOrder::Shuffled}, {8, ChunkOrder::Shuffled}};
  std::vector<double> first;
  for (const auto& [workers, order] : runs) {
    SetChunkOrder(order);
    ClosedBox box(workers);
    Bench& b = box.b;
    ContributionWorkspace work;
    double reached = 0.0;  // the largest share next to the walls
    for (int step = 0; step < kSteps; ++step) {
      const double before = Total(*b.source);
      ASSERT_TRUE(AdvectWithContributions(kStep, 1, b.Velocity(), b.Boundary(), b.source, b.weightA, b.destination,
                                          b.weightB, nullptr, nullptr, b.runner, &work));
      DGrid& g = *b.destination;
      double nearWalls = 0.0;
      for (std::int32_t k = 0; k < g.nz; ++k)
        for (std::int32_t j = 0; j < g.ny; ++j)
          for (std::int32_t i = 0; i < g.nx; ++i) {
            double& v = g.At(i, j, k);
            ASSERT_GE(v, 0.0);
            if (ClosedBox::Wall(i, j, k)) {
              v = 0.0;  // as the channel does
            } else if (std::min({i, j, k}) == 1 || std::max({i, j, k}) == ClosedBox::kCells - 2) {
              nearWalls += v;
            }
          }
      reached = std::max(reached, nearWalls / before);
      ASSERT_NEAR(Total(g), before, 1e-12 * before) << workers << " workers, step " << step;
      b.source->CopyCells(g);
    }
    SetChunkOrder(ChunkOrder::Rising);
    EXPECT_GT(reached, 0.01);
    if (first.empty()) first = Cells(*b.destination);
    EXPECT_EQ(Cells(*b.destination), first) << workers << " workers, order " << int(order);
  }
}

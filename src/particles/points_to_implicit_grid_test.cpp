/*
 * Checks the implicit grid fills and the point sampling against values worked out by hand from the
 * weight formulas. Each test emits particles into the one cell of a fresh factory, builds a field
 * or sampler over them, sets its public settings and only then fills or samples, because a fill
 * reads the settings current at that moment. Nodes no particle reaches keep the value the grid was
 * built with, so equality with `kFar` stands for "not written". The remaining tests compare two
 * routes to one result: serial and threaded fills, an original and its copy, cached and uncached
 * properties.
 */
#include "particles/points_to_implicit_grid.h"

#include "particles/particle_factory.h"
#include "particles/particle_test_fixture.h"
#include "particles/property_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// `MakeField` passes this as the size on all three axes, so it is also what its grids hold before
// a fill.
constexpr double kFar = 4.0;  // largest extent of the test grid's size

// A factory whose particles sit at the given positions, with particle spacing `cell`.
std::unique_ptr<ParticleFactory> MakeFactory(const std::vector<Vec3D<double>>& positions, float cell = 0.5f) {
  // Everything goes into cell 0, the first cell, which is the one the tree is built over. Emission
  // follows the order of `positions`, so particle i is `positions[i]`, and the tests address
  // particles by that index.
  auto f = std::make_unique<ParticleFactory>();
  f->ResizeCells(1, false);
  f->Regrid(VecInt3D{1, 1, 1}, Vec3D<double>(1, 1, 1), cell, Vec3D<double>());
  for (const auto& p : positions) {
    BaseParticleData record;
    record.position = p;
    f->Emit(record, 0);
  }
  return f;
}

// A 4 x 4 x 4 cell grid of unit cells at the origin: nodes at integer positions 0 to 4.
std::unique_ptr<PointsToImplicitGrid> MakeField(const ParticleFactory& f, std::int32_t workers = 1,
                                                const KdPointFilter* filter = nullptr) {
  // The leading arguments after the filter are count and start: the whole first cell from index 0.
  // With a spacing of 1.0 a node's index is also its position, so node (2, 2, 2) lies at (2, 2,
  // 2). A query returns at most 72 neighbours, which tests comparing against hand sums have to
  // stay under.
  return std::make_unique<PointsToImplicitGrid>(&f, filter, f.LiveCount(), 0, VecInt3D{4, 4, 4},
                                                Vec3D<double>(kFar, kFar, kFar), 1.0, Vec3D<double>(), 16, workers,
                                                72, ParticlePropertyId::Position);
}

// The expected weight of the surface mode, from a squared distance. s is already (d / h)^2, so
// squaring it again gives the fourth power of d / h: for d2 = 1 and h = 1.5, s = 0.444, s * s =
// 0.198 and the weight is 0.802^3 = 0.517. The point samplers and mode 1 use (1 - d^2)^3 forms
// instead, so this helper does not fit them.
double Built(double d2, double h) {
  const double s = d2 / (h * h);
  return s < 1.0 ? std::pow(1.0 - s * s, 3) : 0.0;
}

// Copies the values out, so a result can still be compared after its field is destroyed.
std::vector<double> Cells(const EGrid<double, double>& g) { return std::vector<double>(g.cells, g.cells + g.count); }

// Cells and nodes differ by one per axis: 4 x 2 x 3 cells give 5 x 3 x 4 nodes. The size (2.0,
// 1.0, 1.5) divided by those cells is 0.5 on each axis, and its largest component, 2.0, is both
// the starting value of the nodes and the bound of the value range.
TEST(PointsToImplicitGrid, PlacesResolutionPlusOneNodesAtTheLargestExtent) {
  auto f = MakeFactory({});
  PointsToImplicitGrid field(f.get(), nullptr, 0, 0, VecInt3D{4, 2, 3}, Vec3D<double>(2.0, 1.0, 1.5), 0.5,
                             Vec3D<double>(-1, 0, 1), 16, 3, 72, ParticlePropertyId::Position);
  ASSERT_TRUE(field.HasGrid());
  EXPECT_EQ(field.GetGrid()->Resolution(), (VecInt3D{5, 3, 4}));
  EXPECT_EQ(field.GetGrid()->placement.spacing, Vec3D<double>(0.5, 0.5, 0.5));
  EXPECT_EQ(field.GetGrid()->minValue, -2.0);
  EXPECT_EQ(field.GetGrid()->maxValue, 2.0);
  for (double v : Cells(*field.GetGrid())) EXPECT_EQ(v, 2.0);
  EXPECT_TRUE(field.Fill(nullptr)) << "no particles: nothing changes, no break";
  for (double v : Cells(*field.GetGrid())) EXPECT_EQ(v, 2.0);
}

// The node values a small fixture gives, against the rules written out by hand. rp = 0.5 (cell
// 0.5, scale 1), h = 1.5 (factor 3).
TEST(PointsToImplicitGrid, SurfaceDistanceCases) {
  struct Case {
    const char* name;
    std::vector<Vec3D<double>> particles;
    std::int32_t minimum;
    VecInt3D node;
    double expected;
  };
  const double rp = 0.5, h = 1.5;
  const Vec3D<double> a(2.2, 2.0, 2.0), b(2.0, 3.0, 2.0);
  // Squared distances from node (2, 2, 2): a is 0.2 away, b is 1.0 away. The weights are about
  // 0.999 and 0.517, which puts the centre c near (2.132, 2.341, 2), 0.366 from the node, so the
  // two-particle case expects about -0.134.
  const double wa = Built(0.04, h), wb = Built(1.0, h);
  const Vec3D<double> c = (wa * a + wb * b) / (wa + wb);
  // The last case lists b before a, so the nearest particle has to be found by distance and not by
  // emission order.
  const std::vector<Case> cases = {
      {"beyond h keeps m", {Vec3D<double>(0.1, 0.1, 0.1)}, 1, {4, 4, 4}, kFar},
      {"one particle: |p - x| - rp", {a}, 1, {2, 2, 2}, 0.2 - rp},
      {"one particle outside its sphere", {Vec3D<double>(2.0, 2.0, 3.2)}, 1, {2, 2, 2}, 1.2 - rp},
      {"two: weighted centre, weight (1 - s^2)^3 with s = d^2 / h^2", {a, b}, 1, {2, 2, 2},
       Length(Vec3D<double>(2, 2, 2) - c) - rp},
      {"minimum 3 with two in range uses the nearest", {b, a}, 3, {2, 2, 2}, 0.2 - rp},
  };
  for (const Case& k : cases) {
    auto f = MakeFactory(k.particles);
    auto field = MakeField(*f);
    field->radiusFactor = 3.0;
    field->minimumNeighbours = k.minimum;
    ASSERT_TRUE(field->Fill(nullptr));
    EXPECT_NEAR(field->GetGrid()->At(k.node.x, k.node.y, k.node.z), k.expected, 1e-12) << k.name;
  }
}

// Nodes are skipped without a query only where no particle can be within h: particles outside the
// grid, on cell corners or not numbers included, every node with a particle within h gets a value
// and every other keeps m, for every mode.
TEST(PointsToImplicitGrid, ExactlyTheNodesWithinHOfAParticleChange) {
  // In order: beside the grid, beyond two of its faces, exactly on a node, on a grid edge halfway
  // between two nodes, and not a number. The last one has a NaN distance to every node, and since
  // NaN < h is false it never counts as reached.
  std::vector<Vec3D<double>> cloud = {Vec3D<double>(-0.7, 2.0, 2.0), Vec3D<double>(5.2, 4.9, -0.3),
                                      Vec3D<double>(1.0, 1.0, 1.0), Vec3D<double>(3.0, 0.0, 2.5),
                                      Vec3D<double>(NAN, 1.0, 1.0)};
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 5.0);
  for (int i = 0; i < 6; ++i) cloud.emplace_back(u(gen), u(gen), u(gen));
  auto f = MakeFactory(cloud);
  // With rp = 0.5 these give h = 0, 0.2, 0.5, 0.9995, 1 and 1.5. At h = 0 even the node under the
  // particle at (1, 1, 1) stays untouched, because the test is a strict d < h. The values 0.5 and
  // 1 hit distances exactly: (3, 0, 2.5) lies 0.5 from two nodes, and (1, 1, 1) lies 1 from its
  // neighbouring nodes. Those must stay unreached, while 1.999 sits just under such a limit.
  for (double factor : {0.0, 0.4, 1.0, 1.999, 2.0, 3.0}) {
    for (std::int32_t mode : {0, 1, 2}) {
      // A new field for every combination: a fill leaves unreached nodes as they are, so values
      // from an earlier, larger h would survive.
      auto field = MakeField(*f);
      field->radiusFactor = factor;
      field->mode = mode;
      field->Fill(nullptr);
      const double h = 0.5 * factor;
      for (int k = 0; k <= 4; ++k)
        for (int j = 0; j <= 4; ++j)
          for (int i = 0; i <= 4; ++i) {
            bool reached = false;
            for (const auto& x : cloud) reached = reached || Length(x - Vec3D<double>(i, j, k)) < h;
            // A mode-2 node whose neighbours weigh nothing answers 0, never m.
            EXPECT_EQ(field->GetGrid()->At(i, j, k) != kFar, reached)
                << "factor " << factor << " mode " << mode << " node " << i << " " << j << " " << k;
          }
    }
  }
}

TEST(PointsToImplicitGrid, DeepInsideAUniformBlockIsNearMinusRp) {
  std::vector<Vec3D<double>> block;
  // 17 steps of 0.25 span 0 to 4, so every grid node coincides with a particle. Multiples of 0.25
  // are exact in binary, which keeps the neighbourhoods truly symmetric.
  for (int z = 0; z <= 16; ++z)
    for (int y = 0; y <= 16; ++y)
      for (int x = 0; x <= 16; ++x) block.emplace_back(x * 0.25, y * 0.25, z * 0.25);
  auto f = MakeFactory(block, 0.25f);
  auto field = MakeField(*f);
  // h = 0.25 * 2 = 0.5, so the particles two steps away along an axis lie at exactly h and weigh
  // nothing. What remains is one step each way, 3 * 3 * 3 = 27. Their offsets cancel, the weighted
  // centre falls on the node, and 0 - rp = -0.25.
  field->radiusFactor = 2.0;  // 27 neighbours: the whole symmetric neighbourhood, under the limit
  field->Fill(nullptr);
  // Nodes on the lattice are the centre of a symmetric neighbourhood: exactly -rp.
  EXPECT_NEAR(field->GetGrid()->At(2, 2, 2), -0.25, 1e-12);
  EXPECT_NEAR(field->GetGrid()->At(1, 2, 3), -0.25, 1e-12);
  // A corner node sees a lopsided neighbourhood: its centre moves inwards.
  EXPECT_GT(field->GetGrid()->At(0, 0, 0), -0.25);
}

// Compares whole grids exactly, so it also requires that a refinement without effect leaves no
// rounding difference behind.
TEST(PointsToImplicitGrid, RefineAtOrAboveTheHighThresholdEqualsNone) {
  std::vector<Vec3D<double>> cloud;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(1.0, 3.0);
  for (int i = 0; i < 300; ++i) cloud.emplace_back(u(gen), u(gen), u(gen));
  auto f = MakeFactory(cloud);
  auto plain = MakeField(*f);
  plain->radiusFactor = 3.0;
  plain->Fill(nullptr);
  auto refined = MakeField(*f);
  refined->radiusFactor = 3.0;
  refined->refine = true;
  refined->highThreshold = 1e-9;  // every weight sum reaches it
  refined->Fill(nullptr);
  EXPECT_EQ(Cells(*plain->GetGrid()), Cells(*refined->GetGrid()));
  // Below the threshold the correction takes hold and only moves the surface inwards or outwards
  // by the factor on r.
  auto low = MakeField(*f);
  low->radiusFactor = 3.0;
  low->refine = true;
  // A built-in weight is at most 1, so 300 particles can never sum to 1e9: every refined node
  // stays below the high threshold and is open to correction.
  low->highThreshold = 1e9;
  low->Fill(nullptr);
  EXPECT_NE(Cells(*plain->GetGrid()), Cells(*low->GetGrid()));
  // Equal thresholds leave no band to scale by: no correction rather than an infinite one.
  auto flat = MakeField(*f);
  flat->radiusFactor = 3.0;
  flat->refine = true;
  flat->highThreshold = flat->lowThreshold = 1e9;
  flat->Fill(nullptr);
  EXPECT_EQ(Cells(*plain->GetGrid()), Cells(*flat->GetGrid()));
}

// Exact equality can hold only if a node's value does not depend on which slot queried it or on
// which nodes were filled before it.
TEST(PointsToImplicitGrid, SlabsOnWorkersEqualTheSerialFillBitForBit) {
  std::vector<Vec3D<double>> cloud;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(0.5, 3.5);
  for (int i = 0; i < 500; ++i) cloud.emplace_back(u(gen), u(gen), u(gen));
  auto f = MakeFactory(cloud);
  for (std::int32_t mode : {0, 1, 2}) {
    auto serial = MakeField(*f);
    serial->radiusFactor = 2.0;
    serial->mode = mode;
    serial->Fill(nullptr);
    for (std::int32_t workers : {1, 2, 3, 5}) {
      auto field = MakeField(*f, workers);
      field->radiusFactor = 2.0;
      field->mode = mode;
      EXPECT_EQ(field->GetTree().GetThreadCount(), workers + 1) << "a slot beyond the workers' for Fill";
      ASSERT_TRUE(particletest::RunOnWorkers(workers, [&](LONG w) {
        ImplicitGridWork work;
        // The index selects the tree slot, so two workers running at once must not share one.
        work.threadIndex = w;
        work.end = field->GetGrid()->Resolution();
        // `end.z` still holds the full node count here and is overwritten on the next line, so the
        // order matters. With 5 node layers and 3 workers the slabs are [0, 1), [1, 3) and [3, 5):
        // they meet without overlap, and each node is written once.
        work.begin.z = w * work.end.z / workers;
        work.end.z = (w + 1) * work.end.z / workers;
        field->FillRange(work);
      }));
      EXPECT_EQ(Cells(*serial->GetGrid()), Cells(*field->GetGrid())) << mode << " " << workers;
    }
  }
}

TEST(PointsToImplicitGrid, ACopyOwnsItsTreeAndGrid) {
  auto f = MakeFactory({Vec3D<double>(2.2, 2, 2), Vec3D<double>(2, 3, 2)});
  auto original = MakeField(*f, 2);
  // Both settings differ from their defaults (1.0 and false), so finding them in the copy shows
  // that they were carried over.
  original->radiusFactor = 3.0;
  original->refine = true;
  // Copied before any fill, so the copy has to compute its values from its own tree instead of
  // inheriting finished ones.
  PointsToImplicitGrid copy(*original);
  EXPECT_NE(copy.GetTree().GetPointRecords(), original->GetTree().GetPointRecords());
  EXPECT_NE(copy.GetTree().GetPositions(), original->GetTree().GetPositions());
  EXPECT_NE(copy.GetGrid(), original->GetGrid());
  EXPECT_EQ(copy.radiusFactor, 3.0);
  EXPECT_TRUE(copy.refine);
  original->Fill(nullptr);
  const std::vector<double> expected = Cells(*original->GetGrid());
  // The original goes before the copy fills: a tree or grid shared between them would be gone by
  // now. The factory `f` has to stay, since a field only points to it.
  original.reset();
  copy.Fill(nullptr);
  EXPECT_EQ(Cells(*copy.GetGrid()), expected);
}

// With a filter the tree numbers only the marked particles; what is read of a neighbour (its mass
// here) must still be that neighbour's.
TEST(PointsToImplicitGrid, FilteredNeighboursReadTheirOwnParticles) {
  auto f = MakeFactory({Vec3D<double>(0.2, 0.2, 0.2), Vec3D<double>(2.2, 2, 2), Vec3D<double>(2, 2.9, 2)});
  // Particle 0 stays out of the tree, which shifts the numbering: tree index 0 is particle 1 and
  // tree index 1 is particle 2. Reading a mass by tree index directly would pick up 1000 for the
  // first neighbour and 1 for the second.
  TolumParticle* skipped = f->GetParticle(0);
  f->GetParticle(1)->flags |= ParticleFlag::Surface;
  f->GetParticle(2)->flags |= ParticleFlag::Surface;
  skipped->flags &= ~ParticleFlag::Surface;
  f->GetParticle(1)->SetScalar(1.0, ParticlePropertyId::Mass);
  f->GetParticle(2)->SetScalar(3.0, ParticlePropertyId::Mass);
  skipped->SetScalar(1000.0, ParticlePropertyId::Mass);
  KdPointFilter filter;
  // Equals the number of particles flagged above.
  filter.count = 2;
  filter.particles = f.get();
  auto field = MakeField(*f, 1, &filter);
  field->radiusFactor = 3.0;
  field->massWeighting = true;
  EXPECT_EQ(field->ParticleOfTreeIndex(0), f->GetParticle(1));
  EXPECT_EQ(field->ParticleOfTreeIndex(1), f->GetParticle(2));
  EXPECT_EQ(field->ParticleOfTreeIndex(2), nullptr);
  field->Fill(nullptr);
  const Vec3D<double> a(2.2, 2, 2), b(2, 2.9, 2);
  // Mass multiplies the distance weight: 0.999 * 1 and 0.659 * 3 = 1.978. The centre is pulled
  // towards the heavier b, to about (2.067, 2.598, 2), and the node ends up outside the surface at
  // about 0.102.
  const double wa = Built(0.04, 1.5) * 1.0, wb = Built(0.81, 1.5) * 3.0;
  const Vec3D<double> c = (wa * a + wb * b) / (wa + wb);
  EXPECT_NEAR(field->GetGrid()->At(2, 2, 2), Length(Vec3D<double>(2, 2, 2) - c) - 0.5, 1e-12);
  // Particle 0 is only 0.35 from this node, well inside h = 1.5, so it would have changed the
  // value had it been in the tree.
  EXPECT_EQ(field->GetGrid()->At(0, 0, 0), kFar) << "the unmarked particle is not in the tree";
}

TEST(PointsToImplicitGrid, EstimateModesAndUnknownModes) {
  auto f = MakeFactory({Vec3D<double>(2.2, 2, 2)});
  struct Case {
    std::int32_t mode;
    double expected;
  };
  // rp = 0.5, h = 1.5; the node (2, 2, 2) lies 0.2 from the particle.
  const double sph = 0.5 - std::pow(1.0 - 0.04, 3);
  // In mode 2 a single neighbour is its own weighted mean whatever its weight, so the offset 0.2
  // survives unchanged and the answer is -0.3.
  const std::vector<Case> cases = {
      {1, sph * 0.5},                     // the SPH field times the factory's cell size
      {2, std::min(0.2, 0.5) - 0.5},      // one neighbour: its own offset
      {3, kFar},                          // fills nothing
      {-1, kFar},
  };
  for (const Case& k : cases) {
    auto field = MakeField(*f);
    field->radiusFactor = 3.0;
    field->mode = k.mode;
    field->Fill(nullptr);
    EXPECT_NEAR(field->GetGrid()->At(2, 2, 2), k.expected, 1e-12) << k.mode;
  }
}

TEST(InplaceParticlePropertySph, PointQueries) {
  auto f = MakeFactory({Vec3D<double>(0, 0, 0), Vec3D<double>(0.5, 0, 0)});
  f->GetParticle(0)->SetScalar(2.0, ParticlePropertyId::Density);
  f->GetParticle(1)->SetScalar(4.0, ParticlePropertyId::Density);
  Inplace_ParticleProperty_sph field(f.get(), nullptr, 2, 0, 16, 1, 8, ParticlePropertyId::Position);
  Property<double> density(ParticlePropertyId::Density, 0.0, nullptr, nullptr);
  const Vec3D<double> p(0.1, 0, 0);
  // The samplers weigh by (1 - (d / R)^2)^3. With R = 1 the particles are 0.1 and 0.4 away, giving
  // 0.970 and 0.593, so the density sample is about 2.758, closer to the nearer particle's 2 than
  // the plain mean of 3.
  const double wa = std::pow(1.0 - 0.01, 3), wb = std::pow(1.0 - 0.16, 3);
  EXPECT_NEAR(field.SampleScalar(p, density, 1.0, 0), (wa * 2.0 + wb * 4.0) / (wa + wb), 1e-12);
  // Same weights, but the averaged quantity is 1 - d / R: 0.9 and 0.6, about 0.786 together.
  EXPECT_NEAR(field.SampleDensity(p, 1.0, 0), (wa * 0.9 + wb * 0.6) / (wa + wb), 1e-12);
  field.weightedSampling = 0;
  EXPECT_NEAR(field.SampleScalar(p, density, 1.0, 0), 3.0, 1e-12);
  // Two neighbours against a minimum of three. A sample then gives zero, whereas the surface fill
  // falls back to the nearest particle.
  field.minimumNeighbours = 3;
  EXPECT_EQ(field.SampleScalar(p, density, 1.0, 0), 0.0) << "under the minimum";
  Property<Vec3D<double>> velocity(ParticlePropertyId::Velocity, Vec3D<double>(), nullptr, nullptr);
  // Starts non-zero, so the check below passes only if `SampleVector` really writes the zero.
  Vec3D<double> v(9, 9, 9);
  field.SampleVector(v, p, velocity, 1.0, 0);
  EXPECT_EQ(v, Vec3D<double>());
}

TEST(InplaceParticlePropertySph, PlainSamplingCountsEmptySlots) {
  auto f = MakeFactory({Vec3D<double>(0, 0, 0), Vec3D<double>(0.5, 0, 0)});
  f->GetParticle(0)->SetScalar(2.0, ParticlePropertyId::Density);
  Inplace_ParticleProperty_sph field(f.get(), nullptr, 2, 0, 16, 1, 8, ParticlePropertyId::Position);
  field.weightedSampling = 0;
  // The tree keeps the point; the particle behind it is gone.
  TolumParticle* gone = (*f->GetCell(0))[1];
  (*f->GetCell(0))[1] = nullptr;
  Property<double> density(ParticlePropertyId::Density, 0.0, nullptr, nullptr);
  // The empty slot adds nothing to the sum but still counts in the divisor: (2 + 0) / 2 = 1, not
  // 2.
  EXPECT_NEAR(field.SampleScalar(Vec3D<double>(0.1, 0, 0), density, 1.0, 0), 1.0, 1e-12);
  EXPECT_NEAR(field.SampleDensity(Vec3D<double>(0.1, 0, 0), 1.0, 0), 0.9 / 2.0, 1e-12);
  // Cached while the slot is empty, so the copy has to record the particle as missing and keep
  // counting it in the divisor.
  field.CacheScalar(density);
  EXPECT_NEAR(field.SampleScalar(Vec3D<double>(0.1, 0, 0), density, 1.0, 0), 1.0, 1e-12) << "cached";
  (*f->GetCell(0))[1] = gone;
}

// A cached property answers what the particles answer, bit for bit, weighted or plain.
TEST(InplaceParticlePropertySph, CachedScalarsAnswerAsTheParticles) {
  std::vector<Vec3D<double>> at;
  for (int i = 0; i < 40; ++i) at.emplace_back(0.05 * (i % 7), 0.03 * (i % 5), 0.02 * i);
  auto f = MakeFactory(at);
  // Odd particles get no density of their own, so the copy also has to agree with the particles on
  // what the property yields for those.
  for (int i = 0; i < 40; i += 2) f->GetParticle(i)->SetScalar(0.1 * i, ParticlePropertyId::Density);
  // The limit of 64 neighbours exceeds the 40 particles, so no query is cut short.
  Inplace_ParticleProperty_sph field(f.get(), nullptr, 40, 0, 16, 1, 64, ParticlePropertyId::Position);
  Property<double> density(ParticlePropertyId::Density, 0.5, nullptr, nullptr);
  for (std::int32_t weighted : {1, 0}) {
    field.weightedSampling = weighted;
    std::vector<double> plain;
    for (int i = 0; i < 20; ++i)
      plain.push_back(field.SampleScalar(Vec3D<double>(0.02 * i, 0.05, 0.4), density, 0.3, 0));
    field.CacheScalar(density);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(field.SampleScalar(Vec3D<double>(0.02 * i, 0.05, 0.4), density, 0.3, 0), plain[std::size_t(i)]);
    // Same id and default but a different object. The copy belongs to the one property object it
    // was read for, so this one goes to the particles. The point is that of index 5, as 0.02 * 5 =
    // 0.1.
    Property<double> other(ParticlePropertyId::Density, 0.5, nullptr, nullptr);
    EXPECT_EQ(field.SampleScalar(Vec3D<double>(0.1, 0.05, 0.4), other, 0.3, 0), plain[5]) << "another property";
  }
}

// The same for a vector property, with a tree point whose particle is gone.
TEST(InplaceParticlePropertySph, CachedVectorsAnswerAsTheParticles) {
  std::vector<Vec3D<double>> at;
  for (int i = 0; i < 40; ++i) at.emplace_back(0.05 * (i % 7), 0.03 * (i % 5), 0.02 * i);
  auto f = MakeFactory(at);
  for (int i = 0; i < 40; i += 2)
    f->GetParticle(i)->SetVector(Vec3D<double>(0.1 * i, 1.0 / (i + 3), -0.7 * i), ParticlePropertyId::UV);
  Inplace_ParticleProperty_sph field(f.get(), nullptr, 40, 0, 16, 1, 64, ParticlePropertyId::Position);
  // Particle 20 sits at (0.3, 0, 0.4), within the radius 0.3 of the sample points from i = 1
  // onwards, so the missing particle takes part in nearly all the comparisons.
  TolumParticle* gone = (*f->GetCell(0))[20];
  (*f->GetCell(0))[20] = nullptr;
  // Two nodes of the same property: only the cached one reads the copy.
  const Property<Vec3D<double>> uv(ParticlePropertyId::UV, Vec3D<double>(0.5, 0.25, 2.0), nullptr, nullptr);
  // Copying makes a second property object that reads the same values, so both routes stay
  // available side by side after `uv` is cached.
  const Property<Vec3D<double>> uncached = uv;
  field.CacheVector(uv);
  auto sample = [&](const Property<Vec3D<double>>& property, int i) {
    Vec3D<double> v;
    field.SampleVector(v, Vec3D<double>(0.02 * i, 0.05, 0.4), property, 0.3, 0);
    return v;
  };
  for (std::int32_t weighted : {1, 0}) {
    field.weightedSampling = weighted;
    std::vector<Vec3D<double>> plain;
    for (int i = 0; i < 20; ++i) plain.push_back(sample(uncached, i));
    for (int i = 0; i < 20; ++i) {
      const Vec3D<double> v = sample(uv, i);
      // Compares bytes rather than values: unlike ==, this tells -0.0 from 0.0.
      EXPECT_TRUE(std::memcmp(&v, &plain[std::size_t(i)], sizeof v) == 0) << i << " weighted " << weighted;
    }
  }
  const Vec3D<double> before = sample(uv, 2);
  // Particle 18 lies about 0.17 from sample point 2, inside the radius, so changing it must show
  // in the uncached sample. The cached one keeps the old value, which is why particles must not
  // change while a copy is in use.
  f->GetParticle(18)->SetVector(Vec3D<double>(9, 9, 9), ParticlePropertyId::UV);
  EXPECT_EQ(sample(uv, 2), before) << "reads the copy";
  EXPECT_NE(sample(uncached, 2), before);
  (*f->GetCell(0))[20] = gone;
}

}  // namespace

#include "particles/particle_sort.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using V = Vec3D<double>;

constexpr std::int32_t kLiquid = 2;

// A 4 x 4 x 4 grid of unit cells at the origin.
class Sort : public ::testing::Test {
 protected:
  Sort() { sort.SetGrid(VecInt3D(4, 4, 4), V(4, 4, 4), 1.0, V(0, 0, 0)); }

  std::unique_ptr<ParticleGroup> Group() { return std::make_unique<ParticleGroup>(nullptr, nullptr); }

  static TolumParticle* Put(ParticleGroup& g, const V& p) {
    TolumParticle* particle = g.NewParticle(kLiquid);
    particle->position = p;
    return particle;
  }

  ParticleSort sort;
};

TEST_F(Sort, TableStartsAt512BucketsAndDoublesOnThe513thKey) {
  auto g = Group();
  EXPECT_EQ(sort.cells.GetTableSize(), 512);
  for (std::int32_t k = 0; k < 512; ++k) ASSERT_TRUE(sort.InsertIntoCell(k * 7, k, g.get()));
  EXPECT_EQ(sort.cells.GetTableSize(), 512);
  ASSERT_TRUE(sort.InsertIntoCell(512 * 7, 512, g.get()));
  EXPECT_EQ(sort.cells.GetTableSize(), 1024);
  EXPECT_EQ(sort.cells.count, 513);
  for (std::int32_t k = 0; k <= 512; ++k) {
    const auto entries = sort.GetCellEntries(k * 7);
    ASSERT_EQ(entries.size(), 1u) << k;
    EXPECT_EQ(entries[0].index, k);
  }
  EXPECT_TRUE(sort.GetCellEntries(3).empty());
  EXPECT_FALSE(sort.InsertIntoCell(-1, 0, g.get()));
  EXPECT_FALSE(sort.InsertIntoCell(1, -1, g.get()));
  EXPECT_FALSE(sort.InsertIntoCell(1, 0, nullptr));
}

TEST_F(Sort, WhatIsInsideTheGrid) {
  struct Case {
    const char* name;
    V p;
    bool alive;
    std::int32_t key;  // -1: not sorted
  };
  const std::vector<Case> cases = {
      {"lower corner", V(0, 0, 0), true, 0},
      {"upper face", V(4, 1, 1), true, -1},
      {"just below the upper face", V(3.9999999, 0, 0), true, 3},
      {"below the lower face", V(-1e-9, 0, 0), true, -1},
      {"inner cell", V(1.5, 2.5, 3.5), true, (4 * 3 + 2) * 4 + 1},
      {"dead", V(1, 1, 1), false, -1},
  };
  auto g = Group();
  for (const Case& c : cases) {
    TolumParticle* p = Put(*g, c.p);
    if (!c.alive) p->flags &= std::uint16_t(~ParticleFlag::Alive);
    p->flags &= std::uint16_t(~ParticleFlag::Sorted);
  }
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TolumParticle* p = g->GetFactoryConst(kLiquid)->GetParticle(std::int32_t(i));
    EXPECT_EQ((p->flags & ParticleFlag::Sorted) != 0, cases[i].key >= 0);
    if (cases[i].key >= 0) {
      const auto entries = sort.GetCellEntries(cases[i].key);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].index, std::int32_t(i));
    }
  }
  ASSERT_EQ(sort.ranges.size(), 1u);
  EXPECT_EQ(sort.ranges[0].first, 0);
  EXPECT_EQ(sort.ranges[0].count, 5);  // through the inner cell, with the outside ones between
}

TEST_F(Sort, FlatIndexSkipsGroupsWithNothingSorted) {
  auto outside = Group();
  auto inside = Group();
  Put(*outside, V(-5, 0, 0));
  Put(*outside, V(9, 9, 9));
  Put(*inside, V(9, 9, 9));
  TolumParticle* a = Put(*inside, V(0.5, 0.5, 0.5));
  TolumParticle* b = Put(*inside, V(1.5, 0.5, 0.5));
  std::vector<ParticleGroup*> groups{outside.get(), nullptr, inside.get()};
  sort.SortParticles(&groups);
  ASSERT_EQ(sort.ranges.size(), 3u);
  EXPECT_EQ(sort.ranges[0].count, 0);
  EXPECT_EQ(sort.ranges[1].count, 0);
  EXPECT_EQ(sort.ranges[2].first, 1);
  EXPECT_EQ(sort.GetTotal(), 2);
  EXPECT_EQ(sort.GetParticle(0), a);
  EXPECT_EQ(sort.GetParticle(1), b);
  EXPECT_EQ(sort.GetParticle(2), nullptr);
  EXPECT_EQ(sort.GetParticle(-1), nullptr);

  sort.SortParticles(nullptr);  // changes nothing
  EXPECT_EQ(sort.GetTotal(), 2);
}

TEST_F(Sort, BoxesClipAtTheGrid) {
  auto g = Group();
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) Put(*g, V(x + 0.5, y + 0.5, z + 0.5));
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  struct Case {
    std::int32_t c[3];
    bool exclusive;
    std::size_t lists;
  };
  const std::int32_t one[3] = {1, 1, 1};
  for (const Case& c : {Case{{1, 1, 1}, false, 27}, Case{{1, 1, 1}, true, 8}, Case{{0, 0, 0}, false, 8},
                        Case{{3, 3, 3}, false, 8}, Case{{3, 3, 3}, true, 8}, Case{{0, 3, 1}, false, 12}}) {
    std::vector<std::vector<ParticleSortEntry>> out{{}};
    sort.CollectParticlesInBox(out, c.c, one, c.exclusive);
    EXPECT_EQ(out.size(), c.lists) << c.c[0] << c.c[1] << c.c[2] << c.exclusive;
  }
  std::vector<std::vector<ParticleSortEntry>> out;
  sort.CollectParticlesInBox(out, one, one, false);
  EXPECT_EQ(out.front().front().index, 0);  // z outermost, keys increasing
  EXPECT_EQ(out.back().front().index, (2 * 4 + 2) * 4 + 2);
}

TEST_F(Sort, DensityOfACell) {
  auto g = Group();
  Put(*g, V(0.5, 0.5, 0.5))->SetScalar(0.5, ParticlePropertyId::Density);
  Put(*g, V(0.6, 0.5, 0.5));
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  EXPECT_DOUBLE_EQ(sort.GetCellDensitySum(5, 0.5, 1.0), 8.0);  // absent cell: t / h^3
  EXPECT_DOUBLE_EQ(sort.GetCellDensitySum(0, 0.5, 1.0), 8.0 - 1.5);
  EXPECT_TRUE(sort.IsCellOverDense(0, 1.0));
  EXPECT_FALSE(sort.IsCellOverDense(0, 0.5));
  EXPECT_FALSE(sort.IsCellOverDense(5, 1.0));
}

TEST_F(Sort, FindCell) {
  std::int32_t key = -7, n = -7;
  EXPECT_FALSE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, false, false));  // nothing sorted yet
  EXPECT_EQ(key, -7);
  auto g = Group();
  for (int i = 0; i < 16; ++i) Put(*g, V(1.5, 1.5, 1.5));
  Put(*g, V(2.5, 1.5, 1.5));
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  EXPECT_TRUE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, false, false));
  EXPECT_EQ(key, (4 * 1 + 1) * 4 + 1);
  EXPECT_FALSE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, true, false));  // full
  EXPECT_EQ(n, 16);
  EXPECT_TRUE(sort.FindCell(V(2.5, 1.5, 1.5), key, n, true, false));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(sort.FindCell(V(0.5, 0.5, 0.5), key, n, false, false));
  EXPECT_FALSE(sort.FindCell(V(0.5, 0.5, 0.5), key, n, false, true));  // border cell
  EXPECT_FALSE(sort.FindCell(V(3.5, 1.5, 1.5), key, n, false, true));
  EXPECT_FALSE(sort.FindCell(V(4.0, 1.5, 1.5), key, n, false, false));
}

TEST_F(Sort, ClearingGivesParticlesTheirFlagBack) {
  auto g = Group();
  TolumParticle* p = Put(*g, V(0.5, 0.5, 0.5));
  p->SetVector(V(1, 1, 1), 26);
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  p->flags &= std::uint16_t(~ParticleFlag::Sorted);
  sort.Clear(true);
  EXPECT_TRUE(p->flags & ParticleFlag::Sorted);
  EXPECT_FALSE(p->HasProperty(26));
  EXPECT_EQ(sort.GetTotal(), 0);
  EXPECT_EQ(sort.sortedList, nullptr);
  EXPECT_TRUE(sort.GetCellEntries(0).empty());
}

TEST_F(Sort, CopiesAndAssignment) {
  auto g = Group();
  Put(*g, V(0.5, 0.5, 0.5));
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  ParticleSort copy(sort);
  EXPECT_EQ(copy.GetTotal(), 1);
  EXPECT_EQ(copy.sortedList, &groups);
  EXPECT_EQ(copy.GetCellEntries(0).size(), 1u);
  ParticleSort assigned;
  assigned = sort;
  EXPECT_EQ(assigned.GetTotal(), 0);  // keeps its own sorted state
  EXPECT_EQ(assigned.sortedList, nullptr);
  EXPECT_EQ(assigned.GetCellEntries(0).size(), 1u);
  EXPECT_EQ(assigned.grid.resolution, VecInt3D(4, 4, 4));
}

}  // namespace

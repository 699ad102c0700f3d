/*
 * Checks the particle sort, which places the particles of a list of groups into the cells of a
 * small grid, and the hash table that stores those cells. The tests on the sort fill groups, hand
 * `SortParticles` a list of group pointers, then read the result back by cell key, by flat index
 * and by box. The tests on the table build it alone and compare its buckets, entry pool and free
 * list with exact expected contents. Small helpers follow the table's links by hand, so a change
 * to its layout or hash shows up even where the table's own lookup still agrees with itself.
 */
#include "particles/particle_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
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
  // Cell keys are (4 z + y) 4 + x and run from 0 to 63; cell (1, 2, 3), for example, has key (4 *
  // 3 + 2) * 4 + 1 = 57.
  Sort() { sort.SetGrid(VecInt3D(4, 4, 4), V(4, 4, 4), 1.0, V(0, 0, 0)); }

  std::unique_ptr<ParticleGroup> Group() { return std::make_unique<ParticleGroup>(nullptr, nullptr); }

  // All particles get the same type, so within a group the n-th call makes the particle with index
  // n, counted from 0. Several tests compare sorted indices with that order.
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
  // The keys are 512 different multiples of 7, from 0 to 3577, so each needs its own entry.
  // `InsertIntoCell` takes them although the grid itself has only keys up to 63.
  for (std::int32_t k = 0; k < 512; ++k) ASSERT_TRUE(sort.InsertIntoCell(k * 7, k, g.get()));
  EXPECT_EQ(sort.cells.GetTableSize(), 512);
  ASSERT_TRUE(sort.InsertIntoCell(512 * 7, 512, g.get()));
  EXPECT_EQ(sort.cells.GetTableSize(), 1024);
  EXPECT_EQ(sort.cells.count, 513);
  // Doubling changes the mask and with it the buckets, so every earlier key is looked up again,
  // not just the one that caused the growth.
  for (std::int32_t k = 0; k <= 512; ++k) {
    const auto entries = sort.GetCellEntries(k * 7);
    ASSERT_EQ(entries.size(), 1u) << k;
    EXPECT_EQ(entries[0].index, k);
  }
  // 3 is no multiple of 7 and was never inserted; an absent key yields an empty list. Below, a
  // negative key, a negative index and a null group are each refused.
  EXPECT_TRUE(sort.GetCellEntries(3).empty());
  EXPECT_FALSE(sort.InsertIntoCell(-1, 0, g.get()));
  EXPECT_FALSE(sort.InsertIntoCell(1, -1, g.get()));
  EXPECT_FALSE(sort.InsertIntoCell(1, 0, nullptr));
}

// Covers the half-open bounds: a coordinate of 0 belongs to the grid, while 4 would be cell 4 on
// an axis that ends at cell 3.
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
    // Case i becomes particle i of the factory, which the checking loop depends on.
    TolumParticle* p = Put(*g, c.p);
    if (!c.alive) p->flags &= std::uint16_t(~ParticleFlag::Alive);
    // Starting without the flag means that a particle carrying it afterwards got it from
    // `SortParticles`.
    p->flags &= std::uint16_t(~ParticleFlag::Sorted);
  }
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TolumParticle* p = g->GetFactoryConst(kLiquid)->GetParticle(std::int32_t(i));
    EXPECT_EQ((p->flags & ParticleFlag::Sorted) != 0, cases[i].key >= 0);
    if (cases[i].key >= 0) {
      // The three sorted cases fall into different cells, keys 0, 3 and 57, so each list holds
      // exactly one entry.
      const auto entries = sort.GetCellEntries(cases[i].key);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].index, std::int32_t(i));
    }
  }
  // There is one range per group. It spans from the first sorted index to the last, here 0 to 4,
  // so 4 - 0 + 1 = 5; the dead particle at index 5 comes after the last sorted one and is left
  // out.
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
  // The null group keeps its place in the list and gets an empty range, so `ranges` stays parallel
  // to the groups.
  std::vector<ParticleGroup*> groups{outside.get(), nullptr, inside.get()};
  sort.SortParticles(&groups);
  ASSERT_EQ(sort.ranges.size(), 3u);
  EXPECT_EQ(sort.ranges[0].count, 0);
  EXPECT_EQ(sort.ranges[1].count, 0);
  // Index 0 of this group lies outside the grid, so its range starts at 1 and holds 2 particles.
  EXPECT_EQ(sort.ranges[2].first, 1);
  EXPECT_EQ(sort.GetTotal(), 2);
  // Flat index 0 passes over the two empty ranges and lands on index 1 of the third group. An
  // index below 0 or at the total gives null.
  EXPECT_EQ(sort.GetParticle(0), a);
  EXPECT_EQ(sort.GetParticle(1), b);
  EXPECT_EQ(sort.GetParticle(2), nullptr);
  EXPECT_EQ(sort.GetParticle(-1), nullptr);

  sort.SortParticles(nullptr);  // changes nothing
  EXPECT_EQ(sort.GetTotal(), 2);
}

TEST_F(Sort, BoxesClipAtTheGrid) {
  auto g = Group();
  // Filling with z outermost and x innermost follows the key order, so each particle's index
  // equals the key of its cell. The last two checks below use this.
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
  // Cells to go out from the centre on each axis. Around (1, 1, 1) that is 0 to 2, so 3 * 3 * 3 =
  // 27 lists. Exclusive drops the upper end, leaving 0 to 1 and 8 lists. Around (3, 3, 3) the
  // upper end is already clipped away, so both forms give 2 to 3 and 8. Around (0, 3, 1) it is 2 *
  // 2 * 3 = 12.
  const std::int32_t one[3] = {1, 1, 1};
  for (const Case& c : {Case{{1, 1, 1}, false, 27}, Case{{1, 1, 1}, true, 8}, Case{{0, 0, 0}, false, 8},
                        Case{{3, 3, 3}, false, 8}, Case{{3, 3, 3}, true, 8}, Case{{0, 3, 1}, false, 12}}) {
    // Begins with one empty list in place, which must not add to the number of lists counted
    // below.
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
  // With h = 0.5 and t = 1 the full amount is 1 / 0.125 = 8, and a cell without particles has
  // nothing to take off it.
  EXPECT_DOUBLE_EQ(sort.GetCellDensitySum(5, 0.5, 1.0), 8.0);  // absent cell: t / h^3
  // The cell holds 0.5 from the first particle and 1.0 from the second, whose density is not set
  // here; their sum, 1.5, is subtracted.
  EXPECT_DOUBLE_EQ(sort.GetCellDensitySum(0, 0.5, 1.0), 8.0 - 1.5);
  // The sum 1.5 exceeds 1 / 1.0^3 = 1 but not 1 / 0.5^3 = 8. A cell without particles does not
  // count as over-dense.
  EXPECT_TRUE(sort.IsCellOverDense(0, 1.0));
  EXPECT_FALSE(sort.IsCellOverDense(0, 0.5));
  EXPECT_FALSE(sort.IsCellOverDense(5, 1.0));
}

TEST_F(Sort, FindCell) {
  // -7 is no possible key or count, so it shows whether a failed call wrote to its outputs.
  std::int32_t key = -7, n = -7;
  EXPECT_FALSE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, false, false));  // nothing sorted yet
  EXPECT_EQ(key, -7);
  auto g = Group();
  // Sixteen particles make a cell full, which matters only to calls that pass true as the fourth
  // argument.
  for (int i = 0; i < 16; ++i) Put(*g, V(1.5, 1.5, 1.5));
  Put(*g, V(2.5, 1.5, 1.5));
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  EXPECT_TRUE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, false, false));
  EXPECT_EQ(key, (4 * 1 + 1) * 4 + 1);
  EXPECT_FALSE(sort.FindCell(V(1.5, 1.5, 1.5), key, n, true, false));  // full
  // The count is written even though the call returned false for a full cell.
  EXPECT_EQ(n, 16);
  EXPECT_TRUE(sort.FindCell(V(2.5, 1.5, 1.5), key, n, true, false));
  EXPECT_EQ(n, 1);
  // Once a sort has run, a cell inside the grid is found even when it holds no particles.
  EXPECT_TRUE(sort.FindCell(V(0.5, 0.5, 0.5), key, n, false, false));
  EXPECT_FALSE(sort.FindCell(V(0.5, 0.5, 0.5), key, n, false, true));  // border cell
  // Cell (3, 1, 1) touches the border on x alone, and that is enough to refuse it when the last
  // argument is true.
  EXPECT_FALSE(sort.FindCell(V(3.5, 1.5, 1.5), key, n, false, true));
  EXPECT_FALSE(sort.FindCell(V(4.0, 1.5, 1.5), key, n, false, false));
}

TEST_F(Sort, ClearingGivesParticlesTheirFlagBack) {
  auto g = Group();
  TolumParticle* p = Put(*g, V(0.5, 0.5, 0.5));
  p->SetVector(V(1, 1, 1), 26);
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  // Taken away by hand, so the flag seen after `Clear` can only have been set by `Clear` itself.
  // The same call also removes property 26 from the particle.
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
  // The copy points at the same group list as its source rather than at a list of its own, so
  // `groups` has to outlive both.
  ParticleSort copy(sort);
  EXPECT_EQ(copy.GetTotal(), 1);
  EXPECT_EQ(copy.sortedList, &groups);
  EXPECT_EQ(copy.GetCellEntries(0).size(), 1u);
  ParticleSort assigned;
  // Assignment carries over the grid and the cell table but not the ranges or the list pointer.
  // The total is therefore 0 while cell 0 still returns its entry.
  assigned = sort;
  EXPECT_EQ(assigned.GetTotal(), 0);  // keeps its own sorted state
  EXPECT_EQ(assigned.sortedList, nullptr);
  EXPECT_EQ(assigned.GetCellEntries(0).size(), 1u);
  EXPECT_EQ(assigned.grid.resolution, VecInt3D(4, 4, 4));
}

// Cell lookups as the solvers' walks do them, straight on the table's fields: the bucket of a key
// is key * 0x9e3779b9 in 32 bits, masked; its chain runs through the pool's next indices to -1.
const ParticleCellHash::Entry* Walk(const ParticleCellHash& h, std::uint32_t key) {
  // For key 1 and 512 buckets the low nine bits of the constant give 0x1b9 = 441. The returned
  // pointer leads into the pool vector, so it does not survive an insertion that enlarges the
  // pool.
  const std::uint32_t bucket = std::uint32_t(key * 0x9e3779b9u) & h.mask;
  for (std::int32_t e = h.buckets[bucket]; e != -1; e = h.pool[std::size_t(e)].next)
    if (h.pool[std::size_t(e)].key == key) return &h.pool[std::size_t(e)];
  return nullptr;
}

// The pool indices of a bucket's chain, head first.
std::vector<std::int32_t> Chain(const ParticleCellHash& h, std::uint32_t bucket) {
  std::vector<std::int32_t> out;
  for (std::int32_t e = h.buckets[bucket]; e != -1; e = h.pool[std::size_t(e)].next) out.push_back(e);
  return out;
}

// The pool indices of the free list, in order.
std::vector<std::int32_t> FreeList(const ParticleCellHash& h) {
  std::vector<std::int32_t> out;
  // The size limit ends the walk if the links ever form a loop; the result is then longer than the
  // pool and fails the comparison instead of hanging the test.
  for (std::int32_t e = h.freeHead; e != -1 && out.size() <= h.pool.size(); e = h.pool[std::size_t(e)].next)
    out.push_back(e);
  return out;
}

std::vector<std::int32_t> Range(std::int32_t from, std::int32_t to) {  // [from, to)
  std::vector<std::int32_t> out;
  for (std::int32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The group stays null because the table tests tell lists apart by their index alone.
std::vector<ParticleSortEntry> ListOf(std::int32_t index) { return {ParticleSortEntry{index, nullptr}}; }

// What the solvers read directly must keep its types.
static_assert(std::is_same_v<decltype(ParticleCellHash::Entry::key), std::uint32_t>);
static_assert(std::is_same_v<decltype(ParticleCellHash::Entry::list), std::vector<ParticleSortEntry>>);
// Links and bucket heads are signed because -1 ends a chain. Keys and mask are unsigned so that
// the product wraps in a defined way.
static_assert(std::is_same_v<decltype(ParticleCellHash::Entry::next), std::int32_t>);
static_assert(std::is_same_v<decltype(ParticleCellHash::buckets), std::vector<std::int32_t>>);
static_assert(std::is_same_v<decltype(ParticleCellHash::mask), std::uint32_t>);

// The request is rounded up to a power of two, at least 16, and then doubled: 17 becomes 32 and
// then 64 buckets, so 6 bits, while -5, 0 and 16 all give 32.
TEST(ParticleCellHash, ATableOfTwiceThePowerOfTwoCoveringTheRequestStartsEmpty) {
  struct Case {
    std::int32_t request, bits;
  };
  for (const Case c : {Case{-5, 5}, Case{0, 5}, Case{16, 5}, Case{17, 6}, Case{256, 9}, Case{257, 10}, Case{512, 10},
                       Case{513, 11}}) {
    SCOPED_TRACE(c.request);
    const ParticleCellHash h(c.request);
    const std::int32_t size = 1 << c.bits;
    EXPECT_EQ(h.bits, c.bits);
    EXPECT_EQ(h.mask, std::uint32_t(size - 1));
    EXPECT_EQ(h.buckets, std::vector<std::int32_t>(std::size_t(size), -1));
    // There are as many pool entries as buckets, so the table is full at one entry per bucket on
    // average.
    ASSERT_EQ(h.pool.size(), std::size_t(size));
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(FreeList(h), Range(0, size));  // 0 -> 1 -> ... -> last -> -1
  }
}

TEST(ParticleCellHash, BucketIsTheKeyTimesTheGoldenRatioConstantMasked) {
  struct Case {
    std::uint32_t key;
    // Each smaller table keeps fewer low bits of the same product: key 2 gives 882 in 1024
    // buckets, 882 - 512 = 370 in 512, and 882 mod 32 = 18 in 32.
    std::uint32_t in32, in512, in1024;
  };
  const Case cases[] = {
      {0, 0, 0, 0},          {1, 25, 441, 441},     {2, 18, 370, 882},       {3, 11, 299, 299},
      {7, 15, 15, 15},       {100, 4, 68, 68},      {4095, 7, 71, 583},      {12345, 17, 49, 561},
      {0x7fffffff, 7, 71, 583},  // the product wraps in 32 bits
  };
  ParticleCellHash small(16), medium(256), large(512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(small.Bucket(c.key), c.in32);
    EXPECT_EQ(medium.Bucket(c.key), c.in512);
    EXPECT_EQ(large.Bucket(c.key), c.in1024);
    // And the entry really sits there.
    medium.Insert(c.key, ListOf(7));
    // A new entry becomes the head of its chain, so the front is the key just inserted even when
    // the bucket is shared, as 4095 and 0x7fffffff share 71.
    const std::vector<std::int32_t> chain = Chain(medium, c.in512);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(medium.pool[std::size_t(chain.front())].key, c.key);
  }
}

TEST(ParticleCellHash, EntriesComeOffTheFreeListAndHeadTheirBucketsChain) {
  ParticleCellHash h(16);  // 32 buckets: keys 32 apart share one
  // The first three differ by multiples of 32, which leave the low five bits of the product
  // unchanged: all fall into bucket 29, and 6 into 22.
  const std::uint32_t keys[] = {5, 37, 69, 6};
  for (std::int32_t n = 0; n < 4; ++n) h.Insert(keys[n], ListOf(100 + n));
  EXPECT_EQ(h.count, 4);
  EXPECT_EQ(FreeList(h), Range(4, 32));
  // Pool entries 0, 1 and 2 hold 5, 37 and 69, newest first in their chain.
  EXPECT_EQ(Chain(h, h.Bucket(5)), (std::vector<std::int32_t>{2, 1, 0}));
  EXPECT_EQ(Chain(h, h.Bucket(6)), (std::vector<std::int32_t>{3}));
  for (std::int32_t n = 0; n < 4; ++n) {
    const ParticleCellHash::Entry* e = Walk(h, keys[n]);
    ASSERT_NE(e, nullptr) << keys[n];
    // The free list starts out in index order, so the n-th insertion takes pool entry n.
    EXPECT_EQ(e, &h.pool[std::size_t(n)]);
    ASSERT_EQ(e->list.size(), 1u);
    EXPECT_EQ(e->list[0].index, 100 + n);
    EXPECT_EQ(h.Find(keys[n]), e);
  }
  EXPECT_EQ(Walk(h, 101), nullptr);  // same bucket as 5, 37 and 69, not stored
  EXPECT_EQ(h.Find(101), nullptr);
}

TEST(ParticleCellHash, GrowingDoublesAndSplitsEveryChainByTheNewBit) {
  // Thirty-two keys in one chain fill the pool; the thirty-third doubles the table. Under 64
  // buckets the keys 32 apart alternate between the old bucket and the one 32 above it.
  ParticleCellHash h(16);
  std::vector<std::uint32_t> keys;
  // Adding 32 m never alters the low five bits of the product, and since the multiplier is odd, it
  // flips the sixth bit exactly when m is odd.
  for (std::uint32_t m = 0; m < 33; ++m) keys.push_back(5 + 32 * m);
  for (std::uint32_t m = 0; m < 32; ++m) h.Insert(keys[m], ListOf(std::int32_t(m)));
  EXPECT_EQ(h.freeHead, -1);
  EXPECT_EQ(Chain(h, h.Bucket(5)).size(), 32u);
  // The pool is full, so the table grows before the key is stored, and the key takes entry 32, the
  // first of the new ones.
  h.Insert(keys[32], ListOf(32));
  EXPECT_EQ(h.bits, 6);
  EXPECT_EQ(h.mask, 63u);
  EXPECT_EQ(h.buckets.size(), 64u);
  EXPECT_EQ(h.count, 33);
  EXPECT_EQ(FreeList(h), Range(33, 64));  // the new entries; the 33rd key took the first
  // These are buckets 29 and 61. Even m stay in the low one, 17 keys, and odd m move to the high
  // one, 16 keys.
  const std::uint32_t low = (5u * 0x9e3779b9u) & 63u, high = low ^ 32u;
  EXPECT_EQ(Chain(h, low).size() + Chain(h, high).size(), 33u);
  for (std::uint32_t m = 0; m < 33; ++m) {
    const ParticleCellHash::Entry* e = Walk(h, keys[m]);
    ASSERT_NE(e, nullptr) << keys[m];
    EXPECT_EQ(e->list[0].index, std::int32_t(m));
    const std::vector<std::int32_t> chain = Chain(h, m % 2 ? high : low);
    // Subtracting the start of the pool turns the entry's address back into its pool index.
    EXPECT_NE(std::find(chain.begin(), chain.end(), std::int32_t(e - h.pool.data())), chain.end()) << keys[m];
  }
  for (std::uint32_t b = 0; b < 64; ++b)
    if (b != low && b != high) {
      EXPECT_EQ(h.buckets[b], -1) << b;
    }

  // Growing a table that still has room chains the new entries in front of the old free ones;
  // a size the pool already has changes nothing.
  ParticleCellHash roomy(16);
  for (std::uint32_t k : {1u, 2u, 3u}) roomy.Insert(k, ListOf(0));
  roomy.Grow(32);
  EXPECT_EQ(roomy.bits, 5);
  roomy.Grow(64);
  // Keys 1, 2 and 3 occupy entries 0 to 2, so the old free entries are 3 to 31.
  std::vector<std::int32_t> expectedFree = Range(32, 64);
  for (std::int32_t e : Range(3, 32)) expectedFree.push_back(e);
  EXPECT_EQ(FreeList(roomy), expectedFree);
  for (std::uint32_t k : {1u, 2u, 3u}) EXPECT_NE(Walk(roomy, k), nullptr) << k;
}

TEST(ParticleCellHash, ClearForgetsEveryEntryButKeepsTheirListsStorage) {
  ParticleCellHash h(16);
  std::vector<ParticleSortEntry> big(40, ParticleSortEntry{1, nullptr});
  h.Insert(9, big);
  h.Insert(10, ListOf(2));
  const std::size_t capacity = h.pool[0].list.capacity();
  h.Clear();
  EXPECT_EQ(h.count, 0);
  EXPECT_EQ(h.buckets, std::vector<std::int32_t>(32, -1));
  // The free list is back in index order, which is why the insertion below gets entry 0, the one
  // that held the 40 elements.
  EXPECT_EQ(FreeList(h), Range(0, 32));
  EXPECT_EQ(Walk(h, 9), nullptr);
  EXPECT_GE(h.pool[0].list.capacity(), capacity);
  // A recycled entry takes the new list in place of the old one.
  h.Insert(11, ListOf(3));
  ASSERT_EQ(Walk(h, 11), &h.pool[0]);
  EXPECT_EQ(h.pool[0].list.size(), 1u);
  EXPECT_EQ(h.pool[0].list[0].index, 3);
}

TEST_F(Sort, SortedCellsAreFoundByWalkingTheRawTable) {
  auto g = Group();
  const V positions[] = {V(0.5, 0.5, 0.5), V(3.5, 0.5, 0.5), V(0.5, 3.5, 0.5), V(0.5, 0.5, 3.5), V(2.2, 1.7, 3.9),
                         V(2.3, 1.1, 3.2)};
  for (const V& p : positions) Put(*g, p);
  std::vector<ParticleGroup*> groups{g.get()};
  sort.SortParticles(&groups);
  // The last two positions both lie in cell (2, 1, 3), key (4 * 3 + 1) * 4 + 2 = 54, so six
  // particles make five cells.
  EXPECT_EQ(sort.cells.count, 5);  // the last two share a cell
  for (std::int32_t i = 0; i < std::int32_t(std::size(positions)); ++i) {
    const V& p = positions[i];
    // Key of cell (x, y, z) on the 4 x 4 x 4 grid of unit cells: (4 z + y) 4 + x.
    const std::uint32_t key = std::uint32_t((4 * std::int32_t(p.z) + std::int32_t(p.y)) * 4 + std::int32_t(p.x));
    const ParticleCellHash::Entry* e = Walk(sort.cells, key);
    ASSERT_NE(e, nullptr) << i;
    // Searches the whole list, since cell 54 holds two particles.
    const bool listed = std::any_of(e->list.begin(), e->list.end(), [&](const ParticleSortEntry& entry) {
      return entry.index == i && entry.group == g.get();
    });
    EXPECT_TRUE(listed) << i;
  }
}

}  // namespace

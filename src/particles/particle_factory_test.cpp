/*
 * Exercises the particle store from the outside: how particles enter a cell (added, emitted,
 * appended from staged lists or from bare places), how they leave it (truncation, purging, removal
 * of the dead), and what ids, order, links and bounds look like afterwards. A typical test gives a
 * factory its cells first, since a particle for a missing cell is refused, then fills it and reads
 * the cells back. The quicker routes are checked against a plainer one: shared against serial
 * append, places against made particles, gathered bounds against a full pass. Raw pointers kept by
 * a test stay owned by the factory, so they are valid only until an operation destroys their
 * object.
 */
#include "particles/particle_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <thread>
#include <vector>

#include "host/memory.h"
#include "particles/particle_group.h"
#include "particles/particle_memory.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::VecInt3D;
using V = Vec3D<double>;

// Hands a new particle to the factory and returns a pointer the factory now owns. This holds only
// while the cell has no free object: with one, AddParticle copies the data over and the caller
// keeps the particle, so tests set `freeSlots` after their calls to this helper.
TolumParticle* Add(ParticleFactory& f, const V& p, std::int32_t cell = 0) {
  auto* particle = new TolumParticle(p);
  EXPECT_TRUE(f.AddParticle(particle, cell));
  return particle;
}

// The x coordinates in cell order. Tests give their particles distinct x values, so one comparison
// of the result checks both which particles are there and their order. It walks the whole list,
// including trailing free objects, unlike GetLiveCount.
std::vector<double> Xs(const ParticleCell& cell) {
  std::vector<double> xs;
  for (auto* p : cell) xs.push_back(p->position.x);
  return xs;
}

TEST(ParticleFactory, AddsGetRunningIdsAndRefuseMissingCells) {
  ParticleFactory f;
  f.ResizeCells(1, false);
  TolumParticle* none = nullptr;
  EXPECT_FALSE(f.AddParticle(none, 0));
  auto* stray = new TolumParticle;
  EXPECT_FALSE(f.AddParticle(stray, 1));
  EXPECT_FALSE(f.AddParticle(stray, -1));
  delete stray;  // refused, so still ours
  EXPECT_EQ(Add(f, V(0, 0, 0))->id, 0);
  EXPECT_EQ(Add(f, V(1, 0, 0))->id, 1);
  // Purging from cell 0 destroys both particles and restarts the ids, but the resize only ever
  // grows the list, so asking for 0 cells leaves the one cell in place.
  f.ResizeCells(0, true);
  EXPECT_EQ(f.GetCellCount(), 1);  // cells stay
  EXPECT_EQ(f.GetFirstCellCount(), 0);
  EXPECT_EQ(Add(f, V(2, 0, 0))->id, 0);
  EXPECT_EQ(f.Emit(BaseParticleData(), 1), nullptr);
}

TEST(ParticleFactory, CellCounts) {
  ParticleFactory f;
  // The argument is the highest cell index to keep, not a count: 3 gives cells 0 to 3. The
  // free-slot list has to follow the cell list to the same length.
  f.SetCellCount(3);
  EXPECT_EQ(f.GetCellCount(), 4);
  EXPECT_EQ(f.freeSlots.size(), 4u);
  f.ResizeCells(2, false);  // never shrinks
  EXPECT_EQ(f.GetCellCount(), 4);
  Add(f, V(), 3);
  f.SetCellCount(1);  // the dropped cell's particle goes with it
  EXPECT_EQ(f.GetCellCount(), 2);

  ParticleFactory one;
  one.ResizeCells(1, false);
  Add(one, V(1, 2, 3));
  ParticleFactory copy;
  // The source has one cell, yet the target ends with two, the second one empty. The copied
  // particle takes an id from the target's own counter, which is why `nextId` reads 1 there.
  ASSERT_TRUE(ParticleFactory::CopyInto(one, copy));
  ASSERT_EQ(copy.GetCellCount(), 2);
  EXPECT_EQ(copy.GetCell(0)->size(), 1u);
  EXPECT_TRUE(copy.GetCell(1)->empty());
  EXPECT_EQ(copy.nextId, 1u);
  EXPECT_NE(copy.GetCell(0)->front(), one.GetCell(0)->front());
}

// The number to keep is spent across cells in order. In the first half cell 0 alone uses up the 2,
// so cell 1 loses everything; in the second, cell 0 takes 2 of the 3 and cell 1 keeps its first
// particle.
TEST(ParticleFactory, TruncateKeepsThePrefix) {
  ParticleFactory f;
  f.ResizeCells(2, false);
  for (int i = 0; i < 5; ++i) Add(f, V(i, 0, 0));
  for (int i = 0; i < 3; ++i) Add(f, V(10 + i, 0, 0), 1);
  f.TruncateCells(0, 2);
  EXPECT_EQ(Xs(*f.GetCell(0)), (std::vector<double>{0, 1}));
  EXPECT_TRUE(f.GetCell(1)->empty());
  EXPECT_EQ(f.nextId, 0u);

  ParticleFactory g;
  g.ResizeCells(2, false);
  for (int i = 0; i < 2; ++i) Add(g, V(i, 0, 0));
  for (int i = 0; i < 3; ++i) Add(g, V(10 + i, 0, 0), 1);
  g.TruncateCells(0, 3);  // counted over both cells
  EXPECT_EQ(Xs(*g.GetCell(0)), (std::vector<double>{0, 1}));
  EXPECT_EQ(Xs(*g.GetCell(1)), (std::vector<double>{10}));
}

TEST(ParticleFactory, BoundsInCellsAndWorld) {
  ParticleFactory f;
  f.ResizeCells(1, false);
  f.Regrid(VecInt3D(16, 16, 16), V(2, 2, 2), 0.125f, V(0, 0, 0));
  f.UpdateBounds();
  EXPECT_EQ(f.GetBounds().cellMin[0], 2147483647);
  EXPECT_EQ(f.GetBounds().cellMax[2], -2147483647);
  EXPECT_EQ(f.GetBounds().worldMin[1], DBL_MAX);
  EXPECT_EQ(f.GetBounds().maxRadiusVoxels, 0.0);

  TolumParticle* p = Add(f, V(1, 2, 3));
  p->SetScalar(0.25, ParticlePropertyId::Radius);
  f.UpdateBounds();
  const ParticleBounds& b = f.GetBounds();
  // The centre lies at cells 8, 16 and 24 (1, 2 and 3 over 0.125) and the radius spans 2 voxels.
  // The world box reaches one voxel past the radius, 0.375 on either side: 1 - 0.375 = 0.625 and 2
  // + 0.375 = 2.375. The cell box is not symmetric: it runs from 4 cells below the centre to 2
  // above, so 8 gives 4 to 10.
  EXPECT_EQ((std::vector<int>{b.cellMin[0], b.cellMin[1], b.cellMin[2]}), (std::vector<int>{4, 12, 20}));
  EXPECT_EQ((std::vector<int>{b.cellMax[0], b.cellMax[1], b.cellMax[2]}), (std::vector<int>{10, 18, 26}));
  EXPECT_DOUBLE_EQ(b.worldMin[0], 0.625);
  EXPECT_DOUBLE_EQ(b.worldMin[2], 2.625);
  EXPECT_DOUBLE_EQ(b.worldMax[1], 2.375);
  EXPECT_DOUBLE_EQ(b.worldMax[2], 3.375);
  EXPECT_EQ(b.maxRadiusVoxels, 2.0);
  EXPECT_EQ(b.maxRadius, 0.25);

  // Without a radius property the particle is one voxel wide.
  p->RemoveProperty(ParticlePropertyId::Radius);
  f.UpdateBounds();
  EXPECT_EQ(f.GetBounds().maxRadiusVoxels, 1.0);

  // A particle far beyond any grid, as a damaged file can give one: the cells saturate.
  p->position = V(3e38, -3e38, 0);
  p->SetScalar(1e30, ParticlePropertyId::Radius);
  f.UpdateBounds();
  EXPECT_EQ(f.GetBounds().cellMax[0], 2147483647);
  // The lowest 32-bit value, written as a difference because 2147483648 does not fit an int
  // literal. It is one below `kCellMaxStart`, so the two are not interchangeable.
  EXPECT_EQ(f.GetBounds().cellMin[1], -2147483647 - 1);
  EXPECT_EQ(f.GetBounds().cellMin[2], -2147483647 - 1);

  f.Regrid(VecInt3D(1, 1, 1), V(1, 1, 1), 1.0f, V(0, 0, 0));
  EXPECT_EQ(f.GetFirstCellCount(), 0);
  // Regrid leaves a radius of 1 voxel in the emptied bounds, whereas UpdateBounds over no
  // particles left 0 above. Code that looks for an empty factory should therefore go by the world
  // box, as IsEmpty does, and not by the radius.
  EXPECT_EQ(f.GetBounds().maxRadiusVoxels, 1.0);
  EXPECT_EQ(f.GetBounds().worldMax[0], -DBL_MAX);
}

TEST(ParticleFactory, BoundsGatheredWhileMakingEqualTheFullPass) {
  // Cell 0 holds two particles before the made ones, cell 1 one after: whichever part holds the
  // widest particle, bounds gathered over the made ones (two workers' lists, merged in order) give
  // what reading every particle gives.
  const double radii[][6] = {
      // before x2, first worker, second worker, cell 1
      {0.3, 0.1, 0.1, 0.2, 0.1, 0.1},
      {0.1, 0.1, 0.1, 0.3, 0.3, 0.1},
      {0.1, 0.1, 0.1, 0.1, 0.1, 0.4},
      {0.2, 0.1, 0.2, 0.1, 0.2, 0.2},
  };
  // The rows put the widest particle before the made ones, in both workers' lists at once, in cell
  // 1, and tied across all the groups. Ties matter because the voxel radius and the world radius
  // must come out the same whichever part supplied them.
  for (const auto& r : radii) {
    ParticleFactory f;
    f.ResizeCells(2, false);
    f.Regrid(VecInt3D(16, 16, 16), V(2, 2, 2), 0.125f, V(0, 0, 0));
    auto make = [&](int k) {
      auto* p = new TolumParticle(V(0.1 * k, 2.0 - 0.1 * k, 0.5 + 0.05 * k));
      p->SetScalar(r[k], ParticlePropertyId::Radius);
      return p;
    };
    for (int k : {0, 1}) {
      TolumParticle* p = make(k);
      ASSERT_TRUE(f.AddParticle(p, 0));
    }
    std::vector<TolumParticle*> lists[2] = {{make(2), make(3)}, {make(4)}};
    ParticleBounds parts[2], gathered;
    for (int w : {0, 1}) {
      // The bounds have to be gathered before the append, which empties the lists and may destroy
      // particles whose data went into free objects.
      for (const TolumParticle* p : lists[w]) f.WidenBounds(parts[w], *p);
      ParticleFactory::MergeBounds(gathered, parts[w]);
    }
    for (auto& list : lists) ASSERT_TRUE(f.AppendMade(list, 0));
    TolumParticle* last = make(5);
    ASSERT_TRUE(f.AddParticle(last, 1));
    // The made particles start at index 2 of cell 0, behind the two added first. UpdateBounds
    // reads those two and cell 1 itself and takes the rest from `gathered`.
    f.UpdateBounds(2, gathered);
    // A copy, not a reference: GetBounds returns the factory's own object, which the next
    // UpdateBounds overwrites. With a reference the comparison below would test the bounds against
    // themselves.
    const ParticleBounds folded = f.GetBounds();
    f.UpdateBounds();
    const ParticleBounds& full = f.GetBounds();
    EXPECT_EQ(folded.maxRadiusVoxels, full.maxRadiusVoxels) << r[5];
    EXPECT_EQ(folded.maxRadius, full.maxRadius) << r[5];
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(folded.cellMin[a], full.cellMin[a]) << a;
      EXPECT_EQ(folded.cellMax[a], full.cellMax[a]) << a;
      EXPECT_EQ(folded.worldMin[a], full.worldMin[a]) << a;
      EXPECT_EQ(folded.worldMax[a], full.worldMax[a]) << a;
    }
  }
}

TEST(ParticleFactory, DeadParticleRemoval) {
  for (bool keepOrder : {false, true}) {
    SCOPED_TRACE(keepOrder);
    ParticleFactory f;
    f.ResizeCells(1, false);
    TolumParticle* p1 = Add(f, V(1, 0, 0));
    TolumParticle* p2 = Add(f, V(2, 0, 0));
    TolumParticle* p3 = Add(f, V(3, 0, 0));
    p2->flags &= ~ParticleFlag::Alive;
    f.RemoveDeadParticles(keepOrder);
    const ParticleCell& cell = *f.GetCell(0);
    ASSERT_EQ(cell.size(), 2u);
    EXPECT_EQ(cell[0], p1);
    // Ordered removal closes the gap by moving pointers, so p3's object survives. Unordered
    // removal moves the last particle's data into the dead one's object instead, so position and
    // id must travel with it: slot 1 shows x 3 and id 2 either way.
    EXPECT_EQ(cell[1], keepOrder ? p3 : p2);  // unordered: p2's object now holds p3
    EXPECT_EQ(cell[1]->position.x, 3.0);
    EXPECT_EQ(cell[1]->id, 2);
  }
}

TEST(ParticleFactory, UnorderedRemovalFillsHolesFromTheSameCell) {
  ParticleFactory f;
  f.ResizeCells(2, false);
  Add(f, V(1, 0, 0), 0);
  // 0x1002 leaves the lowest bit clear, and that is the alive bit, so the particle counts as dead
  // whatever its other flags say.
  Add(f, V(2, 0, 0), 1)->flags = 0x1002;
  Add(f, V(3, 0, 0), 1);
  Add(f, V(4, 0, 0), 1)->flags = 0x1002;  // dead, and what would fill the first hole
  Add(f, V(5, 0, 0), 1);
  f.RemoveDeadParticles(false);
  EXPECT_EQ(Xs(*f.GetCell(0)), (std::vector<double>{1}));
  // Cell 1 starts as 2 (dead), 3, 4 (dead), 5. Particle 5 ends up in the first hole, 3 keeps its
  // slot and 4 drops off the end. Cell 0 keeps its single particle, as holes are never filled
  // across cells.
  EXPECT_EQ(Xs(*f.GetCell(1)), (std::vector<double>{5, 3}));

  // An empty first cell is never read.
  ParticleFactory g;
  g.ResizeCells(2, false);
  Add(g, V(1, 0, 0), 1)->flags = 0x1002;
  Add(g, V(2, 0, 0), 1);
  g.RemoveDeadParticles(false);
  EXPECT_EQ(Xs(*g.GetCell(1)), (std::vector<double>{2}));
}

TEST(ParticleFactory, LinksFollowRemovalAndNeverDangle) {
  for (bool keepOrder : {false, true}) {
    SCOPED_TRACE(keepOrder);
    ParticleFactory f;
    f.ResizeCells(1, false);
    TolumParticle* a = Add(f, V(1, 0, 0));
    TolumParticle* dead = Add(f, V(2, 0, 0));
    TolumParticle* c = Add(f, V(3, 0, 0));
    // Weights are chosen so that a hand-over is visible. Unordered removal adds the 0.5 the dead
    // particle held towards `a` to the 1.0 `a` held towards it, giving 1.5; ordered removal leaves
    // 1.0. The partner is cleared in both cases.
    a->links = {ParticleLink{1.0f, 0, dead}, ParticleLink{2.0f, 0, c}};
    dead->links = {ParticleLink{0.5f, 0, a}};
    c->links = {ParticleLink{0.0f, 0, a}};
    dead->flags &= ~ParticleFlag::Alive;
    f.RemoveDeadParticles(keepOrder);
    ASSERT_EQ(f.GetFirstCellCount(), 2);
    // Looked up again by index, because after an unordered removal the data of `c` lives in
    // another object and the old pointer must not be followed.
    TolumParticle* a2 = f.GetParticle(0);
    TolumParticle* c2 = f.GetParticle(1);
    EXPECT_EQ(c2->position.x, 3.0);
    EXPECT_EQ(a2->links[0].partner, nullptr);  // the removed particle
    EXPECT_EQ(a2->links[1].partner, c2);       // wherever c's data lives now
    // Only the unordered removal hands the dead particle's weight on.
    EXPECT_EQ(a2->links[0].weight, keepOrder ? 1.0f : 1.5f);
  }
}

TEST(ParticleFactory, WholeFactoriesAndTruncationWithCrossLinksFreeCleanly) {
  auto* f = new ParticleFactory;
  f->ResizeCells(1, false);
  std::vector<TolumParticle*> ps;
  for (int i = 0; i < 6; ++i) ps.push_back(Add(*f, V(i, 0, 0)));
  // A ring: each particle links to the next and the last to the first. Cutting it to three leaves
  // particle 2 pointing at a destroyed one, so that link must be cleared while the links from 0 to
  // 1 and from 1 to 2 stay. The kept particles are the same objects, so `ps[0]` to `ps[2]` remain
  // usable.
  for (int i = 0; i < 6; ++i) ps[std::size_t(i)]->links = {ParticleLink{1.0f, 0, ps[std::size_t((i + 1) % 6)]}};
  f->TruncateCells(0, 3);
  EXPECT_EQ(ps[2]->links[0].partner, nullptr);  // its partner was cut
  EXPECT_EQ(ps[0]->links[0].partner, ps[1]);

  ParticleFactory copy;
  ParticleFactory::CopyInto(*f, copy);
  const TolumParticle* c0 = copy.GetParticle(0);
  EXPECT_EQ(c0->links[0].partner, copy.GetParticle(1));  // into the copy, not the source
  // The source goes first on purpose. Had a copied link still pointed into it, purging the copy
  // afterwards could reach freed memory.
  delete f;  // partners are destroyed in any order without touching each other
  copy.ResizeCells(0, true);
}

// Lists too long to free on one thread in good time are freed on the workers: staged lists given
// up, and a whole factory. Every block and its room go back; the next particles take the blocks.
TEST(ParticleFactory, LongListsAreFreedWhole) {
  constexpr int kLists = 3, kEach = 90000;  // together past what one thread frees
  const LLONG before = GeMemoryBudgetInUse();
  std::size_t slabs = 0;
  // A thread of its own: its cache gives back what it keeps at hand when it ends.
  std::thread maker([&] {
    std::vector<std::vector<TolumParticle*>> lists(kLists);
    const auto make = [&] {
      for (auto& l : lists)
        for (int i = 0; i < kEach; ++i) {
          l.push_back(new TolumParticle(V(i, 0, 0)));
          // The scalar gives each particle property storage besides its record, so the final
          // balance also covers that memory.
          l.back()->SetScalar(0.5, ParticlePropertyId::Radius);
        }
    };
    make();
    slabs = ParticlePoolSlabBytes();
    // The accessor must return a reference, hence `-> auto&`: the template takes the address of
    // the list it gets and empties it in place.
    ParticleFactory::DestroyStaged(lists, [](auto& l) -> auto& { return l; });
    for (const auto& l : lists) EXPECT_TRUE(l.empty());
    make();
    // The second round of particles fits into the blocks the first round gave back, so the pool
    // has not grown by a single slab.
    EXPECT_EQ(ParticlePoolSlabBytes(), slabs);
    auto* f = new ParticleFactory;
    f->ResizeCells(1, false);
    f->AppendStaged(lists, [](auto& l) -> auto& { return l; }, 0);
    EXPECT_EQ(f->GetFirstCellCount(), kLists * kEach);
    delete f;
  });
  maker.join();
  EXPECT_EQ(GeMemoryBudgetInUse(), before);
}

TEST(ParticleFactory, ConcurrentEmissionIntoOneGroupGivesDenseUniqueIds) {
  ParticleGroup group(nullptr, nullptr);
  // One handler serves all the threads. It holds only the factory pointer, and the factory's
  // append lock is what keeps the cell and the id counter consistent.
  ParticleEmissionHandler handler(group.GetFactory(0));
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&handler, t] {
      BaseParticleData record;
      // The x coordinate carries the thread's number, which lets the count below tell whose
      // particles arrived.
      record.position = V(t, 0, 0);
      for (int i = 0; i < kEach; ++i) handler.EmitParticle(record, record.position, nullptr, t);
    });
  }
  for (auto& w : workers) w.join();
  const ParticleFactory& f = *group.GetFactoryConst(0);
  ASSERT_EQ(f.GetFirstCellCount(), kThreads * kEach);
  std::vector<int> ids;
  std::vector<int> perThread(kThreads, 0);
  for (const TolumParticle* p : *f.GetCell(0)) {
    ids.push_back(p->id);
    ++perThread[std::size_t(p->position.x)];
  }
  // Once sorted, dense unique ids equal their index, 0 to 79999. A duplicate or a gap shifts the
  // sequence and fails at the first place it shows.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(ids[std::size_t(i)], i);
  EXPECT_EQ(perThread, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(f.nextId, std::uint32_t(kThreads * kEach));
}

TEST(ParticleFactory, EmissionHandlerSetsOldPositionFromTheParticleOrItsSource) {
  ParticleFactory f;
  f.ResizeCells(1, false);
  ParticleEmissionHandler handler(&f);
  BaseParticleData record;
  record.position = V(1, 2, 3);
  record.flags = 0x1000;
  handler.EmitParticle(record, record.position, nullptr, 0);
  TolumParticle* plain = f.GetParticle(0);
  EXPECT_EQ(plain->flags, 0x1001);  // alive
  EXPECT_FALSE(plain->HasProperty(ParticlePropertyId::OldPosition));  // set only when present
  EXPECT_FALSE(plain->HasProperty(ParticlePropertyId::Vorticity));

  // Property 36 is the old position. Its mere presence in the record makes the handler write it;
  // the zero vector given here is replaced by the emission position.
  record.vectors.emplace(36, Property<V>(36, V(), nullptr, nullptr));
  handler.EmitParticle(record, record.position, nullptr, 1);
  V out;
  EXPECT_TRUE(f.GetParticle(1)->GetVectorIfPresent(ParticlePropertyId::OldPosition, out));
  EXPECT_EQ(out, V(1, 2, 3));

  // The source has no old position yet, so its current position is used. Once it is given one, (5,
  // 5, 5), that takes precedence over the (7, 7, 7) it still stands at.
  TolumParticle source(V(7, 7, 7));
  handler.EmitParticleWithData(record, record.position, &source, nullptr, 2);
  f.GetParticle(2)->GetVector(out, V(), ParticlePropertyId::OldPosition);
  EXPECT_EQ(out, V(7, 7, 7));
  source.SetVector(V(5, 5, 5), ParticlePropertyId::OldPosition);
  handler.EmitParticleWithData(record, record.position, &source, nullptr, 3);
  f.GetParticle(3)->GetVector(out, V(), ParticlePropertyId::OldPosition);
  EXPECT_EQ(out, V(5, 5, 5));
  EXPECT_EQ(f.GetParticle(3)->id, 3);

  ParticleEmissionHandler orphan(nullptr);
  orphan.EmitParticle(record, record.position, nullptr, 0);  // nothing to emit into
}

// Particles made apart and appended later get the ids of their list order; free objects of the
// cell take the first ones' data. Records built in a worker's batch of blocks are the same.
TEST(ParticleFactory, MadeParticlesAppendInListOrder) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched);
    ParticleFactory f;
    f.ResizeCells(1, false);
    Add(f, V(-1, 0, 0));
    Add(f, V(-2, 0, 0));
    f.nextId = 10;
    f.freeSlots[0] = 1;  // the second object is free for reuse
    const TolumParticle* reused = f.GetParticle(1);
    ParticleEmissionHandler handler(&f);
    // Blocks come in runs of 128, and those no record took go back when this object leaves scope,
    // on the same thread.
    ParticleRecordBatch blocks;
    auto make = [&](const BaseParticleData& r) {
      return batched ? handler.MakeParticle(blocks, r, r.position, nullptr, 0)
                     : handler.MakeParticle(r, r.position, nullptr, 0);
    };
    BaseParticleData record;
    record.vectors.emplace(36, Property<V>(36, V(), nullptr, nullptr));
    std::vector<TolumParticle*> made;
    for (int i = 0; i < 3; ++i) {
      record.position = V(i, 0, 0);
      made.push_back(make(record));
      ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_EQ(f.GetFirstCellCount(), 1);  // made, not yet appended
    ASSERT_TRUE(f.AppendMade(made, 0));
    EXPECT_TRUE(made.empty());
    // One live particle plus three made ones. The first made one's data goes into the free object
    // at index 1, replacing x -2, and the other two are appended behind it.
    ASSERT_EQ(f.GetFirstCellCount(), 4);
    EXPECT_EQ(f.GetParticle(1), reused);
    EXPECT_EQ(Xs(f.cells[0]), (std::vector<double>{-1, 0, 1, 2}));
    for (int i = 1; i < 4; ++i) {
      const TolumParticle* p = f.GetParticle(i);
      // The counter stood at 10, so indexes 1 to 3 carry ids 10 to 12. The reused object gets a
      // new id like the others.
      EXPECT_EQ(p->id, 9 + i);
      EXPECT_TRUE(p->flags & ParticleFlag::Alive);
      V old;
      EXPECT_TRUE(p->GetVectorIfPresent(ParticlePropertyId::OldPosition, old));
      EXPECT_EQ(old, p->position);
    }
    made.push_back(make(record));
    EXPECT_FALSE(f.AppendMade(made, 1));  // no such cell: destroyed, not leaked
    EXPECT_TRUE(made.empty());
  }
}

TEST(ParticleFactory, SharedAppendGivesWhatTheSerialOneGives) {
  // Lists long enough for shares whose bounds fall inside lists, an empty one among them; with a
  // free object in the cell the serial append (which reuses it) runs instead. The first list may
  // come with its ids written as it was made: from the next id, or from a stale one the append
  // must not keep.
  enum Ids { kNone, kGiven, kStale };
  struct Case {
    std::int32_t workers;
    bool freeObject;
    Ids ids;
  };
  for (const Case c : {Case{1, false, kNone}, Case{2, false, kNone}, Case{8, false, kNone}, Case{8, true, kNone},
                       Case{1, false, kGiven}, Case{8, false, kGiven}, Case{8, true, kGiven}, Case{8, false, kStale}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " " << c.freeObject << " " << c.ids);
    ParticleFactory shared, serial;
    for (ParticleFactory* f : {&shared, &serial}) {
      f->ResizeCells(1, false);
      Add(*f, V(-1, 0, 0));
      Add(*f, V(-2, 0, 0));
      f->nextId = 0xfffffff0u;  // the ids run past 2^31 and wrap as the serial ones do
      if (c.freeObject) f->freeSlots[0] = 1;
    }
    auto lists = [] {
      std::vector<std::vector<TolumParticle*>> l(5);
      // 34001 particles in all. Starting at 0xfffffff0, the first 16 take the ids up to
      // 0xffffffff, which read as -16 to -1 in the signed field, and the rest count up from 0,
      // leaving the counter at 33985.
      const std::size_t sizes[5] = {9000, 0, 13000, 1, 12000};
      double x = 0;
      for (std::size_t k = 0; k < 5; ++k)
        for (std::size_t i = 0; i < sizes[k]; ++i) l[k].push_back(new TolumParticle(V(++x, 0, 0)));
      return l;
    };
    // Two separate sets with equal contents, since each append takes ownership of the particles it
    // is given.
    auto a = lists(), b = lists();
    // 64 bits wide so that every unsigned 32-bit id can be passed and still be told apart from the
    // -1 that means no ids were given.
    std::int64_t idsFrom = ParticleFactory::kNoIds;
    if (c.ids != kNone) {
      idsFrom = c.ids == kGiven ? std::int64_t(shared.nextId) : 5;
      for (std::size_t i = 0; i < a[0].size(); ++i)
        a[0][i]->id = std::int32_t(std::uint32_t(idsFrom) + std::uint32_t(i));
    }
    auto same = [](std::vector<TolumParticle*>& l) -> auto& { return l; };
    // With a free object in the cell the shared append declines before touching the lists, and the
    // call falls back to the serial one, so the outcome must still match.
    shared.AppendStagedShared(a, same, 0, c.workers, idsFrom);
    serial.AppendStaged(b, same, 0);
    for (const auto& l : a) EXPECT_TRUE(l.empty());
    EXPECT_EQ(shared.nextId, serial.nextId);
    ASSERT_EQ(shared.GetFirstCellCount(), serial.GetFirstCellCount());
    EXPECT_EQ(Xs(shared.cells[0]), Xs(serial.cells[0]));
    for (std::int32_t i = 0; i < serial.GetFirstCellCount(); ++i)
      ASSERT_EQ(shared.GetParticle(i)->id, serial.GetParticle(i)->id) << i;
  }
}

// A record is bare exactly when the particle MakeParticle makes of it holds nothing but its place,
// velocity and flag word; the inline maker then makes the same particle.
TEST(ParticleFactory, BareRecordsMakeTheSameParticleInline) {
  TolumParticle partner(V(9, 9, 9));
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture; the partner particle is
    // passed in for the cases that need one.
    void (*dress)(BaseParticleData&, TolumParticle*);
    bool bare;
  };
  // Each case after the first adds exactly one thing to a bare record. The last three change only
  // the flag word: they are not bare because a particle made with such flags gets defaults added.
  const Case cases[] = {
      {"plain", [](BaseParticleData&, TolumParticle*) {}, true},
      {"scalar", [](BaseParticleData& r, TolumParticle*) { r.scalars.Insert(ParticlePropertyId::Radius, 0.5, 0); }, false},
      {"vector", [](BaseParticleData& r, TolumParticle*) { r.vectors.Insert(ParticlePropertyId::OldPosition, V(), 0); },
       false},
      {"state", [](BaseParticleData& r, TolumParticle*) { r.states.Insert(50, true, 0); }, false},
      {"link", [](BaseParticleData& r, TolumParticle* q) { r.links.push_back(ParticleLink{0.5f, 1, q}); }, false},
      {"reference", [](BaseParticleData& r, TolumParticle* q) { r.references.push_back(q); }, false},
      {"ballistic", [](BaseParticleData& r, TolumParticle*) { r.flags |= ParticleFlag::Ballistic; }, false},
      {"type 1", [](BaseParticleData& r, TolumParticle*) { r.flags |= ParticleFlag::EmittedType1; }, false},
      {"type 3", [](BaseParticleData& r, TolumParticle*) { r.flags |= ParticleFlag::EmittedType3; }, false},
  };
  ParticleFactory f;
  f.ResizeCells(1, false);
  ParticleEmissionHandler handler(&f);
  ParticleRecordBatch blocks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseParticleData record;
    record.position = V(1, 2, 3);
    record.velocity = V(-4, 5, -6);
    record.flags = ParticleFlag::Born | ParticleFlag::EmittedType0;
    c.dress(record, &partner);
    ASSERT_EQ(ParticleEmissionHandler::IsBare(record), c.bare);
    TolumParticle* made = handler.MakeParticle(blocks, record, record.position, nullptr, 0);
    ASSERT_NE(made, nullptr);
    // Ties IsBare to what MakeParticle really produces. If a flag gains or loses a default and
    // IsBare does not follow, this comparison fails.
    EXPECT_EQ(made->HasNoProperties() && made->links.empty() && made->References().empty(), c.bare);
    if (c.bare) {
      TolumParticle* bare = ParticleEmissionHandler::MakeBareParticle(blocks, record, record.position);
      ASSERT_NE(bare, nullptr);
      EXPECT_EQ(bare->id, made->id);
      EXPECT_EQ(bare->flags, made->flags);
      EXPECT_EQ(bare->position, made->position);
      EXPECT_EQ(bare->velocity, made->velocity);
      EXPECT_TRUE(bare->HasNoProperties() && bare->links.empty() && bare->References().empty());
      // Neither particle joined a cell, so the test destroys them itself. One built in a batch
      // block is deleted like any other.
      delete bare;
    }
    made->DiscardProperties();
    delete made;
  }
}

// Places append as the particles made there would: list order, their ids, free objects first.
TEST(ParticleFactory, PlacesAppendAsTheirMadeParticles) {
  struct Case {
    std::int32_t workers;
    bool freeObject;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{8, false}, Case{8, true}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " " << c.freeObject);
    ParticleFactory byPlace, byMade;
    for (ParticleFactory* f : {&byPlace, &byMade}) {
      f->ResizeCells(1, false);
      Add(*f, V(-1, 0, 0));
      Add(*f, V(-2, 0, 0));
      f->nextId = 0xfffffff0u;
      if (c.freeObject) f->freeSlots[0] = 1;
    }
    BaseParticleData record;
    record.velocity = V(0, -1, 0);
    record.flags = ParticleFlag::Born | ParticleFlag::EmittedType2;
    std::vector<std::vector<V>> places(4);
    std::vector<std::vector<TolumParticle*>> made(4);
    const std::size_t sizes[4] = {9000, 0, 13000, 1};
    ParticleRecordBatch blocks;
    double x = 0;
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < sizes[k]; ++i) {
        record.position = V(++x, 0, 0);
        places[k].push_back(record.position);
        made[k].push_back(ParticleEmissionHandler::MakeBareParticle(blocks, record, record.position));
      }
    auto same = [](auto& l) -> auto& { return l; };
    // `record.position` still holds the last place built above, x 22001. The particles must take
    // their positions from the lists and only velocity and flags from the record.
    byPlace.AppendPlaces(record, places, same, 0, c.workers);
    byMade.AppendStaged(made, same, 0);
    for (const auto& l : places) EXPECT_TRUE(l.empty());
    EXPECT_EQ(byPlace.nextId, byMade.nextId);
    ASSERT_EQ(byPlace.GetFirstCellCount(), byMade.GetFirstCellCount());
    EXPECT_EQ(Xs(byPlace.cells[0]), Xs(byMade.cells[0]));
    for (std::int32_t i = 0; i < byMade.GetFirstCellCount(); ++i) {
      const TolumParticle &a = *byPlace.GetParticle(i), &b = *byMade.GetParticle(i);
      ASSERT_EQ(a.id, b.id) << i;
      ASSERT_EQ(a.flags, b.flags) << i;
      ASSERT_EQ(a.velocity, b.velocity) << i;
    }
  }
}

// Places no memory is left for are skipped; those after them move up and take dense ids.
TEST(ParticleFactory, PlacesPastTheBudgetAreSkipped) {
  for (const std::int32_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    ParticleFactory f;
    f.ResizeCells(1, false);
    f.nextId = 7;
    BaseParticleData record;
    std::vector<std::vector<V>> places(2);
    // Even numbers go to the first list and odd ones to the second, 20000 each, so the parity of x
    // later tells which list a particle came from.
    for (int i = 0; i < 40000; ++i) places[std::size_t(i % 2)].push_back(V(i, 0, 0));
    const LLONG before = GeMemoryBudgetInUse();
    // The limit is set relative to what is in use once the lists exist, so only the append has to
    // live within the extra 1 MiB.
    hostimpl::SetMemoryBudget(before + (LLONG(1) << 20));  // about 6500 records
    f.AppendPlaces(record, places, [](auto& l) -> auto& { return l; }, 0, workers);
    hostimpl::SetMemoryBudget(0);
    TakeParticleBudgetRefusals();
    const std::int32_t n = f.GetFirstCellCount();
    // Wide limits around the estimate: enough particles to show that the append got going, and far
    // fewer than the 40000 places, so some were certainly skipped.
    EXPECT_GT(n, 1000);
    EXPECT_LT(n, 20000);
    EXPECT_EQ(f.nextId, std::uint32_t(7 + n));
    // The first list's places (even), then the second's (odd), each in order.
    std::vector<double> xs = Xs(f.cells[0]);
    // With one worker the memory can run out inside the first list. No odd x is found then, `odd`
    // is the end, and the checks on the second part hold over an empty range.
    const auto odd = std::find_if(xs.begin(), xs.end(), [](double x) { return std::int64_t(x) % 2 == 1; });
    EXPECT_TRUE(std::is_sorted(xs.begin(), odd));
    EXPECT_TRUE(std::is_sorted(odd, xs.end()));
    EXPECT_TRUE(std::all_of(odd, xs.end(), [](double x) { return std::int64_t(x) % 2 == 1; }));
    for (std::int32_t i = 0; i < n; ++i) ASSERT_EQ(f.GetParticle(i)->id, 7 + i);
    f.DestroyAllParticles();
  }
}

TEST(ParticleFactory, RandomVariationFactor) {
  // The twin generator with the same seed serves twice: equality shows that nothing was drawn, and
  // drawing from it predicts the number the function will use next.
  std::mt19937 gen(5), untouched(5);
  EXPECT_EQ(RandomVariationFactor(0.0, gen), 1.0);
  EXPECT_EQ(gen, untouched);  // nothing drawn
  // Dividing by 2^32 - 1 lets u reach exactly 1, so with a variation of 0.5 the factor can fall to
  // 0.5 itself.
  const double u = double(untouched()) / 4294967295.0;
  EXPECT_DOUBLE_EQ(RandomVariationFactor(0.5, gen), 1.0 - u * 0.5);
}

TEST(ParticleFactory, ApplyRandomVariation) {
  std::mt19937 gen(7), untouched(7);
  EXPECT_EQ(ApplyRandomVariation(3.0, 0.0, gen), 3.0);
  EXPECT_EQ(gen, untouched);  // nothing drawn
  const std::uint32_t drawn = untouched();
  // The divisor here is 2^32, so u stays below 1 and the result lies above 1.5 and at most at 3.0.
  // The two functions therefore differ slightly for the same draw and cannot replace each other.
  EXPECT_EQ(ApplyRandomVariation(3.0, 0.5, gen), 3.0 * (1.0 - 0.5 * (double(drawn) / 4294967296.0)));
}

}  // namespace

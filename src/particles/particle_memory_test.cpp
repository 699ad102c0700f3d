#include "particles/particle_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "host/memory.h"
#include "particles/particle_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

TEST(ParticleMemory, BlocksFillTheirClassAndLargerOnesAreHostBlocks) {
  struct Case {
    std::size_t bytes, footprint;
  };
  for (const Case c : {Case{0, 8}, Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{72, 72}, Case{80, 80}, Case{250, 256},
                       Case{256, 256}, Case{257, 257}, Case{5000, 5000}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ParticleBlockFootprint(c.bytes), c.footprint);
    void* b = AllocateParticleBlock(c.bytes);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 8, 0u);
    std::memset(b, 0xA5, c.footprint);  // the whole class is the caller's
    FreeParticleBlock(b, c.bytes);
  }
  FreeParticleBlock(nullptr, 16);
}

TEST(ParticleMemory, LargeBlocksAreCountedByTheHostAllocator) {
  const std::size_t before = hostimpl::LiveAllocationBytes();
  void* b = AllocateParticleBlock(4096);
  EXPECT_EQ(hostimpl::LiveAllocationBytes(), before + 4096);
  FreeParticleBlock(b, 4096);
  EXPECT_EQ(hostimpl::LiveAllocationBytes(), before);
}

TEST(ParticleMemory, FreedBlocksAreTakenAgainBeforeTheSlabsGrow) {
  std::vector<void*> blocks(20000);
  for (void*& b : blocks) b = AllocateParticleBlock(40);
  for (void* b : blocks) FreeParticleBlock(b, 40);
  const std::size_t slabs = ParticlePoolSlabBytes();
  for (int round = 0; round < 3; ++round) {
    for (void*& b : blocks) b = AllocateParticleBlock(40);
    for (void* b : blocks) FreeParticleBlock(b, 40);
  }
  EXPECT_EQ(ParticlePoolSlabBytes(), slabs);
}

// Particle blocks count in the run's one memory account with the grids, from the pool a batch at a
// time: past the budget a block is refused (its maker sees memory run out) and the refusal is
// counted for the scene; what is freed gives its room back; without a budget the host set, nothing
// is refused.
TEST(ParticleMemory, ParticlesCountAgainstTheRunsBudget) {
  constexpr std::size_t kBytes = 232;  // a class no other test takes from
  const LLONG before = GeMemoryBudgetInUse();
  hostimpl::SetMemoryBudget(before + (LLONG(1) << 20));
  TakeParticleBudgetRefusals();
  // A large block past the budget is refused; one within it is counted until freed.
  EXPECT_EQ(AllocateParticleBlock(std::size_t(2) << 20), nullptr);
  EXPECT_EQ(TakeParticleBudgetRefusals(), 1u);
  void* large = AllocateParticleBlock(4096);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(GeMemoryBudgetInUse(), before + 4096);
  FreeParticleBlock(large, 4096);
  EXPECT_EQ(GeMemoryBudgetInUse(), before);
  // 1 MB holds about 4500 blocks of 232 bytes: far fewer than asked for.
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; ++i) {
    void* b = AllocateParticleBlock(kBytes);
    if (!b) break;
    blocks.push_back(b);
  }
  EXPECT_GT(blocks.size(), 4000u);
  EXPECT_LT(blocks.size(), 4600u);
  EXPECT_EQ(TakeParticleBudgetRefusals(), 1u);
  EXPECT_EQ(TakeParticleBudgetRefusals(), 0u);
  EXPECT_LE(GeMemoryBudgetInUse(), before + (LLONG(1) << 20));
  // Freed, the blocks give their room back but for the few a thread keeps at hand.
  for (void* b : blocks) FreeParticleBlock(b, kBytes);
  EXPECT_LE(GeMemoryBudgetInUse(), before + LLONG(64 * 232));
  void* again = AllocateParticleBlock(kBytes);
  EXPECT_NE(again, nullptr);
  FreeParticleBlock(again, kBytes);
  // Without a budget the host set, the account counts and never refuses.
  hostimpl::SetMemoryBudget(0);
  const LLONG all = GeGetMemoryBudget();
  ASSERT_TRUE(GeReserveMemoryBudget(all));  // the account now holds more than the default budget
  void* unbounded = AllocateParticleBlock(4096);
  EXPECT_NE(unbounded, nullptr);
  FreeParticleBlock(unbounded, 4096);
  GeReleaseMemoryBudget(all);
  EXPECT_EQ(TakeParticleBudgetRefusals(), 0u);
}

// A particle record counts with what the passes keep per particle, so that a budget full of
// particles is about what the process holds: a volume fill under 1 GB peaked at 2.1 GB while only
// the blocks counted.
TEST(ParticleMemory, ARecordCountsWithThePassesArraysBesideIt) {
  constexpr std::size_t kBytes = 224;  // a class no other test takes from
  constexpr LLONG kBudget = LLONG(1) << 20;
  const LLONG before = GeMemoryBudgetInUse();
  hostimpl::SetMemoryBudget(before + kBudget);
  TakeParticleBudgetRefusals();
  std::vector<void*> records;
  for (int i = 0; i < 100000; ++i) {
    void* r = AllocateParticleRecord(kBytes);
    if (!r) break;
    records.push_back(r);
  }
  // Blocks alone would have been about 4680. Charges this thread holds from earlier particles may
  // serve a few more; a batch of blocks and one of charges may stay unused.
  const double perRecord = double(kBytes + kParticlePassBytes);
  EXPECT_LE(double(records.size()), double(kBudget) / perRecord + 64);
  EXPECT_GE(double(records.size()), double(kBudget) / perRecord - 2 * 32 - 64);
  EXPECT_EQ(TakeParticleBudgetRefusals(), 1u);
  for (void* r : records) FreeParticleRecord(r, kBytes);
  FreeParticleRecord(nullptr, kBytes);
  EXPECT_LE(GeMemoryBudgetInUse(), before + LLONG(64 * (kBytes + kParticlePassBytes)));
  // The room comes back: about as many again.
  std::size_t again = 0;
  for (void*& r : records) {
    r = AllocateParticleRecord(kBytes);
    if (!r) break;
    ++again;
  }
  EXPECT_GE(again + 64, records.size());
  for (std::size_t i = 0; i < again; ++i) FreeParticleRecord(records[i], kBytes);
  TakeParticleBudgetRefusals();
  hostimpl::SetMemoryBudget(0);
}

// A run of records is reserved with one call but holds the account as its records would: exactly
// their blocks and pass charges while they live, nothing once they and their thread are gone. Past
// the budget it goes on record by record and stops where those stop, with one refusal.
TEST(ParticleMemory, ARunOfRecordsCountsAsItsRecords) {
  constexpr std::size_t kBytes = 208;  // a class no other test takes from
  constexpr LLONG kRecord = LLONG(kBytes + kParticlePassBytes);
  struct Case {
    LLONG room;  // records the budget leaves room for
    std::size_t asked;
  };
  for (const Case c : {Case{1000, 100}, Case{100, 100}, Case{40, 100}, Case{5, 10}}) {
    SCOPED_TRACE(c.room);
    const LLONG before = GeMemoryBudgetInUse();
    hostimpl::SetMemoryBudget(before + c.room * kRecord);
    TakeParticleBudgetRefusals();
    std::vector<void*> records(c.asked, nullptr);
    std::size_t got = 0;
    LLONG held = 0;
    // A thread of its own: its cache starts empty and gives everything back when it ends.
    std::thread maker([&] {
      got = AllocateParticleRecords(kBytes, c.asked, records.data());
      held = GeMemoryBudgetInUse() - before;
      for (std::size_t i = 0; i < got; ++i) std::memset(records[i], 0x5A, kBytes);
      for (std::size_t i = 0; i < got; ++i) FreeParticleRecord(records[i], kBytes);
    });
    maker.join();
    if (LLONG(c.asked) <= c.room) {
      EXPECT_EQ(got, c.asked);
      EXPECT_EQ(held, LLONG(c.asked) * kRecord);
      EXPECT_EQ(TakeParticleBudgetRefusals(), 0u);
    } else {
      EXPECT_LT(LLONG(got), c.room + 1);
      EXPECT_LE(held, c.room * kRecord);
      EXPECT_EQ(TakeParticleBudgetRefusals(), 1u);
    }
    std::sort(records.begin(), records.begin() + std::ptrdiff_t(got));
    EXPECT_EQ(std::adjacent_find(records.begin(), records.begin() + std::ptrdiff_t(got)),
              records.begin() + std::ptrdiff_t(got));
    EXPECT_EQ(GeMemoryBudgetInUse(), before);
  }
  hostimpl::SetMemoryBudget(0);
}

// Workers take blocks of several classes at once, each marked with its owner; every mark must
// survive the others' work, and the main thread gives everything back.
TEST(ParticleMemory, WorkersNeverShareABlock) {
  constexpr LONG kWorkers = 8;
  constexpr std::size_t kPerWorker = 20000;
  const std::size_t sizes[] = {16, 24, 72, 80, 200};
  std::vector<std::vector<std::uint64_t*>> taken(kWorkers);
  ASSERT_TRUE(particletest::RunOnWorkers(kWorkers, [&](LONG w) {
    auto& mine = taken[std::size_t(w)];
    for (std::size_t i = 0; i < kPerWorker; ++i) {
      auto* b = static_cast<std::uint64_t*>(AllocateParticleBlock(sizes[i % 5]));
      if (!b) return;
      b[0] = std::uint64_t(w) << 32 | i;
      mine.push_back(b);
      // Half go back at once, so that caches refill from blocks other workers returned.
      if (i % 2) {
        FreeParticleBlock(mine.back(), sizes[i % 5]);
        mine.pop_back();
      }
    }
  }));
  for (LONG w = 0; w < kWorkers; ++w) {
    const auto& mine = taken[std::size_t(w)];
    ASSERT_EQ(mine.size(), kPerWorker / 2);
    for (std::size_t j = 0; j < mine.size(); ++j) {
      const std::size_t i = 2 * j;
      EXPECT_EQ(mine[j][0], std::uint64_t(w) << 32 | i) << "worker " << w << ", block " << i;
      FreeParticleBlock(mine[j], sizes[i % 5]);
    }
  }
}

// Blocks freed under a batch go back to the pool, and their room to the account, when the outermost
// batch on the thread closes, not before; they are taken again before the slabs grow. Workers'
// batches close at once and hand their blocks over without sharing one.
TEST(ParticleMemory, ABatchGivesItsBlocksBackWhenItCloses) {
  constexpr std::size_t kBytes = 192;  // a class no other test takes from
  constexpr std::size_t kBlocks = 10000;   // more than two pages of addresses
  constexpr LONG kWorkers = 8;
  std::vector<void*> blocks(kBlocks);
  for (void*& b : blocks) ASSERT_NE(b = AllocateParticleBlock(kBytes), nullptr);
  const LLONG held = GeMemoryBudgetInUse();
  {
    const ParticleFreeBatch outer;
    {
      const ParticleFreeBatch inner;
      for (std::size_t i = 0; i < kBlocks / 2; ++i) FreeParticleBlock(blocks[i], kBytes);
    }
    EXPECT_EQ(GeMemoryBudgetInUse(), held);  // the inner one left them to the outer
    for (std::size_t i = kBlocks / 2; i < kBlocks; ++i) FreeParticleBlock(blocks[i], kBytes);
    EXPECT_EQ(GeMemoryBudgetInUse(), held);
  }
  EXPECT_EQ(GeMemoryBudgetInUse(), held - LLONG(kBlocks * kBytes));
  // Taken again by workers, marked, given back under their own batches, taken again here.
  std::vector<std::vector<std::uint64_t*>> taken(kWorkers);
  ASSERT_TRUE(particletest::RunOnWorkers(kWorkers, [&](LONG w) {
    auto& mine = taken[std::size_t(w)];
    for (std::size_t i = 0; i < kBlocks / kWorkers; ++i) {
      auto* b = static_cast<std::uint64_t*>(AllocateParticleBlock(kBytes));
      if (!b) return;
      b[0] = std::uint64_t(w) << 32 | i;
      mine.push_back(b);
    }
    for (std::size_t i = 0; i < mine.size(); ++i)
      if (mine[i][0] != (std::uint64_t(w) << 32 | i)) return;  // shared with another worker
    const ParticleFreeBatch batch;
    for (std::uint64_t* b : mine) FreeParticleBlock(b, kBytes);
    mine.clear();
  }));
  for (const auto& mine : taken) EXPECT_TRUE(mine.empty());
  const std::size_t slabs = ParticlePoolSlabBytes();
  for (void*& b : blocks) ASSERT_NE(b = AllocateParticleBlock(kBytes), nullptr);
  EXPECT_EQ(ParticlePoolSlabBytes(), slabs);
  std::vector<void*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (void* b : blocks) FreeParticleBlock(b, kBytes);
}

}  // namespace

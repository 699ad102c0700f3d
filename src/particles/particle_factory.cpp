/*
 * Keeps particles in per-cell lists of owned pointers and covers their making, appending,
 * compaction, bounds and destruction. A record reaches a list either one at a time through Emit,
 * or in bulk: particles made outside the lock, often from a ParticleRecordBatch, are handed over
 * by AppendMade or AppendShared, while AppendPlaceLists builds them directly in their final
 * entries. The appending methods share cells, freeSlots and nextId under AppendLock; removal,
 * resizing and bounds take no lock and so must not overlap them. freeSlots counts reusable entries
 * at the end of each list, so the live ones form a prefix. Links between particles are plain
 * pointers, so whatever destroys or moves particles while some stay also mends the links.
 */
#include "particles/particle_factory.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "core/frame_failures.h"
#include "core/worker_threads.h"
#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// A particle's record or properties refused; the account counts its own refusals.
void NoteParticleRefused() noexcept {
  if (!ParticleBudgetRefused()) NoteMemoryRanOut("a particle", -1);
}

// Truncates toward zero and saturates, because casting an out-of-range double to an integer is
// undefined. NaN fails the first comparison and gives 0; 3e9 gives INT32_MAX, and -0.5 gives 0.
std::int32_t TruncateToInt(double v) {
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return std::int32_t(v);
}

// Appends with growth by half: a doubling list could hold up to eight spare bytes per particle,
// as much as a tenth of a particle without properties.
void Append(ParticleCell& cell, TolumParticle* p) {
  // At 100 of 100 entries the room grows to 166; the added 16 gets an empty list started. A
  // refused reserve throws before the list changes, so the caller still owns p.
  if (cell.size() == cell.capacity()) cell.reserve(cell.size() + cell.size() / 2 + 16);
  cell.push_back(p);
}

// Per-worker lists appended in list order, cut into equal shares of the appended positions
// whatever the lists' lengths, so that a position's particle and id follow from the position alone.
struct AppendShares {
  template <class List>
  AppendShares(const std::vector<List*>& parts, std::int32_t workers) : first(parts.size() + 1, 0) {
    // Running sums of the list lengths: lists of 3, 0 and 5 give {0, 3, 3, 8}, so list l covers
    // positions first[l] up to but excluding first[l + 1].
    for (std::size_t l = 0; l < parts.size(); ++l) first[l + 1] = first[l] + parts[l]->size();
    // One share per 8192 entries, at least one and at most one per worker: 20000 entries with 8
    // workers make 2 shares, so short appends don't pay for spreading the work.
    count = std::int32_t(std::clamp<std::size_t>(total() / 8192, 1, std::size_t(std::max(workers, 1))));
  }
  std::size_t total() const { return first.back(); }
  // A share ends exactly where the next begins, so no position is skipped or done twice: 10
  // entries in 3 shares start at 0, 3 and 6, and the last ends at 10.
  std::size_t Begin(std::int32_t s) const { return total() * std::size_t(s) / std::size_t(count); }
  std::size_t End(std::int32_t s) const { return Begin(s + 1); }
  // The list appended position i belongs to (the last of any empty lists starting there).
  std::size_t ListOf(std::size_t i) const {
    // With starts {0, 3, 3, 8}, position 3 finds the 8 and steps back to list 2, passing over the
    // empty list 1. A position equal to the total yields an index past the last list, so callers
    // check their range before touching a list.
    return std::size_t(std::upper_bound(first.begin(), first.end(), i) - first.begin()) - 1;
  }
  std::vector<std::size_t> first;  // where each list starts among the appended ones; the total last
  std::int32_t count = 1;
};

}  // namespace

// ---- ParticleBounds ----

ParticleBounds::ParticleBounds() {
  // The world range starts inverted, so the first particle's min and max replace both ends without
  // a special case for empty bounds.
  for (int a = 0; a < 3; ++a) {
    worldMin[a] = DBL_MAX;
    worldMax[a] = -DBL_MAX;
  }
}

void ParticleBounds::Reset() {
  for (int a = 0; a < 3; ++a) {
    cellMin[a] = kCellMinStart;
    cellMax[a] = kCellMaxStart;
    worldMin[a] = DBL_MAX;
    worldMax[a] = -DBL_MAX;
  }
  // The radii restart at one, so widening freshly reset bounds raises them only for a radius above
  // one voxel; RecomputeBounds starts the voxel radius at zero instead.
  maxRadiusVoxels = 1.0;
  maxRadius = 1.0;
  factor = 1.0;
}

// ---- lock ----

ParticleFactory::AppendLock::AppendLock(ParticleFactory& f) : factory_(f) {
  const std::int32_t me = GeGetCurrentThreadId();
  // Makes the lock re-entrant: AppendPlaceLists holds it while calling AppendMade, which locks
  // again. Relaxed order is enough, as only this thread ever stores its own id here. The nested
  // lock leaves taken_ unset, so its destructor releases nothing.
  if (f.lockHolder_.load(std::memory_order_relaxed) == me) return;
  f.lock_.lock();
  f.lockHolder_.store(me, std::memory_order_relaxed);
  taken_ = true;
}

ParticleFactory::AppendLock::~AppendLock() {
  if (!taken_) return;
  // The holder is cleared before the unlock. The other way round, a thread that had just taken the
  // lock could have its id overwritten by -1, and its next nested lock would then wait on itself.
  factory_.lockHolder_.store(-1, std::memory_order_relaxed);
  factory_.lock_.unlock();
}

// ---- factory ----

// A budget too small for even the prototype leaves it out rather than the node that owns the factory:
// the scene then meets the budget in its first frame, which says so.
ParticleFactory::ParticleFactory() : prototype_(new (std::nothrow) TolumParticle) {}

ParticleFactory::~ParticleFactory() {
  delete prototype_;
  prototype_ = nullptr;
  // The whole factory goes: partners may be destroyed already, so no weights are handed on.
  for (ParticleCell& cell : cells) DestroyStaged(cell);
  nextId = 0;
}

// Clamps the stored count to the list's length and reads a missing entry as 0, so that size minus
// free is a valid index whenever the result is above zero.
std::int32_t ParticleFactory::FreeCount(std::int32_t cell) const {
  if (!HasCell(cell) || std::size_t(cell) >= freeSlots.size()) return 0;
  return std::clamp<std::int32_t>(freeSlots[std::size_t(cell)], 0, std::int32_t(cells[std::size_t(cell)].size()));
}

// Brings freeSlots to the length of cells and every count into range. The methods that resize or
// compact cells call it first, since they index freeSlots directly afterwards.
void ParticleFactory::NormaliseFreeSlots() {
  freeSlots.resize(cells.size(), 0);
  for (std::int32_t c = 0; c < GetCellCount(); ++c) freeSlots[std::size_t(c)] = FreeCount(c);
}

// The live entries are the first ones: with 10 entries and 3 free, 7 are live and entry 7 is the
// next to be reused. A live entry may still be null, so readers test the pointer.
std::int32_t ParticleFactory::GetLiveCount(std::int32_t cell) const {
  if (!HasCell(cell)) return 0;
  return std::int32_t(cells[std::size_t(cell)].size()) - FreeCount(cell);
}

// Indexes the whole list of cell 0, free entries included, so the result can be an object that is
// waiting for reuse.
TolumParticle* ParticleFactory::GetParticle(std::int32_t index) const {
  if (cells.empty() || index < 0 || std::size_t(index) >= cells[0].size()) return nullptr;
  return cells[0][std::size_t(index)];
}

bool ParticleFactory::AddParticle(TolumParticle*& particle, std::int32_t cell) {
  if (!particle || !HasCell(cell)) return false;
  ParticleCell& list = cells[std::size_t(cell)];
  AppendLock lock(*this);
  if (const std::int32_t free = FreeCount(cell); free > 0) {
    // The first free entry directly follows the live ones: with 10 entries and 3 free it is entry
    // 7, and lowering the count to 2 makes it live. Its object is kept and only receives the data;
    // the passed pointer does not enter the list.
    TolumParticle* kept = list[list.size() - std::size_t(free)];
    freeSlots[std::size_t(cell)] = free - 1;
    if (kept) {
      particle->CopyTo(kept);
      return true;
    }
  }
  try {
    Append(list, particle);
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a particle list", -1);
    return false;
  }
  particle->id = std::int32_t(nextId++);
  return true;
}

// Returns the particle now in the cell, which the factory goes on owning, or null when the cell
// does not exist or memory is refused.
TolumParticle* ParticleFactory::Emit(const BaseParticleData& record, std::int32_t cell) {
  if (!HasCell(cell)) return nullptr;
  // Built before the lock: only the append and the id draw are serialised.
  TolumParticle* fresh = nullptr;
  try {
    fresh = new TolumParticle(record);
  } catch (const std::bad_alloc&) {
    NoteParticleRefused();
    return nullptr;
  }
  ParticleCell& list = cells[std::size_t(cell)];
  TolumParticle* made = nullptr;
  {
    AppendLock lock(*this);
    const std::int32_t free = FreeCount(cell);
    if (free > 0) {
      freeSlots[std::size_t(cell)] = free - 1;
      made = list[list.size() - std::size_t(free)];
      // The object already in the free entry is refilled from the record, which leaves the fresh
      // one unused; it is deleted at the end.
      if (made) made->AssignFromData(record);
    }
    if (!made) {
      try {
        Append(list, fresh);
        made = fresh;
        fresh = nullptr;
      } catch (const std::bad_alloc&) {
        NoteMemoryRanOut("a particle list", -1);
      }
    }
    // The id is drawn under the same lock as the append, so no two threads can draw the same one,
    // and reused objects get a new id as well.
    if (made) made->id = std::int32_t(nextId++);
  }
  // Frees the spare object after reuse or a failed append, outside the lock so that other threads
  // need not wait for it. After a successful append it is null and nothing happens.
  delete fresh;
  return made;
}

void ParticleFactory::DestroyStaged(std::vector<TolumParticle*>& made) {
  std::vector<TolumParticle*>* one = &made;
  DestroyLists({&one, 1});
}

void ParticleFactory::DestroyLists(std::span<std::vector<TolumParticle*>* const> lists) {
  // Tens of millions of particles, one cache miss or two each, take seconds to free on one
  // thread at the end of a run or on a stop; long lists are cut into fixed pieces for the workers.
  constexpr std::size_t kPiece = std::size_t(1) << 16;
  const auto destroy = [](TolumParticle* const* p, TolumParticle* const* end) {
    for (; p != end; ++p)
      if (TolumParticle* q = *p) {
        // The properties are discarded, not cleared with ClearProperties, because a partner that
        // would receive the weights may already have been freed by this or another worker.
        q->DiscardProperties();
        delete q;
      }
  };
  std::size_t total = 0;
  for (const std::vector<TolumParticle*>* l : lists) total += l->size();
  // Below 262144 particles the calling thread frees everything itself.
  if (total < 4 * kPiece) {
    for (std::vector<TolumParticle*>* l : lists) destroy(l->data(), l->data() + l->size());
  } else {
    struct Piece {
      TolumParticle* const* begin;
      TolumParticle* const* end;
    };
    std::vector<Piece> pieces;
    try {
      // A list gives at most one piece more than its whole multiples of kPiece, so this room is
      // always enough and push_back cannot reallocate. Lists of 100000 and 200000 make 2 + 4
      // pieces, and 300000 / 65536 + 2 reserves 6.
      pieces.reserve(total / kPiece + lists.size());
      for (const std::vector<TolumParticle*>* l : lists)
        for (std::size_t at = 0; at < l->size(); at += kPiece)
          pieces.push_back({l->data() + at, l->data() + std::min(l->size(), at + kPiece)});
    } catch (const std::bad_alloc&) {
      // The cleared piece list keeps the parallel pass below from freeing the same particles
      // again.
      pieces.clear();
      for (std::vector<TolumParticle*>* l : lists) destroy(l->data(), l->data() + l->size());
    }
    if (!pieces.empty())
      RunChunks(std::int32_t(pieces.size()), GeGetCPUCount(), [&](std::int32_t k) {
        const ParticleFreeBatch batch;
        destroy(pieces[std::size_t(k)].begin, pieces[std::size_t(k)].end);
      });
  }
  // The pointers are dangling by now, so the lists are emptied before anyone can read them.
  for (std::vector<TolumParticle*>* l : lists) l->clear();
}

void ParticleFactory::ReserveFor(ParticleCell& cell, std::size_t more) {
  if (more <= cell.capacity() - cell.size()) return;
  try {
    cell.reserve(cell.size() + more);
  } catch (const std::bad_alloc&) {
    // AppendMade grows and fails list by list.
  }
}

// Takes over the particles of `made` whether it succeeds or not: they end up in the cell, copied
// into a free object, or destroyed, and `made` comes back empty. It may hold nulls, which are
// skipped.
bool ParticleFactory::AppendMade(std::vector<TolumParticle*>& made, std::int32_t cell) {
  if (!HasCell(cell)) {
    DestroyStaged(made);
    return false;
  }
  ParticleCell& list = cells[std::size_t(cell)];
  AppendLock lock(*this);
  try {
    // Reserves for all of them, even if some will go into free entries, so that from here on only
    // copying data into a kept object can run out of memory.
    list.reserve(list.size() + made.size());
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a particle list", std::int64_t(list.size() + made.size()) * std::int64_t(sizeof(TolumParticle*)));
    DestroyStaged(made);
    return false;
  }
  // The ids go into records made a while ago, out of the cache by now: they are asked for a few
  // particles ahead of their writes.
  constexpr std::size_t kAhead = 16;
  const std::size_t n = made.size();
  // Declared outside the try so that the handler knows how many were already handed over.
  std::size_t i = 0;
  try {
    for (; i < n; ++i) {
      if (i + kAhead < n && made[i + kAhead]) __builtin_prefetch(&made[i + kAhead]->id, 1);
      TolumParticle* p = made[i];
      if (!p) continue;
      if (const std::int32_t free = FreeCount(cell); free > 0) {
        freeSlots[std::size_t(cell)] = free - 1;
        if (TolumParticle* kept = list[list.size() - std::size_t(free)]) {
          // The kept object takes the data and a new id, and the staged one is freed at once,
          // since the cell never holds its pointer.
          p->CopyTo(kept);
          kept->id = std::int32_t(nextId++);
          p->DiscardProperties();
          delete p;
          continue;
        }
      }
      list.push_back(p);  // within the room reserved above: never throws
      p->id = std::int32_t(nextId++);
    }
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a particle list", -1);
    // Those before i are the cell's now or gone.
    made.erase(made.begin(), made.begin() + std::ptrdiff_t(i));
    DestroyStaged(made);
    return false;
  }
  made.clear();
  return true;
}

bool ParticleFactory::AppendShared(const std::vector<std::vector<TolumParticle*>*>& parts, std::int32_t cell,
                                   std::int32_t workers, std::int64_t firstIdsFrom) {
  // A false return here or after the failed resize leaves lists, cell and ids as they were, so the
  // caller can append another way. Free entries rule this path out because positions are counted
  // from the end of the list. The particles must not be null, as their ids are written unchecked.
  if (!HasCell(cell) || FreeCount(cell) > 0) return false;
  const AppendShares shares(parts, workers);
  const std::vector<std::size_t>& first = shares.first;
  const std::size_t total = shares.total();
  ParticleCell& list = cells[std::size_t(cell)];
  AppendLock lock(*this);
  const std::size_t at = list.size();
  try {
    // The list gets its final length first, so each worker writes its own range of entries and
    // nothing reallocates beneath them. The calling thread holds the lock meanwhile, and the
    // workers need none among themselves.
    list.resize(at + total);
  } catch (const std::bad_alloc&) {
    // The caller appends the lists one by one instead, which says its own refusal.
    return false;
  }
  const std::uint32_t base = nextId;
  // The first list's records, long out of the cache, need not be read again for ids they hold.
  const std::size_t written = firstIdsFrom == std::int64_t(base) && !parts.empty() ? first[1] : 0;
  RunChunks(shares.count, workers, [&](std::int32_t s) {
    const std::size_t begin = shares.Begin(s), end = shares.End(s);
    std::size_t l = shares.ListOf(begin);
    constexpr std::size_t kAhead = 16;
    std::size_t i = begin;
    // A share may start inside the first list, whose pointers are copied without touching the
    // records. With lists of 10000 and 8000 in two shares, the second starts at 9000, copies up to
    // 9999, then moves on to list 1 for the rest.
    if (i < written) {
      const std::size_t stop = std::min(end, written);
      std::copy(parts[0]->begin() + std::ptrdiff_t(i), parts[0]->begin() + std::ptrdiff_t(stop),
                list.begin() + std::ptrdiff_t(at + i));
      i = stop;
      if (i == first[l + 1]) ++l;
    }
    // Takes one list per round, up to its end or the share's. An empty list has stop equal to i
    // and is simply passed over.
    for (; i < end; ++l) {
      const std::vector<TolumParticle*>& made = *parts[l];
      const std::size_t stop = std::min(end, first[l + 1]);
      for (; i < stop; ++i) {
        const std::size_t k = i - first[l];
        if (k + kAhead < made.size()) __builtin_prefetch(&made[k + kAhead]->id, 1);
        TolumParticle* p = made[k];
        list[at + i] = p;
        // The id depends on the position alone, so it matches what appending the lists one after
        // another would give, however many workers run.
        p->id = std::int32_t(base + std::uint32_t(i));
      }
    }
  });
  nextId = base + std::uint32_t(total);
  // The cell owns the particles now, so the lists only drop their pointers.
  for (std::vector<TolumParticle*>* made : parts) made->clear();
  return true;
}

void ParticleFactory::AppendPlaceLists(const BaseParticleData& record,
                                       const std::vector<std::vector<Vec3D<double>>*>& parts, std::int32_t cell,
                                       std::int32_t workers) {
  const AppendShares shares(parts, workers);
  const std::vector<std::size_t>& first = shares.first;
  const std::size_t total = shares.total();
  auto done = [&] {
    for (std::vector<Vec3D<double>>* places : parts) places->clear();
  };
  // The place lists are emptied on this early return too, so the caller can refill them without
  // appending old places twice.
  if (!HasCell(cell) || total == 0) return done();
  ParticleCell& list = cells[std::size_t(cell)];
  AppendLock lock(*this);
  const std::size_t at = list.size();
  // Building in place needs a cell without free entries, since the new particles occupy a
  // continuous run starting at `at`.
  bool room = FreeCount(cell) == 0;
  if (room) {
    try {
      list.resize(at + total);
    } catch (const std::bad_alloc&) {
      // Made one list at a time below, whose appends say their own refusal.
      room = false;
    }
  }
  if (!room) {
    // Free objects take the first ones' data: made here, one list at a time, as makers would.
    ParticleRecordBatch batch;
    // One list serves every round, because AppendMade leaves it empty whether it succeeds or
    // fails.
    std::vector<TolumParticle*> made;
    for (const std::vector<Vec3D<double>>* places : parts) {
      for (const Vec3D<double>& p : *places)
        if (TolumParticle* q = ParticleEmissionHandler::MakeBareParticle(batch, record, p)) made.push_back(q);
      if (!made.empty()) AppendMade(made, cell);
    }
    return done();
  }
  const std::uint32_t base = nextId;
  std::atomic<bool> refused{false};
  RunChunks(shares.count, workers, [&](std::int32_t s) {
    const std::size_t begin = shares.Begin(s), end = shares.End(s);
    std::size_t l = shares.ListOf(begin);
    // Each share has its own batch, so taking a block needs no lock; what a share leaves over is
    // freed when its batch ends.
    ParticleRecordBatch batch;
    for (std::size_t i = begin; i < end; ++l) {
      const std::vector<Vec3D<double>>& places = *parts[l];
      const std::size_t stop = std::min(end, first[l + 1]);
      for (; i < stop; ++i) {
        TolumParticle* p = ParticleEmissionHandler::MakeBareParticle(batch, record, places[i - first[l]]);
        // A refused particle leaves a null in its entry, so the other positions keep their places
        // and ids until the closing pass.
        list[at + i] = p;
        if (p) p->id = std::int32_t(base + std::uint32_t(i));
        else refused.store(true, std::memory_order_relaxed);
      }
    }
  });
  std::size_t count = total;
  if (refused.load(std::memory_order_relaxed)) {
    // Those after a refused one move up and take the ids of their new places.
    count = 0;
    // count never exceeds i, so an entry is read before it can be overwritten. With base 100 and
    // the third of five refused, ids 100, 101, 103 and 104 become 100 to 103, and the list ends
    // four entries past `at`.
    for (std::size_t i = 0; i < total; ++i)
      if (TolumParticle* p = list[at + i]) {
        p->id = std::int32_t(base + std::uint32_t(count));
        list[at + count++] = p;
      }
    list.resize(at + count);
  }
  nextId = base + std::uint32_t(count);
  done();
}

// Lets callers skip the pointer sets and maps, which would otherwise cost an entry per particle,
// when no particle has a link. Free entries are searched too.
bool ParticleFactory::AnyLinks() const {
  for (const ParticleCell& cell : cells)
    for (const TolumParticle* p : cell)
      if (p && !p->links.empty()) return true;
  return false;
}

void ParticleFactory::RelinkParticles(const std::unordered_set<const TolumParticle*>& before,
                                      const std::unordered_map<const TolumParticle*, TolumParticle*>& now) {
  for (ParticleCell& cell : cells) {
    for (TolumParticle* p : cell) {
      if (!p) continue;
      for (ParticleLink& link : p->links) {
        // A partner outside `before` is left alone, one with an entry in `now` is redirected, and
        // one without has been destroyed and becomes null. Partners are compared by address and
        // never read, so `before` may hold pointers already freed.
        if (!link.partner || !before.count(link.partner)) continue;
        auto it = now.find(link.partner);
        link.partner = it == now.end() ? nullptr : it->second;
      }
    }
  }
}

// The doomed particles must be out of the cells already, so that AnyLinks and RelinkParticles walk
// only the survivors and no cell is left with a dangling pointer.
void ParticleFactory::DestroyParticles(const std::vector<TolumParticle*>& doomed) {
  if (doomed.empty()) return;
  if (AnyLinks()) {
    const std::unordered_set<const TolumParticle*> gone(doomed.begin(), doomed.end());
    for (TolumParticle* p : doomed)
      if (p) p->links.clear();
    // With an empty map every link into the doomed set turns null, which has to happen before
    // their objects are deleted.
    RelinkParticles(gone, {});
  }
  for (TolumParticle* p : doomed) {
    if (!p) continue;
    p->DiscardProperties();
    delete p;
  }
}

// The cells themselves stay, emptied and without free entries, and the ids start again at zero.
void ParticleFactory::DestroyAllParticles() {
  for (ParticleCell& cell : cells) DestroyStaged(cell);
  freeSlots.assign(cells.size(), 0);
  nextId = 0;
}

std::size_t ParticleFactory::HeldBytes() const {
  std::size_t bytes = cells.capacity() * sizeof(ParticleCell);
  for (const ParticleCell& cell : cells) {
    // Counts the reserved room, not the used part, as the spare entries take memory too; objects
    // in free entries are included for the same reason.
    bytes += cell.capacity() * sizeof(TolumParticle*);
    for (const TolumParticle* p : cell)
      if (p) bytes += p->HeldBytes();
  }
  return bytes;
}

void ParticleFactory::SetCellCount(std::int32_t n) {
  NormaliseFreeSlots();
  // Makes one list more than n: 4 gives 5 lists and 0 gives 1, while a negative n gives none.
  // ResizeCells takes n as the number of lists itself.
  const std::size_t want = n < 0 ? 0 : std::size_t(n) + 1;
  if (cells.size() > want) {
    std::vector<TolumParticle*> doomed;
    for (std::size_t c = want; c < cells.size(); ++c) doomed.insert(doomed.end(), cells[c].begin(), cells[c].end());
    cells.resize(want);
    DestroyParticles(doomed);
  }
  cells.resize(want);
  freeSlots.resize(want, 0);
}

void ParticleFactory::ResizeCells(std::int32_t n, bool purge) {
  NormaliseFreeSlots();
  // The number of lists never goes down here: a purge empties those from n on but leaves them in
  // place, and without one only missing lists are added.
  const std::size_t from = n < 0 ? 0 : std::size_t(n);
  if (purge) {
    std::vector<TolumParticle*> doomed;
    for (std::size_t c = from; c < cells.size(); ++c) {
      doomed.insert(doomed.end(), cells[c].begin(), cells[c].end());
      cells[c].clear();
      freeSlots[c] = 0;
    }
    DestroyParticles(doomed);
    nextId = 0;
  }
  if (cells.size() < from) {
    cells.resize(from);
    freeSlots.resize(from, 0);
  }
}

void ParticleFactory::TruncateCells(std::int32_t firstCell, std::int32_t keep) {
  NormaliseFreeSlots();
  std::int64_t running = 0;
  std::vector<TolumParticle*> doomed;
  for (std::size_t c = firstCell < 0 ? 0 : std::size_t(firstCell); c < cells.size(); ++c) {
    ParticleCell& cell = cells[c];
    if (cell.empty()) continue;
    // Entries whose running index is below `keep` stay, so every cell keeps a prefix.
    const std::int64_t stays = std::clamp<std::int64_t>(std::int64_t(keep) - running, 0, std::int64_t(cell.size()));
    doomed.insert(doomed.end(), cell.begin() + stays, cell.end());
    // Adds the full old size, read before the resize below, because the running index counts the
    // entries as they stood at the start.
    running += std::int64_t(cell.size());
    cell.resize(std::size_t(stays));
    freeSlots[c] = std::min(freeSlots[c], std::int32_t(stays));
  }
  DestroyParticles(doomed);
  nextId = 0;
}

bool ParticleFactory::Regrid(const VecInt3D& resolution, const Vec3D<double>& size, float voxelSize,
                             const Vec3D<double>& origin) {
  // Cell ranges in the bounds are computed with the grid's cell size, so old particles and bounds
  // are both dropped when the grid changes.
  DestroyAllParticles();
  grid_.Setup(resolution, size, voxelSize, origin);
  bounds_.Reset();
  return true;
}

bool ParticleFactory::CopyInto(const ParticleFactory& source, ParticleFactory& target) {
  if (&source == &target) return false;
  target.bounds_ = source.bounds_;
  target.grid_ = source.grid_;
  target.nextId = source.nextId;
  target.SetCellCount(source.GetCellCount());
  const bool links = source.AnyLinks();
  std::unordered_map<const TolumParticle*, TolumParticle*> copies;
  for (std::int32_t c = 0; c < source.GetCellCount(); ++c) {
    const ParticleCell& from = source.cells[std::size_t(c)];
    ParticleCell& to = target.cells[std::size_t(c)];
    // Only the live prefix is copied; objects waiting in the source's free entries are left
    // behind.
    const std::int32_t live = std::max(0, source.GetLiveCount(c));
    // With the room reserved, push_back cannot throw and lose the copy that was just made.
    to.reserve(to.size() + std::size_t(live));
    for (std::int32_t i = 0; i < live; ++i) {
      const TolumParticle* p = from[std::size_t(i)];
      if (!p) continue;
      auto* copy = new TolumParticle(*p);
      to.push_back(copy);
      if (links) copies.emplace(p, copy);
    }
  }
  // Links among the copied particles point at the copies, never back into the source.
  if (links) {
    std::unordered_set<const TolumParticle*> before;
    // Holds every source particle, including those in free entries, which have no copy: a link to
    // one of them becomes null, while a link to a particle outside the source stays as it is.
    for (const ParticleCell& cell : source.cells) before.insert(cell.begin(), cell.end());
    for (auto& [original, copy] : copies)
      for (ParticleLink& link : copy->links)
        if (link.partner && before.count(link.partner)) {
          auto it = copies.find(link.partner);
          link.partner = it == copies.end() ? nullptr : it->second;
        }
  }
  return true;
}

void ParticleFactory::WidenBounds(ParticleBounds& b, const TolumParticle& p) const {
  WidenBounds(b, p.position, BoundsRadius(p));
}

double ParticleFactory::BoundsRadius(const TolumParticle& p) const {
  return p.GetScalar(grid_.cellSize, ParticlePropertyId::Radius);
}

void ParticleFactory::WidenBounds(ParticleBounds& b, const Vec3D<double>& position, double r) const {
  const double voxel = grid_.cellSize;
  const double inv[3] = {grid_.invCellSize.x, grid_.invCellSize.y, grid_.invCellSize.z};
  // The radius is converted with the x axis alone, so the cells are taken to be cubes.
  const double rv = r * inv[0];
  if (rv > b.maxRadiusVoxels) {
    b.maxRadiusVoxels = rv;
    b.maxRadius = r;
  }
  // Held in 64 bits so that adding or subtracting k and the extra cell cannot overflow before the
  // result is limited to 32 bits.
  const std::int64_t k = TruncateToInt(rv);
  const double pos[3] = {position.x, position.y, position.z};
  for (int a = 0; a < 3; ++a) {
    // Positions and radii read from files may lie far outside any grid: the cells saturate.
    const std::int64_t cc = TruncateToInt(pos[a] * inv[a] - 0.5);
    b.cellMin[a] = std::min(b.cellMin[a], std::int32_t(std::max<std::int64_t>(cc - k - 1, INT32_MIN)));
    b.cellMax[a] = std::max(b.cellMax[a], std::int32_t(std::min<std::int64_t>(cc + k + 1, INT32_MAX)));
    b.worldMin[a] = std::min(b.worldMin[a], pos[a] - r - voxel);
    b.worldMax[a] = std::max(b.worldMax[a], pos[a] + r + voxel);
  }
}

// Ties keep what came first, as taking the particles one by one does.
void ParticleFactory::MergeBounds(ParticleBounds& b, const ParticleBounds& next) {
  if (next.maxRadiusVoxels > b.maxRadiusVoxels) {
    b.maxRadiusVoxels = next.maxRadiusVoxels;
    b.maxRadius = next.maxRadius;
  }
  for (int a = 0; a < 3; ++a) {
    b.cellMin[a] = std::min(b.cellMin[a], next.cellMin[a]);
    b.cellMax[a] = std::max(b.cellMax[a], next.cellMax[a]);
    b.worldMin[a] = std::min(b.worldMin[a], next.worldMin[a]);
    b.worldMax[a] = std::max(b.worldMax[a], next.worldMax[a]);
  }
}

void ParticleFactory::UpdateBounds() { RecomputeBounds(0, nullptr); }

void ParticleFactory::UpdateBounds(std::int32_t madeFrom, const ParticleBounds& gathered) {
  RecomputeBounds(madeFrom, &gathered);
}

// Rebuilds the ranges from the live entries of all cells. When bounds were gathered while the
// particles were made, cell 0 is read only up to madeFrom and the gathered part stands for the
// rest: with 1500 live and madeFrom 1000, entries 0 to 999 are read. It must therefore cover
// exactly the later entries, on the same grid.
void ParticleFactory::RecomputeBounds(std::int32_t madeFrom, const ParticleBounds* gathered) {
  ParticleBounds& b = bounds_;
  b.maxRadiusVoxels = 0.0;
  for (int a = 0; a < 3; ++a) {
    b.cellMin[a] = ParticleBounds::kCellMinStart;
    b.cellMax[a] = ParticleBounds::kCellMaxStart;
    b.worldMin[a] = DBL_MAX;
    b.worldMax[a] = -DBL_MAX;
  }
  for (std::int32_t c = 0; c < GetCellCount(); ++c) {
    const ParticleCell& cell = cells[std::size_t(c)];
    const std::int32_t live = std::max(0, GetLiveCount(c));
    const bool given = c == 0 && gathered;
    // The clamp keeps the index within the live entries even if the cell shrank after madeFrom was
    // noted.
    const std::int32_t read = given ? std::clamp(madeFrom, 0, live) : live;
    for (std::int32_t i = 0; i < read; ++i)
      if (const TolumParticle* p = cell[std::size_t(i)]) WidenBounds(b, *p);
    if (given) MergeBounds(b, *gathered);
  }
}

// With keepOrder the survivors close up in sequence and keep their objects, and the dead are
// discarded without passing on weights. Otherwise holes are filled from the end of the cell, which
// moves fewer particles but changes their order and which object holds which data.
void ParticleFactory::RemoveDeadParticles(bool keepOrder) {
  NormaliseFreeSlots();
  const bool links = AnyLinks();
  if (!keepOrder) {
    // Weights pass to partners before anything moves, while every partner object still exists.
    for (ParticleCell& cell : cells)
      for (TolumParticle* p : cell)
        if (p && !(p->flags & ParticleFlag::Alive)) p->ClearProperties();
  }
  std::unordered_set<const TolumParticle*> before;
  std::unordered_map<const TolumParticle*, TolumParticle*> now;

  for (std::size_t c = 0; c < cells.size(); ++c) {
    ParticleCell& cell = cells[c];
    // The particle whose data each entry holds, tracked only when links must follow moves.
    std::vector<const TolumParticle*> origin;
    if (links) {
      origin.assign(cell.begin(), cell.end());
      before.insert(cell.begin(), cell.end());
    }
    if (keepOrder) {
      std::size_t j = 0;
      for (std::size_t i = 0; i < cell.size(); ++i) {
        TolumParticle* p = cell[i];
        if (p && !(p->flags & ParticleFlag::Alive)) {
          p->DiscardProperties();
          delete p;
          continue;
        }
        // j never passes i, so no unread entry is overwritten. Null entries are not counted as
        // dead and move along with the rest.
        cell[j] = p;
        if (links) origin[j] = origin[i];
        ++j;
      }
      cell.resize(j);
      if (links) origin.resize(j);
    } else {
      std::size_t i = 0;
      // i stays put after a hole is filled, since the particle moved in may be dead itself. From
      // A, x, B, y with x and y dead, y goes over x, then B over y, leaving A, B.
      while (i < cell.size()) {
        TolumParticle* p = cell[i];
        if (!p || (p->flags & ParticleFlag::Alive)) {
          ++i;
          continue;
        }
        // A dead particle in the last entry is removed directly; below it would be its own
        // replacement and be copied onto itself, then deleted.
        if (i + 1 == cell.size()) {
          delete p;
          cell.pop_back();
          if (links) origin.pop_back();
          break;
        }
        // The hole takes the last particle of the same cell, so particles never change cells.
        TolumParticle* last = cell.back();
        if (last) {
          last->CopyTo(p);
          last->DiscardProperties();
          delete last;
          // The object at i now carries the last particle's data, so links to that one must lead
          // here.
          if (links) origin[i] = origin.back();
        } else {
          delete p;
          cell[i] = nullptr;
          if (links) origin[i] = nullptr;
        }
        cell.pop_back();
        if (links) origin.pop_back();
      }
    }
    if (c < freeSlots.size()) freeSlots[c] = std::min(freeSlots[c], std::int32_t(cell.size()));
    if (links)
      for (std::size_t i = 0; i < cell.size(); ++i)
        if (origin[i] && cell[i]) now[origin[i]] = cell[i];
  }
  // Done once all cells are compacted, because a partner may sit in another cell whose final place
  // is not known earlier.
  if (links) RelinkParticles(before, now);
}

// ---- emission ----

void ParticleEmissionHandler::EmitParticle(const BaseParticleData& record, const Vec3D<double>& position,
                                           const ParticleEmissionSettings* settings, std::int32_t index) {
  EmitParticleWithData(record, position, nullptr, settings, index);
}

void ParticleEmissionHandler::EmitParticleWithData(const BaseParticleData& record, const Vec3D<double>& position,
                                                   const TolumParticle* source,
                                                   const ParticleEmissionSettings* settings, std::int32_t index) {
  if (!factory_) return;
  // Emit appends and draws the id under the lock; Dress then runs outside it, and is skipped if
  // memory was refused.
  if (TolumParticle* p = factory_->Emit(record, 0)) Dress(*p, record, position, source, settings, index);
}

void ParticleEmissionHandler::Dress(TolumParticle& p, const BaseParticleData& record, const Vec3D<double>& position,
                                    const TolumParticle* source, const ParticleEmissionSettings* settings,
                                    std::int32_t index) {
  // Only the vorticity uses `position` here; the particle's own place is not written, so the
  // record must already carry it.
  p.flags |= ParticleFlag::Alive;
  Vec3D<double> old = p.position;
  // The particle's own position stands in as the old one unless a source is given to supply it.
  if (source) source->GetVector(old, source->GetPosition(), ParticlePropertyId::OldPosition);
  p.SetVectorIfPresent(old, ParticlePropertyId::OldPosition);
  if ((record.flags & ParticleFlag::EmittedType1) && settings)
    p.SetVectorIfPresent(EmissionVorticity(*settings, position, index), ParticlePropertyId::Vorticity);
}

bool ParticleEmissionHandler::IsBare(const BaseParticleData& record) {
  // A record with one of these flags is not bare even without stored properties; for EmittedType1,
  // for example, Dress may have a vorticity to set.
  constexpr std::uint16_t kDefaults = ParticleFlag::Ballistic | ParticleFlag::EmittedType3 | ParticleFlag::EmittedType1;
  return record.scalars.empty() && record.vectors.empty() && record.states.empty() && record.links.empty() &&
         record.references.empty() && !(record.flags & kDefaults);
}

// Touches no cell and draws no id, so workers can call it without the lock. The caller owns the
// result until it hands it to the factory; null means that memory was refused.
TolumParticle* ParticleEmissionHandler::MakeParticle(const BaseParticleData& record, const Vec3D<double>& position,
                                                     const ParticleEmissionSettings* settings, std::int32_t index,
                                                     const TolumParticle* source) const {
  TolumParticle* p = nullptr;
  try {
    p = new TolumParticle(record);
  } catch (const std::bad_alloc&) {
    NoteParticleRefused();
    return nullptr;
  }
  Dress(*p, record, position, source, settings, index);
  return p;
}

TolumParticle* ParticleEmissionHandler::MakeParticle(ParticleRecordBatch& batch, const BaseParticleData& record,
                                                     const Vec3D<double>& position,
                                                     const ParticleEmissionSettings* settings, std::int32_t index,
                                                     const TolumParticle* source) const {
  void* block = batch.Take();
  if (!block) return nullptr;
  TolumParticle* p = nullptr;
  try {
    // Its class's delete gives the block back to the pool as a record, as it was taken.
    p = ::new (block) TolumParticle(record);
  } catch (const std::bad_alloc&) {
    NoteParticleRefused();
    // The constructor threw, so the block is raw memory again and goes back to the batch instead
    // of through delete.
    batch.Return(block);
    return nullptr;
  }
  Dress(*p, record, position, source, settings, index);
  return p;
}

// ---- record batch ----

ParticleRecordBatch::~ParticleRecordBatch() {
  // Blocks before next_ were handed out and belong to their particles; only the rest are still the
  // batch's to free.
  for (std::size_t i = next_; i < count_; ++i) FreeParticleRecord(blocks_[i], sizeof(TolumParticle));
}

// Overwrites blocks_ and restarts at its front, so it may only run once every block has been
// handed out; any left over would be lost.
bool ParticleRecordBatch::Refill() {
  count_ = AllocateParticleRecords(sizeof(TolumParticle), kRun, blocks_);
  next_ = 0;
  if (count_ == 0 && !ParticleBudgetRefused()) NoteMemoryRanOut("a particle", std::int64_t(sizeof(TolumParticle)));
  return count_ > 0;
}

void ParticleRecordBatch::Return(void* block) {
  // The block taken last is put back by stepping next_ down, so the next Take can hand it out
  // again. Any other block goes straight to the pool.
  if (next_ > 0 && blocks_[next_ - 1] == block) --next_;
  else FreeParticleRecord(block, sizeof(TolumParticle));
}

double RandomVariationFactor(double v, std::mt19937& generator) {
  // No number is drawn without variation, so the generator's sequence for later calls does not
  // shift.
  if (v == 0.0) return 1.0;
  // Dividing by the generator's largest value lets u reach both 0 and 1: with v = 0.25 the factor
  // lies between 0.75 and 1.
  const double u = double(generator()) * (1.0 / 4294967295.0);
  return 1.0 - u * v;
}

double ApplyRandomVariation(double value, double v, std::mt19937& generator) {
  if (v == 0.0) return value;
  // Scaled by 2^-32, u stays below 1, unlike in RandomVariationFactor: a value of 8 with v = 0.25
  // gives results above 6 and up to 8. Swapping the two scalings would slightly change repeatable
  // results.
  const double u = double(generator()) * 0x1p-32;
  return value * (1.0 - v * u);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

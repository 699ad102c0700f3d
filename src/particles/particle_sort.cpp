/*
 * Files live particles into grid cells and finds them again by cell key or flat index.
 * SortParticles walks the caller's groups, turns positions into keys through CellOf, appends each
 * particle to its key's entry in the hash and notes the span of indices filed per group. Cell
 * lookups read the hash; GetParticle reads the spans together with the caller's group list, which
 * is held by pointer and so must stay alive and in the same order until Clear or the next sort.
 */
#include "particles/particle_sort.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kMaxBits = 30;

// Cell index of a cell coordinate already known to lie in [0, n): nudged up against rounding,
// but never past the last cell.
std::int32_t CellIndexIn(double c, std::int32_t n) {
  // 2.9999999 becomes cell 3 rather than 2; with n = 10, 9.9999999 would become 10 and is held at
  // 9.
  const std::int32_t i = std::int32_t(c + 1e-6);
  return i < n ? i : n - 1;
}

}  // namespace

// ---- ParticleCellHash ----

void ParticleCellHash::Init(std::int32_t request) {
  std::int32_t b = 4;
  if (request > 16) {
    b = 0;
    while (b < kMaxBits && (std::int64_t(1) << b) < request) ++b;
  }
  bits = b + 1;
  const std::int32_t size = std::int32_t(1) << bits;
  mask = std::uint32_t(size - 1);
  buckets.assign(std::size_t(size), -1);
  pool.assign(std::size_t(size), Entry{});
  Clear();
}

// Lists keep their old contents as well as their storage, so whoever takes an entry must overwrite
// or clear its list.
void ParticleCellHash::Clear() {
  count = 0;
  std::fill(buckets.begin(), buckets.end(), -1);
  const std::int32_t n = std::int32_t(pool.size());
  for (std::int32_t i = 0; i < n; ++i) {
    pool[std::size_t(i)].key = 0;
    pool[std::size_t(i)].next = i + 1 < n ? i + 1 : -1;
  }
  freeHead = n > 0 ? 0 : -1;
}

void ParticleCellHash::Grow(std::int32_t size) {
  if (std::int64_t(pool.size()) >= size) return;
  std::int32_t b = 0;
  while (b < kMaxBits && (std::int32_t(1) << b) < size) ++b;
  size = std::int32_t(1) << b;
  const std::int32_t oldSize = std::int32_t(pool.size());
  bits = b;
  pool.resize(std::size_t(size));
  // The last new entry links to the old free head, so entries still free before the growth stay
  // reachable behind the new ones.
  for (std::int32_t i = oldSize; i < size; ++i) pool[std::size_t(i)].next = i + 1 < size ? i + 1 : freeHead;
  freeHead = oldSize;
  const std::int32_t oldBuckets = std::int32_t(buckets.size());
  buckets.resize(std::size_t(size), -1);
  // Bucket uses the mask, so it must be widened before the entries are redistributed. Going from
  // 32 to 64 buckets, an entry of bucket 5 stays there or moves to 37.
  mask = std::uint32_t(size - 1);
  // An entry either stays or moves to a bucket at or beyond the old size, so each old chain is
  // walked once.
  for (std::int32_t bucket = 0; bucket < oldBuckets; ++bucket) {
    std::int32_t prev = -1;
    std::int32_t e = buckets[std::size_t(bucket)];
    while (e != -1) {
      Entry& entry = pool[std::size_t(e)];
      const std::int32_t next = entry.next;
      const std::uint32_t target = Bucket(entry.key);
      if (target != std::uint32_t(bucket)) {
        if (prev == -1) buckets[std::size_t(bucket)] = next;
        else pool[std::size_t(prev)].next = next;
        entry.next = buckets[target];
        buckets[target] = e;
      } else {
        prev = e;
      }
      e = next;
    }
  }
}

ParticleCellHash::Entry* ParticleCellHash::Take(std::uint32_t key) {
  if (freeHead == -1) {
    try {
      Grow(std::int32_t(1) << std::min(bits + 1, kMaxBits));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (freeHead == -1) return nullptr;
  }
  const std::int32_t e = freeHead;
  Entry& entry = pool[std::size_t(e)];
  // The link field holds the free chain up to this line and the bucket chain after it, so the free
  // head must be advanced first.
  freeHead = entry.next;
  entry.key = key;
  const std::uint32_t b = Bucket(key);
  entry.next = buckets[b];
  buckets[b] = e;
  ++count;
  return &entry;
}

void ParticleCellHash::Insert(std::uint32_t key, const std::vector<ParticleSortEntry>& list) {
  if (Entry* entry = Take(key)) entry->list = list;
}

ParticleCellHash::Entry* ParticleCellHash::Find(std::uint32_t key) {
  return const_cast<Entry*>(static_cast<const ParticleCellHash*>(this)->Find(key));
}

const ParticleCellHash::Entry* ParticleCellHash::Find(std::uint32_t key) const {
  if (buckets.empty()) return nullptr;
  for (std::int32_t e = buckets[Bucket(key)]; e != -1; e = pool[std::size_t(e)].next)
    if (pool[std::size_t(e)].key == key) return &pool[std::size_t(e)];
  return nullptr;
}

// ---- ParticleSort ----

ParticleSort::ParticleSort() = default;

ParticleSort& ParticleSort::operator=(const ParticleSort& other) {
  if (this == &other) return *this;
  grid = other.grid;
  particleType = other.particleType;
  capacity = other.capacity;
  cells = other.cells;
  return *this;
}

ParticleSort::~ParticleSort() {
  cells.Clear();
  ranges.clear();
  total = 0;
}

bool ParticleSort::Setup(const std::int32_t& type, const GridSpace& g, std::int32_t cap) {
  particleType = type;
  grid = g;
  capacity = cap;
  return true;
}

TolumParticle* ParticleSort::ParticleOf(const ParticleSortEntry& e) const {
  if (!e.group || e.index < 0) return nullptr;
  const ParticleFactory* f = e.group->GetFactoryConst(particleType);
  return f ? f->GetParticle(e.index) : nullptr;
}

bool ParticleSort::CellOf(const Vec3D<double>& p, std::int32_t border, std::int32_t& key) const {
  const double c[3] = {(p.x - grid.origin.x) * grid.invSpacing.x, (p.y - grid.origin.y) * grid.invSpacing.y,
                       (p.z - grid.origin.z) * grid.invSpacing.z};
  const std::int32_t res[3] = {grid.resolution.x, grid.resolution.y, grid.resolution.z};
  std::int32_t cell[3];
  for (int a = 0; a < 3; ++a) {
    // NaN fails both tests and so lies outside.
    if (!(c[a] >= double(border) && c[a] < double(float(res[a] - border)))) return false;
    cell[a] = CellIndexIn(c[a], res[a]);
  }
  // x runs fastest: with resolution 10 per axis, cell (3, 2, 1) gives (10 * 1 + 2) * 10 + 3 = 123.
  // The 64-bit type lets a key beyond the int32 range be refused instead of wrapping.
  const std::int64_t k = (std::int64_t(res[1]) * cell[2] + cell[1]) * res[0] + cell[0];
  if (k > INT32_MAX) return false;
  key = std::int32_t(k);
  return true;
}

void ParticleSort::SortParticles(std::vector<ParticleGroup*>* groups) {
  if (!groups) return;
  cells.Clear();
  ranges.clear();
  ranges.reserve(groups->size());
  sortedList = groups;
  total = 0;
  for (ParticleGroup* group : *groups) {
    std::int32_t first = -1, last = -1;
    const ParticleFactory* f = group ? group->GetFactoryConst(particleType) : nullptr;
    const std::int32_t live = f ? std::max(0, f->GetLiveCount(0)) : 0;
    for (std::int32_t i = 0; i < live; ++i) {
      TolumParticle* p = f->GetParticle(i);
      if (!p) continue;
      p->flags |= ParticleFlag::Sorted;
      std::int32_t key = 0;
      if ((p->flags & ParticleFlag::Alive) && CellOf(p->position, 0, key) && InsertIntoCell(key, i, group)) {
        last = i;
        if (first < 0) first = i;
      } else {
        p->flags &= std::uint16_t(~ParticleFlag::Sorted);
      }
    }
    // With indices 2, 3 and 5 filed the range is {2, 4}: index 4 lies inside the span though in no
    // cell, so the total can exceed the number of filed particles. An empty range is still pushed,
    // keeping ranges[j] in step with the j-th group.
    const ParticleSortRange range = first < 0 ? ParticleSortRange{0, 0} : ParticleSortRange{first, last - first + 1};
    ranges.push_back(range);
    total += range.count;
  }
}

void ParticleSort::Clear(bool resetParticles) {
  // Must run before the cells are emptied, because the reset finds the particles through them.
  if (resetParticles) ResetSortedParticles();
  if (cells.count > 0) cells.Clear();
  ranges.clear();
  total = 0;
  sortedList = nullptr;
}

bool ParticleSort::InsertIntoCell(std::int32_t key, std::int32_t index, ParticleGroup* group) {
  if (!group || index < 0 || key < 0) return false;
  const ParticleSortEntry e{index, group};
  if (ParticleCellHash::Entry* cell = cells.Find(std::uint32_t(key))) {
    cell->list.push_back(e);
    return true;
  }
  ParticleCellHash::Entry* fresh = cells.Take(std::uint32_t(key));
  if (!fresh) return false;
  fresh->list.clear();  // a recycled entry keeps its storage
  fresh->list.push_back(e);
  return true;
}

std::vector<ParticleSortEntry> ParticleSort::GetCellEntries(std::int32_t key) const {
  const ParticleCellHash::Entry* cell = key < 0 ? nullptr : cells.Find(std::uint32_t(key));
  return cell ? cell->list : std::vector<ParticleSortEntry>{};
}

void ParticleSort::CollectParticlesInBox(std::vector<std::vector<ParticleSortEntry>>& out, const std::int32_t* c,
                                         const std::int32_t* h, bool exclusive) const {
  out.clear();
  const std::int32_t e = exclusive ? 0 : 1;
  const std::int32_t res[3] = {grid.resolution.x, grid.resolution.y, grid.resolution.z};
  std::int64_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // With resolution 10, centre 0 and half extent 1, lo is 0 and hi is 2, giving cells 0 and 1;
    // exclusive lowers hi to 1 and drops the upper one. The 64-bit sums cannot overflow for int32
    // inputs.
    lo[a] = std::max<std::int64_t>(std::int64_t(c[a]) - h[a], 0);
    hi[a] = std::min<std::int64_t>(res[a], std::int64_t(c[a]) + h[a] + e);
  }
  for (std::int64_t z = lo[2]; z < hi[2]; ++z)
    for (std::int64_t y = lo[1]; y < hi[1]; ++y)
      for (std::int64_t x = lo[0]; x < hi[0]; ++x) {
        const std::int64_t key = (std::int64_t(res[1]) * z + y) * res[0] + x;
        if (key > INT32_MAX) continue;
        if (const ParticleCellHash::Entry* cell = cells.Find(std::uint32_t(key))) out.push_back(cell->list);
      }
}

double ParticleSort::GetCellDensitySum(std::int32_t key, double h, double t) const {
  // With h = 0.5 and t = 0.2 this starts at 0.2 / 0.125 = 1.6; two particles of density 1 bring it
  // to -0.4, which IsCellOverDense reports as true.
  double sum = t / (h * h * h);
  const ParticleCellHash::Entry* cell = key < 0 ? nullptr : cells.Find(std::uint32_t(key));
  if (!cell) return sum;
  for (const ParticleSortEntry& e : cell->list)
    if (const TolumParticle* p = ParticleOf(e)) sum -= p->GetScalar(1.0, ParticlePropertyId::Density);
  return sum;
}

bool ParticleSort::IsCellOverDense(std::int32_t key, double h) const {
  if (key < 0 || !cells.Find(std::uint32_t(key))) return false;
  return GetCellDensitySum(key, h, 0.2) < 0.0;
}

TolumParticle* ParticleSort::GetParticle(std::int32_t g) const {
  if (!sortedList || g < 0 || g >= total) return nullptr;
  std::int64_t before = 0;
  for (std::size_t j = 0; j < ranges.size() && j < sortedList->size(); ++j) {
    const ParticleSortRange& r = ranges[j];
    // With ranges {2, 4}, {0, 0}, {1, 3} and g = 5, the first two groups are passed with before =
    // 4, and the third yields index 1 + (5 - 4) = 2. Empty ranges cannot match, since before does
    // not exceed g.
    if (before + r.count > g) return ParticleOf(ParticleSortEntry{std::int32_t(r.first + (g - before)), (*sortedList)[j]});
    before += r.count;
  }
  return nullptr;
}

bool ParticleSort::FindCell(const Vec3D<double>& p, std::int32_t& key, std::int32_t& n, bool testCapacity,
                            bool leaveBorder) const {
  if (!sortedList) return false;
  if (!CellOf(p, leaveBorder ? 1 : 0, key)) return false;
  if (!testCapacity) return true;
  const ParticleCellHash::Entry* cell = cells.Find(std::uint32_t(key));
  // The count is written only when capacity is tested, while the key is already set even if the
  // cell turns out full. With capacity 16, a cell of 15 passes and one of 16 fails.
  n = cell ? std::int32_t(cell->list.size()) : 0;
  return n < capacity;
}

void ParticleSort::SetGrid(const VecInt3D& resolution, const Vec3D<double>& size, double cellSize,
                           const Vec3D<double>& origin) {
  grid.Setup(resolution, size, float(cellSize), origin);
  // Old keys mean other cells under a new resolution, so the sort is dropped; particles keep their
  // Sorted flag and property 26.
  Clear(false);
}

void ParticleSort::ResetSortedParticles() {
  // Follows the bucket chains rather than scanning the pool, because free entries may still hold
  // lists from an earlier sort.
  for (std::int32_t b : cells.buckets) {
    for (std::int32_t e = b; e != -1; e = cells.pool[std::size_t(e)].next) {
      for (const ParticleSortEntry& entry : cells.pool[std::size_t(e)].list) {
        TolumParticle* p = ParticleOf(entry);
        if (!p) continue;
        p->RemoveProperty(26);
        p->flags |= ParticleFlag::Sorted;
      }
    }
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

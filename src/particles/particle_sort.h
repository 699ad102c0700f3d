// Files the particles of one type of a list of particle groups into the cells of a grid, so that
// the particles near a cell can be found, counted and walked with one flat index.
//
//   ParticleSort sort;
//   sort.Setup(type, velocityGrid, 16);
//   sort.SortParticles(&groups);
//   auto near = sort.GetCellEntries(key);
//   for (int g = 0; g < sort.GetTotal(); ++g) TolumParticle* p = sort.GetParticle(g);
//
// Sorting, setup and clearing run on one thread; afterwards lookups may run concurrently.
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid_space.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class TolumParticle;

struct ParticleSortEntry {
  std::int32_t index;    // in the first cell list of the group's factory of the sorted type
  ParticleGroup* group;
};
static_assert(sizeof(ParticleSortEntry) == 16);

struct ParticleSortRange {
  std::int32_t first;  // first index sorted into a cell
  std::int32_t count;  // indices from first through the last one sorted into a cell
};
static_assert(sizeof(ParticleSortRange) == 8);

// Cell key -> entries, chained in a pool whose free entries are recycled. The layout of an entry
// and the bucket function are read directly by the solvers' cell walks.
class ParticleCellHash {
 public:
  struct Entry {
    std::uint32_t key = 0;
    std::vector<ParticleSortEntry> list;
    std::int32_t next = -1;
  };

  explicit ParticleCellHash(std::int32_t request = 256) { Init(request); }

  // Twice the smallest power of two covering the request (at least 32) buckets and pool entries.
  void Init(std::int32_t request);
  // Adds an entry for the key (callers look the key up first); doubles the table when full.
  void Insert(std::uint32_t key, const std::vector<ParticleSortEntry>& list);
  // Grows buckets and pool to `size` (a power of two) and moves entries to their new buckets.
  void Grow(std::int32_t size);
  // Forgets every entry; the entries' lists keep their storage.
  void Clear();

  std::uint32_t Bucket(std::uint32_t key) const { return (key * 0x9e3779b9u) & mask; }
  Entry* Find(std::uint32_t key);
  const Entry* Find(std::uint32_t key) const;
  std::int32_t GetTableSize() const { return std::int32_t(buckets.size()); }

  std::int32_t bits = 0;
  std::uint32_t mask = 0;
  std::vector<std::int32_t> buckets;
  std::int32_t count = 0;
  std::vector<Entry> pool;
  std::int32_t freeHead = -1;

 private:
  friend class ParticleSort;
  // A free entry with the key, linked into its bucket; its list is left for the caller to fill.
  // Null only when the table cannot grow.
  Entry* Take(std::uint32_t key);
};

class ParticleSort {
 public:
  ParticleSort();
  ParticleSort(const ParticleSort& other) = default;
  // Grid, type, capacity and cells; this sort keeps its own sorted list, ranges and total.
  ParticleSort& operator=(const ParticleSort& other);
  virtual ~ParticleSort();
  virtual bool Setup(const std::int32_t& particleType, const GridSpace& grid, std::int32_t capacity);

  // Null changes nothing; otherwise discards the previous sort and files every live particle of
  // the sorted type that lies in the grid.
  void SortParticles(std::vector<ParticleGroup*>* groups);
  // With reset, sorted particles get their flag back and lose property 26 first.
  void Clear(bool resetParticles);
  bool InsertIntoCell(std::int32_t key, std::int32_t index, ParticleGroup* group);
  std::vector<ParticleSortEntry> GetCellEntries(std::int32_t key) const;
  // One copy of the entry list of every occupied cell of the box around `centre`, z outermost.
  void CollectParticlesInBox(std::vector<std::vector<ParticleSortEntry>>& out, const std::int32_t* centre,
                             const std::int32_t* halfExtent, bool exclusive) const;
  // t / h^3 minus the densities (property 3, 1 when absent) of the cell's particles.
  double GetCellDensitySum(std::int32_t key, double h, double t) const;
  bool IsCellOverDense(std::int32_t key, double h) const;
  // The particle with flat index g (0 <= g < total); null beyond its group's list.
  TolumParticle* GetParticle(std::int32_t g) const;
  // False before any sort, outside the grid (or its one-cell border with leaveBorder) and, when
  // testing capacity, for a full cell.
  bool FindCell(const Vec3D<double>& p, std::int32_t& key, std::int32_t& count, bool testCapacity,
                bool leaveBorder) const;
  void SetGrid(const VecInt3D& resolution, const Vec3D<double>& size, double cellSize, const Vec3D<double>& origin);
  void ResetSortedParticles();

  std::int32_t CellKey(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return (grid.resolution.y * z + y) * grid.resolution.x + x;
  }
  std::int32_t GetTotal() const { return total; }

  std::int32_t capacity = 16;
  ParticleCellHash cells{256};
  GridSpace grid;
  std::int32_t particleType = 2;
  std::vector<ParticleGroup*>* sortedList = nullptr;
  std::vector<ParticleSortRange> ranges;
  std::int32_t total = 0;

 private:
  TolumParticle* ParticleOf(const ParticleSortEntry& e) const;
  // Cell coordinates of p, or false when it lies outside [border, resolution - border).
  bool CellOf(const Vec3D<double>& p, std::int32_t border, std::int32_t& key) const;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

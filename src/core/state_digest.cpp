/*
 * Feeds values, texts and grids into one running 64-bit XXH3 hash. Everything ends in AddBytes, so
 * the order of the calls is part of the result. DigestGrids passes a visitor to the exposer, which
 * adds each grid's name, cells, active box, extremes and, where it has one, its placement.
 */
#include "core/state_digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>


namespace QUARN_GLOBAL::QUARN_TOLUM {

struct StateDigest::State {
  XXH3_state_t xxh;
};

StateDigest::StateDigest() : state_(std::make_unique<State>()) { XXH3_64bits_reset(&state_->xxh); }
StateDigest::~StateDigest() = default;

// The size check lets an empty text or block through without touching the hash, whatever its
// pointer.
void StateDigest::AddBytes(const void* bytes, std::size_t n) {
  if (n > 0) XXH3_64bits_update(&state_->xxh, bytes, n);
}

void StateDigest::Add(const std::string& text) {
  // The length goes first, so "ab" then "c" differs from "a" then "bc".
  Add(std::uint64_t(text.size()));
  AddBytes(text.data(), text.size());
}

template <class T>
void StateDigest::AddGrid(const Grid<T>& grid) {
  Add(grid.nx);
  Add(grid.ny);
  Add(grid.nz);
  if (!grid.cells || grid.count <= 0) return;
  AddBytes(grid.cells, std::size_t(grid.count) * sizeof(T));
}
// The template's body is only in this file, so other files can link just these two cell types.
template void StateDigest::AddGrid(const Grid<double>&);
template void StateDigest::AddGrid(const Grid<float>&);

// Taking the digest leaves the state as it is; more can be added afterwards.
std::uint64_t StateDigest::Value() const { return XXH3_64bits_digest(&state_->xxh); }

void GridDigest::Visit(const std::string& name, const Grid<double>& grid) {
  d_.Add(name);
  d_.AddGrid(grid);
}
void GridDigest::Visit(const std::string& name, const Grid<float>& grid) {
  d_.Add(name);
  d_.AddGrid(grid);
}

namespace {

class PlacedGridDigest final : public GridVisitor {
 public:
  explicit PlacedGridDigest(StateDigest& d) : d_(d) {}
  void Visit(const std::string& name, const Grid<double>& grid) override { Add(name, grid); }
  void Visit(const std::string& name, const Grid<float>& grid) override { Add(name, grid); }

 private:
  template <class T>
  void Add(const std::string& name, const Grid<T>& grid) {
    d_.Add(name);
    d_.AddGrid(grid);
    d_.Add(grid.boxMin);
    d_.Add(grid.boxMax);
    // Forces read a grid's extremes (buoyancy its temperature's minimum).
    d_.Add(grid.minValue);
    d_.Add(grid.maxValue);
    // Only an EGrid has a placement; a plain Grid adds nothing here.
    if (const auto* placed = dynamic_cast<const EGrid<T, double>*>(&grid)) {
      d_.Add(placed->placement.origin);
      d_.Add(placed->placement.cellSize);
    }
  }

  StateDigest& d_;
};

}  // namespace

void DigestGrids(const iGridExposer& exposer, StateDigest& digest) {
  PlacedGridDigest visitor(digest);
  exposer.ExposeGrids(visitor);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// @brief A digest of what an object keeps from one frame into the next: a played frame must leave
// each object as simulating it did, and the digests taken after either compare that bit for bit.
//
//   StateDigest d;
//   d.Add(count);                         // any trivially copyable value, by its bytes
//   d.AddBytes(cells, n * sizeof(double));
//   if (const auto* g = dynamic_cast<const iGridExposer*>(obj)) DigestGrids(*g, d);
//   std::uint64_t value = d.Value();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "core/grid_exposure.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class StateDigest {
 public:
  StateDigest();
  ~StateDigest();
  StateDigest(const StateDigest&) = delete;
  StateDigest& operator=(const StateDigest&) = delete;

  void AddBytes(const void* bytes, std::size_t n);
  template <class T>
  void Add(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    AddBytes(&value, sizeof value);
  }
  void Add(const std::string& text);
  // Resolution and cells; a grid without cells adds its resolution alone.
  template <class T>
  void AddGrid(const Grid<T>& grid);
  std::uint64_t Value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Grids visited, each with its name, into a digest.
class GridDigest final : public GridVisitor {
 public:
  explicit GridDigest(StateDigest& d) : d_(d) {}
  void Visit(const std::string& name, const Grid<double>& grid) override;
  void Visit(const std::string& name, const Grid<float>& grid) override;

 private:
  StateDigest& d_;
};

// Every grid the object exposes, in the exposer's order, with its active box, its extremes and
// placement (origin and cell size): what the next frame's bounds and forces are found from.
void DigestGrids(const iGridExposer& exposer, StateDigest& digest);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// A seam for readers outside the engine (frame statistics, inspection): an engine object shows
// the grids it holds now. Channels show theirs; any other object (a solver's face grids ...)
// joins by implementing `iGridExposer`, and every reader sees it at once.
//
//   if (const auto* e = dynamic_cast<const iGridExposer*>(obj)) e->ExposeGrids(visitor);
#pragma once

#include <string>

#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridVisitor {
 public:
  // `name` tells the grids of one object apart ("" for an object's only grid); the grid is read
  // during the call only.
  virtual void Visit(const std::string& name, const Grid<double>& grid) = 0;
  virtual void Visit(const std::string& name, const Grid<float>& grid) = 0;
  // A level set (negative inside): readers that count its inside cells tell it apart.
  virtual void VisitLevelSet(const std::string& name, const Grid<double>& grid) { Visit(name, grid); }

 protected:
  ~GridVisitor() = default;
};

class iGridExposer {
 public:
  // Every grid with cells, in a fixed order.
  virtual void ExposeGrids(GridVisitor& visitor) const = 0;

 protected:
  ~iGridExposer() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

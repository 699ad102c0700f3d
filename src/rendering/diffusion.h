// Gaussian blur of render grids: a separable blur run as three 1D passes (x, y, z), each pass on
// up to 64 "Diffusion" workers over z slabs, and the entry points built on it: BlurGrid,
// BlurGridWithBackground and BuildBlurPyramid (ever coarser, ever wider blurred copies).
//
//   if (!BlurGrid(thread, map, map, 1.5, 2)) return false;   // user break
//   BlurPyramid* p = CreateBlurPyramid(res, origin, cellSize, kChannelKindDefault);
//   ... fill p->levels[0].grid ...
//   BuildBlurPyramid(*p, 1.0, thread);
//
// The result of every cell depends only on the grid, never on the worker count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "host/threads.h"

namespace QUARN_GLOBAL {

class DiffusorControlThread;

// One worker of a pass: the cells of z slab [slabStart, slabEnd).
class DiffusorThread : public C4DThread {
 public:
  Bool TestDBreak() override { return FALSE; }
  void Main() override;
  const CHAR* GetThreadName() override { return "Diffusion"; }

  const DiffusorControlThread* control = nullptr;
  VecInt3D slabStart, slabEnd;
  std::int32_t step = 0;
  BaseThread* breakThread = nullptr;
  bool broke = false;
};

class DiffusorControlThread : public C4DThread {
 public:
  using Grid = EGrid<double, double>;

  DiffusorControlThread() = default;
  ~DiffusorControlThread() override;

  Bool TestDBreak() override { return FALSE; }
  // One pass (the current step) over the source copy's z slabs.
  void Main() override;
  const CHAR* GetThreadName() override { return "Diffusion Thread"; }

  // Refuses a missing source or output and sigma 0; keeps the buffers when the last source copy
  // has the same resolution and kind, else rebuilds them; false (buffers released) when they
  // cannot be had.
  bool Configure(Grid* source, Grid* output, double sigma, double background, double upperBound);
  void ReleaseBuffers();
  // Normalised weights exp(-(i - r)^2 / sigma^2), n = 1 + 2 trunc(3 sigma).
  void BuildKernel();
  // Starts this thread for one pass and waits; false on a user break. A grid without z cells runs
  // nothing and keeps the step.
  bool RunPass();

  Grid* output = nullptr;
  Grid* source = nullptr;  // the private copy, or the caller's grid in place
  Grid* workA = nullptr;
  Grid* workB = nullptr;
  std::vector<double> weights;
  std::int32_t halfWidth = 0;
  bool inPlace = false;
  bool writeToOutput = false;
  double background = 0.0;
  double upperBound = 1e308;
  double sigma = 0.0;
  std::int32_t step = 0;
  BaseThread* breakThread = nullptr;

 private:
  friend class DiffusorThread;
  void Pass(std::int32_t pass, const VecInt3D& start, const VecInt3D& end, BaseThread* bt, bool& broke) const;
  bool runBroke_ = false;
};

// Blurs source into destination with the source's own lower bound as background (upper bound: the
// source's). True at once for 0 repetitions, sigma 0 or a grid without cells on an axis; false on a
// user break or when the work buffers cannot be had.
bool BlurGrid(BaseThread* bt, EGrid<double, double>* source, EGrid<double, double>* destination, double sigma,
              std::int32_t repetitions);
bool BlurGridWithBackground(BaseThread* bt, EGrid<double, double>* source, EGrid<double, double>* destination,
                            double sigma, std::int32_t repetitions, double background);

struct BlurPyramidLevel {
  EGrid<double, double>* grid = nullptr;  // owned
  double radius = 0.0;
};

struct BlurPyramid {
  BlurPyramid() = default;
  BlurPyramid(const BlurPyramid&) = delete;
  BlurPyramid& operator=(const BlurPyramid&) = delete;
  ~BlurPyramid();

  std::vector<BlurPyramidLevel> levels;  // levels[0] is the base, radius 0
  double baseRadius = 0.0;
};

// A pyramid with its base grid; none when it cannot be had.
BlurPyramid* CreateBlurPyramid(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind);
// Up to four halved levels while the last one is at least 5 cells on every axis, level k blurred
// with radius h f 2^(k-1); then the base blurred with sigma 1. False on a user break or a failed
// allocation.
bool BuildBlurPyramid(BlurPyramid& pyramid, double radiusFactor, BaseThread* bt);

}  // namespace QUARN_GLOBAL

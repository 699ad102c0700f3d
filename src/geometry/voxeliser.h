// @brief The voxeliser: turns a closed triangle mesh into a signed-distance field on a
// corner-sampled grid (negative inside, positive outside). Exact distances in a band of cells
// around every triangle, the nearest triangle carried to every other node by eight diagonal
// sweeps, inside and outside by the parity of x-ray crossings, optionally hollowed to a shell.
//
//   VolumeVoxeliser vox;                       // lives in its volume
//   VolumeVoxeliser::AttachGrid(&vox, grid);   // whenever the grid is (re)placed
//   vox.distanceRange = -1e7;
//   vox.workerValues.assign(threads, 0.0);
//   if (VolumeVoxeliser::Voxelise(&mesh, &vox, grid, true, threads))
//     double deepest = vox.distanceRange;
//
// The result does not depend on the number of threads: every node is written by exactly one
// worker per pass, in the order a single thread would write it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid.h"
#include "core/worker_threads.h"
#include "geometry/tri_mesh.h"

namespace QUARN_GLOBAL {

class VolumeVoxeliser;
struct VoxeliserWork;  // what the workers of one Voxelise call share, voxeliser.cpp

// The voxeliser's working memory, kept between runs so that a volume rebuilt every frame does
// not fetch fresh pages each time. A copy starts without any.
class VoxeliserScratch {
 public:
  VoxeliserScratch() = default;
  VoxeliserScratch(const VoxeliserScratch&) {}
  VoxeliserScratch& operator=(const VoxeliserScratch&) { return *this; }
  ~VoxeliserScratch();
  // Made on first use; null when it cannot be had.
  VoxeliserWork* Get();

 private:
  VoxeliserWork* work_ = nullptr;
};

// A node-index grid (closest triangle, crossing counts) that can be re-sized in place.
class VoxelIndexGrid : public Grid<std::int32_t> {
 public:
  static constexpr std::int32_t kLayout = 3;
  // False (no cells, zero resolution) when the cells cannot be had.
  bool Resize(const VecInt3D& nodes) { return Allocate(nodes, kLayout); }
};

// The sweep direction codes one pass-1 worker receives.
struct SweepCodeList {
  static constexpr std::int32_t kCapacity = 8;
  std::int32_t codes[kCapacity] = {};
  std::int32_t count = 0;
};

// The record of one voxeliser worker.
struct CompatibilityStructure {
  VecInt3D startNode;  // passes 2 and 3: the slab
  VecInt3D endNode;    // exclusive
  std::int32_t pass = 0;
  VolumeVoxeliser* record = nullptr;
  EGrid<double, double>* grid = nullptr;
  LONG threadIndex = 0;  // the worker index
  Bool lastThread = FALSE;
  std::int32_t firstTriangle = 0;  // pass 0
  std::int32_t endTriangle = 0;
  SweepCodeList sweepCodes;  // pass 1
  VoxeliserWork* work = nullptr;
};

class VoxeliserThread : public C4DThread {
 public:
  Bool TestDBreak() override { return ControlThread::TestBreak(); }
  void Main() override;
  const CHAR* GetThreadName() override { return "Voxeliser Thread"; }
  CompatibilityStructure& GetThreadData() { return data_; }

 private:
  CompatibilityStructure data_;
};

// Runs one pass at a time over up to 64 workers on the host pool.
class VoxeliserControlThread : public CustomControlThread<VoxeliserThread, CompatibilityStructure> {
 public:
  ~VoxeliserControlThread() override { End(TRUE); }
  const CHAR* GetThreadName() override { return "Voxelise"; }

  // Workers for a run: the host's processor count, limited to requested when that is above 0.
  static LONG BaseWorkerCount(LONG requested);
  // Codes of worker `worker` when `workerCount` workers run pass 1: the first min(count, 8)
  // workers are dealt codes 0, 1, 2, ... in turn until eight are out; the last round may deal
  // codes of 8 and more, which the worker skips. Workers from index 8 on get none.
  static SweepCodeList SweepCodesFor(LONG worker, LONG workerCount);

  // Binds the run: the record (with its grid and mesh), the requested thread count and the
  // shared work state (may be null when only the preparation is wanted).
  void Setup(VolumeVoxeliser* record, LONG requested, VoxeliserWork* work);
  // Prepares the workers of one pass and hands them to the host pool; false when they cannot be
  // prepared (no triangle, no node along z, the pool refused).
  Bool PreparePass(std::int32_t pass);
  // Runs the prepared pass and waits for it. False when nothing was prepared.
  Bool RunPass() { return prepared_ && StartAndWait(); }

  std::int32_t GetPass() const { return pass_; }
  std::int32_t GetTriangleCount() const { return triangleCount_; }
  Bool IsPrepared() const { return prepared_; }

  Bool PrepareThreads(const CompatibilityStructure& data, LONG count) override;
  void InitThread(LONG index) override;
  void SetThreadData(CompatibilityStructure& data) override;

 private:
  VolumeVoxeliser* record_ = nullptr;
  VoxeliserWork* work_ = nullptr;
  LONG baseCount_ = 0;
  std::int32_t pass_ = 0;
  std::int32_t triangleCount_ = 0;
  Bool prepared_ = FALSE;
  CompatibilityStructure share_;  // the share being handed out
};

class VolumeVoxeliser {
 public:
  const TriMesh* mesh = nullptr;          // not owned; set by Voxelise
  EGrid<double, double>* grid = nullptr;  // not owned; set by AttachGrid
  VoxelIndexGrid closestTriangle;         // -1: no triangle yet
  VoxelIndexGrid crossingCounts;          // crossings of the x-ray that ends at each node
  std::vector<double> workerValues;       // pass 2: deepest interior distance; pass 3: fold depth
  double distanceRange = 1e-5;            // deepest interior distance of the last run
  double shellFraction = 0.0;             // below 1.0: hollow to a wall of this fraction of the range
  std::int32_t band = 3;                  // exact band half-width, in cells
  std::int32_t word = 1;
  bool invert = false;  // outside negative, inside positive

  // Binds the record to a distance grid and resets the two index grids to its node counts
  // (-1 and 0). A grid of no nodes keeps the index grids as they are.
  static void AttachGrid(VolumeVoxeliser* record, EGrid<double, double>* grid);
  // Runs the passes; false when the mesh is missing or has no vertices, or the grid or record is
  // missing (the grid is then untouched). True otherwise, also when a pass could not start.
  static bool Voxelise(const TriMesh* mesh, VolumeVoxeliser* record, EGrid<double, double>* grid, bool full,
                       LONG threads);

  // The triangle that gave node `node` (linear index of the distance grid) its distance; -1 for
  // none or an index outside the grid.
  std::int32_t GetClosestTriangle(std::int64_t node) const {
    if (node < 0 || node >= closestTriangle.count || !closestTriangle.cells) return -1;
    return closestTriangle.cells[node];
  }

 private:
  VoxeliserScratch scratch_;
};

}  // namespace QUARN_GLOBAL

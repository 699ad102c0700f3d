// @brief The grid operator that carries a channel along a fluid's velocity once per substep
// (stage 6): a scalar channel, a vector channel, or, with nothing linked under 1000, the solver's
// own velocity. Semi-Lagrangian (scheme 0) or MacCormack with a limiter (scheme 1); schemes 2 and
// 3 keep a scalar channel's total (contribution_advection.h) over weight grids and a scratch set
// that live with the scene bounds, and do scheme 0's work on vectors and on the velocity. Their
// contribution records stay with the node from one step to the next.
//
//   GridAdvection adv(host, scene);          // the scene's factory builds it for 1300122
//   adv.ReadParameters(0); adv.ResolveLinks(0);
//   while (adv.NextIteration()) {            // the scene's serial iterative loop
//     adv.Prepare(0);                        // swaps the advected channel's buffers
//     if (adv.HasState(kStateDataReady)) adv.Execute(record);   // index 0 does the whole substep
//     adv.Finish();
//   }
//
// Schemes 0 and 1 run every pass on z slabs of the grid's interior [1, n-1); the outer cell layer
// is never written. Schemes 2 and 3 also write the outer layer (its cells keep what is not drawn
// from them and take shares moved onto them). Workers write only their own slab; passes are separated by the pool's
// wait, so the result does not depend on the number of workers.
#pragma once

#include <cstdint>

#include "channels/contribution_advection.h"
#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "core/worker_threads.h"
#include "solvers/grid_solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using AdvectGridD = EGrid<double, double>;
using ScalarGridChannelD = ScalarGridChannel<double, AdvectGridD>;
using VectorGridChannelD = VectorGridChannel<Vec3D<double>, AdvectGridD>;

// True when the boundary's solid level set is not positive at p. p is in sample coordinates of
// the level set, or, with convert, in cells of grid and carried over through world space.
// False without a boundary or level set.
bool IsInsideSolidLevelset(const GridBoundary* boundary, const Vec3D<double>& p, const AdvectGridD* grid,
                           bool convert);

class GridAdvection : public iObject {
 public:
  enum : LONG {
    kParamChannel = 1000,
    kParamScheme = 1002,
    kParamTraceOrder = 1003,
    kParamInterpolation = 1004,
    kParamSolver = 1005,
    kParamStrength = 1007,
  };
  enum : std::int32_t { kSchemeSemiLagrangian = 0, kSchemeMacCormack = 1, kSchemeMass = 2, kSchemeMassMacCormack = 3 };
  static constexpr LONG kStage = 6;
  static constexpr LONG kPriority = 5;
  static constexpr LONG kIterations = 4;
  static constexpr double kPushOffset = 0.001;
  // What a trace finds for the limiter, where the source block's first cell would be.
  static constexpr std::int64_t kLimitSolid = -2;
  static constexpr std::int64_t kLimitPushed = -1;

  // Schemes 2 and 3's scratch: four grids in the channel's layout, two in layout 30.
  struct ScratchSet {
    AdvectGridD* grids[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  };

  // What the workers of one pass share.
  struct AdvectionData {
    GridAdvection* owner = nullptr;
    const AdvectGridD* source = nullptr;
    AdvectGridD* destination = nullptr;
    VelocityChannel* velocity = nullptr;
    // Scheme 1 when the limiter's trace repeats the first pass's: per cell, what that trace found
    // (kLimitSolid, kLimitPushed, or the first cell of the source block to clamp to); else null,
    // and the limiter traces again.
    std::int64_t* limits = nullptr;
  };

  GridAdvection(BaseObject* host, TolumScene* scene);
  // Links and settings stay behind; weight grids and scratch set are copied.
  GridAdvection(const GridAdvection& other);
  GridAdvection& operator=(const GridAdvection&) = delete;
  ~GridAdvection() override;

  int GetTypeId() const override { return 0; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  bool IsSerial() const override { return true; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool NextIteration() override;
  void Reset() override;
  void FreeData(bool all) override;
  bool FitToBounds(const Vec3D<double>& min, const Vec3D<double>& max) override;
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  // Index 0: the whole substep on the calling thread. Indices 1 to 3: one worker's slab of the
  // running pass (the record is the worker's MPdata).
  void Execute(EvaluationThreadData& data) override;
  void Finish() override {}

  // One grid through all passes of the scheme; false when a grid or its cells are missing.
  bool AdvectGrid(VelocityChannel* velocity, const AdvectGridD* source, AdvectGridD* destination);
  // Schemes 2 and 3 on a scalar grid, on a grid-processor runner over the grid's interior; false
  // when a grid, its cells or a work grid is missing.
  bool AdvectContributions(VelocityChannel* velocity, const AdvectGridD* source, AdvectGridD* destination);
  // Semi-Lagrangian pass over [begin, end).
  void AdvectRange(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source, AdvectGridD* destination,
                   VelocityChannel* velocity);
  // MacCormack's correction and limiter passes over a worker's slab.
  void CorrectRange(const MPdata& slab);
  void ClampRange(const MPdata& slab);
  // Scheme 1 on the cells [begin, end) alone: the first pass, the pass back, the correction at
  // full strength and the limiter, one after the other without waiting for other slabs (what the
  // later passes read outside the slab is what the scratch grids held: 0). The source and the
  // destination must have one resolution; the box is cut to it. False when a grid, its cells, the
  // velocity or a scratch grid is missing. Not while a pass of the node runs.
  bool AdvectRangeMacCormack(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source,
                             AdvectGridD* destination, VelocityChannel* velocity);
  // The cell-space point p traced with the node's step and trace order through the solver's
  // velocity, its previous-step grids with `previous`, else its current ones; with `push` moved
  // out of solids (and into the grid's interior) as the passes do. In the velocity grid's cells,
  // without the sample offset; p itself without velocity data.
  Vec3D<double> TraceCellPoint(const Vec3D<double>& p, bool previous, bool push) const;

  void SetScheme(std::int32_t scheme) { scheme_ = scheme; }
  std::int32_t GetScheme() const { return scheme_; }
  float GetStep() const { return step_; }
  const AdvectGridD* GetWeightGridA() const { return weightA_; }
  const AdvectGridD* GetWeightGridB() const { return weightB_; }
  const ScratchSet* GetScratchSet() const { return scratch_; }
  ScalarChannelD* GetScalarChannel() const { return scalar_; }
  VectorChannelD* GetVectorChannel() const { return vector_; }
  iGridSolverAccess* GetSolver() const { return solver_; }

 private:
  bool SelfAdvection() const { return !scalar_ && !vector_; }
  GridBoundary* Boundary() const { return solver_ ? solver_->GetGridBoundary() : nullptr; }
  double SubstepLength() const;
  // Traces a grid-local point with the node's step and order, through the previous-step grids or
  // the current ones, and with `push` pushes it out of solids; true when the push moved it.
  bool TracePoint(const StaggeredVelocity& field, const GridBoundary* boundary, Vec3D<double>& point, bool previous,
                  bool push) const;
  bool TracePoint(const StaggeredVelocity& field, const GridBoundary* boundary, Vec3D<double>& point) const {
    return TracePoint(field, boundary, point, SelfAdvection(), pushOut_);
  }
  // The correction (strength s) and limiter passes over [begin, end) of the running pass.
  void CorrectCells(const VecInt3D& begin, const VecInt3D& end, double s);
  void ClampCells(const VecInt3D& begin, const VecInt3D& end);
  void AdvectCells(const VecInt3D& begin, const VecInt3D& end, const AdvectGridD* source, AdvectGridD* destination,
                   VelocityChannel* velocity, std::int64_t* limits);
  // The limiter's own trace of cell (x, y, z), measured with the source's cell size.
  std::int64_t TraceLimit(const StaggeredVelocity& field, const GridBoundary* boundary, const AdvectGridD* source,
                          std::int32_t x, std::int32_t y, std::int32_t z) const;
  bool LimiterRepeatsTrace(const AdvectGridD* source, const AdvectGridD* destination,
                           VelocityChannel* velocity) const;
  void DeleteMacCormackGrids();
  void DeleteBuffers();
  static void DeleteScratch(ScratchSet*& set);
  static ScratchSet* NewScratch(const AdvectGridD* source);

  std::vector<iBase*> objects_;  // emptied by ReleaseLinks; nothing fills it
  ScalarChannelD* scalar_ = nullptr;
  VectorChannelD* vector_ = nullptr;
  iGridSolverAccess* solver_ = nullptr;
  iBase* solverObject_ = nullptr;
  std::int32_t scheme_ = 0;
  std::int32_t traceOrder_ = 0;
  std::int32_t interpolation_ = 0;
  bool pushOut_ = true;
  float strength_ = 1.0f;
  float step_ = 0.0f;
  AdvectGridD* backward_ = nullptr;  // owned, MacCormack only, while one grid is advected
  AdvectGridD* forward_ = nullptr;   // owned, likewise
  AdvectGridD* weightA_ = nullptr;   // owned, schemes 2 and 3
  AdvectGridD* weightB_ = nullptr;   // owned, schemes 2 and 3
  ScratchSet* scratch_ = nullptr;    // owned, scheme 3
  ContributionWorkspace work_;       // schemes 2 and 3: kept from step to step, never copied
  AdvectionData pass_;               // the running pass, read by the workers
  bool passRunning_ = false;
  // The running pass's z layers [passZ_, ...) in fixed chunks, taken by the workers as they finish.
  std::int32_t passZ_ = 0;
  FixedChunks passLayers_;
  ChunkQueue passChunks_;

  friend struct GridAdvectionTestAccess;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// @brief The cell iterator emitter (`Grid_CellEmitter`, engine side of "Emitter::Cell Iterator"):
// visits every interior cell of one target channel and hands each cell its constraints let
// through, as a `ChannelCellRecord` (core/channel_cell_record.h), to a list of channel operators
// (category 11, data kinds exactly 0x40). The emitter writes nothing itself; the operators compute and store
// the cell values. It runs in stage 5 "Emitters" on the evaluation pool:
//
//   emitter.ResolveLinks(0);      // target of link 1000 (or a solver's channel), operators of 1001
//   emitter.Prepare(0);           // constraint clones, one z slab per worker, operators prepared
//   emitter.PrepareExecute(0);
//   emitter.Execute(data);        // on every worker: the cells of its own slab
//   emitter.Finish();
//
// Each worker builds one record and visits only its slab, so what an operator sees of a cell does
// not depend on the number of workers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Grid_CellEmitter : public iObject {
 public:
  enum : LONG {
    kParamTarget = 1000,      // link: a channel, or a fluid solver
    kParamOperators = 1001,   // in/exclude: the channel operators
    kParamSolverChannel = 1004,
    kParamConstraints = 2502,
  };
  // 1004: a solver target gives its velocity channel; any other value its divergence source.
  static constexpr LONG kSolverVelocity = 2;
  static constexpr LONG kPriority = 15;

  class Grid_CellEmitterPortData : public iBase::iPortData {
   public:
    Grid_CellEmitterPortData() = default;
    // Targets and operators as pointers. Constraint clones are per step and owned by one port
    // record, so a copy starts without them.
    Grid_CellEmitterPortData(const Grid_CellEmitterPortData& other);
    Grid_CellEmitterPortData& operator=(const Grid_CellEmitterPortData& other);
    ~Grid_CellEmitterPortData() override;

    std::vector<iBase*> constraints;  // owned clones
    std::vector<iObject*> operators;  // the scene's
    iBase* scalarTarget = nullptr;    // not owned
    iBase* vectorTarget = nullptr;    // not owned
  };

  Grid_CellEmitter();
  Grid_CellEmitter(BaseObject* host, TolumScene* scene);
  Grid_CellEmitter(const Grid_CellEmitter& other) = default;
  Grid_CellEmitter& operator=(const Grid_CellEmitter& other) = default;
  ~Grid_CellEmitter() override = default;

  int GetTypeId() const override { return kTypeGrid_CellEmitter; }
  int GetCategory() const override { return kCategoryEmitter; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Priority 15, then the base reading.
  bool ReadParameters(int flags) override;
  // The target of link 1000 (false without one) and the operators of list 1001.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Ready with an enabled target whose grid has cells, at least one operator and an interior to
  // split; the constraints of 2502 are cloned and prepared, the operators get the target.
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Operators and constraint clones finished, the clones deleted; no longer ready.
  void Finish() override;

  // The channel the operators work on: the scalar target when set, else the vector target.
  iBase* GetTarget() const { return port_.scalarTarget ? port_.scalarTarget : port_.vectorTarget; }
  const Grid_CellEmitterPortData& GetPortData() const { return port_; }
  std::int32_t GetSlabCount() const { return slabCount_; }
  const VecInt3D& GetSlabStart(std::int32_t slab) const { return slabStart_[slab]; }
  const VecInt3D& GetSlabEnd(std::int32_t slab) const { return slabEnd_[slab]; }

 private:
  // What Execute reads of the target: the first component grid's placement and cell counts, and
  // the row length and slab size of each component grid (velocity targets).
  struct TargetShape {
    VecInt3D cells;
    Vec3D<double> origin;
    double cellSize = 0.0;
    Vec3D<double> toGridSpace;  // simulation space to host units
    bool velocity = false;
    std::int64_t nx[3] = {0, 0, 0};
    std::int64_t ny[3] = {0, 0, 0};
  };
  bool ReadTargetShape(TargetShape& out) const;

  Grid_CellEmitterPortData port_;
  VecInt3D slabStart_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
  TargetShape shape_;
};

// The enabled category-11 objects whose data kinds are exactly 0x40 (the channel operators): all
// of the scene without a list, else the listed ones in list order. Appends; nothing without scene.
void CollectChannelOperators(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);
// Whether a constraint, an operator or a target of the port record is dirty.
bool AnyCellEmitterInputDirty(const Grid_CellEmitter::Grid_CellEmitterPortData& port);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

// @brief The grid-force stage of a fluid solver (`VelocityGridEmitter`): every grid force of the
// container adds its acceleration for every cell centre into three cell grids (iteration 0), and
// those cell values are then averaged onto the faces of the staggered velocity: every open face
// takes the mean of its two cells, a closed face nothing (iteration 1). A liquid also gets the scene's gravity on its faces here.
//
// The solver holds one by value and drives it in stage 9 on its pool:
//
//   emitter.SetOwner(solver);               // an iFluidStepOwner
//   emitter.ResolveLinks(0);                // the forces of list 1008 (every grid force without one)
//   emitter.Prepare(0);                     // forces prepared, force grids made
//   pool.RunJobs(emitter);                  // collect, then apply
//   emitter.Finish();                       // forces finished, force grids gone
#pragma once

#include <array>
#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "solvers/owned_layers.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The grid forces of a container: with no list every enabled force (category 7) whose data kinds
// have the grid bit or are exactly 31; with a list the listed ones that pass the same test, in
// list order. An empty list gives none.
void CollectGridForces(TolumScene* scene, const InExcludeData* list, std::vector<iObject*>& out);

// The rule of the solvers and their force stage after the base's sync: changed whenever the
// scene's time moved in this evaluation and time has been simulated, else unchanged.
void SyncChangedWhileSimulating(iBase& object);

class VelocityGridEmitter : public iObject {
 public:
  enum : LONG { kParamForces = 1008 };

  VelocityGridEmitter() { SetIterationCount(2); }
  VelocityGridEmitter(BaseObject* host, TolumScene* scene);
  // A copy has no force grids: they exist only during stage 9.
  VelocityGridEmitter(const VelocityGridEmitter& other);
  VelocityGridEmitter& operator=(const VelocityGridEmitter& other);
  ~VelocityGridEmitter() override;

  bool IsIterative() const override { return true; }
  // Every force value back to 0.
  void Reset() override;
  void FreeData(bool all) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Changed whenever the scene's time moved and time has been simulated, else unchanged.
  void SyncDirtyState() override;
  // Ready with an owner that is ready and has its velocity grids, and forces to run; a liquid
  // owner (not a gas solver) is ready without forces, for its gravity.
  void Prepare(int flags) override;
  // The next pass, its z layers cut into fixed chunks that the pool's workers take.
  bool NextIteration() override;
  // Iteration 0 collects the forces of the cells of the chunks the worker takes, iteration 1
  // applies them to their faces (an MPdata record: its x and y extent and its worker index).
  void Execute(EvaluationThreadData& data) override;
  // Every enabled force's Finish; the force grids go.
  void Finish() override;
  iBase* Clone() const override { return CloneAs(*this); }

  void SetOwner(iObject* owner) { owner_ = owner; }
  iObject* GetOwner() const { return owner_; }
  const std::vector<iObject*>& GetForces() const { return forces_; }
  const EGrid<double, double>* GetForceGrid(int axis) const {
    return axis >= 0 && axis < 3 ? force_[std::size_t(axis)] : nullptr;
  }

 private:
  void DeleteGrids();
  bool IsLiquidOwner() const;
  void CollectForces(const EvaluationThreadData& data, const VecInt3D& begin, const VecInt3D& end);
  void ApplyForces(const VecInt3D& begin, const VecInt3D& end);

  std::vector<iObject*> forces_;
  iObject* owner_ = nullptr;
  std::array<EGrid<double, double>*, 3> force_{};  // owned, one value per cell
  LayerChunks layers_;                               // of the pass under way
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

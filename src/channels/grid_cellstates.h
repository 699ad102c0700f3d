// @brief Classifies every velocity face of a fluid solver's staggered grid, one byte a face:
// 0 open and in or near the liquid (every open face of a gas), 1 closed, 2 open air. The
// viscosity step embeds one, links it to its solver and runs it on its own pool:
//
//   Grid_Cellstates states;
//   states.SetSolver(solver);                   // velocity, boundary, fractions, liquid surface
//   states.Prepare(0);                          // three state grids, every face closed
//   pool.RunOnce(&states);                      // each worker classifies its z slab (MPdata)
//   const Grid<unsigned char>* u = states.GetStateGrid(0);
//   states.Finish();                            // the grids go again
//
// A face is open when its open fraction is not 0, the solid level set averaged over its four
// corners is positive, and it lies off the first layer on every axis and off the last layer (last
// two along its own axis). Workers classify disjoint z slabs; the extra z layer of the z faces is
// the last worker's, so no face is written twice and the result is the same for any worker count.
#pragma once

#include <array>
#include <cstdint>

#include "core/engine_object.h"
#include "core/grid.h"
#include "solvers/fluid_step_owner.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Grid_Cellstates : public iObject {
 public:
  enum : unsigned char { kFluid = 0, kClosed = 1, kAir = 2 };
  using StateGrid = Grid<unsigned char>;

  Grid_Cellstates() = default;
  Grid_Cellstates(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Grid_Cellstates(const Grid_Cellstates& other);
  Grid_Cellstates& operator=(const Grid_Cellstates& other);
  ~Grid_Cellstates() override;

  int GetTypeId() const override { return 0; }
  iBase* Clone() const override { return CloneAs(*this); }

  // Every state 1.
  void Reset() override;
  // With all the base's FreeData first; the three state grids go (their entries stay, empty).
  void FreeData(bool all) override;
  void ReleaseLinks() override;
  // Not ready without a solver or a solid level set, or when a state grid cannot be had (then
  // none is kept); else three state grids over the solver's face grids, every face closed.
  void Prepare(int flags) override;
  // The faces of the worker's slab (an MPdata record): x faces one further in x, y faces one
  // further in y, z faces one further in z on the last worker only.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override { FreeData(false); }

  void SetSolver(iFluidStepOwner* solver) { solver_ = solver; }
  iFluidStepOwner* GetSolver() const { return solver_; }
  // The states of the x, y or z faces; none outside Prepare to Finish.
  const StateGrid* GetStateGrid(std::int32_t axis) const { return states_[axis]; }

 private:
  void Classify(std::int32_t axis, VecInt3D begin, VecInt3D end) const;
  void DeleteStates();

  iFluidStepOwner* solver_ = nullptr;  // not owned
  std::array<StateGrid*, 3> states_{};  // owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

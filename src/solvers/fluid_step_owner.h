// @brief What the pressure projection and the velocity constraint ask of the fluid solver that
// holds them: besides its velocity channel and boundary, the solid fractions it keeps and the
// divergence source operators add expansion to. The solvers implement it.
#pragma once

#include "core/channel.h"
#include "geometry/volume_fractions.h"
#include "solvers/grid_solver_access.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iFluidStepOwner : public iGridSolverAccess {
 public:
  // The first fraction set: open fractions of faces (kind 1) and cells (kind 0) against solids.
  virtual Grid_VolumeFractions* GetSolidFractions() = 0;
  // Per-cell expansion rate; none when the solver keeps no grid for it.
  virtual ScalarChannelD* GetDivergenceSource() = 0;
  // Read from the first fraction set.
  const EGrid<float, double>* GetFractionGrid(std::int32_t axis, std::int32_t kind) const override {
    const Grid_VolumeFractions* f = const_cast<iFluidStepOwner*>(this)->GetSolidFractions();
    return f ? f->GetFractionGrid(axis, kind) : nullptr;
  }

 protected:
  ~iFluidStepOwner() = default;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

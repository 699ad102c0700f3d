// @brief The cell pass of the grid-force stage of a fluid solver: for one worker's slab of
// interior cells it builds the cell's force record, asks every linked grid force in list order
// and stores the summed velocity change in three cell-centred force grids. The solver's grid-force
// stage calls it from each worker, then spreads the force grids onto the faces.
//
//   GridForceCells pass;
//   pass.forces = &linkedForces;                 // prepared by the caller
//   pass.resolution = res; pass.origin = ...; pass.cellSize = cs; pass.hostFactor = {100, 100, 100};
//   pass.fractions[0..2] = face fractions; pass.force[0..2] = cell-centred force grids;
//   EvaluateGridForceCells(pass, worker, slabBegin, slabEnd);   // on each worker
#pragma once

#include <vector>

#include "core/engine_object.h"
#include "core/grid.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct GridForceCells {
  const std::vector<iObject*>* forces = nullptr;  // in list order; disabled ones are skipped
  VecInt3D resolution;                            // cells of the solver grid
  Vec3D<double> origin;                           // solver grid origin, simulation space
  double cellSize = 0.0;
  Vec3D<double> hostFactor{1.0, 1.0, 1.0};        // host units per simulation unit
  // Open fractions of the lower u, v, w faces (storage one larger along their axis); a missing
  // grid counts every face of that axis as open.
  const EGrid<float, double>* fractions[3] = {nullptr, nullptr, nullptr};
  EGrid<double, double>* force[3] = {nullptr, nullptr, nullptr};  // written at visited cells
  // Liquids: gravity x substep, added to the cell's three lower face velocities.
  EGrid<double, double>* faceVelocity[3] = {nullptr, nullptr, nullptr};
  bool addGravity = false;
  Vec3D<double> gravityStep;
  // A cell takes part when any of its six faces is open, not only its three lower ones, so that a
  // fluid cell whose lower faces are walls (the low corner of a closed box) gets its force too.
  bool anyFaceOpen = false;
};

// Visits the cells of [begin, end) clipped to [1, n-2] on every axis; cells whose three face
// weights (with anyFaceOpen, whose six faces) are all 0 or below are skipped (their force cells and
// faces stay).
void EvaluateGridForceCells(const GridForceCells& pass, const EvaluationThreadData& worker, const VecInt3D& begin,
                            const VecInt3D& end);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

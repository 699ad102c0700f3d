/*
 * Evaluates the linked forces cell by cell over one worker's slab and writes the sums to the force
 * grids. A single record is reused for the slab: each open cell fills in its index, position and
 * face weights, the enabled forces add to its accumulator in turn, and the result is stored. The
 * forces are shared between workers and must be prepared before the call.
 */
#include "forces/grid_force_cells.h"

#include <algorithm>

#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

void EvaluateGridForceCells(const GridForceCells& pass, const EvaluationThreadData& worker, const VecInt3D& begin,
                            const VecInt3D& end) {
  const VecInt3D n = pass.resolution;
  VecInt3D lo, hi;
  for (int a = 0; a < 3; ++a) {
    // Drops the border layer: with n = 12 and a slab of 0 to 12 the loop covers cells 1 to 10.
    lo[a] = std::max(begin[a], 1);
    hi[a] = std::min(end[a], n[a] - 1);
  }
  ForceEvaluationRecord r = ForceEvaluationRecord::For(worker, ForceEvaluationRecord::kCell);
  ForceEvaluationRecord::CellBody& cell = r.cell;
  for (int a = 0; a < 3; ++a) {
    cell.slab[a] = begin[a];
    cell.slab[a + 3] = end[a];
  }
  const std::int64_t nx = n.x, ny = n.y;
  for (std::int32_t z = lo.z; z < hi.z; ++z)
    for (std::int32_t y = lo.y; y < hi.y; ++y)
      for (std::int32_t x = lo.x; x < hi.x; ++x) {
        const std::int64_t index = (ny * z + y) * nx + x;
        // Lower faces: u grid is one wider in x, v one taller in y; w shares the cell index.
        const std::int64_t faces[3] = {(ny * z + y) * (nx + 1) + x, ((ny + 1) * z + y) * nx + x, index};
        bool open = false;
        for (int a = 0; a < 3; ++a) {
          const EGrid<float, double>* f = pass.fractions[a];
          cell.faceIndex[a] = static_cast<std::uint32_t>(faces[a]);
          cell.faceWeight[a] = f ? (faces[a] < f->count ? static_cast<double>(f->cells[faces[a]]) : 0.0) : 1.0;
          open = open || cell.faceWeight[a] > 0.0;
        }
        if (!open && pass.anyFaceOpen) {
          // The upper face is one step along each axis in that axis's own storage. It only decides
          // whether the cell takes part; faceWeight keeps the lower faces' values.
          const std::int64_t up[3] = {faces[0] + 1, faces[1] + nx, faces[2] + nx * ny};
          for (int a = 0; a < 3 && !open; ++a) {
            const EGrid<float, double>* f = pass.fractions[a];
            open = !f || (up[a] < f->count && f->cells[up[a]] > 0.0f);
          }
        }
        if (!open) continue;
        cell.cellIndex = static_cast<std::int32_t>(index);
        cell.weight = 1.0;
        cell.position = Vec3D<double>{(x + 0.5) * pass.cellSize + pass.origin.x, (y + 0.5) * pass.cellSize + pass.origin.y,
                                      (z + 0.5) * pass.cellSize + pass.origin.z};
        cell.hostPosition = Mul(cell.position, pass.hostFactor);
        // The record is reused, so without this reset the previous cell's sum would leak into this
        // one.
        cell.accumulator = Vec3D<double>{};
        if (pass.forces)
          for (iObject* force : *pass.forces)
            if (force && force->IsEnabledState()) force->Execute(r);
        for (int a = 0; a < 3; ++a)
          if (EGrid<double, double>* g = pass.force[a]; g && index < g->count) g->cells[index] = cell.accumulator[a];
        // Each cell changes only its own lower faces, so workers with disjoint slabs do not write
        // to the same face.
        if (pass.addGravity)
          for (int a = 0; a < 3; ++a)
            if (EGrid<double, double>* v = pass.faceVelocity[a]; v && faces[a] < v->count)
              v->cells[faces[a]] += pass.gravityStep[a];
      }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

/*
 * Draws where a constraint lets values through, either on a regular lattice in the host object's
 * box or at the particles around the host. Both functions set the pen, refresh and prepare the
 * constraint, evaluate it point by point from a starting value of 1, and turn the result into the
 * transparency of a handle. Positions are drawn in host units but evaluated in simulation units,
 * so each point exists in both. The outline comes after the handles, then the draw state is reset
 * and the constraint is finished and released.
 */
#include "constraints/constraint_field_draw.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/scene.h"
#include "particles/particle_group.h"
#include "nodebase/viewport_draw.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kHandleTypeField = 3;

Real Clamp01(Real v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

LONG Transparency(Real opacity) { return LONG(-255.0 * (1.0 - Clamp01(opacity))); }

}  // namespace

std::int64_t LatticeCount(Real halfExtent, Real step) {
  // Written as a negated comparison so that a NaN extent also gives 0; the step test below treats
  // a NaN step like 0 in the same way.
  if (!(halfExtent >= 0.0)) return 0;
  if (!(step > 0.0)) return 1;
  // Slack for a step taken from the single-precision cell size: an extent that is a whole number
  // of steps keeps its far end.
  return std::int64_t(std::floor(2.0 * halfExtent / step * (1.0 + 1e-6))) + 1;
}

bool DrawConstraintField(Constraint* constraint, BaseObject* host, Real opacity, const Vector& halfExtents,
                         Real spacing, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh) {
  if (!bd) return false;
  // The pen is set before the constraint is looked at, so it changes even when there is none or it
  // is not ready.
  bd->SetPen(Vector(Clamp01(colour.x * opacity), Clamp01(colour.y * opacity), Clamp01(colour.z * opacity)));
  if (!constraint) return false;
  const std::vector<iBase*> list{constraint};
  // Paired with FinishAndReleaseConstraints at the end; a return added in between would skip that
  // release.
  RefreshAndPrepareConstraints(list, host);
  const bool ready = constraint->HasState(kStateDataReady);
  if (ready) {
    const Matrix m = host ? host->GetMg() : Matrix();
    // The points below are already multiplied by m and the box receives m as an argument, so the
    // drawing matrix stays the identity; setting m here as well would apply it twice.
    bd->SetMatrix_Matrix(host, Matrix());
    bd->SetTransparency(Transparency(opacity));

    const GridSpace* domain = constraint->GetSceneSettings();
    // The lattice lies in the host object's frame, so it steps by the cell size in host units.
    const Real step = spacing * (domain ? domain->spacing.x : 0.0);
    const Vector& e = halfExtents;
    // Also guards the domain pointer: without a domain the step cannot be above 0, so the
    // dereference below is not reached.
    if (step > 0.0) {
      const Vec3D<double> toGrid = domain->extentOverSize;
      const std::int64_t nx = LatticeCount(e.x, step), ny = LatticeCount(e.y, step), nz = LatticeCount(e.z, step);
      for (std::int64_t k = 0; k < nz; ++k) {
        for (std::int64_t j = 0; j < ny; ++j) {
          for (std::int64_t i = 0; i < nx; ++i) {
            // Computed from the index instead of adding the step repeatedly, so rounding does not
            // build up along a row. A step wider than the box leaves only the corner at -e.
            const Vector local(-e.x + Real(i) * step, -e.y + Real(j) * step, -e.z + Real(k) * step);
            const Vector p = m * local;
            double value = 1.0;
            if (!constraint->Evaluate(Mul(Vec3D<double>(p.x, p.y, p.z), toGrid), value, host, 0)) continue;
            if (!(value > 0.0 || value < 0.0)) continue;  // zero or not a number
            bd->SetTransparency(Transparency(value * opacity));
            bd->DrawHandle(p, kHandleTypeField, 0);
          }
        }
      }
    }
    // The loop leaves the transparency of the last handle behind; the outline needs the plain
    // opacity again.
    bd->SetTransparency(Transparency(opacity));
    DrawBox(Vector(-e.x, -e.y, -e.z), e, bd, m);
    bd->SetTransparency(0);
    bd->SetMatrix_Matrix(nullptr, bh ? bh->GetMg() : Matrix());
  }
  FinishAndReleaseConstraints(list);
  return ready;
}

bool DrawParticleConstraintField(Constraint* constraint, ParticleGroup* group, LONG type, BaseObject* host,
                                 Real opacity, Real radius, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh) {
  if (!bd) return false;
  bd->SetPen(Vector(Clamp01(colour.x * opacity), Clamp01(colour.y * opacity), Clamp01(colour.z * opacity)));
  if (!constraint) return false;
  const std::vector<iBase*> list{constraint};
  RefreshAndPrepareConstraints(list, host);
  const bool ready = constraint->HasState(kStateDataReady);
  if (ready) {
    const Matrix m = host ? host->GetMg() : Matrix();
    bd->SetMatrix_Matrix(host, Matrix());
    bd->SetTransparency(Transparency(opacity));
    const GridSpace* domain = constraint->GetSceneSettings();
    const ParticleFactory* factory = group ? group->GetFactory(type) : nullptr;
    const TolumScene* scene = constraint->GetScene();
    // The tree is built last in the condition, so its cost is spent only when there is something
    // to search. It must be built before GetNeighbourTree is used below.
    if (domain && factory && radius > 0.0 &&
        group->BuildNeighbourTree(type, scene ? std::int32_t(scene->GetThreadCount()) : 1, false, 1000)) {
      const Vec3D<double> toGrid = domain->extentOverSize, toWorld = domain->sizeOverExtent;
      // Particle positions are in simulation units, so the centre and the radius are converted
      // before the search, which takes the radius squared.
      const Vec3D<double> centre = Mul(Vec3D<double>(m.off.x, m.off.y, m.off.z), toGrid);
      const double r = radius * toGrid.x;
      // Every particle within the radius, however many: the tree's own slots are not touched.
      std::vector<ParticleKdTree::Result> found;
      group->GetNeighbourTree(type)->CollectWithin(centre, r * r, found);
      const std::vector<TolumParticle*>* cell = factory->GetCell(0);
      for (const ParticleKdTree::Result& f : found) {
        // A result's index refers to cell 0 of the factory. An index past its end or an empty slot
        // is skipped.
        TolumParticle* p = cell && std::size_t(f.index) < cell->size() ? (*cell)[std::size_t(f.index)] : nullptr;
        if (!p) continue;
        double value = 1.0;
        if (!constraint->EvaluateParticle(p->position, value, host, 0, p)) continue;
        if (!(value > 0.0 || value < 0.0)) continue;
        const Vec3D<double> w = Mul(p->position, toWorld);
        bd->SetTransparency(Transparency(value * opacity));
        bd->DrawHandle(Vector(w.x, w.y, w.z), kHandleTypeField, 0);
      }
    }
    bd->SetTransparency(Transparency(opacity));
    DrawAxisCircles(m, bd, Vector(radius, radius, radius));
    bd->SetTransparency(0);
    bd->SetMatrix_Matrix(nullptr, bh ? bh->GetMg() : Matrix());
  }
  FinishAndReleaseConstraints(list);
  return ready;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

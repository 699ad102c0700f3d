// @brief The fluid velocity carried onto host particles: a fluid solver's velocity moves each
// particle's grid position for one step, and the displacement, back in document units and weighted,
// joins the velocity the particle's modifier entry asks for. A liquid follows its own face
// velocities and fades towards its surface; particles in a closed wall or above a liquid's surface
// are left to the host's other modifiers.
//
//   FluidVelocityOnParticles f;
//   if (f.Bind(scene->FindObject(container, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny),
//              IsLiquidContainer(container), scene->GetGravity()))
//     for (LONG i = 0; i < count; ++i)
//       if (pp[i].bits & PARTICLEFLAGS_VISIBLE) f.Modify(pp[i], ss[i], falloff(pp[i].off), settings);
#pragma once

#include "core/engine_base.h"
#include "core/velocity_grid.h"
#include "host/particles.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridBoundary;

struct FluidVelocitySettings {
  double strength = 100.0;       // multiplies the falloff value
  double keep = 0.0;             // liquid: share of the particle's own velocity kept at weight 1
  bool useSurface = true;        // liquid: fade at the surface, follow the liquid's velocity
  double gravityFactor = 0.1;    // liquid
  double unapplied = 0.8;        // liquid: share of the liquid velocity not applied
  double dt = 0.0;               // seconds
};

class FluidVelocityOnParticles {
 public:
  // False (and nothing bound) unless `solver` is a solver with its data ready and a velocity grid.
  bool Bind(iBase* solver, bool liquid, const Vec3D<double>& gravity);
  bool IsBound() const { return field_.grids[0] != nullptr; }

  // Grid-local position of a document position (simulation units from the grid's corner); false
  // in a closed wall.
  bool ToGrid(const Vector& position, Vec3D<double>& q) const;
  // The velocity the particle's entry receives with falloff value `falloff`; false, with the entry
  // untouched, for a particle in a wall or above a liquid's surface.
  bool Modify(const Particle& p, BaseParticle& s, double falloff, const FluidVelocitySettings& k) const;
  // The gas trace of the external entry: the displacement over `dt`, in document units, times
  // `strength`, added to `velocity`; false in a wall.
  bool AddExternal(const Vector& position, float dt, double strength, Vector& velocity) const;

  // The first face grid's extent (far corner minus origin), in document units.
  Vector Extent() const;

 private:
  StaggeredVelocity field_;
  const GridBoundary* boundary_ = nullptr;
  const EGrid<double, double>* surface_ = nullptr;
  bool liquid_ = false;
  Vec3D<double> gravity_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

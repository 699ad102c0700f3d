#include "forces/fluid_velocity_particles.h"

#include <cmath>

#include "core/solver_access.h"
#include "solvers/grid_boundary.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

Vec3D<double> Mul3(const Vec3D<double>& a, const Vec3D<double>& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

}  // namespace

bool FluidVelocityOnParticles::Bind(iBase* solver, bool liquid, const Vec3D<double>& gravity) {
  *this = FluidVelocityOnParticles();
  auto* access = dynamic_cast<iGridSolverAccess*>(solver);
  if (!access) return false;
  const VelocityChannel* velocity = access->GetVelocityChannel();
  // The solver's own bit is cleared when its pass releases its links, before the host moves its
  // particles; the velocity channel's bit tells that the grids hold the last step.
  if (!velocity || !(solver->HasState(kStateDataReady) || velocity->HasState(kStateDataReady))) return false;
  const StaggeredVelocity field = velocity->GetStaggeredVelocity();
  if (!field.grids[0] || !field.grids[0]->cells) return false;
  field_ = field;
  boundary_ = access->GetGridBoundary();
  surface_ = liquid ? access->GetSurfaceGrid() : nullptr;
  if (surface_ && !surface_->cells) surface_ = nullptr;
  liquid_ = liquid;
  gravity_ = gravity;
  return true;
}

bool FluidVelocityOnParticles::ToGrid(const Vector& position, Vec3D<double>& q) const {
  const GridSpace& g = field_.grids[0]->placement;
  q = Mul3(Vec3D<double>{position.x, position.y, position.z}, g.extentOverSize) - g.scaledOrigin;
  return !(boundary_ && boundary_->IsInWall(q));
}

bool FluidVelocityOnParticles::Modify(const Particle& p, BaseParticle& s, double falloff,
                                      const FluidVelocitySettings& k) const {
  if (!IsBound()) return false;
  const GridSpace& g = field_.grids[0]->placement;
  const double strength = falloff * k.strength;
  Vec3D<double> q;
  if (!ToGrid(p.off, q)) return false;
  const Vec3D<double> c = Mul3(q, g.invCellSize);
  double w = 0.0;
  const bool followLiquid = liquid_ && surface_ && k.useSurface;
  if (followLiquid) {
    // The level set is cell-centred: cell i's value stands half a cell into the cell.
    const double phi = surface_->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
    if (!(phi <= 0.0)) return false;  // above the surface (or no number)
    const double twoCells = 4.0 * double(g.halfCellSize);
    w = phi <= -twoCells ? 1.0 : (twoCells > 0.0 ? std::min(1.0, -phi / twoCells) : 1.0);
  }
  Vec3D<double> moved = q;
  if (!liquid_) {
    VelocityGrid::TraceBack(field_, moved, float(k.dt), 2, false);
  } else if (followLiquid) {
    const Vec3D<double> u = VelocityGrid::SampleByMode(field_, c, 0, nullptr, false);
    const double a = 1.0 - k.unapplied;
    moved = q + (u * (w * a) - gravity_ * (k.gravityFactor * w * k.dt));
  }
  const double keep = 1.0 - w * (1.0 - k.keep);
  const Vec3D<double> d = Mul3(moved - q, g.sizeOverExtent) * strength;
  s.v += p.v * keep + Vector(d.x, d.y, d.z);
  s.count += 1;
  return true;
}

bool FluidVelocityOnParticles::AddExternal(const Vector& position, float dt, double strength, Vector& velocity) const {
  if (!IsBound()) return false;
  Vec3D<double> q;
  if (!ToGrid(position, q)) return false;
  Vec3D<double> moved = q;
  VelocityGrid::TraceBack(field_, moved, dt, 2, false);
  // In document units as the particle modifier converts it: the grid's origin is not added.
  const Vec3D<double> d = Mul3(moved - q, field_.grids[0]->placement.sizeOverExtent) * strength;
  velocity += Vector(d.x, d.y, d.z);
  return true;
}

Vector FluidVelocityOnParticles::Extent() const {
  if (!IsBound()) return Vector();
  const Vec3D<double> e = field_.grids[0]->placement.worldMax - field_.grids[0]->placement.origin;
  return Vector(e.x, e.y, e.z);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

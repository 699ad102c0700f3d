// @brief What the graph nodes do to a simulation once their inputs are read: find the grid, the
// velocity field, the volumes or the particle a host object stands for, convert positions between
// the spaces of a grid, and read or write cells. The node classes (graph_nodes.h) only read their
// ports and hand the values here, so each step can be checked without a graph.
//
// The three spaces of a grid: host space (document units; host origin and cell width of the
// placement), simulation space (the scene's units; the scaled origin and cell size) and cell space
// (cell (x, y, z) spans [x, x + 1) on each axis). Cell-centred grids hold their values at cell
// centres, the face grids of a velocity field at the centres of their faces, volumes at the cell
// corners; reads and writes at a position shift by those half cells.
//
//   GridCellAddress at;
//   at.space = GridCellAddress::kCell, at.position = {2.5, 2.5, 2.5};
//   graph_access::WriteScalarCell(scene, channelHost, at, 1.0);   // splats into (2, 2, 2) and up
//
// Writes go straight into the engine's grids and particles without a lock: the host evaluates
// graphs between simulation passes, never during one.
#pragma once

#include <cstdint>

#include "core/grid.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/vec3d.h"
#include "core/velocity_grid.h"
#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;
class TolumParticle;
class iProperty;

namespace graph_access {

// Host type of the vector channel node.
constexpr LONG kVectorChannelType = 1300030;

// The placement a node converts with and the cell counts of the grid's storage.
struct GridFrame {
  const GridSpace* space = nullptr;
  std::int32_t nx = 0, ny = 0, nz = 0;
  std::int64_t count = 0;
};

// Where a Grid Cell node reads or writes: by index (scalar grids) or cell (vector grids) when
// direct addressing is allowed, otherwise at a position in one of the three spaces.
struct GridCellAddress {
  enum Space : int { kHost = 0, kSimulation = 1, kCell = 2 };
  bool direct = false;
  LONG index = -1;
  Vec3D<double> cell{-1.0, -1.0, -1.0};
  int space = kCell;
  Vec3D<double> position;
};

// Vector targets: vector channel nodes and fluid containers; every other object is scalar.
bool IsVectorCellTarget(const BaseObject* op);

// Scalar targets: the scalar channel of `host` with a grid, else its volume (never a multi-volume).
// Nothing happens without a target, a grid with cells, or for an index at or past the cell count.
void WriteScalarCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, double value);
// False when there is nothing to answer (as above).
bool ReadScalarCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, double& value);
// Vector targets: the vector channel of `host` with a grid, else the velocity field of its solver.
// Direct addressing takes `at.cell` as one cell's coordinates (cut toward zero), which must lie in
// every component grid.
void WriteVectorCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, const Vec3D<double>& value);
bool ReadVectorCell(TolumScene* scene, const BaseList2D* host, const GridCellAddress& at, Vec3D<double>& value);

// ---- Space Converter.

// The grid of the object in any category: a grid solver's velocity source grid 0, a channel's
// source grid 0, a volume's distance grid. False when there is none or it has no cells.
bool FindConverterGrid(TolumScene* scene, const BaseList2D* host, GridFrame& frame);
// Output ids of the converter.
enum : LONG {
  kConvertIndex = 3012,
  kConvertCell = 3013,
  kConvertSimulationRelative = 3014,
  kConvertHostRelative = 3015,
  kConvertSimulationAbsolute = 3016,
  kConvertHostAbsolute = 3017,
};
// The linear index of the cell holding cell coordinates c: each coordinate 1e-6 away from zero,
// cut toward zero. Cells outside the grid give indices outside it too.
LONG LinearCellIndex(const GridFrame& frame, const Vec3D<double>& c);
// The index output: the cell coordinates of p in input space `space` (anything but 0 and 1: cell).
LONG ConvertToIndex(const GridFrame& frame, LONG space, bool absolute, const Vec3D<double>& p);
// A vector output; false for another id or an input space other than 0, 1 and 2.
bool ConvertPosition(const GridFrame& frame, LONG output, LONG space, bool absolute, const Vec3D<double>& p,
                     Vec3D<double>& out);

// ---- Fluid Advection.

// The velocity field of a grid solver once its data is ready.
struct FluidField {
  StaggeredVelocity field;
  const EGrid<double, double>* xFaces = nullptr;
  double step = 0.0;  // the scene's current substep time step
};
// False (nothing to set) without a grid solver for `host` or before its velocity holds data.
bool FindFluidField(TolumScene* scene, const BaseList2D* host, FluidField& out);
// The simulation-space position carried over dt through the field by integration mode `mode`.
Vec3D<double> AdvectPosition(const FluidField& f, const Vec3D<double>& position, double dt, LONG mode);
// The frame turned about its own origin by the field's curl at the position over dt.
Matrix AdvectFrame(const FluidField& f, const Vec3D<double>& position, double dt, const Matrix& frame);

// ---- Kinematic Advection: mode 0 integrates the velocity, any other mode the position history.
struct KinematicResult {
  Vec3D<double> position;
  Vec3D<double> velocity;
};
KinematicResult KinematicStep(LONG mode, float dt, const Vec3D<double>& gravity, const Vec3D<double>& position,
                              const Vec3D<double>& previous, const Vec3D<double>& velocity,
                              const Vec3D<double>& acceleration);

// ---- Point-Volume Collider.
struct CollisionResult {
  bool collided = false;
  Vec3D<double> point;
  Vec3D<double> normal{0.0, 1.0, 0.0};
  Vec3D<double> triangleNormal{0.0, 1.0, 0.0};
};
// The first enabled volume with a grid of the list (multi-volumes by their members) that holds
// the simulation-space point pushes it out. A null scene or list leaves the start values.
CollisionResult CollidePoint(TolumScene* scene, const InExcludeData* list, const Vec3D<double>& point);

// ---- Particle Edit and Particle Info.

// The particle group engine object of `host`, or null.
ParticleGroup* FindParticleGroupObject(TolumScene* scene, const BaseList2D* host);
// The live particle at `index` of type `type`'s first list; null outside 0 to the live count - 1.
TolumParticle* SelectParticle(ParticleGroup* group, LONG type, LONG index);
// Live particles of the type; 0 for a type outside 0 to 3.
LONG LiveParticleCount(ParticleGroup* group, LONG type);
// The property object of a listed property node when it reports `kindBit` (1 scalar, 2 vector,
// 3 state); any kind for 31.
const iProperty* FindPropertyOfKind(TolumScene* scene, const BaseList2D* host, LONG kindBit);

// The flag bits the edit and info nodes handle, in their port order.
constexpr std::uint16_t kParticleFlagBits[5] = {0x1, 0x4, 0x400, 0x800, 0x10};

}  // namespace graph_access
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

/*
 * Ties plug-in ids to the functions that make the engine objects behind them, and hands the result
 * to the engine as one factory. A fixed table covers the built-in classes, and a caller may
 * register further rows through a shared pointer. The factory is put together from both on first
 * use and then kept for the rest of the run, so extra rows have to be set before anything asks for
 * it. A separate id list names the classes that carry no state from one step to the next.
 */
#include "plugin/engine_factory_table.h"

#include <iterator>
#include <vector>

#include "caches/grid_cacher.h"
#include "caches/mesh_cacher.h"
#include "caches/particle_tracer.h"
#include "caches/particle_cacher.h"
#include "channels/channel_operator_coffee.h"
#include "channels/channel_operator_math.h"
#include "channels/channel_pair.h"
#include "channels/grid_advection.h"
#include "channels/grid_cooling.h"
#include "channels/grid_diffusion.h"
#include "constraints/constraint_classes.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/kernel_object.h"
#include "emitters/alignment_vector.h"
#include "emitters/grid_cell_emitter.h"
#include "emitters/grid_emitter.h"
#include "emitters/particle_mesh_emitter.h"
#include "emitters/particle_to_grid_emitter.h"
#include "emitters/particle_volume_emitter.h"
#include "fluids/fluid_solver.h"
#include "fluids/grid_combustion.h"
#include "fluids/grid_sand.h"
#include "fluids/grid_variable_density.h"
#include "fluids/position_based_fluids.h"
#include "fluids/water_solver.h"
#include "forces/force_acceleration.h"
#include "forces/force_buoyancy.h"
#include "forces/force_coffee.h"
#include "forces/force_curl.h"
#include "forces/force_flocking.h"
#include "forces/force_follow_spline.h"
#include "forces/force_gravity.h"
#include "forces/force_swirling.h"
#include "forces/force_turbulence.h"
#include "forces/force_vortex.h"
#include "forces/force_wave.h"
#include "forces/plugin_force.h"
#include "geometry/csg_volume.h"
#include "geometry/mesh_node.h"
#include "geometry/multi_mesh.h"
#include "geometry/multi_volume.h"
#include "geometry/rigid_forces.h"
#include "geometry/volume_mesh.h"
#include "operators/grid_to_particles.h"
#include "operators/instant_operators.h"
#include "operators/particle_advection.h"
#include "operators/particle_converter.h"
#include "operators/particle_force_corrector.h"
#include "operators/particle_forces_operator.h"
#include "operators/particle_sheet.h"
#include "operators/particle_volume_properties.h"
#include "operators/plugin_operator.h"
#include "operators/pop_deform.h"
#include "operators/pop_flock.h"
#include "operators/pop_follow_spline.h"
#include "operators/pop_geometry.h"
#include "operators/pop_property.h"
#include "operators/surface_properties.h"
#include "operators/surface_tension.h"
#include "particles/emission_rate.h"
#include "particles/grid_emission_settings.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"
#include "surfacing/foam_spray_bubbles.h"
#include "surfacing/implicit_mesher.h"
#include "surfacing/level_set_smoother.h"
#include "surfacing/mesh_operators.h"
#include "surfacing/surface_reconstructor.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Ids stay as documents store them: 13000141 and 13000391 have eight digits and are not their
// seven-digit neighbours 1300141 and 1300039.
using GridD = EGrid<double, double>;

// Each row pairs an id with an instantiation of MakeEngineObject, so the table creates no object
// by itself. An id stands for one class, but a class may serve several ids: 1300003 and 1300004
// both make a WaterSolver, and Property appears four times, with double, vector, int and bool
// values. For a new class, add its header above and a row here, and add its id to the list further
// down only if it keeps nothing between steps.
constexpr EngineClassRow kRows[] = {
    // Category 1
    {1300027, MakeEngineObject<ScalarGridChannel<double, GridD>>},
    {1300028, MakeEngineObject<FuelGridChannel<double, GridD>>},
    {1300029, MakeEngineObject<FireGridChannel<double, GridD>>},
    {1300030, MakeEngineObject<VectorGridChannel<Vec3D<double>, GridD>>},
    {1300112, MakeEngineObject<TemperatureGridChannel<double, GridD>>},
    // Category 2
    {1028106, MakeEngineObject<VolumeMesh>},
    {1300133, MakeEngineObject<MultiVolume>},
    {1300034, MakeEngineObject<CSGoperatorGrid>},
    {1300143, MakeEngineObject<Mesh>},
    {1300144, MakeEngineObject<MultiMesh>},
    {1300032, MakeEngineObject<SurfaceReconstructor>},
    {1300033, MakeEngineObject<ImplicitMesher>},
    {1300155, MakeEngineObject<ParticleTracer>},
    // Category 3
    {1300005, MakeEngineObject<ObjectGridEmitter<double>>},
    {1300121, MakeEngineObject<Grid_CellEmitter>},
    {1300008, MakeEngineObject<ParticleToGridEmitter>},
    {1300006, MakeEngineObject<ObjectParticleGridEmitter>},
    {1300007, MakeEngineObject<ObjectParticleMeshEmitter>},
    // Category 4
    {1300001, MakeEngineObject<GridDiffusion>},
    {1300035, MakeEngineObject<LevelSetSmoother>},
    {1300040, MakeEngineObject<ParticleConverter>},
    {1300041, MakeEngineObject<GridCooling>},
    {1300042, MakeEngineObject<GridCombustion>},
    {1300054, MakeEngineObject<ParticleForce_Corrector>},
    {1300064, MakeEngineObject<ParticleSheet>},
    {1300077, MakeEngineObject<FoamSprayBubbles>},
    {1300065, MakeEngineObject<ParticleVolumeProperties>},
    {1300078, MakeEngineObject<ParticleForce_SurfaceTension>},
    {1300079, MakeEngineObject<PSurface_Properties>},
    {1300116, MakeEngineObject<GridDissipate>},
    {1300122, MakeEngineObject<GridAdvection>},
    {1300123, MakeEngineObject<Bullet_VelocityEmitter>},
    {1300125, MakeEngineObject<GridVariableDensity>},
    {1300126, MakeEngineObject<ParticleAdvection>},
    {1300127, MakeEngineObject<ParticleForces>},
    {1300135, MakeEngineObject<MeshCurvatureOperator>},
    {1300136, MakeEngineObject<MeshSmoothingOperator>},
    {1300138, MakeEngineObject<GridToParticles>},
    {1300140, MakeEngineObject<PluginOperator>},
    {1300146, MakeEngineObject<Grid_Sand>},
    {1300154, MakeEngineObject<POP_Property>},
    {1300160, MakeEngineObject<POP_Flock>},
    {1300162, MakeEngineObject<Pop_FollowSpline>},
    {1300163, MakeEngineObject<POP_Geometry>},
    {1300166, MakeEngineObject<POP_Deform>},
    // Category 5
    {1300002, MakeEngineObject<FluidSolver>},
    {1300003, MakeEngineObject<WaterSolver>},
    {1300004, MakeEngineObject<WaterSolver>},
    {1300137, MakeEngineObject<PositionBasedFluidDynamics>},
    // Category 6
    {1300036, MakeEngineObject<ParticleGroup>},
    {1300037, MakeEngineObject<Property<double>>},
    {1300038, MakeEngineObject<Property<Vec3D<double>>>},
    {1300039, MakeEngineObject<Property<int>>},
    {13000391, MakeEngineObject<Property<bool>>},
    // Category 7
    {1300014, MakeEngineObject<Force_Gravity>},
    {1300015, MakeEngineObject<Force_Buoyancy>},
    {1300016, MakeEngineObject<Force_Swirling>},
    {1300017, MakeEngineObject<Force_GridTurbulence>},
    {1300055, MakeEngineObject<ParticleForce_Acceleration>},
    {1300089, MakeEngineObject<Force_TrigoWave>},
    {1300115, MakeEngineObject<Force_Vortex>},
    {1300142, MakeEngineObject<Force_Curl>},
    {13000141, MakeEngineObject<Force_Coffee>},
    {1300060, MakeEngineObject<ParticleForce_Coffee>},
    {1300157, MakeEngineObject<Force_Cohesion>},
    {1300158, MakeEngineObject<Force_Alignment>},
    {1300159, MakeEngineObject<Force_Separation>},
    {1300141, MakeEngineObject<PluginForce>},
    {1300161, MakeEngineObject<Force_FollowSpline>},
    // Category 8
    {1300098, MakeEngineObject<GridCacher>},
    {1300099, MakeEngineObject<ParticleCacher>},
    {1300100, MakeEngineObject<MeshCacher>},
    // Category 10
    {1300011, MakeEngineObject<EmissionRate>},
    {1300012, MakeEngineObject<ChannelPair>},
    {1300013, MakeEngineObject<ChannelValue>},
    {1300024, MakeEngineObject<GridEmissionSettings>},
    {1300026, MakeEngineObject<ParticleEmissionSettings>},
    // Category 11
    {1028240, MakeEngineObject<Duration>},
    {1300010, MakeEngineObject<AlignmentVector3D<double>>},
    {1300018, MakeEngineObject<VoxelDistanceConstraint>},
    {1300019, MakeEngineObject<VolumeConstraint>},
    {1300020, MakeEngineObject<NoiseConstraint>},
    {1300021, MakeEngineObject<GridValueConstraint>},
    {1300022, MakeEngineObject<GradientConstraint>},
    {1300023, MakeEngineObject<ChannelAverageConstraint>},
    {1300057, MakeEngineObject<CoffeeConstraint>},
    {1300056, MakeEngineObject<ChannelOperator_Math>},
    {1300059, MakeEngineObject<ChannelOperator_Coffee>},
    {1300066, MakeEngineObject<Kernel<double>>},
    {1300090, MakeEngineObject<ParticleDistanceConstraint>},
    {1300091, MakeEngineObject<ParticleCountConstraint>},
    {1300092, MakeEngineObject<ParticleConstraint_Attribute>},
    {1300093, MakeEngineObject<ParticleConstraint_Property>},
    {1300109, MakeEngineObject<InstantOperator_Spawn>},
    {1300110, MakeEngineObject<InstantOperator_Repulsion>},
    {1300139, MakeEngineObject<PluginConstraint>},
    {1300147, MakeEngineObject<StrainConstraint>},
    {1300148, MakeEngineObject<RotationConstraint>},
    {1300149, MakeEngineObject<FractionsConstraint>},
    {1300156, MakeEngineObject<QuadricsConstraint>},
};

// Not owned and null until SetExtraClasses is called. The object it points to has to stay alive
// for as long as it can still be read through here.
const ExtraClasses* g_extra = nullptr;

}  // namespace

// Gives a view of the built-in rows only; rows from SetExtraClasses are not part of it. The array
// is static, so the view stays valid for the whole run and callers need not copy it.
std::span<const EngineClassRow> EngineFactoryTable() { return kRows; }

// Stores the pointer without copying the rows, and null removes them again. It has to run before
// the first call of PluginEngineFactory or InstallPluginEngineFactory. A later call changes what
// GetExtraClasses returns, but the factory already built keeps the rows it was made from.
void SetExtraClasses(const ExtraClasses* extra) { g_extra = extra; }
// Returns the pointer last set, or null if there is none, so callers have to check it before use.
// It tells what is set now, which may differ from what the factory was built with.
const ExtraClasses* GetExtraClasses() { return g_extra; }

namespace {

// Settings, volumes, forces, operators and caches that read their parameters and links afresh and
// rebuild what they compute in every step, and host tags that only mark their object.
constexpr LONG kKeepsNothing[] = {
    1026824,  // VRayGizmoTag
    1300111,  // C4D_Obstacle_Tag
    1028106,  // VolumeMesh
    1300033,  // ImplicitMesher
    1300034,  // CSGoperatorGrid
    1300133,  // MultiVolume
    1300005,  // ObjectGridEmitter
    1300006,  // ObjectParticleGridEmitter
    1300008,  // ParticleToGridEmitter
    1300121,  // Grid_CellEmitter
    1300001,  // GridDiffusion
    1300035,  // LevelSetSmoother
    1300040,  // ParticleConverter
    1300041,  // GridCooling
    1300042,  // GridCombustion
    1300054,  // ParticleForce_Corrector
    1300064,  // ParticleSheet
    1300065,  // ParticleVolumeProperties
    1300078,  // ParticleForce_SurfaceTension
    1300079,  // PSurface_Properties
    1300116,  // GridDissipate
    1300122,  // GridAdvection
    1300123,  // Bullet_VelocityEmitter
    1300125,  // GridVariableDensity
    1300126,  // ParticleAdvection
    1300127,  // ParticleForces
    1300135,  // MeshCurvatureOperator
    1300136,  // MeshSmoothingOperator
    1300138,  // GridToParticles
    1300140,  // PluginOperator
    1300146,  // Grid_Sand
    1300154,  // POP_Property
    1300160,  // POP_Flock
    1300162,  // Pop_FollowSpline
    1300163,  // POP_Geometry
    1300166,  // POP_Deform
    1300137,  // PositionBasedFluidDynamics
    1300037,  // Property
    1300038,  // Property
    1300039,  // Property
    13000391,  // Property
    1300014,  // Force_Gravity
    1300015,  // Force_Buoyancy
    1300016,  // Force_Swirling
    1300017,  // Force_GridTurbulence
    1300055,  // ParticleForce_Acceleration
    1300060,  // ParticleForce_Coffee
    1300089,  // Force_TrigoWave
    1300115,  // Force_Vortex
    1300141,  // PluginForce
    1300142,  // Force_Curl
    1300157,  // Force_Cohesion
    1300158,  // Force_Alignment
    1300159,  // Force_Separation
    1300161,  // Force_FollowSpline
    13000141,  // Force_Coffee
    1300098,  // GridCacher
    1300099,  // ParticleCacher
    1300100,  // MeshCacher
    1300011,  // EmissionRate
    1300012,  // ChannelPair
    1300013,  // ChannelValue
    1300024,  // GridEmissionSettings
    1300026,  // ParticleEmissionSettings
    1028240,  // Duration
    1300010,  // AlignmentVector3D
    1300018,  // VoxelDistanceConstraint
    1300019,  // VolumeConstraint
    1300020,  // NoiseConstraint
    1300021,  // GridValueConstraint
    1300022,  // GradientConstraint
    1300056,  // ChannelOperator_Math
    1300057,  // CoffeeConstraint
    1300059,  // ChannelOperator_Coffee
    1300066,  // Kernel
    1300090,  // ParticleDistanceConstraint
    1300091,  // ParticleCountConstraint
    1300092,  // ParticleConstraint_Attribute
    1300093,  // ParticleConstraint_Property
    1300109,  // InstantOperator_Spawn
    1300110,  // InstantOperator_Repulsion
    1300139,  // PluginConstraint
    1300147,  // StrainConstraint
    1300148,  // RotationConstraint
    1300149,  // FractionsConstraint
    1300156,  // QuadricsConstraint
};

}  // namespace

// Lists the ids that need no saved state. It is not simply the table above with another purpose:
// two host tags, 1026824 and 1300111, are listed although they have no engine row, while classes
// such as the grid channels, the particle group and the fluid and water solvers have a row but are
// absent here. ChannelAverageConstraint is likewise left out although the other constraints of its
// category are listed. When a class starts to keep results between steps, its id has to leave this
// list.
std::span<const LONG> KeepsNothing() { return kKeepsNothing; }

// Gives the one factory for the whole program and builds it on the first call. Whoever calls first
// therefore decides which extra rows are included: if that happens before SetExtraClasses, the
// factory knows the built-in classes only.
const EngineFactory& PluginEngineFactory() {
  // A static local is initialised once, even when several threads arrive together, so the lambda
  // runs a single time and later calls skip straight to the return.
  static const EngineFactory factory = [] {
    // The table itself is constant and fixed in size, so its rows are copied into a vector that
    // can grow.
    std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
    // Extra rows go behind the built-in ones and leave their order unchanged. Without extra
    // classes this step is skipped and the factory gets the fixed table alone. An id used in an
    // extra row is not compared with the built-in ids here, so keeping them distinct is up to
    // whoever supplies the rows.
    if (g_extra) rows.insert(rows.end(), g_extra->rows.begin(), g_extra->rows.end());
    return EngineFactory(rows);
  }();
  // The same object is returned each time, so its address can be kept by others until the program
  // ends.
  return factory;
}

// Hands over the address of the static factory, which stays valid after this call returns. This
// also builds the factory if nothing has asked for it yet, so at start-up the order is
// SetExtraClasses first, then this. Installing again passes the same address and does not pick up
// rows set in between.
void InstallPluginEngineFactory() { InstallEngineFactory(&PluginEngineFactory()); }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

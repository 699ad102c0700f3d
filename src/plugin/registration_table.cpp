// The classes the plug-in registers, step by step. A row without a factory is a class that is not
// built yet; it is skipped until its factory is filled in here.
#include "caches/particle_tracer_object.h"
#include "caches/spline_length_object.h"
#include "channels/channel_nodes.h"
#include "channels/channel_operator_nodes.h"
#include "channels/channel_settings_nodes.h"
#include "constraints/coffee_constraint_nodes.h"
#include "constraints/constraint_flow_nodes.h"
#include "constraints/constraint_nodes.h"
#include "constraints/constraint_voxel_distance_node.h"
#include "constraints/gradient_constraint_nodes.h"
#include "constraints/noise_constraint_nodes.h"
#include "constraints/particle_constraint_nodes.h"
#include "emitters/emitter_nodes.h"
#include "emitters/particle_emitter_nodes.h"
#include "fluids/couple_tag.h"
#include "fluids/fluid_container_nodes.h"
#include "forces/force_nodes.h"
#include "forces/grid_particle_force_object.h"
#include "forces/particle_force_nodes.h"
#include "forces/script_force_nodes.h"
#include "geometry/clone_sync_effector.h"
#include "geometry/csg_volume_node.h"
#include "geometry/geometry_nodes.h"
#include "geometry/multi_mesh_node.h"
#include "geometry/multi_volume_node.h"
#include "geometry/volume_falloff.h"
#include "geometry/volume_nodes.h"
#include "help/about_box.h"
#include "help/double_gui.h"
#include "help/help_designer.h"
#include "help/help_dialog.h"
#include "help/visibility_gui.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodes/cache_nodes.h"
#include "nodes/follow_spline_node.h"
#include "nodes/graph_nodes.h"
#include "nodes/instant_operator_nodes.h"
#include "nodes/mesh_cache_node.h"
#include "nodes/multi_variance.h"
#include "nodes/node_group.h"
#include "nodes/node_styler.h"
#include "nodes/particle_cache_node.h"
#include "nodes/particle_brush_tool.h"
#include "nodes/particle_deform_node.h"
#include "nodes/particle_geometry_node.h"
#include "nodes/operator_nodes.h"
#include "nodes/particle_operator_nodes.h"
#include "nodes/pipeline_viewer.h"
#include "nodes/preset_scene.h"
#include "nodes/volume_fixer.h"
#include "nodes/particle_group_node.h"
#include "nodes/property_nodes.h"
#include "nodes/sand_node.h"
#include "nodes/settings_nodes.h"
#include "operators/surface_operator_nodes.h"
#include "plugin/factories.h"
#include "rendering/gas_material.h"
#include "rendering/grid_sampler_shader.h"
#include "rendering/particle_sampler_shader.h"
#include "rendering/vray_gizmo_tag.h"
#include "surfacing/foam_spray_node.h"
#include "surfacing/implicit_mesher_object.h"
#include "surfacing/level_set_smoother_node.h"
#include "plugin/registrations.h"
#include "surfacing/surface_reconstructor_node.h"
#include "updater/online_services.h"

namespace ptl {

namespace {

// Step 0: the message plug-in and the custom GUIs (the XPresso class and groups follow them).
constexpr ClassRow kGraphViewBase[] = {
    Message(1300151, "", "QuarnMessages", MakeInstance<QuarnMessages>),
    CustomGui(1022772, "Kelm Eye Switch", "VisibilityCGui", RegisterVisibilityGui),
    CustomGui(1025617, "Double Precision", "DoubleGui", RegisterDoubleGui),
};

// Step 4. The message plug-in above shares its id with the node styler command.
constexpr ClassRow kCommands[] = {
    NamedCommand(1022984, 1423, "quarn_logo_icon.tif", "About..", "KelmInfo",
                 MakeInstance<QUARN_GLOBAL::KelmInfo>),
    Command(1026809, "Online Services", "onlineupdater.tif", "OnlineUpdater", MakeInstance<OnlineUpdater>),
    NamedCommand(1024897, 1424, "help.tif", nullptr, "QuarnHelp", MakeInstance<QUARN_GLOBAL::QuarnHelp>),
    Command(1022985, "Help Designer", "helpdesigner.tif", "QuarnHelpDesigner",
            MakeInstance<QUARN_GLOBAL::QuarnHelpDesigner>),
    Command(1300129, "Pipeline Viewer", "pipeline.tif", "C4D_PipelineViewer_Opener",
            MakeInstance<QUARN_GLOBAL::QUARN_TOLUM::C4D_PipelineViewer_Opener>),
    Command(1300151, "Node Styler", "nodegroupviewer.tif", "C4D_NodeGroupViewer_Opener",
            MakeInstance<QUARN_GLOBAL::QUARN_TOLUM::C4D_NodeGroupViewer_Opener>),
    Command(1300067, "Liquid", "setup_liquid.tif", "PresetWater", MakeInstance<PresetWater>),
    Command(1300101, "Variable Density Liquid", "setup_liquid_variable.tif", "PresetWaterVariable",
            MakeInstance<PresetWaterVariable>),
    Command(1300068, "Viscous Liquid", "setup_viscous_liquid.tif", "PresetViscous", MakeInstance<PresetViscous>),
    Command(1300102, "Variable Viscosity Liquid", "setup_viscosity_variable.tif", "PresetViscousVariable",
            MakeInstance<PresetViscousVariable>),
    Command(1300069, "Wind Driven Liquid", "setup_liquid_wind.tif", "PresetHose", MakeInstance<PresetHose>),
    Command(1300070, "Viscous Liquid On Obstacle", "setup_viscous_obstacle.tif", "PresetViscousObstacle",
            MakeInstance<PresetViscousObstacle>),
    Command(1300071, "Open Water Wake", "setup_wake.tif", "PresetWake", MakeInstance<PresetWake>),
    Command(1300103, "Wind-Driven Smoke", "setup_smoke_wind.tif", "PresetSmokeWind", MakeInstance<PresetSmokeWind>),
    Command(1300104, "Temperature-Driven Smoke Rising", "setup_smoke_rising.tif", "PresetSmokeRise",
            MakeInstance<PresetSmokeRise>),
    Command(1300105, "Fire", "setup_fire.tif", "PresetFire", MakeInstance<PresetFire>),
    Command(1300145, "Fix Volumes", "quarn_logo_icon.tif", "FixVolumeMesh", MakeInstance<FixVolumeMesh>),
    Command(1300043, "PP::Age", "property_age.tif", "C4D_ParticlePropertyAge_Object",
            MakeInstance<C4D_ParticlePropertyAge_Object>),
    Command(1300044, "PP::Radius", "property_radius.tif", "C4D_ParticlePropertyRadius_Object",
            MakeInstance<C4D_ParticlePropertyRadius_Object>),
    Command(1300045, "PP::Density", "property_density.tif", "C4D_ParticlePropertyDensity_Object",
            MakeInstance<C4D_ParticlePropertyDensity_Object>),
    Command(1300046, "PP::Viscosity", "property_viscosity.tif", "C4D_ParticlePropertyViscosity_Object",
            MakeInstance<C4D_ParticlePropertyViscosity_Object>),
    Command(1300047, "PP::Pressure", "property_pressure.tif", "C4D_ParticlePropertyPressure_Object",
            MakeInstance<C4D_ParticlePropertyPressure_Object>),
    Command(1300048, "PP::Temperature", "property_temperature.tif", "C4D_ParticlePropertyTemperature_Object",
            MakeInstance<C4D_ParticlePropertyTemperature_Object>),
    Command(1300049, "PP::Fire", "property_fire.tif", "C4D_ParticlePropertyFire_Object",
            MakeInstance<C4D_ParticlePropertyFire_Object>),
    Command(1300050, "PP::Fuel", "property_fuel.tif", "C4D_ParticlePropertyFuel_Object",
            MakeInstance<C4D_ParticlePropertyFuel_Object>),
    Command(1300117, "PP::Anisotropy", "property_anisotropy.tif", "C4D_ParticlePropertyAnisotropy_Object",
            MakeInstance<C4D_ParticlePropertyAnisotropy_Object>),
    Command(1300118, "PP::Curvature", "property_curvature.tif", "C4D_ParticlePropertyCurvature_Object",
            MakeInstance<C4D_ParticlePropertyCurvature_Object>),
    Command(1300130, "PP::Mass", "property_mass.tif", "C4D_ParticlePropertyMass_Object",
            MakeInstance<C4D_ParticlePropertyMass_Object>),
    Command(1300051, "PP::Color", "property_color.tif", "C4D_ParticlePropertyColor_Object",
            MakeInstance<C4D_ParticlePropertyColor_Object>),
    Command(1300132, "PP::Position", "property_position.tif", "C4D_ParticlePropertyPosition_Object",
            MakeInstance<C4D_ParticlePropertyPosition_Object>),
    Command(1300094, "PP::Old Position", "property_oldposition.tif", "C4D_ParticlePropertyPositionOld_Object",
            MakeInstance<C4D_ParticlePropertyPositionOld_Object>),
    Command(1300095, "PP::Velocity", "property_velocity.tif", "C4D_ParticlePropertyVelocity_Object",
            MakeInstance<C4D_ParticlePropertyVelocity_Object>),
    Command(1300096, "PP::Vorticity", "property_vorticity.tif", "C4D_ParticlePropertyVorticity_Object",
            MakeInstance<C4D_ParticlePropertyVorticity_Object>),
    Command(1300097, "PP::Ballistic Forces", "property_externalforce.tif", "C4D_ParticlePropertyExternalForce_Object",
            MakeInstance<C4D_ParticlePropertyExternalForce_Object>),
    Command(1300119, "PP::Normal", "property_normale.tif", "C4D_ParticlePropertyNormal_Object",
            MakeInstance<C4D_ParticlePropertyNormal_Object>),
    Command(1300120, "PP::UV", "property_uv.tif", "C4D_ParticlePropertyUV_Object",
            MakeInstance<C4D_ParticlePropertyUV_Object>),
    Command(1300153, "High-Level", "nodegroup.tif", "PresetHighLevelNode", MakeInstance<PresetHighLevelNode>),
};

// Step 1. The scene root object comes first: the constraint button collects the classes
// registered after it.
constexpr ClassRow kObjects[] = {
    Node(1300000, "Tolum Scene", "tl_server", "tolum.tif", "C4D_Server_Object", MakeNode<C4D_Server_Object>),
    Node(1300150, "Node Group", "tl_group", "nodegroup.tif", "C4D_Group_Object", MakeNode<C4D_Group_Object>),
    Node(1300027, "Scalar", "tl_channel_scalar", "channel_scalargrid.tif", "C4D_ScalarChannel_Object",
         MakeNode<C4D_ScalarChannel_Object>),
    Node(1300030, "Vector", "tl_channel_vector", "channel_vectorgrid.tif", "C4D_VectorChannel_Object",
         MakeNode<C4D_VectorChannel_Object>),
    Node(1300028, "Fuel", "tl_channel_fuel", "channel_fuelgrid.tif", "C4D_FuelChannel_Object",
         MakeNode<C4D_FuelChannel_Object>),
    Node(1300029, "Fire", "tl_channel_fire", "channel_firegrid.tif", "C4D_FireChannel_Object",
         MakeNode<C4D_FireChannel_Object>),
    Node(1300001, "GOP::Diffusor", "tl_grid_diffusion", "operator_griddiffusor.tif", "C4D_GridDiffusion_Object",
         MakeNode<C4D_GridDiffusion_Object>),
    Node(1300112, "Temperature", "tl_channel_temp", "channel_tempgrid.tif", "C4D_TempChannel_Object",
         MakeNode<C4D_TempChannel_Object>),
    Node(1300063, "COP::Remap", "tl_channelop_remap", "channels.tif", "C4D_ChannelOperator_Remap_Object",
         MakeNode<C4D_ChannelOperator_Remap_Object>),
    Node(1300056, "COP::Math", "tl_channelop_math", "celloperator_math.tif", "C4D_ChannelOperator_Math_Object",
         MakeNode<C4D_ChannelOperator_Math_Object>),
    Node(1300059, "COP::Coffee", "tl_channelop_coffee", "celloperator_coffee.tif", "C4D_ChannelOperator_Coffee_Object",
         MakeNode<C4D_ChannelOperator_Coffee_Object>),
    Node(1300023, "CS::Grid Channel Average", "tl_constraint_gridaverage", "constraint_channelaverage.tif",
         "C4D_Constraint_GridChannelAverage_Object", MakeNode<C4D_Constraint_GridChannelAverage_Object>),
    Node(1300022, "CS::Gradient", "tl_constraint_gradient", "constraint_gradient.tif",
         "C4D_Constraint_Gradient_Object", MakeNode<C4D_Constraint_Gradient_Object>),
    Node(1300021, "CS::Grid Value", "tl_constraint_gridvalue", "constraint_gridvalue.tif",
         "C4D_Constraint_GridValue_Object", MakeNode<C4D_Constraint_GridValue_Object>),
    Node(1300018, "CS::Distance To Object", "tl_constraint_voxeldistance", "constraint_voxeldistance.tif",
         "C4D_Constraint_VoxelDistance_Object", MakeNode<C4D_Constraint_VoxelDistance_Object>),
    Node(1300019, "CS::Volume", "tl_constraint_volume", "constraint_volume.tif", "C4D_Constraint_Volume_Object",
         MakeNode<C4D_Constraint_Volume_Object>),
    Node(1300020, "CS::Noise", "tl_constraint_noise", "constraint_noise.tif", "C4D_Constraint_Noise_Object",
         MakeNode<C4D_Constraint_Noise_Object>),
    Node(1300057, "CS::Coffee", "tl_constraint_coffee", "constraint_coffee.tif", "C4D_Constraint_Coffee_Object",
         MakeNode<C4D_Constraint_Coffee_Object>),
    Node(1300090, "CS::Distance To Particle", "tl_constraint_particledistance", "constraint_distance.tif",
         "C4D_Constraint_ParticleDistance_Object", MakeNode<C4D_Constraint_ParticleDistance_Object>),
    Node(1300091, "CS::Particle Count", "tl_constraint_particlecount", "constraint_count.tif",
         "C4D_Constraint_ParticleCount_Object", MakeNode<C4D_Constraint_ParticleCount_Object>),
    Node(1300092, "PCS::Attribute", "tl_constraint_particle_collision", "particleconstraint_attribute.tif",
         "C4D_Constraint_Particle_Attribute_Object", MakeNode<C4D_Constraint_Particle_Attribute_Object>),
    Node(1300093, "PCS::Property", "tl_constraint_particle_property", "particleconstraint_property.tif",
         "C4D_Constraint_Particle_Property_Object", MakeNode<C4D_Constraint_Particle_Property_Object>),
    Node(1300147, "CS::Strain", "tl_constraint_strain", "constraint_strain.tif", "C4D_Constraint_Strain_Object",
         MakeNode<C4D_Constraint_Strain_Object>),
    Node(1300148, "CS::Flow Rotation", "tl_constraint_rotation", "constraint_rotation.tif",
         "C4D_Constraint_Rotation_Object", MakeNode<C4D_Constraint_Rotation_Object>),
    Node(1300149, "CS::Obstacle Fractions", "tl_constraint_fractions", "constraint_fractions.tif",
         "C4D_Constraint_Fractions_Object", MakeNode<C4D_Constraint_Fractions_Object>),
    Node(1300156, "CS::Falloff", "tl_constraint_quadratic", "constraint_falloff.tif", "C4D_Constraint_Quadrics_Object",
         MakeNode<C4D_Constraint_Quadrics_Object>),
    Node(1300123, "ROP::Forces", "tl_rigid_forces", "operator_rigidforces.tif", "C4D_Operator_RigidForces_Object",
         MakeNode<C4D_Operator_RigidForces_Object>),
    Node(1300026, "Settings::Particle Emission", "tl_particlemesh_emission_setting",
         "emitter_particleemissionsettings.tif", "C4D_ParticleEmissionSettings_Object",
         MakeNode<C4D_ParticleEmissionSettings_Object>),
    Node(1300024, "Settings::Grid Emission", "tl_emission_setting", "emitter_emissionsettings.tif",
         "C4D_Emission_Object", MakeNode<C4D_Emission_Object>),
    Node(1300005, "Emitter::Grid", "tl_gridemitter", "emitter_grid.tif", "C4D_GridEmitter_Object",
         MakeNode<C4D_GridEmitter_Object>),
    Node(1300121, "Emitter::Cell Iterator", "tl_grid_celliterator", "emitter_celliterator.tif",
         "C4D_CellEmitter_Object", MakeNode<C4D_CellEmitter_Object>),
    Node(1300006, "Emitter::Particle In Volume", "tl_particlegridemitter", "emitter_particlegrid.tif",
         "C4D_ParticleGridEmitter_Object", MakeNode<C4D_ParticleGridEmitter_Object>),
    Node(1300007, "Emitter::Particle On Mesh", "tl_particlemeshemitter", "emitter_particlemesh.tif",
         "C4D_ParticleMeshEmitter_Object", MakeNode<C4D_ParticleMeshEmitter_Object>),
    Node(1300011, "Value", "tl_rate", "general_value.tif", "C4D_EmissionRate_Object",
         MakeNode<C4D_EmissionRate_Object>),
    Node(1300013, "Container::Channel/Value", "tl_channelvalue", "general_channelvalue.tif", "C4D_ChannelValue_Object",
         MakeNode<C4D_ChannelValue_Object>),
    Node(1300012, "Container::Channel/Settings", "tl_channelsettings", "general_channelsettings.tif",
         "C4D_ChannelSettings_Object",
         MakeNode<C4D_ChannelSettings_Object>),
    Node(1300002, "Gaseous Dynamics", "tl_fluid", "dynamics_smoke.tif", "C4D_Fluid_Base_Object",
         MakeNode<C4D_Fluid_Base_Object>),
    Node(1300003, "Liquid Dynamics", "tl_liquid", "dynamics_water.tif", "C4D_Fluid_Liquid_Object",
         MakeNode<C4D_Fluid_Liquid_Object>),
    Node(1300004, "Viscous Liquid (Low to highly viscous)", "tl_liquid_viscous", "dynamics_viscous.tif",
         "C4D_Fluid_Viscous_Object", MakeNode<C4D_Fluid_Viscous_Object>),
    Node(1300036, "Particle Group", "tl_particlegroup", "particlegroup.tif", "C4D_ParticleGroup_Object",
         MakeNode<C4D_ParticleGroup_Object>),
    Node(1300137, "Liquid Dynamics PBF", "tl_fluid_pb", "dynamics_waterpbf.tif", "C4D_Fluid_PBF_Object",
         MakeNode<C4D_Fluid_PBF_Object>),
    Node(1300146, "GOP::Sand", "tl_grid_sand", "sand.tif", "C4D_Sand_Object", MakeNode<C4D_Sand_Object>),
    Node(1300017, "GF::Particle Turbulence", "tl_force_particleturbulence", "force_turbulence.tif",
         "C4D_Force_ParticleTurbulence_Object", MakeNode<C4D_Force_ParticleTurbulence_Object>),
    Node(1300016, "GF::Swirling", "tl_force_swirling", "force_swirling.tif", "C4D_Force_Swirling_Object",
         MakeNode<C4D_Force_Swirling_Object>),
    Node(1300014, "GF::External", "tl_force_gravity", "force_wind.tif", "C4D_Force_Gravity_Object",
         MakeNode<C4D_Force_Gravity_Object>),
    Node(13000141, "GF::Coffee", "tl_force_coffee", "force_coffee.tif", "C4D_Force_Coffee_Object",
         MakeNode<C4D_Force_Coffee_Object>),
    Node(1300015, "DF::Buoyancy", "tl_force_buoyancy", "force_buoyancy.tif", "C4D_Force_Buoyancy_Object",
         MakeNode<C4D_Force_Buoyancy_Object>),
    Node(1300089, "DF::TrigoWave", "tl_force_trigowave", "force_trigowave.tif", "C4D_Force_TrigoWave_Object",
         MakeNode<C4D_Force_TrigoWave_Object>),
    Node(1300115, "DF::Vortex", "tl_force_vortex", "force_vortex.tif", "C4D_Force_Vortex_Object",
         MakeNode<C4D_Force_Vortex_Object>),
    Node(1300142, "DF::Field Curl", "tl_force_curl", "force_curl.tif", "C4D_Force_Curl_Object",
         MakeNode<C4D_Force_Curl_Object>),
    Node(1300161, "DF::Follow Spline", "tl_force_followspline", "df_followspline.tif", "C4D_Force_FollowSpline_Object",
         MakeNode<C4D_Force_FollowSpline_Object>),
    Node(1300078, "POP::Surface Tension", "tl_pforce_tension", "operator_surfacetension.tif",
         "C4D_ParticleForce_SurfaceTension_Object", MakeNode<C4D_ParticleForce_SurfaceTension_Object>),
    Node(1300054, "POP::Weak Spring", "tl_pforce_correct", "operator_spring.tif", "C4D_ParticleForce_Corrector_Object",
         MakeNode<C4D_ParticleForce_Corrector_Object>),
    Node(1300064, "POP::Thin Sheet", "tl_psheet", "operator_thinsheet.tif", "C4D_ParticleSheet_Object",
         MakeNode<C4D_ParticleSheet_Object>),
    Node(1300065, "POP::Volume Properties", "tl_pvaluetoproperty", "operator_volume_properties.tif",
         "C4D_ParticleVolumeProperties_Object", MakeNode<C4D_ParticleVolumeProperties_Object>),
    Node(1300079, "POP::Surface Properties", "tl_psurfaceproperty", "operator_surface_properties.tif",
         "C4D_ParticleSurface_Properties_Object", MakeNode<C4D_ParticleSurface_Properties_Object>),
    Node(1300055, "PF::Acceleration", "tl_pforce_acceleration", "particleforce_acceleration.tif",
         "C4D_ParticleForce_Acceleration_Object", MakeNode<C4D_ParticleForce_Acceleration_Object>),
    Node(1300060, "PF::Coffee", "tl_pforce_coffee", "particleforce_coffee.tif", "C4D_ParticleForce_Coffee_Object",
         MakeNode<C4D_ParticleForce_Coffee_Object>),
    Node(1300008, "POP::PointData To Grid", "tl_properties_particles", "operator_particledatatogrid.tif",
         "C4D_ParticleToGridEmitter_Object", MakeNode<C4D_ParticleToGridEmitter_Object>),
    Node(1300157, "PF::Cohesion", "tl_pforce_cohesion", "pf_cohesion.tif", "C4D_ParticleForce_Cohesion_Object",
         MakeNode<C4D_ParticleForce_Cohesion_Object>),
    Node(1300158, "PF::Steering", "tl_pforce_alignment", "pf_steering.tif", "C4D_ParticleForce_Alignment_Object",
         MakeNode<C4D_ParticleForce_Alignment_Object>),
    Node(1300159, "PF::Separation", "tl_pforce_separation", "pf_separation.tif", "C4D_ParticleForce_Separation_Object",
         MakeNode<C4D_ParticleForce_Separation_Object>),
    Node(1300109, "PIOP::Spawn Particles", "tl_iop_spawn", "instant_spawn.tif", "C4D_InstantOperator_Spawn",
         MakeNode<C4D_InstantOperator_Spawn>),
    Node(1300110, "PIOP::Repulsion", "tl_iop_repulsion", "instant_repulsion.tif", "C4D_InstantOperator_Repulsion",
         MakeNode<C4D_InstantOperator_Repulsion>),
    Node(1300066, "Falloff Kernel", "tl_kernel", "general_kernel.tif", "C4D_Kernel_Object",
         MakeNode<C4D_Kernel_Object>),
    Node(1300010, "Alignment", "tl_alignment", "general_alignment.tif", "C4D_AlignmentVector_Object",
         MakeNode<C4D_AlignmentVector_Object>),
    Node(1028240, "Duration", "tl_duration", "general_duration.tif", "C4D_Duration_Object",
         MakeNode<C4D_Duration_Object>),
    Node(1300040, "POP::Particle Converter", "tl_particle_converter", "operator_particleconverter.tif",
         "C4D_Operator_ParticleConverter_Object", MakeNode<C4D_Operator_ParticleConverter_Object>),
    Node(1300041, "GOP::Cooling", "tl_grid_cooling", "operator_cooling.tif", "C4D_Operator_Cooling_Object",
         MakeNode<C4D_Operator_Cooling_Object>),
    Node(1300116, "GOP::Dissipation", "tl_grid_dissipate", "operator_griddissipation.tif",
         "C4D_Operator_Dissipation_Object", MakeNode<C4D_Operator_Dissipation_Object>),
    Node(1300042, "GOP::Combustion", "tl_grid_combustion_fire", "operator_combustion.tif",
         "C4D_Operator_Combustion_Object", MakeNode<C4D_Operator_Combustion_Object>),
    Node(1300122, "GOP::Advection", "tl_grid_advection", "operator_gridadvection.tif", "C4D_Operator_Advection_Object",
         MakeNode<C4D_Operator_Advection_Object>),
    Node(1300125, "GOP::VariableDensity", "tl_grid_variabledensity", "operator_variabledensity.tif",
         "C4D_Operator_VariableDensity_Object", MakeNode<C4D_Operator_VariableDensity_Object>),
    Node(1300126, "POP::Advection", "tl_particle_advection", "operator_particleadvection.tif",
         "C4D_Operator_ParticleAdvection_Object", MakeNode<C4D_Operator_ParticleAdvection_Object>),
    Node(1300127, "POP::Forces", "tl_particle_forces", "operator_particleforces.tif",
         "C4D_Operator_ParticleForces_Object", MakeNode<C4D_Operator_ParticleForces_Object>),
    Node(1300135, "MOP::Curvature", "tl_mop_curvature", "mop_curvature.tif", "C4D_Operator_Curvature_Object",
         MakeNode<C4D_Operator_Curvature_Object>),
    Node(1300136, "MOP::Smoother", "tl_mop_smoothing", "mop_smoother.tif", "C4D_Operator_Smoothing_Object",
         MakeNode<C4D_Operator_Smoothing_Object>),
    Node(1300138, "POP::Grid To ParticleData", "tl_particle_gridtoparticles", "operator_gridtoparticledata.tif",
         "C4D_Operator_GridToParticles_Object", MakeNode<C4D_Operator_GridToParticles_Object>),
    Node(1300154, "POP::Property", "tl_pop_property", "operator_particleproperty.tif", "C4D_Operator_Property_Object",
         MakeNode<C4D_Operator_Property_Object>),
    Node(1300160, "POP::Boids", "tl_pop_flock", "pop_boids.tif", "C4D_Operator_Flock_Object",
         MakeNode<C4D_Operator_Flock_Object>),
    Node(1300162, "POP::Follow Spline", "tl_pop_followspline", "pop_followspline.tif",
         "C4D_Operator_FollowSpline_Object", MakeNode<C4D_Operator_FollowSpline_Object>),
    Node(1300163, "Particle Geometry", "tl_pop_geometry", "pop_geometry.tif", "C4D_Operator_Geometry_Object",
         MakeNode<C4D_Operator_Geometry_Object>),
    Node(1300166, "POP::Deform", "tl_particle_deform", "operator_particleproperty.tif",
         "C4D_Operator_ParticleDeform_Object", MakeNode<C4D_Operator_ParticleDeform_Object>),
    Node(1300099, "POP::Cacher", "tl_cache_particle", "operator_particlecache.tif",
         "C4D_Operator_ParticleCache_Object", MakeNode<C4D_Operator_ParticleCache_Object>),
    Node(1300098, "GOP::Cacher", "tl_cache", "operator_gridcache.tif", "C4D_Operator_GridCache_Object",
         MakeNode<C4D_Operator_GridCache_Object>),
    Node(1300100, "MOP::Cacher", "tl_cache_mesh", "operator_cache_mesh.tif", "C4D_Operator_MeshCache_Object",
         MakeNode<C4D_Operator_MeshCache_Object>),
    Node(1300035, "VOP::Smoother", "tl_levelset_smoother", "volume_levelsetsmoother.tif",
         "C4D_Levelset_Smoother_Object", MakeNode<C4D_Levelset_Smoother_Object>),
    Node(1300034, "Constructive Solid Geometry (CSG)", "tl_csg", "volume_csg.tif", "C4D_CSG_Object",
         MakeNode<C4D_CSG_Object>),
    Node(1300033, "Implicit Mesher", "tl_mesher", "surface_mesher.tif", "C4D_ImplicitMesher_Object",
         MakeNode<C4D_ImplicitMesher_Object>),
    Node(1300032, "Surface Reconstructor", "tl_surface_reconstruction", "surface_reconstructor.tif",
         "C4D_SurfaceReconstructor_Object", MakeNode<C4D_SurfaceReconstructor_Object>),
    Node(1300077, "Foam, Spray & Bubbles", "tl_foamspraybubbles", "operator_foamspraybubbles.tif",
         "C4D_FoamSpray_Object", MakeNode<C4D_FoamSpray_Object>),
    Node(1028106, "Volume", "tl_volume", "volume.tif", "C4D_Volume_Object", MakeNode<C4D_Volume_Object>),
    Node(1300133, "MultiVolume", "tl_volume_multi", "multivolume.tif", "C4D_MultiVolume_Object",
         MakeNode<C4D_MultiVolume_Object>, 0x100),
    Node(1300143, "Mesh", "tl_mesh", "mesh.tif", "C4D_Mesh_Object", MakeNode<C4D_Mesh_Object>),
    Node(1300144, "MultiMesh", "tl_mesh_multi", "multimesh.tif", "C4D_MultiMesh_Object",
         MakeNode<C4D_MultiMesh_Object>),
    // A spline to every spline link and walk of the host, as its type test says.
    Node(1300155, "Particle Tracer", "tl_c4d_tracer", "surface_splinetracer.tif", "C4D_ParticleTracer_Object",
         MakeNode<C4D_ParticleTracer_Object>, OBJECT_ISSPLINE),
    Node(1300037, "PP::Scalar", "tl_property_scalar", "property_scalar.tif", "C4D_ParticlePropertyScalar_Object",
         MakeNode<C4D_ParticlePropertyScalar_Object>),
    Node(1300038, "PP::Vector", "tl_property_vector", "property_vector.tif", "C4D_ParticlePropertyVector_Object",
         MakeNode<C4D_ParticlePropertyVector_Object>),
    Node(13000391, "PP::State", "tl_property_state", "property_state.tif", "C4D_ParticlePropertyState_Object",
         MakeNode<C4D_ParticlePropertyState_Object>),
    Falloff(1300085, "[Falloff] Volume", "tl_falloff_volume", "C4D_VolumeFalloff_Object",
            QUARN_GLOBAL::QUARN_TOLUM::AllocVolumeFalloff),
    HostObject(1300086, "[Particle Force] Fluid Velocity", "tl_c4d_particleforce_grid", "c4d_gridforce.tif", 0x10000020,
               "C4D_GridParticleForce_Object", MakeNode<QUARN_GLOBAL::QUARN_TOLUM::C4D_GridParticleForce_Object>),
    Effector(1300134, "[MoGraph Effector] Sync Clones to Rigid-Bodies", "tl_c4d_effector_multi",
             "multivolume_effector.tif", "C4D_MultiVolume_Effector",
             MakeNode<QUARN_GLOBAL::QUARN_TOLUM::C4D_MultiVolume_Effector>),
    HostObject(1300164, "ZodAvoziziz", "tl_multivariance", "c4d_variance.tif", 0x1000000C, "MultiVariance",
               MakeNode<MultiVariance>),
    HostObject(1300165, "Spline Growth", "tl_c4d_splinelength", "c4d_splinelength.tif", 0x10000001,
               "C4D_SplineLength_Object", MakeNode<QUARN_GLOBAL::QUARN_TOLUM::C4D_SplineLength_Object>),
};

// Step 2.
constexpr ClassRow kShadersAndMaterials[] = {
    Material(1300062, "Gas Renderer", "tl_shader_gas", 0, "C4D_GasRenderer_Material",
             MakeNode<C4D_GasRenderer_Material>),
    Shader(1023637, "Grid Sampler", "tl_shader_gridsampler", "C4D_GridSampler_Shader",
           MakeNode<C4D_GridSampler_Shader>),
    Shader(1300114, "Particle Sampler", "tl_shader_particlesampler", "C4D_ParticleSampler_Shader",
           MakeNode<C4D_ParticleSampler_Shader>),
    Material(1300113, "Krakatoa Preview", "tl_c4d_shader_krakatoa", PLUGINFLAG_HIDE, "C4D_KrakatoaPreview_Material",
             nullptr, TRUE),
};

// Step 3: tags, then the XPresso nodes.
constexpr ClassRow kTagsAndNodes[] = {
    Tag(1026824, "VRay Gizmo", "tl_vraygizmo", "vraygizmo.tif", "VRayGizmoTag", MakeNode<VRayGizmoTag>),
    Tag(1300111, "Obstacle", "tl_c4d_obstacle", "obstacle.tif", "C4D_Obstacle_Tag", MakeNode<C4D_Obstacle_Tag>),
    Tag(1300087, "One-Way Fluid Coupling", "tl_c4d_couple", "c4d_couple.tif", "C4D_Couple_Tag",
        MakeNode<QUARN_GLOBAL::QUARN_TOLUM::C4D_Couple_Tag>),
    XPressoNode(1300080, "Particle Edit", "tl_xpresso_particleedit", ID_GROUP_PARTICLES, "XParticleEditNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XParticleEditNode>),
    XPressoNode(1300081, "Particle Info", "tl_xpresso_particleinfo", ID_GROUP_PARTICLES, "XParticleInfoNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XParticleInfoNode>),
    XPressoNode(1300082, "Gradient", "tl_xpresso_gradient", ID_GROUP_MODIFIERS, "XGradientNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XGradientNode>),
    XPressoNode(1024055, "Voxel Iterator", "tl_xpresso_voxeliterator", ID_GROUP_MODIFIERS, "XVoxelIterator",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XVoxelIterator>),
    XPressoNode(1024049, "Grid Cell", "tl_xpresso_cell", ID_GROUP_MODIFIERS, "XCellNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XCellNode>),
    XPressoNode(1024053, "Space Converter", "tl_xpresso_spacetranslator", ID_GROUP_GENERAL, "XSpaceTranslatorNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XSpaceTranslatorNode>),
    XPressoNode(1023624, "Fluid Advection", "tl_xpresso_advection", ID_GROUP_GENERAL, "XAdvectionNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XAdvectionNode>),
    XPressoNode(1300083, "Kinematic Advection", "tl_xpresso_kinematic", ID_GROUP_GENERAL, "XKinematicNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XKinematicNode>),
    XPressoNode(1300084, "Point-Volume Collider", "tl_xpresso_volumecollider", ID_GROUP_GENERAL, "XVolumeColliderNode",
                MakeNode<QUARN_GLOBAL::QUARN_TOLUM::XVolumeColliderNode>),
};

// Step 5.
constexpr ClassRow kSceneHooks[] = {
    SceneHook(1024054, "Tolum Hook", 8184, "TolumHook", MakeNode<QUARN_GLOBAL::QUARN_TOLUM::TolumHook>),
};

// Step 6.
constexpr ClassRow kVideoPosts[] = {
    VideoPost(991472782, "Krakatoa (Tolum)", "tl_c4d_krakatoa", 0, "C4D_Krakatoa", nullptr, TRUE),
};

// Step 8. The tool's description comes from the tool itself.
constexpr ClassRow kTools[] = {
    Tool(1300167, "Particle Brush", "brush.tif", "Allows to paint & erase particles among other things..",
         "C4D_ParticleBrush_Tool", MakeInstance<C4D_ParticleBrush_Tool>),
};

}  // namespace

// The tables have internal linkage, so these accessors are how other source files reach them. The
// span copies nothing: it points at a constexpr array that lives as long as the program, and takes
// its length from the array, so a new row needs no count changed elsewhere. Because the rows are
// constant-initialized, they can be read even while other files' static objects are still being
// constructed. MakeInstance and the two Register functions are only named in the rows, not called,
// so asking for the rows creates and registers nothing.
std::span<const ClassRow> GraphViewBaseRows() { return kGraphViewBase; }
// This table is the second one defined but belongs to step 4; the step number, not the position in
// the source, tells when it is due. NamedCommand rows carry a number, 1423 or 1424, where Command
// rows carry a literal title. The ids of the PP:: rows are also the input of GetChannelName, so
// they must change together with it: 1300043 (PP::Age) maps to node 1300037 and property 2. The
// menu title need not equal the property name: 1300097 is titled "PP::Ballistic Forces" but maps
// to "External Force".
std::span<const ClassRow> CommandRows() { return kCommands; }
// The order of the rows carries meaning and must not be replaced by sorting on id. Volume
// (1028106) and Duration (1028240) have smaller ids than the scene root (1300000), so a sort would
// put them ahead of it and the constraint button, which collects what is registered after the
// root, would miss them. A new class that the button should find goes below the root row.
// PP::Scalar (1300037) and PP::Vector (1300038) are the nodes that GetChannelName resolves
// property commands to, so their ids are tied to that function: 1300118 becomes 1300037 with
// property 13.
std::span<const ClassRow> ObjectRows() { return kObjects; }
// The span holds every row of the table, including the Krakatoa preview material, whose factory is
// nullptr. Whoever walks it has to test the factory before using it: of the four rows, three have
// something to create. The size of the span is therefore not the number of classes registered.
// Material rows have a flags argument after the description name, 0 for the gas material and
// PLUGINFLAG_HIDE for the preview, while Shader rows have no such argument.
std::span<const ClassRow> ShaderAndMaterialRows() { return kShadersAndMaterials; }
// Three tags come first, then nine XPresso nodes. An XPresso row names a group where a tag row
// names an icon file. The note on step 0 places the XPresso class and groups right after that
// step's rows, so they come ahead of the nodes here; moving this table before them would break
// that order. The quoted class name in a row is a plain string that the compiler does not compare
// with the template argument beside it, so renaming a class means editing both by hand.
std::span<const ClassRow> TagAndNodeRows() { return kTagsAndNodes; }
// A table of one row is still handed out as a span, so the caller can walk it with the same loop
// as the long tables, and a second hook would need only another row. The factory is MakeNode, as
// for objects, tags, shaders and materials: Cinema 4D takes an allocator for these kinds and calls
// it whenever it needs a new node, so the class must not count on being created just once.
std::span<const ClassRow> SceneHookRows() { return kSceneHooks; }
// The only row has nullptr as its factory, so this step currently registers nothing even though
// the span is not empty. A check with empty() or size() does not show that; only the factory field
// does. The row keeps the id, title and description name in place, and the step takes effect once
// a factory stands where nullptr is now. The Krakatoa preview material in step 2 is in the same
// state, with the same trailing TRUE.
std::span<const ClassRow> VideoPostRows() { return kVideoPosts; }
// Tools use MakeInstance, like the commands and the message plug-in, because Cinema 4D registers
// one ready object for these kinds and sends all later calls to it. Members of such a class
// therefore keep their values from one use to the next and are shared between documents, unlike
// those of the node classes made through MakeNode. The sentence after the icon name is text for
// the user, and the quoted class name follows it, so the two strings must not be swapped: both
// have the same type and the compiler would accept it.
std::span<const ClassRow> ToolRows() { return kTools; }

}  // namespace ptl

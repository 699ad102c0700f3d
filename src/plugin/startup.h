// The one-time set-up at the host's system-start message: the description bases the node
// descriptions build on, the particle-group icons, and the plug-in's own function library.
#pragma once

#include "host/resources.h"
#include "plugin/tolum_library.h"

// The description bases, in registration order.
struct DescriptionBase {
  LONG id;
  const char* resource;
};
inline constexpr DescriptionBase kDescriptionBases[] = {
    {1299999, "tl_base"},
    {13000140, "tl_force_base"},
    {1300124, "tl_base_constraints"},
    {1300152, "tl_base_display"},
    {1300168, "tl_base_display_inspector"},
    {1300131, "tl_base_volume"},
    {13000430, "tl_property"},
    {13000270, "tl_channel_base"},
    {1300058, "tl_coffee_extension"},
    {13000180, "tl_constraint"},
    {1300139, "tl_constraint_plugin"},
    {1300140, "tl_operator_plugin"},
    {1300141, "tl_force_plugin"},
};

// The particle-group icons, files of the plug-in's res/icons.
struct StartupIcon {
  LONG id;
  const char* file;
};
inline constexpr StartupIcon kParticleGroupIcons[] = {
    {1024283, "particlegroup_off.tif"}, {1024284, "particlegroup_ps.tif"}, {1024285, "particlegroup_lq.tif"},
    {1024286, "particlegroup_vp.tif"},  {1024287, "particlegroup_df.tif"},
};

// Builds and installs the library, registers the bases (through the plug-in resource) and the
// icons. Registrations that fail are left out; the rest goes on.
void SetUpAtSystemStart();

// The library record; it lives as long as the library is loaded.
TolumLibrary& GetTolumLibrary();

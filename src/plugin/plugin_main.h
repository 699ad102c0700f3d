// The plug-in's life in the host: start (registrations), host messages, end.
//
// The library's entry c4d_main (main.cpp) dispatches to these; the host sends message 1 (system
// start) before it starts the plug-in.
#pragma once

#include "geometry/host_lookups.h"
#include "host/resources.h"

class C4DMenu;
class Registrations;

// Host plug-in messages the plug-in reacts to.
enum : LONG {
  PLUGINMSG_VERSION_QUERY = 0,  // write 250 into the integer data points to
  PLUGINMSG_SYSTEM_START = 1,
  PLUGINMSG_START_ACTIVITY = 1000,
  PLUGINMSG_END_ACTIVITY = 1001,
  PLUGINMSG_BUILD_MENU = 1001188,
  PLUGINMSG_UPDATE_CHECK = 450000215,
};

// The host's particle system (ID_HOST_PARTICLE_SYSTEM) is looked up at start of activity into
// HostParticleSystemPresent and HostParticleLibrary.

// Creates the registration object and runs every registration; FALSE (nothing registered) when
// the object cannot be allocated. What the single registrations answer does not matter.
Bool PluginStart();
// Releases what the start made; nothing without a registration object.
void PluginEnd();
// TRUE when the message was handled.
Bool PluginMessage(LONG id, void* data);

// The plug-in's strings and resource folder, loaded at system start.
GeResource& PluginResource();
void ReleasePluginResource();

// What the plug-in holds between the messages; nullptr when absent.
Registrations* PluginRegistrations();
C4DMenu* PluginMenu();

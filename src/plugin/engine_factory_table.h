// @brief The scene's table from host plug-in id to engine class: one row per class, extended as
// subsystems bring their classes. Installed into the core at start-up:
//
//   InstallPluginEngineFactory();   // scenes made afterwards build objects from it
#pragma once

#include <span>

#include "core/engine_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

std::span<const EngineClassRow> EngineFactoryTable();
// The factory over that table (built once).
const EngineFactory& PluginEngineFactory();
void InstallPluginEngineFactory();

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

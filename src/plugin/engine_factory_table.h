// @brief The scene's table from host plug-in id to engine class: one row per class, extended as
// subsystems bring their classes. Installed into the core at start-up:
//
//   InstallPluginEngineFactory();   // scenes made afterwards build objects from it
#pragma once

#include <span>

#include "core/engine_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

std::span<const EngineClassRow> EngineFactoryTable();

// The plug-in ids of the engine classes and host tags that keep nothing from one frame into the
// next: a played frame leaves them as a simulated one would, whatever its files hold. Every other
// class answers what it keeps (`iCarriedState`, `iCarriedTag`).
std::span<const LONG> KeepsNothing();

// Classes a build adds to the shipped ones: the test plug-in's diagnostic probe. Set before start-up
// (the shipped plug-in sets none); the factory then holds their rows too, and the registration of
// "other" classes calls `registerClasses`.
struct ExtraClasses {
  std::span<const EngineClassRow> rows;
  Bool (*registerClasses)() = nullptr;
};
void SetExtraClasses(const ExtraClasses* extra);
const ExtraClasses* GetExtraClasses();

// The factory over that table and the extra classes (built once, at the first use).
const EngineFactory& PluginEngineFactory();
void InstallPluginEngineFactory();

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

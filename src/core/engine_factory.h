// @brief The factory from host plug-in id to engine class. The table naming every class lives with
// the plug-in (src/plugin/engine_factory_table.h) and is installed at start-up, so the core does
// not include every subsystem.
//
//   static const EngineClassRow rows[] = {{1300036, MakeEngineObject<ParticleGroup>}};
//   static const EngineFactory factory(rows);
//   InstallEngineFactory(&factory);
//   iBase* obj = factory.Create(1300036, op, scene);   // null for an unknown id
#pragma once

#include <atomic>
#include <new>
#include <span>
#include <vector>

#include "core/engine_base.h"
#include "core/frame_failures.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Builds one class for (host object, scene); null when memory is short.
using EngineClassMaker = iBase* (*)(BaseObject* host, TolumScene* scene);

struct EngineClassRow {
  LONG pluginId;
  EngineClassMaker make;
};

template <class T>
iBase* MakeEngineObject(BaseObject* host, TolumScene* scene) {
  try {
    return new (std::nothrow) T(host, scene);
  } catch (const std::bad_alloc&) {
    // A member's own allocation failed: the scene is not whole, and its frame says so.
    NoteBrokenOffWork();
    return nullptr;
  }
}

class EngineFactory {
 public:
  EngineFactory() = default;
  // Ids are matched exactly (13000141 is not 1300141); of rows with the same id the first counts.
  explicit EngineFactory(std::span<const EngineClassRow> rows);

  // Null for an id not in the table.
  const EngineClassRow* Find(LONG pluginId) const;
  // Null for an unknown id or a failed allocation.
  iBase* Create(LONG pluginId, BaseObject* host, TolumScene* scene) const;
  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<EngineClassRow> rows_;  // by id
};

// The factory scenes use unless given their own; set once at start-up, before any scene runs.
void InstallEngineFactory(const EngineFactory* factory);
const EngineFactory* InstalledEngineFactory();

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

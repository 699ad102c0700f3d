/*
 * Maps a host plug-in id to the function that builds its engine class, through a table sorted once
 * at construction and binary-searched afterwards. The installed factory is shared through an
 * atomic pointer that does not own it.
 */
#include "core/engine_factory.h"

#include <algorithm>

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

std::atomic<const EngineFactory*> g_installed{nullptr};

}  // namespace

EngineFactory::EngineFactory(std::span<const EngineClassRow> rows) : rows_(rows.begin(), rows.end()) {
  // Stable, so rows sharing an id keep their table order and the search lands on the first.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const EngineClassRow& a, const EngineClassRow& b) { return a.pluginId < b.pluginId; });
}

const EngineClassRow* EngineFactory::Find(LONG pluginId) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), pluginId,
                             [](const EngineClassRow& row, LONG id) { return row.pluginId < id; });
  return it != rows_.end() && it->pluginId == pluginId ? &*it : nullptr;
}

iBase* EngineFactory::Create(LONG pluginId, BaseObject* host, TolumScene* scene) const {
  const EngineClassRow* row = Find(pluginId);
  return row && row->make ? row->make(host, scene) : nullptr;
}

// Release pairs with the acquire load, so a reader also sees the finished table.
void InstallEngineFactory(const EngineFactory* factory) { g_installed.store(factory, std::memory_order_release); }

const EngineFactory* InstalledEngineFactory() { return g_installed.load(std::memory_order_acquire); }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

/*
 * Keeps one process-wide maker pointer, null until installed; the release store pairs with the
 * acquire load across threads.
 */
#include "core/physics_world.h"

#include <atomic>

namespace QUARN_GLOBAL {

namespace {
std::atomic<PhysicsWorldMaker> gMaker{nullptr};
}

void InstallPhysicsWorldMaker(PhysicsWorldMaker maker) { gMaker.store(maker, std::memory_order_release); }

PhysicsWorldMaker InstalledPhysicsWorldMaker() { return gMaker.load(std::memory_order_acquire); }

}  // namespace QUARN_GLOBAL

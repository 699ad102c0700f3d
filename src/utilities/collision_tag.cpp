/*
 * Defines a tag that stores parameters and leaves the scene alone. Init fills the node's container
 * with defaults, while the other callbacks just report success, and registration hands Alloc to
 * the host as the way to make new instances.
 */
#include "utilities/collision_tag.h"

#include <memory>

#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/base_object.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "host/plugin_registration.h"

NodeData* CollisionTag::Alloc() { return new CollisionTag(); }

// The test compares the number of entries as well as their values, so a default added or removed
// here has to be changed there too.
Bool CollisionTag::Init(GeListNode* node) {
  BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
  bc->SetBool(COLLISIONTAG_ENABLE, TRUE);
  bc->SetReal(COLLISIONTAG_VALUE_1001, 0.5);
  bc->SetReal(COLLISIONTAG_VALUE_1002, 3.0);
  bc->SetBool(COLLISIONTAG_SWITCH_1003, FALSE);
  bc->SetLong(COLLISIONTAG_COUNT_1005, 0);
  bc->SetLong(COLLISIONTAG_COUNT_1006, 4);
  bc->SetBool(COLLISIONTAG_SWITCH_1008, FALSE);
  bc->SetLong(COLLISIONTAG_COUNT_1009, 8);
  bc->SetReal(COLLISIONTAG_VALUE_1010, 0.0);
  bc->SetLong(COLLISIONTAG_COUNT_1011, 10);
  bc->SetReal(COLLISIONTAG_VALUE_1012, 12.0);
  bc->SetReal(COLLISIONTAG_VALUE_1013, 0.0);
  bc->SetReal(COLLISIONTAG_VALUE_1014, 1.0);
  bc->SetReal(COLLISIONTAG_VALUE_1015, 0.0);
  bc->SetLong(COLLISIONTAG_COUNT_1016, 10);
  bc->SetReal(COLLISIONTAG_VALUE_1017, 0.0);
  bc->SetBool(COLLISIONTAG_SWITCH_1018, FALSE);
  flag_ = 0;
  return TRUE;
}

Bool CollisionTag::Message(GeListNode*, LONG, void*) { return TRUE; }

// Copies none of the class's own members; the destination keeps those it was built with.
Bool CollisionTag::CopyTo(NodeData*, GeListNode*, GeListNode*, LONG, AliasTrans*) { return TRUE; }

LONG CollisionTag::Execute(BaseTag*, BaseDocument*, BaseObject*, BaseThread*, LONG, LONG) { return EXECUTIONRESULT_OK; }

Bool RegisterCollisionTag() {
  std::unique_ptr<BaseBitmap, void (*)(BaseBitmap*)> icon(BaseBitmap::Alloc(), [](BaseBitmap* b) { BaseBitmap::Free(b); });
  // An icon that cannot be loaded is dropped and the tag is registered with a null icon instead of
  // failing.
  if (icon && icon->Init(GeGetPluginPath() + Filename("res") + Filename("kelmcollision.tif")) != IMAGERESULT_OK)
    icon.reset();
  return RegisterTagPlugin(CollisionTag::kPluginId, String("Collision"), TAG_VISIBLE, &CollisionTag::Alloc,
                           String("bx_collisiontag"), icon.get(), 0);
}

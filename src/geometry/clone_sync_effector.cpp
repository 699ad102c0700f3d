/*
 * Moves clones in two calls: InitPoints stores the linked node in linked_, and ModifyPoints, which
 * relies on it, finds that node's scene and passes it to Sync. Sync then has the scene's MultiMesh
 * for the node write the clones.
 */
#include "geometry/clone_sync_effector.h"

#include "core/scene.h"
#include "geometry/multi_mesh.h"
#include "host/base_container.h"
#include "nodebase/scene_hook.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

Bool C4D_MultiVolume_Effector::InitEffector(GeListNode* node) {
  auto* op = static_cast<BaseList2D*>(node);
  BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetReal(kParamStrength, 1000.0);
  return TRUE;
}

LONG C4D_MultiVolume_Effector::InitPoints(BaseObject* op, BaseObject*, BaseDocument* doc, EffectorDataStruct*,
                                          MoData*, BaseThread*) {
  const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc) return 0;
  // Overwritten on each call with a container, so a removed link becomes null and Sync does
  // nothing.
  linked_ = bc->GetLink(kParamNode, doc);
  return linked_ ? EffectorLinkNode(op, linked_) : 0;
}

void C4D_MultiVolume_Effector::ModifyPoints(BaseObject*, BaseObject* gen, BaseDocument* doc,
                                            EffectorDataStruct* data, MoData* md, BaseThread*) {
  auto* node = dynamic_cast<BaseObject*>(linked_);
  Sync(node && doc ? FindSceneOfObject(node, doc) : nullptr, gen, data, md);
}

void C4D_MultiVolume_Effector::Sync(TolumScene* scene, BaseObject* gen, const EffectorDataStruct* data,
                                    MoData* md) const {
  auto* node = dynamic_cast<BaseObject*>(linked_);
  // Strength acts as a switch here: whatever is not exactly 0 syncs fully, with no partial blend.
  if (!scene || !node || !data || data->Strength() == 0.0 || !md) return;
  iBase* found = scene->FindObject(node, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh);
  if (!found) found = scene->FindObject(node, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMultiMesh);
  if (auto* multi = dynamic_cast<MultiMesh*>(found)) multi->SyncClonesToRigidBodies(gen, md);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

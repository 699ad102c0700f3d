/*
 * Ties the host's object to the `MultiVolume` engine: it prepares the object list, serves its link
 * button, hides the single source link and draws the members. Init and Message do their own part
 * and then pass on to the "Volume" object, while GetDDescription loads the description itself and
 * passes on to C4D_TolumNode. Draw reads the engine object's member map on each call and keeps
 * nothing on the node.
 */
#include "geometry/multi_volume_node.h"

#include "core/scene_queries.h"
#include "geometry/multi_volume.h"
#include "nodebase/library_client.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

Bool C4D_MultiVolume_Object::Init(GeListNode* node) {
  if (auto* bl = dynamic_cast<BaseList2D*>(node))
    bl->GetDataInstance()->SetData(TLVOLUMEMULTI_OBJECTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  return C4D_Volume_Object::Init(node);
}

Bool C4D_MultiVolume_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  // The cast is unchecked, so the type test below must come before the first read of cmd: data is
  // a DescriptionCommand only for that message.
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (op && type == MSG_DESCRIPTION_COMMAND && cmd && cmd->id[0].id == TLVOLUMEMULTI_OBJECTS_LINK) {
    if (TolumScene* scene = FindSceneOfObject(op, op->GetDocument())) {
      std::vector<iBase*> meshes;
      CollectMeshesAndMultiMeshes(scene, nullptr, meshes, false, false);
      const std::vector<LinkMenuEntry> kinds = {{MultiVolume::kHostMesh, String("Mesh")},
                                                {MultiVolume::kHostMultiMesh, String("MultiMesh")}};
      tolumlib::OpenLinkMenu(cmd->msg.GetId() == ID_TOLUM_NODE_GROUP, meshes, kinds, op, TLVOLUMEMULTI_OBJECTS, TRUE,
                             TRUE);
    }
  }
  return C4D_Volume_Object::Message(node, type, data);
}

Bool C4D_MultiVolume_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* op = dynamic_cast<BaseList2D*>(node);
  if (!op || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(op->GetType())) return FALSE;
  // The members use the source link internally, one after the other.
  HideDescriptionParameter(description, nullptr, TLVOLUMEOBJ_SOURCE, TRUE);
  HideDescriptionParameter(description, nullptr, TLVOLUMEOBJ_SOURCE_LINK, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

LONG C4D_MultiVolume_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  LONG result;
  const auto* volumes = dynamic_cast<const MultiVolume*>(FindDrawnObject(op, drawpass, bd, bh, &result));
  // FindDrawnObject is relied on to fill result, which has no initial value here.
  if (!volumes) return result;
  for (const auto& [key, member] : volumes->GetMembers()) {
    const EGrid<double, double>* grid = member ? member->GetDistanceGrid() : nullptr;
    if (!grid || !grid->HasCells() || grid->count <= 0) continue;
    DrawVolumeGrid(op, bd, *member);
    // The next member has to start from the object's matrix, whatever DrawVolumeGrid has set.
    bd->SetMatrix_Matrix(op, bh->GetMg());
  }
  return DRAWRESULT_OK;
}

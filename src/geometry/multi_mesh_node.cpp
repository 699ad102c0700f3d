#include "geometry/multi_mesh_node.h"

#include <algorithm>

#include "host/mograph.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

Bool C4D_MultiMesh_Object::Init(GeListNode* node) {
  if (auto* bl = dynamic_cast<BaseList2D*>(node))
    bl->GetDataInstance()->SetData(TLMESHMULTI_OBJECTS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  return C4D_Mesh_Object::Init(node);
}

Bool C4D_MultiMesh_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  if (op && type == MSG_DESCRIPTION_COMMAND && cmd && PressedButton(cmd) == TLMESHMULTI_OBJECTS_LINK &&
      QUARN_GLOBAL::QUARN_TOLUM::GetSceneOfNode(op)) {
    if (BaseDocument* doc = GetActiveDocument())
      BuildLinkPopupEx(FromNodeGroup(cmd), MeshSourceCandidates(doc), {}, op, op->GetDataInstance(),
                       TLMESHMULTI_OBJECTS, MeshPrimitiveEntries(), TRUE, LINKMENU_CREATE_ALWAYS, 0);
  }
  return C4D_Mesh_Object::Message(node, type, data);
}

Bool C4D_MultiMesh_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* op = dynamic_cast<BaseList2D*>(node);
  if (!op || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(op->GetType())) return FALSE;
  // The members use the source link internally, one after the other.
  for (LONG id : {TLMESH_OBJECT, TLMESH_OBJECT_LINK, TLMESH_CURVATURE})
    HideDescriptionParameter(description, nullptr, id, TRUE);
  BaseContainer* listDesc = description->GetParameterI(DescID(TLMESHMULTI_OBJECTS), nullptr);
  const auto* list = static_cast<const InExcludeData*>(
      op->GetDataInstance()->GetCustomDataType(TLMESHMULTI_OBJECTS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (listDesc && list && list->GetObjectCount() > 0) {
    // One flag per selection tag over every listed cloner, the count running on from cloner to
    // cloner: bit k of an entry stands for a cloner's k-th selection tag.
    LONG k = 0;
    BaseDocument* doc = op->GetDocument();
    for (LONG i = 0; i < list->GetObjectCount(); ++i) {
      auto* entry = dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i));
      if (!entry || entry->GetType() != Omgcloner) continue;
      for (BaseTag* t = entry->GetTag(Tmgselection); t; t = t->GetNext())
        if (t->GetType() == Tmgselection) ++k;
    }
    // Entry flags have 31 bits; more icons would also run into the init-state property.
    k = std::min(k, LONG(31));
    listDesc->SetLong(IN_EXCLUDE_FLAG_COUNT, k);
    listDesc->SetLong(IN_EXCLUDE_FLAG_INIT_STATE, 0);
    for (LONG i = 1; i <= k; ++i) {
      listDesc->SetLong(IN_EXCLUDE_FLAG_COUNT + 2 * i - 1, kFlagOnIcon);
      listDesc->SetLong(IN_EXCLUDE_FLAG_COUNT + 2 * i, kFlagOffIcon);
    }
  } else if (listDesc) {
    listDesc->SetLong(IN_EXCLUDE_FLAG_COUNT, 0);
  }
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

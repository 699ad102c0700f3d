/*
 * Host side of the smoother: it writes parameter defaults, answers the source button and supplies
 * empty geometry, while the smoothing itself is done by an engine object elsewhere. A button press
 * travels from Message through the active document's scene hook to the scene holding this node,
 * and the menu it opens gets its candidates from CollectSmootherSources.
 */
#include "surfacing/level_set_smoother_node.h"

#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

void CollectSmootherSources(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  if (!scene) return;
  for (const auto& [host, obj] : scene->GetContainer(kCategoryGeometry)) {
    if (!obj || !obj->IsEnabledState()) continue;
    // Must start at zero, because an implementation of GetDataFlags may only OR its bits in.
    ULONG mask = 0;
    obj->GetDataFlags(mask);
    // The comparison with 31 is exact: a mask with further bits passes only through the volume
    // bit.
    if (mask == 31 || (mask & (1u << kDataBitVolume))) out.push_back(obj);
  }
  CollectSurfaceReconstructors(scene, list, out);
}

Bool C4D_Levelset_Smoother_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLLSSMOOTHER_KEPT_1000, FALSE);
    bc->SetLong(TLLSSMOOTHER_LAPLACIAN_ITERATIONS, 15);
    bc->SetLong(TLLSSMOOTHER_BIHARMONIC_ITERATIONS, 250);
    bc->SetLong(TLLSSMOOTHER_REDISTANCE_INTERVAL, 50);
    bc->SetReal(TLLSSMOOTHER_BIHARMONIC_STEP, 1.0);
    bc->SetReal(TLLSSMOOTHER_INNER_RADIUS, 0.86);
    bc->SetReal(TLLSSMOOTHER_OUTER_FACTOR, 2.0);
    bc->SetReal(TLLSSMOOTHER_SURFACE_POSITION, 0.5);
  }
  // Runs even when the node has no container, and its result alone decides success.
  return C4D_TolumNode::Init(node);
}

// Every message goes on to the node base too: without it the drops of node groups onto the source
// and the render state would be dead on this node alone.
Bool C4D_Levelset_Smoother_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    static const std::vector<LinkButtonRow> kRows = {
        {TLLSSMOOTHER_SOURCE_LINK,
         TLLSSMOOTHER_SOURCE,
         {CollectSmootherSources},
         {{1300034, "CSG"}, {1028106, "Volume"}, {1300032, "Surface Reconstructor"}}},
    };
    BaseDocument* doc = GetActiveDocument();
    BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
    auto* hookData = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    // Any missing link in the chain leaves scene null, so no menu opens.
    if (TolumScene* scene = hookData ? hookData->FindScene(dynamic_cast<BaseObject*>(node)) : nullptr)
      RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

BaseObject* C4D_Levelset_Smoother_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // Zero points and zero polygons, newly allocated on each call; the receiver has to free it.
  return PolygonObject::Alloc(0, 0);
}

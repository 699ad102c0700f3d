/*
 * Connects the reconstructor to the host's object interface: it writes the defaults of a new node,
 * answers the link buttons, hides the parameter groups that the chosen method does not use, and
 * draws the finished grid. It computes no grid itself; Draw looks up the engine object and reads
 * the grid that its last finished frame left.
 */
#include "surfacing/surface_reconstructor_node.h"

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "surfacing/surface_reconstructor.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kParticleGroupNode = 1300036;
constexpr LONG kKernelNode = 1300066;
constexpr LONG kLiquidContainer = 1300003;

}  // namespace

Bool C4D_SurfaceReconstructor_Object::Init(GeListNode* node) {
  // Without a container the defaults are skipped, but the base class is still initialised.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetBool(TLRECON_RENDER_ONLY, FALSE);
    bc->SetLong(TLRECON_TYPE, TLRECON_TYPE_LIQUID);
    bc->SetReal(TLRECON_LEVELSET_DEPTH, 0.0);
    bc->SetLong(TLRECON_METHOD, TLRECON_METHOD_SURFACE);
    bc->SetLong(TLRECON_NEIGHBOUR_MINIMUM, 1);
    bc->SetLong(TLRECON_ANISOTROPY_NEIGHBOURS, 100);
    bc->SetReal(TLRECON_RADIUS_SCALE, 1.0);
    bc->SetReal(TLRECON_RADIUS_FACTOR, 3.0);
    bc->SetReal(TLRECON_DENSITY_LIMIT, 0.0);
    bc->SetReal(TLRECON_KEPT_1018, 4.0);
    bc->SetBool(TLRECON_MASS_WEIGHTING, TRUE);
    bc->SetBool(TLRECON_REFINE, TRUE);
    bc->SetReal(TLRECON_LOW_THRESHOLD, 0.0);
    bc->SetReal(TLRECON_HIGH_THRESHOLD, 1.05);
    bc->SetBool(TLRECON_FILTER, FALSE);
    bc->SetReal(TLRECON_ANISOTROPY_RATIO, 4.0);
    bc->SetLong(TLRECON_ANISOTROPY_MODE, 0);
    bc->SetReal(TLRECON_ANISOTROPY_SCALE, 1.0);
    bc->SetLong(TLRECON_POSITION_SOURCE, TLRECON_POSITION_SOURCE_POSITION);
    bc->SetReal(TLRECON_DIVISOR, 1.0);
  }
  return C4d_Volume_Base::Init(node);
}

Bool C4D_SurfaceReconstructor_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    // Built once, on the first button command. Each row ties a button to its link field, the
    // functions that collect candidates and the node types offered with them.
    static const std::vector<LinkButtonRow> kRows = {
        {TLRECON_GROUP_BUTTON, TLRECON_GROUP_LINK, {CollectParticleGroups}, {{kParticleGroupNode, "Particle Group"}}},
        {TLRECON_KERNEL_BUTTON,
         TLRECON_KERNEL,
         {[](TolumScene* s, const InExcludeData*, std::vector<iBase*>& out) {
           // The include list is not used here; null is passed in its place.
           TolumScene::CollectLinkedObjects(s, nullptr, out);
         }},
         {{kKernelNode, "Falloff Kernel"}}},
        {TLRECON_CONTAINER_BUTTON,
         TLRECON_CONTAINER,
         {[](TolumScene* s, const InExcludeData* list, std::vector<iBase*>& out) { CollectSolvers(s, list, out, true); }},
         {{kLiquidContainer, "Inviscid Dynamics"}},
         FALSE,
         LINKMENU_CREATE_IF_NONE_SHOWN},
    };
    BaseDocument* doc = GetActiveDocument();
    BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
    auto* hookData = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    // Without a document, scene hook or scene the button does nothing, and the message still
    // reaches the base class below.
    if (TolumScene* scene = hookData ? hookData->FindScene(dynamic_cast<BaseObject*>(node)) : nullptr)
      RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_SurfaceReconstructor_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const LONG method = NodeContainer(node)->GetLong(TLRECON_METHOD);
  // The last argument hides the group when true. The surface method shows the constraints, the
  // density method shows the anisotropy settings, and any other method hides both.
  HideDescriptionParameter(description, nullptr, TLRECON_BASE_CONSTRAINTS_GROUP, method != TLRECON_METHOD_SURFACE);
  HideDescriptionParameter(description, nullptr, ID_TLRECON_GROUP_ANISOTROPY, method != TLRECON_METHOD_DENSITY);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

LONG C4D_SurfaceReconstructor_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  LONG result;
  const auto* r = dynamic_cast<const SurfaceReconstructor*>(FindDrawnObject(op, drawpass, bd, bh, &result));
  // The lookup also supplies the draw result, which is passed on when it yields no reconstructor.
  if (!r) return result;
  const EGrid<double, double>* grid = r->GetImplicitGrid();
  // Having no grid is normal before the first finished frame or after a failed one, so this is not
  // reported as an error.
  if (!grid || !grid->HasCells()) return DRAWRESULT_OK;
  DrawVolumeGrid(op, bd, *grid);
  // Leaves the view on the object's global matrix once the grid is drawn.
  bd->SetMatrix_Matrix(op, bh->GetMg());
  return DRAWRESULT_OK;
}

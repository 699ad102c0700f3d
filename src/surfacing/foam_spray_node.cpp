/*
 * Gives a Cinema 4D scene node its default settings, link buttons, mode-dependent parameter
 * display and viewport cache handling. Settings live in the node's container: Init fills it, and
 * GetDDescription reads the source mode back to decide which parameters to show. Button presses
 * arrive through Message and are matched against a table of link rows. The generator returns only
 * empty geometry or its existing cache, so this code builds no mesh of its own.
 */
#include "surfacing/foam_spray_node.h"

#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "surfacing/foam_spray_bubbles.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// These type IDs are paired with the menu labels in Message's link rows, so an ID and its label
// must be changed together.
constexpr LONG kParticleGroupNode = 1300036;
constexpr LONG kReconstructorNode = 1300032;
constexpr LONG kMesherNode = 1300033;
constexpr LONG kGasContainer = 1300002;
constexpr LONG kLiquidContainer = 1300003;

}  // namespace

Bool C4D_FoamSpray_Object::Init(GeListNode* node) {
  // Without a container the defaults are skipped, but the base class still initialises the node
  // and decides the result.
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFOAM_SUBDIVISION, 1.5);
    bc->SetReal(TLFOAM_SAMPLE_SPACING, 0.5);
    bc->SetLong(TLFOAM_SMOOTHING_PASSES, 0);
    bc->SetBool(TLFOAM_FOAM_ON, TRUE);
    bc->SetBool(TLFOAM_FOAM_TO_SPRAY, TRUE);
    bc->SetBool(TLFOAM_FOAM_UNUSED, TRUE);
    bc->SetReal(TLFOAM_FOAM_CURVATURE, 0.3);
    bc->SetReal(TLFOAM_SURFACE_DEPTH, 0.01);
    bc->SetReal(TLFOAM_FOAM_SPEED, 1.0);
    bc->SetReal(TLFOAM_FOAM_SPEED_VARIATION, 0.2);
    bc->SetReal(TLFOAM_FOAM_VORTICITY, 0.5);
    bc->SetReal(TLFOAM_FOAM_VORTICITY_VARIATION, 0.2);
    bc->SetReal(TLFOAM_FOAM_LIFE, 4.0);
    bc->SetReal(TLFOAM_FOAM_LIFE_VARIATION, 0.35);
    bc->SetBool(TLFOAM_SPRAY_ON, TRUE);
    bc->SetBool(TLFOAM_SPRAY_TO_FOAM, TRUE);
    bc->SetBool(TLFOAM_SPRAY_UNUSED, TRUE);
    bc->SetReal(TLFOAM_SPRAY_MASS, 0.3);
    bc->SetReal(TLFOAM_SPRAY_DRAG, 0.3);
    bc->SetReal(TLFOAM_SPRAY_CURVATURE, 0.3);
    bc->SetReal(TLFOAM_SPRAY_SPEED, 1.0);
    bc->SetReal(TLFOAM_SPRAY_SPEED_VARIATION, 0.2);
    bc->SetReal(TLFOAM_SPRAY_SECOND_SPEED, 0.5);
    bc->SetReal(TLFOAM_SPRAY_SECOND_SPEED_VARIATION, 0.2);
    bc->SetReal(TLFOAM_SPRAY_LIFE, 20.0);
    bc->SetReal(TLFOAM_SPRAY_LIFE_VARIATION, 0.35);
    bc->SetReal(TLFOAM_SPRAY_GAIN, 1.0);
    bc->SetReal(TLFOAM_SPRAY_GAIN_VARIATION, 0.8);
    bc->SetReal(TLFOAM_SPRAY_PUSH, 0.1);
    bc->SetReal(TLFOAM_SPRAY_PUSH_VARIATION, 0.0);
    // Both coefficients are stored as integers, unlike the real-valued low and high bounds beside
    // them.
    bc->SetLong(TLFOAM_WAVE_CREST_COEFFICIENT, 100000);
    bc->SetReal(TLFOAM_WAVE_CREST_LOW, 2.0);
    bc->SetReal(TLFOAM_WAVE_CREST_HIGH, 8.0);
    bc->SetLong(TLFOAM_TRAPPED_AIR_COEFFICIENT, 10000);
    bc->SetReal(TLFOAM_TRAPPED_AIR_LOW, 5.0);
    bc->SetReal(TLFOAM_TRAPPED_AIR_HIGH, 20.0);
    bc->SetReal(TLFOAM_KINETIC_LOW, 1.5);
    bc->SetReal(TLFOAM_KINETIC_HIGH, 50.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_FoamSpray_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    // Static, so the table is built on the first button command and then shared by all nodes; rows
    // must therefore hold nothing specific to one node.
    static const std::vector<LinkButtonRow> kRows = {
        {TLFOAM_LIQUID_BUTTON, TLFOAM_LIQUID, {CollectParticleGroups}, {{kParticleGroupNode, "Particle Group"}}},
        {TLFOAM_FOAM_TARGET_BUTTON, TLFOAM_FOAM_TARGET, {CollectParticleGroups}, {{kParticleGroupNode, "Particle Group"}}},
        {TLFOAM_SPRAY_TARGET_BUTTON,
         TLFOAM_SPRAY_TARGET,
         {CollectParticleGroups},
         {{kParticleGroupNode, "Particle Group"}}},
        {TLFOAM_MESHER_BUTTON, TLFOAM_MESHER, {CollectImplicitMeshers}, {{kMesherNode, "Implicit Mesher"}}},
        {TLFOAM_RECONSTRUCTOR_BUTTON,
         TLFOAM_RECONSTRUCTOR,
         {CollectSurfaceReconstructors},
         {{kReconstructorNode, "Surface Reconstructor"}}},
        {TLFOAM_SOLVER_BUTTON,
         TLFOAM_SOLVER,
         {[](TolumScene* s, const InExcludeData* list, std::vector<iBase*>& out) { CollectSolvers(s, list, out, true); }},
         {{kGasContainer, "Fluid Dynamics"}, {kLiquidContainer, "Liquid Dynamics"}},
         FALSE,
         LINKMENU_CREATE_IF_NONE_SHOWN},
    };
    // A node with no scene skips the button handling, yet the message still reaches the base class
    // below.
    if (TolumScene* scene = GetSceneOfNode(node))
      RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_FoamSpray_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // The description must be loaded first, because the hide calls below act on its entries.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // Falls back to 0 while no mode is stored; Init above sets none.
  const LONG mode = NodeContainer(node)->GetLong(TLFOAM_SOURCE_MODE, 0);
  HideDescriptionParameter(description, nullptr, ID_TLFOAM_GROUP_PARTICLES, mode != TLFOAM_SOURCE_MODE_PARTICLES);
  // The reverse of the particle group's test: in particle mode that group shows and these six are
  // hidden, while in any other mode they show and the group is hidden.
  for (const LONG id : {TLFOAM_SPRAY_SECOND_SPEED, TLFOAM_SPRAY_SECOND_SPEED_VARIATION, TLFOAM_SPRAY_ANGLE,
                        TLFOAM_SPRAY_ANGLE_VARIATION, TLFOAM_FOAM_VORTICITY, TLFOAM_FOAM_VORTICITY_VARIATION})
    HideDescriptionParameter(description, nullptr, id, mode == TLFOAM_SOURCE_MODE_PARTICLES);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

BaseObject* C4D_FoamSpray_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // A stale cache or changed settings yield a new object with no points or polygons, which
  // replaces the old cache.
  if (op->CheckCache(hh) || op->IsDirty(DIRTYFLAGS_DATA)) return PolygonObject::Alloc(0, 0);
  TolumScene* scene = GetSceneOfNode(op);
  auto* foam = dynamic_cast<FoamSprayBubbles*>(FindInScene(scene, op, kCategoryOperator));
  // The null test comes first because the lookup or the cast may give no operator. Both other
  // conditions must hold: a dirty operator holding no particles falls through to the existing
  // cache.
  if (foam && foam->IsDirty() && foam->HasHeldParticles()) return PolygonObject::Alloc(0, 0);
  return op->GetCache(hh);
}

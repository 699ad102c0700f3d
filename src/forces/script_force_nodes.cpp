/*
 * Sets the defaults of the two scripted force objects and routes their button commands. A
 * description command is offered first to the script handler, then to the link-button table, and
 * finally to the force base, whose result is returned. The grid and the particle variant differ in
 * their default script, in the links they offer and in how they find the scene whose objects fill
 * the menu.
 */
#include "forces/script_force_nodes.h"

#include <vector>

#include "core/coffee_gui.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/script_commands.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Adapts the general scene query to the collector form used in the button table: it fixes category
// and type to grid emission settings and leaves the other data filters open.
void CollectGridEmissionSettings(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeGridEmissionSettings, kDataBitAny, true,
                      kDataBitAny);
}

}  // namespace

// ---- "GF::Coffee"

Bool C4D_Force_Coffee_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLFORCECOFFEE_INTENSITY, 1.0);
    // The script is stored as text in the object's own container, so each new object starts with
    // the default and can be edited separately.
    bc->SetString(TLCOFFEE_SCRIPT, DefaultGridForceScript());
    bc->SetLink(TLFORCECOFFEE_SETTINGS, nullptr);
    bc->SetLink(TLFORCECOFFEE_DURATION, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_Force_Coffee_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    // Runs ahead of the scene lookup and does not depend on it, so script buttons are handled even
    // if no scene is found.
    HandleScriptCommand(data, dynamic_cast<BaseList2D*>(node));
    static const std::vector<LinkButtonRow> kRows = {
        {TLFORCECOFFEE_SETTINGS_LINK,
         TLFORCECOFFEE_SETTINGS,
         {CollectGridEmissionSettings},
         {{1300024, "Emission Settings"}}},
        {TLFORCECOFFEE_DURATION_LINK, TLFORCECOFFEE_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    // The scene is searched for in the active document, starting from the object; a node that is
    // not a BaseObject is passed as null by the cast.
    RunLinkButton(FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument()),
                  dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

// ---- "PF::Coffee"

Bool C4D_ParticleForce_Coffee_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetReal(TLPFORCECOFFEE_INTENSITY, 1.0);
    bc->SetString(TLCOFFEE_SCRIPT, DefaultParticleForceScript());
    bc->SetLink(TLPFORCECOFFEE_DURATION, nullptr);
  }
  return C4D_Force_Base_Object::Init(node);
}

Bool C4D_ParticleForce_Coffee_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND) {
    HandleScriptCommand(data, dynamic_cast<BaseList2D*>(node));
    static const std::vector<LinkButtonRow> kRows = {
        {TLPFORCECOFFEE_DURATION_LINK, TLPFORCECOFFEE_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
    };
    // Here the scene comes from the node itself, not from the active document as in the grid
    // variant.
    RunLinkButton(GetSceneOfNode(node), dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data),
                  kRows);
  }
  return C4D_Force_Base_Object::Message(node, type, data);
}

Bool C4D_ParticleForce_Coffee_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  // Set only after a successful load and before the base receives the flags, so the base sees the
  // description as loaded.
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_ForceParticle_Base_Object::GetDDescription(node, description, flags);
}

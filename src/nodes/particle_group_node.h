// @brief "Particle Group" (`C4D_ParticleGroup_Object`, engine `ParticleGroup`): the host object
// through which a group of particles enters a scene. It draws the group's particles per type in the
// viewport (colour, stride, marker, radius, a colouring property), gives one instance of a sphere
// template per particle while the host renders, and builds ready-made node trees around the group
// from its buttons and from the menu (particle_group_trees.h):
//
//   BaseObject* group = BaseObject::Alloc(1300036);
//   doc->InsertObject(group, root, nullptr);
//   group->Message(MSG_MENUPREPARE, doc);        // + "POP::Advection" for liquid particles
//   group->GetDataInstance()->SetReal(TLPGROUP_RENDER_RADIUS_LIQUID, 0.5);   // spheres in renders
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resource.
#include "description/tl_particlegroup.h"

class BaseDraw;
class InExcludeData;

namespace QUARN_GLOBAL {
struct GridSpace;
}
namespace QUARN_GLOBAL::QUARN_TOLUM {
class iBase;
class iProperty;
class TolumScene;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

enum : LONG {
  ID_TLPARTICLEGROUP = 1300036,
};

// The in/exclude entry flag of a particle type: 0 -> 1, 1 -> 4, 2 -> 2, 3 -> 8 (0 for others).
LONG ParticleTypeListFlag(LONG type);

// The enabled volume-property operators (category 4, type 105): with `list` its listed hosts, else
// the whole scene. Appends.
void CollectVolumeProperties(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, const InExcludeData* list,
                             std::vector<QUARN_GLOBAL::QUARN_TOLUM::iBase*>& out);

// Draws the particles of one type's first cell list: every `stride`-th entry, coloured by the type's
// colour and the colouring property (or null), in the view's current matrix. `size` scales the
// property colouring; a size of 0 leaves every property's factor at 1.
void DrawParticles(const QUARN_GLOBAL::QUARN_TOLUM::ParticleCell* list, const Vector& colour,
                   const QUARN_GLOBAL::QUARN_TOLUM::iProperty* colourProperty,
                   const QUARN_GLOBAL::GridSpace& grid, BaseDraw* bd, LONG type, LONG stride, float size,
                   Bool usePropertyPosition, Bool drawRadius, Bool screenRadius, LONG markerType);

// The render geometry of one type under `result`: sphere templates of the given radii and one
// instance per live particle. FALSE when the first template cannot be made.
Bool BuildParticleGeometry(BaseObject* result, HierarchyHelp* hh, QUARN_GLOBAL::QUARN_TOLUM::ParticleGroup* group,
                           LONG type, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, Real radius1, Real radius2,
                           Real radius3);

class C4D_ParticleGroup_Object : public C4D_TolumNode {
 public:
  // Where templates of the render geometry wait, out of sight.
  static constexpr Real kTemplatePlace = 10000.0;

  // The display defaults, then the node base's values.
  Bool Init(GeListNode* node) override;
  // Render notifications (1001071), the menu's advection node (22) and the buttons (18); every
  // message goes on to the node base, except a button without a scene or with a cancelled menu.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Hides the node base's pipeline group.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The screen-circle switches follow their radius switches.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // The particles of the group, type by type, in the object pass.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
  // A null object; while rendering it holds the spheres of the types with a render radius.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;

  // TRUE from the start of an editor render to its end; neither stored nor copied.
  Bool renderActive = FALSE;
};

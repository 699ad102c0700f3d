// @brief The ready-made node trees of the "Particle Group" object: an advection node, a forces
// node, a surface-meshing chain, emitters in a volume and on a mesh, a thin sheet, wet particles
// and vorticity particles, each built around the group in one undo group of `doc`:
//
//   const LONG type = ChooseParticleType();                  // the type menu; < 0: cancelled
//   if (type >= 0) BuildParticleGroupTree(doc, group, scene, TLPGROUP_TREE_THIN_SHEET, type);
//
// A node that cannot be made is left out: links that would name it stay empty, no list gets it,
// and nodes meant to go below it go to the top of the document.
#pragma once

#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class TolumScene;
}

// Menu ids of the particle types: 900000 + type.
constexpr LONG PARTICLETYPE_MENU_FIRST_ID = 900000;
// Popup flags of the type menu.
constexpr LONG PARTICLETYPE_MENU_FLAGS = 136;
// The particle type a tree is built for when no menu is asked.
constexpr LONG PARTICLETYPE_LIQUID = 2;

// TRUE while the key that skips (buttons) or asks for (menu creation) the type menu is held.
Bool ParticleTypeKeyHeld();
// The type menu at the mouse: the chosen type, negative when cancelled.
LONG ChooseParticleType();

// Builds the tree of `button` (1150 to 1157) for particle type `type` in `doc`; the vorticity tree
// (1157) ignores the type. FALSE for any other button.
Bool BuildParticleGroupTree(BaseDocument* doc, BaseObject* group, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene,
                            LONG button, LONG type);

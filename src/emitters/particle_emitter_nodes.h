// @brief The host objects of the particle emitters and the cell emitter: "Emitter::Particle In
// Volume" (`C4D_ParticleGridEmitter_Object`, engine `ObjectParticleGridEmitter`), which fills a
// particle group inside a volume, "Emitter::Particle On Mesh" (`C4D_ParticleMeshEmitter_Object`,
// engine `ObjectParticleMeshEmitter`), which emits on a mesh and projects a group's particles onto
// it as painted particles of the mesh node, "POP::PointData To Grid" (`C4D_ParticleToGridEmitter_Object`,
// engine `ParticleToGridEmitter`), which turns the points of a group or mesh into channel values,
// and "Emitter::Cell Iterator" (`C4D_CellEmitter_Object`, engine `Grid_CellEmitter`), which runs
// cell operators over a channel or a container's grids. The nodes hold settings only; the scene's
// factory makes the engine objects from their plug-in ids:
//
//   BaseObject* fill = BaseObject::Alloc(1300006);
//   DescriptionCommand cmd;
//   cmd.id = DescID(TLPGRIDEMITTER_GROUP_LINK);
//   fill->Message(MSG_DESCRIPTION_COMMAND, &cmd);   // the scene's particle groups, or a new one
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_grid_celliterator.h"
#include "description/tl_particlegridemitter.h"
#include "description/tl_particlemeshemitter.h"
#include "description/tl_properties_particles.h"

// Plug-in ids of the nodes.
enum : LONG {
  ID_TLPARTICLEGRIDEMITTER = 1300006,
  ID_TLPARTICLEMESHEMITTER = 1300007,
  ID_TLPARTICLETOGRID = 1300008,
  ID_TLCELLEMITTER = 1300121,
};

class C4D_ParticleGridEmitter_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // Every message first drops the property entries whose nodes left the document; then the link
  // buttons (in a simulation of the active document) and the band rule on validation; every
  // message then goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The node's own description, without rules.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_ParticleMeshEmitter_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The link buttons answer TRUE without the node base; the projection button projects (and, when
  // it ran, goes on to the node base); a parameter's pop-up message prints "Popup" and the id.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The node's own description with its rules; TRUE without the node base.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The material channel is editable only while no colour shader is linked.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_ParticleToGridEmitter_Object : public C4D_TolumNode {
 public:
  // FALSE, with the falloff gradient, targets and node base left unset, when the gradient cannot
  // be had.
  Bool Init(GeListNode* node) override;
  // The link buttons, in a simulation of the active document; every message then goes on to the
  // node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The gradient shows for falloff 2 only; the particle type hides for a mesh source.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_CellEmitter_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The link buttons, in a simulation of the node's own document; every message then goes on to
  // the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The container channel shows only while the target is a fluid container.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

// The projection of a particle-on-mesh node: every live particle of its group's type (1000,
// 1001) that has a normal casts a ray through itself along the normal onto the surface of its mesh
// node (1003, or the mesh node of a linked volume), and each hit farther than 1022 cells from the
// painted particles, and from the hits before it, becomes a painted particle of the mesh node, in
// one undo step. False, with nothing changed and no undo, when the group, a live particle, the
// mesh node, its node data or a polygon surface is missing.
bool ProjectParticlesOntoMesh(BaseObject* node, QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene);

// Deletes the entries of `list` whose objects cannot be found in `doc`, in order, stopping at a
// deletion that fails. A null list is left alone.
void RemoveStaleListEntries(InExcludeData* list, const BaseDocument* doc);

// The band rule: the inner band (1013) is never shallower than the part of the outer band (1014)
// that lies inside the surface, clamped to [0, 1].
void ApplyParticleBandRule(BaseContainer& bc);

// @brief The host nodes of the particle operators that move particles and feed them from grids,
// on the operator-node frame of operator_nodes.h:
//
//   "POP::Advection"            `C4D_Operator_ParticleAdvection_Object`  engine `ParticleAdvection`
//   "POP::Grid To ParticleData" `C4D_Operator_GridToParticles_Object`    engine `GridToParticles`
//   "POP::Forces"               `C4D_Operator_ParticleForces_Object`     engine `ParticleForces`
//   "POP::Property"             `C4D_Operator_Property_Object`           engine `POP_Property`
//   "POP::Boids"                `C4D_Operator_Flock_Object`              engine `POP_Flock`
//   "POP::Particle Converter"   `C4D_Operator_ParticleConverter_Object`  engine `ParticleConverter`
//
// The forces node keeps one flag per entry of its group list, so that a parameter change (message
// 20) can tell which particle-type icon the user just ticked and leave that one alone:
//
//   op->Message(MSG_DESCRIPTION_VALIDATE);   // each entry of 1000 keeps a single type bit
#pragma once

#include <vector>

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_particle_advection.h"
#include "description/tl_particle_converter.h"
#include "description/tl_particle_forces.h"
#include "description/tl_particle_gridtoparticles.h"
#include "description/tl_pop_flock.h"
#include "description/tl_pop_property.h"

// Plug-in ids of the particle operator nodes.
enum : LONG {
  ID_TLPARTICLECONVERTER = 1300040,
  ID_TLPARTICLEADVECTION = 1300126,
  ID_TLPARTICLEFORCES = 1300127,
  ID_TLGRIDTOPARTICLES = 1300138,
  ID_TLPOPPROPERTY = 1300154,
  ID_TLPOPFLOCK = 1300160,
};

class C4D_Operator_ParticleAdvection_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group (1001), solver (1005) and instant-operator (1003) buttons, in the node's own
  // document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The tracing order shows while solvers carry the particles, the integrator while they fly
  // ballistically; neither without a velocity source.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A new empty polygon object every time.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Operator_GridToParticles_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // The group (1100), source (1101), property (1103) and time-window (1102) buttons, in the active
  // document; groups added by the menu move their liquid particles.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

class C4D_Operator_ParticleForces_Object : public C4D_TolumNode {
 public:
  Bool Init(GeListNode* node) override;
  // Message 20 syncs the group list's flags; the group (1100), force (1101), target (1103) and
  // time-window (1102) buttons work in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The flags (a Long count, then the values) before the node base's data. A damaged count fails
  // the read and leaves the flags as they were.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // The flags, then the node base's copy (its particle group).
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;

  // One flag per entry of list 1000 as of the last sync.
  std::vector<LONG> entryFlags;
};

class C4D_Operator_Property_Object : public C4D_TolumNode {
 public:
  // Liquid particles, operation "Add".
  Bool Init(GeListNode* node) override;
  // The group (1001), source (1003), target (1005) and time-window (1007) buttons, in the node's
  // own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The constant shows only its chosen kind, and only while no source property is linked.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Operator_Flock_Object : public C4D_TolumNode {
 public:
  // The flock's and the predators' rules at their usual values, catching on.
  Bool Init(GeListNode* node) override;
  // The flock (1001), predator (1003) and time-window (1007) buttons, in the node's own document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The flight settings (1024 to 1026) show only while predators are linked.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

class C4D_Operator_ParticleConverter_Object : public C4D_TolumNode {
 public:
  // Passive particles into vorticity ones, a spawn count each, sources removed.
  Bool Init(GeListNode* node) override;
  // The source (1015) and target (1016) group, emission settings (1017) and property list (1018)
  // buttons, in the active document.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Each target type shows its velocity factor; removal hides target, properties and the rest.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // A new empty polygon object every time.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

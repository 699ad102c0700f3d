// @brief The "Implicit Mesher" node (`C4D_ImplicitMesher_Object`, engine `ImplicitMesher`): its
// parameters, the link menus of its source and solver buttons, the vertex-property display, and
// as generator a copy of the engine mesher's welded output object with Phong shading, its points
// optionally carried along a fluid solver's velocity field ("Advect Mesh").
//
//   BaseObject* node = BaseObject::Alloc(1300033);
//   node->GetDataInstance()->SetLink(TLMESHER_SOURCE, volumeNode);
//   node->GetDataInstance()->SetLink(TLMESHER_SOLVER, liquidContainer);   // advect by 1007 seconds
//
// The advection runs on up to the host's thread count of workers, each over its own run of the
// copy's points; a point's new place depends on its old place only, so any count gives the same
// points.
#pragma once

#include <cstdint>

#include "core/engine_base.h"
#include "description/tl_mesher.h"
#include "nodebase/tolum_node.h"

class PolygonObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iGridSolverAccess;

// One advection run, copied into every worker; the range is the worker's own.
struct MeshAdvectionData {
  iGridSolverAccess* solver = nullptr;
  BaseThread* caller = nullptr;  // asked for breaks
  PolygonObject* object = nullptr;
  double step = 0.0;
  Matrix generator;  // the generator's global matrix
  BaseObject* host = nullptr;
  std::int32_t first = 0, end = 0;
  // What every control-thread record carries.
  LONG threadIndex = 0;
  Bool lastThread = FALSE;
};

// Moves the points [first, end) of the record's object: each point's world place w (through the
// generator matrix) becomes w + step x velocity there x the velocity grid's world scale, stored
// back through the inverse matrix. Nothing without object, solver or velocity grids; a break of
// the caller stops before the next point.
void AdvectMeshPoints(MeshAdvectionData& data);

// Advects every point of `object` on up to `threads` workers; the status line shows "Advect Mesh".
// False when the workers could not be started.
bool AdvectMesh(const MeshAdvectionData& data, std::int32_t threads);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM

class C4D_ImplicitMesher_Object : public C4D_TolumNode {
 public:
  static constexpr LONG kTypeId = 1300033;
  static constexpr LONG kDisplayBase = 1300152;
  // The angle a copy gets without a Phong tag on the node: 80 degrees, as the single-precision
  // constant of the system.
  static constexpr Real kDefaultPhongAngle = 1.3962633907794952;

  // The defaults of the mesher's parameters, then the node base's.
  Bool Init(GeListNode* node) override;
  // The source (1010) and solver (1011) link menus; every message answers TRUE and none goes on.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // 1012 only in mode 2; 1006 hidden while advection is on; 1007 hidden without a solver.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // With a linked property (1013) in the object pass: a grey handle per mesh vertex.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;
  // A copy of the engine mesher's output object (an empty polygon object when there is none).
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  Bool IsInstanceOf(const GeListNode* node, LONG type) const override;
  // The node's particles are not copied.
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override {
    return TRUE;
  }
};

// @brief The host object of the gas container, "Gaseous Dynamics" (`C4D_Fluid_Base_Object`,
// engine `FluidSolver`): a box under a scene root whose parameters configure one gas solver. It
// keeps the attribute manager consistent after every edit (material presets, pivot, the read-out
// of cells and sizes), offers the link menus of its channels, forces and time window, builds the
// variable-density and vorticity-particle node trees, and gives a container made from the menu an
// advection operator:
//
//   BaseObject* gas = BaseObject::Alloc(1300002);          // 500 units a side, density 1.23
//   doc->InsertObject(gas, root, nullptr);
//   gas->Message(MSG_MENUPREPARE, doc);                     // + "GOP::Advection" below it
//   gas->SetParameter(DescID(TLFLUID_PIVOT_MODE), GeData(LONG(2)));
//   DescriptionValidate check;
//   gas->Message(MSG_DESCRIPTION_VALIDATE, &check);         // pivot (0.5, 0, 0.5), read-out
#pragma once

#include "nodebase/tolum_node.h"

// Parameters: the symbols of the description resources.
#include "description/tl_fluid.h"
#include "description/tl_fluid_pb.h"
#include "description/tl_liquid.h"

// Host ids the containers use.
enum : LONG {
  ID_TLFLUID_GAS = 1300002,
  ID_TLFLUID_LIQUID = 1300003,
  ID_TLFLUID_VISCOUS = 1300004,
  ID_TLFLUID_PBF = 1300137,
  ID_TLFLUID_ADVECTION = 1300122,  // "GOP::Advection"
};

class C4D_Fluid_Base_Object : public C4D_TolumNode {
 public:
  // Handles: the far corner and three points 25 units in from it along x, y and z.
  static constexpr LONG kHandleCount = 4;
  static constexpr Real kHandleInset = 25.0;
  // The least fraction of its old size a dragged side keeps.
  static constexpr Real kSmallestSizeFraction = 0.001;

  // Every parameter's default and the remembered presets, then the node base's values.
  Bool Init(GeListNode* node) override;
  // The remembered presets, then the node base's data. While key 61457 is held nothing is read
  // and the load succeeds.
  Bool Read(GeListNode* node, HyperFile* hf, LONG level) override;
  Bool Write(GeListNode* node, HyperFile* hf) override;
  // The parameter check (20), the buttons (18) and the advection operator of a container made
  // from the menu (22); everything else goes to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) override;
  // Hides the node base's pipeline and constraint groups, and the pivot unless it is custom.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
  // The line from the position to the far corner in the handle pass; the solver views are
  // skipped until the viewport drawers exist.
  // The object pass: the velocity grid's interior box (1029) and slice (1030), the container box,
  // the solid fractions (1031) and the solid lattice (1032); the handle pass: the handle line.
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;

 private:
  LONG DrawObjectPass(BaseObject* op, BaseDraw* bd, BaseDrawHelp* bh);

 public:
  // The container has no geometry: always an empty polygon object.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
  // Four handles while the display switch 8001 is on, else none.
  LONG GetHandleCount(BaseObject* op) override;

  // The pivot of a pivot mode (0 corner, 1 centre, 2 bottom centre; else the stored 1028).
  static Vector PivotOf(const BaseContainer& bc);
  // Where handle `i` lies relative to the object's position, and the direction it moves along.
  static Vector HandlePosition(const BaseContainer& bc, LONG i);
  static Vector HandleDirection(const BaseContainer& bc);
  // Handle `i` dragged to `p` (relative to the position): handle 0 sizes all three axes, handles
  // 1 to 3 one axis each; a side dragged to or past the minimum keeps 0.001 of its size. Nothing
  // while 8001 is off.
  static void DragHandle(BaseObject* op, LONG i, const Vector& p);

  LONG lastViscosityPreset = 0;
  LONG lastDensityPreset = TLFLUID_DENSITY_PRESET_CUSTOM;

 private:
  void CheckParameters(BaseObject* op);
  void PressButton(BaseObject* op, const DescriptionCommand& cmd);
};

// The liquid container, "Liquid Dynamics" (engine `WaterSolver`): the gas container with the
// particle groups that carry the liquid, the FLIP transfer and surface settings, the link menu of
// its groups and two trees that write particle density or viscosity into a scalar channel. Its
// vorticity tree also gets a group and removes vorticity particles outside the liquid.
//
//   BaseObject* liquid = BaseObject::Alloc(1300003);        // density 1000, conjugate gradient
//   liquid->Message(MSG_DESCRIPTION_COMMAND, &press1304);   // "POP::PointData To Grid" tree
class C4D_Fluid_Liquid_Object : public C4D_Fluid_Base_Object {
 public:
  // The gas container's values, then the liquid's own.
  Bool Init(GeListNode* node) override;
  // Buttons 1215, 1304 and 1305 while the node has a scene, then the gas container's buttons; a
  // container made from the menu gets no child.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // Loaded at every call; hides the settings of the surface mode and the gather not chosen, the
  // mean-divergence switch and the pivot unless it is custom.
  Bool GetDDescription(GeListNode* node, Description* description, LONG& flags) override;
};

// "Viscous Liquid (Low to highly viscous)": the liquid container under its own plug-in id.
class C4D_Fluid_Viscous_Object : public C4D_Fluid_Liquid_Object {};

// "Liquid Dynamics PBF" (engine `PositionBasedFluidDynamics`): the settings of a particle-only
// liquid and the particle groups it moves. It has no box of its own; the scene's collision volumes
// hold the liquid.
//
//   BaseObject* pbf = BaseObject::Alloc(1300137);           // kernel 0.5 cells, 3 density passes
//   pbf->Message(MSG_DESCRIPTION_COMMAND, &press1100);      // link or make a group, as liquid
class C4D_Fluid_PBF_Object : public C4D_TolumNode {
 public:
  // The solver's settings and two empty lists, then the node base's values.
  Bool Init(GeListNode* node) override;
  // Button 1100 offers the scene's particle groups for list 1000; a group linked there counts
  // as liquid (entry flags 2). Every message then goes to the node base, handled or not.
  Bool Message(GeListNode* node, LONG type, void* data) override;
};

// The container read-out for `size` under a root with domain size, scale, simulation and render
// cell sizes (root parameters 1000, 1001, 1002, 1015). FALSE, leaving `text` alone, when a cell
// size is not positive and finite.
Bool FluidContainerReadout(const Vector& size, Real domain, Real scale, Real cellSize, Real renderCellSize,
                           String& text);

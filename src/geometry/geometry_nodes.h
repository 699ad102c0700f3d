// @brief The host nodes of the geometry the scene turns into engine objects: the "Mesh" node
// (`C4D_Mesh_Object`, engine `Mesh`), the "ROP::Forces" node (`C4D_Operator_RigidForces_Object`,
// engine `Bullet_VelocityEmitter`) and the "Obstacle" tag (`C4D_Obstacle_Tag`), which carries the
// rigid-body settings a mesh's body reads.
//
// Each keeps its settings in its parameter container; `Init` writes the defaults:
//
//   BaseObject* node = BaseObject::Alloc(1300143);         // a mesh node
//   node->GetDataInstance()->SetLink(1000, polygonObject);  // its geometry
//   node->MakeTag(1300111);                                 // makes it an obstacle
#pragma once

#include <vector>

#include "nodebase/link_menu.h"
#include "nodebase/tolum_node.h"

// Parameters of the "Mesh" and "ROP::Forces" nodes: the symbols of their description resources.
#include "description/tl_mesh.h"
#include "description/tl_rigid_forces.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
class Mesh;
class TolumScene;
}  // namespace QUARN_GLOBAL::QUARN_TOLUM

class C4D_Mesh_Object : public C4D_TolumNode {
 public:
  // Host ids the buttons make or fill.
  static constexpr LONG kMultiMeshNode = 1300144;
  static constexpr LONG kVolumeNode = 1028106;
  static constexpr LONG kVolumeSource = 1003;  // the volume's mesh link
  static constexpr LONG kMultiVolumeNode = 1300133;
  static constexpr LONG kMultiVolumeObjects = 1100;
  static constexpr LONG kCurvatureOperator = 1300135;
  static constexpr LONG kSmoothingOperator = 1300136;
  static constexpr LONG kOperatorMesh = 1000;    // the operators' mesh link
  static constexpr LONG kOperatorsStage = 3;     // stage of a new operator whose node runs at its default
  static constexpr LONG kScalarPropertyNode = 1300037;
  static constexpr LONG kCurvatureProperty = 13;
  // What the made volume or operator holds in its parameter 2001.
  static constexpr ULONG kCreatedValue = 2001;
  // "PP::Color": the particle display takes its value as the colour.
  static constexpr std::int32_t kColourProperty = 25;

  // The node base's values, then priority offset -10 and display ranges 10.
  Bool Init(GeListNode* node) override;
  // The buttons: the obstacle tag (added or removed), the link menus of the source object and of
  // the two display properties, a volume made of the node (the node moves under it), and the
  // curvature (with a curvature property node) and smoothing operators made under the node. Every
  // message answers TRUE and none goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // The display parameters follow the display switch.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // With the display on, in the object pass: the linked property's value on every vertex as a grey
  // handle, and the node's particles (on the source object's surface when it is a polygon object).
  LONG Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) override;

  // The objects the source link offers: polygon objects, each once.
  static std::vector<BaseList2D*> MeshSourceCandidates(BaseDocument* doc);
  // The host primitives the source link can make.
  static const std::vector<LinkMenuEntry>& MeshPrimitiveEntries();

 private:
  static void CreateVolumeOf(BaseDocument* doc, BaseObject* op);
  static void AddMeshOperator(BaseDocument* doc, BaseObject* op, LONG pluginId, bool withProperty);
};

class C4D_Operator_RigidForces_Object : public C4D_TolumNode {
 public:
  // Empty volume and force lists, mode 0, include mode; then the node base's values.
  Bool Init(GeListNode* node) override;
  // The rigid-body (1100) and force (1101) buttons; every message then goes on to the node base.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A new empty polygon object on every call.
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};

class C4D_Obstacle_Tag : public TagData {
 public:
  // The rigid-body defaults.
  Bool Init(GeListNode* node) override;
  // Mass in mass mode 0, density in mode 1; the recording parameters by the recording switches.
  Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                    const BaseContainer* itemdesc) override;
  // The icon by the obstacle's rigid-body state; the cache-clearing (2039) and alignment-link
  // (2042) buttons.
  Bool Message(GeListNode* node, LONG type, void* data) override;
  // A settings carrier: nothing per frame.
  LONG Execute(BaseTag* tag, BaseDocument* doc, BaseObject* op, BaseThread* bt, LONG priority, LONG flags) override;

  // The mesh whose rigid body the icon shows: a volume's source mesh (a multi-volume's first
  // member's), else the host object's mesh (a multi-mesh's first member); none without.
  static QUARN_GLOBAL::QUARN_TOLUM::Mesh* ObstacleMesh(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene,
                                                        const BaseObject* host);
  // "obstacle_dyn.tif" for a dynamic body (or a kinematic one with its option) and whenever the
  // mass is above 0, "obstacle_kin.tif" for a kinematic one, else "obstacle.tif".
  static const char* IconFile(const QUARN_GLOBAL::QUARN_TOLUM::Mesh* mesh, const BaseContainer& bc);
  // Empties the per-frame matrix caches of the meshes of the host object's volume (every member's
  // for a multi-volume); the number of caches cleared.
  static LONG ClearMatrixCaches(QUARN_GLOBAL::QUARN_TOLUM::TolumScene* scene, const BaseObject* host);

  enum : LONG { kButtonClearCache = 2039, kButtonAlignment = 2042, kParamAlignment = 2023 };
};
